// The broadcaster: its listener list, set-up and start, the per-cycle
// service, the cycle's hand-over, sending to all, removing, closing and the
// close-down from another thread; and the run-mode parts of BROADCAST and
// BROAD_LOCAL.
// Their operation sets are ops_broadcast.cpp.
#include "ZEV/net/broadcast.h"

#include <atomic>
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
#include "ZEV/net/netlink.h"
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

// The value batch, the time batch and the UPDATE of one cycle, in that
// order, gathered so that each listener gets them in one transfer: the
// same bytes as three, at a third of the sends.
struct CycleFrames {
  int count = 0;
  NetFrame frames[2 * FRAME_BATCH_CAPACITY + 1];
};

// What the broadcaster keeps beside its listeners: the lock over them, the
// hand-over to a close-down, and the cycle's gathered frames. Reset only by
// broadcasterReset.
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
  CycleFrames cycleOut;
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
  // dataSocket pointed at one of them, or at nothing.
  netLink.dataSocket = -1;
}

// ---- the service

// One frame from every listener: a listener that fails, closes or sends
// anything but PING is removed. The wait for a PING has no limit, so it
// runs without the lock: a close-down may take over meanwhile (it shuts the
// socket down, which ends the wait), and then the main thread stops at the
// lock and never looks at the node again. The frame itself is read under
// the lock.
void pollListeners(ListenerLock& lock) {
  // One deadline for the whole poll: however many listeners fall silent at
  // once, the cycle waits for them once. Past it, PINGs that have come are
  // still read (the wait only looks).
  const int64_t endNs = netLink.deadlineMs > 0 ? platMonotonicNs() + netLink.deadlineMs * NS_PER_MS : 0;
  for (ListenerNode* node = broadcaster.listeners.head; node != nullptr;) {
    ListenerNode* next = node->next;
    const int32_t socket = node->socket;
    lock.unlock();
    const int ready = platSocketWaitReadable(socket, msLeft(endNs));
    lock = accessListeners();
    netLink.dataSocket = socket;
    int type = 0;
    if (ready == 0) {
      std::fprintf(stderr, "Broadcaster dropped %s(%d): no PING within %d ms\n", node->name, socket,
                   netLink.deadlineMs);
      std::fflush(stderr);
      driverBroadcastRemove(node);
    } else if (ready < 0 || driverRecvMsg(NET_ONE_FRAME, &type, nullptr, 0) != 0 || type != NET_MSG_PING) {
      driverBroadcastRemove(node);
    }
    node = next;
  }
  netLink.dataSocket = -1;
}

// A name server that does not answer must not hold the cycle: past a short
// wait the newcomer is "Unresolved".
void peerName(uint32_t address, char* name, size_t size) {
  if (!platReverseLookUpWithin(address, name, size, LOOK_UP_WAIT_MS)) driverCopyField(name, size, "Unresolved");
}

bool allowed(uint32_t address) {
  const BroadcastAllowList& list = broadcaster.allowed;
  if (!list.set) return true;
  for (const uint32_t each : list.addresses) {
    if (each == address) return true;
  }
  return false;
}

// The connection just accepted as dataSocket, closed with a line when the
// allow-list does not name its address.
bool refused() {
  uint32_t peer = 0;
  const bool known = platSocketPeerAddress(netLink.dataSocket, &peer, nullptr);
  if (known && allowed(peer)) return false;
  char text[16] = "?";
  if (known) platIpv4Text(peer, text, sizeof text);
  std::fprintf(stderr, "Unwanted listener from %s refused: not in OV_DRIVER_BROADCAST_ALLOW\n", text);
  std::fflush(stderr);
  driverCloseSocket(&netLink.dataSocket);
  return true;
}

// The connection just accepted as dataSocket becomes the newest listener
// and is greeted with an ACK.
void takeNewcomer() {
  auto* node = new (std::nothrow) ListenerNode{};
  if (node == nullptr) {
    std::fputs("Broadcaster could not take a new connection\n", stderr);
    driverCloseSocket(&netLink.dataSocket);
    return;
  }
  node->socket = netLink.dataSocket;
  uint32_t address = 0;
  if (platSocketPeerAddress(node->socket, &address, nullptr)) {
    peerName(address, node->name, sizeof node->name);
  } else {
    driverCopyField(node->name, sizeof node->name, "Unresolved");
  }
  pushFront(node);
  driverBuildFrame(NET_MSG_ACK, 0.0f, 0, 0);
  // A greeting that cannot be sent shows at the listener's first poll.
  (void)driverSendMsg(NET_ONE_FRAME, nullptr, 0);
  std::fprintf(stderr, "Broadcaster got a new connection - %s(%d)\n", node->name, node->socket);
  std::fflush(stderr);
}

// Every connection pending now; one accepted in this cycle is polled from
// the next cycle on.
void acceptListeners() {
  for (;;) {
    const int pending = platSocketWaitReadable(broadcaster.listeningSocket, 0);
    if (pending < 0) {
      driverBroadcastClose();
      driverExitCleanup(EXIT_CODE_FAILED);
    }
    if (pending == 0) break;
    if (!driverAcceptDataSocket(broadcaster.listeningSocket)) break;
    if (refused()) continue;
    takeNewcomer();
  }
  netLink.dataSocket = -1;
}

int gatherFrames(const void* frames, int n) {
  std::memcpy(broadcastSync.cycleOut.frames + broadcastSync.cycleOut.count, frames, static_cast<size_t>(n) * sizeof(NetFrame));
  broadcastSync.cycleOut.count += n;
  return 0;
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
  broadcastSync.cycleOut.count = 0;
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
  for (ListenerNode* node = broadcaster.listeners.head; node != nullptr;) {
    ListenerNode* next = node->next;
    netLink.dataSocket = node->socket;
    // Without data the transfer is the send frame.
    if (driverSendMsg(NET_FRAMES, data, n) != 0) driverBroadcastRemove(node);
    node = next;
  }
  netLink.dataSocket = -1;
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
    broadcastSync.cycleOut.count = 0;
    driverBatchFlush(netLink.valueBatch, gatherFrames);
    driverBatchFlush(netLink.timeBatch, gatherFrames);
    driverBuildFrame(NET_MSG_UPDATE, 0.0f, 0, 0);
    gatherFrames(&netLink.sendFrame, 1);
    driverBroadcastSend(broadcastSync.cycleOut.frames, broadcastSync.cycleOut.count);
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
