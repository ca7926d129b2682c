// The platform's UDP sender on 127.0.0.1: a datagram arrives whole, a
// receiver that is not there shows as a refused send that returns at once,
// one too large for a datagram is refused whole, and addresses that cannot
// be sent to are refused at the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/clock.h"
#include "platform/udp.h"
#include "tests/udp_support.h"

namespace {

using udptest::kLoopback;
using udptest::UdpReceiver;

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override { alarm(60); }  // watchdog: a hang ends the test program
  void TearDown() override { alarm(0); }
};

TEST_F(UdpTest, DatagramArrivesWhole) {
  UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  const int32_t s = platUdpConnect(kLoopback, receiver.port());
  ASSERT_GE(s, 0);
  const std::string sent(PLAT_UDP_FRAME_PAYLOAD, 'x');
  EXPECT_TRUE(platUdpSend(s, sent.data(), sent.size()));
  EXPECT_TRUE(platUdpSend(s, "ab", 2));
  EXPECT_EQ(receiver.receive(2000), sent);
  EXPECT_EQ(receiver.receive(2000), "ab");
  EXPECT_TRUE(platUdpClose(s));
}

TEST_F(UdpTest, AbsentReceiverIsRefusedWithoutWaiting) {
  uint16_t port = 0;
  {
    UdpReceiver gone;  // a port that was free a moment ago, now closed
    ASSERT_TRUE(gone.ok());
    port = gone.port();
  }
  const int32_t s = platUdpConnect(kLoopback, port);
  ASSERT_GE(s, 0);
  // The first send goes out; the refusal comes back for a later one.
  int refused = 0;
  const int64_t start = platMonotonicNs();
  for (int i = 0; i < 50 && refused == 0; ++i) {
    if (!platUdpSend(s, "x", 1)) {
      EXPECT_EQ(errno, ECONNREFUSED);
      ++refused;
    }
    platSleepMs(2);
  }
  EXPECT_EQ(refused, 1);
  EXPECT_LT(platMonotonicNs() - start, 5000000000LL);
  platUdpClose(s);
}

TEST_F(UdpTest, TooLargeIsRefusedWhole) {
  UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  const int32_t s = platUdpConnect(kLoopback, receiver.port());
  ASSERT_GE(s, 0);
  const std::string huge(70000, 'x');
  EXPECT_FALSE(platUdpSend(s, huge.data(), huge.size()));
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_FALSE(receiver.receive(100).has_value());
  platUdpClose(s);
}

TEST_F(UdpTest, BroadcastAddressIsRefusedAtTheStart) {
  errno = 0;
  EXPECT_EQ(platUdpConnect(0xFFFFFFFF, 9), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(UdpTest, WallClockAgreesWithTheMillisecondClock) {
  int32_t seconds = 0;
  int32_t ms = 0;
  const int64_t before = platWallClockNs();
  ASSERT_TRUE(platClockNow(&seconds, &ms));
  const int64_t after = platWallClockNs();
  const int64_t msClock = (static_cast<int64_t>(seconds) * 1000 + ms) * 1000000;
  EXPECT_GT(before, 0);
  EXPECT_LE(before, after);
  EXPECT_LE(msClock, after);
  EXPECT_GE(msClock, before - 2000000);  // the millisecond clock may show a step a millisecond late
}

}  // namespace
