// The network link's clean-up (closing or shutting down the remote link's
// sockets, the cus input and the broadcaster), both its own close and the
// one it installs for the process exits, and the start of its state.
#include <atomic>
#include <cstdio>

#include "ZEV/core/processexit.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/status.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/transport.h"
#include "platform/socket.h"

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

void netLinkStart() {
  netLinkReset();
  netLinkReadSettings();
  driverStatusStart();
  driverSetExitCleanup([] { netCleanup(NetEnd::PROCESS_ENDS); });
}
