// Per-DOF sample queues in blocks of 1024 samples.
#include "ZEV/take/libfastq.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>


namespace {

bool validDof(const FastqSet* queues, int dof) {
  return queues != nullptr && queues->heads != nullptr && dof >= 0 && dof < queues->count;
}

// Links a fresh block behind the full fill block and makes it the fill block.
bool growQueue(FastqHead& head) {
  FastqBlock* block = fastqNewBlock();
  if (block == nullptr) {
    std::fputs("libfastq: Couldn't allocate new block.\n", stderr);
    std::fflush(stderr);
    return false;
  }
  head.fillBlock->next = block;
  head.fillBlock = block;
  return true;
}

// The entry that holds the DOF's most recent sample, or null. An empty last
// block prints the given message.
FastqSample* lastEntry(FastqSet* queues, int dof, const char* emptyBlockMessage) {
  if (!validDof(queues, dof)) return nullptr;
  FastqBlock* block = queues->heads[dof].lastBlock;
  if (block == nullptr) return nullptr;
  if (block->fill <= 0) {
    std::fputs(emptyBlockMessage, stderr);
    std::fflush(stderr);
    return nullptr;
  }
  return &block->entries[block->fill - 1];
}

}  // namespace

FastqBlock* fastqNewBlock() { return static_cast<FastqBlock*>(std::calloc(1, sizeof(FastqBlock))); }

int fastqAppend(FastqSet* queues, int dof, float value, float time) {
  if (!validDof(queues, dof)) return 0;
  FastqHead& head = queues->heads[dof];
  if (head.first == nullptr) {
    FastqBlock* block = fastqNewBlock();
    if (block == nullptr) {
      std::fputs("libfastq: Couldn't allocate dof head.\n", stderr);
      std::fflush(stderr);
      return 0;
    }
    head.first = head.fillBlock = head.lastBlock = block;
  }
  // A fill block left full by a failed allocation gets one more try; when
  // that fails too the sample is refused rather than written past the block.
  if (head.fillBlock->fill >= FASTQ_BLOCK_SAMPLES && !growQueue(head)) return 0;
  FastqBlock* block = head.fillBlock;
  block->entries[block->fill] = FastqSample{value, time, head.counter};
  ++block->fill;
  ++head.count;
  head.lastBlock = block;
  if (block->fill >= FASTQ_BLOCK_SAMPLES && !growQueue(head)) return 0;
  return 1;
}

int fastqSetLast(FastqSet* queues, int dof, float value, float time) {
  FastqSample* entry = lastEntry(queues, dof, "\n\n\ndriver: wanted to modify a negative block...\n\n");
  if (entry == nullptr) return 0;
  *entry = FastqSample{value, time, queues->heads[dof].counter};
  return 1;
}

int fastqGetLast(FastqSet* queues, int dof, float* value, float* time, int32_t* counter) {
  FastqSample* entry = lastEntry(queues, dof, "\n\n\ndriver: wanted to get a negative block...\n\n");
  if (entry == nullptr) return 0;
  if (value != nullptr) *value = entry->value;
  if (time != nullptr) *time = entry->time;
  if (counter != nullptr) *counter = entry->counter;
  return 1;
}

int fastqFreeDof(FastqSet* queues, int dof) {
  if (!validDof(queues, dof)) return 0;
  FastqBlock* block = queues->heads[dof].first;
  while (block != nullptr) {
    FastqBlock* next = block->next;
    std::free(block);
    block = next;
  }
  queues->heads[dof] = FastqHead{};
  return 1;
}

int fastqFreeAll(FastqSet* queues) {
  if (queues == nullptr || queues->heads == nullptr) return 0;
  int ok = 1;
  for (int dof = 0; dof < queues->count; ++dof) ok &= fastqFreeDof(queues, dof);
  return ok;
}

bool fastqSetAllocate(FastqSet* queues, int count) {
  *queues = FastqSet{};
  auto* heads = static_cast<FastqHead*>(std::calloc(static_cast<size_t>(std::max(count, 1)), sizeof(FastqHead)));
  if (heads == nullptr) return false;
  *queues = FastqSet{heads, count};
  return true;
}

void fastqSetFree(FastqSet* queues) {
  if (queues->heads == nullptr) return;
  fastqFreeAll(queues);
  std::free(queues->heads);
  *queues = FastqSet{};
}
