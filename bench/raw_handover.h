// The raw minimum of a host-paced cycle, written as two plain processes
// would write it with the guarantees the host and the driver keep: the host
// wakes the driver and waits for its answer with a time-out (write, poll,
// read), the driver waits for the wake or its host's end (one poll over the
// eventfd and a pidfd of the host, read), copies the records in, changes
// them, copies them out and answers (write). No clock read per value, no
// call of the project's own.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ZEV/hostlink/arena.h"

namespace benchraw {

inline double rawSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the driver half does each cycle by default: every value changed.
inline bool changeEveryValue(DofRecord* records, size_t dofs) {
  for (size_t i = 0; i < dofs; ++i) {
    records[i].value += 1.0f;
    records[i].written = 1;
  }
  return true;
}

// The driver half: runs until the host's stop word or the host's end.
template <typename Work>
int rawHandoverDriver(char* shared, size_t dofs, int wake, int done, pid_t host, Work& work) {
  const int watch = static_cast<int>(syscall(SYS_pidfd_open, host, 0));
  if (watch < 0) return 1;
  std::vector<DofRecord> local(dofs);
  const size_t bytes = dofs * sizeof(DofRecord);
  auto* stop = reinterpret_cast<volatile int32_t*>(shared + bytes);
  uint64_t count = 0;
  for (;;) {
    pollfd p[2] = {{wake, POLLIN, 0}, {watch, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) return 1;
    if ((p[0].revents & POLLIN) == 0) return 0;  // the host is gone
    if (read(wake, &count, sizeof count) != sizeof count) return 1;
    if (*stop != 0) return 0;
    std::memcpy(local.data(), shared, bytes);
    if (!work(local.data(), dofs)) return 1;
    std::memcpy(shared, local.data(), bytes);
    const uint64_t one = 1;
    if (write(done, &one, sizeof one) != sizeof one) return 1;
  }
}

// Cycles a second over `cycles` raw hand-overs of `dofs` records, the driver
// half doing `work` on its copy of them each cycle (in a child forked for
// it); 0 when the driver half did not answer within timeoutMs.
template <typename Work = decltype(changeEveryValue)>
double rawHandoverRate(size_t dofs, long cycles, int timeoutMs, Work& work = changeEveryValue) {
  const size_t bytes = dofs * sizeof(DofRecord);
  void* mapping = mmap(nullptr, bytes + sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return 0.0;
  auto* shared = static_cast<char*>(mapping);
  const int wake = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
  const int done = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
  const pid_t host = getpid();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(rawHandoverDriver(shared, dofs, wake, done, host, work));
  std::vector<DofRecord> values(dofs);
  bool ok = child > 0 && wake >= 0 && done >= 0;
  const double start = rawSeconds();
  long n = 0;
  for (; ok && n < cycles; ++n) {
    const uint64_t one = 1;
    uint64_t count = 0;
    pollfd p{done, POLLIN, 0};
    ok = write(wake, &one, sizeof one) == sizeof one && poll(&p, 1, timeoutMs) == 1 &&
         read(done, &count, sizeof count) == sizeof count;
    std::memcpy(values.data(), shared, bytes);
  }
  const double elapsed = rawSeconds() - start;
  if (!ok) std::fprintf(stderr, "raw hand-over: the driver half did not answer\n");
  *reinterpret_cast<volatile int32_t*>(shared + bytes) = 1;
  const uint64_t one = 1;
  if (write(wake, &one, sizeof one) != sizeof one && child > 0) kill(child, SIGKILL);
  if (child > 0) waitpid(child, nullptr, 0);
  close(wake);
  close(done);
  munmap(mapping, bytes + sizeof(int32_t));
  return ok && elapsed > 0.0 ? static_cast<double>(cycles) / elapsed : 0.0;
}

}  // namespace benchraw
