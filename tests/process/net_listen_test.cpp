// The listener's parts in this process, against a test peer on 127.0.0.1
// playing the broadcaster: the mode words, resolving, connecting, the
// greeting; and the exits in forked children.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "ZEV/core/kitbase.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/netlink.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/ops_test.h"
#include "tests/net_peers.h"
#include "tests/net_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using peertest::frameBytes;
using peertest::Peer;
using peertest::PeerListener;

namespace {

// Printed before the words are judged, so it leads the output of refused words as well.
const std::string kTitle = "-=-=-= Listen driver -=-=-\n";

// Clears the listener's and the link's global state around each test, with an alarm that ends the
// process if a socket call hangs.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(60);
    kitReset();
    listenerReset();
    netLinkReset();
  }
  void TearDown() override {
    listenerReset();
    alarm(0);
  }
  // Resolves and connects to the test peer; the peer's end of it.
  Peer connected(const PeerListener& broadcaster) {
    // Resolving also makes the data socket that the connect uses, so it must come first. The
    // connect finishes against the peer's queue, which is why accept() can follow in the same
    // thread.
    driverListenResolve(broadcaster.port(), "127.0.0.1", &listenState.server);
    EXPECT_EQ(driverListenConnect(&listenState.server), 1);
    return broadcaster.accept();
  }
};

TEST_F(Listener, ModeWordsAreANameAndAPortThatFit) {
  struct Case {
    std::string args;
    int result;
    std::string name;
    int port;
  };
  // 511 characters and a terminator make 512 bytes, the longest name accepted; one more character
  // is refused.
  const std::string longest(511, 'n');
  // A port has to be a whole word from 0 to 65535, so "2000x", -1 and 65536 are refused. Blanks
  // and tabs both separate words, and a word after the port is ignored.
  const Case cases[] = {
      {"host 2000 ", 0, "host", 2000},
      {"  10.1.2.3\t65535 extra ", 0, "10.1.2.3", 65535},
      {"h 0 ", 0, "h", 0},
      {"h 2000x ", -1, "", 0},  // a number is the whole word
      {longest + " 7 ", 0, longest, 7},
      {longest + "n 7 ", -1, "", 0},  // 512 characters do not fit
      {"host ", -1, "", 0},
      {"", -1, "", 0},
      {"host port ", -1, "", 0},
      {"host 65536 ", -1, "", 0},
      {"host -1 ", -1, "", 0},
      {"host 99999999999 ", -1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 40));
    // Clears the name and port of the case before, which could otherwise satisfy the checks below.
    listenerReset();
    CaptureStderr();
    EXPECT_EQ(driverListenSetup(c.args.c_str()), c.result);
    const std::string announced =
        c.result == 0 ? "Listen to " + c.name + " on port " + std::to_string(c.port) + "\n" : "";
    EXPECT_EQ(GetCapturedStderr(), kTitle + announced);
    if (c.result == 0) {
      EXPECT_EQ(std::string(listenState.name), c.name);
      EXPECT_EQ(listenState.port, c.port);
    }
  }
}

TEST_F(Listener, WordsThatDoNotFitEndStartUpWithCodeSeventeen) {
  const std::string words[] = {"", "host ", std::string(600, 'x') + " 2000 ", "host 70000 "};
  for (const std::string& args : words) {
    SCOPED_TRACE(args.substr(0, 20));
    // The mode set-up reads its words from kit.modeArgs and ends the process when they do not fit,
    // hence the child.
    const nettest::ChildOutcome outcome = nettest::runChild([&] {
      driverCopyField(kit.modeArgs, sizeof kit.modeArgs, args.c_str());
      driverListenModeSetup(0);
    });
    EXPECT_EQ(outcome.exitCode, 17);
    EXPECT_EQ(outcome.err, kTitle + "Wrong args for listen driver\n");
  }
}

TEST_F(Listener, ANameThatIsNotFoundEndsWithCodeTwo) {
  // A failed look-up ends the process instead of returning, so it runs in a child.
  const nettest::ChildOutcome outcome = nettest::runChild([] {
    PlatSocketAddress address{};
    driverListenResolve(2000, "", &address);
  });
  EXPECT_EQ(outcome.exitCode, 2);
  EXPECT_EQ(outcome.err, "Can't find the server machine !\n");
}

TEST_F(Listener, NoSocketEndsWithCodeEight) {
  const nettest::ChildOutcome outcome = nettest::runChild([] {
    const rlimit none{3, 3};  // standard streams only
    setrlimit(RLIMIT_NOFILE, &none);
    PlatSocketAddress address{};
    // A numeric address needs no name server, so the descriptor limit is met at the socket itself,
    // which gives code 8 and not the look-up's code 2.
    driverListenResolve(2000, "127.0.0.1", &address);
  });
  EXPECT_EQ(outcome.exitCode, 8);
  EXPECT_EQ(outcome.err, "Can't get socket: Too many open files\n");
}

TEST_F(Listener, ResolvingFillsTheAddressAndMakesTheDataSocket) {
  PlatSocketAddress address{};
  driverListenResolve(2345, "127.0.0.1", &address);
  EXPECT_EQ(address.family, PLAT_AF_INET);
  // The port is stored high byte first: 2345 is 9 * 256 + 41, so the bytes are 9 and 41.
  EXPECT_EQ(address.port[0], 2345 >> 8);
  EXPECT_EQ(address.port[1], 2345 & 0xFF);
  const unsigned char loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(address.address, loopback, 4), 0);
  EXPECT_GE(netLink.dataSocket, 0);
}

TEST_F(Listener, AConnectionNobodyTakesFailsAndCloses) {
  const uint16_t port = peertest::freePort();
  driverListenResolve(port, "127.0.0.1", &listenState.server);
  // Set by hand so that the fall back to LISTEN_NOT_CONNECTED can be seen; after a reset alone the
  // check might hold without the connect doing anything.
  listenState.connection = LISTEN_AWAITING_GREETING;
  EXPECT_EQ(driverListenConnect(&listenState.server), 0);
  EXPECT_EQ(netLink.dataSocket, -1);
  EXPECT_EQ(listenState.connection, LISTEN_NOT_CONNECTED);
}

TEST_F(Listener, TheGreetingIsAnAckAndNothingElse) {
  struct Case {
    const char* what;
    peertest::Bytes sends;
    bool closes;
    int ackFlag;
    int result;
  };
  // Results: 1 is still waiting, 2 is greeted, 0 is failed. With the ACK flag at 0 even an EXIT
  // frame counts as greeted, while with the flag at 1 it ends the connection.
  const Case cases[] = {
      {"nothing yet", {}, false, 1, 1},
      {"an ACK", frameBytes('a'), false, 1, 2},
      {"a PING", frameBytes('`'), false, 1, 0},
      {"an EXIT", frameBytes(5), false, 1, 0},
      {"half an ACK, then closed", {0, 0, 0, 0, 0, 0}, true, 1, 0},
      {"closed", {}, true, 1, 0},
      {"anything, without the ACK flag", frameBytes(5), false, 0, 2},
  };
  PeerListener broadcaster;
  ASSERT_TRUE(broadcaster.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    listenerReset();
    Peer peer = connected(broadcaster);
    ASSERT_TRUE(peer.ok());
    listenState.connection = LISTEN_AWAITING_GREETING;
    if (!c.sends.empty()) {
      ASSERT_TRUE(peer.send(c.sends));
    }
    if (c.closes) peer.closeNow();
    // Result 1 is the case where nothing is sent, so waiting for data there would run into the
    // 20-second limit.
    if (c.result != 1) {
      // Wait until it is readable, so the result does not race the bytes.
      pollfd p{netLink.dataSocket, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 20000), 1);
    }
    // Remembered because a failure sets netLink.dataSocket to -1; in the other cases the same
    // socket must stay in use.
    const int32_t socket = netLink.dataSocket;
    EXPECT_EQ(driverListenAwaitGreeting(socket, c.ackFlag), c.result);
    if (c.result == 0) {
      EXPECT_EQ(netLink.dataSocket, -1);
      EXPECT_EQ(listenState.connection, LISTEN_NOT_CONNECTED);
    } else {
      EXPECT_EQ(netLink.dataSocket, socket);
    }
  }
  listenerReset();
  EXPECT_EQ(driverListenAwaitGreeting(-1, 1), 0) << "no socket";
}

}  // namespace
