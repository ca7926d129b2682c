// The remote driver server's loop, fed any bytes as what the client sends:
// its frame dispatch and the batches it receives. The server is a
// LOCAL_SERVER attached to the arena of fuzz/arena_host.h, so every call the
// dispatch makes works on a real arena and nothing waits for a host. The
// input's first byte picks the host's command for the run; the rest comes
// over a socketpair from a peer thread, which then ends its side.
//
// The loop ends only through the kit's exits: on EXIT (code 0) and when the
// input runs out mid-way (the lost connection); fuzz/net_peer.h turns them
// into an exception, caught here.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/kitbase.h"
#include "ZEV/net/netlink.h"
#include "ZEV/core/optable.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/core/ops_test.h"
#include "fuzz/arena_host.h"
#include "fuzz/net_peer.h"

namespace {

constexpr int32_t kHostCommands[] = {HOST_CMD_RUN,   HOST_CMD_IDLE,  HOST_CMD_BUFFER, HOST_CMD_STOP,
                                     HOST_CMD_FLUSH, HOST_CMD_NONE,  HOST_CMD_DEAD,   HOST_CMD_EXIT};
constexpr size_t kHostCommandCount = sizeof kHostCommands / sizeof kHostCommands[0];

fuzzsupport::ArenaHost host;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kit.runMode = LOCAL_SERVER;
  driverInstallOps(LOCAL_SERVER);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  host.attachWith(kHostCommands[data[0] % kHostCommandCount]);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    std::perror("server_fuzz socketpair");
    std::abort();
  }
  netLinkReset();
  netLink.dataSocket = ends[0];
  {
    fuzzsupport::Peer peer([&] { fuzzsupport::playPeer(ends[1], data + 1, size - 1); });
    try {
      driverServerLoop();
    } catch (const ProcessEnd&) {
    }
    // A lost connection only shuts the socket down: the process would end.
    if (netLink.dataSocket != -1) shutdown(netLink.dataSocket, SHUT_RDWR);
  }
  if (netLink.dataSocket != -1) close(netLink.dataSocket);
  close(ends[1]);
  netLinkReset();
  hostLinkReset();
  return 0;
}
