// The local operation set: the driver works against the host's arena.
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/optable.h"

const DriverOperationTable driverLocalOps = {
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
