// The network start and stop flags, the kit's process exits and its
// console control handler.
#include <cstdio>
#include <cstdlib>

#include "ZEV/startup.h"

namespace {

// The network is started at most once per process; once stopped it stays stopped.
bool netStartedOnce = false;
bool netRunning = false;

}  // namespace

int driverNetStart() {
  if (netStartedOnce) return 0;
  netStartedOnce = true;
  netRunning = true;
  return 0;
}

void driverNetStop() { netRunning = false; }

bool driverNetRunning() { return netRunning; }

void driverExitProcess(int code) {
  std::fflush(stderr);
  driverNetStop();
  // Only stdout and stderr are flushed, never the input: Ctrl+Break ends the
  // process from the console-event thread while the main thread may sit in a
  // read of standard input (a test operation waiting for the user) and hold
  // that stream's lock for as long as nobody types.
  std::fflush(stdout);
  std::_Exit(code);
}

void driverNetCleanup() { driverNetStop(); }

void driverExitCleanup(int code) {
  std::fflush(stderr);
  driverNetCleanup();
  driverExitProcess(code);
}

bool driverOnConsoleEvent(int event) {
  if (event == CTRL_BREAK_EVENT) driverExitCleanup(0);
  // Every other event goes on to the next handler.
  return false;
}
