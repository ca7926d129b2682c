// The device-side half of a remote driver: its set-up connects back to the
// server that launched it, greets it and takes the cus data as its standard
// input. Its operation set is ops_client.cpp.
#include <cstdio>
#include <cstdlib>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/processexit.h"
#include "ZEV/net/modewords.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/transport.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace {

constexpr int CLIENT_WORDS = 3;
constexpr size_t MACHINE_WORD_SIZE = 256;  // machine names up to 255 characters
constexpr size_t PROTOCOL_WORD_SIZE = 32;
constexpr int PORT_LAST = 65535;

[[noreturn]] void cusDataFailed(const char* message) {
  std::fputs(message, stderr);
  driverExitCleanup(EXIT_CODE_CLIENT);
}

// The CUSDATA frame and the bytes after it; its count comes from the peer
// and is bounded before anything is allocated.
void receiveCusData() {
  const int type = driverAwaitFrame();
  const int count = driverReceivedCount();
  if (type != NET_MSG_CUSDATA || count < 0 || count > CUS_DATA_LIMIT) cusDataFailed("Client expected cus data !\n");
  if (count == 0) {
    if (kit.remoteDebug != 0) std::fputs("NO cus data for this driver !\n", stderr);
    return;
  }
  cusTransfer.buffer = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(count), 1));
  if (cusTransfer.buffer == nullptr) cusDataFailed("Client couldn't reopen input for cus file !\n");
  // Cut-short data would be read as the whole: the connection is given up.
  if (driverRecvMsg(NET_RAW, nullptr, cusTransfer.buffer, count) != 0) cusDataFailed("Client expected cus data !\n");
  cusTransfer.size = count;
  if (driverCusToInput() == nullptr) cusDataFailed("Client couldn't reopen input for cus file !\n");
  if (kit.remoteDebug != 0) std::fprintf(stderr, "Received %d bytes of cusdata (DEBUG)\n", count);
}

}  // namespace

int driverClientSetup(const char* modeArgs, int displayFlag) {
  char serverName[MACHINE_WORD_SIZE];
  int port = 0;
  char protocol[PROTOCOL_WORD_SIZE];  // read and not used: the link is TCP
  const ModeWord wanted[CLIENT_WORDS] = {
      {serverName, sizeof serverName, nullptr},
      {nullptr, 0, &port},
      {protocol, sizeof protocol, nullptr},
  };
  if (driverReadModeWords(modeArgs, wanted, CLIENT_WORDS) < CLIENT_WORDS || port < 0 || port > PORT_LAST) {
    std::fputs("Wrong args for client driver\n", stderr);
    driverExitProcess(EXIT_CODE_WRONG_ARGS);
  }
  DriverInfo& info = driverInfo();
  driverCopyField(info.hostMachine, sizeof info.hostMachine, serverName);
  return driverClientConnect(port, serverName, stderr, displayFlag == 1, true);
}

int driverRemoteClientSetup(int displayFlag) {
  netLinkStart();
  return driverClientSetup(kit.modeArgs, displayFlag);
}

int driverClientConnect(int port, const char* serverName, std::FILE* errors, bool display, bool ack) {
  PlatHostEntry server{};
  if (!platLookUpHost(serverName, &server)) {
    std::fputs("Driver client can't find the server machine !!\n", errors);
    driverExitCleanup(EXIT_CODE_LOOK_UP);
  }
  PlatSocketAddress address{};
  driverFillAddress(&address, server, port);
  driverCreateDataSocket("Client can't get socket");
  if (!platSocketConnect(netLink.dataSocket, &address)) {
    std::perror("Client error trying to connect socket to server");
    driverExitCleanup(EXIT_CODE_CLIENT);
  }
  if (ack) driverSendFrame(NET_MSG_ACK, 0.0f, 0, 0);
  remoteLinkUp(serverName, port);
  if (display) platPutEnv("DISPLAY =:0.0");
  driverCusClear();
  receiveCusData();
  return 1;
}

const char* driverCusToInput() {
  if (cusTransfer.path[0] != '\0') return cusTransfer.path;
  char path[CUS_PATH_SIZE];
  if (!platMakeTempFile(path, sizeof path)) return nullptr;
  std::FILE* file = platFopen(path, "wb");
  if (file == nullptr) {
    platRemove(path);
    std::fputs("Client couldn't open temporary cus file\n", stderr);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(cusTransfer.size);
  const size_t written = std::fwrite(cusTransfer.buffer, 1, size, file);
  if (std::fclose(file) != 0 || written != size) {
    platRemove(path);
    std::fputs("Could not write cus temp file on client\n", stderr);
    return nullptr;
  }
  std::FILE* input = std::freopen(path, "rb", stdin);
  // The open stream keeps the data, so the name goes at once: however the
  // process ends, no file is left behind.
  platRemove(path);
  if (input == nullptr) {
    std::fputs("Could not reopen stdin on client !\n", stderr);
    return nullptr;
  }
  cusTransfer.input = input;
  driverCopyField(cusTransfer.path, sizeof cusTransfer.path, path);
  return cusTransfer.path;
}
