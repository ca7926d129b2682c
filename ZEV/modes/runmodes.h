// The table of run modes: everything the kit knows about a mode, in one row.
// Start-up reads a row's set-up, entry step, attach flag and loop, and
// prints the usage text of -h from the rows; the installer reads its
// operation set; the shared ZEV_driverGetOp and ZEV_driverExit read its
// parts of those two calls.
// Adding a run mode is a row here and a module of its own, whose header
// declares what the row names.
#pragma once

#include "ZEV/core/kitbase.h"
#include "ZEV/core/optable.h"

// Where a mode stands in the usage text of -h. Every row says it: a row
// left without one does not compile.
enum class UsageGroup : int {
  UNSET = 0,       // a row that forgot its usage
  NOT_LISTED,      // not in service: left out of the text
  WITH_HOST,       // listed first
  STANDALONE,      // listed after "Standalone modes :"
};

struct ModeUsage {
  UsageGroup group;
  int place;         // 1, 2, ... through the text; 0 when not listed
  const char* text;  // what follows "\t" and the mode's name; "" when not listed
};

struct RunModeRow {
  int code;                             // the RunMode
  const char* name;                     // as written after "-mode" (any case)
  const DriverOperationTable* ops;      // slots 3 and 13 empty: the installer fills them
  int (*setUp)(int displayFlag);        // reads kit.modeArgs; a SET_UP_ result; null: nothing to set up
  void (*enter)(const char* program);   // after the set is installed, before any attach; null: nothing
  bool attaches;                        // attaches to the host's arena
  void (*loop)();                       // runs the mode after start-up and ends the process; null: none
  int (*getOp)();                       // this mode's part of the shared ZEV_driverGetOp
  int (*exit)();                        // this mode's part of the shared ZEV_driverExit
  ModeUsage usage;                      // its lines in the usage text
};

// The code of the table's end entry; the look-up by name stops there.
constexpr int RUN_MODE_END = 10;

// The modes in code order, then an end entry with code 10 and "".
extern const RunModeRow runModeTable[];

// The row of a mode; a value outside the table gets the STANDARD row,
// which carries the local set.
const RunModeRow& driverRunModeRow(int mode);

// Installs the operation set of a run mode's row (any integer; unknown
// values get the local set), with the shared operations in slots 3 and 13.
void driverInstallOps(int mode);

// The shared operations of slots 3 and 13 (sharedops.cpp): free-run pacing,
// then the part of the current run mode's row.
int driverSharedGetOp();
int driverSharedExit();

// The modes' lines of the usage text, in their places, with the heading
// before the standalone ones.
void driverPrintModeUsage();
