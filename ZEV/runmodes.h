// The table of run modes: everything the kit knows about a mode, in one row.
// Start-up reads a row's set-up, entry step, attach flag and loop; the
// operation table installer reads its operation set; the shared
// ZEV_driverGetOp and ZEV_driverExit read its parts of those two calls.
// Adding a run mode is a row here and a module of its own.
#pragma once

#include "ZEV/optable.h"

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

// What a mode's set-up tells start-up.
constexpr int SET_UP_STOP = 0;       // start-up fails
constexpr int SET_UP_DONE = 1;       // go on in the mode
constexpr int SET_UP_RUN_LOCAL = 2;  // go on as a local STANDARD driver

// The code of the table's end entry; the look-up by name stops there.
constexpr int RUN_MODE_END = 10;

// The modes in code order, then an end entry with code 10 and "".
extern const RunModeRow runModeTable[];

// The row of a mode; a value outside the table gets the STANDARD row,
// which carries the local set.
const RunModeRow& runModeRow(int mode);

// ---- what the rows are made of, one module each

// Host-attached modes (arena.cpp, hostcycle.cpp, ops_local.cpp).
extern const DriverOperationTable driverLocalOps;
int driverHostGetOp();   // the host command cycle
int driverHostExit();    // hands the table back, ends a take, detaches

// TEST and TEST_SERVER (ops_testmode.cpp).
extern const DriverOperationTable driverTestOps;
int driverTestSetup(int displayFlag);
void driverTestEnter(const char* program);
int driverTestServerGetOp();
int driverTestServerExit();

// LOCAL_SERVER and TEST_SERVER (net/server.cpp).
int driverLocalServerSetup(int displayFlag);
int driverTestServerSetup(int displayFlag);
[[noreturn]] void driverServerLoop();

// REMOTE_CLIENT (net/client.cpp).
extern const DriverOperationTable driverClientOps;
int driverRemoteClientSetup(int displayFlag);
int driverClientGetOp();
int driverClientExit();

// BROADCAST and BROAD_LOCAL (net/broadcast.cpp).
extern const DriverOperationTable driverBroadcastOps;
extern const DriverOperationTable driverBroadLocalOps;
int driverBroadcastModeSetup(int displayFlag);
int driverBroadLocalModeSetup(int displayFlag);
void driverBroadcastEnter(const char* program);
void driverBroadLocalEnter(const char* program);
int driverBroadcastGetOp();   // the listeners' service; never the exit code
int driverBroadLocalGetOp();  // the host command cycle, then the listeners' service
int driverBroadcastExit();    // the broadcaster closed
int driverBroadLocalExit();   // the host's exit, then the broadcaster closed

// LISTEN (net/listen.cpp): the local set, the listener's set-up and loop.
int driverListenModeSetup(int displayFlag);
[[noreturn]] void driverListenLoop();
