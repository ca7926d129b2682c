// The host's side of the cycle for the drivers of one arena: host-paced
// hand-over, sampling a free-running driver under its lock, sampling
// without semaphores, the dead period and the last command's hand-over.
// Whoever watches the drivers' processes is asked through HostDriverWatch,
// so a wait notices a driver that died instead of waiting out its time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "tools/hostcore/host_arena.h"
#include "tools/hostcore/driver_place.h"

namespace hostcore {

class HostDriverWatch {
 public:
  virtual ~HostDriverWatch() = default;
  // False when driver k's process has ended; the watcher reports it.
  virtual bool alive(size_t k) = 0;
  // Driver k failed as `what` says: the watcher ends it and reports.
  virtual void failed(size_t k, const std::string& what) = 0;
  // Driver k has not handed over within a slice of the wait: what it says
  // meanwhile can be shown now rather than after the wait.
  virtual void waiting(size_t /*k*/) {}
};

struct HostCycleSetup {
  int32_t syncMode = SYNC_SEMAPHORES;
  bool freeRun = false;
  int32_t handoverTimeoutMs = 2000;
  std::vector<HostOutputValue> outputs;  // written to every driver each cycle
  // Set when the run is to end (Ctrl+C): a driver that has not handed over
  // within the grace from then is ended rather than waited for to the
  // hand-over time-out. Null: no such request.
  const std::atomic<bool>* stopRequested = nullptr;
  int32_t stopGraceMs = 1000;
};

// The places (one per driver, in driver order) and the watcher must outlive
// the cycler.
class HostCycler {
 public:
  HostCycler(ChannelArena* arena, const std::vector<DriverPlace>& places, const HostCycleSetup& setup,
             HostDriverWatch& watch)
      : arena_(arena), places_(places), setup_(setup), watch_(watch), fresh_(places.size()) {}

  // One cycle under command: each driver's records land in values[k] (one
  // entry per driver), each hand-over's latency is appended to latencies.
  // False when a driver failed (the watcher has been told).
  bool cycle(int32_t command, std::vector<std::vector<DofRecord>>& values, std::vector<int64_t>& latencies);
  // The input DOFs of driver k (relative to its first) that were new in its
  // records last taken, in order; empty before any.
  const std::vector<int32_t>& freshInputs(size_t k) const { return fresh_[k]; }
  // Waits for driver k's hand-over (or lock) in slices, watching its
  // process; the latency counts from sinceNs (its release).
  bool waitDriver(size_t k, int64_t sinceNs, int64_t* latencyNs);

  // Going into and out of a dead period; command is the one that follows.
  void enterDead();
  void leaveDead(int32_t command);

  // Gives driver k the last command (EXIT or QUIT) and, when the host
  // paces it, waits for the hand-over of its exit; false when none came.
  bool handOverLast(size_t k, int32_t command);

  // A free-running driver already started must not write the header while
  // the next one reads it: the host holds the locks of drivers 0 to k - 1
  // while driver k attaches. Returns the drivers whose lock it holds.
  std::vector<size_t> holdLocksBefore(size_t k);
  void releaseLocks(const std::vector<size_t>& held);

 private:
  bool pacedCycle(int32_t command, std::vector<std::vector<DofRecord>>& values, std::vector<int64_t>& latencies);
  bool lockedCycle(int32_t command, std::vector<std::vector<DofRecord>>& values, std::vector<int64_t>& latencies);
  bool unsyncedCycle(int32_t command, std::vector<std::vector<DofRecord>>& values);
  bool usesSemaphores() const { return setup_.syncMode == SYNC_SEMAPHORES; }

  ChannelArena* arena_;
  const std::vector<DriverPlace>& places_;
  HostCycleSetup setup_;
  HostDriverWatch& watch_;
  std::vector<int64_t> released_;  // per driver, when its cycle was released
  std::vector<std::vector<int32_t>> fresh_;  // per driver, as freshInputs tells
};

}  // namespace hostcore
