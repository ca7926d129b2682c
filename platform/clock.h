// Clocks, sleeps and the free-run timer.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- clocks (clock.cpp)
// Wall-clock time as whole seconds since 1970 UTC and milliseconds. Fast for
// many readings in a row: within a millisecond of the last full reading it
// reuses that one, so a step of the system clock may show a millisecond late.
bool platClockNow(int32_t* seconds, int32_t* milliseconds);
// Minutes west of UTC and the daylight-saving flag of the local zone.
bool platTimeZone(int32_t* minutesWest, int32_t* dstFlag);
// The current local year (e.g. 2026), or -1 when the time cannot be read.
int platLocalYear();
// ctime() text of the current local time, with its line end; false on failure.
bool platCtimeNow(char* buffer, size_t size);
// A monotonic clock in nanoseconds, for measuring.
int64_t platMonotonicNs();
// The wall clock to the nanosecond since 1970 UTC, a full reading each
// time, for stamps that leave the machine; 0 when it cannot be read.
int64_t platWallClockNs();

// ---- sleeps (clock.cpp)
void platSleepMs(uint32_t ms);
// Sleeps until the monotonic clock (platMonotonicNs) reaches deadlineNs.
void platSleepUntilNs(int64_t deadlineNs);

// ---- free-run timer (timer.cpp): a per-thread queue of periodic timers
// Arms a periodic timer; returns its id (nonzero), or 0 on failure.
uint32_t platTimerArm(uint32_t periodMs);
// Waits for a tick of any armed timer: 1 with *id set, 0 when no timer is
// armed, -1 on failure. Ticks coalesce: however late the wait, it reports one
// tick for all the periods gone by, and the next falls on the timer's grid
// from arming (a stalled driver makes one cycle at once, never a burst).
int platTimerWait(uint32_t* id);
bool platTimerKill(uint32_t id);
