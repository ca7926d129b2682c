// The tracker driver's entry point and acquisition loop.
#pragma once

#include <cstdint>

#include "driver/scaling.h"

// Runs the driver: EXIT_CODE_OK after a normal end, EXIT_CODE_FAILED when
// start-up failed (ZEV/exitcodes.h).
int trackerMain(int argc, char** argv);

// Bytes of one device record and where its six words start.
constexpr int TRACKER_RECORD_SIZE = 17;
constexpr int TRACKER_HEADER_SIZE = 3;
constexpr int TRACKER_TRAILER_SIZE = 2;
