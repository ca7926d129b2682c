// The TEST and TEST_SERVER modes (ops_test.cpp): the test operation set, of
// which the operation table's load-time content is made and which the
// hostless broadcaster borrows, and the two modes' parts of start-up,
// ZEV_driverGetOp and ZEV_driverExit.
#pragma once

#include "ZEV/core/optable.h"

extern const DriverOperationTable driverTestOps;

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


int driverTestSetup(int displayFlag);
void driverTestEnter(const char* program);
int driverTestServerGetOp();
int driverTestServerExit();
