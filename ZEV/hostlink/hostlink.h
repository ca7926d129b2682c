// The host link: its process-wide state (hostlink.cpp), and the operations
// of the local set over it: the ready header and the end of the link
// (attach.cpp; the attach itself is attach.h), the host command cycle
// (hostcycle.cpp), DOF values and the time base (dofs.cpp), free-run pacing
// (freerun.cpp). The local operation set (ops_local.cpp) is made of the
// operations declared here; the buffered-data file is bufferfile.h.
#pragma once

#include <cstdint>

#include "ZEV/hostlink/arena.h"
#include "ZEV/take/libfastq.h"

// What this process's own usinit created, so that only the creator's detach
// closes the mapping's descriptor and removes its name. A descriptor number
// read from the shared prefix could name anything in this process.
struct CreatedMapping {
  void* handle = nullptr;
  int32_t descriptor = -1;
  char name[256] = {};
};

struct ClockReading {
  int32_t sec;
  int32_t usec;
};
struct ClockZone {
  int32_t minutesWest;
  int32_t dstFlag;
};

// A clock reading serves at most this many values set one after another.
constexpr int STAMP_RUN_VALUES = 64;
// Seconds: a run that lasted this long had a pause in it. The clock counts
// whole milliseconds, so two of them mean the run took over one.
constexpr float STAMP_RUN_PAUSE = 0.002f;

// Everything the driver keeps of its link with the host. Set at attach,
// given up by ZEV_driverExit.
struct HostLink {
  void* arenaHandle = nullptr;       // from usinit; null while not attached
  ChannelArena* arena = nullptr;     // from usgetinfo; null while not attached
  int32_t driverIndex = 0;
  int32_t driverSema = 0;
  int32_t hostSema = 0;
  int32_t firstDof = 0;
  int32_t dofCount = 0;
  DofRecord* localDofs = nullptr;    // dofCount records, owned by the kit
  FastqSet bufferQueues;             // dofCount queues
  const char* bufferFilePath = nullptr;
  // The process that created the arena: a driver whose host has ended
  // stops instead of waiting for ever.
  int32_t hostPid = 0;
  int32_t hostWatch = -1;            // platWatchProcess of hostPid; -1 when it cannot be watched
  int hostGone = 0;                  // 1 once a wait saw the host end
  // The host command cycle.
  int buffering = 0;
  int flushRequested = 0;
  int stampTimes = 0;
  // The time base.
  ClockReading clockStart = {0, 0};
  float timeStart = 0.0f;
  float timeOffset = 0.0f;
  float lastStamp = 0.0f;
  // While a batch of values that arrived together is applied, each takes
  // the stamp read at the batch's start (driverHoldStamp).
  bool stampHeld = false;
  float heldStamp = 0.0f;
  // Values set one after another share one clock reading: a reading serves
  // the next STAMP_RUN_VALUES - 1 values too, until any other time or cycle
  // operation ends the run. A run found to have lasted STAMP_RUN_PAUSE or
  // more (the driver paused within it) ends sharing for good, so a driver
  // that works or waits between its values has each stamped on its own.
  float runStamp = 0.0f;
  int runLeft = 0;          // values that may still take runStamp
  bool runOpen = false;     // runStamp was read for a run; it was shared once runLeft fell
  bool runsOff = false;
  // Free-run pacing.
  int32_t freeRun = 0;
  float freeRunRate = 0.0f;
  ClockReading freeRunPeriod = {0, 0};
  int tickPending = 1;
  uint32_t freeRunTimer = 0;         // the one periodic pacing timer, 0 while none is armed
  // The mapping usinit created, if any.
  CreatedMapping created;
};
extern HostLink hostLink;

// Gives the arena up the way the kit's exit does, without its other work,
// and returns to the load-time state (for tests).
void hostLinkReset();

// ---- the ready header and the end of the link (attach.cpp)
int driverLocalReady();
// The host-attached modes' part of the shared ZEV_driverExit: hands the
// table back, ends a take, detaches; 0 when nothing was attached.
int driverHostExit();

// ---- the local operation set (ops_local.cpp)
struct DriverOperationTable;
extern const DriverOperationTable driverLocalOps;

// ---- host command cycle (hostcycle.cpp)
// The host-attached modes' part of the shared ZEV_driverGetOp.
int driverHostGetOp();
int driverLocalGetInfo(DriverInfo* info);
int driverLocalSendData();
int driverLocalCommSetError(int code, int flags);
int driverLocalBuffer(int dof);
// Host time of clockStart against the arena's current time base.
float driverComputeTimeOffset();

// ---- DOF values and time base (dofs.cpp)
int readClock(ClockReading* reading, ClockZone* zone);
int driverLocalGetDofType(int dof);
int driverLocalGetDofActive(int dof);
int driverLocalGetDofValue(int dof, float* value);
int driverLocalGetDofTime(int dof, float* time);
int driverLocalSetDofValue(int dof, float value);
int driverLocalSetDofTime(int dof, float time);
void driverLocalInitTime(float startTime);
float driverLocalGetTime();
// Ends the run of values sharing one clock reading (see HostLink); the
// close also reads the clock to see whether the run had a pause in it.
void driverEndStampRun();
void driverCloseStampRun();
// Holds the stamp of the values set next at its reading now, or lets it
// go (hold false): the values of one batch that arrived together then
// cost no clock reading each.
void driverHoldStamp(bool hold);

// ---- free-run pacing (freerun.cpp)
int driverSetFreeRun(float rate);
// The timer period of freeRunPeriod in whole milliseconds (truncated).
uint32_t driverFreeRunPeriodMs();
// Step 1 of ZEV_driverGetOp when free running at a rate: the first call
// arms the one periodic timer and returns at once, every later one waits
// for its next tick.
void driverFreeRunPace();
