// Counting semaphores over eventfd; a handle is the descriptor number, so a
// child that inherits the descriptor uses the same handle value. They are
// made close-on-exec: a program inherits one only when its starter lists it
// (PlatSpawnRequest::inherit), so one driver never holds another's.
//
// The counter is made non-blocking and every wait is poll-then-read: host
// and driver share one open file description, and when both wait (the
// free-run lock) the other side may take the count between poll and read.
// A blocking read would then hang past the caller's time-out; a
// non-blocking one just waits again.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ipc.h"
#include "platform/posix/eintr.h"

using platposix::Deadline;
using platposix::retryEintr;

namespace {

constexpr int WAIT_TAKEN = 1;
constexpr int WAIT_TIMED_OUT = 0;
constexpr int WAIT_WATCHED_ENDED = 2;

// WAIT_TAKEN, WAIT_TIMED_OUT, WAIT_WATCHED_ENDED (only with a watch of 0
// or more) or -1 on failure. Polls before it reads, so that a blocking
// counter made elsewhere keeps the time-out too. The watched process is
// looked at only while no count is there: a count the host left before it
// ended is still taken.
int waitUntil(int32_t sema, const Deadline& deadline, int32_t watch = -1) {
  if (sema < 0) {  // poll would skip it and wait for nothing
    errno = EBADF;
    return -1;
  }
  for (;;) {
    pollfd p[2] = {{sema, POLLIN, 0}, {watch, POLLIN, 0}};
    const nfds_t count = watch >= 0 ? 2 : 1;
    const int ready = retryEintr([&] { return poll(p, count, deadline.pollMs()); });
    if (ready < 0) return -1;
    if ((p[0].revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    if (ready == 0) {
      if (deadline.expired()) return WAIT_TIMED_OUT;
      continue;  // poll rounds its time; the deadline decides
    }
    if (p[0].revents == 0) return WAIT_WATCHED_ENDED;
    uint64_t value = 0;
    const ssize_t n = retryEintr([&] { return read(sema, &value, sizeof value); });
    if (n == static_cast<ssize_t>(sizeof value)) return WAIT_TAKEN;
    if (n >= 0) {
      errno = EIO;  // an eventfd always gives 8 bytes
      return -1;
    }
    if (errno != EAGAIN) return -1;
  }
}

}  // namespace

int32_t platSemaCreate(uint32_t initialCount) {
  return eventfd(initialCount, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
}

void platSemaDestroy(int32_t sema) {
  if (sema >= 0) close(sema);
}

int platSemaWait(int32_t sema) {
  return waitUntil(sema, Deadline::unlimited()) == WAIT_TAKEN ? 0 : -1;
}

int platSemaWaitWatching(int32_t sema, int32_t watch) {
  const int result = waitUntil(sema, Deadline::unlimited(), watch);
  if (result == WAIT_WATCHED_ENDED) return 0;
  return result == WAIT_TAKEN ? 1 : -1;
}

int platSemaWaitTimeout(int32_t sema, int32_t timeoutMs) {
  if (timeoutMs < 0) {
    errno = EINVAL;
    return -1;
  }
  return waitUntil(sema, Deadline::afterMs(timeoutMs));
}

int platSemaRelease(int32_t sema) {
  const uint64_t one = 1;
  const ssize_t n = retryEintr([&] { return write(sema, &one, sizeof one); });
  return n == static_cast<ssize_t>(sizeof one) ? 0 : -1;
}

bool platSetCloseOnExec(int32_t descriptor) {
  const int flags = fcntl(descriptor, F_GETFD);
  if (flags < 0) return false;
  return fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool platSemaIsSemaphore(int32_t sema) {
  struct stat info {};
  if (sema < 0 || fstat(sema, &info) != 0) {
    errno = EBADF;
    return false;
  }
  // An eventfd is an anonymous inode that the descriptor's link names.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", sema);
  char target[64];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return false;
  target[length] = '\0';
  if (std::strcmp(target, "anon_inode:[eventfd]") == 0) return true;
  errno = EINVAL;
  return false;
}
