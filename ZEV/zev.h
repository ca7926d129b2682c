// The driver kit's public interface: what a channel driver program sees.
// A driver calls ZEV_driverInit first, ZEV_driverReady once, then per cycle
// ZEV_driverGetOp, its DOF operations and ZEV_driverSendData, until
// ZEV_driverGetOp returns DRIVER_OP_EXIT; then ZEV_driverExit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZEV/errors.h"  // the flags and codes of error reports

// Run modes, as named on the command line after "-mode".
enum RunMode : int {
  STANDARD = 0,
  LOCAL_SERVER = 1,
  REMOTE_CLIENT = 2,
  BROADCAST = 3,
  LISTEN = 4,
  STANDALONE = 5,
  TEST_SERVER = 6,
  TEST = 7,
  DEBUG = 8,
  BROAD_LOCAL = 9,
};

// Results of ZEV_driverGetOp.
constexpr int DRIVER_OP_NONE = 0;
constexpr int DRIVER_OP_RUN = 1;
constexpr int DRIVER_OP_RECORD = 2;
constexpr int DRIVER_OP_STOP = 3;
constexpr int DRIVER_OP_EXIT = 4;

// DOF types, set by the host.
constexpr int DOF_INPUT = 1;
constexpr int DOF_OUTPUT = 2;

// What the kit knows about the driver; also the network's INFO block, so the
// layout is fixed to the byte.
struct DriverInfo {
  int32_t pacing;          // 0 host-paced, 1 free run without a rate, 2 free run at pacingRate
  float pacingRate;        // cycles per second when pacing is 2, else 0
  char kitVersion[32];     // NUL-terminated
  int32_t nonStandardMode; // 1 when the run mode is not STANDARD
  int32_t recordOption;    // 1 when -record was given
  char hostMachine[256];
  char driverMachine[256];
  char takeDirectory[256];
};
static_assert(sizeof(DriverInfo) == 816);
static_assert(offsetof(DriverInfo, pacing) == 0);
static_assert(offsetof(DriverInfo, pacingRate) == 4);
static_assert(offsetof(DriverInfo, kitVersion) == 8);
static_assert(offsetof(DriverInfo, nonStandardMode) == 40);
static_assert(offsetof(DriverInfo, recordOption) == 44);
static_assert(offsetof(DriverInfo, hostMachine) == 48);
static_assert(offsetof(DriverInfo, driverMachine) == 304);
static_assert(offsetof(DriverInfo, takeDirectory) == 560);

// Start-up: returns 1 when the driver may go on, 0 when start-up failed.
int ZEV_driverInit(int argc, char** argv, int displayFlag);

// The fifteen kit operations; each dispatches through its slot of the
// operation table installed for the run mode. Unless said otherwise an
// operation returns 1 on success and 0 on failure.
int ZEV_driverGetInfo(DriverInfo* info);  // fills info; 0 for a null record or no answer
int ZEV_driverReady();
// DRIVER_OP_NONE, _RUN, _RECORD, _STOP or _EXIT; the driver loops until _EXIT.
int ZEV_driverGetOp();
// The DOF's type (DOF_INPUT, DOF_OUTPUT) or active flag; -1 for an index
// outside the driver's range.
int ZEV_driverGetDofType(int dof);
int ZEV_driverGetDofActive(int dof);
// 2 for a value (or time) written since the last exchange, 1 for one not
// written; 0 for an index outside the driver's range or a null pointer.
int ZEV_driverGetDofValue(int dof, float* value);
int ZEV_driverGetDofTime(int dof, float* time);
int ZEV_driverSetDofValue(int dof, float value);
int ZEV_driverSetDofTime(int dof, float time);
void ZEV_driverInitTime(float startTime);
float ZEV_driverGetTime();  // seconds since the time base
int ZEV_driverSendData();
int ZEV_driverExit();
int ZEV_driverBuffer(int dof);
// Reports an error to the host: a code and flags of errors.h.
int ov_commSetError(int code, int flags);
