// The operation sets of BROADCAST (the test set's answers, with the writes
// batched for the listeners) and BROAD_LOCAL (the local set, whose accepted
// writes and hand-over also go to the listeners).
#include "ZEV/core/ops_test.h"
#include "ZEV/core/optable.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/net/transport.h"

int broadcastSetDofValue(int dof, float value) { return driverQueueDofValue(dof, value); }

int broadcastSetDofTime(int dof, float time) { return driverQueueDofTime(dof, time); }

// BROAD_LOCAL: the local operation, then, only when it accepted, the broadcast one.
int broadLocalSetDofValue(int dof, float value) {
  if (localSetDofValue(dof, value) == 0) return 0;
  return broadcastSetDofValue(dof, value) != 0 ? 1 : 0;
}

int broadLocalSetDofTime(int dof, float time) {
  if (localSetDofTime(dof, time) == 0) return 0;
  return broadcastSetDofTime(dof, time) != 0 ? 1 : 0;
}

int broadLocalSendData() {
  if (localSendData() == 0) return 0;
  return broadcastSendData() != 0 ? 1 : 0;
}

const DriverOperationTable driverBroadcastOps = {
    .getInfo = testGetInfo,
    .ready = testReady,
    .getOp = driverSharedGetOp,
    .getDofType = testGetDofType,
    .getDofActive = testGetDofActive,
    .getDofValue = testGetDofValue,
    .getDofTime = testGetDofTime,
    .setDofValue = broadcastSetDofValue,
    .setDofTime = broadcastSetDofTime,
    .initTime = testInitTime,
    .getTime = testGetTime,
    .sendData = broadcastSendData,
    .exit = driverSharedExit,
    .buffer = testBuffer,
    .commSetError = testCommSetError,
};

const DriverOperationTable driverBroadLocalOps = {
    .getInfo = localGetInfo,
    .ready = localReady,
    .getOp = driverSharedGetOp,
    .getDofType = localGetDofType,
    .getDofActive = localGetDofActive,
    .getDofValue = localGetDofValue,
    .getDofTime = localGetDofTime,
    .setDofValue = broadLocalSetDofValue,
    .setDofTime = broadLocalSetDofTime,
    .initTime = localInitTime,
    .getTime = localGetTime,
    .sendData = broadLocalSendData,
    .exit = driverSharedExit,
    .buffer = localBuffer,
    .commSetError = localCommSetError,
};
