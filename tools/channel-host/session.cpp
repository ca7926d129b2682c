// One channel-host run: what is started when, which cycle the script asks
// for, and how the run ends; the cycles themselves and the supervision of
// the child programs are the host core's (tools/hostcore), what the run
// shows the outputs'.
#include "tools/channel-host/session.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/serial_settings.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "tools/channel-host/device_check.h"
#include "tools/channel-host/error_meanings.h"
#include "tools/channel-host/outputs/host_console.h"
#include "tools/channel-host/outputs/output_set.h"
#include "tools/channel-host/recordings.h"
#include "tools/channel-host/run_model.h"
#include "tools/channel-host/run_summary.h"
#include "tools/channel-host/stage_status.h"
#include "tools/hostcore/driver_place.h"
#include "tools/hostcore/host_arena.h"
#include "tools/hostcore/host_cycle.h"
#include "tools/hostcore/supervision.h"

namespace chnhost {

using hostcore::ChildProcess;
using hostcore::describeStatus;
using hostcore::DriverPlace;
using hostcore::HostArena;
using hostcore::HostCycler;
using hostcore::HostDriverSetup;
using hostcore::HostErrorReport;
using hostcore::ReadyWait;
using hostcore::SimProcess;

SessionSignals sessionSignals;

void sessionSignalsReset() { sessionSignals.stopRequested = false; }

namespace {

// A driver's start-up, up to its ready header: longer than the 10 s a remote
// driver's server waits for its remote half, so that it reports its own
// time-out (code 6) rather than being ended first.
constexpr int32_t kStartupTimeoutMs = 20000;
constexpr int kArenaNameAttempts = 10;
// After Ctrl+C, how long a driver still inside its cycle is waited for
// before it is ended (a driver stuck in a network wait, say).
constexpr int32_t kStopGraceMs = 1000;
constexpr size_t kLinesOnPage = 40;  // the latest of the drivers' lines the page lists
// The drivers' status streams are looked at no more often than this: what
// they tell moves the page about once a second, and a fast cycle would
// otherwise spend a read on an empty stream each time.
constexpr int64_t kStagePullNs = 10000000;

// Every way of asking the run to end ends it in order: the drivers get EXIT
// and the arena is removed.
bool onConsoleEvent(int) {
  sessionSignals.stopRequested = true;
  return true;
}

double secondsSince(int64_t startNs) { return static_cast<double>(platMonotonicNs() - startNs) / 1e9; }

struct DriverProcess {
  ChildProcess child;
  std::string bufferFile;
  bool tempBufferFile = false;
  std::unique_ptr<StageStream> stage = std::make_unique<StageStream>();  // its status stream
};

// A remote driver's host half waits for its device half on another machine:
// that machine, from -mode LOCAL_SERVER MACHINE ..., else empty.
std::string remoteMachine(const std::vector<std::string>& driverArgv) {
  for (size_t i = 1; i + 2 < driverArgv.size(); ++i) {
    if (driverArgv[i] == "-mode" && driverArgv[i + 1] == "LOCAL_SERVER") return driverArgv[i + 2];
  }
  return "";
}

// Whether a remote driver's machine is this one, as the kit decides it: the
// name's official name begins with this machine's host name (case aside).
// Then the driver runs here as a standard driver, without a remote half,
// unless OV_DRIVER_ALLOW_LOCAL_SOCKETS asks for the remote half all the
// same. localhost and loopback addresses are not this machine by that
// rule: they go through the remote shell like any other machine.
bool remoteRunsHere(const std::string& machine) {
  const char* localSockets = std::getenv("OV_DRIVER_ALLOW_LOCAL_SOCKETS");
  if (localSockets != nullptr && std::atoi(localSockets) != 0) return false;
  char self[256];
  PlatHostEntry entry{};
  if (!platHostName(self, sizeof self) || !platLookUpHost(machine.c_str(), &entry)) return false;
  const std::string official = entry.officialName;
  const std::string own = self;
  if (own.empty() || official.size() < own.size()) return false;
  for (size_t i = 0; i < own.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(official[i])) != std::tolower(static_cast<unsigned char>(own[i]))) {
      return false;
    }
  }
  return true;
}

std::string remoteStarting(const std::string& machine) {
  if (remoteRunsHere(machine)) return "starting: " + machine + " is this machine, so the driver runs here without a remote half";
  return "starting: waiting for the remote half on " + machine;
}

// True, and now noted in *lastNs, once everyNs has passed since *lastNs.
bool dueAgain(int64_t* lastNs, int64_t now, int64_t everyNs) {
  if (now - *lastNs < everyNs) return false;
  *lastNs = now;
  return true;
}

std::vector<DriverRange> driverRanges(const HostOptions& options) {
  std::vector<DriverRange> ranges;
  for (int32_t k = 0; k < options.drivers; ++k) {
    ranges.push_back({k, options.firstDof + k * options.dofCount, options.dofCount});
  }
  return ranges;
}

std::vector<int32_t> outputDofs(const HostOptions& options) {
  std::vector<int32_t> dofs;
  for (const hostcore::HostOutputValue& o : options.outputs) dofs.push_back(o.dof);
  return dofs;
}

class Session : public hostcore::HostDriverWatch {
 public:
  Session(const HostOptions& options, const std::vector<ScriptStep>& steps, const char* argv0, const RunNeeds& needs)
      : options_(options), steps_(steps), argv0_(argv0), needs_(needs), live_(needs.live), console_(live_),
        model_(driverRanges(options), outputDofs(options), options.names), outputs_(options, console_, live_),
        recordings_(options.driverArgv, static_cast<size_t>(options.drivers)),
        readLines_(needs.driverLines),
        devices_(static_cast<size_t>(options.drivers), static_cast<int64_t>(options.silentAfterSeconds * 1e9)) {}
  ~Session() override { cleanUp(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int run();

 private:
  const HostOptions& options_;
  const std::vector<ScriptStep>& steps_;
  const char* argv0_;
  const RunNeeds needs_;
  // On a terminal the table is live: what the children write is read
  // through pipes and shown above it with its writer, as are our messages.
  const bool live_;
  HostConsole console_;
  RunModel model_;
  OutputSet outputs_;
  RecordingBook recordings_;
  // What the drivers write is read through pipes (and each line repeated
  // every cycle counted) where channel-host shows it itself: the live table
  // and the page. Otherwise the drivers keep stderr as their own, so a host
  // killed with SIGKILL does not take their last words (or their lives, by
  // SIGPIPE) with it.
  const bool readLines_;
  int64_t keysLookedNs_ = 0;
  int64_t linesSeen_ = 0;  // the console's count of lines when the model last had them
  // Which cycles brought each driver a new input value.
  DeviceWatch devices_;
  // The running take: its file as before it started, and whether its first
  // cycle, after which the file must be there, is still to come.
  FileMark takeBefore_;
  bool takeCheckDue_ = false;
  HostArena arena_;
  std::vector<DriverProcess> drivers_;
  std::vector<DriverPlace> places_;  // per driver
  std::vector<SimProcess> sims_;
  std::vector<size_t> driverReaders_;
  std::optional<HostCycler> cycler_;
  std::vector<int64_t> latencies_;  // this cycle's, then folded into latency_
  LatencyRecord latency_;
  std::vector<RecordingOutcome> recorded_;
  int32_t command_ = HOST_CMD_NONE;
  int exitCode_ = HOST_EXIT_OK;
  bool cleanedUp_ = false;
  int64_t startNs_ = 0;
  int64_t stagePulledNs_ = 0;

  bool stopping() const { return sessionSignals.stopRequested || outputs_.failed(); }
  HostDriverSetup setupFor(size_t k) const;
  bool setUp();
  bool startSim(size_t k, std::string* device);
  bool startDriver(size_t k);
  bool waitReady(size_t k);
  void reportStartUpError();
  void noteDevice() const;
  bool runSteps(int32_t* endCommand);
  bool holdStep(const ScriptStep& step);
  std::vector<int32_t> flushCounts() const;
  void checkRecordings();
  void checkTakeStarted();
  bool makeTakeFolders();
  void refreshDevices(int64_t nowNs);
  void checkDevices();
  void pullDriverLines();
  bool cycle();
  // HostDriverWatch: a driver that died or failed is reported and counts
  // against the run.
  bool alive(size_t k) override;
  void failed(size_t k, const std::string& what) override;
  void waiting(size_t k) override;
  void driverFailed(size_t k, const std::string& failure);
  void takeErrors();
  void publishStatus();
  // The live outputs' centre is set or cleared from the next cycle.
  void askRecentre(bool on, const std::string& by);
  // The terminal's keys, looked at every few cycles.
  void takeKeys(int64_t now);
  // The drivers' processes as the model tells them.
  void refreshDrivers();
  void endDrivers(int32_t command);
  void endDriver(size_t k, int32_t command);
  void finish();
  void cleanUp();
  void say(const std::string& line) { console_.say(line); }
  std::string simProgram() const;
  FILE* reportStream() const { return needs_.stdoutOwned ? stderr : stdout; }
};

std::string Session::simProgram() const {
  if (!options_.simProgram.empty()) return options_.simProgram;
  char path[4096];
  if (!platProgramPath(argv0_, path, sizeof path)) return "tracker-sim";
  return (std::filesystem::path(path).parent_path() / "tracker-sim").string();
}

HostDriverSetup Session::setupFor(size_t k) const {
  HostDriverSetup setup;
  setup.index = static_cast<int32_t>(k);
  setup.firstDof = options_.firstDof + static_cast<int32_t>(k) * options_.dofCount;
  setup.dofCount = options_.dofCount;
  setup.freeRun = options_.freeRun;
  setup.freeRunRate = options_.freeRunRate;
  setup.outputDofs = outputDofs(options_);
  setup.bufferedDofs = options_.bufferedDofs;
  return setup;
}

void Session::takeKeys(int64_t now) {
  // A look at the terminal now and then: a key is a person's, no hurry.
  constexpr int64_t kKeyLookNs = 20000000;
  if (!model_.keys || !dueAgain(&keysLookedNs_, now, kKeyLookNs)) return;
  for (int key = platKeyRead(); key >= 0; key = platKeyRead()) {
    if (key == 'r') askRecentre(true, "the key r");
  }
}

void Session::askRecentre(bool on, const std::string& by) {
  model_.askRecentre(on, by, startNs_ != 0 ? secondsSince(startNs_) : 0.0);
  publishStatus();
}

// The drivers' states as the outputs show them, then the status to every
// output.
void Session::publishStatus() {
  refreshDrivers();
  outputs_.tally(&model_.tallies);
  outputs_.status(model_);
}

void Session::refreshDrivers() {
  for (size_t k = 0; k < drivers_.size(); ++k) {
    DriverState& state = model_.drivers[k];
    const ChildProcess& child = drivers_[k].child;
    state.pid = child.pid;
    state.ended = child.ended;
    if (child.ended) state.ending = describeStatus(child.status);
  }
}

bool Session::setUp() {
  std::string error;
  // Arenas and buffer files of runs that were killed would stay for ever.
  hostcore::hostRemoveLeftovers();
  // A name left behind by a killed run of a process with our pid is skipped.
  bool created = false;
  for (int attempt = 0; attempt < kArenaNameAttempts && !created; ++attempt) {
    created = hostcore::hostArenaCreate(arena_, hostcore::hostUniqueArenaName(), options_.arenaOffset,
                                        options_.drivers, &error);
  }
  if (!created) {
    std::fprintf(stderr, "channel-host: %s\n", error.c_str());
    return false;
  }
  ChannelArena* a = arena_.arena;
  a->hostCommand = HOST_CMD_NONE;
  a->timeStamping = static_cast<int16_t>(options_.timeStamping ? 1 : 0);
  a->sampleTimeOffset = options_.sampleTimeOffset;
  a->debugDump = static_cast<int16_t>(options_.debugDump ? 1 : 0);
  hostcore::hostSetTimeBaseNow(a);
  drivers_.resize(static_cast<size_t>(options_.drivers));
  places_.resize(drivers_.size());
  for (size_t k = 0; k < drivers_.size(); ++k) {
    DriverProcess& d = drivers_[k];
    const HostDriverSetup setup = setupFor(k);
    if (!hostcore::hostPlaceCreate(places_[k], setup, &error)) {
      std::fprintf(stderr, "channel-host: %s\n", error.c_str());
      return false;
    }
    hostcore::hostPrepareAttach(a, setup, places_[k], options_.syncMode);
    if (options_.bufferFile.empty()) {
      char path[4096];
      if (!platMakeTempFileNamed(hostcore::hostTempStem("buffer").c_str(), path, sizeof path)) {
        std::perror("channel-host: cannot create the buffered-data file");
        return false;
      }
      d.bufferFile = path;
      d.tempBufferFile = true;
    } else {
      d.bufferFile = k == 0 ? options_.bufferFile : options_.bufferFile + "." + std::to_string(k);
    }
  }
  return true;
}

bool Session::startSim(size_t k, std::string* device) {
  std::string error;
  const std::string writer = std::filesystem::path(simProgram()).filename().string() + " " + std::to_string(k);
  if (hostcore::hostStartSim(sims_[k], simProgram(), options_.simArgs, device, &error,
                             live_ ? &console_.children() : nullptr, writer)) {
    return true;
  }
  console_.pullChildLines();
  say("channel-host: " + error);
  return false;
}

bool Session::startDriver(size_t k) {
  DriverProcess& d = drivers_[k];
  std::vector<std::string> env{"OV_CHNL_ARENA_NAME=" + arena_.name, "CHNL_BUFFER_FILE=" + d.bufferFile};
  if (options_.sim) {
    std::string device;
    if (!startSim(k, &device)) return false;
    env.push_back("OV_COM1=" + device);
  } else if (const std::optional<std::string> problem = driverDeviceProblem(options_.driverArgv)) {
    say("channel-host: " + *problem);
  }
  // The header's attach fields are this driver's from here until it is ready.
  hostcore::hostPrepareAttach(arena_.arena, setupFor(k), places_[k], options_.syncMode);
  // Said before the driver can say anything itself.
  const std::string machine = remoteMachine(options_.driverArgv);
  model_.drivers[k].starting = "starting";
  if (!machine.empty()) {
    model_.drivers[k].starting = remoteStarting(machine);
    say("channel-host: driver " + std::to_string(k) + " " + model_.drivers[k].starting);
  }
  // Without a pipe the driver runs as well, untold of its stage.
  if (!d.stage->open(&env)) say(std::string("channel-host: no status stream for the driver: ") + std::strerror(errno));
  const bool spawned = hostcore::hostSpawnDriver(d.child, options_.driverArgv, env, places_[k],
                                                 readLines_ ? &console_.children() : nullptr,
                                                 "driver " + std::to_string(k), &driverReaders_[k]);
  d.stage->spawned();
  if (!spawned) {
    say("channel-host: cannot start driver " + options_.driverArgv[0] + ": " + std::strerror(errno));
    exitCode_ = HOST_EXIT_SETUP;
    model_.drivers[k].failed = true;
    return false;
  }
  return waitReady(k);
}

bool Session::waitReady(size_t k) {
  DriverProcess& d = drivers_[k];
  DriverState& state = model_.drivers[k];
  publishStatus();
  // What the driver says while it starts is shown as it comes.
  const auto tick = [this] {
    const int64_t before = linesSeen_;
    pullDriverLines();
    if (linesSeen_ != before) publishStatus();
  };
  const ReadyWait result =
      hostcore::hostWaitReady(arena_.arena, d.child, kStartupTimeoutMs, sessionSignals.stopRequested, tick);
  state.starting.clear();
  switch (result) {
    case ReadyWait::Ready:
      publishStatus();
      return true;
    case ReadyWait::Ended:
      // What the driver said comes before why it ended.
      if (readLines_) console_.children().finishOne(driverReaders_[k]);
      console_.pullChildLines();
      say("channel-host: driver " + std::to_string(k) + " (" + options_.driverArgv[0] +
          ") failed start-up: " + describeStatus(d.child.status));
      reportStartUpError();
      model_.drivers[k].failed = true;
      exitCode_ = HOST_EXIT_DRIVER;
      return false;
    case ReadyWait::Interrupted:
      // Ctrl+C while it starts: no run follows, so it is not waited for.
      model_.drivers[k].failed = true;
      exitCode_ = HOST_EXIT_SETUP;
      say("channel-host: interrupted while driver " + std::to_string(k) + " was starting; " +
          describeStatus(d.child.status));
      return false;
    case ReadyWait::TimedOut:
      break;
  }
  failed(k, "did not become ready within " + std::to_string(kStartupTimeoutMs) + " ms");
  return false;
}

// A driver that fails start-up leaves its reason in the arena's report.
void Session::reportStartUpError() {
  HostErrorReport report;
  if (!hostcore::hostTakeError(arena_.arena, &report)) return;
  say("channel-host: " + formatErrorReport(report));
  const std::string hint = hostErrorHint(report.code, options_.driverArgv[0]);
  if (!hint.empty()) say("channel-host: " + hint);
}

// Without a simulator or OV_COM1 the driver's COM1 is the machine's first
// serial line, which is often a console: say so before the driver opens it.
void Session::noteDevice() const {
  if (options_.sim || std::getenv("OV_COM1") != nullptr || !driverOpensPort(options_.driverArgv)) return;
  char device[4096];
  if (!platSerialDeviceName("COM1:", device, sizeof device)) return;
  std::fprintf(stderr, "channel-host: neither --sim nor OV_COM1 given: the driver's COM1 is %s\n", device);
}

void Session::driverFailed(size_t k, const std::string& failure) {
  DriverState& state = model_.drivers[k];
  state.failed = true;
  state.failure = failure;
  exitCode_ = HOST_EXIT_DRIVER;
}

void Session::failed(size_t k, const std::string& what) {
  ChildProcess& child = drivers_[k].child;
  driverFailed(k, what);
  if (!child.ended) child.end();
  publishStatus();
  say("channel-host: driver " + std::to_string(k) + " (pid " + std::to_string(child.pid) + ") " + what + "; " +
      describeStatus(child.status));
}

bool Session::alive(size_t k) {
  ChildProcess& child = drivers_[k].child;
  if (!child.poll()) return true;
  driverFailed(k, "died");
  publishStatus();
  say("channel-host: driver " + std::to_string(k) + " (pid " + std::to_string(child.pid) +
      ") died: " + describeStatus(child.status));
  return false;
}

// A driver slow to hand over may be printing why (a network wait, a peer
// dropped): its lines are shown as they come, not after the wait.
void Session::waiting(size_t /*k*/) {
  const int64_t before = linesSeen_;
  pullDriverLines();
  if (linesSeen_ != before) publishStatus();
}

// After each hand-over the pending report is taken, as a host does; each
// kind is printed once, the summary counts them all.
void Session::takeErrors() {
  HostErrorReport report;
  if (!hostcore::hostTakeError(arena_.arena, &report)) return;
  if (model_.addError(report)) say("channel-host: " + formatErrorReport(report));
}

bool Session::cycle() {
  const bool handedOver = cycler_->cycle(command_, model_.values, latencies_);
  for (const int64_t ns : latencies_) latency_.add(ns);
  latencies_.clear();
  if (!handedOver) return false;
  const int64_t now = platMonotonicNs();
  // While the host plays dead nothing is handed over: no cycle to count.
  if (command_ != HOST_CMD_DEAD) {
    for (size_t k = 0; k < model_.values.size(); ++k) {
      devices_.handOver(k, model_.values[k], cycler_->freshInputs(k), now);
    }
  }
  // A recentre asked for by a key or the page applies from this cycle.
  takeKeys(now);
  if (outputs_.recentreAsked()) askRecentre(true, "the page");
  model_.completeCycle(command_, secondsSince(startNs_));
  refreshDevices(now);
  takeErrors();
  const bool statusDue = takeCheckDue_ || !model_.errors.empty();
  if (takeCheckDue_) checkTakeStarted();
  const int64_t linesBefore = linesSeen_;
  pullDriverLines();
  bool stageMoved = false;
  if (dueAgain(&stagePulledNs_, now, kStagePullNs)) {
    for (DriverProcess& d : drivers_) stageMoved = d.stage->pull(&model_.stage) || stageMoved;
  }
  outputs_.tally(&model_.tallies);
  outputs_.cycle(model_);
  // Who is on the stage moves the page about once a second, when the
  // drivers tell it.
  if (statusDue || linesSeen_ != linesBefore || stageMoved) publishStatus();
  return true;
}

// Each driver's device and its stale DOFs, into the model; the storage is
// reused from cycle to cycle.
void Session::refreshDevices(int64_t nowNs) {
  model_.devices.clear();
  for (size_t k = 0; k < drivers_.size(); ++k) {
    if (drivers_[k].child.pid <= 0) continue;
    model_.devices.push_back(devices_.status(k, nowNs));
    model_.devices.back().driverFailed = model_.drivers[k].failed;
  }
  model_.stale.resize(drivers_.size());
  for (size_t k = 0; k < drivers_.size(); ++k) {
    std::vector<bool>& stale = model_.stale[k];
    if (devices_.refreshStale(k, nowNs) || stale.size() != model_.values[k].size()) {
      stale = devices_.staleMarks(k);
      stale.resize(model_.values[k].size(), false);
    }
  }
}

// What the drivers wrote since the last look, and the model's list of their
// latest lines (with every alarm, however old) when it moved.
void Session::pullDriverLines() {
  console_.pullChildLines();
  const DriverLines& lines = console_.childLines();
  if (lines.added() == linesSeen_) return;
  linesSeen_ = lines.added();
  const std::vector<DriverLine>& all = lines.lines();
  const size_t from = all.size() > kLinesOnPage ? all.size() - kLinesOnPage : 0;
  model_.driverLines.clear();
  for (size_t i = 0; i < from; ++i) {
    if (all[i].alarm) model_.driverLines.push_back(all[i]);
  }
  model_.driverLines.insert(model_.driverLines.end(), all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// A device that never answered or fell silent fails the run: its values
// were zeros or frozen, however calm the run looked.
void Session::checkDevices() {
  for (const DeviceStatus& d : model_.devices) {
    if (!DeviceWatch::failed(d)) continue;
    const std::string who = "channel-host: driver " + std::to_string(d.driver) + ": ";
    if (d.state == DeviceState::Silent) {
      char since[32];
      std::snprintf(since, sizeof since, "%.3f s", static_cast<double>(d.lastNewAtNs) / 1e9);
      say(who + "no new value since " + since + " (the device stopped answering)");
    } else {
      say(who + "no new value in " + std::to_string(d.cycles) + " cycles (the device never answered)");
    }
    if (exitCode_ == HOST_EXIT_OK) exitCode_ = HOST_EXIT_NO_VALUES;
  }
}

// The driver opens the take's file in the cycle of take-start: after its
// hand-over the file is there, or the take records nothing, which the
// views say for as long as it runs.
void Session::checkTakeStarted() {
  takeCheckDue_ = false;
  TakeShown& take = model_.take;
  if (!recordPathArgument(options_.driverArgv)) {
    take.missing = "the driver was not given -record";
  } else if (!take.path.empty()) {
    const RecordingOutcome now = checkTake("", take.path, takeBefore_);
    const std::filesystem::path folder = std::filesystem::path(take.path).parent_path();
    std::error_code ec;
    if (!now.detail.starts_with("not written")) {
      take.missing.clear();
    } else if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
      take.missing = "the folder " + folder.string() + " does not exist";
    } else {
      take.missing = "the driver did not create " + take.path;
    }
  }
  if (!take.missing.empty()) say("channel-host: take " + take.name + " NOT RECORDED: " + take.missing);
}

// --make-take-folders: the numbered folder of each take the script starts.
bool Session::makeTakeFolders() {
  if (!options_.makeTakeFolders) return true;
  const std::optional<std::string> record = recordPathArgument(options_.driverArgv);
  if (!record) {
    say("channel-host: --make-take-folders: the driver was not given -record, so its takes have no folders");
    return true;
  }
  for (const ScriptStep& step : steps_) {
    if (step.command != HOST_CMD_TAKE_START) continue;
    const std::optional<std::string> path = takeFilePath(*record, step.takeNumber);
    if (!path) continue;
    const std::filesystem::path folder = std::filesystem::path(*path).parent_path();
    if (folder.empty()) continue;
    // The folders above it are the user's to give; the take folder itself
    // is made here or is already this user's own, never adopted from
    // another user or followed through a link.
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    const bool existed = std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec));
    PlatWriteRefusal refusal;
    if (!platMakeOwnFolder(folder.c_str(), &refusal)) {
      say("channel-host: cannot make the take folder " + folder.string() + ": " + platWriteFailure(refusal));
      return false;
    }
    if (!existed) say("channel-host: made the take folder " + folder.string());
  }
  return true;
}

bool Session::holdStep(const ScriptStep& step) {
  const int32_t previous = command_;
  if (step.recentre != RecentreStep::None) {
    askRecentre(step.recentre == RecentreStep::Set, "the script");
  } else {
    command_ = step.command;
  }
  if (step.command == HOST_CMD_TAKE_START) {
    recordings_.takeAsked(step.takeName, step.takeNumber);
    hostcore::hostSetTakeRequest(arena_.arena, step.takeName, step.takeNumber, step.takeFileType);
    // A start while a take runs starts nothing, as for the driver.
    if (!model_.take.recording) {
      const std::optional<std::string> record = recordPathArgument(options_.driverArgv);
      const std::optional<std::string> path = record ? takeFilePath(*record, step.takeNumber) : std::nullopt;
      model_.startTake(step.takeName, step.takeNumber);
      model_.take.path = path.value_or("");
      takeBefore_ = path ? markFile(*path) : FileMark{};
      takeCheckDue_ = true;
    }
  }
  if (step.command == HOST_CMD_TAKE_STOP) model_.stopTake();
  if (step.command == HOST_CMD_TAKE_START || step.command == HOST_CMD_TAKE_STOP) publishStatus();
  if (step.command == HOST_CMD_FLUSH) recordings_.flushAsked(flushCounts());
  if (previous != HOST_CMD_DEAD && command_ == HOST_CMD_DEAD) cycler_->enterDead();
  if (previous == HOST_CMD_DEAD && command_ != HOST_CMD_DEAD) cycler_->leaveDead(command_);
  const int64_t periodNs = options_.rateHz > 0.0 ? static_cast<int64_t>(1e9 / options_.rateHz) : 0;
  const int64_t start = platMonotonicNs();
  int64_t next = start;
  for (int64_t n = 0; !stopping(); ++n) {
    if (step.seconds >= 0.0 ? secondsSince(start) >= step.seconds : n >= step.cycles) break;
    if (!cycle()) return false;
    if (periodNs > 0) {
      next += periodNs;
      const int64_t now = platMonotonicNs();
      // Fallen behind by more than a period: start the count afresh.
      if (now - next > periodNs) next = now;
      platSleepUntilNs(next);
    }
  }
  return true;
}

// Each driver's count of the flushes it wrote, in its first buffered DOF's
// flush count; none when no DOF is buffered, as a flush then writes only
// the buffered DOFs, that is nothing.
std::vector<int32_t> Session::flushCounts() const {
  std::vector<int32_t> counts;
  if (options_.bufferedDofs.empty()) return counts;
  for (const DriverPlace& place : places_) {
    counts.push_back(arena_.arena->flushCounts[place.firstDof + options_.bufferedDofs.front()]);
  }
  return counts;
}

void Session::checkRecordings() {
  std::vector<std::string> bufferFiles;
  for (const DriverProcess& d : drivers_) bufferFiles.push_back(d.bufferFile);
  recorded_ = recordings_.check(flushCounts(), bufferFiles);
  for (const RecordingOutcome& r : recorded_) {
    if (r.ok) continue;
    say("channel-host: " + formatRecording(r));
    if (exitCode_ == HOST_EXIT_OK) exitCode_ = HOST_EXIT_RECORDING;
  }
}

bool Session::runSteps(int32_t* endCommand) {
  if (steps_.empty()) {
    ScriptStep forever;
    forever.name = "run";
    forever.command = HOST_CMD_RUN;
    forever.cycles = INT64_MAX;
    return holdStep(forever);
  }
  for (const ScriptStep& step : steps_) {
    if (stopping()) return true;
    if (step.endsScript) {
      *endCommand = step.command;
      return true;
    }
    if (!holdStep(step)) return false;
  }
  return true;
}

void Session::endDriver(size_t k, int32_t command) {
  ChildProcess& child = drivers_[k].child;
  // Not started (its simulator failed): there is nothing to hand over.
  if (model_.drivers[k].failed || child.pid <= 0 || child.poll()) return;
  if (!cycler_->handOverLast(k, command)) return;
  if (!child.waitEnd(options_.handoverTimeoutMs)) {
    failed(k, "did not end within " + std::to_string(options_.handoverTimeoutMs) + " ms after " +
                  hostCommandName(command));
    return;
  }
  if (!child.status.exited || child.status.exitCode != 0) {
    exitCode_ = HOST_EXIT_DRIVER;
    say("channel-host: driver " + std::to_string(k) + " (pid " + std::to_string(child.pid) + ") " +
        describeStatus(child.status));
  }
}

void Session::endDrivers(int32_t command) {
  if (command_ == HOST_CMD_DEAD) {
    command_ = command;
    cycler_->leaveDead(command_);
  }
  command_ = command;
  for (size_t k = 0; k < drivers_.size(); ++k) endDriver(k, command);
}

void Session::finish() {
  RunSummary summary;
  summary.cycles = model_.cycle;
  summary.elapsedSeconds = secondsSince(startNs_);
  summary.latency = latency_.stats();
  summary.errorsTaken = model_.errorReports;
  summary.recordings = recorded_;
  summary.reports = model_.errorKinds;
  summary.tallies = model_.tallies;
  summary.recentre = model_.recentre;
  summary.devices = model_.devices;
  for (DriverProcess& d : drivers_) d.stage->pull(&model_.stage);
  summary.stage = model_.stage;
  for (const DriverState& d : model_.drivers) summary.drivers.push_back({d.index, d.pid, driverEndText(d)});
  // A log has the last count of each repeated line.
  console_.logLastCounts();
  std::fputs(formatSummary(summary).c_str(), reportStream());
  std::fflush(reportStream());
}

void Session::cleanUp() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  platKeysStop();
  for (DriverProcess& d : drivers_) d.child.end();
  for (SimProcess& sim : sims_) hostcore::hostEndSim(sim);
  // Every child has ended: the last of what they wrote is read.
  console_.children().finish();
  pullDriverLines();
  for (size_t k = 0; k < drivers_.size(); ++k) {
    const DriverProcess& d = drivers_[k];
    hostcore::hostPlaceDestroy(places_[k]);
    std::error_code ec;
    // A temporary file the driver never wrote is removed; data is kept.
    if (d.tempBufferFile && std::filesystem::file_size(d.bufferFile, ec) == 0 && !ec) {
      platRemove(d.bufferFile.c_str());
    } else if (d.tempBufferFile && !ec) {
      say("channel-host: buffered data of driver " + std::to_string(k) + " kept in " + d.bufferFile);
    }
  }
  hostcore::hostArenaDestroy(arena_);
  // Every driver's end is known: the outputs show the run as it ended.
  refreshDrivers();
  model_.endRun(startNs_ != 0 ? secondsSince(startNs_) : 0.0);
  // The page's last word is the run's result; an output error, found only
  // later, is not one a page can see.
  model_.exitCode = exitCode_;
  outputs_.flush(model_);
  outputs_.tally(&model_.tallies);
  outputs_.end(model_);
}

int Session::run() {
  // A run begins with no stop asked for.
  sessionSignalsReset();
  platConsoleAddHandler(onConsoleEvent);
  platIgnoreBrokenPipe();
  std::string error;
  if (!outputs_.start(model_, [this](const std::string& line) { say(line); }, &error)) {
    std::fprintf(stderr, "channel-host: %s\n", error.c_str());
    return HOST_EXIT_SETUP;
  }
  if (!setUp() || !makeTakeFolders()) {
    cleanUp();
    return HOST_EXIT_SETUP;
  }
  driverReaders_.resize(drivers_.size());
  sims_.resize(options_.sim ? drivers_.size() : 0);
  cycler_.emplace(arena_.arena, places_,
                  hostcore::HostCycleSetup{options_.syncMode, options_.freeRun, options_.handoverTimeoutMs,
                                           options_.outputs, &sessionSignals.stopRequested, kStopGraceMs},
                  *this);
  noteDevice();
  for (size_t k = 0; k < drivers_.size(); ++k) {
    const std::vector<size_t> held = cycler_->holdLocksBefore(k);
    const bool started = exitCode_ == HOST_EXIT_OK && startDriver(k);
    cycler_->releaseLocks(held);
    if (!started) {
      if (exitCode_ == HOST_EXIT_OK) exitCode_ = HOST_EXIT_SETUP;
      endDrivers(HOST_CMD_EXIT);
      cleanUp();
      return exitCode_;
    }
  }
  publishStatus();
  outputs_.begin(model_);
  startNs_ = platMonotonicNs();
  devices_.start(startNs_);
  if (options_.recentreAtStart) askRecentre(true, "--recentre");
  // The table on a terminal takes keys from it: r recentres.
  model_.keys = live_ && platKeysStart();
  int32_t endCommand = HOST_CMD_EXIT;
  runSteps(&endCommand);
  // The devices as the last cycle left them, for the checks, the summary
  // and the last table.
  refreshDevices(platMonotonicNs());
  endDrivers(endCommand);
  checkRecordings();
  checkDevices();
  cleanUp();
  finish();
  if (outputs_.writeError() != 0) {
    std::fprintf(stderr, "channel-host: cannot write the standard output: %s\n", std::strerror(outputs_.writeError()));
    // Nothing the run shows got out, a device's silence included: that is
    // what the exit code tells first.
    if (exitCode_ == HOST_EXIT_OK || exitCode_ == HOST_EXIT_NO_VALUES) exitCode_ = HOST_EXIT_OUTPUT;
  }
  return exitCode_;
}

}  // namespace

int runSession(const HostOptions& options, const std::vector<ScriptStep>& steps, const char* argv0) {
  Session session(options, steps, argv0, runNeeds(options, platStdoutIsTerminal()));
  return session.run();
}

}  // namespace chnhost
