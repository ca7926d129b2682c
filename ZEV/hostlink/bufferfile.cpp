// The buffered-data file: the samples of the DOFs the host buffers, written
// from their queues on the host's flush, and the marker of each period.
#include "ZEV/hostlink/bufferfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZEV/hostlink/arena.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/take/libfastq.h"
#include "platform/platform.h"

namespace {

bool validDof(const FastqSet* queues, int dof) {
  return queues != nullptr && queues->heads != nullptr && dof >= 0 && dof < queues->count;
}

// The host owns the count word and may have left any value in it: past the
// largest int32 it wraps to the smallest, as the host's 32-bit word would.
void addOneWrapping(int32_t& word) { word = static_cast<int32_t>(static_cast<uint32_t>(word) + 1u); }

int countBuffered(FastqSet* queues) {
  int count = 0;
  for (int dof = 0; dof < queues->count; ++dof) count += bufferIsDofBuffered(queues, dof);
  return count;
}

void writeBufferedData(std::FILE* file, FastqSet* queues, int buffered) {
  std::fprintf(file, "%d\n", buffered);
  for (int dof = 0; dof < queues->count; ++dof) {
    if (!bufferIsDofBuffered(queues, dof)) continue;
    const FastqHead& head = queues->heads[dof];
    std::fprintf(file, "%s %d %d\n", BUFFER_DOF_WORD, dof, head.count);
    for (const FastqBlock* block = head.first; block != nullptr; block = block->next) {
      for (int32_t i = 0; i < block->fill; ++i) {
        const FastqSample& sample = block->entries[i];
        std::fprintf(file, "%g %g\n", static_cast<double>(sample.value), static_cast<double>(sample.time));
      }
    }
  }
}

}  // namespace

void bufferMarkAll(FastqSet* queues) {
  for (int dof = 0; dof < queues->count; ++dof) {
    if (bufferIsDofBuffered(queues, dof)) fastqAppend(queues, dof, BUFFER_MARKER, BUFFER_MARKER);
  }
}

int bufferIsDofBuffered(FastqSet* queues, int dof) {
  if (!validDof(queues, dof) || hostLink.arena == nullptr) return 0;
  const int index = hostLink.firstDof + dof;
  if (index < 0 || index >= ARENA_DOFS) return 0;
  return hostLink.arena->bufferFlags[index] != 0 ? 1 : 0;
}

int bufferWriteFile(FastqSet* queues) {
  if (queues == nullptr || queues->heads == nullptr) return 0;
  const int buffered = countBuffered(queues);
  if (buffered == 0) return 0;
  const char* path = hostLink.bufferFilePath != nullptr ? hostLink.bufferFilePath : "";
  PlatWriteRefusal refusal;
  std::FILE* file = platFopenWrite(path, false, &refusal);
  if (file == nullptr) {
    std::fprintf(stderr, "driver: Error opening file '%s' for buffered data: %s\n", path,
                 platWriteFailure(refusal).c_str());
    std::fflush(stderr);
    return 0;
  }
  errno = 0;
  writeBufferedData(file, queues, buffered);
  // A failed write anywhere leaves the stream's error flag set, and errno
  // what the system said.
  bool ok = std::fflush(file) == 0 && !std::ferror(file);
  int why = errno != 0 ? errno : EIO;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    why = errno;
  }
  if (!ok) {
    // The host must not take a partial file for a flushed one: no count moves.
    std::fprintf(stderr, "driver: Error writing buffered data to '%s': %s\n", path, std::strerror(why));
    std::fflush(stderr);
    return 0;
  }
  for (int dof = 0; dof < queues->count; ++dof) {
    if (bufferIsDofBuffered(queues, dof)) addOneWrapping(hostLink.arena->flushCounts[hostLink.firstDof + dof]);
  }
  return 1;
}
