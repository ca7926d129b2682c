// Per-DOF sample queues in blocks of 1024 samples (libfastq.cpp); the
// buffered-data file written from them is the host link's (bufferfile.h).
#pragma once

#include <cstdint>

constexpr int FASTQ_BLOCK_SAMPLES = 1024;

struct FastqSample {
  float value;
  float time;
  int32_t counter;
};

struct FastqBlock {
  FastqSample entries[FASTQ_BLOCK_SAMPLES];
  FastqBlock* next;
  int32_t fill;
};

struct FastqHead {
  FastqBlock* first; // null while the queue is empty
  FastqBlock* fillBlock;
  FastqBlock* lastBlock;
  int32_t count;     // samples since the last free, markers included
  int32_t counter;   // stored with every sample appended or rewritten
};

// Every function is bounded by the kit's dofCount; a null array or an index
// outside 0..dofCount-1 returns 0 without a message.
FastqBlock* fastqNewBlock();
int fastqAppend(FastqHead* queues, int dof, float value, float time);
int fastqSetLast(FastqHead* queues, int dof, float value, float time);
int fastqGetLast(FastqHead* queues, int dof, float* value, float* time, int32_t* counter);
int fastqFreeDof(FastqHead* queues, int dof);
int fastqFreeAll(FastqHead* queues);
