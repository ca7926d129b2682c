// The wall clock to the nanosecond, for time stamps that leave the
// machine (a time tag a receiver compares with its own clock).
#pragma once

#include <cstdint>

// Nanoseconds since 1970-01-01 UTC; 0 when the clock cannot be read.
int64_t platWallClockNs();
