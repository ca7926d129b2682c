// Internal to the POSIX half: the processor's own tick counter, which lets
// the wall clock skip a full clock call while a millisecond lasts. Each
// processor family has its file in platform/posix/cpu/; the build takes the
// one for its target.
#pragma once

#include <cstdint>

namespace platposix {

// True when the counter measures time: one constant rate, running through
// sleep states, in step on every processor. Checked once; may read files.
bool cpuTicksSteady();
// The counter now; meaningful only when cpuTicksSteady() is true.
uint64_t cpuTicks();

}  // namespace platposix
