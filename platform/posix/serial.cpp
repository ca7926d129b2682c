// Serial ports over termios. The port is non-blocking underneath; the
// time-out rules of the original communications functions are done with
// poll, from time-outs kept per open port. The settings text and the port
// names are read in platform/serial_settings.cpp.
#include "platform/serial.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/eintr.h"
#include "platform/posix/serial_exit.h"

using platposix::Deadline;
using platposix::retryEintr;

namespace {

// ---- rates

struct Rate {
  int32_t baud;
  speed_t speed;
};

// 134.5 bits per second has no integer rate and is left out.
constexpr Rate kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// The rates of the settable-rate table that termios can set.
constexpr uint32_t kSettableMask =
    PLAT_BAUD_075 | PLAT_BAUD_110 | PLAT_BAUD_150 | PLAT_BAUD_300 | PLAT_BAUD_600 |
    PLAT_BAUD_1200 | PLAT_BAUD_1800 | PLAT_BAUD_2400 | PLAT_BAUD_4800 | PLAT_BAUD_9600 |
    PLAT_BAUD_19200 | PLAT_BAUD_38400 | PLAT_BAUD_57600 | PLAT_BAUD_115200;

bool speedOf(int32_t baud, speed_t* speed) {
  for (const Rate& r : kRates) {
    if (r.baud == baud) {
      *speed = r.speed;
      return true;
    }
  }
  return false;
}

int32_t baudOf(speed_t speed) {
  for (const Rate& r : kRates) {
    if (r.speed == speed) return r.baud;
  }
  return 0;
}

// ---- what is kept per open port

// What one read of the line brought beyond what its caller asked for: the
// next reads take it from here, so a record whose bytes are all there
// costs one read of the line however many fields it is read in. It goes
// with the open port, so a close or a new open never sees another's bytes.
struct ReadAhead {
  char bytes[4096];
  size_t begin = 0;
  size_t end = 0;
  bool written = false;  // a write since the last read: an answer is awaited

  bool empty() const { return begin == end; }
  size_t take(char* out, size_t count) {
    const size_t n = std::min(count, end - begin);
    std::memcpy(out, bytes + begin, n);
    begin += n;
    return n;
  }
};

// The time-outs, and for a terminal the settings it had before the open,
// which the close gives back; whether the line was found gone; the bytes
// read ahead.
struct OpenPort {
  PlatSerialTimeouts timeouts;
  bool terminal;
  termios found;
  bool gone = false;
  std::shared_ptr<ReadAhead> ahead = std::make_shared<ReadAhead>();
};

std::mutex portsMutex;
// Set once the ports were given back because the process ends: from then on
// no settings change, so none the ending thread gave back is undone by
// another thread still at work.
bool portsGivenBack = false;

// Made on first use and never destroyed: a process may end from its event
// thread, before the statics of this file are made (a program doing work in
// its own static initialisation) or while they are being destroyed.
std::map<int32_t, OpenPort>& openPorts() {
  static auto* const ports = new std::map<int32_t, OpenPort>;
  return *ports;
}

bool timeoutsOf(int32_t port, PlatSerialTimeouts* timeouts, std::shared_ptr<ReadAhead>* ahead = nullptr) {
  std::lock_guard<std::mutex> lock(portsMutex);
  const auto it = openPorts().find(port);
  if (it == openPorts().end()) {
    errno = EBADF;
    return false;
  }
  *timeouts = it->second.timeouts;
  if (ahead != nullptr) *ahead = it->second.ahead;
  return true;
}

void markGone(int32_t port) {
  std::lock_guard<std::mutex> lock(portsMutex);
  const auto it = openPorts().find(port);
  if (it != openPorts().end()) it->second.gone = true;
}

// A line whose device hung up or went away, as opposed to one that failed
// for another reason.
bool goneError(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// TCSANOW: a drain could wait without end on a line whose device is gone.
void giveBackSettings(int32_t port, const OpenPort& open) {
  if (open.terminal) tcsetattr(port, TCSANOW, &open.found);
}

// constant + multiplier x bytes; both 0 means no limit.
Deadline totalDeadline(uint32_t multiplier, uint32_t constant, size_t count) {
  if (multiplier == 0 && constant == 0) return Deadline::unlimited();
  const uint64_t ms = static_cast<uint64_t>(multiplier) * count + constant;
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(INT64_MAX) / 1000000;
  return Deadline::afterMs(static_cast<int64_t>(ms < kMaxMs ? ms : kMaxMs));
}

// ---- reading

enum class Chunk { Bytes, Empty, HangUp, Failed };

bool hungUp(int32_t port) {
  pollfd p{port, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// One non-blocking read of what is there. A hang-up (the other end closed)
// reads as EIO, or as end of file; a line set to VMIN 0 also reads 0 bytes
// when merely empty, so poll tells the two apart.
Chunk readChunk(int32_t port, char* buffer, size_t count, size_t* got) {
  const ssize_t n = retryEintr([&] { return read(port, buffer, count); });
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return Chunk::Bytes;
  }
  if (n == 0) return hungUp(port) ? Chunk::HangUp : Chunk::Empty;
  if (errno == EIO) return Chunk::HangUp;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Chunk::Empty;
  return Chunk::Failed;
}

// The next bytes: from what was read ahead, else from one read of the line.
// A read for at least as much as the read-ahead holds goes straight into
// the caller's buffer.
Chunk nextChunk(int32_t port, ReadAhead& ahead, char* buffer, size_t count, size_t* got) {
  if (ahead.empty()) {
    if (count >= sizeof ahead.bytes) return readChunk(port, buffer, count, got);
    size_t n = 0;
    const Chunk chunk = readChunk(port, ahead.bytes, sizeof ahead.bytes, &n);
    if (chunk != Chunk::Bytes) return chunk;
    ahead.begin = 0;
    ahead.end = n;
  }
  *got = ahead.take(buffer, count);
  return Chunk::Bytes;
}

bool waitReadable(int32_t port, const Deadline& until) {
  pollfd p{port, POLLIN, 0};
  if (retryEintr([&] { return poll(&p, 1, until.pollMs()); }) < 0) return false;
  if ((p.revents & POLLNVAL) != 0) {
    errno = EBADF;
    return false;
  }
  return true;
}

struct ReadRules {
  bool returnAtOnce;     // MAXDWORD interval, zero totals
  bool returnOnFirst;    // MAXDWORD interval and multiplier, a constant
  Deadline total;
  uint32_t interval;     // 0: no interval rule
};

ReadRules readRules(const PlatSerialTimeouts& t, size_t count) {
  ReadRules rules{false, false, Deadline::unlimited(), 0};
  if (t.readInterval == PLAT_MAXDWORD && t.readTotalMultiplier == 0 && t.readTotalConstant == 0) {
    rules.returnAtOnce = true;
    return rules;
  }
  if (t.readInterval == PLAT_MAXDWORD && t.readTotalMultiplier == PLAT_MAXDWORD &&
      t.readTotalConstant != 0 && t.readTotalConstant != PLAT_MAXDWORD) {
    rules.returnOnFirst = true;
    rules.total = Deadline::afterMs(t.readTotalConstant);
    return rules;
  }
  rules.total = totalDeadline(t.readTotalMultiplier, t.readTotalConstant, count);
  rules.interval = t.readInterval;
  return rules;
}

// Reads until all bytes arrived or a time-out rule says stop. A hang-up
// ends the read: what arrived before it is returned, and a read that got
// nothing fails with EIO, so a vanished device never looks like a silent one.
bool readWithRules(int32_t port, ReadAhead& ahead, char* buffer, size_t count, const ReadRules& rules,
                   size_t* received) {
  size_t got = 0;
  Deadline gap = Deadline::unlimited();
  // What was just written asks the device for an answer, which cannot be
  // there yet: the first read after a write waits for it before it reads.
  const bool awaitAnswer = ahead.written && ahead.empty() && !rules.returnAtOnce;
  ahead.written = false;
  if (awaitAnswer && !waitReadable(port, rules.total)) return false;
  for (;;) {
    size_t n = 0;
    switch (nextChunk(port, ahead, buffer + got, count - got, &n)) {
      case Chunk::Bytes:
        got += n;
        *received = got;
        if (got == count || rules.returnAtOnce || rules.returnOnFirst) return true;
        if (rules.interval != 0) gap = Deadline::afterMs(rules.interval);
        continue;
      case Chunk::HangUp:
        markGone(port);
        if (got > 0) return true;
        errno = EIO;
        return false;
      case Chunk::Failed:
        if (goneError(errno)) markGone(port);
        return false;
      case Chunk::Empty:
        break;
    }
    if (rules.returnAtOnce || rules.total.expired() || gap.expired()) return true;
    if (!waitReadable(port, rules.total.earlier(gap))) return false;
  }
}

// ---- termios

bool applyState(const PlatSerialState& state, termios* t) {
  speed_t speed{};
  if (!speedOf(state.baud, &speed) || state.dataBits < 5 || state.dataBits > 8 ||
      state.parity < 0 || state.parity > 4 || state.stopBits < 0 || state.stopBits > 2 ||
      (state.stopBits == 1 && state.dataBits != 5)) {
    errno = EINVAL;
    return false;
  }
  if (cfsetispeed(t, speed) != 0 || cfsetospeed(t, speed) != 0) return false;
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t->c_cflag |= kSizes[state.dataBits - 5] | CLOCAL | CREAD;
  constexpr tcflag_t kParity[] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR,
                                  PARENB | CMSPAR};
  t->c_cflag |= kParity[state.parity];
  // One and a half stop bits is what the line does with CSTOPB at 5 bits.
  if (state.stopBits != 0) t->c_cflag |= CSTOPB;
  if (state.ctsFlow != 0 || state.rtsHandshake != 0) t->c_cflag |= CRTSCTS;
  if (state.parityCheck != 0) {
    t->c_iflag |= INPCK;
  } else {
    t->c_iflag &= ~static_cast<tcflag_t>(INPCK);
  }
  return true;
}

bool sameLineSettings(const termios& a, const termios& b) {
  constexpr tcflag_t kLine = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  return (a.c_cflag & kLine) == (b.c_cflag & kLine) && (a.c_iflag & INPCK) == (b.c_iflag & INPCK) &&
         cfgetospeed(&a) == cfgetospeed(&b) && cfgetispeed(&a) == cfgetispeed(&b);
}

void readState(const termios& t, PlatSerialState* state) {
  state->baud = baudOf(cfgetospeed(&t));
  switch (t.c_cflag & CSIZE) {
    case CS5: state->dataBits = 5; break;
    case CS6: state->dataBits = 6; break;
    case CS7: state->dataBits = 7; break;
    default: state->dataBits = 8; break;
  }
  const tcflag_t parity = t.c_cflag & (PARENB | PARODD | CMSPAR);
  if ((parity & PARENB) == 0) {
    state->parity = 0;
  } else if ((parity & CMSPAR) != 0) {
    state->parity = (parity & PARODD) != 0 ? 3 : 4;
  } else {
    state->parity = (parity & PARODD) != 0 ? 1 : 2;
  }
  if ((t.c_cflag & CSTOPB) == 0) {
    state->stopBits = 0;
  } else {
    state->stopBits = state->dataBits == 5 ? 1 : 2;
  }
  state->parityCheck = (t.c_iflag & INPCK) != 0 ? 1 : 0;
  state->ctsFlow = (t.c_cflag & CRTSCTS) != 0 ? 1 : 0;
  state->rtsHandshake = state->ctsFlow;
}

// A terminal is made exclusive and raw, its settings kept for the close. A
// file that is no terminal opens as well; reading its state is what fails.
// The exclusive mode keeps other users out but lets root in, so a lock on
// the open line keeps out every other opener; it is taken before anything
// is changed, so a second opener leaves the first one's line as it is.
bool prepareTerminal(int fd, OpenPort* open) {
  if (tcgetattr(fd, &open->found) != 0) return errno == ENOTTY;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return false;
  }
  open->terminal = true;
  termios raw = open->found;
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (ioctl(fd, TIOCEXCL) != 0) return false;
  if (tcsetattr(fd, TCSANOW, &raw) == 0) return true;
  const int saved = errno;
  ioctl(fd, TIOCNXCL);
  errno = saved;
  return false;
}

}  // namespace

int32_t platSerialOpen(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return PLAT_INVALID_HANDLE;
  }
  // Non-blocking so that neither the open nor a full output queue can hang.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PLAT_INVALID_HANDLE;
  OpenPort port{PlatSerialTimeouts{0, 0, 0, 0, 0}, false, termios{}, false};
  std::lock_guard<std::mutex> lock(portsMutex);
  if (portsGivenBack) errno = EIO;
  if (portsGivenBack || !prepareTerminal(fd, &port)) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return PLAT_INVALID_HANDLE;
  }
  openPorts()[fd] = port;
  return fd;
}

bool platSerialGetState(int32_t port, PlatSerialState* state) {
  termios t{};
  if (state == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (tcgetattr(port, &t) != 0) return false;
  readState(t, state);
  return true;
}

bool platSerialSetState(int32_t port, const PlatSerialState* state) {
  termios t{};
  if (state == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> lock(portsMutex);
  if (portsGivenBack) {
    errno = EIO;
    return false;
  }
  if (tcgetattr(port, &t) != 0) return false;
  const termios before = t;
  if (!applyState(*state, &t) || tcsetattr(port, TCSANOW, &t) != 0) return false;
  // tcsetattr succeeds when any part was taken; a line that cannot do the
  // rest (a pseudo-terminal keeps 8 bits, no parity) refuses the whole.
  termios now{};
  if (tcgetattr(port, &now) != 0) return false;
  if (!sameLineSettings(now, t)) {
    tcsetattr(port, TCSANOW, &before);
    errno = EINVAL;
    return false;
  }
  return true;
}

bool platSerialSettableBauds(int32_t port, uint32_t* mask) {
  PlatSerialTimeouts unused{};
  if (mask == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (!timeoutsOf(port, &unused)) return false;
  *mask = kSettableMask;
  return true;
}

bool platSerialSetTimeouts(int32_t port, const PlatSerialTimeouts* timeouts) {
  if (timeouts == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> lock(portsMutex);
  const auto it = openPorts().find(port);
  if (it == openPorts().end()) {
    errno = EBADF;
    return false;
  }
  it->second.timeouts = *timeouts;
  return true;
}

bool platSerialGetTimeouts(int32_t port, PlatSerialTimeouts* timeouts) {
  if (timeouts == nullptr) {
    errno = EINVAL;
    return false;
  }
  return timeoutsOf(port, timeouts);
}

bool platSerialRead(int32_t port, void* buffer, size_t count, size_t* received) {
  PlatSerialTimeouts t{};
  std::shared_ptr<ReadAhead> ahead;
  if (received == nullptr || (buffer == nullptr && count != 0)) {
    errno = EINVAL;
    return false;
  }
  *received = 0;
  if (!timeoutsOf(port, &t, &ahead)) return false;
  if (count == 0) return true;
  return readWithRules(port, *ahead, static_cast<char*>(buffer), count, readRules(t, count), received);
}

bool platSerialWrite(int32_t port, const void* buffer, size_t count, size_t* written) {
  PlatSerialTimeouts t{};
  if (written == nullptr || (buffer == nullptr && count != 0)) {
    errno = EINVAL;
    return false;
  }
  std::shared_ptr<ReadAhead> ahead;
  *written = 0;
  if (!timeoutsOf(port, &t, &ahead)) return false;
  ahead->written = count != 0;
  const char* bytes = static_cast<const char*>(buffer);
  const Deadline total = totalDeadline(t.writeTotalMultiplier, t.writeTotalConstant, count);
  while (*written < count) {
    const ssize_t n = retryEintr([&] { return write(port, bytes + *written, count - *written); });
    if (n > 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (goneError(errno)) markGone(port);
      return false;
    }
    // The time-out ran out: a short write, as the original reports it.
    if (total.expired()) return true;
    pollfd p{port, POLLOUT, 0};
    if (retryEintr([&] { return poll(&p, 1, total.pollMs()); }) < 0) return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
      if ((p.revents & POLLNVAL) == 0) markGone(port);
      errno = EIO;
      return false;
    }
  }
  return true;
}

void platSerialClose(int32_t port) {
  OpenPort open{};
  {
    std::lock_guard<std::mutex> lock(portsMutex);
    const auto it = openPorts().find(port);
    if (it == openPorts().end()) return;
    open = it->second;
    openPorts().erase(it);
  }
  giveBackSettings(port, open);
  // The exclusive mark stays on some terminals after the close: clear it,
  // so the next program can open the line.
  if (open.terminal) ioctl(port, TIOCNXCL);
  close(port);
}

void platposix::serialGiveBackAll() {
  std::lock_guard<std::mutex> lock(portsMutex);
  portsGivenBack = true;
  for (const auto& [port, open] : openPorts()) {
    giveBackSettings(port, open);
    if (open.terminal) ioctl(port, TIOCNXCL);
  }
}

bool platSerialLineGone(int32_t port) {
  std::lock_guard<std::mutex> lock(portsMutex);
  const auto it = openPorts().find(port);
  return it != openPorts().end() && it->second.gone;
}

namespace {

// The majors of pseudo-terminal slaves: a number freed there goes to the
// next terminal made, so a device at such a node never comes back.
bool isPtySlave(const struct stat& node) {
  constexpr unsigned kFirstPtySlaveMajor = 136;
  constexpr unsigned kLastPtySlaveMajor = 143;
  const unsigned number = major(node.st_rdev);
  return S_ISCHR(node.st_mode) && number >= kFirstPtySlaveMajor && number <= kLastPtySlaveMajor;
}

void copyText(char* out, size_t size, const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

void describeOwner(const struct stat& node, PlatDeviceProbe* probe) {
  const group* g = getgrgid(node.st_gid);
  copyText(probe->group, sizeof probe->group, g != nullptr ? g->gr_name : std::to_string(node.st_gid));
  probe->groupMayUse = (node.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
}

PlatDeviceProbe failedProbe(int error) {
  PlatDeviceProbe probe{};
  probe.problem = error == EACCES || error == EPERM ? PLAT_DEVICE_NO_PERMISSION : PLAT_DEVICE_FAILED;
  copyText(probe.reason, sizeof probe.reason, std::strerror(error));
  return probe;
}

// What an open of the terminal finds: whether it is one, and whether
// another opener holds it (its exclusive mode or its lock).
PlatDeviceProbe probeOpen(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EBUSY) return PlatDeviceProbe{PLAT_DEVICE_IN_USE, {}, false, {}};
    return failedProbe(errno);
  }
  PlatDeviceProbe probe{};
  if (isatty(fd) == 0) {
    probe.problem = PLAT_DEVICE_NOT_TERMINAL;
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    probe = errno == EWOULDBLOCK ? PlatDeviceProbe{PLAT_DEVICE_IN_USE, {}, false, {}} : failedProbe(errno);
  }
  close(fd);
  return probe;
}

}  // namespace

bool platSerialCanReturn(const char* path) {
  struct stat node{};
  if (path == nullptr || lstat(path, &node) != 0) return false;
  return !isPtySlave(node);
}

PlatDeviceProbe platSerialProbe(const char* path) {
  struct stat node{};
  if (path == nullptr) return failedProbe(EINVAL);
  if (stat(path, &node) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PlatDeviceProbe{PLAT_DEVICE_MISSING, {}, false, {}};
    return failedProbe(errno);
  }
  PlatDeviceProbe probe{};
  describeOwner(node, &probe);
  if (S_ISDIR(node.st_mode)) {
    probe.problem = PLAT_DEVICE_FOLDER;
  } else if (S_ISREG(node.st_mode)) {
    probe.problem = PLAT_DEVICE_PLAIN_FILE;
  } else if (!S_ISCHR(node.st_mode)) {
    probe.problem = PLAT_DEVICE_NOT_TERMINAL;
  } else if (access(path, R_OK | W_OK) != 0) {
    probe.problem = PLAT_DEVICE_NO_PERMISSION;
  } else {
    const PlatDeviceProbe opened = probeOpen(path);
    probe.problem = opened.problem;
    std::memcpy(probe.reason, opened.reason, sizeof probe.reason);
  }
  return probe;
}
