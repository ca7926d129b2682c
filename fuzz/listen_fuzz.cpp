// The listener against a broadcaster that sends any bytes: its greeting,
// and each cycle's receive of batches and UPDATE after its PING. The
// listener is a LISTEN driver attached to the arena of fuzz/arena_host.h,
// run by its own loop; it connects over loopback to this target's listener,
// where a peer thread sends the input and then ends its side.
//
// Two things stand in for the listener's surroundings:
// - the host ends the run (its command becomes EXIT) at the first cycle
//   that finds the listener without a connection after its one attempt, so
//   that each input is one connection, from greeting to loss;
// - the listener's pacing sleeps (a tick before each attempt and while it
//   waits for the greeting) return at once (-Wl,--wrap=_Z11platSleepMsj).
// The loop ends through the kit's exits; fuzz/net_peer.h turns them into an
// exception, caught here.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/kitbase.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/netlink.h"
#include "ZEV/core/optable.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/core/ops_test.h"
#include "fuzz/arena_host.h"
#include "fuzz/net_peer.h"

extern "C" void __wrap__Z11platSleepMsj(uint32_t);
extern "C" void __wrap__Z11platSleepMsj(uint32_t) {}

namespace {

fuzzsupport::ArenaHost host;
fuzzsupport::LoopbackServer server;

int (*kitGetOp)() = nullptr;
int cycles = 0;

// The host's side of each cycle's command: EXIT once the one connection is over.
int hostPacedGetOp() {
  if (++cycles > 1 && listenState.connection == LISTEN_NOT_CONNECTED) host.arena()->hostCommand = HOST_CMD_EXIT;
  return kitGetOp();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kit.runMode = LISTEN;
  driverInstallOps(LISTEN);
  kitGetOp = driverOps.getOp;
  driverOps.getOp = hostPacedGetOp;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host.attachWith(HOST_CMD_RUN);
  netLinkReset();
  listenState = ListenState{};
  std::snprintf(listenState.name, sizeof listenState.name, "127.0.0.1");
  listenState.port = server.port();
  cycles = 0;
  {
    fuzzsupport::Peer peer([&] { server.serveOnce(data, size); });
    try {
      driverListenLoop();
    } catch (const ProcessEnd&) {
    }
    if (netLink.dataSocket != -1) shutdown(netLink.dataSocket, SHUT_RDWR);
  }
  if (netLink.dataSocket != -1) close(netLink.dataSocket);
  netLinkReset();
  hostLinkReset();
  return 0;
}
