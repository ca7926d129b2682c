// The local operation set: the driver works against the host's arena.
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/optable.h"

const DriverOperationTable driverLocalOps = {
    .getInfo = localGetInfo,
    .ready = localReady,
    .getOp = driverSharedGetOp,
    .getDofType = localGetDofType,
    .getDofActive = localGetDofActive,
    .getDofValue = localGetDofValue,
    .getDofTime = localGetDofTime,
    .setDofValue = localSetDofValue,
    .setDofTime = localSetDofTime,
    .initTime = localInitTime,
    .getTime = localGetTime,
    .sendData = localSendData,
    .exit = driverSharedExit,
    .buffer = localBuffer,
    .commSetError = localCommSetError,
};
