// The device-side half of a remote driver: it connects back to the server
// that launched it, greets it, takes the cus data as its standard input, and
// its operation set turns every kit call into frames to the server. Writes
// wait in the batches until ZEV_driverSendData; only calls that return data
// wait for an answer.
#include <cstdio>
#include <cstdlib>

#include "ZEV/kitbase.h"
#include "ZEV/net/modewords.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/transport.h"
#include "ZEV/optable.h"
#include "ZEV/processexit.h"
#include "ZEV/runmodes.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace {

constexpr int CLIENT_WORDS = 3;
constexpr size_t MACHINE_WORD_SIZE = 256;  // machine names up to 255 characters
constexpr size_t PROTOCOL_WORD_SIZE = 32;
constexpr int PORT_LAST = 65535;
constexpr int NO_TYPE = -1;  // what a failed receive reports as the answer's type

// Receives one frame into the receive frame; its type, or NO_TYPE.
int awaitFrame() {
  int type = NO_TYPE;
  if (driverRecvMsg(NET_ONE_FRAME, &type, nullptr, 0) != 0) return NO_TYPE;
  return type;
}

// The answer's fields are read from the receive frame even when the answer
// was wrong or missing.
int receivedCount() {
  int count = 0;
  driverReadFrame(nullptr, nullptr, nullptr, &count);
  return count;
}

float receivedValue() {
  float value = 0.0f;
  driverReadFrame(nullptr, &value, nullptr, nullptr);
  return value;
}

// Sends a request and waits for its answer: whether the answer has the type.
bool request(int type, float value, int dof) {
  driverSendFrame(type, value, dof, 0);
  return awaitFrame() == type;
}

int clientGetInfo(DriverInfo* info) {
  if (info == nullptr) return 0;
  driverSendFrame(NET_MSG_INFO, 0.0f, 0, 0);
  int type = NO_TYPE;
  if (driverRecvMsg(NET_INFO_BLOCK, &type, info, 0) != 0 || type != NET_TYPE_INFO_BLOCK) {
    std::fputs("Remote driver client expected INFO !\n", stderr);
    driverDefaultInfo(info);
    return 0;
  }
  // The driver runs here, not where the server runs.
  driverCopyField(info->driverMachine, sizeof info->driverMachine, driverInfo().driverMachine);
  return 1;
}

int clientReady() { return 1; }

int clientGetDofType(int dof) {
  driverSendFrame(NET_MSG_GETDOFTYPE, 0.0f, dof, 0);
  const int type = awaitFrame();
  if (type != NET_MSG_GETDOFTYPE) std::fprintf(stderr, "Remote driver client expected GETDOFTYPE(%d) !\n", type);
  return receivedCount();
}

int clientGetDofActive(int dof) {
  driverSendFrame(NET_MSG_GETDOFACTIVE, 0.0f, dof, 0);
  const int type = awaitFrame();
  if (type != NET_MSG_GETDOFACTIVE) std::fprintf(stderr, "Remote driver client expected GETDOFACTIVE(%d)!\n", type);
  return receivedCount();
}

int clientGetDofValue(int dof, float* value) {
  if (!request(NET_MSG_GETDOFVALUE, 0.0f, dof)) std::fputs("Remote driver client expected GETDOFVALUE !\n", stderr);
  if (value != nullptr) *value = receivedValue();
  return receivedCount();
}

int clientGetDofTime(int dof, float* time) {
  if (!request(NET_MSG_GETDOFTIME, 0.0f, dof)) std::fputs("Remote driver client expected GETDOFTIME !\n", stderr);
  if (time != nullptr) *time = receivedValue();
  return receivedCount();
}


void clientInitTime(float startTime) { driverSendFrame(NET_MSG_INITTIME, startTime, 0, 0); }

float clientGetTime() {
  if (!request(NET_MSG_GET_TIME, 0.0f, 0)) std::fputs("Remote driver client expected GET_TIME !\n", stderr);
  return receivedValue();
}

// The cycle's writes go out as one transfer per batch, then UPDATE.
int clientSendData() {
  driverBatchFlush(netLink.valueBatch);
  driverBatchFlush(netLink.timeBatch);
  driverSendFrame(NET_MSG_UPDATE, 0.0f, 0, 0);
  return 1;
}

int clientBuffer(int dof) {
  driverSendFrame(NET_MSG_BUFFER, 0.0f, dof, 0);
  return 1;
}

// The flags travel in msgDof, cut to 16 bits.
int clientCommSetError(int code, int flags) {
  driverSendFrame(NET_MSG_DRV_ERROR, 0.0f, flags, code);
  return 1;
}

[[noreturn]] void cusDataFailed(const char* message) {
  std::fputs(message, stderr);
  driverExitCleanup(REMOTE_EXIT_CLIENT);
}

// The CUSDATA frame and the bytes after it; its count comes from the peer
// and is bounded before anything is allocated.
void receiveCusData() {
  const int type = awaitFrame();
  const int count = receivedCount();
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

const DriverOperationTable driverClientOps = {
    clientGetInfo,      // 1 ZEV_driverGetInfo
    clientReady,        // 2 ZEV_driverReady
    driverSharedGetOp,  // 3 ZEV_driverGetOp
    clientGetDofType,   // 4 ZEV_driverGetDofType
    clientGetDofActive, // 5 ZEV_driverGetDofActive
    clientGetDofValue,  // 6 ZEV_driverGetDofValue
    clientGetDofTime,   // 7 ZEV_driverGetDofTime
    driverQueueDofValue, // 8 ZEV_driverSetDofValue
    driverQueueDofTime,  // 9 ZEV_driverSetDofTime
    clientInitTime,     // 10 ZEV_driverInitTime
    clientGetTime,      // 11 ZEV_driverGetTime
    clientSendData,     // 12 ZEV_driverSendData
    driverSharedExit,   // 13 ZEV_driverExit
    clientBuffer,       // 14 ZEV_driverBuffer
    clientCommSetError, // 15 ov_commSetError
};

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
    driverExitProcess(REMOTE_EXIT_WRONG_ARGS);
  }
  DriverInfo& info = driverInfo();
  driverCopyField(info.hostMachine, sizeof info.hostMachine, serverName);
  return driverClientConnect(port, serverName, stderr, displayFlag == 1, true);
}

int driverRemoteClientSetup(int displayFlag) { return driverClientSetup(kit.modeArgs, displayFlag); }

int driverClientConnect(int port, const char* serverName, std::FILE* errors, bool display, bool ack) {
  PlatHostEntry server{};
  if (!platLookUpHost(serverName, &server)) {
    std::fputs("Driver client can't find the server machine !!\n", errors);
    driverExitCleanup(REMOTE_EXIT_LOOK_UP);
  }
  PlatSocketAddress address{};
  driverFillAddress(&address, server, port);
  driverCreateDataSocket("Client can't get socket");
  if (!platSocketConnect(netLink.dataSocket, &address)) {
    std::perror("Client error trying to connect socket to server");
    driverExitCleanup(REMOTE_EXIT_CLIENT);
  }
  if (ack) driverSendFrame(NET_MSG_ACK, 0.0f, 0, 0);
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

int driverClientGetOp() {
  if (!netLink.getOpSent) {
    netLink.getOpSent = true;
    driverSendFrame(NET_MSG_GETOP, 0.0f, 0, 0);
  }
  // A lost connection or a wrong frame ends the driver's loop.
  if (awaitFrame() != NET_MSG_GETOP) return DRIVER_OP_EXIT;
  return receivedCount();
}

int driverClientExit() {
  driverSendFrame(NET_MSG_EXIT, 0.0f, 0, 0);
  driverNetCleanup();
  return 1;
}
