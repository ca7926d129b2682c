// The platform's TCP sockets on 127.0.0.1 only: whole sends and receives
// that survive interrupts and pieces, a peer that closes, a send to a closed
// peer that fails instead of raising SIGPIPE, the readable wait, options,
// addresses and look-ups.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/socket.h"
#include "tests/net_support.h"

namespace {

using nettest::kLoopback;
using nettest::intOption;
using nettest::LoopbackPair;

// Each test gets its own connected pair, since gtest builds a new fixture per test, so a test may
// close either end freely. Data mostly goes in at `near` and is read at `far`.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(60);  // watchdog: a hang ends the test program
    // If this fails, gtest skips the test body but still runs TearDown, so the alarm is cancelled
    // either way.
    ASSERT_TRUE(pair.ok());
  }
  void TearDown() override { alarm(0); }
  LoopbackPair pair;
};

TEST_F(SocketTest, WholeTransferArrivesOnceAndInOrder) {
  std::string sent(200000, '\0');
  // The pattern wraps at 256 (byte 37 is 259, stored as 3), so neighbouring bytes differ and a
  // lost or repeated byte shows up.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  // Sending from a second thread lets this one drain the far end; a send that fills the buffers
  // would otherwise wait for a reader that never comes.
  std::thread sender([&] { EXPECT_TRUE(platSocketSendAll(pair.near, sent.data(), sent.size())); });
  std::string got(sent.size(), '\0');
  EXPECT_TRUE(platSocketReceiveAll(pair.far, got.data(), got.size()));
  sender.join();
  EXPECT_EQ(got, sent);
}

// More than the socket buffers hold, so the gathered send is taken in
// parts that end inside a piece; an empty piece sends nothing.
TEST_F(SocketTest, AGatheredSendArrivesAsItsPiecesInOrder) {
  std::string first(3 << 20, '\0');
  std::string second(5 << 20, '\0');
  // The two pieces repeat with different periods, 251 and 241, neither a power of two, so data
  // shifted by a block of such a size doesn't match by chance.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i % 251);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i % 241);
  // The entries only point at the strings' bytes, so both strings must stay alive and unchanged
  // until the sender is joined.
  const PlatBytes pieces[] = {{first.data(), first.size()}, {"", 0}, {"x", 1}, {second.data(), second.size()}};
  std::thread sender([&] { EXPECT_TRUE(platSocketSendPiecesAll(pair.near, pieces, 4)); });
  std::string got(first.size() + 1 + second.size(), '\0');
  EXPECT_TRUE(platSocketReceiveAll(pair.far, got.data(), got.size()));
  sender.join();
  // A plain comparison keeps gtest from printing some 8 MB of text on failure.
  EXPECT_TRUE(got == first + "x" + second);  // every byte once, in order
}

TEST_F(SocketTest, ReceiveAssemblesPieces) {
  std::thread sender([&] {
    for (const char* piece : {"ab", "cdefg", "h"}) {
      platSocketSendAll(pair.near, piece, std::strlen(piece));
      // The pause makes it likely that the receiver gets 2, 5 and 1 bytes separately and has to
      // add them up to 8.
      platSleepMs(20);
    }
  });
  char got[8];
  EXPECT_TRUE(platSocketReceiveAll(pair.far, got, sizeof got));
  sender.join();
  EXPECT_EQ(std::string(got, sizeof got), "abcdefgh");
}

// Written by the signal handler on whichever thread takes the signal and read by the test thread,
// hence atomic.
std::atomic<int> interrupts{0};
void countInterrupt(int) { ++interrupts; }

// SIGUSR1 counted, without SA_RESTART, so a blocked call returns early;
// the earlier handler comes back at the end of the scope.
struct CountedInterrupts {
  CountedInterrupts() {
    // The empty braces zero sa_flags, and that is what leaves SA_RESTART out.
    struct sigaction action {};
    action.sa_handler = countInterrupt;
    installed = sigaction(SIGUSR1, &action, &previous) == 0;
    interrupts = 0;
  }
  ~CountedInterrupts() {
    // If installing failed, `previous` is still all zeros, and restoring it would set the default
    // action instead of the real earlier handler.
    if (installed) sigaction(SIGUSR1, &previous, nullptr);
  }
  struct sigaction previous {};
  bool installed = false;
};

TEST_F(SocketTest, InterruptedReceiveGoesOnWhereItStopped) {
  // Declared before the thread, so the handler is removed only after the join at the end of the
  // test.
  const CountedInterrupts counted;
  // Without the handler, the default action of SIGUSR1 would end the whole test program.
  ASSERT_TRUE(counted.installed);
  char got[6] = {};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    EXPECT_TRUE(platSocketReceiveAll(pair.far, got, sizeof got));
    done = true;
  });
  const pthread_t target = receiver.native_handle();
  for (const char* piece : {"12", "34", "56"}) {
    // Signals come before each piece is sent, so the receive is interrupted with 0, 2 and then 4
    // of its 6 bytes taken. The thread handle stays valid because the join comes after the last
    // signal.
    for (int i = 0; i < 5 && !done; ++i) {
      pthread_kill(target, SIGUSR1);
      platSleepMs(5);
    }
    platSocketSendAll(pair.near, piece, 2);
  }
  receiver.join();
  // Shows that signals really were handled; otherwise the test could pass without an interrupt.
  EXPECT_GT(interrupts.load(), 0);
  EXPECT_EQ(std::string(got, sizeof got), "123456");
}

TEST_F(SocketTest, InterruptedSendGoesOnWhereItStopped) {
  const CountedInterrupts counted;
  ASSERT_TRUE(counted.installed);
  // More than the socket buffers hold, so the send blocks until we read.
  std::string sent(8 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    EXPECT_TRUE(platSocketSendAll(pair.near, sent.data(), sent.size()));
    done = true;
  });
  // Nothing reads the far end during these rounds, about 40 ms in all, so the signals find the
  // sender blocked with part of the data already taken.
  for (int i = 0; i < 20 && !done; ++i) {
    pthread_kill(sender.native_handle(), SIGUSR1);
    platSleepMs(2);
  }
  std::string got(sent.size(), '\0');
  EXPECT_TRUE(platSocketReceiveAll(pair.far, got.data(), got.size()));
  sender.join();
  EXPECT_GT(interrupts.load(), 0);
  EXPECT_TRUE(got == sent);  // every byte once, in order
}

// Three of the eight bytes arrive before the end. A plain recv reports an orderly close as 0 and
// sets no errno, so the expected ECONNRESET tells callers of a short transfer.
TEST_F(SocketTest, PeerClosingBeforeTheEndFailsTheReceive) {
  platSocketSendAll(pair.near, "abc", 3);
  pair.closeNear();
  char got[8];
  errno = 0;
  EXPECT_FALSE(platSocketReceiveAll(pair.far, got, sizeof got));
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SocketTest, SendToAClosedPeerFailsWithoutSigpipe) {
  pair.closeFar();
  const std::string chunk(65536, 'x');
  bool failed = false;
  // The first sends may succeed, because the kernel accepts the bytes before the peer's reset
  // comes back. The loop allows up to 200 chunks of 64 KiB for the failure to show.
  for (int i = 0; i < 200 && !failed; ++i) failed = !platSocketSendAll(pair.near, chunk.data(), chunk.size());
  EXPECT_TRUE(failed);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST_F(SocketTest, WaitReadableSeesDataAClosedPeerAndAPendingConnection) {
  // The wait returns 0 on time-out, 1 when readable and -1 on error.
  EXPECT_EQ(platSocketWaitReadable(pair.far, 20), 0);
  platSocketSendAll(pair.near, "z", 1);
  EXPECT_EQ(platSocketWaitReadable(pair.far, 10000), 1);
  char got = 0;
  // The byte has to be taken first, or the next wait would report it and not the close.
  ASSERT_TRUE(platSocketReceiveAll(pair.far, &got, 1));
  pair.closeNear();
  EXPECT_EQ(platSocketWaitReadable(pair.far, 10000), 1);

  uint16_t port = 0;
  const int32_t listener = nettest::loopbackListener(&port);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(platSocketWaitReadable(listener, 0), 0);
  const int32_t client = platSocketCreate();
  const PlatSocketAddress address = nettest::loopbackAddress(port);
  ASSERT_TRUE(platSocketConnect(client, &address));
  // The kernel completes the connection before anyone accepts it, and the waiting connection makes
  // the listener readable.
  EXPECT_EQ(platSocketWaitReadable(listener, 10000), 1);
  platSocketClose(client);
  platSocketClose(listener);

  errno = 0;
  // POSIX poll ignores negative descriptors, so a bad socket must not pass for an ordinary
  // time-out.
  EXPECT_EQ(platSocketWaitReadable(-1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SocketTest, ConnectToAPortWithoutListenerIsRefused) {
  uint16_t port = 0;
  const int32_t listener = nettest::loopbackListener(&port);
  ASSERT_GE(listener, 0);
  // Opening and closing a listener yields a port number on which nobody listens any more.
  platSocketClose(listener);
  const int32_t client = platSocketCreate();
  const PlatSocketAddress address = nettest::loopbackAddress(port);
  errno = 0;
  EXPECT_FALSE(platSocketConnect(client, &address));
  EXPECT_EQ(errno, ECONNREFUSED);
  platSocketClose(client);
}

TEST_F(SocketTest, OptionsReachTheSocket) {
  int32_t tcp = 0;
  ASSERT_TRUE(platProtocolNumber("tcp", &tcp));
  EXPECT_EQ(tcp, IPPROTO_TCP);
  EXPECT_TRUE(platSocketSetNoDelay(pair.near, tcp));
  EXPECT_NE(intOption(pair.near, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_TRUE(platSocketSetReuseAddress(pair.near));
  EXPECT_NE(intOption(pair.near, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_TRUE(platSocketSetDontLinger(pair.near));
  // Starts as switched on, so the 0 checked below must have come from getsockopt.
  linger value{1, 1};
  socklen_t length = sizeof value;
  ASSERT_EQ(getsockopt(pair.near, SOL_SOCKET, SO_LINGER, &value, &length), 0);
  EXPECT_EQ(value.l_onoff, 0);
  // Linux keeps twice what was asked for, its own bookkeeping included.
  EXPECT_TRUE(platSocketSetSendBuffer(pair.near, 16384));
  EXPECT_EQ(intOption(pair.near, SOL_SOCKET, SO_SNDBUF), 32768);
  EXPECT_FALSE(platProtocolNumber("no-such-protocol", &tcp));
}

TEST_F(SocketTest, ReceiveSomeTakesWhatHasComeAndFailsOnAClosedPeer) {
  ASSERT_TRUE(platSocketSendAll(pair.near, "abc", 3));
  char got[16] = {};
  // Returns the 3 bytes at hand without waiting to fill all 16; the zeroed buffer terminates them
  // for the string comparison.
  EXPECT_EQ(platSocketReceiveSome(pair.far, got, sizeof got), 3);
  EXPECT_STREQ(got, "abc");
  pair.closeNear();
  errno = 0;
  EXPECT_EQ(platSocketReceiveSome(pair.far, got, sizeof got), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SocketTest, AGonePeerIsNoticedByKeepAliveAndTheUserTimeOut) {
  struct Case {
    int32_t goneAfterMs;
    int idle, interval, userTimeout;
  };
  // Keep-alive counts in whole seconds: 30000 ms gives 10 + 3 * 5 = 25 s, within the limit. For
  // 500 ms the least possible is 1 + 3 * 1 = 4 s, so the user time-out, set in milliseconds, has
  // to carry the short limit.
  const Case cases[] = {{5000, 1, 1, 5000}, {30000, 10, 5, 30000}, {500, 1, 1, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.goneAfterMs);
    // The same socket serves all cases, so each call must replace the values of the one before.
    EXPECT_TRUE(platSocketSetGoneAfter(pair.near, c.goneAfterMs));
    EXPECT_NE(intOption(pair.near, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(intOption(pair.near, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(intOption(pair.near, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(intOption(pair.near, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(intOption(pair.near, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeout);
  }
}

TEST_F(SocketTest, AConnectThatDoesNotWaitEndsConnectedOrRefused) {
  uint16_t port = 0;
  const int32_t listener = nettest::loopbackListener(&port);
  ASSERT_GE(listener, 0);
  EXPECT_GE(platSocketMaxBacklog(), 128);
  const PlatSocketAddress address = nettest::loopbackAddress(port);
  const int32_t client = platSocketCreate();
  int started = platSocketConnectStart(client, &address);
  ASSERT_GE(started, 0);
  // Start gives 1 for connected, 0 for under way and -1 for failed; only the middle case needs the
  // second call, which waits up to 5 s.
  if (started == 0) started = platSocketConnectDone(client, 5000);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(platSocketConnectDone(client, 0), 1) << "connected stays connected";
  // The socket blocks again: a receive waits for the data.
  const int32_t server = platSocketAccept(listener);
  ASSERT_GE(server, 0);
  std::thread sender([&] {
    // The delay makes the receive begin on an empty socket; one left non-blocking would fail there
    // with EAGAIN.
    usleep(50000);
    EXPECT_TRUE(platSocketSendAll(server, "x", 1));
  });
  char got = 0;
  EXPECT_TRUE(platSocketReceiveAll(client, &got, 1));
  sender.join();
  EXPECT_EQ(got, 'x');
  platSocketClose(server);
  platSocketClose(client);
  platSocketClose(listener);

  const int32_t refused = platSocketCreate();
  // The listener is closed by now, so the same address refuses. The refusal may surface here or in
  // the second step, and errno must hold it in both cases.
  started = platSocketConnectStart(refused, &address);
  if (started == 0) started = platSocketConnectDone(refused, 5000);
  EXPECT_EQ(started, -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  platSocketClose(refused);
}

TEST_F(SocketTest, EndsKnowTheirAddresses) {
  uint32_t localAddress = 0, peerAddress = 0;
  uint16_t localPort = 0, peerPort = 0;
  ASSERT_TRUE(platSocketLocalAddress(pair.near, &localAddress, &localPort));
  ASSERT_TRUE(platSocketPeerAddress(pair.far, &peerAddress, &peerPort));
  EXPECT_EQ(localAddress, kLoopback);
  EXPECT_EQ(peerAddress, kLoopback);
  // The near end's local port and the far end's peer port are the same endpoint seen from both
  // sides.
  EXPECT_EQ(localPort, peerPort);
  EXPECT_NE(localPort, 0);
  char text[16];
  ASSERT_TRUE(platIpv4Text(peerAddress, text, sizeof text));
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_FALSE(platIpv4Text(peerAddress, text, 9));  // too small for the text
}

// A plain TEST without the fixture, so neither the socket pair nor the alarm applies here.
TEST(SocketLookUp, NamesAndAddressesOfThisMachine) {
  PlatHostEntry entry{};
  ASSERT_TRUE(platLookUpHost("127.0.0.1", &entry));
  EXPECT_EQ(entry.addressType, PLAT_AF_INET);
  EXPECT_EQ(entry.addressLength, 4);
  // The address bytes are in network order, so they are read as big-endian before comparing.
  EXPECT_EQ(get32be(entry.address), kLoopback);
  EXPECT_STREQ(entry.officialName, "127.0.0.1");

  PlatHostEntry local{};
  ASSERT_TRUE(platLookUpHost("localhost", &local));
  EXPECT_EQ(local.address[0], 127);
  EXPECT_GT(std::strlen(local.officialName), 0u);

  char name[256] = {};
  ASSERT_TRUE(platReverseLookUp(kLoopback, name, sizeof name));
  EXPECT_GT(std::strlen(name), 0u);

  char bounded[256] = {};
  ASSERT_TRUE(platReverseLookUpWithin(kLoopback, bounded, sizeof bounded, 5000));
  EXPECT_STREQ(bounded, name) << "the same answer as the look-up without a bound";
  // Room for one character and the terminator, so a longer name must be refused, not cut short.
  char tooSmall[2] = {};
  EXPECT_FALSE(platReverseLookUpWithin(kLoopback, tooSmall, sizeof tooSmall, 5000));

  errno = 0;
  EXPECT_FALSE(platLookUpHost(nullptr, &entry));
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
