// This process (its end, identity, environment) and watches on others.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/spawn.h"
#include "platform/posix/eintr.h"
#include "platform/posix/serial_exit.h"

void platExitProcess(int code) {
  // Only the output streams: flushing every stream would also lock standard
  // input, which another thread may hold while it waits for the user.
  std::fflush(stdout);
  std::fflush(stderr);
  platposix::serialGiveBackAll();
  _exit(code);
}

int32_t platGetPid() { return static_cast<int32_t>(getpid()); }

int32_t platParentPid() { return static_cast<int32_t>(getppid()); }

bool platHostName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) {
    errno = EINVAL;
    return false;
  }
  if (gethostname(buffer, size) != 0) return false;
  buffer[size - 1] = '\0';
  return true;
}

bool platUnsetEnv(const char* name) { return unsetenv(name) == 0; }

bool platPutEnv(const char* entry) {
  const char* equals = entry != nullptr ? std::strchr(entry, '=') : nullptr;
  if (equals == nullptr || equals == entry) {
    errno = EINVAL;
    return false;
  }
  const std::string name(entry, static_cast<size_t>(equals - entry));
  return setenv(name.c_str(), equals + 1, 1) == 0;
}

void platIgnoreBrokenPipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

bool platProcessExists(int32_t pid) {
  if (pid <= 0) return false;
  // EPERM: it exists, but belongs to someone else.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int32_t platWatchProcess(int32_t pid) {
  if (pid <= 0) {  // 0 and negative numbers name process groups, not a process
    errno = ESRCH;
    return -1;
  }
  // A pidfd is close-on-exec from the start and polls ready when the process ends.
  return static_cast<int32_t>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

void platUnwatchProcess(int32_t watch) {
  if (watch >= 0) close(watch);
}

int platWatchWait(int32_t watch, int32_t timeoutMs) {
  if (watch < 0 || timeoutMs < 0) {  // poll would skip a negative descriptor and only sleep
    errno = watch < 0 ? EBADF : EINVAL;
    return -1;
  }
  const platposix::Deadline deadline = platposix::Deadline::afterMs(timeoutMs);
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    const int ready = platposix::retryEintr([&] { return poll(&p, 1, deadline.pollMs()); });
    if (ready < 0) return -1;
    if ((p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    if (ready > 0) return 1;
    if (deadline.expired()) return 0;
  }
}

int64_t platRaiseDescriptorLimit() {
  rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}
