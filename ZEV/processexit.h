// The kit's process exits and console events: the WinSock-style network
// start and stop flags and the plain exit (processexit.cpp); the exit that
// cleans the network up first and the console control handler
// (net/netexit.cpp).
#pragma once

// WinSock stand-ins: only the started-once and running flags.
int driverNetStart();
void driverNetStop();
bool driverNetRunning();

[[noreturn]] void driverExitProcess(int code);
// Makes this thread the one that ends the process: Ctrl+Break ends it from
// the console-event thread, and the sockets it shuts wake the main thread
// into an exit of its own; the first thread keeps its code, another that
// tries meanwhile waits for that end.
void driverClaimTheEnd();
void driverNetCleanup();
[[noreturn]] void driverExitCleanup(int code);

// Console control events (the platform maps signals onto them).
constexpr int CTRL_C_EVENT = 0;
constexpr int CTRL_BREAK_EVENT = 1;
constexpr int CTRL_CLOSE_EVENT = 2;
constexpr int CTRL_SHUTDOWN_EVENT = 6;
bool driverOnConsoleEvent(int event);
