// The operation sets of BROADCAST (the test set's answers, with the writes
// batched for the listeners) and BROAD_LOCAL (the local set, whose accepted
// writes and hand-over also go to the listeners).
#include "ZEV/core/ops_test.h"
#include "ZEV/core/optable.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/net/transport.h"

int driverBroadcastSetDofValue(int dof, float value) { return driverQueueDofValue(dof, value); }

int driverBroadcastSetDofTime(int dof, float time) { return driverQueueDofTime(dof, time); }

// BROAD_LOCAL: the local operation, then, only when it accepted, the broadcast one.
int driverBroadLocalSetDofValue(int dof, float value) {
  if (driverLocalSetDofValue(dof, value) == 0) return 0;
  return driverBroadcastSetDofValue(dof, value) != 0 ? 1 : 0;
}

int driverBroadLocalSetDofTime(int dof, float time) {
  if (driverLocalSetDofTime(dof, time) == 0) return 0;
  return driverBroadcastSetDofTime(dof, time) != 0 ? 1 : 0;
}

int driverBroadLocalSendData() {
  if (driverLocalSendData() == 0) return 0;
  return driverBroadcastSendData() != 0 ? 1 : 0;
}

namespace {

// The test set's answers, with the writes and the hand-over the listeners'.
constexpr DriverOperationTable broadcastOps() {
  DriverOperationTable ops = driverTestOps;
  ops.setDofValue = driverBroadcastSetDofValue;
  ops.setDofTime = driverBroadcastSetDofTime;
  ops.sendData = driverBroadcastSendData;
  return ops;
}

}  // namespace

const DriverOperationTable driverBroadcastOps = broadcastOps();

const DriverOperationTable driverBroadLocalOps = {
    .getInfo = driverLocalGetInfo,
    .ready = driverLocalReady,
    .getDofType = driverLocalGetDofType,
    .getDofActive = driverLocalGetDofActive,
    .getDofValue = driverLocalGetDofValue,
    .getDofTime = driverLocalGetDofTime,
    .setDofValue = driverBroadLocalSetDofValue,
    .setDofTime = driverBroadLocalSetDofTime,
    .initTime = driverLocalInitTime,
    .getTime = driverLocalGetTime,
    .sendData = driverBroadLocalSendData,
    .buffer = driverLocalBuffer,
    .commSetError = driverLocalCommSetError,
};
