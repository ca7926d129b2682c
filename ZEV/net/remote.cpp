// What both halves of the remote driver share: the cus data in transit
// (the buffer the server loads and the client receives, and the client's
// standard input re-opened on it) and the single-frame send.
#include <cstdio>
#include <cstdlib>

#include "ZEV/core/kitbase.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/status.h"
#include "ZEV/net/transport.h"
#include "platform/clock.h"

CusTransfer cusTransfer;

namespace {

constexpr size_t PEER_NAME_SIZE = 256;

struct RemoteLink {
  char peer[PEER_NAME_SIZE] = {};
  int port = 0;
  double since = 0.0;       // wall clock of the last change
  int64_t lastFrameNs = 0;  // monotonic; 0 before the first
};
RemoteLink remoteLink;

void tellRemoteLink(const char* state) {
  driverStatusLink(remoteLink.peer, remoteLink.port, state, remoteLink.since, 0, remoteLink.lastFrameNs);
}

}  // namespace

void remoteLinkUp(const char* peerName, int port) {
  if (!driverStatusOn()) return;
  remoteLink = RemoteLink{};
  driverCopyField(remoteLink.peer, sizeof remoteLink.peer, peerName);
  remoteLink.port = port;
  remoteLink.since = driverStatusNow();
  (void)driverStatusTick();
  tellRemoteLink("connected");
}

void remoteLinkFrame() {
  if (!driverStatusOn()) return;
  remoteLink.lastFrameNs = platMonotonicNs();
  if (driverStatusTick()) tellRemoteLink("connected");
}

void remoteLinkLost() {
  if (!driverStatusOn()) return;
  remoteLink.since = driverStatusNow();
  tellRemoteLink("lost");
}

void driverCusClear() {
  std::free(cusTransfer.buffer);
  cusTransfer.buffer = nullptr;
  cusTransfer.size = 0;
}

void cusTransferReset() {
  driverCusClear();
  cusTransfer.input = nullptr;
  cusTransfer.path[0] = '\0';
}

void driverCusCleanup() {
  std::FILE* input = cusTransfer.input.exchange(nullptr);
  if (input != nullptr) std::fclose(input);
}

int driverSendFrame(int type, float value, int dof, int count) {
  driverBuildFrame(type, value, dof, count);
  return driverSendMsg(NET_ONE_FRAME, nullptr, 0);
}
