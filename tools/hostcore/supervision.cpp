// Starting, watching and ending a host's child programs.
#include "tools/hostcore/supervision.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/spawn.h"

namespace hostcore {

namespace {

constexpr int32_t kEndGraceMs = 1000;        // after SIGTERM, before SIGKILL
constexpr int64_t kTickNs = 50000000;        // how often a start-up wait lets its watcher show what goes on
// The simulator's device line. A replay file is read whole before it, and
// a long one on a busy machine takes seconds; the driver gets as long.
constexpr int32_t kSimLineTimeoutMs = 20000;

std::vector<const char*> pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  for (const std::string& t : texts) out.push_back(t.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string describeStatus(const PlatChildStatus& status) {
  if (status.exited) return "exited with code " + std::to_string(status.exitCode);
  return "killed by signal " + std::to_string(status.signal) + " (" + platSignalName(status.signal) + ")";
}

bool ChildProcess::poll() {
  if (!ended && pid > 0 && platWaitChild(pid, 0, &status) == 1) ended = true;
  return ended;
}

bool ChildProcess::waitEnd(int32_t timeoutMs) {
  if (!ended && pid > 0 && platWaitChild(pid, timeoutMs, &status) == 1) ended = true;
  return ended;
}

// The whole process group: what the child started (a remote driver's
// shell) would otherwise live on and hold its output pipe open.
void ChildProcess::end() {
  if (pid <= 0) return;
  if (ended || poll()) {
    platKillChildGroup(pid);
    return;
  }
  platTerminateChildGroup(pid);
  if (!waitEnd(kEndGraceMs)) {
    platKillChildGroup(pid);
    waitEnd(kEndGraceMs);
  }
  platKillChildGroup(pid);
}

size_t ChildLines::follow(int32_t fd, const std::string& writer) {
  fds_.push_back(fd);
  readers_.emplace_back([this, fd, writer] { read(fd, writer); });
  return readers_.size() - 1;
}

void ChildLines::read(int32_t fd, const std::string& writer) {
  std::string partial;
  char buffer[512];
  long n = 0;
  while ((n = platReadSome(fd, buffer, sizeof buffer)) > 0) {
    partial.append(buffer, static_cast<size_t>(n));
    size_t end = 0;
    std::lock_guard<std::mutex> hold(mutex_);
    while ((end = partial.find('\n')) != std::string::npos) {
      lines_.push_back("[" + writer + "] " + partial.substr(0, end));
      partial.erase(0, end + 1);
    }
  }
  // A last line without its end is shown all the same.
  std::lock_guard<std::mutex> hold(mutex_);
  if (!partial.empty()) lines_.push_back("[" + writer + "] " + partial);
}

std::vector<std::string> ChildLines::take() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> taken;
  taken.swap(lines_);
  return taken;
}

void ChildLines::finishOne(size_t reader) {
  if (reader < readers_.size() && readers_[reader].joinable()) readers_[reader].join();
}

void ChildLines::finish() {
  for (size_t r = 0; r < readers_.size(); ++r) finishOne(r);
  for (int32_t& fd : fds_) {
    platCloseDescriptor(fd);
    fd = -1;
  }
}

namespace {

constexpr const char* STATUS_SETTING = "OV_DRIVER_STATUS_FD=";

// The descriptor OV_DRIVER_STATUS_FD of the driver's environment names,
// when it is open; -1 none.
int32_t statusStream(const std::vector<std::string>& env) {
  const char* text = nullptr;
  for (const std::string& entry : env) {
    if (entry.rfind(STATUS_SETTING, 0) == 0) text = entry.c_str() + std::strlen(STATUS_SETTING);
  }
  if (text == nullptr) return -1;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  const bool named = end != text && *end == '\0' && fd >= 3 && fd <= INT32_MAX;
  return named && platDescriptorOpen(static_cast<int32_t>(fd)) ? static_cast<int32_t>(fd) : -1;
}

}  // namespace

bool hostSpawnDriver(ChildProcess& child, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const DriverPlace& place, ChildLines* lines, const std::string& writer, size_t* reader) {
  std::vector<std::string> args{argv[0], "-OV_RUN"};
  args.insert(args.end(), argv.begin() + 1, argv.end());
  const std::vector<const char*> argp = pointers(args);
  const std::vector<const char*> envp = pointers(env);
  // The semaphores, and the status stream the host hands the driver (named
  // by OV_DRIVER_STATUS_FD in its environment).
  const int32_t kept[] = {place.driverSema, place.hostSema, statusStream(env)};
  PlatSpawnRequest request{argp[0], argp.data(), envp.data(),
                           lines != nullptr ? PLAT_OUTPUT_PIPE_BOTH : PLAT_OUTPUT_TO_STDERR, kept,
                           kept[2] >= 0 ? 3u : 2u};
  int32_t outFd = -1;
  child.pid = platSpawn(request, &outFd);
  if (child.pid <= 0) return false;
  if (lines != nullptr) {
    const size_t r = lines->follow(outFd, writer);
    if (reader != nullptr) *reader = r;
  }
  return true;
}

ReadyWait hostWaitReady(const ChannelArena* arena, ChildProcess& child, int32_t timeoutMs,
                        const std::atomic<bool>& stop, const std::function<void()>& tick) {
  const int64_t start = platMonotonicNs();
  int64_t lastTick = start;
  while (arena->driverPid != child.pid) {
    if (tick && platMonotonicNs() - lastTick >= kTickNs) {
      lastTick = platMonotonicNs();
      tick();
    }
    if (child.poll()) return ReadyWait::Ended;
    if (stop) {
      child.end();
      return ReadyWait::Interrupted;
    }
    if (static_cast<double>(platMonotonicNs() - start) / 1e6 > timeoutMs) return ReadyWait::TimedOut;
    platSleepMs(1);
  }
  return ReadyWait::Ready;
}

bool hostStartSim(SimProcess& sim, const std::string& program, const std::vector<std::string>& args,
                  std::string* device, std::string* error, ChildLines* lines, const std::string& writer) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  const std::vector<const char*> argv = pointers(all);
  // Its stderr has a pipe of its own: the first line on stdout is the device.
  int32_t errorFd = -1;
  PlatSpawnRequest request{program.c_str(), argv.data(), nullptr, PLAT_OUTPUT_PIPE};
  if (lines != nullptr) request.errorPipe = &errorFd;
  sim.child.pid = platSpawn(request, &sim.outFd);
  if (sim.child.pid < 0) {
    *error = "cannot start " + program + ": " + std::strerror(errno);
    return false;
  }
  // What it says on stderr, a complaint about its options too, is shown.
  if (lines != nullptr) lines->follow(errorFd, writer);
  char line[4096];
  if (platReadLine(sim.outFd, line, sizeof line, kSimLineTimeoutMs) != 1 || line[0] == '\0') {
    sim.child.end();
    *error = program + " gave no device path (" +
             (sim.child.ended ? describeStatus(sim.child.status) : std::string("no answer")) + ")";
    return false;
  }
  *device = line;
  if (lines != nullptr) {
    lines->follow(sim.outFd, writer);
    sim.outFd = -1;
    return true;
  }
  // Whatever else it prints is not ours to show; keep its pipe from filling.
  const int32_t fd = sim.outFd;
  sim.drain = std::thread([fd] {
    char buffer[512];
    while (platReadSome(fd, buffer, sizeof buffer) > 0) {
    }
  });
  return true;
}

void hostEndSim(SimProcess& sim) {
  sim.child.end();
  if (sim.drain.joinable()) sim.drain.join();
  platCloseDescriptor(sim.outFd);
  sim.outFd = -1;
}

}  // namespace hostcore
