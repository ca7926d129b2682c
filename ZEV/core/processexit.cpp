// The network start and stop flags, the kit's process exits and the console
// control handler.
#include <atomic>
#include <cstdio>

#include "ZEV/core/processexit.h"
#include "ZEV/exitcodes.h"
#include "platform/platform.h"

namespace {

// The process exits' state, in one record. The network is started at most
// once per process; once stopped it stays stopped. The console-event thread
// stops it too (Ctrl+Break) while the main thread may be using it, hence
// atomic. Ctrl+Break ends the process from the console-event thread, and the
// sockets it closes wake the main thread into a lost-connection exit of its
// own: the first thread to end the process ends it with its code, and
// another that tries meanwhile waits for that end.
struct ProcessExitState {
  std::atomic<bool> netStartedOnce = false;
  std::atomic<bool> netRunning = false;
  std::atomic<bool> ending = false;
  std::atomic<ExitCleanup> cleanup = nullptr;  // what driverExitCleanup runs first
};
ProcessExitState processExit;
thread_local bool endingHere = false;

}  // namespace

void driverClaimTheEnd() {
  if (endingHere) return;
  if (processExit.ending.exchange(true)) {
    for (;;) platSleepMs(1000);
  }
  endingHere = true;
}

int driverNetStart() {
  if (processExit.netStartedOnce) return 0;
  processExit.netStartedOnce = true;
  processExit.netRunning = true;
  return 0;
}

void driverNetStop() { processExit.netRunning = false; }

bool driverNetRunning() { return processExit.netRunning; }

void driverExitProcess(int code) {
  driverClaimTheEnd();
  std::fflush(stderr);
  driverNetStop();
  // Ctrl+Break ends the process from the console-event thread while the main
  // thread may wait for the user on standard input: the platform's exit
  // flushes only the output streams.
  platExitProcess(code);
}

void driverSetExitCleanup(ExitCleanup cleanup) { processExit.cleanup = cleanup; }

void processExitReset() {
  processExit.netStartedOnce = false;
  processExit.netRunning = false;
  processExit.ending = false;
  processExit.cleanup = nullptr;
  endingHere = false;
}

void driverExitCleanup(int code) {
  driverClaimTheEnd();
  std::fflush(stderr);
  if (const ExitCleanup cleanup = processExit.cleanup.load(); cleanup != nullptr) cleanup();
  driverExitProcess(code);
}

bool driverOnConsoleEvent(int event) {
  if (event == CTRL_BREAK_EVENT) driverExitCleanup(EXIT_CODE_OK);
  // Every other event goes on to the next handler.
  return false;
}
