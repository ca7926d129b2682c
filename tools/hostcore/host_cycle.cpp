// The host's side of the cycle.
#include "tools/hostcore/host_cycle.h"

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace hostcore {

namespace {

constexpr int32_t kWaitSliceMs = 20;          // how often a wait looks at the driver process
constexpr int64_t kDeadSettleNs = 200000000;  // a driver that left no poll mark this long is waiting

double msSince(int64_t startNs) { return static_cast<double>(platMonotonicNs() - startNs) / 1e6; }

}  // namespace

bool HostCycler::waitDriver(size_t k, int64_t sinceNs, int64_t* latencyNs) {
  const int64_t start = platMonotonicNs();
  int64_t stopSeenNs = 0;
  for (;;) {
    const int r = hostWaitDriver(places_[k], kWaitSliceMs);
    if (r == 1) {
      *latencyNs = platMonotonicNs() - sinceNs;
      return true;
    }
    if (r < 0) {
      watch_.failed(k, std::string("could not be waited for: ") + std::strerror(errno));
      return false;
    }
    if (!watch_.alive(k)) return false;
    watch_.waiting(k);
    if (msSince(start) >= setup_.handoverTimeoutMs) {
      watch_.failed(k, "did not hand over within " + std::to_string(setup_.handoverTimeoutMs) + " ms");
      return false;
    }
    // A driver stuck in a wait of its own must not hold up the run's end.
    if (stopSeenNs == 0 && setup_.stopRequested != nullptr && setup_.stopRequested->load()) {
      stopSeenNs = platMonotonicNs();
    }
    if (stopSeenNs != 0 && msSince(stopSeenNs) >= setup_.stopGraceMs) {
      watch_.failed(k, "still had not handed over " + std::to_string(setup_.stopGraceMs) +
                           " ms after the run was told to end");
      return false;
    }
  }
}

bool HostCycler::pacedCycle(int32_t command, std::vector<std::vector<DofRecord>>& values,
                            std::vector<int64_t>& latencies) {
  arena_->hostCommand = command;
  for (const DriverPlace& place : places_) hostWriteOutputs(arena_, place, setup_.outputs);
  released_.clear();
  for (const DriverPlace& place : places_) {
    released_.push_back(platMonotonicNs());
    hostRelease(place);
  }
  bool ok = true;
  for (size_t k = 0; k < places_.size(); ++k) {
    int64_t latency = 0;
    if (!waitDriver(k, released_[k], &latency)) {
      ok = false;
      continue;
    }
    latencies.push_back(latency);
    hostTakeValues(arena_, places_[k], values[k], fresh_[k]);
  }
  return ok;
}

bool HostCycler::lockedCycle(int32_t command, std::vector<std::vector<DofRecord>>& values,
                             std::vector<int64_t>& latencies) {
  for (size_t k = 0; k < places_.size(); ++k) {
    int64_t latency = 0;
    if (!waitDriver(k, platMonotonicNs(), &latency)) return false;
    latencies.push_back(latency);
    arena_->hostCommand = command;
    hostTakeValues(arena_, places_[k], values[k], fresh_[k]);
    hostWriteOutputs(arena_, places_[k], setup_.outputs);
    hostUnlock(places_[k]);
  }
  return true;
}

bool HostCycler::unsyncedCycle(int32_t command, std::vector<std::vector<DofRecord>>& values) {
  arena_->hostCommand = command;
  for (size_t k = 0; k < places_.size(); ++k) {
    if (!watch_.alive(k)) return false;
    hostTakeValues(arena_, places_[k], values[k], fresh_[k]);
    hostWriteOutputs(arena_, places_[k], setup_.outputs);
  }
  return true;
}

bool HostCycler::cycle(int32_t command, std::vector<std::vector<DofRecord>>& values,
                       std::vector<int64_t>& latencies) {
  if (command == HOST_CMD_DEAD || !usesSemaphores()) return unsyncedCycle(command, values);
  if (setup_.freeRun) return lockedCycle(command, values, latencies);
  return pacedCycle(command, values, latencies);
}

// A host-paced driver is waiting for the host when DEAD comes; one release
// lets it see the command, from then on it cycles without semaphores.
void HostCycler::enterDead() {
  arena_->hostCommand = HOST_CMD_DEAD;
  if (!usesSemaphores() || setup_.freeRun) return;
  for (const DriverPlace& place : places_) hostRelease(place);
}

// A driver told DEAD cycles without semaphores; before the host waits on
// them again, the driver must be back waiting for the host, and a hand-over
// it made while the command changed must not count for the next cycle.
// A free-running driver never waits for the host; but a lock it took or
// gave while the command changed may have lost or doubled a count, so the
// lock is set to one free count again.
void HostCycler::leaveDead(int32_t command) {
  arena_->hostCommand = command;
  if (!usesSemaphores()) return;
  if (setup_.freeRun) {
    for (const DriverPlace& place : places_) {
      while (hostWaitDriver(place, 0) == 1) {
      }
      hostUnlock(place);
    }
    return;
  }
  for (size_t k = 0; k < places_.size(); ++k) {
    const DriverPlace& place = places_[k];
    arena_->driverPoll[place.index] = 1;
    const int64_t start = platMonotonicNs();
    int64_t quietSince = start;
    while (platMonotonicNs() - quietSince < kDeadSettleNs) {
      if (!watch_.alive(k)) break;
      if (msSince(start) >= setup_.handoverTimeoutMs) {
        watch_.failed(k, "did not wait for the host again within " + std::to_string(setup_.handoverTimeoutMs) +
                             " ms after dead");
        break;
      }
      if (arena_->driverPoll[place.index] == 0) {
        arena_->driverPoll[place.index] = 1;
        quietSince = platMonotonicNs();
      }
      platSleepMs(5);
    }
    while (hostWaitDriver(place, 0) == 1) {
    }
  }
}

bool HostCycler::handOverLast(size_t k, int32_t command) {
  const DriverPlace& place = places_[k];
  if (usesSemaphores() && place.freeRun) {
    // Under the lock when it can be had; the release also wakes a driver
    // that waits for a lock lost around a dead period.
    hostWaitDriver(place, setup_.handoverTimeoutMs);
    arena_->hostCommand = command;
    hostUnlock(place);
    return true;
  }
  arena_->hostCommand = command;
  if (!usesSemaphores()) return true;
  hostRelease(place);
  // The hand-over of ZEV_driverExit.
  int64_t latency = 0;
  return waitDriver(k, platMonotonicNs(), &latency);
}

std::vector<size_t> HostCycler::holdLocksBefore(size_t k) {
  std::vector<size_t> held;
  for (size_t j = 0; j < k && setup_.freeRun && usesSemaphores(); ++j) {
    int64_t latency = 0;
    if (waitDriver(j, platMonotonicNs(), &latency)) held.push_back(j);
  }
  return held;
}

void HostCycler::releaseLocks(const std::vector<size_t>& held) {
  for (size_t j : held) hostUnlock(places_[j]);
}

}  // namespace hostcore
