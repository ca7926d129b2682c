// Processors without a tick counter this build knows how to read: the wall
// clock makes a full clock call for every reading.
#include "platform/posix/cputicks.h"

bool platposix::cpuTicksSteady() { return false; }

uint64_t platposix::cpuTicks() { return 0; }
