// TCP stream sockets over IPv4 with BSD sockets. Sends use MSG_NOSIGNAL so
// a closed peer fails the send instead of killing the process; every call
// that an interrupt can break is retried through retryEintr.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/eintr.h"

using platposix::Deadline;
using platposix::retryEintr;

namespace {

// Wraps TCP over IPv4 in calls that leave the cause of a failure in errno, and adds name look-ups.
// Waits with a time limit go through waitFor, which polls one socket against a deadline; the timed
// receive and connect calls build on it and then read or check the socket themselves. Addresses
// handed in for bind and connect are already in network byte order and are copied as bytes, while
// endpoint queries and reverse look-ups use host order. Reverse look-ups with a time limit run on
// detached threads, because getnameinfo takes no time-out; caller and thread share one record, and
// a global counter bounds the threads.
sockaddr_in toNative(const PlatSocketAddress& address) {
  sockaddr_in native{};
  native.sin_family = static_cast<sa_family_t>(address.family);
  std::memcpy(&native.sin_port, address.port, sizeof native.sin_port);
  std::memcpy(&native.sin_addr, address.address, sizeof native.sin_addr);
  return native;
}

bool setIntOption(int32_t socket, int level, int name, int value) {
  return setsockopt(socket, level, name, &value, sizeof value) == 0;
}

// The pending error of a socket as errno; false when there is one.
bool noPendingError(int32_t socket) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so a failure is reported by the first check only and must be
  // acted on there.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  if (error == 0) return true;
  errno = error;
  return false;
}

// Waits for the events on one socket until the deadline: 1, 0 or -1.
int waitFor(int32_t socket, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{socket, events, 0};
    const int ready = retryEintr([&] { return poll(&p, 1, deadline.pollMs()); });
    if (ready < 0) return -1;
    if (ready == 0) {
      if (deadline.expired()) return 0;
      continue;  // poll rounds its time; the deadline decides
    }
    if ((p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    // A hang-up counts as ready even when not asked for: the caller's next recv or SO_ERROR check
    // then tells how the connection ended.
    if ((p.revents & (events | POLLHUP)) != 0) return 1;
    // Only an error flag without the wanted events gets here; the pending error decides between
    // ready and failed.
    return noPendingError(socket) ? 1 : -1;
  }
}

bool endpointOf(int32_t socket, bool peer, uint32_t* address, uint16_t* port) {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  sockaddr* raw = reinterpret_cast<sockaddr*>(&native);
  if ((peer ? getpeername(socket, raw, &length) : getsockname(socket, raw, &length)) != 0) return false;
  if (native.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return false;
  }
  if (address != nullptr) *address = ntohl(native.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(native.sin_port);
  return true;
}

// getaddrinfo reports its own codes; errno carries the nearest meaning.
void setLookUpErrno(int code) {
  if (code == EAI_SYSTEM) return;
  if (code == EAI_MEMORY) {
    errno = ENOMEM;
  } else if (code == EAI_AGAIN) {
    errno = EAGAIN;
  } else {
    errno = ENOENT;
  }
}

}  // namespace

int32_t platSocketCreate() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool platSocketBind(int32_t socket, const PlatSocketAddress* address) {
  const sockaddr_in native = toNative(*address);
  return bind(socket, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0;
}

bool platSocketListen(int32_t socket, int backlog) { return listen(socket, backlog) == 0; }

int platSocketMaxBacklog() { return SOMAXCONN; }

int32_t platSocketAccept(int32_t socket) {
  return retryEintr([&] { return accept4(socket, nullptr, nullptr, SOCK_CLOEXEC); });
}

bool platSocketConnect(int32_t socket, const PlatSocketAddress* address) {
  const sockaddr_in native = toNative(*address);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0) return true;
  if (errno != EINTR) return false;
  // The connection goes on in the background; a second connect would fail.
  return waitFor(socket, POLLOUT, Deadline::unlimited()) == 1 && noPendingError(socket);
}

// Starts a connect without waiting: 1 when it is made at once, 0 when it is under way, -1 on
// failure. The socket is non-blocking only around connect and gets its old flags back, so later
// sends and receives block as before. A 0 is followed up with platSocketConnectDone.
int platSocketConnectStart(int32_t socket, const PlatSocketAddress* address) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  const sockaddr_in native = toNative(*address);
  const int result = connect(socket, reinterpret_cast<const sockaddr*>(&native), sizeof native);
  const int error = errno;
  // The connect goes on in the background on a blocking socket as well.
  if (fcntl(socket, F_SETFL, flags) != 0) return -1;
  if (result == 0) return 1;
  errno = error;
  return error == EINPROGRESS || error == EINTR ? 0 : -1;
}

int platSocketConnectDone(int32_t socket, int32_t timeoutMs) {
  const int ready = waitFor(socket, POLLOUT, Deadline::afterMs(timeoutMs < 0 ? 0 : timeoutMs));
  if (ready <= 0) return ready;
  // Writable alone does not mean connected, as a refused connect makes the socket writable too;
  // SO_ERROR tells the two apart.
  return noPendingError(socket) ? 1 : -1;
}

// Sends up to eight pieces as one stream of bytes, going on after partial sends until all are out.
// The piece list is copied into parts, so the caller's entries stay unchanged while the copy is
// moved forward. On failure some bytes may have gone out already, and nothing tells how many.
bool platSocketSendPiecesAll(int32_t socket, const PlatBytes* pieces, int count) {
  constexpr int kMostPieces = 8;
  if (count < 0 || count > kMostPieces) {
    errno = EINVAL;
    return false;
  }
  iovec parts[kMostPieces];
  int first = 0;
  int n = 0;
  for (int i = 0; i < count; ++i) {
    // Empty pieces are dropped, so sendmsg is never called with nothing to send and a request of
    // only empty pieces succeeds at once.
    if (pieces[i].size == 0) continue;
    parts[n++] = iovec{const_cast<void*>(pieces[i].data), pieces[i].size};
  }
  while (first < n) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = static_cast<size_t>(n - first);
    const ssize_t sent = retryEintr([&] { return sendmsg(socket, &message, MSG_NOSIGNAL); });
    if (sent < 0) return false;
    if (sent == 0) {
      errno = EPIPE;
      return false;
    }
    // Past what went: whole pieces, then into the one it stopped in.
    auto left = static_cast<size_t>(sent);
    while (first < n && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    // With pieces of 10 and 20 bytes and 15 sent, the first is passed over, 5 are left, and the
    // second goes on at offset 5 with 15 bytes to go.
    if (first < n) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

bool platSocketSendAll(int32_t socket, const void* data, size_t size) {
  const PlatBytes piece{data, size};
  return platSocketSendPiecesAll(socket, &piece, 1);
}

// Sends what fits now and returns that count, which may be less than size; 0 means the send buffer
// is full and -1 a real failure. MSG_DONTWAIT applies to this call alone and leaves the socket
// blocking.
long platSocketSendNow(int32_t socket, const void* data, size_t size) {
  const ssize_t sent = retryEintr([&] { return send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (sent >= 0) return static_cast<long>(sent);
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

long platSocketReceiveNow(int32_t socket, void* buffer, size_t size) {
  const ssize_t got = retryEintr([&] { return recv(socket, buffer, size, MSG_DONTWAIT); });
  if (got > 0) return static_cast<long>(got);
  // recv gives 0 when the peer has closed, which becomes -1 so that 0 can mean nothing has arrived
  // yet. A size of 0 would look the same, so size must be above 0.
  if (got == 0) {
    errno = ECONNRESET;
    return -1;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

// Waits for the first bytes, then takes what has arrived, up to size. A negative time-out skips
// the poll and blocks in recv without limit; otherwise 0 with ETIMEDOUT is a time-out.
long platSocketReceiveArrived(int32_t socket, void* buffer, size_t size, int32_t timeoutMs) {
  if (timeoutMs >= 0) {
    const int ready = waitFor(socket, POLLIN, Deadline::afterMs(timeoutMs));
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return 0;
    }
  }
  const ssize_t got = retryEintr([&] { return recv(socket, buffer, size, 0); });
  if (got < 0) return -1;
  if (got == 0) {
    errno = ECONNRESET;
    return -1;
  }
  return static_cast<long>(got);
}

bool platSocketReceiveAll(int32_t socket, void* buffer, size_t size) {
  char* next = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = retryEintr([&] { return recv(socket, next, size, 0); });
    if (got < 0) return false;
    if (got == 0) {
      errno = ECONNRESET;
      return false;
    }
    next += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

int platSocketReceiveWithin(int32_t socket, void* buffer, size_t size, int32_t timeoutMs) {
  // One deadline covers the whole message, so a peer that sends a byte now and then cannot stretch
  // the wait.
  const Deadline deadline = Deadline::afterMs(timeoutMs < 0 ? 0 : timeoutMs);
  char* next = static_cast<char*>(buffer);
  while (size > 0) {
    const int ready = waitFor(socket, POLLIN, deadline);
    if (ready == 0) errno = ETIMEDOUT;  // a time-out names itself, not an older failure
    if (ready <= 0) return ready;
    const ssize_t got = retryEintr([&] { return recv(socket, next, size, 0); });
    if (got < 0) return -1;
    if (got == 0) {
      errno = ECONNRESET;
      return -1;
    }
    next += got;
    size -= static_cast<size_t>(got);
  }
  return 1;
}

int platSocketReceiveSome(int32_t socket, void* buffer, size_t size) {
  const ssize_t got = retryEintr([&] { return recv(socket, buffer, size, 0); });
  if (got < 0) return -1;
  if (got == 0) {
    errno = ECONNRESET;
    return -1;
  }
  return static_cast<int>(got);
}

int platSocketWaitReadable(int32_t socket, int32_t timeoutMs) {
  if (socket < 0) {  // poll would skip it and wait for nothing
    errno = EBADF;
    return -1;
  }
  // Here a negative time-out means no limit, unlike platSocketReceiveWithin and
  // platSocketConnectDone, which take it as 0.
  const int ready = waitFor(socket, POLLIN, timeoutMs < 0 ? Deadline::unlimited() : Deadline::afterMs(timeoutMs));
  if (ready == 0) errno = ETIMEDOUT;
  return ready;
}

bool platSocketShutdown(int32_t socket) { return shutdown(socket, SHUT_RDWR) == 0; }

// Not retried: Linux frees the descriptor even when close is interrupted.
bool platSocketClose(int32_t socket) { return close(socket) == 0; }

bool platSocketSetNoDelay(int32_t socket, int32_t protocolLevel) {
  return setIntOption(socket, protocolLevel, TCP_NODELAY, 1);
}

bool platSocketSetDontLinger(int32_t socket) {
  const linger off{0, 0};
  return setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof off) == 0;
}

bool platSocketSetReuseAddress(int32_t socket) { return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1); }

bool platSocketSetSendBuffer(int32_t socket, int32_t bytes) { return setIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes); }

bool platSocketSetGoneAfter(int32_t socket, int32_t goneAfterMs) {
  // Idle for a third of the time, then probes a sixth apart: three missed
  // probes, or data unacknowledged for the whole time, end the connection.
  const int idleS = std::max(1, goneAfterMs / 3000);
  // For 30000 ms this gives 10 s idle and probes 5 s apart, so a silent peer is found gone after
  // about 10 + 3 * 5 = 25 s. The options take whole seconds and refuse 0, hence the floor of 1 for
  // short times.
  const int intervalS = std::max(1, goneAfterMs / 6000);
  return setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1) && setIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, idleS) &&
         setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, intervalS) &&
         setIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, 3) &&
         setIntOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, goneAfterMs);
}

bool platProtocolNumber(const char* name, int32_t* number) {
  protoent entry{};
  protoent* found = nullptr;
  char buffer[1024];
  const int error = getprotobyname_r(name, &entry, buffer, sizeof buffer, &found);
  // An unknown name is no error for getprotobyname_r: it returns 0 and leaves found null.
  if (error != 0 || found == nullptr) {
    errno = error != 0 ? error : ENOENT;
    return false;
  }
  *number = found->p_proto;
  return true;
}

bool platLookUpHost(const char* name, PlatHostEntry* entry) {
  if (name == nullptr) {
    errno = EINVAL;
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(name, nullptr, &hints, &found);
  if (code != 0) {
    setLookUpErrno(code);
    return false;
  }
  const char* official = found->ai_canonname != nullptr ? found->ai_canonname : name;
  const size_t length = strnlen(official, sizeof entry->officialName - 1);
  std::memcpy(entry->officialName, official, length);
  entry->officialName[length] = '\0';
  entry->addressType = PLAT_AF_INET;
  entry->addressLength = sizeof entry->address;
  // Only the first address is taken, and in network byte order, as it lies in sockaddr_in.
  const auto* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::memcpy(entry->address, &first->sin_addr, sizeof entry->address);
  freeaddrinfo(found);
  return true;
}

bool platLookUpHostAddresses(const char* name, uint32_t* addresses, size_t capacity, size_t* count) {
  if (name == nullptr || count == nullptr) {
    errno = EINVAL;
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(name, nullptr, &hints, &found);
  if (code != 0) {
    setLookUpErrno(code);
    return false;
  }
  *count = 0;
  // Addresses already in the list are skipped and use up no capacity; once the array is full the
  // rest is dropped and the call still succeeds.
  for (const addrinfo* entry = found; entry != nullptr && *count < capacity; entry = entry->ai_next) {
    const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    bool known = false;
    for (size_t i = 0; i < *count; ++i) known = known || addresses[i] == address;
    if (!known) addresses[(*count)++] = address;
  }
  freeaddrinfo(found);
  return true;
}

bool platReverseLookUp(uint32_t address, char* out, size_t size) {
  sockaddr_in native{};
  native.sin_family = AF_INET;
  native.sin_addr.s_addr = htonl(address);
  const int code = getnameinfo(reinterpret_cast<const sockaddr*>(&native), sizeof native, out,
                               static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD);
  if (code != 0) {
    setLookUpErrno(code);
    return false;
  }
  return true;
}

namespace {

// One reverse look-up on its own thread: whoever finishes last, the caller
// giving up or the thread answering, frees it.
struct PendingLookUp {
  std::mutex lock;
  std::condition_variable done;
  // Guarded by lock, like found and name; it is the condition the waiter checks, so an answer
  // given before the wait starts is not missed.
  bool finished = false;
  bool found = false;
  char name[NI_MAXHOST] = {};
};

constexpr int kMostLookUpsUnderWay = 8;
// Counts running threads, not waiting callers: a look-up that was given up keeps its place until
// its thread is done.
std::atomic<int> lookUpsUnderWay{0};

}  // namespace

namespace {

// Starts the look-up of one address on a thread of its own; null when too
// many are under way already or no thread can be had.
std::shared_ptr<PendingLookUp> startLookUp(uint32_t address) {
  // Adding before comparing claims a place in one atomic step. With eight under way the ninth call
  // reads 8, gives its place back and returns null.
  if (lookUpsUnderWay.fetch_add(1) >= kMostLookUpsUnderWay) {
    lookUpsUnderWay.fetch_sub(1);
    return nullptr;
  }
  auto pending = std::make_shared<PendingLookUp>();
  try {
    std::thread([pending, address] {
      // The slow look-up fills a local buffer without the lock, so a waiter whose time runs out
      // can take the lock and leave.
      char name[NI_MAXHOST] = {};
      const bool found = platReverseLookUp(address, name, sizeof name);
      const std::lock_guard<std::mutex> guard(pending->lock);
      std::memcpy(pending->name, name, sizeof name);
      pending->found = found;
      pending->finished = true;
      pending->done.notify_all();
      lookUpsUnderWay.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    lookUpsUnderWay.fetch_sub(1);
    return nullptr;
  }
  return pending;
}

// The answer of a started look-up, waited for until the point given.
bool finishLookUp(PendingLookUp* pending, std::chrono::steady_clock::time_point until, char* out, size_t size) {
  if (pending == nullptr) {
    errno = EAGAIN;
    return false;
  }
  std::unique_lock<std::mutex> guard(pending->lock);
  // The predicate is checked even when the point has passed, so a finished answer is still taken
  // by a late caller.
  if (!pending->done.wait_until(guard, until, [&] { return pending->finished; })) {
    errno = ETIMEDOUT;
    return false;
  }
  if (!pending->found) {
    errno = ENOENT;
    return false;
  }
  const size_t length = strnlen(pending->name, sizeof pending->name);
  // The name is never cut: it needs length + 1 bytes, so 15 characters do not fit a size of 15.
  if (size == 0 || length >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, pending->name, length + 1);
  return true;
}

}  // namespace

bool platReverseLookUpWithin(uint32_t address, char* out, size_t size, int32_t timeoutMs) {
  bool found = false;
  platReverseLookUpAllWithin(&address, 1, out, size, &found, timeoutMs);
  return found;
}

void platReverseLookUpAllWithin(const uint32_t* addresses, size_t count, char* names, size_t size, bool* found,
                                int32_t timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::vector<std::shared_ptr<PendingLookUp>> pending;
  pending.reserve(count);
  // All look-ups start before the first wait and share one end point, so the time-out bounds the
  // whole batch instead of each address. Those beyond the limit of look-ups under way get null and
  // come out as not found.
  for (size_t i = 0; i < count; ++i) pending.push_back(startLookUp(addresses[i]));
  // names is one block of count rows of size bytes; row i is written only when found[i] is true.
  for (size_t i = 0; i < count; ++i) found[i] = finishLookUp(pending[i].get(), until, names + i * size, size);
}

bool platSocketLocalAddress(int32_t socket, uint32_t* address, uint16_t* port) {
  return endpointOf(socket, false, address, port);
}

bool platSocketPeerAddress(int32_t socket, uint32_t* address, uint16_t* port) {
  return endpointOf(socket, true, address, port);
}

bool platIpv4Text(uint32_t address, char* out, size_t size) {
  const in_addr native{htonl(address)};
  return inet_ntop(AF_INET, &native, out, static_cast<socklen_t>(size)) != nullptr;
}
