// The kit's process exits and console events (processexit.cpp): the
// WinSock-style network start and stop flags, the exit functions that end
// the process, and the console control handler.
#pragma once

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
