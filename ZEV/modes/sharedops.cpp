// The shared operations of slots 3 and 13: the installer puts these two into
// every run mode's set, and each hands over to its mode's part from the
// modes table. The
// mode is read at each call, since start-up may move it on (TEST runs as
// TEST_SERVER once started).
#include "ZEV/core/kitbase.h"
#include "ZEV/core/optable.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/hostlink/hostlink.h"

int driverSharedGetOp() {
  if (hostLink.freeRun != 0 && hostLink.freeRunRate != 0.0f) driverFreeRunPace();
  return driverRunModeRow(kit.runMode).getOp();
}

int driverSharedExit() { return driverRunModeRow(kit.runMode).exit(); }
