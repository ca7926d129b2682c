// The take recorder: one take context per process, take files with a text
// header, text or binary samples and an end marker (chn_take.cpp).
#pragma once

#include <cstdint>
#include <cstdio>

#include "ZEV/arena.h"

struct FastqHead;

enum TakeFileType : int32_t {
  OV_TAKE_FILE_ASCII = 0,
  OV_TAKE_FILE_BINARY = 1,
  OV_TAKE_FILE_COMPRESS1 = 2,
  OV_TAKE_FILE_COMPRESS2 = 3,
};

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
  FastqHead* takeQueues;
  // Set when a write to the open take file failed; the stop reports it.
  int32_t writeFailed;
};

extern TakeContext* takeContext;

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
bool takeIsRecording(const TakeContext* take);
