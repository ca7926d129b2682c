// The broadcaster in this process, with test peers on 127.0.0.1 as its
// listeners: greeting, the order of the list, the bytes of a cycle,
// removal of failing listeners, closing; BROAD_LOCAL against a real arena;
// and the set-up's and start's exits in forked children.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bit>
#include <cstdlib>
#include <string>

#include "ZEV/core/kitbase.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/transport.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/listen.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/ops_test.h"
#include "tests/hostlink_host.h"
#include "tests/net_peers.h"
#include "tests/net_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using peertest::Bytes;
using peertest::frameBytes;
using peertest::Peer;

namespace {

// Wire form of an empty frame: value in bytes 0 to 3, DOF in 4 and 5, two pad bytes, count in 8 to
// 11, then the type in byte 12 and three pad bytes. These four differ in byte 12 alone.
const Bytes kAck = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 0, 0};
const Bytes kPing = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '`', 0, 0, 0};
const Bytes kExit = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
const Bytes kUpdate = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0};

std::string nameOfLoopback() {
  char name[LISTENER_NAME_SIZE];
  return platReverseLookUp(nettest::kLoopback, name, sizeof name) ? name : "Unresolved";
}

// The local port of a peer, to find its node by the node's peer address.
uint16_t localPort(const Peer& peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Seen from the broadcaster, a node's remote port is the connecting peer's local port, so
// comparing this with localPort() tells which peer a node serves. The node must not be null.
uint16_t peerPortOf(const ListenerNode* node) {
  uint16_t port = 0;
  platSocketPeerAddress(node->socket, nullptr, &port);
  return port;
}

// Both records are global to the process; without clearing them, listeners and queued frames of
// one test would reach the next.
void resetNet() {
  broadcasterReset();
  netLinkReset();
}

// Each test gets a started broadcaster on a port of its own. Driver calls run in the test's own
// thread, so peers must have sent or connected before the call that is to notice them.
class Broadcaster : public ::testing::Test {
 protected:
  void SetUp() override {
    // A peer read or service that hangs would block the whole run; after 60 seconds SIGALRM ends
    // the process instead. TearDown cancels it.
    alarm(60);
    kitReset();
    resetNet();
    port_ = peertest::freePort();
    ASSERT_NE(port_, 0);
    CaptureStderr();
    ASSERT_EQ(driverBroadcastStart(port_), 1);
    EXPECT_EQ(GetCapturedStderr(), "Broadcasting on PORT : " + std::to_string(port_) + "\n");
  }
  void TearDown() override {
    resetNet();
    alarm(0);
  }

  // Connects n peers, accepts them in one service and takes their ACKs.
  std::vector<Peer> connectListeners(int n) {
    // The kernel completes these connections while they wait in the listening socket's queue, so
    // connecting first and servicing afterwards works in a single thread. One service call then
    // has to take all n of them.
    std::vector<Peer> peers;
    for (int i = 0; i < n; ++i) peers.push_back(Peer::connectTo(port_));
    CaptureStderr();
    driverBroadcastService();
    // Kept for the test that checks the text and order of the connection messages.
    accepted_ = GetCapturedStderr();
    for (const Peer& p : peers) EXPECT_EQ(p.read(16), kAck);
    return peers;
  }

  uint16_t port_ = 0;
  std::string accepted_;
};

// Accepting runs in connection order while each new node goes to the head, so the list ends up in
// reverse: peers[1], then peers[0]. The checks on next and previous cover both directions of the
// links.
TEST_F(Broadcaster, NewcomersOfOneCycleAreGreetedAndTheNewestComesFirst) {
  std::vector<Peer> peers = connectListeners(2);
  ASSERT_EQ(broadcaster.listeners.count, 2);
  const ListenerNode* first = broadcaster.listeners.head;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(peerPortOf(first), localPort(peers[1])) << "the later connection heads the list";
  EXPECT_EQ(peerPortOf(first->next), localPort(peers[0]));
  EXPECT_EQ(first->next->previous, first);
  EXPECT_EQ(first->next->next, nullptr);
  const std::string name = nameOfLoopback();
  EXPECT_STREQ(first->name, name.c_str());
  // Messages follow the order of accepting, so the second node's message comes first. The number
  // in parentheses is the node's socket.
  EXPECT_EQ(accepted_, "Broadcaster got a new connection - " + name + "(" + std::to_string(first->next->socket) +
                           ")\nBroadcaster got a new connection - " + name + "(" +
                           std::to_string(first->socket) + ")\n");
  EXPECT_EQ(netLink.dataSocket, -1) << "no listener stays the data socket between steps";

  // A third one later goes in front of both.
  Peer third = Peer::connectTo(port_);
  // Listeners greeted earlier have to answer the next service with a PING, or they are dropped.
  // The third has just connected and sends none; it gets its ACK in this same service.
  for (const Peer& p : peers) ASSERT_TRUE(p.send(kPing));
  CaptureStderr();
  driverBroadcastService();
  GetCapturedStderr();
  EXPECT_EQ(third.read(16), kAck);
  EXPECT_EQ(broadcaster.listeners.count, 3);
  EXPECT_EQ(peerPortOf(broadcaster.listeners.head), localPort(third));
}

TEST_F(Broadcaster, ACycleGivesEveryListenerBothBatchesThenUpdateByteForByte) {
  std::vector<Peer> peers = connectListeners(2);
  for (const Peer& p : peers) ASSERT_TRUE(p.send(kPing));
  driverBroadcastService();
  // These writes are queued and go out with driverBroadcastSendData(). Negative zero, a NaN with a
  // payload and DOF -2 are chosen because a conversion or a range check on the way would change or
  // refuse them.
  EXPECT_EQ(driverBroadcastSetDofValue(0, 1.5f), 1);
  EXPECT_EQ(driverBroadcastSetDofValue(5, -0.0f), 1);
  EXPECT_EQ(driverBroadcastSetDofValue(-2, std::bit_cast<float>(0x7FC00001u)), 1);
  EXPECT_EQ(driverBroadcastSetDofTime(0, 0.25f), 1);
  EXPECT_EQ(driverBroadcastSendData(), 1);
  // Values: first frame carries the total (3), the others their positions.
  const Bytes expected = peertest::joined({
      {0x3F, 0xC0, 0x00, 0x00, 0x00, 0x00, 0, 0, 0x00, 0x00, 0x00, 0x03, 3, 0, 0, 0},
      {0x80, 0x00, 0x00, 0x00, 0x00, 0x05, 0, 0, 0x00, 0x00, 0x00, 0x02, 3, 0, 0, 0},
      {0x7F, 0xC0, 0x00, 0x01, 0xFF, 0xFE, 0, 0, 0x00, 0x00, 0x00, 0x03, 3, 0, 0, 0},
      {0x3E, 0x80, 0x00, 0x00, 0x00, 0x00, 0, 0, 0x00, 0x00, 0x00, 0x01, 4, 0, 0, 0},
      kUpdate,
  });
  for (const Peer& p : peers) {
    EXPECT_EQ(p.read(expected.size()), expected);
    EXPECT_TRUE(p.quietFor(100)) << "nothing more in this cycle";
  }
  // Sending empties both batches, so the next cycle starts counting from the first slot again.
  EXPECT_EQ(netLink.valueBatch.frameCount, 0);
  EXPECT_EQ(netLink.timeBatch.frameCount, 0);

  // A cycle without writes is the UPDATE alone.
  for (const Peer& p : peers) ASSERT_TRUE(p.send(kPing));
  driverBroadcastService();
  EXPECT_EQ(driverBroadcastSendData(), 1);
  for (const Peer& p : peers) EXPECT_EQ(p.read(16), kUpdate);
}

TEST_F(Broadcaster, AListenerThatFailsItsPollIsRemovedAndTheOthersGoOn) {
  // One way for the middle of three listeners to fail. The bytes are sent first and the connection
  // is closed afterwards, so a case can do either or both.
  struct Case {
    const char* what;
    Bytes sends;  // instead of a PING
    bool closes;
  };
  const Case cases[] = {
      {"EXIT instead of PING", kExit, false},
      {"EXIT with 99", frameBytes(5, 0, 0, 99), false},
      {"an UPDATE", kUpdate, false},
      {"an unknown type", frameBytes(0x41, 0xDEADBEEF, 7, 1), false},
      {"a closed connection", {}, true},
      {"a short frame, then closed", {0, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs the fixture by hand to give each case a fresh broadcaster, port and list, so a removal
    // in one case cannot hide or cause one in the next.
    TearDown();
    SetUp();
    std::vector<Peer> peers = connectListeners(3);
    // The list runs peers[2], peers[1], peers[0], so the failing listener is the middle node and
    // its removal must join the two neighbours.
    Peer& bad = peers[1];
    if (!c.sends.empty()) {
      ASSERT_TRUE(bad.send(c.sends));
    }
    if (c.closes) bad.closeNow();
    // The other two have to answer properly, otherwise they would be removed as well and the count
    // of 2 would not single out the bad one.
    ASSERT_TRUE(peers[0].send(kPing));
    ASSERT_TRUE(peers[2].send(kPing));
    driverBroadcastService();
    ASSERT_EQ(broadcaster.listeners.count, 2);
    EXPECT_EQ(peerPortOf(broadcaster.listeners.head), localPort(peers[2]));
    EXPECT_EQ(peerPortOf(broadcaster.listeners.head->next), localPort(peers[0]));
    EXPECT_EQ(driverBroadcastSendData(), 1);
    EXPECT_EQ(peers[0].read(16), kUpdate);
    EXPECT_EQ(peers[2].read(16), kUpdate);
    // A peer that closed its own end can no longer observe the other side, so this is checked just
    // for the cases that stay open.
    if (!c.closes) {
      EXPECT_TRUE(bad.closedByPeer()) << "the broadcaster closed its end";
    }
  }
}

// There is no service between connecting and sending, so the poll cannot be what removes the
// listener.
TEST_F(Broadcaster, AListenerWhoseSendFailsIsRemovedAtTheSend) {
  std::vector<Peer> peers = connectListeners(2);
  // A reset, so the very next send fails.
  const linger abortive{1, 0};
  setsockopt(peers[0].fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  peers[0].closeNow();
  // Gives the reset time to arrive before the send.
  usleep(50000);
  driverBroadcastSetDofValue(1, 2.0f);
  EXPECT_EQ(driverBroadcastSendData(), 1);
  EXPECT_EQ(broadcaster.listeners.count, 1);
  EXPECT_EQ(peerPortOf(broadcaster.listeners.head), localPort(peers[1]));
  // The survivor still gets its whole cycle of 32 bytes: the value frame, where 0x40000000 is
  // 2.0f, and the UPDATE. The failure of one listener does not cut short the others.
  EXPECT_EQ(peers[1].read(32), peertest::joined({frameBytes(3, 0x40000000, 1, 1), kUpdate}));
}

TEST_F(Broadcaster, WhileClosingNoListenerIsRemoved) {
  std::vector<Peer> peers = connectListeners(1);
  // While this flag is set, a removal leaves the list as it is, so the node stays linked. The same
  // call with the flag cleared takes the node off and closes its socket.
  broadcaster.closing = true;
  driverBroadcastRemove(broadcaster.listeners.head);
  EXPECT_EQ(broadcaster.listeners.count, 1);
  broadcaster.closing = false;
  driverBroadcastRemove(broadcaster.listeners.head);
  EXPECT_EQ(broadcaster.listeners.count, 0);
  EXPECT_EQ(broadcaster.listeners.head, nullptr);
  EXPECT_TRUE(peers[0].closedByPeer());
}

TEST_F(Broadcaster, CloseTellsEveryListenerExitAndClosesEverySocket) {
  std::vector<Peer> peers = connectListeners(2);
  // Each peer must receive the EXIT frame before it sees the end of the connection. A socket
  // closed without it would look like a lost broadcaster.
  driverBroadcastClose();
  for (const Peer& p : peers) {
    EXPECT_EQ(p.read(16), kExit);
    EXPECT_TRUE(p.closedByPeer());
  }
  EXPECT_FALSE(broadcaster.active);
  EXPECT_EQ(broadcaster.listeningSocket, -1);
  EXPECT_EQ(broadcaster.listeners.count, 0);
  EXPECT_EQ(broadcaster.listeners.head, nullptr);
  EXPECT_FALSE(Peer::connectTo(port_, 0).ok()) << "the port is no longer listened on";
  driverBroadcastClose();  // closed already: nothing happens
  EXPECT_FALSE(broadcaster.active);
}

// ---- BROAD_LOCAL against a real arena

class BroadLocal : public hostlinktest::HostLinkTest {
 protected:
  // The host arena and the attachment come first, then the combined operations and run mode, then
  // the broadcaster. The listener connects last and waits in the queue until getOp() accepts it.
  void SetUp() override {
    HostLinkTest::SetUp();
    resetNet();
    host_ = &attachTo();
    driverInstallOps(BROAD_LOCAL);
    kit.runMode = BROAD_LOCAL;
    port_ = peertest::freePort();
    CaptureStderr();
    ASSERT_EQ(driverBroadcastStart(port_), 1);
    GetCapturedStderr();
    listener_ = Peer::connectTo(port_);
    CaptureStderr();
    // In this mode newcomers are accepted inside GetOp, so no test here calls
    // driverBroadcastService() itself.
    EXPECT_EQ(getOp(HOST_CMD_RUN), DRIVER_OP_RUN);
    EXPECT_NE(GetCapturedStderr().find("Broadcaster got a new connection - "), std::string::npos);
    EXPECT_EQ(listener_.read(16), kAck) << "GetOp accepted the listener after its local work";
  }
  // The network state goes before the base fixture takes down the host link, the reverse of the
  // set-up.
  void TearDown() override {
    resetNet();
    HostLinkTest::TearDown();
  }
  // Borrowed from the base fixture through attachTo(); it is not released here.
  hostlinktest::TestHost* host_ = nullptr;
  uint16_t port_ = 0;
  Peer listener_;
};

// The local operation decides first. DOF 99 and DOF -1 return 0 and leave both batches empty,
// whereas DOF 2 is written locally and also sent on as 0x40200000, which is 2.5f.
TEST_F(BroadLocal, AValueTheLocalOperationRefusesIsReportedThereAndNotBroadcast) {
  EXPECT_EQ(ZEV_driverSetDofValue(99, 1.0f), 0);
  EXPECT_EQ(host_->arena()->errorCode, ERROR_SET_DOF);
  EXPECT_EQ(host_->arena()->errorFlags, ERROR_FLAGS_CONTENT);
  EXPECT_EQ(ZEV_driverSetDofTime(-1, 1.0f), 0);
  EXPECT_EQ(netLink.valueBatch.frameCount, 0);
  EXPECT_EQ(netLink.timeBatch.frameCount, 0);
  EXPECT_EQ(ZEV_driverSetDofValue(2, 2.5f), 1);
  EXPECT_EQ(ZEV_driverSendData(), 1);
  EXPECT_EQ(host_->dof(2).value, 2.5f) << "the local host has its value";
  EXPECT_EQ(listener_.read(32), peertest::joined({frameBytes(3, 0x40200000, 2, 1), kUpdate}));
  EXPECT_TRUE(listener_.quietFor(100));
}

TEST_F(BroadLocal, NothingIsBroadcastWhenTheHostIsGone) {
  // The listener has answered properly, so the silence checked below comes from the dead host and
  // not from a removed listener.
  ASSERT_TRUE(listener_.send(kPing));
  host_->arena()->hostCommand = HOST_CMD_DEAD;
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_NONE);
  // The write still returns 1; it is the send that returns 0, and the listener does not even get
  // an UPDATE.
  EXPECT_EQ(ZEV_driverSetDofValue(0, 1.0f), 1);
  EXPECT_EQ(ZEV_driverSendData(), 0);
  EXPECT_TRUE(listener_.quietFor(200));
}

TEST_F(BroadLocal, ExitEndsTheHostLinkThenTellsTheListenersExit) {
  EXPECT_EQ(ZEV_driverExit(), 1);
  EXPECT_EQ(host_->arena()->driverExited, 1);
  EXPECT_EQ(listener_.read(16), kExit);
  EXPECT_TRUE(listener_.closedByPeer());
  EXPECT_FALSE(broadcaster.active);
}

// ---- exits, each in a child of its own

struct ExitCase {
  const char* what;
  // Goes into kit.allowBroadcast; with 0 the set-up prints the title of its mode with NOT ENABLED
  // and ends with code 19.
  int allow;
  int mode;
  std::string args;
  int code;
  // The whole of the child's error output, so an additional message fails the case too.
  std::string err;
};

TEST(BroadcastSetUp, RefusalsEndWithTheirCodesAndMessages) {
  const std::string standaloneTitle = "-=-=-= Standalone Broadcast driver -=-=-\n          NOT ENABLED\n";
  const std::string comboTitle = "-=-=-= Combo Broadcast/Local driver -=-=-\n          NOT ENABLED\n";
  // Code 17 means the words gave no usable number: none at all, "x", or 99999999999, which exceeds
  // a 32-bit int. Code 1 means the bound port differs from the one asked for: port 0 lets the
  // system pick another, and 70000 cannot be held in 16 bits.
  const ExitCase cases[] = {
      {"not allowed", 0, BROADCAST, "2000 ", 19, standaloneTitle},
      {"not allowed, combo", 0, BROAD_LOCAL, "2000 ", 19, comboTitle},
      {"no port", 1, BROADCAST, "", 17, "Incorrect args for broadcast driver\n"},
      {"no port, combo", 1, BROAD_LOCAL, "x ", 17, "Incorrect args for broadcast/local driver\n"},
      {"a port beyond int", 1, BROADCAST, "99999999999 ", 17, "Incorrect args for broadcast driver\n"},
      {"port 0 binds another", 1, BROADCAST, "0 ", 1, "Couldn't get requested boradcast port\n"},
      {"a port beyond 16 bits", 1, BROAD_LOCAL, "70000 ", 1, "Couldn't get requested boradcast port\n"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal ends the process, so each case runs in a forked child, which also keeps its change
    // to kit away from the test process.
    const nettest::ChildOutcome outcome = nettest::runChild([&] {
      kit.allowBroadcast = c.allow;
      driverBroadcastSetup(c.args.c_str(), c.mode);
    });
    EXPECT_EQ(outcome.exitCode, c.code);
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST(BroadcastSetUp, StandaloneSetsItsModeBeforeTheStart) {
  const uint16_t port = peertest::freePort();
  const nettest::ChildOutcome outcome = nettest::runChild([&] {
    driverBroadcastSetup((std::to_string(port) + " ").c_str(), BROADCAST);
    std::fprintf(stderr, "mode %d\n", kit.runMode);
    // Leaves the child at once, without the exit handlers inherited from the test program. The
    // mode line is already out, since stderr is not buffered.
    _exit(0);
  });
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.err, "Broadcasting on PORT : " + std::to_string(port) + "\nmode 3\n");
}

TEST(BroadcastStart, APortTakenEndsWithCodeNine) {
  // Holds the port for the whole test, so the child's bind fails with the system's "Address
  // already in use".
  peertest::PeerListener taken;
  ASSERT_TRUE(taken.ok());
  const nettest::ChildOutcome outcome = nettest::runChild([&] { driverBroadcastStart(taken.port()); });
  EXPECT_EQ(outcome.exitCode, 9);
  EXPECT_EQ(outcome.err, "Server socket bind failed: Address already in use\n");
}

TEST(BroadcastStart, NoSocketEndsWithCodeSeven) {
  const nettest::ChildOutcome outcome = nettest::runChild([] {
    // With a limit of 3, descriptors 0 to 2 are the whole allowance, so the next socket fails with
    // "Too many open files" while stderr can still carry the message.
    const rlimit none{3, 3};  // standard streams only
    setrlimit(RLIMIT_NOFILE, &none);
    driverBroadcastStart(peertest::freePort());
  });
  EXPECT_EQ(outcome.exitCode, 7);
  EXPECT_EQ(outcome.err, "Can't get socket for the server: Too many open files\n");
}

TEST(BroadcastService, AFailingTestForNewcomersClosesAndEndsWithCodeOne) {
  const nettest::ChildOutcome outcome = nettest::runChild([] {
    driverBroadcastStart(peertest::freePort());
    // Marks where the start's own output ends. That part holds a port number unknown to the
    // parent, so the last check looks from the marker on and proves that the failing service adds
    // no message.
    std::fputs("started\n", stderr);
    // The listening socket vanishes under the broadcaster.
    close(broadcaster.listeningSocket);
    driverBroadcastService();
  });
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_NE(outcome.err.find("started\n"), std::string::npos);
  EXPECT_EQ(outcome.err.substr(outcome.err.find("started\n")), "started\n");
}

}  // namespace
