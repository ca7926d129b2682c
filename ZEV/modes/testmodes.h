// The TEST and TEST_SERVER modes (testmodes.cpp): the server's operation
// set, and the two modes' parts of start-up, ZEV_driverGetOp and
// ZEV_driverExit. TEST installs the test set of the core as it is.
#pragma once

#include "ZEV/core/optable.h"

// The test set, whose SendData also numbers the samples of a running take.
extern const DriverOperationTable driverTestServerOps;

int driverTestSetup(int displayFlag);
void driverTestEnter(const char* program);
int driverTestServerGetOp();
int driverTestServerExit();
