// The listener: a host-attached driver whose device is a broadcaster. After
// start-up has attached it to the host's arena, its own loop keeps a
// connection to the broadcaster, sends a PING each cycle, applies the
// values that arrive until UPDATE and hands them to the host.
#pragma once

#include <cstdint>

#include "platform/socket.h"

constexpr int LISTEN_NAME_SIZE = 512;

// Connection states.
constexpr int LISTEN_NOT_CONNECTED = 0;
constexpr int LISTEN_AWAITING_GREETING = 1;
constexpr int LISTEN_GREETED = 2;

struct ListenState {
  int connection = LISTEN_NOT_CONNECTED;
  int backOff = 0;             // passes still to skip before the next attempt
  PlatSocketAddress server{};  // filled before each attempt
  char name[LISTEN_NAME_SIZE] = {};
  int port = 0;
  bool connecting = false;   // state 1: the TCP connect is still under way
  int64_t greetingEndNs = 0;  // state 1: when the attempt is given up (monotonic)
  // What the status stream has been told of the link.
  int toldConnection = -1;   // the state last told; -1 nothing yet
  double stateSince = 0.0;   // wall clock, seconds, of the last change
  int greetings = 0;         // connections greeted; reconnects are the later ones
  int64_t lastUpdateNs = 0;  // the last UPDATE received (monotonic); 0 none
};
extern ListenState listenState;

// Back to the load-time state, closing the connection (for tests).
void listenerReset();

// Reads "NAME PORT"; 0, or -1 when the words do not convert (a name longer
// than 511 characters or a port outside 0..65535 included).
int driverListenSetup(const char* modeArgs);
// The row of LISTEN: its set-up over kit.modeArgs (wrong words end the
// process with 17), and the loop that runs the listener until the host asks
// it to exit and ends the process.
int driverListenModeSetup(int displayFlag);
[[noreturn]] void driverListenLoop();
// Looks the broadcaster up, fills the address and makes dataSocket; ends
// the process when the name is not found (2) or no socket is had (8).
void driverListenResolve(int port, const char* name, PlatSocketAddress* address);
// 1 connected, or (with a network deadline) still connecting after a
// tick; 0 failed (connection closed).
int driverListenConnect(const PlatSocketAddress* address);
// 0 failed (connection closed), 1 nothing yet (or still connecting), 2 greeted.
int driverListenAwaitGreeting(int32_t socket, int ackFlag);
void driverListenClose();
