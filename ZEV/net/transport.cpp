// Sending and receiving whole transfers, the TCP options, listening and
// data sockets, addresses, batches and sleeps.
#include "ZEV/net/transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ZEV/core/byteorder.h"
#include "ZEV/core/processexit.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/net/netlink.h"
#include "platform/platform.h"

namespace {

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

constexpr int64_t NS_PER_MS = 1000000;

// Milliseconds left until a point of the monotonic clock (0 once passed).
int32_t msUntil(int64_t endNs) {
  const int64_t left = endNs - platMonotonicNs();
  return left <= 0 ? 0 : static_cast<int32_t>((left + NS_PER_MS - 1) / NS_PER_MS);
}

// A wait of waitMs (-1: no limit) shortened to the end of the listener's
// pass, when one is set.
int32_t withinPass(int32_t waitMs) {
  if (netLink.passEndNs == 0) return waitMs;
  const int32_t passMs = msUntil(netLink.passEndNs);
  return waitMs < 0 ? passMs : std::min(waitMs, passMs);
}

// The read-ahead of dataSocket; bytes read from another socket are dropped.
ReadAhead& readAheadOfDataSocket() {
  ReadAhead& ahead = netLink.readAhead;
  const int32_t socket = netLink.dataSocket;
  if (ahead.socket != socket) {
    ahead.socket = socket;
    ahead.start = ahead.end = 0;
  }
  return ahead;
}

// Takes up to size bytes from the read-ahead; the count taken.
size_t takeAhead(ReadAhead& ahead, unsigned char* out, size_t size) {
  const size_t taken = std::min(size, ahead.end - ahead.start);
  std::memcpy(out, ahead.bytes + ahead.start, taken);
  ahead.start += taken;
  if (ahead.start == ahead.end) ahead.start = ahead.end = 0;
  return taken;
}

// Receives size bytes on dataSocket, taking first what has arrived before:
// the first byte within firstMs (-1: no limit), the rest within the
// network deadline once the first has come (restBounded), or without limit.
// Each receive takes what has arrived; what is beyond the transfer waits
// in the read-ahead for the next one. False on a failure or a time-out
// (errno ETIMEDOUT).
bool receiveBytes(void* buffer, size_t size, int32_t firstMs, bool restBounded = true) {
  ReadAhead& ahead = readAheadOfDataSocket();
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = takeAhead(ahead, out, size);
  const bool rested = restBounded && netLink.deadlineMs > 0;
  int64_t restEndNs = done > 0 && rested ? platMonotonicNs() + netLink.deadlineMs * NS_PER_MS : 0;
  while (done < size) {
    const int32_t waitMs = withinPass(done == 0 ? firstMs : (restEndNs != 0 ? msUntil(restEndNs) : -1));
    const size_t need = size - done;
    // A transfer too big for the read-ahead goes straight to its buffer.
    const bool direct = need >= sizeof ahead.bytes;
    const long got = direct ? platSocketReceiveArrived(ahead.socket, out + done, need, waitMs)
                            : platSocketReceiveArrived(ahead.socket, ahead.bytes, sizeof ahead.bytes, waitMs);
    if (got <= 0) return false;
    if (done == 0 && rested) restEndNs = platMonotonicNs() + netLink.deadlineMs * NS_PER_MS;
    if (direct) {
      done += static_cast<size_t>(got);
    } else {
      ahead.start = 0;
      ahead.end = static_cast<size_t>(got);
      done += takeAhead(ahead, out + done, need);
    }
  }
  return true;
}

// The next n frames when the read-ahead holds them all, taken where they
// lie (they stay valid until the next receive); null, taking nothing,
// when they are not all there yet.
const NetFrame* takeFramesAhead(size_t n) {
  ReadAhead& ahead = readAheadOfDataSocket();
  const size_t size = n * sizeof(NetFrame);
  if (ahead.end - ahead.start < size) return nullptr;
  const auto* frames = reinterpret_cast<const NetFrame*>(ahead.bytes + ahead.start);
  ahead.start += size;
  if (ahead.start == ahead.end) ahead.start = ahead.end = 0;
  return frames;
}

// Puts the batch's count in its first frame and empties it; its frames
// stay where they are. The count.
int sealBatch(FrameBatch& batch) {
  const int count = batch.frameCount;
  if (count != 0) put32be(batch.frames[0].msgCount, static_cast<uint32_t>(count));
  batch.frameCount = 0;
  batch.nextSlot = 0;
  return count;
}

}  // namespace

int32_t driverPeerWaitMs() { return netLink.deadlineMs > 0 ? netLink.deadlineMs : -1; }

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

int driverRecvMsg(int kind, int* type, void* buffer, int n) { return driverRecvMsgWithin(-1, kind, type, buffer, n); }

int driverRecvMsgWithin(int32_t firstMs, int kind, int* type, void* buffer, int n) {
  kind = effectiveKind(kind, buffer);
  if (needsCount(kind) && n <= 0) return 1;
  int received = NET_MSG_NO_FRAME;
  if (kind == NET_ONE_FRAME) {
    if (!receiveBytes(&netLink.recvFrame, sizeof netLink.recvFrame, firstMs)) return 1;
    received = netLink.recvFrame.msgType;
  } else if (kind == NET_INFO_BLOCK) {
    NetInfoBlock block;
    if (!receiveBytes(&block, sizeof block, firstMs)) return 1;
    driverDecodeInfo(block, static_cast<DriverInfo*>(buffer));
    received = NET_TYPE_INFO_BLOCK;
  } else {
    // Raw bytes (the cus data) may be many and come slowly: only their
    // start is bounded.
    if (!receiveBytes(buffer, byteCount(kind, n), firstMs, kind != NET_RAW)) return 1;
    received = kind == NET_FRAMES ? static_cast<const NetFrame*>(buffer)->msgType : NET_TYPE_RAW;
  }
  if (type != nullptr) *type = received;
  return 0;
}

void driverSetTcpOptions() { driverSetTcpOptionsOn(netLink.dataSocket); }

void driverSetTcpOptionsOn(int32_t socket) {
  if (!netLink.tcpLookedUp) {
    netLink.tcpLookedUp = true;
    netLink.tcpFound = platProtocolNumber("tcp", &netLink.tcpProtocol);
  }
  if (!netLink.tcpFound) {
    std::fputs("Non TCP protocol - no delay not used\n", stderr);
    return;
  }
  platSocketSetNoDelay(socket, netLink.tcpProtocol);
  platSocketSetDontLinger(socket);
  if (netLink.goneAfterMs > 0) platSocketSetGoneAfter(socket, netLink.goneAfterMs);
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
  if (platSocketListen(socket, platSocketMaxBacklog())) return;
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
  const int32_t socket = driverAcceptSocket(listeningSocket);
  if (socket < 0) return false;
  netLink.dataSocket = socket;
  return true;
}

int32_t driverAcceptSocket(int32_t listeningSocket) {
  const int32_t socket = platSocketAccept(listeningSocket);
  if (socket >= 0) driverSetTcpOptionsOn(socket);
  return socket;
}

void driverCloseSocket(int32_t* slot) {
  const int32_t socket = *slot;
  *slot = -1;
  shutDownAndClose(socket);
}

void driverCloseSocket(std::atomic<int32_t>* slot) {
  const int32_t socket = slot->exchange(-1);
  // Its number may come back with another connection: its bytes go now.
  if (slot == &netLink.dataSocket && netLink.readAhead.socket == socket) netLink.readAhead.socket = -1;
  shutDownAndClose(socket);
}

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
  driverEncodeFrame(batch.frames[batch.nextSlot], type, value, dof, batch.frameCount + 1);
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
  const int count = sealBatch(batch);
  if (count != 0) send(batch.frames, count);
}

namespace {

// A cycle's frames where they lie: the value batch and the time batch, each
// sealed (its count in its first frame, the batch emptied), then the UPDATE,
// built as the send frame since a cycle's frames may pass a batch's bounds.
constexpr int CYCLE_PIECES = 3;
void cyclePieces(PlatBytes (&pieces)[CYCLE_PIECES]) {
  const int values = sealBatch(netLink.valueBatch);
  const int times = sealBatch(netLink.timeBatch);
  driverBuildFrame(NET_MSG_UPDATE, 0.0f, 0, 0);
  pieces[0] = {netLink.valueBatch.frames, static_cast<size_t>(values) * sizeof(NetFrame)};
  pieces[1] = {netLink.timeBatch.frames, static_cast<size_t>(times) * sizeof(NetFrame)};
  pieces[2] = {&netLink.sendFrame, sizeof(NetFrame)};
}

}  // namespace

int driverSendCycle() {
  PlatBytes pieces[CYCLE_PIECES];
  cyclePieces(pieces);
  return platSocketSendPiecesAll(netLink.dataSocket, pieces, CYCLE_PIECES) ? 0 : 1;
}

CycleFrames& driverGatherCycle() {
  PlatBytes pieces[CYCLE_PIECES];
  cyclePieces(pieces);
  CycleFrames& out = netLink.cycleOut;
  out.count = 0;
  for (const PlatBytes& piece : pieces) {
    std::memcpy(out.frames + out.count, piece.data, piece.size);
    out.count += static_cast<int>(piece.size / sizeof(NetFrame));
  }
  return out;
}

int driverBatchReceive(int type, float value, int dof, int count) {
  FrameBatch* batch = driverBatchFor(type);
  // Counts come from the peer: a batch that cannot fit is refused unread,
  // and one that announces no frames (none, or fewer than none) is empty.
  if (batch == nullptr || count > FRAME_BATCH_CAPACITY) return -1;
  batch->frameCount = batch->nextSlot = 0;
  if (count <= 0) return 0;
  // The frames after the first are applied from the read-ahead when they
  // have all arrived with it, else received into the batch first.
  const auto rest = static_cast<size_t>(count - 1);
  const NetFrame* frames = takeFramesAhead(rest);
  if (frames == nullptr) {
    if (driverRecvMsgWithin(driverPeerWaitMs(), NET_FRAMES, nullptr, batch->frames + 1, count - 1) != 0) return -1;
    frames = batch->frames + 1;
  }
  // A batch's values arrived together: they carry one stamp.
  const bool values = type == NET_MSG_SETDOFVALUE;
  const auto set = values ? ZEV_driverSetDofValue : ZEV_driverSetDofTime;
  driverHoldStamp(values);
  set(static_cast<int16_t>(dof), value);
  for (size_t i = 0; i < rest; ++i) set(driverFrameDof(frames[i]), driverFrameValue(frames[i]));
  driverHoldStamp(false);
  return 0;
}

void driverSleepSeconds(int n) {
  // The test comes before the cast, which would turn a negative n into a huge unsigned wait.
  if (n > 0) platSleepMs(static_cast<uint32_t>(n) * 1000);
}

void driverSleepTicks(int n) {
  if (n > 0) platSleepMs(static_cast<uint32_t>(n) * TICK_MS);
}
