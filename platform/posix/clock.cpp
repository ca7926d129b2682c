// Wall clock, local zone and the monotonic clock.
#include <sys/time.h>

#include <cerrno>
#include <cstring>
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
  std::tm local{};
  if (!localNow(&local)) return false;
  // The ctime() layout: "Wed Jun 30 21:49:08 1993\n".
  if (std::strftime(buffer, size, "%a %b %e %H:%M:%S %Y\n", &local) == 0) {
    errno = ERANGE;
    return false;
  }
  return true;
}

int64_t platMonotonicNs() { return platposix::Deadline::nowNs(); }
