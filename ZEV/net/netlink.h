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

// The bound of every wait on a peer inside the lock-step (a PING, a
// connect, a greeting, the rest of a frame or a batch), and the time after
// which a peer that answers nothing is taken for gone. 0 for either: no bound.
constexpr int32_t NET_DEADLINE_DEFAULT_MS = 1000;
constexpr int32_t NET_GONE_AFTER_DEFAULT_MS = 5000;

// What has arrived on the connected socket beyond what the receives so far
// took: one receive takes what is there, and the next frames come from
// here. It belongs to the socket it was read from and goes with it.
constexpr size_t NET_READ_AHEAD_SIZE = 64 * 1024;
struct ReadAhead {
  int32_t socket = -1;
  size_t start = 0;  // the first byte not yet taken
  size_t end = 0;    // one past the last byte received
  unsigned char bytes[NET_READ_AHEAD_SIZE];
};

struct NetLink {
  std::atomic<int32_t> dataSocket = -1;    // connected socket of the send and receive primitives; -1 none
  std::atomic<int32_t> serverSocket = -1;  // listening socket of the remote-driver server; -1 none
  NetFrame sendFrame{};       // what a single-frame send sends
  NetFrame recvFrame{};       // what a single-frame receive overwrites
  FrameBatch valueBatch{};    // SETDOFVALUE writes of the cycle
  FrameBatch timeBatch{};     // SETDOFTIME writes of the cycle
  ReadAhead readAhead{};      // what dataSocket has delivered and no receive took yet
  CycleFrames cycleOut{};     // the cycle's frames on their way out
  // The end of the listener's current pass (monotonic ns): no receive
  // waits past it. 0: none.
  int64_t passEndNs = 0;
  // The client's GETOP goes out with its first ZEV_driverGetOp only; the
  // server pushes the later ones.
  bool getOpSent = false;
  // The "tcp" protocol, looked up once per process, found or not.
  bool tcpLookedUp = false;
  bool tcpFound = false;
  int32_t tcpProtocol = 0;
  // Settings: OV_DRIVER_NET_DEADLINE_MS and OV_DRIVER_NET_GONE_AFTER_S.
  int32_t deadlineMs = NET_DEADLINE_DEFAULT_MS;
  int32_t goneAfterMs = NET_GONE_AFTER_DEFAULT_MS;
};

extern NetLink netLink;

// The reset of the state: both sockets
// forgotten (-1, not closed), frames zeroed, batches and read-ahead emptied, no GETOP
// sent yet, the settings at their defaults. The protocol
// look-up is kept: it lives as long as the process.
void netLinkReset();

// Reads the settings from the environment; a value that is not a whole
// number of 0 or more is reported and the default kept.
void netLinkReadSettings();
// A setting in units of unitMs (1 for a plain count), as milliseconds; the
// default, with a line, when it is not a whole number from 0 to a day's
// worth (86400, or 86400000 in milliseconds), and without one when absent.
int32_t netLinkReadSetting(const char* name, long unitMs, int32_t defaultMs);

// Each network mode's set-up begins here: the state reset, the settings
// read, and the network's clean-up installed for the process exits
// (netexit.cpp).
void netLinkStart();
// Closes the remote link's sockets, the cus input and the broadcaster, and
// stops the network.
void driverNetCleanup();
