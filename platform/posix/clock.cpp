// Wall clock, local zone and the monotonic clock.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix/eintr.h"

bool platClockNow(int32_t* seconds, int32_t* milliseconds) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  *seconds = static_cast<int32_t>(ts.tv_sec);
  *milliseconds = static_cast<int32_t>(ts.tv_nsec / 1000000);
  return true;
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
