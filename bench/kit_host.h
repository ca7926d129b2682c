// What the benchmarks that measure a kit driver's cycle share: the kit
// driver they start (the benchmark program itself in a driver role), and
// starting, driving and ending it with channel-host's own core.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "ZEV/zev.h"
#include "platform/platform.h"
#include "tools/hostcore/host_arena.h"
#include "tools/hostcore/host_cycle.h"
#include "tools/hostcore/driver_place.h"
#include "tools/hostcore/supervision.h"

namespace benchhost {

// A kit driver without a device: every DOF is set each cycle, DOF 0 to the
// cycle count and DOF 1 to the seconds since its first cycle.
inline int kitDriverMain(int argc, char** argv, int dofs) {
  if (ZEV_driverInit(argc, argv, 0) == 0) return 1;
  ZEV_driverReady();
  const int64_t start = platMonotonicNs();
  float count = 0.0f;
  while (ZEV_driverGetOp() != DRIVER_OP_EXIT) {
    count += 1.0f;
    ZEV_driverSetDofValue(0, count);
    ZEV_driverSetDofValue(1, static_cast<float>(static_cast<double>(platMonotonicNs() - start) / 1e9));
    for (int i = 2; i < dofs; ++i) ZEV_driverSetDofValue(i, count);
    ZEV_driverSendData();
  }
  ZEV_driverExit();
  return 0;
}

// Watches the one kit driver: one that dies or stops answering ends the
// measurement, which then counts nothing, and says why on stderr.
class BenchWatch : public hostcore::HostDriverWatch {
 public:
  BenchWatch(const char* label, hostcore::ChildProcess& child) : label_(label), child_(child) {}
  bool alive(size_t) override {
    if (!child_.poll()) return true;
    std::fprintf(stderr, "%s: the kit driver died: %s\n", label_, hostcore::describeStatus(child_.status).c_str());
    return false;
  }
  void failed(size_t, const std::string& what) override {
    child_.end();
    std::fprintf(stderr, "%s: the kit driver %s\n", label_, what.c_str());
  }

 private:
  const char* label_;
  hostcore::ChildProcess& child_;
};

// How to start the kit driver.
struct KitStart {
  std::vector<std::string> argv;  // the program, then its words after -OV_RUN
  std::vector<std::string> env;   // besides the arena's and the buffer file's
  hostcore::HostDriverSetup setup;
  bool stamping = true;
  int32_t readyTimeoutMs = 5000;
  int32_t handoverTimeoutMs = 5000;
};

// A kit driver started and driven with the host core, as channel-host does.
struct KitRun {
  explicit KitRun(const char* name) : label(name), watch(name, child) {}
  const char* label;
  hostcore::HostArena arena;
  std::vector<hostcore::DriverPlace> places{1};
  hostcore::ChildProcess child;
  BenchWatch watch;
  std::optional<hostcore::HostCycler> cycler;
  std::vector<std::vector<DofRecord>> values{1};
  std::vector<int64_t> latencies;
  int32_t handoverTimeoutMs = 5000;

  bool cycle() { return cycle(values); }
  // The same, the values landing in into (one entry per driver).
  bool cycle(std::vector<std::vector<DofRecord>>& into) {
    latencies.clear();
    return cycler->cycle(HOST_CMD_RUN, into, latencies);
  }
};

inline bool startKitDriver(KitRun& run, const KitStart& start) {
  std::string error;
  if (!hostcore::hostArenaCreate(run.arena, hostcore::hostUniqueArenaName(), 64, 1, &error) ||
      !hostcore::hostPlaceCreate(run.places[0], start.setup, &error)) {
    std::fprintf(stderr, "%s: %s\n", run.label, error.c_str());
    return false;
  }
  ChannelArena* a = run.arena.arena;
  hostcore::hostPrepareAttach(a, start.setup, run.places[0], SYNC_SEMAPHORES);
  hostcore::hostSetTimeBaseNow(a);
  a->timeStamping = static_cast<int16_t>(start.stamping ? 1 : 0);
  a->hostCommand = HOST_CMD_RUN;
  run.handoverTimeoutMs = start.handoverTimeoutMs;
  run.cycler.emplace(a, run.places,
                     hostcore::HostCycleSetup{SYNC_SEMAPHORES, start.setup.freeRun, start.handoverTimeoutMs, {}},
                     run.watch);
  std::vector<std::string> env = start.env;
  env.push_back("OV_CHNL_ARENA_NAME=" + run.arena.name);
  env.push_back("CHNL_BUFFER_FILE=/dev/null");
  if (!hostcore::hostSpawnDriver(run.child, start.argv, env, run.places[0])) {
    std::perror((std::string(run.label) + ": cannot start the kit driver").c_str());
    return false;
  }
  static const std::atomic<bool> never{false};
  const hostcore::ReadyWait ready = hostcore::hostWaitReady(a, run.child, start.readyTimeoutMs, never);
  if (ready == hostcore::ReadyWait::Ready) return true;
  if (ready == hostcore::ReadyWait::Ended) {
    std::fprintf(stderr, "%s: the kit driver failed start-up: %s\n", run.label,
                 hostcore::describeStatus(run.child.status).c_str());
  } else {
    run.watch.failed(0, "did not become ready within " + std::to_string(start.readyTimeoutMs) + " ms");
  }
  return false;
}

// EXIT, handed over as channel-host does; a driver that does not end with
// code 0 is reported.
inline void stopKitDriver(KitRun& run) {
  if (run.child.pid > 0 && !run.child.poll()) {
    if (run.cycler->handOverLast(0, HOST_CMD_EXIT) && !run.child.waitEnd(run.handoverTimeoutMs)) {
      run.watch.failed(0, "did not end after EXIT");
    }
    if (run.child.ended && (!run.child.status.exited || run.child.status.exitCode != 0)) {
      std::fprintf(stderr, "%s: the kit driver %s\n", run.label, hostcore::describeStatus(run.child.status).c_str());
    }
  }
  run.child.end();
  hostcore::hostPlaceDestroy(run.places[0]);
  hostcore::hostArenaDestroy(run.arena);
}

// Ends a raw peer that has been told to stop and waits on wake for its next
// cycle: wakes it, waits for its end (killing it past the time-out), and frees
// the semaphores and the mapping it shared.
inline void endRawPeer(int32_t pid, int32_t wake, int32_t done, hostcore::HostArena& mapping, int32_t timeoutMs) {
  platSemaRelease(wake);
  if (pid > 0 && platWaitChild(pid, timeoutMs, nullptr) != 1) {
    platKillChild(pid);
    platWaitChild(pid, timeoutMs, nullptr);
  }
  platSemaDestroy(wake);
  platSemaDestroy(done);
  hostcore::hostArenaDestroy(mapping);
}

}  // namespace benchhost
