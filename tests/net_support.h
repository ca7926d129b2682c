// Test support for the network link: a connected TCP pair on 127.0.0.1 made
// through the platform layer, and a forked child with a watchdog whose
// standard output and error are captured, for code that ends the process.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "ZEV/core/byteorder.h"
#include "platform/socket.h"

namespace nettest {

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// An integer socket option as the socket has it now; -1 when it cannot be read.
inline int intOption(int32_t socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(socket, level, name, &value, &length);
  return value;
}

inline PlatSocketAddress loopbackAddress(uint16_t port) {
  PlatSocketAddress address{};
  address.family = PLAT_AF_INET;
  put16be(address.port, port);
  put32be(address.address, kLoopback);
  return address;
}

// A listening socket on 127.0.0.1 at a port of the system's choice.
inline int32_t loopbackListener(uint16_t* port) {
  const int32_t listener = platSocketCreate();
  const PlatSocketAddress any = loopbackAddress(0);
  if (listener < 0 || !platSocketBind(listener, &any) || !platSocketListen(listener, 5) ||
      !platSocketLocalAddress(listener, nullptr, port)) {
    if (listener >= 0) platSocketClose(listener);
    return -1;
  }
  return listener;
}

// Two connected ends: `near` (made by connect) and `far` (made by accept).
struct LoopbackPair {
  int32_t near = -1;
  int32_t far = -1;
  LoopbackPair() {
    uint16_t port = 0;
    const int32_t listener = loopbackListener(&port);
    if (listener < 0) return;
    const PlatSocketAddress address = loopbackAddress(port);
    near = platSocketCreate();
    if (near >= 0 && platSocketConnect(near, &address)) far = platSocketAccept(listener);
    platSocketClose(listener);
  }
  ~LoopbackPair() {
    closeNear();
    closeFar();
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
  bool ok() const { return near >= 0 && far >= 0; }
  void closeNear() { closeEnd(near); }
  void closeFar() { closeEnd(far); }

 private:
  static void closeEnd(int32_t& end) {
    if (end >= 0) platSocketClose(end);
    end = -1;
  }
};

struct ChildOutcome {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

inline std::string drain(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs body in a forked child that has 20 seconds to end; body ends the
// process itself (an unexpected return ends it with 99).
template <typename Body>
ChildOutcome runChild(Body body) {
  int out[2];
  int err[2];
  ChildOutcome outcome;
  if (pipe(out) != 0) return outcome;
  if (pipe(err) != 0) return outcome;
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGALRM, SIG_DFL);
    alarm(20);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    body();
    _exit(99);
  }
  close(out[1]);
  close(err[1]);
  outcome.out = drain(out[0]);
  outcome.err = drain(err[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

}  // namespace nettest
