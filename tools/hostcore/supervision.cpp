// Starting, watching and ending a host's child programs.
#include "tools/hostcore/supervision.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace chnhost {

namespace {

constexpr int32_t kEndGraceMs = 1000;        // after SIGTERM, before SIGKILL
constexpr int32_t kSimLineTimeoutMs = 5000;  // the simulator's device line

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

void ChildProcess::end() {
  if (pid <= 0 || poll()) return;
  platTerminateChild(pid);
  if (!waitEnd(kEndGraceMs)) {
    platKillChild(pid);
    waitEnd(kEndGraceMs);
  }
}

bool hostSpawnDriver(ChildProcess& child, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const HostDriverLink& link) {
  std::vector<std::string> args{argv[0], "-OV_RUN"};
  args.insert(args.end(), argv.begin() + 1, argv.end());
  const std::vector<const char*> argp = pointers(args);
  const std::vector<const char*> envp = pointers(env);
  const int32_t semaphores[] = {link.driverSema, link.hostSema};
  PlatSpawnRequest request{argp[0], argp.data(), envp.data(), PLAT_OUTPUT_TO_STDERR, semaphores, 2};
  child.pid = platSpawn(request, nullptr);
  return child.pid > 0;
}

ReadyWait hostWaitReady(const ChannelArena* arena, ChildProcess& child, int32_t timeoutMs,
                        const std::atomic<bool>& stop) {
  const int64_t start = platMonotonicNs();
  while (arena->driverPid != child.pid) {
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
                  std::string* device, std::string* error) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  const std::vector<const char*> argv = pointers(all);
  PlatSpawnRequest request{program.c_str(), argv.data(), nullptr, PLAT_OUTPUT_PIPE};
  sim.child.pid = platSpawn(request, &sim.outFd);
  if (sim.child.pid < 0) {
    *error = "cannot start " + program + ": " + std::strerror(errno);
    return false;
  }
  char line[4096];
  if (platReadLine(sim.outFd, line, sizeof line, kSimLineTimeoutMs) != 1 || line[0] == '\0') {
    sim.child.end();
    *error = program + " gave no device path (" +
             (sim.child.ended ? describeStatus(sim.child.status) : std::string("no answer")) + ")";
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

void hostEndSim(SimProcess& sim) {
  sim.child.end();
  if (sim.drain.joinable()) sim.drain.join();
  platCloseDescriptor(sim.outFd);
  sim.outFd = -1;
}

}  // namespace chnhost
