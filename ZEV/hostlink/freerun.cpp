// Free-run pacing: a driver the host lets run at its own rate paces its
// cycles with one periodic timer. The first ZEV_driverGetOp runs at once
// and arms it; every later one waits for its next tick. The timer is never
// re-armed, so a late cycle does not push the schedule back.
#include <cstdio>

#include "ZEV/hostlink/hostlink.h"
#include "platform/platform.h"

namespace {
constexpr float FREE_RUN_MAX_RATE = 1000.0f;
// The longest period a timer takes, 0x7FFFFFFF ms: a tiny rate from the
// host gives this period instead of one that no integer holds.
constexpr ClockReading FREE_RUN_MAX_PERIOD = {2147483, 647000};
}

int driverSetFreeRun(float rate) {
  if (!(rate > 0.0f)) return 0;
  if (rate > FREE_RUN_MAX_RATE) rate = FREE_RUN_MAX_RATE;
  const double period = 1.0 / static_cast<double>(rate);
  if (period >= FREE_RUN_MAX_PERIOD.sec + FREE_RUN_MAX_PERIOD.usec * 1e-6) {
    hostLink.freeRunPeriod = FREE_RUN_MAX_PERIOD;
    return 1;
  }
  hostLink.freeRunPeriod.sec = static_cast<int32_t>(period);
  hostLink.freeRunPeriod.usec = static_cast<int32_t>((period - hostLink.freeRunPeriod.sec) * 1000000.0);
  return 1;
}

uint32_t driverFreeRunPeriodMs() {
  const ClockReading& period = hostLink.freeRunPeriod;
  return static_cast<uint32_t>(period.sec) * 1000u + static_cast<uint32_t>(period.usec) / 1000u;
}

void driverFreeRunPace() {
  if (!hostLink.tickPending && hostLink.freeRunTimer != 0) {
    uint32_t id = 0;
    // A failed wait ends it without a tick; the cycle goes on unpaced.
    if (platTimerWait(&id) < 0) std::perror("driver timer wait");
    return;
  }
  hostLink.tickPending = 0;
  if (hostLink.freeRunTimer == 0 && driverFreeRunPeriodMs() != 0) {
    hostLink.freeRunTimer = platTimerArm(driverFreeRunPeriodMs());
    if (hostLink.freeRunTimer == 0) std::perror("driver timer");
  }
}
