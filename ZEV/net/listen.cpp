// The listener: set-up, the loop with its connection states, back-off and
// host-release rules, resolving, connecting, the greeting and closing.
#include "ZEV/net/listen.h"

#include <cstdio>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/processexit.h"
#include "ZEV/exitcodes.h"
#include "ZEV/net/modewords.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/transport.h"

ListenState listenState;

namespace {

constexpr int LISTEN_BACK_OFF_PASSES = 10;  // attempts come every eleventh pass
// The message count of the EXIT frame a listener sends when its host ends it.
constexpr int LISTEN_EXIT_MSG_COUNT = 99;
constexpr int PORT_MAX = 65535;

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
  int greeting = 0;
  while ((greeting = driverListenAwaitGreeting(netLink.dataSocket, 1)) == LISTEN_AWAITING_GREETING) {
    driverSleepTicks(1);
  }
  listenState.connection = greeting;
  return true;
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
      if (driverBatchReceive(type, value, dof, count) != 0) driverListenClose();
      return true;
    }
    case NET_MSG_EXIT:
      driverListenClose();
      return false;
    case NET_MSG_UPDATE:
      return false;
    default:
      std::fprintf(stderr, "Got an invalid %d\n", type);
      return true;
  }
}

// State 2: the PING the broadcaster's poll waits for, then its cycle.
void exchangeCycle() {
  driverBuildFrame(NET_MSG_PING, 0.0f, 0, 0);
  if (driverSendMsg(NET_ONE_FRAME, nullptr, 0) != 0) {
    driverListenClose();
    return;
  }
  while (listenState.connection == LISTEN_GREETED) {
    int type = 0;
    if (driverRecvMsg(NET_ONE_FRAME, &type, nullptr, 0) != 0) {
      driverListenClose();
      return;
    }
    if (!applyFrame(type)) return;
  }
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
    if (listenState.connection == LISTEN_NOT_CONNECTED) hostReleased = attemptConnection();
    if (listenState.connection == LISTEN_GREETED) exchangeCycle();
    if (!hostReleased) ZEV_driverSendData();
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
  if (!platSocketConnect(netLink.dataSocket, address)) {
    driverListenClose();
    return 0;
  }
  driverSetTcpOptions();
  return 1;
}

int driverListenAwaitGreeting(int32_t socket, int ackFlag) {
  if (socket == -1) {
    driverListenClose();
    return 0;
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
