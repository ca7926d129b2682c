// The broadcast operation sets: BROADCAST (no host) and BROAD_LOCAL (a local
// driver that also broadcasts). Until the broadcaster exists, BROADCAST holds
// the test operations and BROAD_LOCAL the local ones.
#include "ZEV/hostlink.h"
#include "ZEV/runmodes.h"

const DriverOperationTable driverBroadcastOps = {
    testGetInfo,       // 1 ZEV_driverGetInfo
    testReady,         // 2 ZEV_driverReady
    driverSharedGetOp, // 3 ZEV_driverGetOp
    testGetDofType,    // 4 ZEV_driverGetDofType
    testGetDofActive,  // 5 ZEV_driverGetDofActive
    testGetDofValue,   // 6 ZEV_driverGetDofValue
    testGetDofTime,    // 7 ZEV_driverGetDofTime
    testSetDofValue,   // 8 ZEV_driverSetDofValue
    testSetDofTime,    // 9 ZEV_driverSetDofTime
    testInitTime,      // 10 ZEV_driverInitTime
    testGetTime,       // 11 ZEV_driverGetTime
    testSendData,      // 12 ZEV_driverSendData
    driverSharedExit,  // 13 ZEV_driverExit
    testBuffer,        // 14 ZEV_driverBuffer
    testCommSetError,  // 15 ov_commSetError
};

const DriverOperationTable driverBroadLocalOps = {
    localGetInfo,      // 1 ZEV_driverGetInfo
    localReady,        // 2 ZEV_driverReady
    driverSharedGetOp, // 3 ZEV_driverGetOp
    localGetDofType,   // 4 ZEV_driverGetDofType
    localGetDofActive, // 5 ZEV_driverGetDofActive
    localGetDofValue,  // 6 ZEV_driverGetDofValue
    localGetDofTime,   // 7 ZEV_driverGetDofTime
    localSetDofValue,  // 8 ZEV_driverSetDofValue
    localSetDofTime,   // 9 ZEV_driverSetDofTime
    localInitTime,     // 10 ZEV_driverInitTime
    localGetTime,      // 11 ZEV_driverGetTime
    localSendData,     // 12 ZEV_driverSendData
    driverSharedExit,  // 13 ZEV_driverExit
    localBuffer,       // 14 ZEV_driverBuffer
    localCommSetError, // 15 ov_commSetError
};
