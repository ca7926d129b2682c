// The ring between the host's cycle and an output's sender thread.
#include "tools/channel-host/outputs/cycle_queue.h"

#include <algorithm>
#include <chrono>

namespace chnhost {

namespace {

// Enough slots for a few seconds of a fast run, within a few MiB.
constexpr size_t kRingBytes = size_t{4} << 20;
constexpr size_t kFewestSlots = 8;
constexpr size_t kMostSlots = 1024;
constexpr int kLooksBeforeSleeping = 2;

}  // namespace

CycleQueue::CycleQueue(const std::vector<size_t>& dofCounts, Send send) : send_(std::move(send)) {
  size_t dofs = 0;
  for (size_t n : dofCounts) dofs += n;
  const size_t perCycle = std::max<size_t>(1, dofs * sizeof(DofRecord));
  slots_.resize(std::clamp(kRingBytes / perCycle, kFewestSlots, kMostSlots));
  for (Slot& slot : slots_) {
    for (size_t n : dofCounts) slot.values.emplace_back(n);
  }
}

CycleQueue::~CycleQueue() { stop(); }

void CycleQueue::start() { thread_ = std::thread([this] { run(); }); }

bool CycleQueue::push(const Values& values, int64_t wallNs) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= slots_.size()) return false;
  Slot& slot = slots_[head % slots_.size()];
  slot.wallNs = wallNs;
  for (size_t d = 0; d < values.size() && d < slot.values.size(); ++d) {
    std::copy_n(values[d].begin(), std::min(values[d].size(), slot.values[d].size()), slot.values[d].begin());
  }
  head_.store(head + 1);
  // Only a sleeping thread needs the system to wake it.
  if (parked_.load()) {
    signal_.fetch_add(1);
    signal_.notify_one();
  }
  return true;
}

void CycleQueue::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  signal_.fetch_add(1);
  signal_.notify_one();
  thread_.join();
}

void CycleQueue::run() {
  int looks = 0;
  for (;;) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    if (tail != head) looks = 0;
    for (; tail != head; ++tail) {
      const Slot& slot = slots_[tail % slots_.size()];
      send_(slot.values, slot.wallNs);
      tail_.store(tail + 1, std::memory_order_release);
    }
    if (stopping_.load()) {
      if (head_.load() == tail) return;
      continue;
    }
    if (looks < kLooksBeforeSleeping) {
      ++looks;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Asleep: the next push wakes it (or the stop).
    parked_.store(true);
    const uint32_t seen = signal_.load();
    if (head_.load() == tail && !stopping_.load()) signal_.wait(seen);
    parked_.store(false);
    looks = 0;
  }
}

}  // namespace chnhost
