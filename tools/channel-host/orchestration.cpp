// One channel-host run: what is started when, which cycle the script asks
// for, and how the run ends; the cycles themselves and the supervision of
// the child programs are the host core's (tools/hostcore).
#include "tools/channel-host/orchestration.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "platform/spawn.h"
#include "tools/channel-host/display.h"
#include "tools/channel-host/summary.h"
#include "tools/hostcore/arena.h"
#include "tools/hostcore/cycle.h"
#include "tools/hostcore/link.h"
#include "tools/hostcore/supervision.h"

namespace chnhost {

namespace {

constexpr int32_t kStartupTimeoutMs = 10000;  // a driver's start-up, up to its ready header
constexpr int64_t kTableRefreshNs = 100000000;
constexpr int64_t kPlainTableRefreshNs = 1000000000;
constexpr int kArenaNameAttempts = 10;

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
};

using ReportKey = std::tuple<int32_t, int32_t, int32_t>;

class Session : public HostDriverWatch {
 public:
  Session(const HostOptions& options, const std::vector<ScriptStep>& steps, const char* argv0)
      : options_(options), steps_(steps), argv0_(argv0),
        table_(stdout, kTableRefreshNs) {}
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
  std::vector<int64_t> latencies_;
  std::map<ReportKey, int64_t> reportCounts_;
  int64_t errorsTaken_ = 0;
  int64_t cycles_ = 0;
  int32_t command_ = HOST_CMD_NONE;
  int32_t lastCycleCommand_ = HOST_CMD_NONE;
  int exitCode_ = HOST_EXIT_OK;
  bool cleanedUp_ = false;
  int64_t lastPlainTableNs_ = 0;
  LiveTable table_;

  HostDriverSetup setupFor(size_t k) const;
  bool setUp();
  bool startSim(size_t k, std::string* device);
  bool startDriver(size_t k);
  bool waitReady(size_t k);
  bool runSteps(int32_t* endCommand);
  bool holdStep(const ScriptStep& step);
  bool cycle();
  // HostDriverWatch: a driver that died or failed is reported and counts
  // against the run.
  bool alive(size_t k) override;
  void failed(size_t k, const std::string& what) override;
  void takeErrors(std::vector<HostErrorReport>& taken);
  void show(const std::vector<HostErrorReport>& errors, bool force);
  void endDrivers(int32_t command);
  void endDriver(size_t k, int32_t command);
  void finish(int64_t startNs);
  void cleanUp();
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

bool Session::setUp() {
  std::string error;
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
      if (!platMakeTempFile(path, sizeof path)) {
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
  if (hostStartSim(sims_[k], simProgram(), options_.simArgs, device, &error)) return true;
  std::fprintf(stderr, "channel-host: %s\n", error.c_str());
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
  if (!hostSpawnDriver(d.child, options_.driverArgv, env, d.link)) {
    std::fprintf(stderr, "channel-host: cannot start driver %s: %s\n", options_.driverArgv[0].c_str(),
                 std::strerror(errno));
    exitCode_ = HOST_EXIT_SETUP;
    d.failed = true;
    return false;
  }
  return waitReady(k);
}

bool Session::waitReady(size_t k) {
  DriverProcess& d = drivers_[k];
  switch (hostWaitReady(arena_.arena, d.child, kStartupTimeoutMs, stopRequested)) {
    case ReadyWait::Ready:
      return true;
    case ReadyWait::Ended:
      std::fprintf(stderr, "channel-host: driver %zu (%s) failed start-up: %s\n", k,
                   options_.driverArgv[0].c_str(), describeStatus(d.child.status).c_str());
      d.failed = true;
      exitCode_ = HOST_EXIT_DRIVER;
      return false;
    case ReadyWait::Interrupted:
      // Ctrl+C while it starts: no run follows, so it is not waited for.
      d.failed = true;
      exitCode_ = HOST_EXIT_SETUP;
      std::fprintf(stderr, "channel-host: interrupted while driver %zu was starting; %s\n", k,
                   describeStatus(d.child.status).c_str());
      return false;
    case ReadyWait::TimedOut:
      break;
  }
  failed(k, "did not become ready within " + std::to_string(kStartupTimeoutMs) + " ms");
  return false;
}

void Session::failed(size_t k, const std::string& what) {
  DriverProcess& d = drivers_[k];
  d.failed = true;
  exitCode_ = HOST_EXIT_DRIVER;
  if (!d.child.ended) d.child.end();
  std::fprintf(stderr, "channel-host: driver %zu (pid %d) %s; %s\n", k, d.child.pid, what.c_str(),
               describeStatus(d.child.status).c_str());
}

bool Session::alive(size_t k) {
  DriverProcess& d = drivers_[k];
  if (!d.child.poll()) return true;
  d.failed = true;
  exitCode_ = HOST_EXIT_DRIVER;
  std::fprintf(stderr, "channel-host: driver %zu (pid %d) died: %s\n", k, d.child.pid,
               describeStatus(d.child.status).c_str());
  return false;
}

void Session::takeErrors(std::vector<HostErrorReport>& taken) {
  HostErrorReport report;
  if (!hostTakeError(arena_.arena, &report)) return;
  ++errorsTaken_;
  taken.push_back(report);
  // Each kind of report is printed once; the summary counts them all.
  if (reportCounts_[{report.driver, report.code, report.flags}]++ == 0) {
    std::fprintf(stderr, "channel-host: %s", formatErrorReport(report).c_str());
  }
}

bool Session::cycle() {
  std::vector<HostErrorReport> errors;
  if (!cycler_->cycle(command_, values_, latencies_)) return false;
  ++cycles_;
  lastCycleCommand_ = command_;
  takeErrors(errors);
  show(errors, false);
  return true;
}

void Session::show(const std::vector<HostErrorReport>& errors, bool force) {
  CycleView view;
  view.cycle = cycles_;
  view.command = hostCommandName(lastCycleCommand_);
  view.links = &links_;
  view.values = &values_;
  view.errors = errors;
  switch (options_.output) {
    case OutputKind::Jsonl:
      emit(formatJsonLine(view));
      break;
    case OutputKind::Csv:
      emit(formatCsvRow(view));
      break;
    case OutputKind::Table:
      if (platStdoutIsTerminal()) {
        table_.show(view, platMonotonicNs(), force);
      } else {
        // Not a terminal: the table now and then, one after the other.
        const int64_t now = platMonotonicNs();
        if (force || lastPlainTableNs_ == 0 || now - lastPlainTableNs_ >= kPlainTableRefreshNs) {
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
    hostSetTakeRequest(arena_.arena, step.takeName, step.takeNumber, step.takeFileType);
  }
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
    std::fprintf(stderr, "channel-host: driver %zu (pid %d) %s\n", k, d.child.pid,
                 describeStatus(d.child.status).c_str());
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
  summary.latency = computeLatency(latencies_);
  summary.errorsTaken = errorsTaken_;
  for (const auto& [key, count] : reportCounts_) {
    HostErrorReport report{std::get<1>(key), std::get<2>(key), std::get<0>(key)};
    summary.reports.push_back({report, count});
  }
  for (size_t k = 0; k < drivers_.size(); ++k) {
    const DriverProcess& d = drivers_[k];
    summary.drivers.push_back({static_cast<int32_t>(k), d.child.pid,
                               d.child.ended ? describeStatus(d.child.status) : std::string("not started")});
  }
  if (options_.output == OutputKind::Table && cycles_ > 0) show({}, true);
  std::fputs(formatSummary(summary).c_str(), reportStream());
  std::fflush(reportStream());
}

void Session::cleanUp() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  for (DriverProcess& d : drivers_) d.child.end();
  for (SimProcess& sim : sims_) hostEndSim(sim);
  for (DriverProcess& d : drivers_) {
    hostLinkDestroy(d.link);
    std::error_code ec;
    // A temporary file the driver never wrote is removed; data is kept.
    if (d.tempBufferFile && std::filesystem::file_size(d.bufferFile, ec) == 0 && !ec) {
      platRemove(d.bufferFile.c_str());
    } else if (d.tempBufferFile && !ec) {
      std::fprintf(stderr, "channel-host: buffered data of driver %d kept in %s\n", d.link.index,
                   d.bufferFile.c_str());
    }
  }
  hostArenaDestroy(arena_);
}

int Session::run() {
  platConsoleAddHandler(onConsoleEvent);
  platIgnoreBrokenPipe();
  if (!setUp()) return HOST_EXIT_SETUP;
  sims_.resize(options_.sim ? drivers_.size() : 0);
  values_.resize(drivers_.size());
  for (DriverProcess& d : drivers_) links_.push_back(d.link);
  cycler_.emplace(arena_.arena, links_,
                  HostCycleSetup{options_.syncMode, options_.freeRun, options_.handoverTimeoutMs, options_.outputs},
                  *this);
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
  if (options_.output == OutputKind::Csv) emit(formatCsvHeader(links_));
  const int64_t start = platMonotonicNs();
  int32_t endCommand = HOST_CMD_EXIT;
  runSteps(&endCommand);
  endDrivers(endCommand);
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
