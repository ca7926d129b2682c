// DOF access on the driver's local table, sample queueing for buffering
// and takes, and the kit's time base.
#include "ZEV/chn_take.h"
#include "ZEV/hostlink.h"
#include "ZEV/libfastq.h"
#include "ZEV/optable.h"
#include "platform/platform.h"

ClockReading clockStart = {0, 0};
float timeStart = 0.0f;
float timeOffset = 0.0f;
float lastStamp = 0.0f;

namespace {

// Error codes of the DOF operations for an index out of range.
constexpr int ERROR_SET_DOF = 1;
constexpr int ERROR_GET_TYPE = 20;
constexpr int ERROR_GET_ACTIVE = 21;
constexpr int ERROR_GET_VALUE = 22;

// A local index names a record only while the table exists.
bool dofValid(int dof) { return localDofs != nullptr && dof >= 0 && dof < dofCount; }

void reportBadDof(int code) { driverOps.commSetError(code, ERROR_FLAGS_CONTENT); }

bool takeEnabled() { return takeContext != nullptr && takeContext->enabled == 1; }

float sampleTime(const DofRecord& rec) { return arena->sampleTimeOffset + rec.time; }

// Shared by the value and time getters: 2 new, 1 not new, 0 bad index.
int getField(int dof, float* out, float DofRecord::*field) {
  if (!dofValid(dof) || out == nullptr) {
    if (out != nullptr) *out = 0.0f;
    reportBadDof(ERROR_GET_VALUE);
    return 0;
  }
  *out = localDofs[dof].*field;
  return localDofs[dof].written != 0 ? 2 : 1;
}

// The take gets each DOF's samples one step late: the previous sample is
// written now, after any time correction made to it since.
void queueTakeSample(int dof, float value, const DofRecord& rec) {
  float lastValue = 0.0f;
  float lastTime = 0.0f;
  int32_t counter = 0;
  if (fastqGetLast(takeContext->takeQueues, dof, &lastValue, &lastTime, &counter)) {
    takeWriteSample(takeContext, dof, counter, lastValue, lastTime);
  }
  fastqAppend(takeContext->takeQueues, dof, value, sampleTime(rec));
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

int localGetDofType(int dof) {
  if (!dofValid(dof)) {
    reportBadDof(ERROR_GET_TYPE);
    return -1;
  }
  return localDofs[dof].type;
}

int localGetDofActive(int dof) {
  if (!dofValid(dof)) {
    reportBadDof(ERROR_GET_ACTIVE);
    return -1;
  }
  return localDofs[dof].active;
}

int localGetDofValue(int dof, float* value) { return getField(dof, value, &DofRecord::value); }

int localGetDofTime(int dof, float* time) { return getField(dof, time, &DofRecord::time); }

int localSetDofValue(int dof, float value) {
  if (!dofValid(dof)) {
    reportBadDof(ERROR_SET_DOF);
    return 0;
  }
  DofRecord& rec = localDofs[dof];
  rec.value = value;
  lastStamp = stampTimes != 0 ? driverOps.getTime() - timeStart + timeOffset : 0.0f;
  rec.time = lastStamp;
  rec.written = 1;
  if (takeIsRecording(takeContext)) {
    // While a take runs, nothing goes into the buffer queues.
    queueTakeSample(dof, value, rec);
    return 1;
  }
  if (buffering && bufferIsDofBuffered(bufferQueues, dof)) fastqAppend(bufferQueues, dof, value, sampleTime(rec));
  return 1;
}

int localSetDofTime(int dof, float time) {
  if (!dofValid(dof)) {
    reportBadDof(ERROR_SET_DOF);
    return 0;
  }
  DofRecord& rec = localDofs[dof];
  const bool buffered = bufferIsDofBuffered(bufferQueues, dof) != 0;
  if (!buffered && !takeEnabled()) {
    // Nothing will carry this time as a sample: kept as given.
    lastStamp = time;
    rec.time = time;
    return 1;
  }
  const float hostTime = time - timeStart + timeOffset;
  lastStamp = hostTime < 0.0f ? 0.0f : hostTime;
  rec.time = lastStamp;
  if (takeIsRecording(takeContext)) {
    // While a take runs the value went to the take alone; the buffer's last
    // sample belongs to an earlier value (or is the period's marker).
    fastqSetLast(takeContext->takeQueues, dof, rec.value, time - timeStart);
    return 1;
  }
  if (buffered && buffering) fastqSetLast(bufferQueues, dof, rec.value, sampleTime(rec));
  return 1;
}

void localInitTime(float startTime) {
  readClock(&clockStart, nullptr);
  timeStart = startTime;
  timeOffset = driverComputeTimeOffset();
}

float localGetTime() {
  ClockReading now{};
  readClock(&now, nullptr);
  const double elapsed =
      (static_cast<double>(now.sec) - clockStart.sec) + (static_cast<double>(now.usec) - clockStart.usec) * 1e-6;
  return static_cast<float>(elapsed + timeStart);
}
