// The network start and stop flags, the kit's process exits and the console
// control handler.
#include <atomic>
#include <cstdio>

#include "ZEV/core/processexit.h"
#include "ZEV/exitcodes.h"
#include "platform/platform.h"

namespace {

// The network is started at most once per process; once stopped it stays
// stopped. The console-event thread stops it too (Ctrl+Break) while the
// main thread may be using it, hence atomic.
std::atomic<bool> netStartedOnce = false;
std::atomic<bool> netRunning = false;

// Ctrl+Break ends the process from the console-event thread, and the sockets
// it closes wake the main thread into a lost-connection exit of its own: the
// first thread to end the process ends it with its code, and another that
// tries meanwhile waits for that end.
std::atomic<bool> ending = false;
thread_local bool endingHere = false;

std::atomic<ExitCleanup> exitCleanup = nullptr;

}  // namespace

void driverClaimTheEnd() {
  if (endingHere) return;
  if (ending.exchange(true)) {
    for (;;) platSleepMs(1000);
  }
  endingHere = true;
}

int driverNetStart() {
  if (netStartedOnce) return 0;
  netStartedOnce = true;
  netRunning = true;
  return 0;
}

void driverNetStop() { netRunning = false; }

bool driverNetRunning() { return netRunning; }

void driverExitProcess(int code) {
  driverClaimTheEnd();
  std::fflush(stderr);
  driverNetStop();
  // Ctrl+Break ends the process from the console-event thread while the main
  // thread may wait for the user on standard input: the platform's exit
  // flushes only the output streams.
  platExitProcess(code);
}

void driverSetExitCleanup(ExitCleanup cleanup) { exitCleanup = cleanup; }

void driverExitCleanup(int code) {
  driverClaimTheEnd();
  std::fflush(stderr);
  if (const ExitCleanup cleanup = exitCleanup.load(); cleanup != nullptr) cleanup();
  driverExitProcess(code);
}

bool driverOnConsoleEvent(int event) {
  if (event == CTRL_BREAK_EVENT) driverExitCleanup(EXIT_CODE_OK);
  // Every other event goes on to the next handler.
  return false;
}
