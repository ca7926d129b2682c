// Compiles as the driver's sources do: the kit's public face and the
// driver's own headers are there.
#include "ZEV/errors.h"
#include "ZEV/exitcodes.h"
#include "ZEV/zev.h"
#include "driver/comm.h"
#include "driver/scaling.h"

int layerDriverFace() { return ZEV_driverGetOp() + ERROR_SET_DOF + EXIT_CODE_OK + TRACKER_WORD_COUNT; }
