// The kit's process exits and console events (processexit.cpp): the
// WinSock-style network start and stop flags, the plain exit, the exit that
// first runs the clean-up a module installed (the network link installs its
// own at its set-up), and the console control handler.
#pragma once

// WinSock stand-ins: only the started-once and running flags.
int driverNetStart();
void driverNetStop();
bool driverNetRunning();

[[noreturn]] void driverExitProcess(int code);
// Back to the load-time state: the network never started, nobody ending
// the process, no clean-up installed (for tests).
void processExitReset();
// Makes this thread the one that ends the process: Ctrl+Break ends it from
// the console-event thread, and the sockets it shuts wake the main thread
// into an exit of its own; the first thread keeps its code, another that
// tries meanwhile waits for that end.
void driverClaimTheEnd();
// What driverExitCleanup does before the plain exit; null for nothing. The
// clean-up runs on whichever thread ends the process.
using ExitCleanup = void (*)();
void driverSetExitCleanup(ExitCleanup cleanup);
[[noreturn]] void driverExitCleanup(int code);

// Console control events (the platform maps signals onto them).
constexpr int CTRL_C_EVENT = 0;
constexpr int CTRL_BREAK_EVENT = 1;
constexpr int CTRL_CLOSE_EVENT = 2;
constexpr int CTRL_SHUTDOWN_EVENT = 6;
// Ctrl+Break ends the process through driverExitCleanup with code 0; every
// other event goes on to the next handler.
bool driverOnConsoleEvent(int event);
