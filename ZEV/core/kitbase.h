// The bottom layer of the kit: what every module shares. The kit's version,
// the run mode and the start-up settings, the driver information record and
// the one helper that fills its fixed-size text fields.
#pragma once

#include <cstddef>

#include "ZEV/zev.h"

constexpr const char* KIT_VERSION = "3.8 (current)";

constexpr int LOCAL_HOST_NAME_SIZE = 512;
constexpr int MODE_ARGS_SIZE = 1024;

// The kit's process-wide state outside the host link and the take.
struct KitState {
  int runMode = STANDARD;       // the RunMode the kit works in
  // Environment flags read by the option parser.
  int remoteDebug = 0;          // OV_DRIVER_REMOTE_DEBUG present (any value)
  int redirectDisplay = 0;      // OV_DRIVER_REDIRECT_DISPLAY reads 1 and displayFlag is 1
  int allowLocalSockets = 0;    // atoi(OV_DRIVER_ALLOW_LOCAL_SOCKETS), 0 when absent
  int allowBroadcast = 1;       // atoi(OV_DRIVER_ALLOW_BROADCAST), 1 when absent
  char localHostName[LOCAL_HOST_NAME_SIZE] = {};
  char modeArgs[MODE_ARGS_SIZE] = {};  // the words after "-mode NAME", each followed by one blank
  DriverInfo info = {};         // the kit's own copy, zero at load
};
extern KitState kit;

// What a run mode's set-up tells start-up (the modes table, runmodes.h).
constexpr int SET_UP_STOP = 0;       // start-up fails
constexpr int SET_UP_DONE = 1;       // go on in the mode
constexpr int SET_UP_RUN_LOCAL = 2;  // go on as a local STANDARD driver

// Back to the load-time state (for tests; the kit itself starts once).
void kitReset();

// The kit's DriverInfo copy.
inline DriverInfo& driverInfo() { return kit.info; }

// Copies a text into a fixed-size field, cut to fit, always NUL-terminated.
void driverCopyField(char* field, size_t size, const char* text);
