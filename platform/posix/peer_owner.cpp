// The owner of a connection's local peer: the kernel lists every TCP socket
// of this network namespace with its user id in /proc/net/tcp (IPv4) and
// /proc/net/tcp6 (IPv6, where an IPv4 peer shows in its mapped form).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/socket.h"

namespace {

// A table's "ADDRESS:PORT" text of an IPv4 endpoint: the address's bytes in
// network order printed as 32-bit words of this machine, the port in hex.
std::string tableEndpoint(uint32_t address, uint16_t port, bool mapped) {
  char text[64];
  if (mapped) {
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", 0u, 0u, htonl(0xFFFFu), htonl(address), port);
  } else {
    std::snprintf(text, sizeof text, "%08X:%04X", htonl(address), port);
  }
  return text;
}

// The uid column of the row whose local end is `local` and remote end `remote`.
bool findOwner(const char* table, const std::string& local, const std::string& remote, uint32_t* uid) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column heads
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localEnd, remoteEnd, state, queues, timer, retransmits;
    unsigned long owner = 0;
    if (!(fields >> slot >> localEnd >> remoteEnd >> state >> queues >> timer >> retransmits >> owner)) continue;
    if (localEnd == local && remoteEnd == remote) {
      *uid = static_cast<uint32_t>(owner);
      return true;
    }
  }
  return false;
}

}  // namespace

bool platSocketPeerOwner(int32_t socket, uint32_t* uid) {
  uint32_t ownAddress = 0;
  uint16_t ownPort = 0;
  uint32_t peerAddress = 0;
  uint16_t peerPort = 0;
  if (uid == nullptr || !platSocketLocalAddress(socket, &ownAddress, &ownPort) ||
      !platSocketPeerAddress(socket, &peerAddress, &peerPort)) {
    if (uid == nullptr) errno = EINVAL;
    return false;
  }
  // The peer's row has the peer's end as its local one.
  for (const bool mapped : {false, true}) {
    const char* table = mapped ? "/proc/net/tcp6" : "/proc/net/tcp";
    if (findOwner(table, tableEndpoint(peerAddress, peerPort, mapped), tableEndpoint(ownAddress, ownPort, mapped),
                  uid)) {
      return true;
    }
  }
  errno = ENOENT;
  return false;
}
