// Test peers for the broadcaster and the listener: plain POSIX TCP ends on
// 127.0.0.1 that send and read raw bytes with deadlines, so a test sees
// exactly what crossed the wire and never hangs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace peertest {

using Bytes = std::vector<uint8_t>;

// A frame as hand-written bytes: value bits, dof, count, type, big-endian.
inline Bytes frameBytes(uint8_t type, uint32_t valueBits = 0, uint16_t dof = 0, uint32_t count = 0) {
  return {static_cast<uint8_t>(valueBits >> 24), static_cast<uint8_t>(valueBits >> 16),
          static_cast<uint8_t>(valueBits >> 8),  static_cast<uint8_t>(valueBits),
          static_cast<uint8_t>(dof >> 8),        static_cast<uint8_t>(dof),
          0,                                     0,
          static_cast<uint8_t>(count >> 24),     static_cast<uint8_t>(count >> 16),
          static_cast<uint8_t>(count >> 8),      static_cast<uint8_t>(count),
          type,                                  0,
          0,                                     0};
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that was free a moment ago.
inline uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// One connected end, made by connecting or by accepting.
class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { closeNow(); }
  Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Peer& operator=(Peer&& other) noexcept {
    closeNow();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }

  // Connects to 127.0.0.1:port, retrying while refused until the deadline.
  static Peer connectTo(uint16_t port, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(port);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return Peer(fd);
      close(fd);
      if (std::chrono::steady_clock::now() > end) return Peer();
      usleep(20000);
    }
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void closeNow() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool send(const Bytes& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or what came before the peer closed or the time ran out.
  Bytes read(size_t n, int timeoutMs = 20000) const {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      uint8_t buffer[4096];
      const ssize_t r = ::recv(fd_, buffer, std::min(sizeof buffer, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), buffer, buffer + r);
    }
    return got;
  }

  // True when the other side has closed: a read gives end of file in time.
  bool closedByPeer(int timeoutMs = 20000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    uint8_t byte = 0;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

  // Nothing arrives within the time.
  bool quietFor(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 for a test that plays the broadcaster.
class PeerListener {
 public:
  explicit PeerListener(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 5) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~PeerListener() {
    if (fd_ >= 0) close(fd_);
  }
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The next connection within the time, or an empty peer.
  Peer accept(int timeoutMs = 20000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return Peer();
    return Peer(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace peertest
