// Child programs over posix_spawn, with the signal state reset and a
// process group of their own, and the pipes their output comes through;
// waits with time-outs poll waitpid.
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/posix/eintr.h"

// Starts child programs and looks after them until they are reaped. platSpawn turns the request
// into spawn attributes and an ordered list of descriptor actions, starts the child in its own
// process group and hands back its pid and the read ends of its pipes. The caller reads those, and
// has to call platWaitChild until it reports the end, or the child stays a zombie. The group
// signals rely on the group id being the child's pid. The remaining calls read, write and set up
// descriptors, some of them without blocking.
extern char** environ;

using platposix::Deadline;
using platposix::retryEintr;

namespace {

constexpr int kWaitSliceMs = 2;

// Our environment with the request's entries added or replacing ours.
std::vector<std::string> childEnvironment(const char* const* setEnv) {
  std::vector<std::string> result;
  auto overridden = [&](const char* entry) {
    if (setEnv == nullptr) return false;
    const char* eq = std::strchr(entry, '=');
    const size_t nameLength = eq != nullptr ? static_cast<size_t>(eq - entry) : std::strlen(entry);
    for (const char* const* s = setEnv; *s != nullptr; ++s) {
      // Being equal for nameLength characters, the request's entry is at least that long, so the
      // index is in range. The '=' keeps PATHS=x from replacing PATH=/bin: at index 4 it has an S.
      if (std::strncmp(*s, entry, nameLength) == 0 && (*s)[nameLength] == '=') return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Ours is left out rather than doubled, since getenv takes the first match and would find the
    // old value.
    if (!overridden(*e)) result.emplace_back(*e);
  }
  if (setEnv != nullptr) {
    for (const char* const* s = setEnv; *s != nullptr; ++s) result.emplace_back(*s);
  }
  return result;
}

struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attrReady = false;
  bool actionsReady = false;
  ~SpawnSetup() {
    if (attrReady) posix_spawnattr_destroy(&attr);
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
  }
};

// Default mask and dispositions, and a new process group.
int prepareAttributes(SpawnSetup& setup) {
  int rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return rc;
  setup.attrReady = true;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  if ((rc = posix_spawnattr_setsigmask(&setup.attr, &none)) != 0) return rc;
  // Signals the parent ignores would stay ignored across exec; this puts them back to the default.
  if ((rc = posix_spawnattr_setsigdefault(&setup.attr, &all)) != 0) return rc;
  if ((rc = posix_spawnattr_setpgroup(&setup.attr, 0)) != 0) return rc;
  // The values set above count only when their flag is set as well.
  const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  return posix_spawnattr_setflags(&setup.attr, flags);
}

// The child keeps its standard streams and the listed descriptors only: a
// listed one is duplicated onto itself, which clears its close-on-exec
// flag; every other one is closed (closing one that is not open is no
// error for posix_spawn).
int keepOnly(posix_spawn_file_actions_t* actions, const int32_t* inherit, size_t count) {
  const int32_t* end = inherit + count;
  int highest = STDERR_FILENO;
  for (const int32_t* fd = inherit; fd != end; ++fd) {
    if (*fd < 0) return EBADF;
    highest = std::max(highest, static_cast<int>(*fd));
  }
  for (int fd = STDERR_FILENO + 1; fd <= highest; ++fd) {
    const bool kept = std::find(inherit, end, fd) != end;
    const int rc = kept ? posix_spawn_file_actions_adddup2(actions, fd, fd)
                        : posix_spawn_file_actions_addclose(actions, fd);
    if (rc != 0) return rc;
  }
  // With inherit {5} the loop closes 3 and 4 and keeps 5, and this closes everything from 6 up;
  // with an empty list it starts at 3.
  return posix_spawn_file_actions_addclosefrom_np(actions, highest + 1);
}

// A pipe whose write end becomes the child's descriptor target; fds
// receives both ends (close-on-exec). An error number, 0 on success.
int pipeOnto(posix_spawn_file_actions_t* actions, int fds[2], int target) {
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  return posix_spawn_file_actions_adddup2(actions, fds[1], target);
}

void fillStatus(int raw, PlatChildStatus* status) {
  if (status == nullptr) return;
  status->exited = WIFEXITED(raw);
  status->exitCode = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  status->signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}

}  // namespace

int32_t platSpawn(const PlatSpawnRequest& request, int32_t* outputFd) {
  if (request.path == nullptr || request.argv == nullptr || request.argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  SpawnSetup setup;
  int rc = prepareAttributes(setup);
  if (rc == 0) {
    rc = posix_spawn_file_actions_init(&setup.actions);
    setup.actionsReady = rc == 0;
  }
  int pipeFds[2] = {-1, -1};
  int errorFds[2] = {-1, -1};
  if (rc == 0 && (request.output == PLAT_OUTPUT_PIPE || request.output == PLAT_OUTPUT_PIPE_BOTH)) {
    rc = pipeOnto(&setup.actions, pipeFds, STDOUT_FILENO);
    if (rc == 0 && request.output == PLAT_OUTPUT_PIPE_BOTH) {
      rc = posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDERR_FILENO);
    }
  } else if (rc == 0 && request.output == PLAT_OUTPUT_TO_STDERR) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, STDOUT_FILENO);
  }
  // The actions run in order, so this replaces the stderr that PLAT_OUTPUT_PIPE_BOTH set, while a
  // stdout already sent to the old stderr stays there.
  if (rc == 0 && request.errorPipe != nullptr) rc = pipeOnto(&setup.actions, errorFds, STDERR_FILENO);
  // Has to come after the redirections: it closes the pipes' own descriptors in the child, which
  // the dup2 actions still need as their source.
  if (rc == 0) rc = keepOnly(&setup.actions, request.inherit, request.inheritCount);
  std::vector<std::string> env = childEnvironment(request.setEnv);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) {
    // std::fflush first, so buffered output is not written twice.
    std::fflush(nullptr);
    auto* argv = const_cast<char* const*>(request.argv);
    rc = std::strchr(request.path, '/') != nullptr
             ? posix_spawn(&pid, request.path, &setup.actions, &setup.attr, argv, envp.data())
             : posix_spawnp(&pid, request.path, &setup.actions, &setup.attr, argv, envp.data());
  }
  // The parent must let go of the write ends, or its reads would never see end of file after the
  // child is gone.
  for (int fd : {pipeFds[1], errorFds[1]}) {
    if (fd >= 0) close(fd);
  }
  if (rc != 0) {
    for (int fd : {pipeFds[0], errorFds[0]}) {
      if (fd >= 0) close(fd);
    }
    // posix_spawn returns its error instead of setting errno; it is stored after the closes, which
    // could change errno.
    errno = rc;
    return -1;
  }
  if (outputFd != nullptr) *outputFd = pipeFds[0];
  if (request.errorPipe != nullptr) *request.errorPipe = errorFds[0];
  return static_cast<int32_t>(pid);
}

// The child's end, waited for on its pidfd: the waiter sleeps until the
// child ends or the deadline passes. Without pidfds (an older kernel) it
// looks again every few milliseconds.
int platWaitChild(int32_t pid, int32_t timeoutMs, PlatChildStatus* status) {
  const Deadline deadline = Deadline::afterMs(timeoutMs < 0 ? 0 : timeoutMs);
  int32_t watch = -1;
  int result = 0;
  for (;;) {
    int raw = 0;
    // Looks before the deadline is checked, so a time-out of 0 still reports a child that has
    // ended. Success reaps the child, and its pid may be reused from then on.
    const pid_t r = retryEintr([&] { return waitpid(pid, &raw, WNOHANG); });
    if (r < 0) {
      result = -1;
      break;
    }
    if (r == pid) {
      fillStatus(raw, status);
      result = 1;
      break;
    }
    if (deadline.expired()) break;
    // Opened only once a first look found the child running; a wake-up merely leads back to
    // waitpid, which alone decides.
    if (watch < 0) watch = platWatchProcess(pid);
    if (watch < 0) {
      platSleepMs(kWaitSliceMs);
    } else if (platWatchWait(watch, static_cast<int32_t>(deadline.pollMs())) < 0) {
      result = -1;
      break;
    }
  }
  platUnwatchProcess(watch);
  return result;
}

bool platTerminateChild(int32_t pid) { return pid > 0 && kill(pid, SIGTERM) == 0; }

bool platKillChild(int32_t pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

// The guard matters, as kill with 0 would signal our own group. The minus reaches the processes
// still in the child's group, not only the child.
bool platTerminateChildGroup(int32_t pid) { return pid > 0 && kill(-pid, SIGTERM) == 0; }

bool platKillChildGroup(int32_t pid) { return pid > 0 && kill(-pid, SIGKILL) == 0; }

int platReadLine(int32_t fd, char* buffer, size_t size, int32_t timeoutMs) {
  if (buffer == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  const Deadline deadline = Deadline::afterMs(timeoutMs < 0 ? 0 : timeoutMs);
  size_t length = 0;
  // One byte at a time, so nothing after the line is taken from the stream.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = retryEintr([&] { return poll(&p, 1, deadline.pollMs()); });
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    char c = 0;
    const ssize_t n = retryEintr([&] { return read(fd, &c, 1); });
    if (n <= 0) return -1;
    if (c == '\n') break;
    // Characters that do not fit are read and dropped, so the stream still ends up after the line:
    // size 4 and the line abcdef give abc.
    if (length + 1 < size) buffer[length++] = c;
  }
  buffer[length] = '\0';
  return 1;
}

long platReadSome(int32_t fd, void* buffer, size_t size) {
  return static_cast<long>(retryEintr([&] { return read(fd, buffer, size); }));
}

bool platMakeStatusPipe(int32_t* readEnd, int32_t* writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Only the read end stops blocking; a write still waits when the pipe is full.
  if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  *readEnd = fds[0];
  *writeEnd = fds[1];
  return true;
}

bool platDescriptorOpen(int32_t fd) { return fcntl(fd, F_GETFD) >= 0; }

bool platOpenStream(int32_t fd) {
  const int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return false;
  if ((mode & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return false;
  }
  // O_NONBLOCK belongs to the open file and shows in every duplicate of it, whereas FD_CLOEXEC
  // marks this descriptor alone.
  return fcntl(fd, F_SETFL, mode | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

long platWriteNow(int32_t fd, const void* data, size_t size) {
  const ssize_t written = retryEintr([&] { return write(fd, data, size); });
  if (written >= 0) return static_cast<long>(written);
  // A full pipe gives 0, so the caller can try later; a count below size means the rest is still
  // to be written.
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

void platCloseDescriptor(int32_t fd) {
  if (fd >= 0) close(fd);
}

const char* platSignalName(int signal) {
  const char* name = strsignal(signal);
  return name != nullptr ? name : "unknown signal";
}
