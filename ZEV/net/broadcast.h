// The broadcaster: sends the values its driver produces to any number of
// TCP listeners. BROADCAST runs without a host; BROAD_LOCAL is a local
// driver whose accepted values also go to the listeners.
//
// The main thread runs the cycle (accept and poll at ZEV_driverGetOp, the
// batches and UPDATE at ZEV_driverSendData). A close-down may also come from
// the console-event thread; the listeners, the listening socket and every
// transfer to a listener are therefore taken under one lock, which the main
// thread hands over to a waiting close-down and never takes back (the
// close-down ends the process). So EXIT frames never interleave with a
// transfer in progress. Only the poll's wait for a PING runs without the
// lock. That wait is bounded by the network deadline, counted once per
// cycle: a listener whose PING has not come by then is dropped and the
// others are served.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

// The most listeners one address may have at once (OV_DRIVER_BROADCAST_PER_ADDRESS, 0: no cap).
constexpr int32_t BROADCAST_PER_ADDRESS_DEFAULT = 256;
// The most cycles a listener may leave unsent before it is dropped.
constexpr int BROADCAST_UNSENT_CYCLES = 4;
// Newcomers taken in one cycle: at most this many, and none once this
// long has gone on taking them; the rest wait in the backlog.
constexpr int BROADCAST_NEWCOMERS_PER_CYCLE = 8;
constexpr int64_t BROADCAST_NEWCOMERS_NS = 2000000;

constexpr long BROADCAST_PING_RETRY = 16;

constexpr int LISTENER_NAME_SIZE = 512;

struct ListenerNode {
  int32_t socket;
  char name[LISTENER_NAME_SIZE];  // the peer's host name, or "Unresolved"
  ListenerNode* next;
  ListenerNode* previous;
  uint32_t address;  // the peer's IPv4 address (host order), 0 unknown
  uint16_t port;     // the peer's port
  // What the socket has not taken yet, oldest first, and since when it
  // has held bytes back (monotonic; 0 while nothing waits). A cycle's
  // bytes that the socket does not take wait here, at most a few cycles.
  std::vector<unsigned char> unsent;
  int unsentCycles;
  int64_t unsentSinceNs;
  // A newcomer gets the cycle it joined in and is waited for from its
  // first PING on: until then the cycle goes on without it (it gets no
  // more cycles), and one whose first PING has not come within the
  // deadline of its joining is dropped.
  bool pinged;
  bool joinCycleDue;  // the cycle it joined in is still to be sent
  // Its PING was not there when last looked for: the next is waited for
  // at once rather than first tried for (a failed receive each cycle),
  // and tried for again every BROADCAST_PING_RETRY PINGs.
  bool pingLate;
  int64_t joinedNs;  // monotonic
  // What the status tells of it.
  double joinedAt;      // wall clock, seconds
  long cycles;          // cycles served
  // When its last few cycles went out (monotonic), by cycle number, and
  // its greeting: a listener sends its PING once it has read a cycle, and
  // its p-th PING follows the (p-1)-th cycle (the first, the greeting).
  int64_t sentNs[BROADCAST_UNSENT_CYCLES];
  int64_t greetedNs;
  long pings;     // PINGs received
  double pingMs;  // its last PING's delay after the cycle it follows; -1 none yet
};

// Newcomers go in at the head: every pass meets the newest listener first.
struct ListenerList {
  int32_t count = 0;
  ListenerNode* head = nullptr;
};

// The listener addresses OV_DRIVER_BROADCAST_ALLOW names (host order),
// every one it gives; read once at the start.
constexpr size_t BROADCAST_ADDRESSES_PER_NAME = 64;  // of a name with several
struct BroadcastAllowList {
  bool set = false;  // false: anyone may listen
  std::vector<uint32_t> addresses;
};

struct BroadcastState {
  bool active = false;              // from the start until the broadcaster is closed
  bool closing = false;             // a close-down runs: failing listeners stay listed
  int32_t listeningSocket = -1;
  ListenerList listeners;
  std::thread::id mainThread;       // the thread that started the broadcaster
  BroadcastAllowList allowed;       // read by the start
  int32_t perAddress = BROADCAST_PER_ADDRESS_DEFAULT;  // read by the start
};
extern BroadcastState broadcaster;

// Closes every socket and frees the list without telling anyone, and
// returns to the load-time state (for tests).
void broadcasterReset();

// Start-up's set-up of BROADCAST and BROAD_LOCAL: broadcasting allowed
// (else exit 19), the port word (else exit 17), then the start.
int driverBroadcastSetup(const char* modeArgs, int mode);
// Opens the listening socket on exactly this port; returns 1 or ends the process.
int driverBroadcastStart(int port);
// Reads OV_DRIVER_BROADCAST_ALLOW (names or dotted addresses, separated by
// blanks or commas) into broadcaster.allowed; a name not found is reported
// and allows nobody, and a list that allows nobody says so.
void driverBroadcastReadAllowList();
// Once per ZEV_driverGetOp: one PING from every listener, then the newcomers.
void driverBroadcastService();
// One transfer to every listener: n frames of data, or the send frame when
// data is null. With a network deadline no send waits: what a listener's
// socket does not take stays with it, and a listener that leaves more than
// a few cycles unsent, or the oldest of them past the deadline, is dropped
// with its line. A listener whose send fails is removed. Returns 0.
int driverBroadcastSend(const void* data, int n);
void driverBroadcastRemove(ListenerNode* node);
// EXIT to every listener, then every socket closed; nothing unless active.
void driverBroadcastClose();

// The close-down from another thread (the console's, in BROADCAST): EXIT to
// every listener unless the main thread is stuck inside a transfer, every
// socket closed, then the process ends with code 0.
[[noreturn]] void driverBroadcastCloseDown();

// A cycle's hand-over to every listener: both batches and the UPDATE in one
// transfer each; 1. Without a host and without listeners it also idles, as
// nothing else would pace the loop.
int driverBroadcastSendData();

// The broadcast writes (ops_broadcast.cpp): into the cycle's batches; 1.
int driverBroadcastSetDofValue(int dof, float value);
int driverBroadcastSetDofTime(int dof, float time);
// BROAD_LOCAL: the local operation, then, only when it accepted, the broadcast one.
int driverBroadLocalSetDofValue(int dof, float value);
int driverBroadLocalSetDofTime(int dof, float time);
int driverBroadLocalSendData();

// The rows of BROADCAST and BROAD_LOCAL: set-ups over kit.modeArgs, entry
// lines, and their parts of the shared ZEV_driverGetOp and ZEV_driverExit.
int driverBroadcastModeSetup(int displayFlag);
int driverBroadLocalModeSetup(int displayFlag);
void driverBroadcastEnter(const char* program);
void driverBroadLocalEnter(const char* program);
int driverBroadcastGetOp();   // the listeners' service; never the exit code
int driverBroadLocalGetOp();  // the host command cycle, then the listeners' service
int driverBroadcastExit();    // the broadcaster closed
int driverBroadLocalExit();   // the host's exit, then the broadcaster closed

// The two operation sets (ops_broadcast.cpp).
struct DriverOperationTable;
extern const DriverOperationTable driverBroadcastOps;
extern const DriverOperationTable driverBroadLocalOps;
