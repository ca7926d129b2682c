// TCP stream sockets over IPv4: what the network link needs of the system.
// A socket is a descriptor number (int32_t); creators return -1 on failure.
// Calls that can fail return false with errno set, so perror() lines print
// the reason; timed waits return 1 (ready), 0 (timed out) or -1 (failure).
// Interrupted calls are retried, and a send never raises SIGPIPE: a closed
// peer makes it fail instead. Sockets are blocking and close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t PLAT_AF_INET = 2;  // the IPv4 address family
constexpr uint32_t PLAT_INADDR_ANY = 0;

// An IPv4 socket address, 16 bytes: family in host order, then port and
// address in network order, then zeros.
struct PlatSocketAddress {
  uint16_t family;
  unsigned char port[2];
  unsigned char address[4];
  unsigned char zero[8];
};
static_assert(sizeof(PlatSocketAddress) == 16);
static_assert(offsetof(PlatSocketAddress, family) == 0);
static_assert(offsetof(PlatSocketAddress, port) == 2);
static_assert(offsetof(PlatSocketAddress, address) == 4);
static_assert(offsetof(PlatSocketAddress, zero) == 8);

constexpr size_t PLAT_HOST_NAME_SIZE = 256;

// The result of a host look-up: the official name and the first IPv4
// address.
struct PlatHostEntry {
  char officialName[PLAT_HOST_NAME_SIZE];  // NUL-terminated, cut to fit
  int32_t addressType;                     // PLAT_AF_INET
  int32_t addressLength;                   // 4
  unsigned char address[4];                // network order
};

// A TCP stream socket (IPv4); -1 on failure.
int32_t platSocketCreate();
bool platSocketBind(int32_t socket, const PlatSocketAddress* address);
bool platSocketListen(int32_t socket, int backlog);
// The longest listen backlog the system grants.
int platSocketMaxBacklog();
// The next pending connection; -1 on failure.
int32_t platSocketAccept(int32_t socket);
// Connects; an interrupted connect is waited out rather than restarted.
bool platSocketConnect(int32_t socket, const PlatSocketAddress* address);

// Begins a connect that does not wait: 1 connected already, 0 under way
// (platSocketConnectDone tells when it ends), -1 failed. The socket stays
// blocking for everything else.
int platSocketConnectStart(int32_t socket, const PlatSocketAddress* address);
// Whether a connect begun by platSocketConnectStart has ended, waiting at
// most timeoutMs (0: just look): 1 connected, 0 not yet, -1 failed.
int platSocketConnectDone(int32_t socket, int32_t timeoutMs);

// Sends every byte; false on an error or when nothing more can be sent.
bool platSocketSendAll(int32_t socket, const void* data, size_t size);
// One piece of what a gathered send sends.
struct PlatBytes {
  const void* data;
  size_t size;
};
// Sends every byte of the pieces, in order, as one stream; false as for
// platSocketSendAll. The pieces need not be copied together first.
bool platSocketSendPiecesAll(int32_t socket, const PlatBytes* pieces, int count);
// Sends what the socket takes now without waiting: the bytes taken (0 when
// its buffer is full), or -1 on an error or a closed peer.
long platSocketSendNow(int32_t socket, const void* data, size_t size);
// Receives what has arrived without waiting: the bytes taken (1 to size),
// 0 when nothing is there, or -1 on an error or a closed peer.
long platSocketReceiveNow(int32_t socket, void* buffer, size_t size);
// Receives what has arrived, up to size bytes, waiting for the first byte
// at most timeoutMs (negative: no limit): the bytes that came, 0 when none
// came in time (errno ETIMEDOUT), or -1 on an error or a closed peer
// (errno ECONNRESET).
long platSocketReceiveArrived(int32_t socket, void* buffer, size_t size, int32_t timeoutMs);
// Receives exactly size bytes; false on an error or when the peer closes
// first (errno ECONNRESET), whatever part had arrived.
bool platSocketReceiveAll(int32_t socket, void* buffer, size_t size);
// Receives exactly size bytes within the time: 1 all arrived, 0 the time
// ran out first, -1 an error or the peer closed first (errno ECONNRESET).
int platSocketReceiveWithin(int32_t socket, void* buffer, size_t size, int32_t timeoutMs);
// One receive, waiting for the first byte without limit: the bytes that
// came (1 to size), or -1 on an error or a closed peer (errno ECONNRESET).
int platSocketReceiveSome(int32_t socket, void* buffer, size_t size);
// Waits until a receive would not block (data, a closed peer or a pending
// connection); a negative time-out waits without limit. A time-out sets
// errno to ETIMEDOUT.
int platSocketWaitReadable(int32_t socket, int32_t timeoutMs);

// Shuts both directions down.
bool platSocketShutdown(int32_t socket);
bool platSocketClose(int32_t socket);

// Options.
bool platSocketSetNoDelay(int32_t socket, int32_t protocolLevel);  // TCP_NODELAY 1 at that level
bool platSocketSetDontLinger(int32_t socket);                     // SO_LINGER off
bool platSocketSetReuseAddress(int32_t socket);                   // SO_REUSEADDR 1
bool platSocketSetSendBuffer(int32_t socket, int32_t bytes);       // SO_SNDBUF bytes (accepted sockets inherit it)
// Keep-alive probes and a user time-out, so a peer gone for good fails the
// socket's next call (or the one in progress) about goneAfterMs after it
// last answered, even when nothing is in flight.
bool platSocketSetGoneAfter(int32_t socket, int32_t goneAfterMs);

// The number of a protocol by name ("tcp"); false when none is known.
bool platProtocolNumber(const char* name, int32_t* number);

// Looks a host up by name (IPv4 only): its official name and first address.
bool platLookUpHost(const char* name, PlatHostEntry* entry);
// Every IPv4 address of a host (host order, each once), at most capacity
// of them; false when the name is not found.
bool platLookUpHostAddresses(const char* name, uint32_t* addresses, size_t capacity, size_t* count);
// The host name of an IPv4 address (host order); false when none is known.
bool platReverseLookUp(uint32_t address, char* out, size_t size);
// platReverseLookUp that gives up after timeoutMs: the look-up goes on in
// a thread of its own and its late answer is dropped. At most a few such
// look-ups are under way at once; past that the answer is false at once.
bool platReverseLookUpWithin(uint32_t address, char* out, size_t size, int32_t timeoutMs);
// The look-ups of count addresses side by side, all given up together
// after timeoutMs: found[i] tells whether names + i * size holds the name
// of addresses[i]. Look-ups past the few that may be under way find nothing.
void platReverseLookUpAllWithin(const uint32_t* addresses, size_t count, char* names, size_t size, bool* found,
                                int32_t timeoutMs);
// The address of a socket's own end, or of its peer; address (host order)
// and port may each be null.
bool platSocketLocalAddress(int32_t socket, uint32_t* address, uint16_t* port);
bool platSocketPeerAddress(int32_t socket, uint32_t* address, uint16_t* port);
// Dotted IPv4 text of an address in host order.
bool platIpv4Text(uint32_t address, char* out, size_t size);

// The user whose socket is at the other end of a connection made on this
// machine (a loopback peer, or one at this machine's own address), as the
// kernel's socket tables tell; false with errno ENOENT when the peer's
// socket is not found there (it is on another machine, or gone).
bool platSocketPeerOwner(int32_t socket, uint32_t* uid);
