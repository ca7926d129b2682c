// The tracker driver's entry point and acquisition loop.
#pragma once

#include <cstdint>

#include "driver/scaling.h"

// Runs the driver: EXIT_CODE_OK after a normal end, EXIT_CODE_FAILED when
// start-up failed (ZEV/exitcodes.h).
int trackerMain(int argc, char** argv);
