// The operation table: the one seam between a driver and each run mode.
// Every run mode's operation set is a table in a module of its own, named
// by its row of the modes table (ZEV/modes/runmodes.h), whose installer
// copies one of them in, once, at start-up. A set leaves slots 3 and 13
// empty: the installer puts the shared operations there. The kit's own
// modules call the installed set through the public operations (zev.h) and
// report errors through report.h.
#pragma once

#include "ZEV/zev.h"

struct DriverOperationTable {
  int (*getInfo)(DriverInfo* info);          // 1 ZEV_driverGetInfo
  int (*ready)();                            // 2 ZEV_driverReady
  int (*getOp)() = nullptr;                  // 3 ZEV_driverGetOp: the installer's
  int (*getDofType)(int dof);                // 4 ZEV_driverGetDofType
  int (*getDofActive)(int dof);              // 5 ZEV_driverGetDofActive
  int (*getDofValue)(int dof, float* value); // 6 ZEV_driverGetDofValue
  int (*getDofTime)(int dof, float* time);   // 7 ZEV_driverGetDofTime
  int (*setDofValue)(int dof, float value);  // 8 ZEV_driverSetDofValue
  int (*setDofTime)(int dof, float time);    // 9 ZEV_driverSetDofTime
  void (*initTime)(float startTime);         // 10 ZEV_driverInitTime
  float (*getTime)();                        // 11 ZEV_driverGetTime
  int (*sendData)();                         // 12 ZEV_driverSendData
  int (*exit)() = nullptr;                   // 13 ZEV_driverExit: the installer's
  int (*buffer)(int dof);                    // 14 ZEV_driverBuffer
  int (*commSetError)(int code, int flags);  // 15 ov_commSetError
};

constexpr int DRIVER_OP_SLOTS = 15;

// Slot names as text, slot 1 first; the test operations print them.
extern const char* const driverOpNames[DRIVER_OP_SLOTS];

// The process-wide table; load-time content is the test set, with the exit
// before installation in slot 13.
extern DriverOperationTable driverOps;

// 0 at load, 1 once the installer has run; never cleared.
extern int opSetInstalled;
// The RunMode the current set was installed for; STANDARD at load.
extern int opSetMode;

// Back to the load-time table and flags (for tests; the kit installs once).
void driverOpsReset();

// Slot 13 before installation. Start-up installs a set before it attaches
// to the arena or opens anything, so until then there is nothing to end: 0,
// as a host-attached mode's exit without an arena answers.
int driverExitBeforeInstall();

// Fills a caller's record with the "UNKNOWN" defaults; a null record is left alone.
void driverDefaultInfo(DriverInfo* info);
