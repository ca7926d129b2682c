// The local operation set: the driver works against the host's arena.
#include "ZEV/core/optable.h"
#include "ZEV/hostlink/hostlink.h"

// Binds each operation slot to the function that works on hostLink; getOp and exit have no slot
// because those calls are shared between modes. The extern declaration in hostlink.h gives this
// const table external linkage, so that include must stay.
const DriverOperationTable driverLocalOps = {
    .getInfo = driverLocalGetInfo,
    .ready = driverLocalReady,
    .getDofType = driverLocalGetDofType,
    .getDofActive = driverLocalGetDofActive,
    .getDofValue = driverLocalGetDofValue,
    .getDofTime = driverLocalGetDofTime,
    .setDofValue = driverLocalSetDofValue,
    .setDofTime = driverLocalSetDofTime,
    .initTime = driverLocalInitTime,
    .getTime = driverLocalGetTime,
    .sendData = driverLocalSendData,
    .buffer = driverLocalBuffer,
    .commSetError = driverLocalCommSetError,
};
