// The TEST and TEST_SERVER modes (ops_test.cpp): the test operation set, of
// which the operation table's load-time content is made and which the
// hostless broadcaster borrows, and the two modes' parts of start-up,
// ZEV_driverGetOp and ZEV_driverExit.
#pragma once

#include "ZEV/core/optable.h"

extern const DriverOperationTable driverTestOps;

int testGetInfo(DriverInfo* info);
int testReady();
int testGetOp();
int testGetDofType(int dof);
int testGetDofActive(int dof);
int testGetDofValue(int dof, float* value);
int testGetDofTime(int dof, float* time);
int testSetDofValue(int dof, float value);
int testSetDofTime(int dof, float time);
void testInitTime(float startTime);
float testGetTime();
int testSendData();
int testBuffer(int dof);
int testCommSetError(int code, int flags);


int driverTestSetup(int displayFlag);
void driverTestEnter(const char* program);
int driverTestServerGetOp();
int driverTestServerExit();
