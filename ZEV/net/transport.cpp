// Sending and receiving whole transfers, the TCP options, listening and
// data sockets, addresses, batches and sleeps.
#include "ZEV/net/transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ZEV/core/byteorder.h"
#include "ZEV/core/processexit.h"
#include "ZEV/net/netlink.h"
#include "platform/platform.h"

namespace {

constexpr int LISTEN_BACKLOG = 5;
constexpr int CONFLICT_RANGE_FIRST = 2000;  // ports an any-port bind must not keep
constexpr int CONFLICT_RANGE_LAST = 2049;
constexpr uint32_t TICK_MS = 10;

// The kinds that need a caller's data and a positive count.
bool needsCount(int kind) { return kind == NET_FRAMES || kind == NET_RAW; }

// The kind actually carried out: null data and unknown kinds mean one frame.
int effectiveKind(int kind, const void* data) {
  // Tested before the kind, so a null buffer turns even NET_RAW into a single-frame transfer and
  // the count is then never looked at. driverSendFrame and the server's serveFrame depend on this
  // when they pass nullptr and 0.
  if (data == nullptr) return NET_ONE_FRAME;
  if (kind == NET_FRAMES || kind == NET_INFO_BLOCK || kind == NET_RAW) return kind;
  return NET_ONE_FRAME;
}

// n counts frames for NET_FRAMES but bytes for NET_RAW. The cast needs a positive n, which both
// callers have checked through needsCount.
size_t byteCount(int kind, int n) {
  if (kind == NET_FRAMES) return static_cast<size_t>(n) * sizeof(NetFrame);
  if (kind == NET_RAW) return static_cast<size_t>(n);
  return sizeof(NetFrame);
}

// -1 marks an empty slot, so closing one that was already emptied does nothing.
void shutDownAndClose(int32_t socket) {
  if (socket == -1) return;
  platSocketShutdown(socket);
  platSocketClose(socket);
}

bool inConflictRange(int port) { return port >= CONFLICT_RANGE_FIRST && port <= CONFLICT_RANGE_LAST; }

// Returns only with a usable socket; a failure ends the process, so callers need no check.
int32_t createListeningSocket() {
  const int32_t socket = platSocketCreate();
  if (socket < 0) {
    std::perror("Can't get socket for the server");
    driverExitCleanup(EXIT_CODE_NO_LISTEN_SOCKET);
  }
  // A restarted server may rebind a port whose old connections linger.
  platSocketSetReuseAddress(socket);
  return socket;
}

// Binds to INADDR_ANY at the port and returns the port bound; ends the
// process when the bind fails.
int bindListeningSocket(int32_t socket, int port) {
  PlatSocketAddress address{};
  address.family = PLAT_AF_INET;
  put16be(address.port, static_cast<uint16_t>(port));
  put32be(address.address, PLAT_INADDR_ANY);
  if (!platSocketBind(socket, &address)) {
    std::perror("Server socket bind failed");
    driverExitCleanup(EXIT_CODE_BIND);
  }
  // Port 0 lets the system choose, so the real port has to be read back from the socket. If that
  // fails the result is 0, which lies outside the conflict range and ends the retry in
  // driverOpenServerSocket.
  uint16_t bound = 0;
  if (!platSocketLocalAddress(socket, nullptr, &bound)) return 0;
  return bound;
}

}  // namespace

// Returns 0 when everything was sent, else 1. A single frame is taken from netLink.sendFrame, so
// it must be built there before the call.
int driverSendMsg(int kind, const void* data, int n) {
  kind = effectiveKind(kind, data);
  // An empty transfer counts as a failure, not as a success with nothing to do; callers with
  // possibly no data skip the call, as shipCusData does.
  if (needsCount(kind) && n <= 0) return 1;
  bool sent = false;
  if (kind == NET_ONE_FRAME) {
    sent = platSocketSendAll(netLink.dataSocket, &netLink.sendFrame, sizeof netLink.sendFrame);
  } else if (kind == NET_INFO_BLOCK) {
    NetInfoBlock block;
    driverEncodeInfo(*static_cast<const DriverInfo*>(data), &block);
    sent = platSocketSendAll(netLink.dataSocket, &block, sizeof block);
  } else {
    sent = platSocketSendAll(netLink.dataSocket, data, byteCount(kind, n));
  }
  return sent ? 0 : 1;
}

// Returns 0 or 1 like driverSendMsg. On failure the type is left unwritten, so the caller must not
// read it then.
int driverRecvMsg(int kind, int* type, void* buffer, int n) {
  kind = effectiveKind(kind, buffer);
  if (needsCount(kind) && n <= 0) return 1;
  int received = NET_MSG_NO_FRAME;
  if (kind == NET_ONE_FRAME) {
    if (!platSocketReceiveAll(netLink.dataSocket, &netLink.recvFrame, sizeof netLink.recvFrame)) return 1;
    received = netLink.recvFrame.msgType;
  } else if (kind == NET_INFO_BLOCK) {
    NetInfoBlock block;
    if (!platSocketReceiveAll(netLink.dataSocket, &block, sizeof block)) return 1;
    driverDecodeInfo(block, static_cast<DriverInfo*>(buffer));
    received = NET_TYPE_INFO_BLOCK;
  } else {
    if (!platSocketReceiveAll(netLink.dataSocket, buffer, byteCount(kind, n))) return 1;
    // For several frames, the type of the first stands for the whole transfer.
    received = kind == NET_FRAMES ? static_cast<const NetFrame*>(buffer)->msgType : NET_TYPE_RAW;
  }
  if (type != nullptr) *type = received;
  return 0;
}

void driverSetTcpOptions() {
  // The lookup runs once per process and a failed result is kept too, so later sockets do not
  // repeat it.
  if (!netLink.tcpLookedUp) {
    netLink.tcpLookedUp = true;
    netLink.tcpFound = platProtocolNumber("tcp", &netLink.tcpProtocol);
  }
  if (!netLink.tcpFound) {
    std::fputs("Non TCP protocol - no delay not used\n", stderr);
    return;
  }
  // Calls are small frames that often wait for an answer; without this option TCP could hold them
  // back to gather more data.
  platSocketSetNoDelay(netLink.dataSocket, netLink.tcpProtocol);
  platSocketSetDontLinger(netLink.dataSocket);
}

int driverOpenServerSocket(int port, int anyPort, int32_t* slot) {
  int32_t socket = createListeningSocket();
  int bound = bindListeningSocket(socket, anyPort != 0 ? 0 : port);
  int previous = -1;  // the port of the attempt before; none at first
  // Retries until a port falls outside the range or the system hands out the same one twice
  // running. With 2010, then 2011, then 2011 again, the third socket is kept and the warning below
  // is printed.
  while (anyPort != 0 && inConflictRange(bound) && bound != previous) {
    previous = bound;
    platSocketClose(socket);
    socket = createListeningSocket();
    bound = bindListeningSocket(socket, 0);
  }
  if (anyPort != 0 && inConflictRange(bound)) std::fputs("Warning - may be port conflict\n", stderr);
  *slot = socket;
  return bound;
}

void driverListen(int32_t socket, const char* label) {
  if (platSocketListen(socket, LISTEN_BACKLOG)) return;
  std::perror(label != nullptr ? label : "Server listen failed");
  driverExitCleanup(EXIT_CODE_LISTEN);
}

void driverCreateDataSocket(const char* label) {
  const int32_t socket = platSocketCreate();
  if (socket < 0) {
    std::perror(label);
    driverExitCleanup(EXIT_CODE_NO_DATA_SOCKET);
  }
  // Stored before the options are set, because driverSetTcpOptions works on netLink.dataSocket.
  netLink.dataSocket = socket;
  driverSetTcpOptions();
}

bool driverAcceptDataSocket(int32_t listeningSocket) {
  const int32_t socket = platSocketAccept(listeningSocket);
  if (socket < 0) return false;
  // Overwrites the slot, so an earlier connection must be closed first, as acceptRemoteHalf does
  // with a refused one.
  netLink.dataSocket = socket;
  driverSetTcpOptions();
  return true;
}

void driverCloseSocket(int32_t* slot) {
  const int32_t socket = *slot;
  *slot = -1;
  shutDownAndClose(socket);
}

// The exchange hands the descriptor to one caller only, so two threads ending the link cannot both
// close it.
void driverCloseSocket(std::atomic<int32_t>* slot) { shutDownAndClose(slot->exchange(-1)); }

void driverFillAddress(PlatSocketAddress* address, const PlatHostEntry& host, int port) {
  *address = PlatSocketAddress{};
  const int32_t length = host.addressLength;
  // A zero or negative length copies nothing and leaves the address zeroed; a longer one is cut to
  // the field's size.
  const size_t copied = length <= 0 ? 0 : std::min(static_cast<size_t>(length), sizeof address->address);
  std::memcpy(address->address, host.address, copied);
  address->family = static_cast<uint16_t>(host.addressType);
  put16be(address->port, static_cast<uint16_t>(port));
}

FrameBatch* driverBatchFor(int type) {
  if (type == NET_MSG_SETDOFVALUE) return &netLink.valueBatch;
  if (type == NET_MSG_SETDOFTIME) return &netLink.timeBatch;
  return nullptr;
}

void driverBatchAdd(FrameBatch& batch, int type, float value, int dof) {
  if (batch.frameCount >= FRAME_BATCH_CAPACITY) return;
  // Each frame carries its position from 1, so the third goes into slot 2 with count 3.
  // driverBatchFlush later replaces the first frame's count with the total.
  driverBuildFrame(type, value, dof, batch.frameCount + 1, batch.frames, batch.nextSlot);
  ++batch.frameCount;
  ++batch.nextSlot;
}

// Only queues the value; nothing reaches the peer until the batch is flushed.
int driverQueueDofValue(int dof, float value) {
  driverBatchAdd(netLink.valueBatch, NET_MSG_SETDOFVALUE, value, dof);
  return 1;
}

int driverQueueDofTime(int dof, float time) {
  driverBatchAdd(netLink.timeBatch, NET_MSG_SETDOFTIME, time, dof);
  return 1;
}

int driverSendFrames(const void* frames, int n) { return driverSendMsg(NET_FRAMES, frames, n); }

void driverBatchFlush(FrameBatch& batch, FrameSender send) {
  if (batch.frameCount != 0) {
    // The receiver learns the batch's length from its first frame alone, so the total must be in
    // place before sending.
    put32be(batch.frames[0].msgCount, static_cast<uint32_t>(batch.frameCount));
    send(batch.frames, batch.frameCount);
  }
  batch.frameCount = 0;
  batch.nextSlot = 0;
}

int driverBatchReceive(int type, float value, int dof, int count) {
  FrameBatch* batch = driverBatchFor(type);
  // Counts come from the peer: a batch that cannot fit is refused unread,
  // and one that announces no frames (none, or fewer than none) is empty.
  if (batch == nullptr || count > FRAME_BATCH_CAPACITY) return -1;
  batch->frameCount = batch->nextSlot = 0;
  if (count <= 0) return 0;
  // The first frame was already received on its own by the serving loop, so it is rebuilt in slot
  // 0 and only the rest is read: with count 3, two frames go into slots 1 and 2.
  driverBuildFrame(type, value, dof, count, batch->frames, 0);
  // A count of 1 must skip this call, since driverRecvMsg reports 0 frames as a failure.
  if (count > 1 && driverRecvMsg(NET_FRAMES, nullptr, batch->frames + 1, count - 1) != 0) return -1;
  // Runs after the whole batch has arrived, so a connection lost midway applies none of it. The
  // first frame's type decides for all; the types in the others are not read.
  for (int i = 0; i < count; ++i) {
    float frameValue = 0.0f;
    int frameDof = 0;
    driverReadFrame(nullptr, &frameValue, &frameDof, nullptr, batch->frames, i);
    if (type == NET_MSG_SETDOFVALUE) {
      ZEV_driverSetDofValue(frameDof, frameValue);
    } else {
      ZEV_driverSetDofTime(frameDof, frameValue);
    }
  }
  return 0;
}

void driverSleepSeconds(int n) {
  // The test comes before the cast, which would turn a negative n into a huge unsigned wait.
  if (n > 0) platSleepMs(static_cast<uint32_t>(n) * 1000);
}

void driverSleepTicks(int n) {
  if (n > 0) platSleepMs(static_cast<uint32_t>(n) * TICK_MS);
}
