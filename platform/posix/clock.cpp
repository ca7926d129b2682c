// Wall clock, local zone, the monotonic clock and sleeps.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/posix/cputicks.h"
#include "platform/posix/eintr.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;

// The wall clock in milliseconds costs a full clock call, yet a driver
// stamps many values within one millisecond. Each thread keeps its last
// reading and, in processor ticks, how long that reading surely stays in its
// millisecond: a reading within that window is the same millisecond and
// needs no clock call. So every reading is the wall clock's own millisecond,
// except that a step of the system clock shows up to a millisecond late.
struct MillisecondCache {
  uint64_t ticks;      // read just before the clock, so the window only seems shorter
  uint64_t ticksLeft;  // the window; 0: the next reading calls the clock
  int32_t seconds;
  int32_t milliseconds;
  // The tick rate, as ticks per millisecond that surely pass (0 until
  // known), learnt against the raw monotonic clock from a first mark on.
  uint64_t ticksPerMs;
  uint64_t markTicks;
  int64_t markNs;
};
constinit thread_local MillisecondCache cache{};

int64_t rawMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Refines the rate from the mark to now, `ticks` having been read before
// now. Ticks are read after the mark's clock and before this clock, so the
// count can only fall short: the rate is a lower bound, which then gives way
// by 1% for the wall clock's adjustments against the raw clock. Refining
// ends once the mark lies a second back.
void learnTickRate(uint64_t ticks) {
  if (cache.markNs == 0) {
    cache.markNs = rawMonotonicNs();
    cache.markTicks = platposix::cpuTicks();
    return;
  }
  if (cache.ticksPerMs != 0 && ticks - cache.markTicks >= 1000 * cache.ticksPerMs) return;
  const int64_t elapsedNs = rawMonotonicNs() - cache.markNs;
  if (ticks <= cache.markTicks || elapsedNs < 10 * kNsPerMs) return;
  const double ticksPerNs = static_cast<double>(ticks - cache.markTicks) / static_cast<double>(elapsedNs);
  const auto rate = static_cast<uint64_t>(0.99 * ticksPerNs * kNsPerMs);
  if (rate > cache.ticksPerMs) cache.ticksPerMs = rate;
}

// A full reading of the wall clock; with steady ticks it opens a window.
bool readWallClock(int32_t* seconds, int32_t* milliseconds) {
  static const bool steady = platposix::cpuTicksSteady();
  const uint64_t ticks = steady ? platposix::cpuTicks() : 0;
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  *seconds = static_cast<int32_t>(now.tv_sec);
  *milliseconds = static_cast<int32_t>(now.tv_nsec / kNsPerMs);
  if (!steady) return true;
  learnTickRate(ticks);
  const auto nsLeft = static_cast<uint64_t>(kNsPerMs - now.tv_nsec % kNsPerMs);
  cache.ticks = ticks;
  cache.ticksLeft = nsLeft * cache.ticksPerMs / kNsPerMs;
  cache.seconds = *seconds;
  cache.milliseconds = *milliseconds;
  return true;
}

}  // namespace

bool platClockNow(int32_t* seconds, int32_t* milliseconds) {
  if (cache.ticksLeft != 0 && platposix::cpuTicks() - cache.ticks < cache.ticksLeft) {
    *seconds = cache.seconds;
    *milliseconds = cache.milliseconds;
    return true;
  }
  return readWallClock(seconds, milliseconds);
}

namespace {
bool localNow(std::tm* out) {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return false;
  return localtime_r(&now, out) != nullptr;
}
}  // namespace

bool platTimeZone(int32_t* minutesWest, int32_t* dstFlag) {
  std::tm local{};
  if (!localNow(&local)) return false;
  // tm_gmtoff includes daylight saving; the zone's own offset is without it.
  const long dstSeconds = local.tm_isdst > 0 ? 3600 : 0;
  *minutesWest = static_cast<int32_t>(-(local.tm_gmtoff - dstSeconds) / 60);
  *dstFlag = local.tm_isdst > 0 ? 1 : 0;
  return true;
}

int platLocalYear() {
  std::tm local{};
  if (!localNow(&local)) return -1;
  return local.tm_year + 1900;
}

bool platCtimeNow(char* buffer, size_t size) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  if (buffer == nullptr || !localNow(&local)) return false;
  // The ctime() layout, in English whatever the locale: "Wed Jun  3 21:49:08 1993\n".
  const int n = std::snprintf(buffer, size, "%s %s %2d %02d:%02d:%02d %d\n", kDays[local.tm_wday],
                              kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec, local.tm_year + 1900);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    errno = ERANGE;
    return false;
  }
  return true;
}

int64_t platMonotonicNs() { return platposix::Deadline::nowNs(); }

int64_t platWallClockNs() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void platSleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep reports the time left when a signal cuts it short.
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

void platSleepUntilNs(int64_t deadlineNs) {
  if (deadlineNs <= 0) return;
  timespec when{static_cast<time_t>(deadlineNs / 1000000000), static_cast<long>(deadlineNs % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}
