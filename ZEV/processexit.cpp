// The network start and stop flags, the kit's process exits and its
// console control handler.
#include <atomic>
#include <cstdio>

#include "ZEV/net/broadcast.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/transport.h"
#include "ZEV/processexit.h"
#include "platform/platform.h"
#include "platform/socket.h"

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

void claimTheEnd() {
  if (endingHere) return;
  if (ending.exchange(true)) {
    for (;;) platSleepMs(1000);
  }
  endingHere = true;
}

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
  claimTheEnd();
  std::fflush(stderr);
  driverNetStop();
  // Ctrl+Break ends the process from the console-event thread while the main
  // thread may wait for the user on standard input: the platform's exit
  // flushes only the output streams.
  platExitProcess(code);
}

namespace {

// The remote link's sockets are shut down in both directions, which tells
// the peer and wakes a thread blocked on them. They and the cus input are
// closed as well, except when the process ends at once: its end closes
// them, and one closed under another thread still using it (Ctrl+Break
// comes on the console-event thread) could be reused or freed under it.
enum class NetEnd { CLOSE, PROCESS_ENDS };

void netCleanup(NetEnd end) {
  // The broadcaster first: it takes its listeners, and the dataSocket that
  // points at them, from the main thread before telling them EXIT.
  driverBroadcastClose();
  for (std::atomic<int32_t>* slot : {&netLink.dataSocket, &netLink.serverSocket}) {
    const int32_t socket = *slot;
    if (end == NetEnd::CLOSE) {
      driverCloseSocket(slot);
    } else if (socket != -1) {
      platSocketShutdown(socket);
    }
  }
  if (end == NetEnd::CLOSE) driverCusCleanup();
  driverNetStop();
}

}  // namespace

void driverNetCleanup() { netCleanup(NetEnd::CLOSE); }

void driverExitCleanup(int code) {
  claimTheEnd();
  std::fflush(stderr);
  netCleanup(NetEnd::PROCESS_ENDS);
  driverExitProcess(code);
}

bool driverOnConsoleEvent(int event) {
  if (event == CTRL_BREAK_EVENT) driverExitCleanup(0);
  // Every other event goes on to the next handler.
  return false;
}
