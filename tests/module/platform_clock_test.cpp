// The wall clock in milliseconds: fast readings in a row are still the
// system clock's own millisecond, in every thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

int64_t systemMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Readings in a row for a while, now and then after a short pause so that
// they meet their millisecond at every offset; each must lie between the
// system clock's millisecond just before and just after it. Returns the
// first reading that does not, or an empty text.
std::string firstReadingOutsideTheSystemClock() {
  const int64_t end = systemMs() + 300;
  for (long n = 0;; ++n) {
    const int64_t before = systemMs();
    int32_t seconds = 0;
    int32_t milliseconds = -1;
    if (!platClockNow(&seconds, &milliseconds)) return "reading " + std::to_string(n) + " failed";
    const int64_t after = systemMs();
    const int64_t reading = int64_t{seconds} * 1000 + milliseconds;
    if (milliseconds < 0 || milliseconds > 999 || reading < before || reading > after) {
      return "reading " + std::to_string(n) + ": " + std::to_string(reading) + " ms, system clock " +
             std::to_string(before) + " to " + std::to_string(after) + " ms";
    }
    if (after >= end) return "";
    if (n % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(n % 7000 / 10));
  }
}

TEST(WallClock, EveryReadingIsTheSystemClocksMillisecond) {
  std::string other;
  std::thread second([&] { other = firstReadingOutsideTheSystemClock(); });
  EXPECT_EQ(firstReadingOutsideTheSystemClock(), "");
  second.join();
  EXPECT_EQ(other, "") << "in a second thread";
}

}  // namespace
