// Per-thread periodic timers over timerfd: like thread timers, each repeats
// until it is killed, and only the thread that armed it sees its ticks.
// Ticks coalesce as timer messages do: a wait reports one tick however many
// periods went by, and the timer goes on at the grid it was armed with.
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/clock.h"
#include "platform/posix/eintr.h"

using platposix::retryEintr;

namespace {

struct Timer {
  uint32_t id;
  int fd;
};

// The calling thread's armed timers; closed when the thread ends.
struct TimerQueue {
  std::vector<Timer> timers;
  ~TimerQueue() {
    for (const Timer& t : timers) close(t.fd);
  }
};

thread_local TimerQueue queue;
std::atomic<uint32_t> lastId{0};

uint32_t nextId() {
  uint32_t id = 0;
  while (id == 0) id = ++lastId;  // 0 means failure
  return id;
}

}  // namespace

uint32_t platTimerArm(uint32_t periodMs) {
  if (periodMs == 0) {
    errno = EINVAL;
    return 0;
  }
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return 0;
  itimerspec spec{};
  spec.it_interval.tv_sec = static_cast<time_t>(periodMs / 1000);
  spec.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  if (timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return 0;
  }
  const uint32_t id = nextId();
  queue.timers.push_back({id, fd});
  return id;
}

int platTimerWait(uint32_t* id) {
  for (;;) {
    if (queue.timers.empty()) return 0;
    std::vector<pollfd> polls;
    polls.reserve(queue.timers.size());
    for (const Timer& t : queue.timers) polls.push_back({t.fd, POLLIN, 0});
    if (retryEintr([&] { return poll(polls.data(), polls.size(), -1); }) < 0) return -1;
    for (size_t i = 0; i < polls.size(); ++i) {
      if ((polls[i].revents & POLLIN) == 0) continue;
      // The read takes every expiration since the last one: a stall's
      // missed periods give this one tick, not a burst.
      uint64_t expirations = 0;
      const ssize_t n =
          retryEintr([&] { return read(polls[i].fd, &expirations, sizeof expirations); });
      if (n == static_cast<ssize_t>(sizeof expirations)) {
        if (id != nullptr) *id = queue.timers[i].id;
        return 1;
      }
      if (n < 0 && errno != EAGAIN) return -1;
    }
  }
}

bool platTimerKill(uint32_t id) {
  for (auto it = queue.timers.begin(); it != queue.timers.end(); ++it) {
    if (it->id == id) {
      close(it->fd);
      queue.timers.erase(it);
      return true;
    }
  }
  errno = EINVAL;
  return false;
}
