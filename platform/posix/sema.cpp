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
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/eintr.h"

using platposix::Deadline;
using platposix::retryEintr;

namespace {

// 1 taken, 0 timed out, -1 failure. Polls before it reads, so that a
// blocking counter made elsewhere keeps the time-out too.
int waitUntil(int32_t sema, const Deadline& deadline) {
  if (sema < 0) {  // poll would skip it and wait for nothing
    errno = EBADF;
    return -1;
  }
  for (;;) {
    pollfd p{sema, POLLIN, 0};
    const int ready = retryEintr([&] { return poll(&p, 1, deadline.pollMs()); });
    if (ready < 0) return -1;
    if ((p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    if (ready == 0) {
      if (deadline.expired()) return 0;
      continue;  // poll rounds its time; the deadline decides
    }
    uint64_t value = 0;
    const ssize_t n = retryEintr([&] { return read(sema, &value, sizeof value); });
    if (n == static_cast<ssize_t>(sizeof value)) return 1;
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
  return waitUntil(sema, Deadline::unlimited()) == 1 ? 0 : -1;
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
