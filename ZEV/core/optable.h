// The operation table: the one seam between a driver and each run mode.
// Every run mode's operation set is a table in a module of its own, named
// by its row of the modes table (runmodes.h); driverInstallOps copies one
// of them in, once, at start-up. The kit's own modules call the installed
// set through the public operations (zev.h) and report errors through
// report.h.
#pragma once

#include "ZEV/zev.h"

struct DriverOperationTable {
  int (*getInfo)(DriverInfo* info);          // 1 ZEV_driverGetInfo
  int (*ready)();                            // 2 ZEV_driverReady
  int (*getOp)();                            // 3 ZEV_driverGetOp
  int (*getDofType)(int dof);                // 4 ZEV_driverGetDofType
  int (*getDofActive)(int dof);              // 5 ZEV_driverGetDofActive
  int (*getDofValue)(int dof, float* value); // 6 ZEV_driverGetDofValue
  int (*getDofTime)(int dof, float* time);   // 7 ZEV_driverGetDofTime
  int (*setDofValue)(int dof, float value);  // 8 ZEV_driverSetDofValue
  int (*setDofTime)(int dof, float time);    // 9 ZEV_driverSetDofTime
  void (*initTime)(float startTime);         // 10 ZEV_driverInitTime
  float (*getTime)();                        // 11 ZEV_driverGetTime
  int (*sendData)();                         // 12 ZEV_driverSendData
  int (*exit)();                             // 13 ZEV_driverExit
  int (*buffer)(int dof);                    // 14 ZEV_driverBuffer
  int (*commSetError)(int code, int flags);  // 15 ov_commSetError
};

constexpr int DRIVER_OP_SLOTS = 15;

// Slot names as text, slot 1 first; the test operations print them.
extern const char* const driverOpNames[DRIVER_OP_SLOTS];

// The process-wide table; load-time content is the test set with the shared
// exit in slot 13.
extern DriverOperationTable driverOps;

// 0 at load, 1 once driverInstallOps has run; never cleared.
extern int opSetInstalled;
// The RunMode the current set was installed for; STANDARD at load.
extern int opSetMode;

// Back to the load-time table and flags (for tests; the kit installs once).
void driverOpsReset();

// Installs the operation set of a run mode's row (any integer; unknown
// values get the local set). Slots 3 and 13 always get the shared operations.
void driverInstallOps(int mode);

// The shared operations of slots 3 and 13 (sharedops.cpp): free-run pacing,
// then the part of the current run mode's row.
int driverSharedGetOp();
int driverSharedExit();

// Fills a caller's record with the "UNKNOWN" defaults; a null record is left alone.
void driverDefaultInfo(DriverInfo* info);
