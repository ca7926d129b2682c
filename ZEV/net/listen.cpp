// The listener: set-up, the loop with its connection states, back-off and
// host-release rules, resolving, connecting, the greeting and closing.
#include "ZEV/net/listen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/processexit.h"
#include "ZEV/exitcodes.h"
#include "ZEV/net/modewords.h"
#include "ZEV/net/netlines.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/status.h"
#include "ZEV/net/transport.h"
#include "platform/clock.h"

ListenState listenState;

namespace {

constexpr int LISTEN_BACK_OFF_PASSES = 10;  // attempts come every eleventh pass
// The message count of the EXIT frame a listener sends when its host ends it.
constexpr int LISTEN_EXIT_MSG_COUNT = 99;
constexpr int PORT_MAX = 65535;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int LISTEN_GREETING_DEADLINES = 2;  // from the connect's start
constexpr int32_t LISTEN_CONNECT_LOOK_MS = 10;  // the pass's tick
constexpr int64_t LISTEN_GREETING_IN_PASS_MS = 100;  // the connecting pass's own wait for the ACK

// State 0: every eleventh pass an attempt. A new connection is handed to
// the host at once and then waits for the broadcaster's ACK. True when the
// host was released in this pass.
bool attemptConnection() {
  driverSleepTicks(1);
  if (listenState.backOff > 0) {
    --listenState.backOff;
    return false;
  }
  listenState.backOff = LISTEN_BACK_OFF_PASSES;
  driverListenResolve(listenState.port, listenState.name, &listenState.server);
  listenState.connection = driverListenConnect(&listenState.server);
  if (listenState.connection != LISTEN_AWAITING_GREETING) return false;
  ZEV_driverSendData();
  if (netLink.deadlineMs > 0) {
    // A broadcaster near by greets within this pass, as it always did.
    // One that does not is looked at once a pass until the attempt's
    // deadline, so the host goes on being released meanwhile: the
    // broadcaster greets in its cycle, which may itself wait a deadline
    // for a silent listener.
    const int64_t startNs = platMonotonicNs();
    listenState.greetingEndNs = startNs + LISTEN_GREETING_DEADLINES * netLink.deadlineMs * NS_PER_MS;
    const int64_t inPassEndNs = startNs + LISTEN_GREETING_IN_PASS_MS * NS_PER_MS;
    while ((listenState.connection = driverListenAwaitGreeting(netLink.dataSocket, 1)) == LISTEN_AWAITING_GREETING &&
           platMonotonicNs() < inPassEndNs) {
      driverSleepTicks(1);
    }
    return true;
  }
  int greeting = 0;
  while ((greeting = driverListenAwaitGreeting(netLink.dataSocket, 1)) == LISTEN_AWAITING_GREETING) {
    driverSleepTicks(1);
  }
  listenState.connection = greeting;
  return true;
}

// State 1 in a later pass: one look for the end of the connect and the
// ACK; past the deadline the attempt is given up.
void awaitGreetingPass() {
  driverSleepTicks(1);
  listenState.connection = driverListenAwaitGreeting(netLink.dataSocket, 1);
  if (listenState.connection == LISTEN_AWAITING_GREETING && platMonotonicNs() >= listenState.greetingEndNs) {
    driverListenClose();
  }
}


RepeatedLine invalidLine;  // "Got an invalid %d", which a broadcaster can repeat

// The broadcaster answers once it has every PING of its cycle, which may
// take it one deadline: half a deadline more before it counts as gone. The
// whole pass, from the PING to the UPDATE, is bounded by the same: a
// broadcaster that trickles its cycle is left and found again rather than
// holding the host past its time-out. -1 without a deadline.
int32_t passWaitMs() { return netLink.deadlineMs > 0 ? netLink.deadlineMs + netLink.deadlineMs / 2 : -1; }

// Closes the connection with the line that says why.
void dropBroadcaster(const char* why) {
  std::fprintf(stderr, "Listener dropped the broadcaster %s:%d: %s\n", listenState.name, listenState.port, why);
  std::fflush(stderr);
  driverListenClose();
}

// The why of a failed receive, from errno read at the failure.
void dropAfterReceive() {
  char why[128];
  if (netLink.passEndNs != 0 && platMonotonicNs() >= netLink.passEndNs) {
    std::snprintf(why, sizeof why, "its cycle took longer than %d ms", passWaitMs());
  } else {
    std::snprintf(why, sizeof why, "receive failed (%s)", std::strerror(errno));
  }
  dropBroadcaster(why);
}

// One received frame; false when this pass's receiving ends here (UPDATE,
// EXIT); a failed batch closes the connection, which ends it too.
bool applyFrame(int type) {
  switch (type) {
    case NET_MSG_SETDOFVALUE:
    case NET_MSG_SETDOFTIME: {
      float value = 0.0f;
      int dof = 0;
      int count = 0;
      driverReadFrame(nullptr, &value, &dof, &count);
      errno = EPROTO;  // what a refused batch reports; a failed receive sets its own
      if (driverBatchReceive(type, value, dof, count) != 0) dropAfterReceive();
      return true;
    }
    case NET_MSG_EXIT:
      driverListenClose();
      return false;
    case NET_MSG_UPDATE:
      return false;
    default:
      driverRepeatableLine(invalidLine, "Got an invalid %d\n", type);
      return true;
  }
}

// State 2: the PING the broadcaster's poll waits for, then its cycle.
void exchangeCycle() {
  driverBuildFrame(NET_MSG_PING, 0.0f, 0, 0);
  if (driverSendMsg(NET_ONE_FRAME, nullptr, 0) != 0) {
    char why[128];
    std::snprintf(why, sizeof why, "send failed (%s)", std::strerror(errno));
    dropBroadcaster(why);
    return;
  }
  const int32_t waitMs = passWaitMs();
  netLink.passEndNs = waitMs > 0 ? platMonotonicNs() + waitMs * NS_PER_MS : 0;
  while (listenState.connection == LISTEN_GREETED) {
    int type = 0;
    if (driverRecvMsgWithin(waitMs, NET_ONE_FRAME, &type, nullptr, 0) != 0) {
      dropAfterReceive();
      break;
    }
    if (type == NET_MSG_UPDATE) listenState.lastUpdateNs = platMonotonicNs();
    if (!applyFrame(type)) break;
  }
  netLink.passEndNs = 0;
}

// The link on the status stream: on each change of state and once a second.
void tellLink() {
  if (!driverStatusOn()) return;
  const int state = listenState.connection;
  const bool changed = state != listenState.toldConnection;
  if (changed) {
    listenState.stateSince = driverStatusNow();
    if (state == LISTEN_GREETED) ++listenState.greetings;
  }
  if (!driverStatusTick() && !changed) return;
  listenState.toldConnection = state;
  // Not connected before its first greeting, it is still connecting.
  const bool lost = state == LISTEN_NOT_CONNECTED && listenState.greetings > 0;
  const char* word = state == LISTEN_GREETED ? "connected" : lost ? "lost" : "connecting";
  char peer[LISTEN_NAME_SIZE * 2];
  driverJsonText(listenState.name, peer, sizeof peer);
  const double ageMs =
      listenState.lastUpdateNs == 0 ? -1.0 : static_cast<double>(platMonotonicNs() - listenState.lastUpdateNs) / 1e6;
  char members[sizeof peer + 160];
  std::snprintf(members, sizeof members,
                ",\"peer\":\"%s:%d\",\"state\":\"%s\",\"since\":%.3f,\"reconnects\":%d,\"frame_age_ms\":%.3f", peer,
                listenState.port, word, listenState.stateSince,
                listenState.greetings > 1 ? listenState.greetings - 1 : 0, ageMs);
  driverStatusWrite("link", members);
}

}  // namespace

void listenerReset() {
  driverCloseSocket(&netLink.dataSocket);
  listenState = ListenState{};
}

int driverListenSetup(const char* modeArgs) {
  std::fputs("-=-=-= Listen driver -=-=-\n", stderr);
  int port = 0;
  const ModeWord words[] = {{listenState.name, sizeof listenState.name, nullptr}, {nullptr, 0, &port}};
  if (driverReadModeWords(modeArgs, words, 2) < 2 || port < 0 || port > PORT_MAX) {
    listenState.name[0] = '\0';
    return -1;
  }
  listenState.port = port;
  std::fprintf(stderr, "Listen to %s on port %d\n", listenState.name, listenState.port);
  return 0;
}

void driverListenLoop() {
  ZEV_driverReady();
  while (ZEV_driverGetOp() != DRIVER_OP_EXIT) {
    bool hostReleased = false;
    if (listenState.connection == LISTEN_NOT_CONNECTED) {
      hostReleased = attemptConnection();
    } else if (listenState.connection == LISTEN_AWAITING_GREETING) {
      awaitGreetingPass();
    }
    if (listenState.connection == LISTEN_GREETED) exchangeCycle();
    if (!hostReleased) ZEV_driverSendData();
    tellLink();
  }
  if (listenState.connection == LISTEN_GREETED) {
    driverBuildFrame(NET_MSG_EXIT, 0.0f, 0, LISTEN_EXIT_MSG_COUNT);
    (void)driverSendMsg(NET_ONE_FRAME, nullptr, 0);
  }
  driverListenClose();
  ZEV_driverExit();
  driverExitCleanup(EXIT_CODE_OK);
}

void driverListenResolve(int port, const char* name, PlatSocketAddress* address) {
  PlatHostEntry host{};
  if (name == nullptr || name[0] == '\0' || !platLookUpHost(name, &host)) {
    std::fputs("Can't find the server machine ", stderr);
    if (name != nullptr) std::fputs(name, stderr);
    std::fputs("!\n", stderr);
    driverExitCleanup(EXIT_CODE_LOOK_UP);
  }
  driverFillAddress(address, host, port);
  driverCreateDataSocket("Can't get socket");
}

int driverListenConnect(const PlatSocketAddress* address) {
  if (netLink.deadlineMs == 0) {
    if (!platSocketConnect(netLink.dataSocket, address)) {
      driverListenClose();
      return 0;
    }
    driverSetTcpOptions();
    return 1;
  }
  // A broadcaster near by answers within the tick; a connect still under
  // way is finished by the greeting's wait.
  int connected = platSocketConnectStart(netLink.dataSocket, address);
  if (connected == 0) connected = platSocketConnectDone(netLink.dataSocket, LISTEN_CONNECT_LOOK_MS);
  if (connected < 0) {
    driverListenClose();
    return 0;
  }
  listenState.connecting = connected == 0;
  if (connected == 1) driverSetTcpOptions();
  return 1;
}

int driverListenAwaitGreeting(int32_t socket, int ackFlag) {
  if (socket == -1) {
    driverListenClose();
    return 0;
  }
  if (listenState.connecting) {
    const int connected = platSocketConnectDone(socket, 0);
    if (connected < 0) {
      driverListenClose();
      return LISTEN_NOT_CONNECTED;
    }
    if (connected == 0) return LISTEN_AWAITING_GREETING;
    listenState.connecting = false;
    driverSetTcpOptions();
  }
  const int readable = platSocketWaitReadable(socket, 0);
  if (readable < 0) {
    driverListenClose();
    return 0;
  }
  if (readable == 0) return LISTEN_AWAITING_GREETING;
  if (ackFlag == 0) return LISTEN_GREETED;
  int type = 0;
  if (driverRecvMsg(NET_ONE_FRAME, &type, nullptr, 0) != 0 || type != NET_MSG_ACK) {
    driverListenClose();
    return LISTEN_NOT_CONNECTED;
  }
  return LISTEN_GREETED;
}

void driverListenClose() {
  driverCloseSocket(&netLink.dataSocket);
  listenState.connection = LISTEN_NOT_CONNECTED;
  listenState.connecting = false;
}

// ---- the mode's row

int driverListenModeSetup(int) {
  netLinkStart();
  // Words that do not convert, or do not fit, are refused rather than
  // leaving the loop to look for an empty name.
  if (driverListenSetup(kit.modeArgs) != 0) {
    std::fputs("Wrong args for listen driver\n", stderr);
    driverExitProcess(EXIT_CODE_WRONG_ARGS);
  }
  return 1;
}
