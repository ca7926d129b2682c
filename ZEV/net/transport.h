// Sending and receiving over the network link, and the sockets beneath it.
// Every primitive works on netLink.dataSocket (ZEV/net/netlink.h); the
// broadcaster keeps its listeners' connections itself. A receive takes what
// has arrived in one call and keeps what is beyond its transfer for the
// next (netLink.readAhead); no receive waits past the end of the
// listener's pass (netLink.passEndNs). Sockets block. Once a
// transfer's first byte has come, the rest must come within the network
// deadline (netLink.deadlineMs), and every socket notices a peer gone for
// good (netLink.goneAfterMs). Primitives return 0 on success and 1 on
// failure (a time-out included) and print nothing: each caller decides
// what a failure means.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZEV/exitcodes.h"
#include "ZEV/net/frame.h"
#include "platform/socket.h"

// Transfer kinds of driverSendMsg and driverRecvMsg.
constexpr int NET_ONE_FRAME = 0;   // 16 bytes: the send frame, or into the receive frame
constexpr int NET_FRAMES = 1;      // n frames (NetFrame array), n > 0
constexpr int NET_INFO_BLOCK = 2;  // the 816-byte INFO block of a DriverInfo
constexpr int NET_RAW = 3;         // n raw bytes, n > 0

// The type driverRecvMsg reports after an INFO block and after raw bytes.
constexpr int NET_TYPE_INFO_BLOCK = 'P';
constexpr int NET_TYPE_RAW = 'Q';


// Sends one transfer on dataSocket. data is a NetFrame array (NET_FRAMES), a
// const DriverInfo* (NET_INFO_BLOCK, encoded on the way) or bytes (NET_RAW).
// A null data, and any unknown kind, sends the send frame instead. NET_FRAMES
// and NET_RAW with n <= 0 fail at once without touching the socket.
int driverSendMsg(int kind, const void* data, int n);

// Receives one whole transfer on dataSocket into buffer: a NetFrame array of
// n frames, a DriverInfo* (NET_INFO_BLOCK, decoded on the way, its texts
// bounded and terminated) or n bytes. A null buffer, and any unknown kind,
// receives into the receive frame. A peer that closes before the last byte
// fails the transfer. On success *type (when given) is the msgType of the
// (first) frame, NET_TYPE_INFO_BLOCK or NET_TYPE_RAW.
int driverRecvMsg(int kind, int* type, void* buffer, int n);
// driverRecvMsg whose first byte must come within firstMs (-1: no limit).
int driverRecvMsgWithin(int32_t firstMs, int kind, int* type, void* buffer, int n);
// The wait for a peer inside the lock-step: the network deadline, or -1
// (no limit) when it is 0.
int32_t driverPeerWaitMs();

// TCP_NODELAY on, lingering off, and keep-alive with a user time-out of
// netLink.goneAfterMs (unless 0) on dataSocket. The "tcp" protocol is looked
// up on the first call only; while it is unknown every call prints
// "Non TCP protocol - no delay not used\n". Refused options are ignored.
void driverSetTcpOptions();
// The same on another socket.
void driverSetTcpOptionsOn(int32_t socket);

// Makes a listening socket bound to INADDR_ANY with SO_REUSEADDR, stores it in
// *slot and returns the bound port (0 if it cannot be read back). With
// anyPort 0 the port is bound as given. With anyPort set the system picks a
// port; one in 2000..2049 is given back and another picked, unless the
// system picks the same one twice in a row, which is then used after
// "Warning - may be port conflict\n". Ends the process on failure:
// "Can't get socket for the server" (perror) code 7, "Server socket bind
// failed" (perror) code 9.
int driverOpenServerSocket(int port, int anyPort, int32_t* slot);

// Listens with the system's longest backlog, room for a whole stage
// reconnecting at once; on failure prints perror with the label (or
// "Server listen failed" for none) and ends the process with code 11.
void driverListen(int32_t socket, const char* label);

// Makes a new TCP socket the dataSocket and sets its options; on failure
// prints perror with the label and ends the process with code 8.
void driverCreateDataSocket(const char* label);

// Accepts the next connection of a listening socket as dataSocket and sets
// its options; false (errno set, dataSocket unchanged) when accept fails.
bool driverAcceptDataSocket(int32_t listeningSocket);
// Accepts the next connection and sets its options; the socket, or -1
// (errno set) when accept fails.
int32_t driverAcceptSocket(int32_t listeningSocket);

// When the slot holds a socket: shuts it down both ways, closes it and sets
// the slot to -1. The atomic form takes the socket out of its slot at once,
// so two threads never close it twice.
void driverCloseSocket(int32_t* slot);
void driverCloseSocket(std::atomic<int32_t>* slot);

// Clears the address, copies the look-up's first address (at most 4 bytes
// of its stated length) and family, and stores the port in network order.
void driverFillAddress(PlatSocketAddress* address, const PlatHostEntry& host, int port);

// The batch of a write type: SETDOFVALUE or SETDOFTIME; null for any other.
FrameBatch* driverBatchFor(int type);

// Adds a write to a batch as its next frame (msgCount = its 1-based
// position); a batch already holding 1000 frames drops it. Sends nothing.
void driverBatchAdd(FrameBatch& batch, int type, float value, int dof);
// The DOF writes of the client's and the broadcaster's sets: each goes into
// the cycle's value or time batch, which the hand-over sends; 1.
int driverQueueDofValue(int dof, float value);
int driverQueueDofTime(int dof, float time);

// What a flush sends a batch with: one NET_FRAMES transfer of n frames.
using FrameSender = int (*)(const void* frames, int n);
// The default sender: driverSendMsg(NET_FRAMES, frames, n) on dataSocket.
int driverSendFrames(const void* frames, int n);

// Both batches (each with its count in its first frame) and an UPDATE, in
// that order, gathered into netLink.cycleOut for one send; the batches are
// emptied.
CycleFrames& driverGatherCycle();
// The same frames sent on dataSocket in one gathered send, straight from
// the batches (emptied); 0, or 1 when the send failed.
int driverSendCycle();

// Sends a non-empty batch as one transfer, its frame count in the first
// frame's msgCount, and empties it in every case. Send results are ignored.
void driverBatchFlush(FrameBatch& batch, FrameSender send = driverSendFrames);

// Called with the fields of a received SETDOFVALUE or SETDOFTIME frame that
// announces a batch of count frames: receives the other count - 1 frames
// and applies every frame through ZEV_driverSetDofValue (or ...Time).
// Returns 0, or -1 when the batch is refused or cut short; then nothing is
// applied and the connection is to be treated as failed. A count of 0 or
// below applies nothing and reads nothing. A count above 1000 and any other
// type are refused without reading.
int driverBatchReceive(int type, float value, int dof, int count);

// Sleeps n seconds; n ticks of 10 ms.
void driverSleepSeconds(int n);
void driverSleepTicks(int n);
