// Hands each cycle's values from the host's cycle to an output's own sender
// thread, so that sending never takes the cycle's time: the cycle copies the
// values into a ring of slots and goes on; the thread sends them in order.
// While cycles keep coming the thread looks for more every millisecond and
// the cycle makes no system call; once none has come for two looks the thread
// sleeps until the next cycle wakes it. A cycle that finds the ring full (the
// receiver's side cannot keep up) is not queued, and push says so.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "ZEV/hostlink/arena.h"

namespace chnhost {

class CycleQueue {
 public:
  using Values = std::vector<std::vector<DofRecord>>;
  using Send = std::function<void(const Values& values, int64_t wallNs)>;

  // Slots for cycles of drivers of these DOF counts; `send` runs on the
  // sender thread, one cycle after the other.
  CycleQueue(const std::vector<size_t>& dofCounts, Send send);
  ~CycleQueue();
  CycleQueue(const CycleQueue&) = delete;
  CycleQueue& operator=(const CycleQueue&) = delete;

  void start();
  // Copies the cycle's values (allocating nothing) for the thread; false
  // when the ring is full.
  bool push(const Values& values, int64_t wallNs);
  // Sends what is queued, then ends the thread; safe to call twice.
  void stop();

 private:
  struct Slot {
    int64_t wallNs = 0;
    Values values;
  };
  void run();

  Send send_;
  std::vector<Slot> slots_;
  // What the cycle writes and what the thread writes lie apart, so that
  // neither's stores take the other's cache line from it on every cycle.
  alignas(64) std::atomic<uint64_t> head_{0};  // cycles pushed
  alignas(64) std::atomic<uint64_t> tail_{0};  // cycles sent
  std::atomic<bool> parked_{false};
  alignas(64) std::atomic<uint32_t> signal_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace chnhost
