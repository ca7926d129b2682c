// One channel-host run.
#include "tools/channel-host/session.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "platform/spawn.h"
#include "tools/channel-host/display.h"
#include "tools/channel-host/host_core.h"
#include "tools/channel-host/summary.h"

namespace chnhost {

namespace {

constexpr int32_t kStartupTimeoutMs = 10000;  // a driver's start-up, up to its ready header
constexpr int32_t kSimLineTimeoutMs = 5000;   // the simulator's device line
constexpr int32_t kWaitSliceMs = 20;          // how often a wait looks at the driver process
constexpr int64_t kDeadSettleNs = 200000000;  // a driver that left no poll mark this long is waiting
constexpr int32_t kEndGraceMs = 1000;         // after SIGTERM, before SIGKILL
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

std::string describeStatus(const PlatChildStatus& status) {
  if (status.exited) return "exited with code " + std::to_string(status.exitCode);
  return "killed by signal " + std::to_string(status.signal) + " (" + platSignalName(status.signal) + ")";
}

double secondsSince(int64_t startNs) { return static_cast<double>(platMonotonicNs() - startNs) / 1e9; }

struct ChildProcess {
  int32_t pid = -1;
  bool ended = false;
  PlatChildStatus status{};

  // True when it has ended (and its status is known).
  bool poll() {
    if (!ended && pid > 0 && platWaitChild(pid, 0, &status) == 1) ended = true;
    return ended;
  }
  bool waitEnd(int32_t timeoutMs) {
    if (!ended && pid > 0 && platWaitChild(pid, timeoutMs, &status) == 1) ended = true;
    return ended;
  }
  // SIGTERM, then SIGKILL when it does not go.
  void end() {
    if (pid <= 0 || poll()) return;
    platTerminateChild(pid);
    if (!waitEnd(kEndGraceMs)) {
      platKillChild(pid);
      waitEnd(kEndGraceMs);
    }
  }
};

struct SimProcess {
  ChildProcess child;
  int32_t outFd = -1;
  std::thread drain;
};

struct DriverProcess {
  ChildProcess child;
  HostDriverLink link;
  std::string bufferFile;
  bool tempBufferFile = false;
  bool failed = false;
};

using ReportKey = std::tuple<int32_t, int32_t, int32_t>;

class Session {
 public:
  Session(const HostOptions& options, const std::vector<ScriptStep>& steps, const char* argv0)
      : options_(options), steps_(steps), argv0_(argv0),
        table_(stdout, kTableRefreshNs) {}
  ~Session() { cleanUp(); }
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
  bool pacedCycle();
  bool lockedCycle();
  bool unsyncedCycle();
  bool waitDriver(size_t k, int64_t sinceNs, int64_t* latencyNs);
  bool checkAlive(size_t k);
  void driverFailed(size_t k, const std::string& what);
  void enterDead();
  void leaveDead();
  void takeErrors(std::vector<HostErrorReport>& taken);
  void show(const std::vector<HostErrorReport>& errors, bool force);
  void endDrivers(int32_t command);
  void endDriver(size_t k, int32_t command);
  void finish(int64_t startNs);
  void cleanUp();
  std::string simProgram() const;
  bool usesSemaphores() const { return options_.syncMode == SYNC_SEMAPHORES; }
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
  SimProcess& sim = sims_[k];
  const std::string program = simProgram();
  std::vector<const char*> argv{program.c_str()};
  for (const std::string& a : options_.simArgs) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  PlatSpawnRequest request{program.c_str(), argv.data(), nullptr, PLAT_OUTPUT_PIPE};
  sim.child.pid = platSpawn(request, &sim.outFd);
  if (sim.child.pid < 0) {
    std::fprintf(stderr, "channel-host: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return false;
  }
  char line[4096];
  if (platReadLine(sim.outFd, line, sizeof line, kSimLineTimeoutMs) != 1 || line[0] == '\0') {
    sim.child.end();
    std::fprintf(stderr, "channel-host: %s gave no device path (%s)\n", program.c_str(),
                 sim.child.ended ? describeStatus(sim.child.status).c_str() : "no answer");
    return false;
  }
  *device = line;
  // Whatever else it prints is not ours to show; keep its pipe from filling.
  const int32_t fd = sim.outFd;
  sim.drain = std::thread([fd] {
    char buffer[512];
    while (platReadSome(fd, buffer, sizeof buffer) > 0) {
    }
  });
  return true;
}

bool Session::startDriver(size_t k) {
  DriverProcess& d = drivers_[k];
  std::vector<std::string> env{"OV_CHNL_ARENA_NAME=" + arena_.name, "CHNL_BUFFER_FILE=" + d.bufferFile};
  if (options_.sim) {
    std::string device;
    if (!startSim(k, &device)) return false;
    env.push_back("OV_COM1=" + device);
  }
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  std::vector<const char*> argv{options_.driverArgv[0].c_str(), "-OV_RUN"};
  for (size_t i = 1; i < options_.driverArgv.size(); ++i) argv.push_back(options_.driverArgv[i].c_str());
  argv.push_back(nullptr);
  // The header's attach fields are this driver's from here until it is ready.
  hostPrepareAttach(arena_.arena, setupFor(k), d.link, options_.syncMode);
  // The driver's own lines go to stderr, so stdout stays ours (table, CSV, JSON).
  // Its own two semaphores and nothing else of ours.
  const int32_t semaphores[] = {d.link.driverSema, d.link.hostSema};
  PlatSpawnRequest request{argv[0], argv.data(), envp.data(), PLAT_OUTPUT_TO_STDERR, semaphores, 2};
  d.child.pid = platSpawn(request, nullptr);
  if (d.child.pid < 0) {
    std::fprintf(stderr, "channel-host: cannot start driver %s: %s\n", argv[0], std::strerror(errno));
    exitCode_ = HOST_EXIT_SETUP;
    d.failed = true;
    return false;
  }
  return waitReady(k);
}

bool Session::waitReady(size_t k) {
  DriverProcess& d = drivers_[k];
  const int64_t start = platMonotonicNs();
  while (arena_.arena->driverPid != d.child.pid) {
    if (d.child.poll()) {
      std::fprintf(stderr, "channel-host: driver %zu (%s) failed start-up: %s\n", k,
                   options_.driverArgv[0].c_str(), describeStatus(d.child.status).c_str());
      d.failed = true;
      exitCode_ = HOST_EXIT_DRIVER;
      return false;
    }
    if (stopRequested) {
      // Ctrl+C while it starts: no run follows, so it is not waited for.
      d.child.end();
      d.failed = true;
      exitCode_ = HOST_EXIT_SETUP;
      std::fprintf(stderr, "channel-host: interrupted while driver %zu was starting; %s\n", k,
                   describeStatus(d.child.status).c_str());
      return false;
    }
    if (secondsSince(start) * 1000.0 > kStartupTimeoutMs) {
      driverFailed(k, "did not become ready within " + std::to_string(kStartupTimeoutMs) + " ms");
      return false;
    }
    platSleepMs(1);
  }
  return true;
}

void Session::driverFailed(size_t k, const std::string& what) {
  DriverProcess& d = drivers_[k];
  d.failed = true;
  exitCode_ = HOST_EXIT_DRIVER;
  if (!d.child.ended) d.child.end();
  std::fprintf(stderr, "channel-host: driver %zu (pid %d) %s; %s\n", k, d.child.pid, what.c_str(),
               describeStatus(d.child.status).c_str());
}

bool Session::checkAlive(size_t k) {
  DriverProcess& d = drivers_[k];
  if (!d.child.poll()) return true;
  d.failed = true;
  exitCode_ = HOST_EXIT_DRIVER;
  std::fprintf(stderr, "channel-host: driver %zu (pid %d) died: %s\n", k, d.child.pid,
               describeStatus(d.child.status).c_str());
  return false;
}

// Waits for driver k's hand-over (or lock) in slices, watching its process;
// the latency counts from sinceNs (its release).
bool Session::waitDriver(size_t k, int64_t sinceNs, int64_t* latencyNs) {
  const int64_t start = platMonotonicNs();
  for (;;) {
    const int r = hostWaitDriver(drivers_[k].link, kWaitSliceMs);
    if (r == 1) {
      *latencyNs = platMonotonicNs() - sinceNs;
      return true;
    }
    if (r < 0) {
      driverFailed(k, std::string("could not be waited for: ") + std::strerror(errno));
      return false;
    }
    if (!checkAlive(k)) return false;
    if (secondsSince(start) * 1000.0 >= options_.handoverTimeoutMs) {
      driverFailed(k, "did not hand over within " + std::to_string(options_.handoverTimeoutMs) + " ms");
      return false;
    }
  }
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

bool Session::pacedCycle() {
  ChannelArena* a = arena_.arena;
  a->hostCommand = command_;
  for (DriverProcess& d : drivers_) hostWriteOutputs(a, d.link, options_.outputs);
  std::vector<int64_t> released;
  for (DriverProcess& d : drivers_) {
    released.push_back(platMonotonicNs());
    hostRelease(d.link);
  }
  bool ok = true;
  for (size_t k = 0; k < drivers_.size(); ++k) {
    int64_t latency = 0;
    if (!waitDriver(k, released[k], &latency)) {
      ok = false;
      continue;
    }
    latencies_.push_back(latency);
    hostTakeValues(a, drivers_[k].link, values_[k]);
  }
  return ok;
}

bool Session::lockedCycle() {
  ChannelArena* a = arena_.arena;
  for (size_t k = 0; k < drivers_.size(); ++k) {
    int64_t latency = 0;
    if (!waitDriver(k, platMonotonicNs(), &latency)) return false;
    latencies_.push_back(latency);
    a->hostCommand = command_;
    hostTakeValues(a, drivers_[k].link, values_[k]);
    hostWriteOutputs(a, drivers_[k].link, options_.outputs);
    hostUnlock(drivers_[k].link);
  }
  return true;
}

bool Session::unsyncedCycle() {
  ChannelArena* a = arena_.arena;
  a->hostCommand = command_;
  for (size_t k = 0; k < drivers_.size(); ++k) {
    if (!checkAlive(k)) return false;
    hostTakeValues(a, drivers_[k].link, values_[k]);
    hostWriteOutputs(a, drivers_[k].link, options_.outputs);
  }
  return true;
}

bool Session::cycle() {
  std::vector<HostErrorReport> errors;
  bool ok = true;
  if (command_ == HOST_CMD_DEAD || !usesSemaphores()) {
    ok = unsyncedCycle();
  } else if (options_.freeRun) {
    ok = lockedCycle();
  } else {
    ok = pacedCycle();
  }
  if (!ok) return false;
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

// A host-paced driver is waiting for the host when DEAD comes; one release
// lets it see the command, from then on it cycles without semaphores.
void Session::enterDead() {
  arena_.arena->hostCommand = HOST_CMD_DEAD;
  if (!usesSemaphores() || options_.freeRun) return;
  for (const DriverProcess& d : drivers_) hostRelease(d.link);
}

// A driver told DEAD cycles without semaphores; before the host waits on
// them again, the driver must be back waiting for the host, and a hand-over
// it made while the command changed must not count for the next cycle.
// A free-running driver never waits for the host; but a lock it took or
// gave while the command changed may have lost or doubled a count, so the
// lock is set to one free count again.
void Session::leaveDead() {
  ChannelArena* a = arena_.arena;
  a->hostCommand = command_;
  if (!usesSemaphores()) return;
  if (options_.freeRun) {
    for (const DriverProcess& d : drivers_) {
      while (hostWaitDriver(d.link, 0) == 1) {
      }
      hostUnlock(d.link);
    }
    return;
  }
  for (size_t k = 0; k < drivers_.size(); ++k) {
    const HostDriverLink& link = drivers_[k].link;
    a->driverPoll[link.index] = 1;
    const int64_t start = platMonotonicNs();
    int64_t quietSince = start;
    while (platMonotonicNs() - quietSince < kDeadSettleNs) {
      if (!checkAlive(k)) break;
      if (secondsSince(start) * 1000.0 >= options_.handoverTimeoutMs) {
        driverFailed(k, "did not wait for the host again within " + std::to_string(options_.handoverTimeoutMs) +
                            " ms after dead");
        break;
      }
      if (a->driverPoll[link.index] == 0) {
        a->driverPoll[link.index] = 1;
        quietSince = platMonotonicNs();
      }
      platSleepMs(5);
    }
    while (hostWaitDriver(link, 0) == 1) {
    }
  }
}

bool Session::holdStep(const ScriptStep& step) {
  const int32_t previous = command_;
  command_ = step.command;
  if (step.command == HOST_CMD_TAKE_START) {
    hostSetTakeRequest(arena_.arena, step.takeName, step.takeNumber, step.takeFileType);
  }
  if (previous != HOST_CMD_DEAD && command_ == HOST_CMD_DEAD) enterDead();
  if (previous == HOST_CMD_DEAD && command_ != HOST_CMD_DEAD) leaveDead();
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
  ChannelArena* a = arena_.arena;
  int64_t latency = 0;
  bool handedOver = true;
  if (usesSemaphores() && d.link.freeRun) {
    // Under the lock when it can be had; the release also wakes a driver
    // that waits for a lock lost around a dead period.
    hostWaitDriver(d.link, options_.handoverTimeoutMs);
    a->hostCommand = command;
    hostUnlock(d.link);
  } else if (usesSemaphores()) {
    a->hostCommand = command;
    hostRelease(d.link);
    // The hand-over of ZEV_driverExit.
    handedOver = waitDriver(k, platMonotonicNs(), &latency);
  } else {
    a->hostCommand = command;
  }
  if (!handedOver) return;
  if (!d.child.waitEnd(options_.handoverTimeoutMs)) {
    driverFailed(k, "did not end within " + std::to_string(options_.handoverTimeoutMs) + " ms after " +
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
    leaveDead();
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
  for (SimProcess& sim : sims_) {
    sim.child.end();
    if (sim.drain.joinable()) sim.drain.join();
    platCloseDescriptor(sim.outFd);
  }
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
  for (size_t k = 0; k < drivers_.size(); ++k) {
    // A free-running driver already started must not write the header while
    // the next one reads it: the host holds their locks meanwhile.
    std::vector<size_t> held;
    for (size_t j = 0; j < k && options_.freeRun && usesSemaphores(); ++j) {
      int64_t latency = 0;
      if (waitDriver(j, platMonotonicNs(), &latency)) held.push_back(j);
    }
    const bool started = exitCode_ == HOST_EXIT_OK && startDriver(k);
    for (size_t j : held) hostUnlock(drivers_[j].link);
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
