// The TEST and TEST_SERVER modes: a server without a host still records
// its takes, so its test SendData numbers the samples of a running take;
// and the two modes' parts of start-up, ZEV_driverGetOp and ZEV_driverExit.
#include "ZEV/modes/testmodes.h"

#include <cstdio>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/ops_test.h"
#include "ZEV/core/processexit.h"
#include "ZEV/take/chn_take.h"

namespace {

int testServerSendData() {
  const int result = driverTestSendData();
  TakeContext* take = takeState.takeContext;
  if (takeIsRecording(take)) takeSetCounters(take, -1);
  return result;
}

constexpr DriverOperationTable testServerOps() {
  DriverOperationTable ops = driverTestOps;
  ops.sendData = testServerSendData;
  return ops;
}

}  // namespace

const DriverOperationTable driverTestServerOps = testServerOps();

int driverTestSetup(int) {
  std::fputs("General test mode\n", stderr);
  return 1;
}

// The shared GetOp and Exit take their server paths from here on, while the
// test set, installed for TEST, prints without the "SERVER " prefix.
void driverTestEnter(const char*) { kit.runMode = TEST_SERVER; }

int driverTestServerGetOp() {
  std::fputs("Server called ZEV_driverGetOp\n", stderr);
  return DRIVER_OP_NONE;
}

int driverTestServerExit() {
  TakeContext* take = takeState.takeContext;
  if (takeIsRecording(take)) takeStop(take);
  std::fputs("Server called ZEV_driverExit\n", stderr);
  driverNetStop();
  return 1;
}
