// The broadcaster: its listener list, set-up and start, the per-cycle
// service, the cycle's hand-over, sending to all, removing, closing and the
// close-down from another thread; and the run-mode parts of BROADCAST and
// BROAD_LOCAL.
// Their operation sets are ops_broadcast.cpp.
#include "ZEV/net/broadcast.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/processexit.h"
#include "ZEV/exitcodes.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/net/modewords.h"
#include "ZEV/net/netlines.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/status.h"
#include "ZEV/net/transport.h"
#include "platform/platform.h"

BroadcastState broadcaster;

namespace {

constexpr int IDLE_SLEEP_TICKS = 5;  // a standalone broadcaster without listeners
// How long a close-down from the console thread waits for the main thread
// to finish a transfer (a listener that stops reading, a frame that came in
// part). The wait for a PING does not hold the lock.
constexpr int64_t CLOSE_DOWN_WAIT_MS = 5000;
constexpr uint32_t CLOSE_DOWN_RETRY_MS = 10;
// The longest a newcomer's name look-up may hold the cycle.
constexpr int32_t LOOK_UP_WAIT_MS = 30;
constexpr int64_t NS_PER_MS = 1000000;

// Milliseconds left until a point of the monotonic clock (0 once passed);
// -1, no limit, for the point 0.
int32_t msLeft(int64_t endNs) {
  if (endNs == 0) return -1;
  const int64_t left = endNs - platMonotonicNs();
  return left <= 0 ? 0 : static_cast<int32_t>((left + NS_PER_MS - 1) / NS_PER_MS);
}

// ---- the one lock over the listeners, and its hand-over to a close-down

using ListenerLock = std::unique_lock<std::recursive_mutex>;

// What the broadcaster keeps beside its listeners: the lock over them and
// the hand-over to a close-down. Reset only by broadcasterReset.
struct BroadcastSync {
  // Recursive: the exit paths close the broadcaster from inside its own
  // steps (a failed start, a failed test for newcomers).
  std::recursive_mutex listenerLock;
  // Set by a close-down from another thread: the main thread takes the lock
  // no more.
  std::atomic<bool> closeDownWaiting{false};
  // A close-down that found the main thread stuck inside a transfer: later
  // calls from that side do not wait again.
  std::atomic<bool> closeDownGaveUp{false};
  // Set by the start: before it there is nothing to close, and the exit
  // paths of every other mode need not touch the lock.
  std::atomic<bool> started{false};
  // The lines a connecter can repeat.
  RepeatedLine refusedLine;
  RepeatedLine crowdedLine;
};
BroadcastSync broadcastSync;

[[noreturn]] void waitForTheEnd() {
  for (;;) platSleepMs(1000);
}

// Tries the lock every few milliseconds until the time is up.
bool lockWithin(ListenerLock& lock, int64_t limitMs) {
  const int64_t end = platMonotonicNs() + limitMs * 1000000;
  while (!lock.try_lock()) {
    if (platMonotonicNs() >= end) return false;
    platSleepMs(CLOSE_DOWN_RETRY_MS);
  }
  return true;
}

// The lock for one step of the broadcaster. The main thread waits for it,
// unless a close-down waits: then it stops here for good, since the
// close-down ends the process. Any other thread hands the main thread over
// and waits a bounded time; if the main thread is stuck in a transfer
// (a listener that stops reading, or sends a frame in part), the lock is
// not taken and the caller leaves the listeners alone.
ListenerLock accessListeners() {
  // Before the start only the main thread has anything to do here.
  if (!broadcastSync.started.load() || std::this_thread::get_id() == broadcaster.mainThread) {
    if (broadcastSync.closeDownWaiting.load()) waitForTheEnd();
    return ListenerLock(broadcastSync.listenerLock);
  }
  ListenerLock lock(broadcastSync.listenerLock, std::defer_lock);
  if (broadcastSync.closeDownGaveUp.load()) return lock;
  broadcastSync.closeDownWaiting.store(true);
  if (!lockWithin(lock, CLOSE_DOWN_WAIT_MS)) {
    broadcastSync.closeDownGaveUp.store(true);
    std::fputs("Broadcaster busy with a listener - closing without EXIT\n", stderr);
  }
  return lock;
}

// ---- the list

void closeListenerSocket(ListenerNode* node) {
  int32_t socket = node->socket;
  driverCloseSocket(&socket);
}

void unlink(ListenerNode* node) {
  ListenerList& list = broadcaster.listeners;
  if (node->previous != nullptr) node->previous->next = node->next;
  if (node->next != nullptr) node->next->previous = node->previous;
  if (list.head == node) list.head = node->next;
  --list.count;
}

void pushFront(ListenerNode* node) {
  ListenerList& list = broadcaster.listeners;
  node->previous = nullptr;
  node->next = list.head;
  if (list.head != nullptr) list.head->previous = node;
  list.head = node;
  ++list.count;
}

void freeAllListeners() {
  ListenerNode* node = broadcaster.listeners.head;
  while (node != nullptr) {
    ListenerNode* next = node->next;
    closeListenerSocket(node);
    delete node;
    node = next;
  }
  broadcaster.listeners = ListenerList{};
}

// ---- sending to one listener

// The members of a listener's status lines that name it.
void statusNaming(const ListenerNode* node, char* out, size_t size) {
  char name[LISTENER_NAME_SIZE * 2];
  driverJsonText(node->name, name, sizeof name);
  char address[16] = "?";
  if (node->address != 0) platIpv4Text(node->address, address, sizeof address);
  std::snprintf(out, size, ",\"name\":\"%s\",\"address\":\"%s\",\"port\":%u", name, address,
                static_cast<unsigned>(node->port));
}

// Drops a listener with the line that says why; left: it ended the
// connection itself.
void drop(ListenerNode* node, const char* why, bool left = false) {
  std::fprintf(stderr, "Broadcaster dropped %s(%d): %s\n", node->name, node->socket, why);
  std::fflush(stderr);
  if (driverStatusOn()) {
    char naming[LISTENER_NAME_SIZE * 2 + 64];
    statusNaming(node, naming, sizeof naming);
    char reason[256];
    driverJsonText(why, reason, sizeof reason);
    char members[sizeof naming + sizeof reason + 16];
    std::snprintf(members, sizeof members, "%s,\"why\":\"%s\"", naming, reason);
    driverStatusWrite(left ? "left" : "dropped", members);
  }
  driverBroadcastRemove(node);
}

// The why of a failed call, read at the failure.
void dropForErrno(ListenerNode* node, const char* call) {
  char why[128];
  std::snprintf(why, sizeof why, "%s failed (%s)", call, std::strerror(errno));
  drop(node, why);
}

// Gives the socket what it takes now of what the listener has left unsent;
// false (errno set) when the send fails.
bool sendUnsent(ListenerNode* node) {
  if (node->unsent.empty()) return true;
  const long sent = platSocketSendNow(node->socket, node->unsent.data(), node->unsent.size());
  if (sent < 0) return false;
  node->unsent.erase(node->unsent.begin(), node->unsent.begin() + sent);
  if (node->unsent.empty()) {
    node->unsentCycles = 0;
    node->unsentSinceNs = 0;
  }
  return true;
}

// True when the listener has held its oldest unsent bytes past the deadline.
bool unsentTooLong(const ListenerNode* node) {
  return node->unsentSinceNs != 0 && platMonotonicNs() - node->unsentSinceNs > netLink.deadlineMs * NS_PER_MS;
}

// One transfer to a listener without waiting: after what it had left, as
// much as its socket takes; the rest waits with it. False when the
// listener was dropped.
bool sendTo(ListenerNode* node, const void* data, size_t size) {
  if (netLink.deadlineMs == 0) {
    // No deadline: the transfer waits for the listener, as it always did.
    if (platSocketSendAll(node->socket, data, size)) return true;
    dropForErrno(node, "send");
    return false;
  }
  if (!sendUnsent(node)) {
    dropForErrno(node, "send");
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t sent = 0;
  if (node->unsent.empty()) {
    const long now = platSocketSendNow(node->socket, bytes, size);
    if (now < 0) {
      dropForErrno(node, "send");
      return false;
    }
    sent = static_cast<size_t>(now);
    if (sent == size) return true;
    node->unsentSinceNs = platMonotonicNs();
  }
  if (node->unsentCycles >= BROADCAST_UNSENT_CYCLES) {
    char why[128];
    std::snprintf(why, sizeof why, "%zu bytes of %d cycles not taken", node->unsent.size(), node->unsentCycles);
    drop(node, why);
    return false;
  }
  if (unsentTooLong(node)) {
    char why[128];
    std::snprintf(why, sizeof why, "its cycle not taken within %d ms", netLink.deadlineMs);
    drop(node, why);
    return false;
  }
  node->unsent.insert(node->unsent.end(), bytes + sent, bytes + size);
  ++node->unsentCycles;
  return true;
}

// ---- the service

// The delay of the PING just received after the cycle (or greeting) it
// follows, while that send is still remembered.
void notePingDelay(ListenerNode* node) {
  const long followed = node->pings++;  // 0: the greeting, n: the n-th cycle
  int64_t sentNs = 0;
  if (followed == 0) {
    sentNs = node->greetedNs;
  } else if (followed <= node->cycles && node->cycles - followed < BROADCAST_UNSENT_CYCLES) {
    sentNs = node->sentNs[(followed - 1) % BROADCAST_UNSENT_CYCLES];
  }
  if (sentNs != 0) node->pingMs = static_cast<double>(platMonotonicNs() - sentNs) / 1e6;
}

// A listener's PING: one frame, read at once when it is there, else
// waited for until endNs without the lock (a close-down may take over
// meanwhile: it shuts the socket down, which ends the wait, and then the
// main thread stops at the lock and never looks at the node again). False
// when the listener was dropped.
bool takePing(ListenerLock& lock, ListenerNode* node, int64_t endNs) {
  NetFrame frame{};
  auto* bytes = reinterpret_cast<unsigned char*>(&frame);
  const bool tryFirst = !node->pinged || !node->pingLate || node->pings % BROADCAST_PING_RETRY == 0;
  long got = tryFirst ? platSocketReceiveNow(node->socket, bytes, sizeof frame) : 0;
  node->pingLate = got == 0;
  if (got == 0 && !node->pinged) {
    // A newcomer is not waited for; past the deadline it is given up.
    if (netLink.deadlineMs > 0 && platMonotonicNs() - node->joinedNs > netLink.deadlineMs * NS_PER_MS) {
      char why[64];
      std::snprintf(why, sizeof why, "no PING within %d ms", netLink.deadlineMs);
      drop(node, why);
    }
    return false;
  }
  if (got == 0) {
    const int32_t socket = node->socket;
    lock.unlock();
    const int ready = platSocketWaitReadable(socket, msLeft(endNs));
    lock = accessListeners();
    if (ready == 0) {
      char why[64];
      std::snprintf(why, sizeof why, "no PING within %d ms", netLink.deadlineMs);
      drop(node, why);
      return false;
    }
    got = ready < 0 ? -1 : platSocketReceiveNow(socket, bytes, sizeof frame);
  }
  if (got > 0 && static_cast<size_t>(got) < sizeof frame) {
    // The rest of a frame in part comes within the deadline (without
    // one, whenever it comes).
    const size_t rest = sizeof frame - static_cast<size_t>(got);
    const bool whole = netLink.deadlineMs > 0
                           ? platSocketReceiveWithin(node->socket, bytes + got, rest, netLink.deadlineMs) == 1
                           : platSocketReceiveAll(node->socket, bytes + got, rest);
    got = whole ? static_cast<long>(sizeof frame) : -1;
  }
  if (got <= 0 && errno == ECONNRESET) {
    drop(node, "it closed the connection", true);
    return false;
  }
  if (got <= 0) {
    dropForErrno(node, "receive");
    return false;
  }
  int type = 0;
  driverReadFrame(&type, nullptr, nullptr, nullptr, &frame, 0);
  if (type == NET_MSG_EXIT) {
    drop(node, "it sent EXIT", true);
    return false;
  }
  if (type != NET_MSG_PING) {
    char why[64];
    std::snprintf(why, sizeof why, "sent type %d instead of PING", type);
    drop(node, why);
    return false;
  }
  node->pinged = true;
  notePingDelay(node);
  return true;
}

// One frame from every listener: a listener that fails, closes or sends
// anything but PING is removed. Before it, each listener's socket is given
// what it had left, since a listener sends its PING only once it has the
// cycle before.
void pollListeners(ListenerLock& lock) {
  for (ListenerNode* node = broadcaster.listeners.head; node != nullptr;) {
    ListenerNode* next = node->next;
    if (!sendUnsent(node)) dropForErrno(node, "send");
    node = next;
  }
  // One deadline for the whole poll: however many listeners fall silent at
  // once, the cycle waits for them once. Past it, PINGs that have come are
  // still read.
  const int64_t endNs = netLink.deadlineMs > 0 ? platMonotonicNs() + netLink.deadlineMs * NS_PER_MS : 0;
  for (ListenerNode* node = broadcaster.listeners.head; node != nullptr;) {
    ListenerNode* next = node->next;
    takePing(lock, node, endNs);
    node = next;
  }
}

bool allowed(uint32_t address) {
  const BroadcastAllowList& list = broadcaster.allowed;
  if (!list.set) return true;
  for (const uint32_t each : list.addresses) {
    if (each == address) return true;
  }
  return false;
}

// Listeners from the address, the newcomers of this cycle included.
int32_t listenersFrom(uint32_t address, const uint32_t* newcomers, int newcomerCount) {
  int32_t count = 0;
  for (const ListenerNode* node = broadcaster.listeners.head; node != nullptr; node = node->next) {
    if (node->address == address) ++count;
  }
  for (int i = 0; i < newcomerCount; ++i) {
    if (newcomers[i] == address) ++count;
  }
  return count;
}

// A connection just accepted, closed with a line (counted when repeated)
// when the allow-list does not name its address or the address has its
// most listeners already.
bool refused(int32_t socket, bool known, uint32_t peer, const uint32_t* newcomers, int newcomerCount) {
  char text[16] = "?";
  if (known) platIpv4Text(peer, text, sizeof text);
  if (!known || !allowed(peer)) {
    driverRepeatableLine(broadcastSync.refusedLine,
                         "Unwanted listener from %s refused: not in OV_DRIVER_BROADCAST_ALLOW\n", text);
  } else if (broadcaster.perAddress > 0 && listenersFrom(peer, newcomers, newcomerCount) >= broadcaster.perAddress) {
    driverRepeatableLine(broadcastSync.crowdedLine,
                         "Listener from %s refused: %d listeners from there already (OV_DRIVER_BROADCAST_PER_ADDRESS)\n",
                         text, broadcaster.perAddress);
  } else {
    return false;
  }
  driverCloseSocket(&socket);
  return true;
}

// A connection taken in this cycle, before its name is known.
struct Newcomer {
  int32_t socket;
  uint32_t address;
  uint16_t port;
  bool known;
};

// A newcomer becomes the newest listener and is greeted with an ACK.
void takeNewcomer(const Newcomer& newcomer, const char* name) {
  auto* node = new (std::nothrow) ListenerNode{};
  if (node == nullptr) {
    std::fputs("Broadcaster could not take a new connection\n", stderr);
    int32_t socket = newcomer.socket;
    driverCloseSocket(&socket);
    return;
  }
  node->socket = newcomer.socket;
  node->address = newcomer.known ? newcomer.address : 0;
  node->port = newcomer.port;
  node->joinedNs = platMonotonicNs();
  // Without a deadline the newcomer is waited for, as every listener is.
  node->pinged = netLink.deadlineMs == 0;
  node->joinCycleDue = true;
  driverCopyField(node->name, sizeof node->name, name);
  node->joinedAt = driverStatusNow();
  node->pingMs = -1.0;
  node->greetedNs = platMonotonicNs();
  pushFront(node);
  std::fprintf(stderr, "Broadcaster got a new connection - %s(%d)\n", node->name, node->socket);
  std::fflush(stderr);
  if (driverStatusOn()) {
    char naming[LISTENER_NAME_SIZE * 2 + 64];
    statusNaming(node, naming, sizeof naming);
    driverStatusWrite("joined", naming);
  }
  NetFrame ack{};
  driverBuildFrame(NET_MSG_ACK, 0.0f, 0, 0, &ack, 0);
  // A greeting that cannot be sent drops the newcomer with its line.
  (void)sendTo(node, &ack, sizeof ack);
}

// The connections pending now, within the cycle's budget: a few of them,
// and none once a couple of milliseconds have gone on it; the rest are
// taken in the next cycles. Their names are looked up side by side, all
// within the one short wait a name server that does not answer may cost
// (past it a newcomer is "Unresolved"). One accepted in this cycle is
// polled from the next cycle on.
void acceptListeners() {
  Newcomer newcomers[BROADCAST_NEWCOMERS_PER_CYCLE];
  uint32_t addresses[BROADCAST_NEWCOMERS_PER_CYCLE];
  int count = 0;
  const int64_t endNs = platMonotonicNs() + BROADCAST_NEWCOMERS_NS;
  while (count < BROADCAST_NEWCOMERS_PER_CYCLE && platMonotonicNs() < endNs) {
    const int pending = platSocketWaitReadable(broadcaster.listeningSocket, 0);
    if (pending < 0) {
      driverBroadcastClose();
      driverExitCleanup(EXIT_CODE_FAILED);
    }
    if (pending == 0) break;
    const int32_t socket = driverAcceptSocket(broadcaster.listeningSocket);
    if (socket < 0) break;
    Newcomer& newcomer = newcomers[count];
    newcomer = Newcomer{socket, 0, 0, platSocketPeerAddress(socket, nullptr, nullptr)};
    if (newcomer.known) platSocketPeerAddress(socket, &newcomer.address, &newcomer.port);
    if (refused(socket, newcomer.known, newcomer.address, addresses, count)) continue;
    addresses[count++] = newcomer.address;
  }
  char names[BROADCAST_NEWCOMERS_PER_CYCLE][LISTENER_NAME_SIZE];
  bool found[BROADCAST_NEWCOMERS_PER_CYCLE] = {};
  platReverseLookUpAllWithin(addresses, static_cast<size_t>(count), &names[0][0], LISTENER_NAME_SIZE, found,
                             LOOK_UP_WAIT_MS);
  for (int i = 0; i < count; ++i) takeNewcomer(newcomers[i], found[i] && newcomers[i].known ? names[i] : "Unresolved");
}

// Once a second: each listener's line on the status stream, and in
// BROADCAST, when OV_DRIVER_BROADCAST_STATUS_S asks for it, the same on
// stderr every so many seconds.
void tellStatus() {
  const bool print = kit.runMode == BROADCAST && netStatus.printEveryMs > 0 &&
                     platMonotonicNs() - netStatus.lastPrintNs >= netStatus.printEveryMs * NS_PER_MS;
  if (!print && !(driverStatusOn() && driverStatusTick())) return;
  if (print) {
    netStatus.lastPrintNs = platMonotonicNs();
    std::fprintf(stderr, "Broadcaster status: %d listeners\n", broadcaster.listeners.count);
  }
  const double now = driverStatusNow();
  for (const ListenerNode* node = broadcaster.listeners.head; node != nullptr; node = node->next) {
    char naming[LISTENER_NAME_SIZE * 2 + 64];
    statusNaming(node, naming, sizeof naming);
    char members[sizeof naming + 160];
    std::snprintf(members, sizeof members, "%s,\"since\":%.3f,\"cycles\":%ld,\"ping_ms\":%.3f,\"unsent\":%zu", naming,
                  node->joinedAt, node->cycles, node->pingMs, node->unsent.size());
    if (driverStatusOn()) driverStatusWrite("listener", members);
    if (print) {
      char address[16] = "?";
      if (node->address != 0) platIpv4Text(node->address, address, sizeof address);
      std::fprintf(stderr, "  %s %s:%u connected %.0f s, %ld cycles, PING %.1f ms, %zu bytes unsent\n", node->name,
                   address, static_cast<unsigned>(node->port), now - node->joinedAt, node->cycles, node->pingMs,
                   node->unsent.size());
    }
  }
  if (print) std::fflush(stderr);
}

}  // namespace

void broadcasterReset() {
  ListenerLock lock(broadcastSync.listenerLock);
  freeAllListeners();
  driverCloseSocket(&broadcaster.listeningSocket);
  broadcaster = BroadcastState{};
  broadcastSync.closeDownWaiting.store(false);
  broadcastSync.closeDownGaveUp.store(false);
  broadcastSync.started.store(false);
  broadcastSync.refusedLine = RepeatedLine{};
  broadcastSync.crowdedLine = RepeatedLine{};
}

int driverBroadcastSetup(const char* modeArgs, int mode) {
  const bool standalone = mode == BROADCAST;
  if (kit.allowBroadcast == 0) {
    std::fputs(standalone ? "-=-=-= Standalone Broadcast driver -=-=-\n"
                          : "-=-=-= Combo Broadcast/Local driver -=-=-\n",
               stderr);
    std::fputs("          NOT ENABLED\n", stderr);
    driverExitProcess(EXIT_CODE_NOT_ENABLED);
  }
  int port = 0;
  const ModeWord portWord = {nullptr, 0, &port};
  if (driverReadModeWords(modeArgs, &portWord, 1) < 1) {
    std::fputs(standalone ? "Incorrect args for broadcast driver\n" : "Incorrect args for broadcast/local driver\n",
               stderr);
    driverExitProcess(EXIT_CODE_WRONG_ARGS);
  }
  if (standalone) kit.runMode = BROADCAST;
  return driverBroadcastStart(port);
}

int driverBroadcastStart(int port) {
  broadcaster.mainThread = std::this_thread::get_id();
  ListenerLock lock = accessListeners();
  broadcastSync.started.store(true);
  broadcaster.active = true;
  broadcaster.listeners = ListenerList{};
  const int bound = driverOpenServerSocket(port, 0, &broadcaster.listeningSocket);
  if (bound == 0) {
    std::perror("Could not setup broadcast listening socket");
    driverExitCleanup(EXIT_CODE_FAILED);
  }
  if (bound != port) {
    std::fputs("Couldn't get requested boradcast port\n", stderr);
    driverExitCleanup(EXIT_CODE_FAILED);
  }
  driverListen(broadcaster.listeningSocket, "Broadcast listen failed");
  driverBroadcastReadAllowList();
  broadcaster.perAddress = netLinkReadSetting("OV_DRIVER_BROADCAST_PER_ADDRESS", 1, BROADCAST_PER_ADDRESS_DEFAULT);
  std::fprintf(stderr, "Broadcasting on PORT : %d\n", port);
  std::fflush(stderr);
  return 1;
}

void driverBroadcastReadAllowList() {
  BroadcastAllowList& list = broadcaster.allowed;
  list = BroadcastAllowList{};
  const char* text = std::getenv("OV_DRIVER_BROADCAST_ALLOW");
  if (text == nullptr) return;
  list.set = true;
  std::string words(text);
  for (char& c : words) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    uint32_t found[BROADCAST_ADDRESSES_PER_NAME] = {};
    size_t count = 0;
    if (!platLookUpHostAddresses(word.c_str(), found, BROADCAST_ADDRESSES_PER_NAME, &count)) {
      std::fprintf(stderr, "OV_DRIVER_BROADCAST_ALLOW: can't find %s - it may not listen\n", word.c_str());
      continue;
    }
    list.addresses.insert(list.addresses.end(), found, found + count);
  }
  if (list.addresses.empty()) {
    std::fputs("OV_DRIVER_BROADCAST_ALLOW allows no address: nobody may listen\n", stderr);
  }
  std::fflush(stderr);
}

void driverBroadcastService() {
  ListenerLock lock = accessListeners();
  if (!broadcaster.active) return;
  pollListeners(lock);
  acceptListeners();
}

int driverBroadcastSend(const void* data, int n) {
  ListenerLock lock = accessListeners();
  if (!lock.owns_lock()) return 0;
  // Without data the transfer is the send frame.
  const bool frames = data != nullptr && n > 0;
  const void* bytes = frames ? data : &netLink.sendFrame;
  const size_t size = frames ? static_cast<size_t>(n) * sizeof(NetFrame) : sizeof(NetFrame);
  for (ListenerNode* node = broadcaster.listeners.head; node != nullptr;) {
    ListenerNode* next = node->next;
    // A newcomer that has not asked for a cycle since the one it joined in
    // gets none; a single frame (the EXIT) goes to everyone.
    const bool due = node->pinged || node->joinCycleDue || !frames;
    if (frames) node->joinCycleDue = false;
    if (due && frames) {
      node->sentNs[node->cycles % BROADCAST_UNSENT_CYCLES] = platMonotonicNs();
      ++node->cycles;
    }
    if (due) sendTo(node, bytes, size);  // may drop the node
    node = next;
  }
  return 0;
}

void driverBroadcastRemove(ListenerNode* node) {
  if (broadcaster.closing || node == nullptr) return;
  unlink(node);
  closeListenerSocket(node);
  delete node;
}

void driverBroadcastClose() {
  if (!broadcastSync.started.load()) return;
  ListenerLock lock = accessListeners();
  if (!lock.owns_lock() || !broadcaster.active) return;
  driverBuildFrame(NET_MSG_EXIT, 0.0f, 0, 0);
  driverBroadcastSend(nullptr, 0);
  freeAllListeners();
  driverSleepSeconds(1);
  driverCloseSocket(&broadcaster.listeningSocket);
  broadcaster.active = false;
  // From another thread the process is ending: the lock stays held, so the
  // main thread, perhaps already waiting for it, never walks the freed list.
  if (std::this_thread::get_id() != broadcaster.mainThread) (void)lock.release();
}

void driverBroadcastCloseDown() {
  ListenerLock lock = accessListeners();
  // The main thread is stuck inside a transfer: nothing is closed under
  // it; the end of the process closes every socket.
  if (!lock.owns_lock()) driverExitProcess(EXIT_CODE_OK);
  broadcaster.closing = true;
  driverBroadcastClose();
  (void)lock.release();  // held to the end, as the close's own
  driverNetCleanup();
  driverExitProcess(EXIT_CODE_OK);
}

// ---- the cycle's hand-over

int driverBroadcastSendData() {
  bool nobodyListens = false;
  {
    // One lock over the cycle: each listener gets both batches and the
    // UPDATE, or, after a close-down took over, nothing more.
    ListenerLock lock = accessListeners();
    const CycleFrames& cycle = driverGatherCycle();
    driverBroadcastSend(cycle.frames, cycle.count);
    tellStatus();
    nobodyListens = broadcaster.listeners.count == 0;
  }
  // Without a host nothing else would pace the loop.
  if (kit.runMode == BROADCAST && nobodyListens) driverSleepTicks(IDLE_SLEEP_TICKS);
  return 1;
}

// ---- the two modes' rows

int driverBroadcastModeSetup(int) {
  netLinkStart();
  return driverBroadcastSetup(kit.modeArgs, BROADCAST);
}

int driverBroadLocalModeSetup(int) {
  netLinkStart();
  return driverBroadcastSetup(kit.modeArgs, BROAD_LOCAL);
}

void driverBroadcastEnter(const char* program) {
  std::fprintf(stderr, "%s: Standalone broadcast driver\n", program);
}

void driverBroadLocalEnter(const char* program) {
  std::fprintf(stderr, "%s: Starting up as a broadcast AND local driver !!\n", program);
}

int driverBroadcastGetOp() {
  driverBroadcastService();
  return DRIVER_OP_NONE;
}

int driverBroadLocalGetOp() {
  const int result = driverHostGetOp();
  if (result != DRIVER_OP_EXIT) driverBroadcastService();
  return result;
}

int driverBroadcastExit() {
  driverBroadcastClose();
  driverNetStop();
  return 1;
}

int driverBroadLocalExit() {
  // Without an arena there was nothing to end, and nothing else is done.
  if (driverHostExit() == 0) return 0;
  driverBroadcastClose();
  return 1;
}
