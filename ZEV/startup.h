// Start-up, command line, run modes and the kit's process exits.
// startup.cpp: ZEV_driverInit, the option parser, usage, banner and notice.
// kitexit.cpp: WinSock-style start/stop flags, the exit functions and the
// console event handler.
#pragma once

#include "ZEV/zev.h"

// The run mode the kit works in (a RunMode value).
extern int runMode;

// Environment flags read by the option parser.
extern int remoteDebug;        // OV_DRIVER_REMOTE_DEBUG present (any value)
extern int redirectDisplay;    // OV_DRIVER_REDIRECT_DISPLAY reads 1 and displayFlag is 1
extern int allowLocalSockets;  // atoi(OV_DRIVER_ALLOW_LOCAL_SOCKETS), 0 when absent
extern int allowBroadcast;     // atoi(OV_DRIVER_ALLOW_BROADCAST), 1 when absent

constexpr int LOCAL_HOST_NAME_SIZE = 512;
constexpr int MODE_ARGS_SIZE = 1024;
extern char localHostName[LOCAL_HOST_NAME_SIZE];
// The words after "-mode NAME", each followed by one blank.
extern char modeArgs[MODE_ARGS_SIZE];

// Sockets of the network modes; -1 when not open.
extern int dataSocket;
extern int serverSocket;

// Copies a text into a fixed-size field, cut to fit, always NUL-terminated.
void driverCopyField(char* field, size_t size, const char* text);

// The kit's own DriverInfo copy, zero at load.
DriverInfo& driverInfo();

constexpr const char* KIT_VERSION = "3.8 (current)";

struct RunModeEntry {
  int code;
  const char* name;
};
// (code, name) in code order, then an end entry with code 10 and "".
extern const RunModeEntry runModeTable[];

int driverParseArgs(int argc, char** argv, int displayFlag);
int driverModeFromName(const char* name);
[[noreturn]] void driverUsage(const char* programName);
void driverBanner(const char* programName, const char* subtitle, const char* version,
                  int firstYear, int lastYear);

// WinSock stand-ins: only the started-once and running flags.
int driverNetStart();
void driverNetStop();
bool driverNetRunning();

[[noreturn]] void driverExitProcess(int code);
void driverNetCleanup();
[[noreturn]] void driverExitCleanup(int code);

// Console control events (the platform maps signals onto them).
constexpr int CTRL_C_EVENT = 0;
constexpr int CTRL_BREAK_EVENT = 1;
constexpr int CTRL_CLOSE_EVENT = 2;
constexpr int CTRL_SHUTDOWN_EVENT = 6;
bool driverOnConsoleEvent(int event);
