// The operation table, its load-time content and the fifteen public kit
// operations, each of which dispatches through its slot.
#include "ZEV/core/optable.h"

#include <cstring>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/ops_test.h"
#include "ZEV/core/report.h"

// Forwards each public kit call through a function pointer in driverOps, so replacing the table's
// content changes the behaviour without touching a caller. The forwarders don't test their
// pointer, so a replacement table needs every slot filled. The test operations read opSetInstalled
// to decide whether to warn, and opSetMode to decide whether to trace. They also index the names
// below by slot number minus one, so slot 2 prints entry 1, "ZEV_driverReady", and the order must
// match theirs.
const char* const driverOpNames[DRIVER_OP_SLOTS] = {
    "ZEV_driverGetInfo",     "ZEV_driverReady",       "ZEV_driverGetOp",     "ZEV_driverGetDofType",
    "ZEV_driverGetDofActive", "ZEV_driverGetDofValue", "ZEV_driverGetDofTime", "ZEV_driverSetDofValue",
    "ZEV_driverSetDofTime",  "ZEV_driverInitTime",    "ZEV_driverGetTime",   "ZEV_driverSendData",
    "ZEV_driverExit",        "ZEV_driverBuffer",      "ov_commSetError",
};

namespace {

// Until start-up installs a set, every call works with its test result and
// warns; only the exit is silent, so a failed start-up can still end.
constexpr DriverOperationTable loadTimeOps() {
  // The test set leaves getOp and exit null; both are filled here because a call through a null
  // slot would crash.
  DriverOperationTable ops = driverTestOps;
  ops.getOp = driverTestGetOp;
  ops.exit = driverExitBeforeInstall;
  return ops;
}
constexpr DriverOperationTable LOAD_TIME_OPS = loadTimeOps();

}  // namespace

// Copied from a compile-time constant, so the slots are already valid when static constructors in
// other files run.
DriverOperationTable driverOps = LOAD_TIME_OPS;
int opSetInstalled = 0;
// With STANDARD here, calls before installation warn but print no trace line.
int opSetMode = STANDARD;

void driverOpsReset() {
  driverOps = LOAD_TIME_OPS;
  opSetInstalled = 0;
  opSetMode = STANDARD;
}

int driverExitBeforeInstall() { return 0; }

void driverDefaultInfo(DriverInfo* info) {
  if (info == nullptr) return;
  // Cleared first because driverCopyField writes nothing beyond the terminator; fields not named
  // below stay zero.
  std::memset(info, 0, sizeof(DriverInfo));
  driverCopyField(info->kitVersion, sizeof info->kitVersion, "UNKNOWN - not initialised");
  driverCopyField(info->hostMachine, sizeof info->hostMachine,
            "UNKNOWN | host machine: the driver kit was not started");
  driverCopyField(info->driverMachine, sizeof info->driverMachine,
            "UNKNOWN | driver machine: the driver kit was not started");
  driverCopyField(info->takeDirectory, sizeof info->takeDirectory,
            "UNKNOWN | take directory: no take was requested");
}

int ZEV_driverGetInfo(DriverInfo* info) { return driverOps.getInfo(info); }
int ZEV_driverReady() { return driverOps.ready(); }
int ZEV_driverGetOp() { return driverOps.getOp(); }
int ZEV_driverGetDofType(int dof) { return driverOps.getDofType(dof); }
int ZEV_driverGetDofActive(int dof) { return driverOps.getDofActive(dof); }
int ZEV_driverGetDofValue(int dof, float* value) { return driverOps.getDofValue(dof, value); }
int ZEV_driverGetDofTime(int dof, float* time) { return driverOps.getDofTime(dof, time); }
int ZEV_driverSetDofValue(int dof, float value) { return driverOps.setDofValue(dof, value); }
int ZEV_driverSetDofTime(int dof, float time) { return driverOps.setDofTime(dof, time); }
void ZEV_driverInitTime(float startTime) { driverOps.initTime(startTime); }
float ZEV_driverGetTime() { return driverOps.getTime(); }
int ZEV_driverSendData() { return driverOps.sendData(); }
int ZEV_driverExit() { return driverOps.exit(); }
int ZEV_driverBuffer(int dof) { return driverOps.buffer(dof); }
int ov_commSetError(int code, int flags) { return driverOps.commSetError(code, flags); }

// Before installation this reaches driverTestCommSetError, which returns 1 without any host.
int driverReportError(int code, int flags) { return driverOps.commSetError(code, flags); }
