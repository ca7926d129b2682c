// The network link's process-wide state, in one record: the connected
// socket every send and receive works on, the remote-driver server's
// listening socket, the send and receive frames, the two batches, and the
// cached look-up of the "tcp" protocol.
// It belongs to the main thread; nothing in it takes a lock. The two
// sockets are atomic: Ctrl+Break closes them from the console-event thread
// whatever the main thread is doing, and whichever thread takes a socket
// out of its slot first is the one that closes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZEV/net/frame.h"

struct NetLink {
  std::atomic<int32_t> dataSocket = -1;    // connected socket of the send and receive primitives; -1 none
  std::atomic<int32_t> serverSocket = -1;  // listening socket of the remote-driver server; -1 none
  NetFrame sendFrame{};       // what a single-frame send sends
  NetFrame recvFrame{};       // what a single-frame receive overwrites
  FrameBatch valueBatch{};    // SETDOFVALUE writes of the cycle
  FrameBatch timeBatch{};     // SETDOFTIME writes of the cycle
  // The client's GETOP goes out with its first ZEV_driverGetOp only; the
  // server pushes the later ones.
  bool getOpSent = false;
  // The "tcp" protocol, looked up once per process, found or not.
  bool tcpLookedUp = false;
  bool tcpFound = false;
  int32_t tcpProtocol = 0;
};

extern NetLink netLink;

// The reset of the state: both sockets
// forgotten (-1, not closed), frames zeroed, batches emptied, no GETOP
// sent yet. The protocol
// look-up is kept: it lives as long as the process.
void netLinkReset();

// Each network mode's set-up begins here: the state reset, and the network's
// clean-up installed for the process exits (netexit.cpp).
void netLinkStart();
// Closes the remote link's sockets, the cus input and the broadcaster, and
// stops the network.
void driverNetCleanup();
