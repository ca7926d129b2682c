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

// The queues of a driver's DOFs, one per DOF, with their count: queue i is
// heads[i] for i in 0..count-1.
struct FastqSet {
  FastqHead* heads = nullptr;  // owned by whoever allocated the set; null while there is none
  int32_t count = 0;
};

// Makes count empty queues (at least one head is allocated, so a set of
// none is not mistaken for a failed allocation); false when memory runs out,
// and the set is left empty.
bool fastqSetAllocate(FastqSet* queues, int count);
// Frees every queue's blocks and the heads; the set is empty afterwards.
void fastqSetFree(FastqSet* queues);

// Every function is bounded by the set's count; a null set, one without
// heads, or an index outside 0..count-1 returns 0 without a message.
FastqBlock* fastqNewBlock();
int fastqAppend(FastqSet* queues, int dof, float value, float time);
int fastqSetLast(FastqSet* queues, int dof, float value, float time);
int fastqGetLast(FastqSet* queues, int dof, float* value, float* time, int32_t* counter);
int fastqFreeDof(FastqSet* queues, int dof);
int fastqFreeAll(FastqSet* queues);
