// The remote driver client against a server that answers with any bytes:
// the greeting's cus data, the answers to its requests and the INFO block
// it decodes. The client connects over loopback to a listener of this
// target, as start-up's set-up does; a peer thread accepts, sends the
// input's stream and ends its side. The input: byte 0 is the number n of
// calls the client makes, bytes 1..n pick them (and their arguments), the
// rest is what the server sends.
//
// A wrong greeting ends the process through the kit's exits; fuzz/net_peer.h
// turns that into an exception, caught here. Every other call returns.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZEV/core/kitbase.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/remote.h"
#include "ZEV/core/optable.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/ops_test.h"
#include "ZEV/zev.h"
#include "fuzz/net_peer.h"

namespace {

fuzzsupport::LoopbackServer server;

template <size_t Size>
void checkText(const char (&field)[Size]) {
  if (strnlen(field, Size) == Size) {
    std::fputs("client_fuzz: an INFO text is not terminated\n", stderr);
    std::abort();
  }
}

void getInfo() {
  DriverInfo info;
  std::memset(&info, 0x5a, sizeof info);
  ZEV_driverGetInfo(&info);
  checkText(info.kitVersion);
  checkText(info.hostMachine);
  checkText(info.driverMachine);
  checkText(info.takeDirectory);
}

// One call of the client's operation set; the selector's rest is its argument.
void call(uint8_t selector) {
  constexpr int kCalls = 13;
  const int arg = selector / kCalls;
  const int dof = arg - 1;
  float got = 0.0f;
  switch (selector % kCalls) {
    case 0: getInfo(); break;
    case 1: ZEV_driverGetDofType(dof); break;
    case 2: ZEV_driverGetDofActive(dof); break;
    case 3: ZEV_driverGetDofValue(dof, &got); break;
    case 4: ZEV_driverGetDofTime(dof, &got); break;
    case 5:  // enough writes to overfill a cycle's batch
      for (int i = 0; i < arg * 60; ++i) ZEV_driverSetDofValue(i, static_cast<float>(i));
      break;
    case 6: ZEV_driverSetDofTime(dof, 0.5f); break;
    case 7: ZEV_driverInitTime(static_cast<float>(arg)); break;
    case 8: ZEV_driverGetTime(); break;
    case 9: ZEV_driverSendData(); break;
    case 10: ZEV_driverBuffer(dof); break;
    case 11: ov_commSetError(arg, 0x10007); break;
    default: ZEV_driverGetOp(); break;
  }
}

void runClient(const uint8_t* calls, size_t count) {
  driverClientConnect(server.port(), "127.0.0.1", stderr, false, true);
  // Standard input, re-opened on the cus data, stays open for the next input.
  cusTransfer.input = nullptr;
  for (size_t i = 0; i < count; ++i) call(calls[i]);
  ZEV_driverExit();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kit.runMode = REMOTE_CLIENT;
  driverInstallOps(REMOTE_CLIENT);
  driverCopyField(driverInfo().driverMachine, sizeof driverInfo().driverMachine, "devicehost");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t calls = std::min<size_t>(data[0], size - 1);
  const uint8_t* stream = data + 1 + calls;
  netLinkReset();
  {
    fuzzsupport::Peer peer([&] { server.serveOnce(stream, size - 1 - calls); });
    try {
      runClient(data + 1, calls);
    } catch (const ProcessEnd&) {
    }
    if (netLink.dataSocket != -1) shutdown(netLink.dataSocket, SHUT_RDWR);
  }
  if (netLink.dataSocket != -1) close(netLink.dataSocket);
  cusTransferReset();
  netLinkReset();
  return 0;
}
