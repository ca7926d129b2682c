// DOF access on the driver's local table, sample queueing for buffering
// and takes, and the kit's time base.
#include <climits>

#include "ZEV/core/report.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/take/chn_take.h"
#include "ZEV/take/libfastq.h"
#include "platform/platform.h"

namespace {

// A local index names a record only while the table exists.
bool dofValid(int dof) { return hostLink.localDofs != nullptr && dof >= 0 && dof < hostLink.dofCount; }

void reportBadDof(int code) { driverReportError(code, ERROR_FLAGS_CONTENT); }

bool takeEnabled() { return takeState.takeContext != nullptr && takeState.takeContext->enabled == 1; }

// A value's stamp now: host time when stamping, else 0.
float currentStamp() {
  return hostLink.stampTimes != 0 ? ZEV_driverGetTime() - hostLink.timeStart + hostLink.timeOffset : 0.0f;
}

// Whether some value took the open run's reading besides the one it was
// read for.
bool runShared() { return hostLink.runOpen && hostLink.runLeft < STAMP_RUN_VALUES - 1; }

// A run that lasted from its reading to `now` had a pause in it when any
// value took its reading and the clock moved on by STAMP_RUN_PAUSE.
void checkStampRun(float runStamp, bool shared, float now) {
  if (shared && now - runStamp >= STAMP_RUN_PAUSE) hostLink.runsOff = true;
}

// A value's stamp when no run is open: the held stamp, 0 without stamping
// (which opens a run of zeros that needs no clock), or a reading of the
// clock, which opens a run unless sharing has ended.
float freshStamp() {
  if (hostLink.stampHeld) return hostLink.heldStamp;
  if (hostLink.stampTimes == 0) {
    hostLink.runStamp = 0.0f;
    hostLink.runLeft = INT_MAX;
    hostLink.runOpen = false;  // nothing to check when it ends
    return 0.0f;
  }
  const float runStamp = hostLink.runStamp;
  const bool shared = runShared();
  const float now = currentStamp();  // its clock reading ends the run
  checkStampRun(runStamp, shared, now);
  if (!hostLink.runsOff) {
    hostLink.runStamp = now;
    hostLink.runLeft = STAMP_RUN_VALUES - 1;
    hostLink.runOpen = true;
  }
  return now;
}

// The stamp of a value set now: the open run's reading, else as
// freshStamp gives it. A run's stamps are of the stamping in force:
// holding a stamp ends a run and opens one of the held stamp, letting it go
// ends that, and stamping changes only in ZEV_driverGetOp, which ends a
// run too.
float valueStamp() {
  if (hostLink.runLeft > 0) {
    --hostLink.runLeft;
    return hostLink.runStamp;
  }
  return freshStamp();
}

float sampleTime(const DofRecord& rec) { return hostLink.arena->sampleTimeOffset + rec.time; }

// Shared by the value and time getters: 2 new, 1 not new, 0 bad index.
int getField(int dof, float* out, float DofRecord::*field) {
  if (!dofValid(dof) || out == nullptr) {
    if (out != nullptr) *out = 0.0f;
    reportBadDof(ERROR_GET_VALUE);
    return 0;
  }
  *out = hostLink.localDofs[dof].*field;
  return hostLink.localDofs[dof].written != 0 ? 2 : 1;
}

// The take gets each DOF's samples one step late: the previous sample is
// written now, after any time correction made to it since.
void queueTakeSample(int dof, float value, const DofRecord& rec) {
  float lastValue = 0.0f;
  float lastTime = 0.0f;
  int32_t counter = 0;
  if (fastqGetLast(&takeState.takeContext->takeQueues, dof, &lastValue, &lastTime, &counter)) {
    takeWriteSample(takeState.takeContext, dof, counter, lastValue, lastTime);
  }
  fastqAppend(&takeState.takeContext->takeQueues, dof, value, sampleTime(rec));
}

// A value set while a take runs goes to the take alone; else, while the
// host buffers a DOF, into its buffer queue.
void queueSample(int dof, float value, const DofRecord& rec) {
  if (takeIsRecording(takeState.takeContext)) {
    queueTakeSample(dof, value, rec);
  } else if (hostLink.buffering && bufferIsDofBuffered(&hostLink.bufferQueues, dof)) {
    fastqAppend(&hostLink.bufferQueues, dof, value, sampleTime(rec));
  }
}

// The setting of a value that needs more than an open run: a stamp of its
// own, a take or a buffer to queue it for.
[[gnu::noinline]] int setDofValueAndQueue(int dof, float value) {
  DofRecord& rec = hostLink.localDofs[dof];
  const float stamp = valueStamp();
  rec.value = value;
  rec.time = stamp;
  rec.written = 1;
  hostLink.lastStamp = stamp;
  if (takeIsRecording(takeState.takeContext) || hostLink.buffering != 0) queueSample(dof, value, rec);
  return 1;
}

[[gnu::noinline]] int badSetDofValue() {
  reportBadDof(ERROR_SET_DOF);
  return 0;
}

}  // namespace

int readClock(ClockReading* reading, ClockZone* zone) {
  if (reading == nullptr) return -1;
  int32_t seconds = 0;
  int32_t milliseconds = 0;
  platClockNow(&seconds, &milliseconds);
  reading->sec = seconds;
  reading->usec = milliseconds * 1000;
  if (zone != nullptr) {
    zone->minutesWest = 0;
    zone->dstFlag = 0;
    platTimeZone(&zone->minutesWest, &zone->dstFlag);
  }
  return 0;
}

int driverLocalGetDofType(int dof) {
  if (!dofValid(dof)) {
    reportBadDof(ERROR_GET_TYPE);
    return -1;
  }
  return hostLink.localDofs[dof].type;
}

int driverLocalGetDofActive(int dof) {
  if (!dofValid(dof)) {
    reportBadDof(ERROR_GET_ACTIVE);
    return -1;
  }
  return hostLink.localDofs[dof].active;
}

int driverLocalGetDofValue(int dof, float* value) { return getField(dof, value, &DofRecord::value); }

int driverLocalGetDofTime(int dof, float* time) { return getField(dof, time, &DofRecord::time); }

void driverEndStampRun() {
  hostLink.runLeft = 0;
  hostLink.runOpen = false;
}

void driverCloseStampRun() {
  // Only a clock reading opens a shared run, so stamping is on and sharing
  // has not ended.
  if (runShared()) checkStampRun(hostLink.runStamp, true, currentStamp());
  driverEndStampRun();
}

void driverHoldStamp(bool hold) {
  driverEndStampRun();
  hostLink.stampHeld = false;
  if (!hold) return;
  hostLink.heldStamp = currentStamp();
  hostLink.stampHeld = true;
  // The held stamp is a run of its own, with nothing to check at its end.
  hostLink.runStamp = hostLink.heldStamp;
  hostLink.runLeft = INT_MAX;
}

int driverLocalSetDofValue(int dof, float value) {
  DofRecord* const table = hostLink.localDofs;
  if (table == nullptr || static_cast<unsigned>(dof) >= static_cast<unsigned>(hostLink.dofCount)) {
    return badSetDofValue();
  }
  // The common setting: a run is open and nothing is queued. It calls
  // nothing, so it stays a short call without saving registers.
  if (hostLink.runLeft <= 0 || takeIsRecording(takeState.takeContext) || hostLink.buffering != 0) {
    return setDofValueAndQueue(dof, value);
  }
  --hostLink.runLeft;
  const float stamp = hostLink.runStamp;
  DofRecord& rec = table[dof];
  rec.value = value;
  rec.time = stamp;
  rec.written = 1;
  hostLink.lastStamp = stamp;
  return 1;
}

int driverLocalSetDofTime(int dof, float time) {
  if (!dofValid(dof)) {
    reportBadDof(ERROR_SET_DOF);
    return 0;
  }
  driverEndStampRun();
  DofRecord& rec = hostLink.localDofs[dof];
  const bool buffered = bufferIsDofBuffered(&hostLink.bufferQueues, dof) != 0;
  if (!buffered && !takeEnabled()) {
    // Nothing will carry this time as a sample: kept as given.
    hostLink.lastStamp = time;
    rec.time = time;
    return 1;
  }
  const float hostTime = time - hostLink.timeStart + hostLink.timeOffset;
  hostLink.lastStamp = hostTime < 0.0f ? 0.0f : hostTime;
  rec.time = hostLink.lastStamp;
  if (takeIsRecording(takeState.takeContext)) {
    // While a take runs the value went to the take alone; the buffer's last
    // sample belongs to an earlier value (or is the period's marker).
    fastqSetLast(&takeState.takeContext->takeQueues, dof, rec.value, time - hostLink.timeStart);
    return 1;
  }
  if (buffered && hostLink.buffering) fastqSetLast(&hostLink.bufferQueues, dof, rec.value, sampleTime(rec));
  return 1;
}

void driverLocalInitTime(float startTime) {
  driverEndStampRun();
  readClock(&hostLink.clockStart, nullptr);
  hostLink.timeStart = startTime;
  hostLink.timeOffset = driverComputeTimeOffset();
}

float driverLocalGetTime() {
  // Whoever reads the clock ends the run: values set after it are stamped anew.
  driverEndStampRun();
  ClockReading now{};
  readClock(&now, nullptr);
  const ClockReading& start = hostLink.clockStart;
  const double elapsed =
      (static_cast<double>(now.sec) - start.sec) + (static_cast<double>(now.usec) - start.usec) * 1e-6;
  return static_cast<float>(elapsed + hostLink.timeStart);
}
