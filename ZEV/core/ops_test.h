// The test operations (ops_test.cpp) and the test set they make, of which
// the operation table's load-time content is made, which TEST installs and
// the hostless modes borrow answers from.
#pragma once

#include "ZEV/core/optable.h"

int driverTestGetInfo(DriverInfo* info);
int driverTestReady();
int driverTestGetOp();
int driverTestGetDofType(int dof);
int driverTestGetDofActive(int dof);
int driverTestGetDofValue(int dof, float* value);
int driverTestGetDofTime(int dof, float* time);
int driverTestSetDofValue(int dof, float value);
int driverTestSetDofTime(int dof, float time);
void driverTestInitTime(float startTime);
float driverTestGetTime();
int driverTestSendData();
int driverTestBuffer(int dof);
int driverTestCommSetError(int code, int flags);

// Slots 3 and 13 are the installer's.
inline constexpr DriverOperationTable driverTestOps = {
    .getInfo = driverTestGetInfo,
    .ready = driverTestReady,
    .getDofType = driverTestGetDofType,
    .getDofActive = driverTestGetDofActive,
    .getDofValue = driverTestGetDofValue,
    .getDofTime = driverTestGetDofTime,
    .setDofValue = driverTestSetDofValue,
    .setDofTime = driverTestSetDofTime,
    .initTime = driverTestInitTime,
    .getTime = driverTestGetTime,
    .sendData = driverTestSendData,
    .buffer = driverTestBuffer,
    .commSetError = driverTestCommSetError,
};
