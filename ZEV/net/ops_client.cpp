// The remote client's operation set: every kit call becomes frames to the
// server. Writes wait in the batches until ZEV_driverSendData; only calls
// that return data wait for an answer. Also the client's parts of the shared
// ZEV_driverGetOp and ZEV_driverExit.
#include <cstdio>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/optable.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/transport.h"

namespace {

float receivedValue() {
  float value = 0.0f;
  driverReadFrame(nullptr, &value, nullptr, nullptr);
  return value;
}

// Sends a request and waits for its answer: whether the answer has the type.
bool request(int type, float value, int dof) {
  driverSendFrame(type, value, dof, 0);
  return driverAwaitFrame() == type;
}

int clientGetInfo(DriverInfo* info) {
  if (info == nullptr) return 0;
  driverSendFrame(NET_MSG_INFO, 0.0f, 0, 0);
  int type = NET_NO_TYPE;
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
  const int type = driverAwaitFrame();
  if (type != NET_MSG_GETDOFTYPE) std::fprintf(stderr, "Remote driver client expected GETDOFTYPE(%d) !\n", type);
  return driverReceivedCount();
}

int clientGetDofActive(int dof) {
  driverSendFrame(NET_MSG_GETDOFACTIVE, 0.0f, dof, 0);
  const int type = driverAwaitFrame();
  if (type != NET_MSG_GETDOFACTIVE) std::fprintf(stderr, "Remote driver client expected GETDOFACTIVE(%d)!\n", type);
  return driverReceivedCount();
}

int clientGetDofValue(int dof, float* value) {
  if (!request(NET_MSG_GETDOFVALUE, 0.0f, dof)) std::fputs("Remote driver client expected GETDOFVALUE !\n", stderr);
  if (value != nullptr) *value = receivedValue();
  return driverReceivedCount();
}

int clientGetDofTime(int dof, float* time) {
  if (!request(NET_MSG_GETDOFTIME, 0.0f, dof)) std::fputs("Remote driver client expected GETDOFTIME !\n", stderr);
  if (time != nullptr) *time = receivedValue();
  return driverReceivedCount();
}


void clientInitTime(float startTime) { driverSendFrame(NET_MSG_INITTIME, startTime, 0, 0); }

float clientGetTime() {
  if (!request(NET_MSG_GET_TIME, 0.0f, 0)) std::fputs("Remote driver client expected GET_TIME !\n", stderr);
  return receivedValue();
}

// The cycle's writes, a transfer per batch and then UPDATE, go out in one
// send: the server reads the same bytes as from three.
int clientSendData() {
  driverSendCycle();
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

}  // namespace

// Receives one frame into the receive frame; its type, or NET_NO_TYPE.
int driverAwaitFrame() {
  int type = NET_NO_TYPE;
  if (driverRecvMsg(NET_ONE_FRAME, &type, nullptr, 0) != 0) return NET_NO_TYPE;
  remoteLinkFrame();
  return type;
}

// The answer's fields are read from the receive frame even when the answer
// was wrong or missing.
int driverReceivedCount() {
  int count = 0;
  driverReadFrame(nullptr, nullptr, nullptr, &count);
  return count;
}

const DriverOperationTable driverClientOps = {
    .getInfo = clientGetInfo,
    .ready = clientReady,
    .getDofType = clientGetDofType,
    .getDofActive = clientGetDofActive,
    .getDofValue = clientGetDofValue,
    .getDofTime = clientGetDofTime,
    .setDofValue = driverQueueDofValue,
    .setDofTime = driverQueueDofTime,
    .initTime = clientInitTime,
    .getTime = clientGetTime,
    .sendData = clientSendData,
    .buffer = clientBuffer,
    .commSetError = clientCommSetError,
};

int driverClientGetOp() {
  if (!netLink.getOpSent) {
    netLink.getOpSent = true;
    driverSendFrame(NET_MSG_GETOP, 0.0f, 0, 0);
  }
  // A lost connection or a wrong frame ends the driver's loop.
  const int type = driverAwaitFrame();
  if (type == NET_NO_TYPE) remoteLinkLost();
  if (type != NET_MSG_GETOP) return DRIVER_OP_EXIT;
  return driverReceivedCount();
}

int driverClientExit() {
  driverSendFrame(NET_MSG_EXIT, 0.0f, 0, 0);
  driverNetCleanup();
  return 1;
}
