// Connected, non-blocking UDP sockets over IPv4.
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/eintr.h"

using platposix::retryEintr;

// Opens a datagram socket bound to one peer, sends through it and closes it. Address and port come
// in host byte order. Connecting sends nothing; it fixes the destination, so platUdpSend needs no
// address.
int32_t platUdpConnect(uint32_t address, uint16_t port) {
  const int32_t s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  if (retryEintr([&] { return connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to); }) != 0) {
    const int why = errno;
    close(s);
    errno = why;
    return -1;
  }
  return s;
}

bool platUdpSend(int32_t socket, const void* data, size_t size) {
  // When the send buffer is full, this fails with EAGAIN instead of waiting.
  const ssize_t sent = retryEintr([&] { return send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (sent < 0) return false;
  if (static_cast<size_t>(sent) != size) {
    errno = EMSGSIZE;
    return false;
  }
  return true;
}

bool platUdpClose(int32_t socket) { return close(socket) == 0; }
