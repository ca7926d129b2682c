// What the network targets share: the kit's process exits turned into an
// exception, and a peer that plays the other end of a connection.
//
// A target that includes this header links with
// -Wl,--wrap=_Z15platExitProcessi (fuzz/CMakeLists.txt): the kit's exit
// functions do their usual work (messages, shutting the sockets down) and
// then, instead of ending the process, throw ProcessEnd, which the target
// catches around the code it runs. Include it in one file of a target only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

// The exit code the kit ended "the process" with.
struct ProcessEnd {
  int code;
};

extern "C" [[noreturn]] void __wrap__Z15platExitProcessi(int code);
extern "C" void __wrap__Z15platExitProcessi(int code) {
  std::fflush(stderr);
  throw ProcessEnd{code};
}

namespace fuzzsupport {

// Sends the bytes on fd and reads whatever comes back at the same time, so
// that neither side can block the other on a full buffer; then ends its own
// sending and reads on until the other side ends or shuts its end down.
inline void playPeer(int fd, const uint8_t* data, size_t size) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  bool sendingEnded = false;
  for (;;) {
    if (sent == size && !sendingEnded) {
      shutdown(fd, SHUT_WR);
      sendingEnded = true;
    }
    pollfd ready{fd, static_cast<short>(POLLIN | (sendingEnded ? 0 : POLLOUT)), 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return;
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char scrap[4096];
      const ssize_t got = recv(fd, scrap, sizeof scrap, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if (!sendingEnded && (ready.revents & POLLOUT) != 0) {
      const ssize_t put = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (put > 0) sent += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) sent = size;  // the other side is gone
    }
  }
}

// A listening socket on 127.0.0.1 at a port of the system's choice, whose
// peer serves one connection per input.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 5) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("fuzz loopback listener");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackServer() { close(listener_); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // Accepts one connection (if one comes within a few seconds) and plays
  // the peer on it.
  void serveOnce(const uint8_t* data, size_t size) const {
    constexpr int kAcceptWaitMs = 5000;
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, kAcceptWaitMs) != 1) return;
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    playPeer(connection, data, size);
    close(connection);
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
};

// The peer on its own thread, for as long as the object lives.
class Peer {
 public:
  template <typename Body>
  explicit Peer(Body body) : thread_(body) {}
  ~Peer() { thread_.join(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 private:
  std::thread thread_;
};

}  // namespace fuzzsupport
