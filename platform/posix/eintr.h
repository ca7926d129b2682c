// Internal helpers of the POSIX half: EINTR retry and one deadline type for
// every wait that has a time-out.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace platposix {

// Calls f until it no longer fails with EINTR; returns its last result.
template <typename F>
auto retryEintr(F f) -> decltype(f()) {
  decltype(f()) result;
  do {
    result = f();
  } while (result == -1 && errno == EINTR);
  return result;
}

// A point on the monotonic clock that a wait must not pass. An unlimited
// deadline never runs out.
class Deadline {
 public:
  static Deadline unlimited() { return Deadline(); }
  static Deadline afterMs(int64_t ms) {
    constexpr int64_t kLongestMs = 1000000000000;  // about 31 years
    Deadline d;
    d.limited_ = true;
    d.endNs_ = nowNs() + (ms < kLongestMs ? ms : kLongestMs) * 1000000;
    return d;
  }
  // The deadline of the two that comes first.
  Deadline earlier(const Deadline& other) const {
    if (!limited_) return other;
    if (!other.limited_) return *this;
    return endNs_ <= other.endNs_ ? *this : other;
  }
  bool isUnlimited() const { return !limited_; }
  bool expired() const { return limited_ && nowNs() >= endNs_; }
  // Milliseconds left for poll(): -1 without limit, else rounded up so a
  // wait never wakes just before the end and spins.
  int pollMs() const {
    if (!limited_) return -1;
    const int64_t left = endNs_ - nowNs();
    if (left <= 0) return 0;
    const int64_t ms = (left + 999999) / 1000000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
  }
  static int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

 private:
  Deadline() = default;
  bool limited_ = false;
  int64_t endNs_ = 0;
};

}  // namespace platposix
