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
    testGetInfo,          // 1 ZEV_driverGetInfo
    testReady,            // 2 ZEV_driverReady
    driverSharedGetOp,    // 3 ZEV_driverGetOp
    testGetDofType,       // 4 ZEV_driverGetDofType
    testGetDofActive,     // 5 ZEV_driverGetDofActive
    testGetDofValue,      // 6 ZEV_driverGetDofValue
    testGetDofTime,       // 7 ZEV_driverGetDofTime
    broadcastSetDofValue, // 8 ZEV_driverSetDofValue
    broadcastSetDofTime,  // 9 ZEV_driverSetDofTime
    testInitTime,         // 10 ZEV_driverInitTime
    testGetTime,          // 11 ZEV_driverGetTime
    broadcastSendData,    // 12 ZEV_driverSendData
    driverSharedExit,     // 13 ZEV_driverExit
    testBuffer,           // 14 ZEV_driverBuffer
    testCommSetError,     // 15 ov_commSetError
};

const DriverOperationTable driverBroadLocalOps = {
    localGetInfo,          // 1 ZEV_driverGetInfo
    localReady,            // 2 ZEV_driverReady
    driverSharedGetOp,     // 3 ZEV_driverGetOp
    localGetDofType,       // 4 ZEV_driverGetDofType
    localGetDofActive,     // 5 ZEV_driverGetDofActive
    localGetDofValue,      // 6 ZEV_driverGetDofValue
    localGetDofTime,       // 7 ZEV_driverGetDofTime
    broadLocalSetDofValue, // 8 ZEV_driverSetDofValue
    broadLocalSetDofTime,  // 9 ZEV_driverSetDofTime
    localInitTime,         // 10 ZEV_driverInitTime
    localGetTime,          // 11 ZEV_driverGetTime
    broadLocalSendData,    // 12 ZEV_driverSendData
    driverSharedExit,      // 13 ZEV_driverExit
    localBuffer,           // 14 ZEV_driverBuffer
    localCommSetError,     // 15 ov_commSetError
};
