// The client operation set (REMOTE_CLIENT): the device half of a remote
// driver. Until the forwarding over the network exists, the set holds the
// test operations, which print nothing outside the test modes.
#include "ZEV/runmodes.h"

const DriverOperationTable driverClientOps = {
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
