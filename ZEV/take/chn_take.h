// The take recorder: one take context per process, take files with a text
// header, text or binary samples and an end marker (chn_take.cpp), in the
// format of takeformat.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ZEV/hostlink/arena.h"

#include "ZEV/take/libfastq.h"
#include "ZEV/take/takeformat.h"

struct TakeContext {
  char takePath[256];     // backslash form
  char sceneName[256];
  char driverName[256];
  int32_t numDofs;
  char startTimecode[80];
  char endTimecode[80];
  float minTime;
  float maxTime;
  int16_t dofGrouped;
  int16_t dofCounted;
  std::FILE* file;
  int32_t lineCount;
  int32_t fileType;
  int32_t enabled;
  int32_t recording;
  TakeRequest request;
  FastqSet takeQueues;    // numDofs queues while a take records
  // Set by the close when a write to the take file failed; the close reports it.
  int32_t writeFailed;
};

// The take recorder's process-wide state.
struct TakeState {
  TakeContext* takeContext = nullptr;  // made at start-up
  // The take directory without its number suffix, and the file name in it.
  char takeBaseName[256] = {};
  char takeFileName[256] = {};
  // The NULL take file message is printed once per take and line, with the
  // count of its repeats at the stop: a lost take's every sample would
  // otherwise print it.
  int nullMessageLine = 0;
  int64_t nullMessageRepeats = 0;
};
extern TakeState takeState;

// Back to the load-time state (for tests); the context itself is the caller's.
void takeStateReset();

TakeContext* takeCreate(const char* programPath);
int takeSetRecord(TakeContext* take, int enable, const char* fileName, const char* sceneName,
                  const char* takeDirectory);
int takeStart(TakeContext* take, int dofCount);
int takeStop(TakeContext* take);
int takeWriteSample(TakeContext* take, int dof, int32_t count, float value, float time);
int takeSetCounters(TakeContext* take, int32_t value);
int32_t takeSetCounter(TakeContext* take, int dof, int32_t value);
void pathToBackslashes(char* text);
// True while a take is being recorded (enabled and recording both 1).
// Inline: every value the driver sets asks it.
inline bool takeIsRecording(const TakeContext* take) {
  return take != nullptr && take->enabled == 1 && take->recording == 1;
}

// Internals, reachable for tests.
void takeReset(TakeContext* take);
void takeSetName(TakeContext* take, const char* takeDirectory, const char* fileName);
// Forms takePath from the base, the request's take number and the file name;
// a path that does not fit is refused (left empty) with a message.
void takeMakePath(TakeContext* take);
FastqSet* takeInitCounters(TakeContext* take, int count);
int takeOpen(TakeContext* take);
// Writes the end marker, patches the time range and closes; 0 when there was
// no file or a write to it failed.
int takeClose(TakeContext* take);
int takeWriteHeader(TakeContext* take);
int takePatchTimes(TakeContext* take);
int takeReadLine(std::FILE* stream, char* buffer, int size, int32_t* lineCounter);
