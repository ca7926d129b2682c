// Per-DOF sample queues in blocks of 1024 samples, and the buffered-data file.
#include "ZEV/libfastq.h"

#include <cstdio>
#include <cstdlib>

#include "ZEV/arena.h"
#include "ZEV/hostlink.h"
#include "platform/platform.h"

namespace {

bool validDof(const FastqHead* queues, int dof) {
  return queues != nullptr && dof >= 0 && dof < hostLink.dofCount;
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
FastqSample* lastEntry(FastqHead* queues, int dof, const char* emptyBlockMessage) {
  if (!validDof(queues, dof)) return nullptr;
  FastqBlock* block = queues[dof].lastBlock;
  if (block == nullptr) return nullptr;
  if (block->fill <= 0) {
    std::fputs(emptyBlockMessage, stderr);
    std::fflush(stderr);
    return nullptr;
  }
  return &block->entries[block->fill - 1];
}

// The host owns the count word and may have left any value in it: past the
// largest int32 it wraps to the smallest, as the host's 32-bit word would.
void addOneWrapping(int32_t& word) { word = static_cast<int32_t>(static_cast<uint32_t>(word) + 1u); }

int countBuffered(FastqHead* queues) {
  int count = 0;
  for (int dof = 0; dof < hostLink.dofCount; ++dof) count += bufferIsDofBuffered(queues, dof);
  return count;
}

void writeBufferedData(std::FILE* file, FastqHead* queues, int buffered) {
  std::fprintf(file, "%d\n", buffered);
  for (int dof = 0; dof < hostLink.dofCount; ++dof) {
    if (!bufferIsDofBuffered(queues, dof)) continue;
    const FastqHead& head = queues[dof];
    std::fprintf(file, "DOF %d %d\n", dof, head.count);
    for (const FastqBlock* block = head.first; block != nullptr; block = block->next) {
      for (int32_t i = 0; i < block->fill; ++i) {
        const FastqSample& sample = block->entries[i];
        std::fprintf(file, "%g %g\n", static_cast<double>(sample.value), static_cast<double>(sample.time));
      }
    }
  }
}

}  // namespace

FastqBlock* fastqNewBlock() { return static_cast<FastqBlock*>(std::calloc(1, sizeof(FastqBlock))); }

int fastqAppend(FastqHead* queues, int dof, float value, float time) {
  if (!validDof(queues, dof)) return 0;
  FastqHead& head = queues[dof];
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

int fastqSetLast(FastqHead* queues, int dof, float value, float time) {
  FastqSample* entry = lastEntry(queues, dof, "\n\n\ndriver: wanted to modify a negative block...\n\n");
  if (entry == nullptr) return 0;
  *entry = FastqSample{value, time, queues[dof].counter};
  return 1;
}

int fastqGetLast(FastqHead* queues, int dof, float* value, float* time, int32_t* counter) {
  FastqSample* entry = lastEntry(queues, dof, "\n\n\ndriver: wanted to get a negative block...\n\n");
  if (entry == nullptr) return 0;
  if (value != nullptr) *value = entry->value;
  if (time != nullptr) *time = entry->time;
  if (counter != nullptr) *counter = entry->counter;
  return 1;
}

int fastqFreeDof(FastqHead* queues, int dof) {
  if (!validDof(queues, dof)) return 0;
  FastqBlock* block = queues[dof].first;
  while (block != nullptr) {
    FastqBlock* next = block->next;
    std::free(block);
    block = next;
  }
  queues[dof] = FastqHead{};
  return 1;
}

int fastqFreeAll(FastqHead* queues) {
  if (queues == nullptr) return 0;
  int ok = 1;
  for (int dof = 0; dof < hostLink.dofCount; ++dof) ok &= fastqFreeDof(queues, dof);
  return ok;
}

void bufferMarkAll(FastqHead* queues) {
  for (int dof = 0; dof < hostLink.dofCount; ++dof) {
    if (bufferIsDofBuffered(queues, dof)) fastqAppend(queues, dof, BUFFER_MARKER, BUFFER_MARKER);
  }
}

int bufferIsDofBuffered(FastqHead* queues, int dof) {
  if (!validDof(queues, dof) || hostLink.arena == nullptr) return 0;
  const int index = hostLink.firstDof + dof;
  if (index < 0 || index >= ARENA_DOFS) return 0;
  return hostLink.arena->bufferFlags[index] != 0 ? 1 : 0;
}

int bufferWriteFile(FastqHead* queues) {
  if (queues == nullptr) return 0;
  const int buffered = countBuffered(queues);
  if (buffered == 0) return 0;
  const char* path = hostLink.bufferFilePath != nullptr ? hostLink.bufferFilePath : "";
  std::FILE* file = platFopen(path, "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "driver: Error opening file '%s' for buffered data.\n", path);
    std::fflush(stderr);
    return 0;
  }
  writeBufferedData(file, queues, buffered);
  // A failed write anywhere leaves the stream's error flag set.
  bool ok = std::fflush(file) == 0 && !std::ferror(file);
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    // The host must not take a partial file for a flushed one: no count moves.
    std::fprintf(stderr, "driver: Error writing buffered data to '%s'\n", path);
    std::fflush(stderr);
    return 0;
  }
  for (int dof = 0; dof < hostLink.dofCount; ++dof) {
    if (bufferIsDofBuffered(queues, dof)) addOneWrapping(hostLink.arena->flushCounts[hostLink.firstDof + dof]);
  }
  return 1;
}
