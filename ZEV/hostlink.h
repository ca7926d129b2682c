// The host link: arena layer, semaphores and attach (arena.cpp), the host
// command cycle (hostcycle.cpp), DOF values and the time base (dofs.cpp),
// free-run pacing (freerun.cpp). The local operation set (ops_local.cpp)
// is made of the operations declared here.
#pragma once

#include <cstdint>

#include "ZEV/arena.h"

struct FastqHead;

// ---- arena layer and attach (arena.cpp)
// Process-wide state, set at attach.
extern void* arenaHandle;       // from usinit; null while not attached
extern ChannelArena* arena;     // from usgetinfo; null while not attached
extern int32_t driverIndex;
extern int32_t driverSema;
extern int32_t hostSema;
extern int32_t firstDof;
extern int32_t dofCount;
extern DofRecord* localDofs;    // dofCount records, owned by the kit
extern FastqHead* bufferQueues; // dofCount heads
extern const char* bufferFilePath;

void* usinit(const char* name);
ChannelArena* usgetinfo(void* handle);
void arenaDetach(void* handle);
int uspsema(int32_t sema);
int semaRelease(int32_t sema);
int driverAcquireIPC();
int driverReleaseIPC();
// The attach sequence of start-up; true when attached.
bool driverAttach();
int localReady();

// ---- host command cycle (hostcycle.cpp)
extern int buffering;
extern int flushRequested;
extern int stampTimes;
int localGetInfo(DriverInfo* info);
int localSendData();
int localCommSetError(int code, int flags);
int localBuffer(int dof);
// Host time of clockStart against the arena's current time base.
float driverComputeTimeOffset();

// ---- DOF values and time base (dofs.cpp)
struct ClockReading {
  int32_t sec;
  int32_t usec;
};
struct ClockZone {
  int32_t minutesWest;
  int32_t dstFlag;
};
extern ClockReading clockStart;
extern float timeStart;
extern float timeOffset;
extern float lastStamp;
int readClock(ClockReading* reading, ClockZone* zone);
int localGetDofType(int dof);
int localGetDofActive(int dof);
int localGetDofValue(int dof, float* value);
int localGetDofTime(int dof, float* time);
int localSetDofValue(int dof, float value);
int localSetDofTime(int dof, float time);
void localInitTime(float startTime);
float localGetTime();

// ---- free-run pacing (freerun.cpp)
extern int32_t freeRun;
extern float freeRunRate;
extern ClockReading freeRunPeriod;
extern int tickPending;
// Id of the one periodic pacing timer, 0 while none is armed.
extern uint32_t freeRunTimer;
int driverSetFreeRun(float rate);
// The timer period of freeRunPeriod in whole milliseconds (truncated).
uint32_t driverFreeRunPeriodMs();
// Step 1 of ZEV_driverGetOp when free running at a rate: the first call
// arms the one periodic timer and returns at once, every later one waits
// for its next tick.
void driverFreeRunPace();
