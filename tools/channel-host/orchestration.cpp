// One channel-host run: what is started when, which cycle the script asks
// for, and how the run ends; the cycles themselves and the supervision of
// the child programs are the host core's (tools/hostcore).
#include "tools/channel-host/orchestration.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/serial_settings.h"
#include "platform/spawn.h"
#include "tools/channel-host/device_status.h"
#include "tools/channel-host/display.h"
#include "tools/channel-host/driver_lines.h"
#include "tools/channel-host/error_meanings.h"
#include "tools/channel-host/recordings.h"
#include "tools/channel-host/summary.h"
#include "tools/channel-host/web/server.h"
#include "tools/hostcore/arena.h"
#include "tools/hostcore/cycle.h"
#include "tools/hostcore/link.h"
#include "tools/hostcore/supervision.h"

namespace chnhost {

namespace {

// A driver's start-up, up to its ready header: longer than the 10 s a remote
// driver's server waits for its remote half, so that it reports its own
// time-out (code 6) rather than being ended first.
constexpr int32_t kStartupTimeoutMs = 20000;
constexpr int64_t kTableRefreshNs = 100000000;
constexpr int64_t kPlainTableRefreshNs = 1000000000;
constexpr int kArenaNameAttempts = 10;
constexpr size_t kLinesInSight = 4;  // of each kind, in the table
constexpr size_t kLinesOnPage = 40;  // the latest of the drivers' lines the page lists

std::atomic<bool> stopRequested{false};

// Ctrl+C, the break key, a closed terminal and SIGTERM all end the run in
// order: the drivers get EXIT and the arena is removed.
bool onConsoleEvent(int) {
  stopRequested = true;
  return true;
}

// The errno of a failed write to stdout other than a closed pipe; 0 if none.
std::atomic<int> outputError{0};

// A reader that went away (a closed pipe) ends the run like an interrupt;
// any other failure (a full disk) ends it too, and is reported at the end.
void emit(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) != EOF && std::fflush(stdout) != EOF) return;
  if (errno != EPIPE && outputError == 0) outputError = errno;
  stopRequested = true;
}

double secondsSince(int64_t startNs) { return static_cast<double>(platMonotonicNs() - startNs) / 1e9; }

struct DriverProcess {
  ChildProcess child;
  HostDriverLink link;
  std::string bufferFile;
  bool tempBufferFile = false;
  bool failed = false;
  std::string failure;  // what failed() said, for the live view
  std::string starting;  // while it starts: what it waits for
};

// A remote driver's host half waits for its device half on another machine:
// that machine, from -mode LOCAL_SERVER MACHINE ..., else empty.
std::string remoteMachine(const std::vector<std::string>& driverArgv) {
  for (size_t i = 1; i + 2 < driverArgv.size(); ++i) {
    if (driverArgv[i] == "-mode" && driverArgv[i + 1] == "LOCAL_SERVER") return driverArgv[i + 2];
  }
  return "";
}

using ReportKey = std::tuple<int32_t, int32_t, int32_t>;

struct AskedTake {
  std::string what;
  std::string path;  // empty when the host cannot know it
  std::string why;   // why it is not checked, when path is empty
  bool unchecked = false;  // the host cannot follow its path: it is not failed
  FileMark before;
};

class Session : public HostDriverWatch {
 public:
  Session(const HostOptions& options, const std::vector<ScriptStep>& steps, const char* argv0)
      : options_(options), steps_(steps), argv0_(argv0),
        table_(stdout, kTableRefreshNs, platStdoutTerminalRows),
        devices_(static_cast<size_t>(options.drivers), static_cast<int64_t>(options.silentAfterSeconds * 1e9)) {}
  ~Session() override { cleanUp(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int run();

 private:
  const HostOptions& options_;
  const std::vector<ScriptStep>& steps_;
  const char* argv0_;
  HostArena arena_;
  std::vector<DriverProcess> drivers_;
  std::vector<SimProcess> sims_;
  std::vector<HostDriverLink> links_;
  std::optional<HostCycler> cycler_;
  std::vector<std::vector<DofRecord>> values_;
  std::vector<int64_t> latencies_;  // this cycle's, then folded into latency_
  LatencyRecord latency_;
  std::map<ReportKey, int64_t> reportCounts_;
  int64_t errorsTaken_ = 0;
  int64_t cycles_ = 0;
  int32_t command_ = HOST_CMD_NONE;
  int32_t lastCycleCommand_ = HOST_CMD_NONE;
  int exitCode_ = HOST_EXIT_OK;
  bool cleanedUp_ = false;
  int64_t lastPlainTableNs_ = 0;
  LiveTable table_;
  std::vector<AskedTake> takes_;
  std::vector<std::optional<int32_t>> flushCountsAsked_;  // per driver, at the first flush asked for
  std::vector<RecordingOutcome> recordings_;
  // On a terminal the table is live: what the children write is read
  // through pipes and shown above it with its writer, as are our messages.
  // With the page open they are read so too. Otherwise the drivers keep
  // stderr as their own, so a host killed with SIGKILL does not take their
  // last words (or their lives, by SIGPIPE) with it. What is read, a line
  // repeated every cycle among it, is shown once and counted.
  bool live_ = false;
  bool readLines_ = false;
  ChildLines childLines_;
  DriverLines driverLines_;
  std::vector<size_t> driverReaders_;
  int64_t startNs_ = 0;
  std::string takeShown_;  // the last take asked for, "walk 1"
  bool takeRecording_ = false;
  int64_t takeSamples_ = 0;
  std::string takePath_;     // the running take's file, empty when the host cannot know it
  FileMark takeBefore_;      // that file before the take started
  bool takeCheckDue_ = false;  // the take's first cycle is still to come
  std::string takeMissing_;  // why the last take started is not being written
  // The live view in the browser (--web); the server reads the view.
  std::unique_ptr<LiveView> liveView_;
  std::unique_ptr<WebServer> web_;
  // Which cycles brought each driver a new input value.
  DeviceWatch devices_;
  RateMeter rate_;  // the table's and the page's rate
  int64_t endNs_ = 0;  // when the last cycle was over

  HostDriverSetup setupFor(size_t k) const;
  bool startWeb();
  void publishLiveStatus(bool ended);
  std::vector<ReportCount> reportKinds() const;
  bool setUp();
  bool startSim(size_t k, std::string* device);
  bool startDriver(size_t k);
  bool waitReady(size_t k);
  void reportStartUpError();
  void noteDevice() const;
  bool runSteps(int32_t* endCommand);
  bool holdStep(const ScriptStep& step);
  void noteTake(const ScriptStep& step);
  void noteFlush();
  int32_t flushCount(size_t k) const;
  void checkRecordings();
  void checkTakeStarted();
  bool makeTakeFolders();
  std::vector<DeviceStatus> deviceStatuses(int64_t nowNs) const;
  void fillDeviceStatus(RunStatus& status, int64_t nowNs) const;
  void checkDevices();
  bool cycle();
  // HostDriverWatch: a driver that died or failed is reported and counts
  // against the run.
  bool alive(size_t k) override;
  void failed(size_t k, const std::string& what) override;
  void takeErrors(std::vector<HostErrorReport>& taken);
  // last: the table after the run, drawn whatever the time.
  void show(const std::vector<HostErrorReport>& errors, bool last);
  void endDrivers(int32_t command);
  void endDriver(size_t k, int32_t command);
  void finish(int64_t startNs);
  void cleanUp();
  void say(const std::string& line);
  void pullChildLines();
  std::vector<std::string> driverLinesInSight() const;
  void countTakeSamples();
  std::string simProgram() const;
  FILE* reportStream() const {
    return options_.output == OutputKind::Csv || options_.output == OutputKind::Jsonl ? stderr : stdout;
  }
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
  for (const HostOutputValue& o : options_.outputs) setup.outputDofs.push_back(o.dof);
  setup.bufferedDofs = options_.bufferedDofs;
  return setup;
}

// The live view in the browser, before anything else is set up, so a port
// that is taken ends the run at once.
bool Session::startWeb() {
  if (options_.webPort < 0) return true;
  std::vector<LiveDof> dofs;
  for (int32_t k = 0; k < options_.drivers; ++k) {
    const HostDriverSetup setup = setupFor(static_cast<size_t>(k));
    for (int32_t i = 0; i < setup.dofCount; ++i) {
      const size_t at = static_cast<size_t>(i);
      const bool output = std::find(setup.outputDofs.begin(), setup.outputDofs.end(), i) != setup.outputDofs.end();
      dofs.push_back({k, setup.firstDof + i, at < options_.names.size() ? options_.names[at] : "", output});
    }
  }
  liveView_ = std::make_unique<LiveView>(std::move(dofs));
  web_ = std::make_unique<WebServer>(*liveView_);
  std::string error;
  if (!web_->start(options_.webAddress, options_.webPort, &error)) {
    std::fprintf(stderr, "channel-host: %s\n", error.c_str());
    web_.reset();
    return false;
  }
  say("channel-host: live view on " + web_->url());
  return true;
}

std::vector<ReportCount> Session::reportKinds() const {
  std::vector<ReportCount> kinds;
  for (const auto& [key, count] : reportCounts_) {
    kinds.push_back({HostErrorReport{std::get<1>(key), std::get<2>(key), std::get<0>(key)}, count});
  }
  return kinds;
}

std::string driverState(const DriverProcess& d) {
  if (d.child.ended) return describeStatus(d.child.status) + (d.failure.empty() ? "" : " (" + d.failure + ")");
  if (d.child.pid <= 0) return "not started";
  if (d.failed) return "failed: " + d.failure;
  return d.starting.empty() ? "running" : d.starting;
}

void Session::publishLiveStatus(bool ended) {
  if (!liveView_) return;
  LiveStatus status;
  status.take = takeShown_;
  status.takeRecording = takeRecording_;
  status.takePath = takePath_;
  status.takeMissing = takeMissing_;
  status.errorReports = errorsTaken_;
  for (const ReportCount& kind : reportKinds()) {
    status.errors.push_back({kind.report, kind.count, hostErrorMeaning(kind.report.code)});
  }
  for (size_t k = 0; k < drivers_.size(); ++k) {
    status.drivers.push_back({static_cast<int32_t>(k), drivers_[k].child.pid, driverState(drivers_[k])});
  }
  const std::vector<DriverLine>& lines = driverLines_.lines();
  for (size_t i = lines.size() > kLinesOnPage ? lines.size() - kLinesOnPage : 0; i < lines.size(); ++i) {
    status.driverLines.push_back(lines[i]);
  }
  // Alarms stay on the page however many lines came after them.
  for (size_t i = 0; i + kLinesOnPage < lines.size(); ++i) {
    if (lines[i].alarm) status.driverLines.insert(status.driverLines.begin(), lines[i]);
  }
  status.ended = ended;
  // The page's last word is the run's result: an output error, found only
  // later, is not one a page can see.
  if (ended) status.exitCode = exitCode_;
  liveView_->publishStatus(status);
}

bool Session::setUp() {
  std::string error;
  // Arenas and buffer files of runs that were killed would stay for ever.
  hostRemoveLeftovers();
  // A name left behind by a killed run of a process with our pid is skipped.
  bool created = false;
  for (int attempt = 0; attempt < kArenaNameAttempts && !created; ++attempt) {
    created = hostArenaCreate(arena_, hostUniqueArenaName(), options_.arenaOffset, options_.drivers, &error);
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
  hostSetTimeBaseNow(a);
  drivers_.resize(static_cast<size_t>(options_.drivers));
  for (size_t k = 0; k < drivers_.size(); ++k) {
    DriverProcess& d = drivers_[k];
    const HostDriverSetup setup = setupFor(k);
    if (!hostLinkCreate(d.link, setup, &error)) {
      std::fprintf(stderr, "channel-host: %s\n", error.c_str());
      return false;
    }
    hostPrepareAttach(a, setup, d.link, options_.syncMode);
    if (options_.bufferFile.empty()) {
      char path[4096];
      if (!platMakeTempFileNamed(hostTempStem("buffer").c_str(), path, sizeof path)) {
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
  if (hostStartSim(sims_[k], simProgram(), options_.simArgs, device, &error, live_ ? &childLines_ : nullptr,
                   writer)) {
    return true;
  }
  pullChildLines();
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
  }
  // The header's attach fields are this driver's from here until it is ready.
  hostPrepareAttach(arena_.arena, setupFor(k), d.link, options_.syncMode);
  if (!hostSpawnDriver(d.child, options_.driverArgv, env, d.link, readLines_ ? &childLines_ : nullptr,
                       "driver " + std::to_string(k), &driverReaders_[k])) {
    say("channel-host: cannot start driver " + options_.driverArgv[0] + ": " + std::strerror(errno));
    exitCode_ = HOST_EXIT_SETUP;
    d.failed = true;
    return false;
  }
  return waitReady(k);
}

bool Session::waitReady(size_t k) {
  DriverProcess& d = drivers_[k];
  const std::string machine = remoteMachine(options_.driverArgv);
  d.starting = "starting";
  if (!machine.empty()) {
    d.starting = "starting: waiting for the remote half on " + machine;
    say("channel-host: driver " + std::to_string(k) + " " + d.starting);
  }
  publishLiveStatus(false);
  // What the driver says while it starts is shown as it comes.
  const auto tick = [this] {
    pullChildLines();
    if (live_) table_.flushNotes();
  };
  const ReadyWait result = hostWaitReady(arena_.arena, d.child, kStartupTimeoutMs, stopRequested, tick);
  d.starting.clear();
  switch (result) {
    case ReadyWait::Ready:
      publishLiveStatus(false);
      return true;
    case ReadyWait::Ended:
      // What the driver said comes before why it ended.
      if (readLines_) childLines_.finishOne(driverReaders_[k]);
      pullChildLines();
      say("channel-host: driver " + std::to_string(k) + " (" + options_.driverArgv[0] +
          ") failed start-up: " + describeStatus(d.child.status));
      reportStartUpError();
      d.failed = true;
      exitCode_ = HOST_EXIT_DRIVER;
      return false;
    case ReadyWait::Interrupted:
      // Ctrl+C while it starts: no run follows, so it is not waited for.
      d.failed = true;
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
  if (!hostTakeError(arena_.arena, &report)) return;
  say("channel-host: " + formatErrorReport(report));
  const std::string hint = hostErrorHint(report.code, options_.driverArgv[0]);
  if (!hint.empty()) say("channel-host: " + hint);
}

// Without a simulator or OV_COM1 the driver's COM1 is the machine's first
// serial line, which is often a console: say so before the driver opens it.
void Session::noteDevice() const {
  if (options_.sim || std::getenv("OV_COM1") != nullptr) return;
  char device[4096];
  if (!platSerialDeviceName("COM1:", device, sizeof device)) return;
  std::fprintf(stderr, "channel-host: neither --sim nor OV_COM1 given: the driver's COM1 is %s\n", device);
}

void Session::failed(size_t k, const std::string& what) {
  DriverProcess& d = drivers_[k];
  d.failed = true;
  d.failure = what;
  exitCode_ = HOST_EXIT_DRIVER;
  if (!d.child.ended) d.child.end();
  publishLiveStatus(false);
  say("channel-host: driver " + std::to_string(k) + " (pid " + std::to_string(d.child.pid) + ") " + what + "; " +
      describeStatus(d.child.status));
}

bool Session::alive(size_t k) {
  DriverProcess& d = drivers_[k];
  if (!d.child.poll()) return true;
  d.failed = true;
  d.failure = "died";
  exitCode_ = HOST_EXIT_DRIVER;
  publishLiveStatus(false);
  say("channel-host: driver " + std::to_string(k) + " (pid " + std::to_string(d.child.pid) +
      ") died: " + describeStatus(d.child.status));
  return false;
}

void Session::takeErrors(std::vector<HostErrorReport>& taken) {
  HostErrorReport report;
  if (!hostTakeError(arena_.arena, &report)) return;
  ++errorsTaken_;
  taken.push_back(report);
  // Each kind of report is printed once; the summary counts them all.
  if (reportCounts_[{report.driver, report.code, report.flags}]++ == 0) {
    say("channel-host: " + formatErrorReport(report));
  }
  publishLiveStatus(false);
}

void Session::say(const std::string& line) {
  const std::string text = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
  if (live_) {
    table_.note(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// A line seen for the first time is shown where the host's own lines go; a
// repeat is counted, in the table's view of the drivers' lines, or in a log
// at each power of ten.
void Session::pullChildLines() {
  const std::vector<std::string> lines = childLines_.take();
  if (lines.empty()) return;
  const int64_t now = platMonotonicNs();
  for (const std::string& line : lines) {
    const DriverLines::Seen seen = driverLines_.add(line, now);
    if (seen != DriverLines::Seen::Repeat) {
      say(line);
    } else if (!live_ && isLoggedCount(driverLines_.last()->count)) {
      say(formatDriverLine(*driverLines_.last()));
    }
  }
  publishLiveStatus(false);
}

// The lines the table keeps in sight: the alarms marked, then the repeats.
std::vector<std::string> Session::driverLinesInSight() const {
  std::vector<std::string> shown;
  for (const DriverLine& line : driverLines_.inSight(kLinesInSight)) {
    shown.push_back((line.alarm ? "! " : "") + formatDriverLine(line));
  }
  return shown;
}

// The values a take records: every input DOF written while it runs.
void Session::countTakeSamples() {
  if (!takeRecording_) return;
  for (const std::vector<DofRecord>& records : values_) {
    for (const DofRecord& r : records) {
      if (r.written != 0 && r.type != DOF_OUTPUT) ++takeSamples_;
    }
  }
}

bool Session::cycle() {
  std::vector<HostErrorReport> errors;
  const bool handedOver = cycler_->cycle(command_, values_, latencies_);
  for (const int64_t ns : latencies_) latency_.add(ns);
  latencies_.clear();
  if (!handedOver) return false;
  ++cycles_;
  lastCycleCommand_ = command_;
  rate_.cycle(cycles_, platMonotonicNs());
  // While the host plays dead nothing is handed over: no cycle to count.
  if (command_ != HOST_CMD_DEAD) {
    const int64_t now = platMonotonicNs();
    for (size_t k = 0; k < values_.size(); ++k) devices_.handOver(k, values_[k], now);
  }
  countTakeSamples();
  pullChildLines();
  if (takeCheckDue_) checkTakeStarted();
  if (liveView_) {
    RunStatus devices;
    fillDeviceStatus(devices, platMonotonicNs());
    liveView_->publishDevices(devices.devices, devices.stale);
    liveView_->publishCycle(cycles_, hostCommandName(lastCycleCommand_), takeSamples_, rate_.rate(), values_);
  }
  takeErrors(errors);
  show(errors, false);
  return true;
}

void Session::show(const std::vector<HostErrorReport>& errors, bool last) {
  CycleView view;
  view.cycle = cycles_;
  view.command = hostCommandName(lastCycleCommand_);
  view.links = &links_;
  view.values = &values_;
  view.errors = errors;
  view.names = &options_.names;
  view.status.rate = rate_.rate();
  view.status.errorReports = errorsTaken_;
  view.status.take = takeShown_;
  view.status.takeRecording = takeRecording_;
  view.status.takeSamples = takeSamples_;
  view.status.takeMissing = takeMissing_;
  view.status.ended = last;
  fillDeviceStatus(view.status, last ? endNs_ : platMonotonicNs());
  switch (options_.output) {
    case OutputKind::Jsonl:
      emit(formatJsonLine(view));
      break;
    case OutputKind::Csv:
      emit(formatCsvRow(view));
      break;
    case OutputKind::Table:
      view.status.driverLines = driverLinesInSight();
      if (live_) {
        table_.show(view, platMonotonicNs(), last);
      } else {
        // Not a terminal: the table now and then, one after the other.
        const int64_t now = platMonotonicNs();
        if (last || lastPlainTableNs_ == 0 || now - lastPlainTableNs_ >= kPlainTableRefreshNs) {
          lastPlainTableNs_ = now;
          emit(formatTable(view));
        }
      }
      break;
    case OutputKind::Quiet:
      break;
  }
}

bool Session::holdStep(const ScriptStep& step) {
  const int32_t previous = command_;
  command_ = step.command;
  if (step.command == HOST_CMD_TAKE_START) {
    noteTake(step);
    hostSetTakeRequest(arena_.arena, step.takeName, step.takeNumber, step.takeFileType);
    // A start while a take runs starts nothing, as for the driver.
    if (!takeRecording_) {
      takeShown_ = step.takeName + " " + std::to_string(step.takeNumber);
      takeRecording_ = true;
      takeSamples_ = 0;
      takeCheckDue_ = true;
      takeMissing_.clear();
    }
  }
  if (step.command == HOST_CMD_TAKE_STOP) takeRecording_ = false;
  if (step.command == HOST_CMD_TAKE_START || step.command == HOST_CMD_TAKE_STOP) publishLiveStatus(false);
  if (step.command == HOST_CMD_FLUSH) noteFlush();
  if (previous != HOST_CMD_DEAD && command_ == HOST_CMD_DEAD) cycler_->enterDead();
  if (previous == HOST_CMD_DEAD && command_ != HOST_CMD_DEAD) cycler_->leaveDead(command_);
  const int64_t periodNs = options_.rateHz > 0.0 ? static_cast<int64_t>(1e9 / options_.rateHz) : 0;
  const int64_t start = platMonotonicNs();
  int64_t next = start;
  for (int64_t n = 0; !stopRequested; ++n) {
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

// The take's file as it is before the driver starts it; a take asked for
// twice under one number is one file.
void Session::noteTake(const ScriptStep& step) {
  AskedTake take;
  take.what = "take " + step.takeName + " " + std::to_string(step.takeNumber);
  const std::optional<std::string> record = recordPathArgument(options_.driverArgv);
  const std::optional<std::string> path = record ? takeFilePath(*record, step.takeNumber) : std::nullopt;
  if (!takeRecording_) {
    takePath_ = path.value_or("");
    takeBefore_ = path ? markFile(*path) : FileMark{};
  }
  if (path) {
    for (const AskedTake& t : takes_) {
      if (t.path == *path) return;
    }
    take.path = *path;
    take.before = markFile(*path);
  } else {
    take.why = record ? "not checked: an NT path" : "not recorded: the driver was not given -record";
    take.unchecked = record.has_value();
  }
  takes_.push_back(take);
}

// A flush writes only the buffered DOFs; without any, nothing is asked for.
void Session::noteFlush() {
  if (options_.bufferedDofs.empty()) return;
  for (size_t k = 0; k < drivers_.size(); ++k) {
    if (!flushCountsAsked_[k]) flushCountsAsked_[k] = flushCount(k);
  }
}

// The driver counts each flush it wrote in its buffered DOFs' flush counts.
int32_t Session::flushCount(size_t k) const {
  return arena_.arena->flushCounts[drivers_[k].link.firstDof + options_.bufferedDofs.front()];
}

// The driver opens the take's file in the cycle of take-start: after its
// hand-over the file is there, or the take records nothing, which the
// views say for as long as it runs.
void Session::checkTakeStarted() {
  takeCheckDue_ = false;
  const std::optional<std::string> record = recordPathArgument(options_.driverArgv);
  if (!record) {
    takeMissing_ = "the driver was not given -record";
  } else if (!takePath_.empty()) {
    const RecordingOutcome now = checkTake("", takePath_, takeBefore_);
    const std::filesystem::path folder = std::filesystem::path(takePath_).parent_path();
    std::error_code ec;
    if (!now.detail.starts_with("not written")) {
      takeMissing_.clear();
    } else if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
      takeMissing_ = "the folder " + folder.string() + " does not exist";
    } else {
      takeMissing_ = "the driver did not create " + takePath_;
    }
  }
  if (!takeMissing_.empty()) say("channel-host: take " + takeShown_ + " NOT RECORDED: " + takeMissing_);
  publishLiveStatus(false);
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
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) continue;
    if (!std::filesystem::create_directories(folder, ec)) {
      say("channel-host: cannot make the take folder " + folder.string() + ": " + ec.message());
      return false;
    }
    say("channel-host: made the take folder " + folder.string());
  }
  return true;
}

void Session::checkRecordings() {
  for (const AskedTake& t : takes_) {
    // Only a take whose file the host knows can be found missing.
    // A take the driver cannot record (no -record) was asked for in vain;
    // one on an NT path is not followed.
    recordings_.push_back(t.path.empty() ? RecordingOutcome{t.what, "", t.unchecked, t.why}
                                         : checkTake(t.what, t.path, t.before));
  }
  for (size_t k = 0; k < drivers_.size(); ++k) {
    if (!flushCountsAsked_[k]) continue;
    recordings_.push_back(checkFlush("flush, driver " + std::to_string(k), drivers_[k].bufferFile,
                                     flushCount(k) != *flushCountsAsked_[k]));
  }
  for (const RecordingOutcome& r : recordings_) {
    if (r.ok) continue;
    say("channel-host: " + formatRecording(r));
    if (exitCode_ == HOST_EXIT_OK) exitCode_ = HOST_EXIT_RECORDING;
  }
}

std::vector<DeviceStatus> Session::deviceStatuses(int64_t nowNs) const {
  std::vector<DeviceStatus> statuses;
  for (size_t k = 0; k < drivers_.size(); ++k) {
    if (drivers_[k].child.pid > 0) statuses.push_back(devices_.status(k, nowNs));
  }
  return statuses;
}

void Session::fillDeviceStatus(RunStatus& status, int64_t nowNs) const {
  status.devices = deviceStatuses(nowNs);
  status.stale.assign(drivers_.size(), {});
  for (size_t k = 0; k < drivers_.size(); ++k) {
    for (size_t i = 0; i < values_[k].size(); ++i) status.stale[k].push_back(devices_.stale(k, i, nowNs));
  }
}

// A device that never answered or fell silent fails the run: its values
// were zeros or frozen, however calm the run looked.
void Session::checkDevices() {
  for (const DeviceStatus& d : deviceStatuses(endNs_)) {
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

bool Session::runSteps(int32_t* endCommand) {
  if (steps_.empty()) {
    ScriptStep forever;
    forever.name = "run";
    forever.command = HOST_CMD_RUN;
    forever.cycles = INT64_MAX;
    return holdStep(forever);
  }
  for (const ScriptStep& step : steps_) {
    if (stopRequested) return true;
    if (step.endsScript) {
      *endCommand = step.command;
      return true;
    }
    if (!holdStep(step)) return false;
  }
  return true;
}

void Session::endDriver(size_t k, int32_t command) {
  DriverProcess& d = drivers_[k];
  // Not started (its simulator failed): there is nothing to hand over.
  if (d.failed || d.child.pid <= 0 || d.child.poll()) return;
  if (!cycler_->handOverLast(k, command)) return;
  if (!d.child.waitEnd(options_.handoverTimeoutMs)) {
    failed(k, "did not end within " + std::to_string(options_.handoverTimeoutMs) + " ms after " +
                        hostCommandName(command));
    return;
  }
  if (!d.child.status.exited || d.child.status.exitCode != 0) {
    exitCode_ = HOST_EXIT_DRIVER;
    say("channel-host: driver " + std::to_string(k) + " (pid " + std::to_string(d.child.pid) + ") " +
        describeStatus(d.child.status));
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

void Session::finish(int64_t startNs) {
  RunSummary summary;
  summary.cycles = cycles_;
  summary.elapsedSeconds = secondsSince(startNs);
  summary.latency = latency_.stats();
  summary.errorsTaken = errorsTaken_;
  summary.recordings = recordings_;
  summary.reports = reportKinds();
  summary.devices = deviceStatuses(endNs_);
  for (size_t k = 0; k < drivers_.size(); ++k) {
    const DriverProcess& d = drivers_[k];
    summary.drivers.push_back({static_cast<int32_t>(k), d.child.pid,
                               d.child.ended ? describeStatus(d.child.status) : std::string("not started")});
  }
  if (options_.output == OutputKind::Table && cycles_ > 0) show({}, true);
  if (live_) table_.flushNotes();
  // A log has the last count of each repeated line.
  if (readLines_ && !live_) {
    for (const DriverLine& line : driverLines_.lines()) {
      if (line.count > 1 && !isLoggedCount(line.count)) std::fprintf(stderr, "%s\n", formatDriverLine(line).c_str());
    }
  }
  std::fputs(formatSummary(summary).c_str(), reportStream());
  std::fflush(reportStream());
}

void Session::cleanUp() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  for (DriverProcess& d : drivers_) d.child.end();
  for (SimProcess& sim : sims_) hostEndSim(sim);
  // Every child has ended: the last of what they wrote is read.
  childLines_.finish();
  pullChildLines();
  for (DriverProcess& d : drivers_) {
    hostLinkDestroy(d.link);
    std::error_code ec;
    // A temporary file the driver never wrote is removed; data is kept.
    if (d.tempBufferFile && std::filesystem::file_size(d.bufferFile, ec) == 0 && !ec) {
      platRemove(d.bufferFile.c_str());
    } else if (d.tempBufferFile && !ec) {
      say("channel-host: buffered data of driver " + std::to_string(d.link.index) + " kept in " + d.bufferFile);
    }
  }
  hostArenaDestroy(arena_);
  // Every driver's end is known: the pages are told, then the server stops.
  if (web_) {
    publishLiveStatus(true);
    web_->stop();
  }
}

int Session::run() {
  platConsoleAddHandler(onConsoleEvent);
  platIgnoreBrokenPipe();
  live_ = options_.output == OutputKind::Table && platStdoutIsTerminal();
  readLines_ = live_ || options_.webPort >= 0;
  if (!startWeb()) return HOST_EXIT_SETUP;
  if (!setUp() || !makeTakeFolders()) {
    table_.flushNotes();
    return HOST_EXIT_SETUP;
  }
  driverReaders_.resize(drivers_.size());
  sims_.resize(options_.sim ? drivers_.size() : 0);
  values_.resize(drivers_.size());
  flushCountsAsked_.resize(drivers_.size());
  for (DriverProcess& d : drivers_) links_.push_back(d.link);
  cycler_.emplace(arena_.arena, links_,
                  HostCycleSetup{options_.syncMode, options_.freeRun, options_.handoverTimeoutMs, options_.outputs},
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
      table_.flushNotes();
      return exitCode_;
    }
  }
  publishLiveStatus(false);
  if (options_.output == OutputKind::Csv) emit(formatCsvHeader(links_));
  const int64_t start = platMonotonicNs();
  startNs_ = start;
  devices_.start(start);
  rate_.start(start);
  int32_t endCommand = HOST_CMD_EXIT;
  runSteps(&endCommand);
  endNs_ = platMonotonicNs();
  endDrivers(endCommand);
  checkRecordings();
  checkDevices();
  cleanUp();
  finish(start);
  if (outputError != 0) {
    std::fprintf(stderr, "channel-host: cannot write the standard output: %s\n", std::strerror(outputError));
    if (exitCode_ == HOST_EXIT_OK) exitCode_ = HOST_EXIT_OUTPUT;
  }
  return exitCode_;
}

}  // namespace

int runSession(const HostOptions& options, const std::vector<ScriptStep>& steps, const char* argv0) {
  Session session(options, steps, argv0);
  return session.run();
}

}  // namespace chnhost
