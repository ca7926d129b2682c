// Pseudo-terminal masters for simulated devices.
#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/eintr.h"

namespace {

// A device line carries bytes as they are: no echo, no line editing, no
// translation, whichever side sets the terminal up first.
bool makeRaw(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

// Queued data outranks a hang-up: with POLLHUP and POLLIN both set this is false, so the last
// bytes are still read.
bool peerGone(short revents) { return (revents & (POLLHUP | POLLERR)) != 0 && (revents & POLLIN) == 0; }

}  // namespace

// The fields are filled only once every step succeeded; after a failure master is -1, and
// platPtyClose does nothing.
bool platPtyOpen(PlatPty* pty) {
  pty->master = -1;
  pty->slavePath[0] = '\0';
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  const char* name = nullptr;
  // The >= leaves room for the ending zero that strcpy adds.
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || (name = ptsname(fd)) == nullptr ||
      std::strlen(name) >= sizeof pty->slavePath || !makeRaw(fd) ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  std::strcpy(pty->slavePath, name);
  pty->master = fd;
  return true;
}

void platPtyClose(PlatPty* pty) {
  if (pty->master >= 0) close(pty->master);
  // A repeated close then cannot hit a descriptor number that was reused meanwhile.
  pty->master = -1;
}

int platPtyRead(int32_t master, void* buffer, size_t size, int timeoutMs) {
  pollfd entry{master, POLLIN, 0};
  const int ready = platposix::retryEintr([&] { return poll(&entry, 1, timeoutMs); });
  if (ready < 0) return PLAT_PTY_FAILED;
  if (ready == 0) return PLAT_PTY_TIMEOUT;
  if (peerGone(entry.revents)) return PLAT_PTY_NO_PEER;
  const ssize_t got = platposix::retryEintr([&] { return read(master, buffer, size); });
  // The peer can close between poll and read; Linux then gives EIO on the master.
  if (got < 0) return errno == EIO ? PLAT_PTY_NO_PEER : PLAT_PTY_FAILED;
  if (got == 0) return PLAT_PTY_NO_PEER;
  return static_cast<int>(got);
}

bool platPtyWrite(int32_t master, const void* buffer, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  // A write may take only part: if 4 of 10 bytes go, the next round sends 6 from bytes + 4. After
  // a failure, earlier parts may already be out.
  while (size > 0) {
    const ssize_t put = platposix::retryEintr([&] { return write(master, bytes, size); });
    if (put < 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool platPtyLink(const char* target, const char* linkPath) {
  struct stat existing{};
  // lstat sees the link itself, so one whose target has vanished is also replaced; stat would miss
  // it and symlink would fail with EEXIST.
  if (lstat(linkPath, &existing) == 0) {
    if (!S_ISLNK(existing.st_mode)) {
      errno = EEXIST;
      return false;
    }
    if (unlink(linkPath) != 0) return false;
  }
  return symlink(target, linkPath) == 0;
}
