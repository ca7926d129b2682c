// The wall clock's full reading.
#include "platform/wallclock.h"

#include <ctime>

int64_t platWallClockNs() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
