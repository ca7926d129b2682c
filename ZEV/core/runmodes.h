// The table of run modes: everything the kit knows about a mode, in one row.
// Start-up reads a row's set-up, entry step, attach flag and loop; the
// operation table installer reads its operation set; the shared
// ZEV_driverGetOp and ZEV_driverExit read its parts of those two calls.
// Adding a run mode is a row here and a module of its own, whose header
// declares what the row names.
#pragma once

#include "ZEV/core/kitbase.h"
#include "ZEV/core/optable.h"

struct RunModeRow {
  int code;                             // the RunMode
  const char* name;                     // as written after "-mode" (any case)
  const DriverOperationTable* ops;      // slots 3 and 13 always get the shared operations
  int (*setUp)(int displayFlag);        // reads kit.modeArgs; a SET_UP_ result; null: nothing to set up
  void (*enter)(const char* program);   // after the set is installed, before any attach; null: nothing
  bool attaches;                        // attaches to the host's arena
  void (*loop)();                       // runs the mode after start-up and ends the process; null: none
  int (*getOp)();                       // this mode's part of the shared ZEV_driverGetOp
  int (*exit)();                        // this mode's part of the shared ZEV_driverExit
};

// The code of the table's end entry; the look-up by name stops there.
constexpr int RUN_MODE_END = 10;

// The modes in code order, then an end entry with code 10 and "".
extern const RunModeRow runModeTable[];

// The row of a mode; a value outside the table gets the STANDARD row,
// which carries the local set.
const RunModeRow& driverRunModeRow(int mode);
