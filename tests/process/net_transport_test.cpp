// The transport over a real TCP pair on 127.0.0.1: the four transfer kinds
// byte for byte, peers that close mid-frame and mid-batch, garbage, batches
// gathered, flushed and received (the 1001st write dropped, oversized
// counts refused unread, negative ones read as none), the TCP options, addresses, and the
// listening socket's port rule and exit codes in forked children (the port
// rule in a network namespace of the child's own).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/transport.h"
#include "ZEV/core/optable.h"
#include "platform/platform.h"
#include "tests/net_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
using nettest::intOption;
using nettest::LoopbackPair;
using nettest::runChild;

// Copies the object's raw memory, so comparisons are bitwise: 0.0f and -0.0f differ, and a NaN
// equals itself when its bits match.
Bytes bytesOf(const void* data, size_t size) {
  const auto* begin = static_cast<const unsigned char*>(data);
  return Bytes(begin, begin + size);
}

// Lays out the expected 16 bytes by hand rather than through driverBuildFrame, so the two check
// each other. Value bits are in bytes 0-3, dof in 4-5 and count in 8-11, big-endian; type is byte
// 12, and bytes 6-7 and 13-15 stay zero. A dof of -3 is cast to 0xFFFD and goes out as FF FD.
Bytes wireFrame(int type, uint32_t valueBits, int dof, int count) {
  Bytes frame(16, 0);
  put32be(frame.data(), valueBits);
  put16be(frame.data() + 4, static_cast<uint16_t>(dof));
  put32be(frame.data() + 8, static_cast<uint32_t>(count));
  frame[12] = static_cast<unsigned char>(type);
  return frame;
}

// A failed read marks the test as failed but does not stop it; the vector still comes back with
// the full size, so callers can index it.
Bytes receiveBytes(int32_t socket, size_t size) {
  Bytes got(size, 0);
  EXPECT_TRUE(platSocketReceiveAll(socket, got.data(), size));
  return got;
}

void sendBytes(int32_t socket, const Bytes& bytes) { EXPECT_TRUE(platSocketSendAll(socket, bytes.data(), bytes.size())); }

// What the operation table's DOF writes were called with.
struct Applied {
  bool time;
  int dof;
  // Kept as bits because the tests pass NaN and -0.0f, which float equality would judge wrongly.
  uint32_t bits;
  bool operator==(const Applied&) const = default;
};
// Global because the operation table takes plain functions, which cannot carry a pointer to the
// fixture. SetUp empties it before each transport test.
std::vector<Applied> applied;
int recordValue(int dof, float value) {
  applied.push_back({false, dof, std::bit_cast<uint32_t>(value)});
  return 1;
}
int recordTime(int dof, float time) {
  applied.push_back({true, dof, std::bit_cast<uint32_t>(time)});
  return 1;
}

// dataSocket is the pair's near end; the test plays the peer on the far end.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(60);  // watchdog: a hang ends the test program
    ASSERT_TRUE(pair.ok());
    // The reset comes before the assignment, so it cannot overwrite the socket chosen for this
    // test.
    netLinkReset();
    netLink.dataSocket = pair.near;
    // The whole table is saved before two of its entries are replaced, and TearDown puts it back,
    // so the recorders do not leak into other tests.
    savedOps = driverOps;
    driverOps.setDofValue = recordValue;
    driverOps.setDofTime = recordTime;
    applied.clear();
  }
  void TearDown() override {
    driverOps = savedOps;
    netLinkReset();
    // Cancels the pending alarm, which would otherwise run on into whatever the program does next.
    alarm(0);
  }
  // The next frame the kit side receives is this marker: proves what came
  // before it was read exactly, nothing more, nothing less.
  void expectMarkerNext() {
    // With bytes left unread, the next 16 bytes would start with them and the type or count would
    // not match. With too many read, the marker itself would be short and the receive would wait
    // for more.
    sendBytes(pair.far, wireFrame(NET_MSG_PING, 0, 0, 424242));
    int type = 0;
    ASSERT_EQ(driverRecvMsg(NET_ONE_FRAME, &type, nullptr, 0), 0);
    EXPECT_EQ(type, NET_MSG_PING);
    int count = 0;
    driverReadFrame(nullptr, nullptr, nullptr, &count);
    EXPECT_EQ(count, 424242);
  }
  LoopbackPair pair;
  DriverOperationTable savedOps{};
};

// ---- sending

TEST_F(TransportTest, OneFrameSendsTheSendFrame) {
  // Without a buffer argument the frame is built in the transport's own send frame, which is what
  // NET_ONE_FRAME with null data sends.
  driverBuildFrame(NET_MSG_GETDOFVALUE, 0.0f, 3, 0);
  EXPECT_EQ(driverSendMsg(NET_ONE_FRAME, nullptr, 0), 0);
  // The type is written as the number 1, so a changed value of NET_MSG_GETDOFVALUE shows up here
  // as a changed wire format.
  EXPECT_EQ(receiveBytes(pair.far, 16), wireFrame(1, 0, 3, 0));
}

TEST_F(TransportTest, NullDataAndUnknownKindsSendTheSendFrame) {
  driverBuildFrame(NET_MSG_ACK, 0.0f, 0, 0);
  const char other[32] = "not to be sent";
  // Each of these four calls must put exactly one 16-byte frame on the wire, whatever n says. If 5
  // or 32 were used as a length, the four reads below would fall out of step.
  EXPECT_EQ(driverSendMsg(NET_FRAMES, nullptr, 5), 0);
  EXPECT_EQ(driverSendMsg(NET_RAW, nullptr, 5), 0);
  EXPECT_EQ(driverSendMsg(4, other, 32), 0);
  EXPECT_EQ(driverSendMsg(-1, other, 32), 0);
  const Bytes ack = wireFrame(NET_MSG_ACK, 0, 0, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(receiveBytes(pair.far, 16), ack) << i;
}

TEST_F(TransportTest, FramesAndRawBytesSendExactlyN) {
  NetFrame frames[3];
  // The last two arguments choose the buffer and the slot in it, so this fills frames[0] to
  // frames[2] and leaves the send frame alone.
  for (int i = 0; i < 3; ++i) driverBuildFrame(NET_MSG_SETDOFVALUE, 1.0f, i, i + 1, frames, i);
  EXPECT_EQ(driverSendMsg(NET_FRAMES, frames, 2), 0);
  // Two of the three frames are asked for, so 32 bytes are expected. Had the third gone out too,
  // its bytes would turn up in the raw read below.
  EXPECT_EQ(receiveBytes(pair.far, 32), bytesOf(frames, 32));
  // The zero byte at index 9 proves that the length comes from n and not from the string's end: 15
  // bytes are the nine letters and space before it, the zero, and "and m".
  const char raw[] = "cus bytes\0and more";
  EXPECT_EQ(driverSendMsg(NET_RAW, raw, 15), 0);
  EXPECT_EQ(receiveBytes(pair.far, 15), bytesOf(raw, 15));
}

TEST_F(TransportTest, CountsOfZeroOrLessFailWithoutSending) {
  NetFrame frames[1]{};
  for (int kind : {NET_FRAMES, NET_RAW}) {
    for (int n : {0, -1}) {
      EXPECT_EQ(driverSendMsg(kind, frames, n), 1);
      EXPECT_EQ(driverRecvMsg(kind, nullptr, frames, n), 1);
    }
  }
  // Nothing went out: the first bytes the peer sees are the next frame.
  driverBuildFrame(NET_MSG_UPDATE, 0.0f, 0, 0);
  ASSERT_EQ(driverSendMsg(NET_ONE_FRAME, nullptr, 0), 0);
  EXPECT_EQ(receiveBytes(pair.far, 16), wireFrame(NET_MSG_UPDATE, 0, 0, 0));
  expectMarkerNext();  // and nothing was read
}

TEST_F(TransportTest, InfoBlockTravelsInWireForm) {
  DriverInfo info{};
  info.pacing = 1;
  // Negative zero shows whether the sign bit survives encoding and decoding.
  info.pacingRate = -0.0f;
  std::strcpy(info.kitVersion, "3.8 (current)");
  std::strcpy(info.hostMachine, "orva");
  // A count of 0 is fine here because an INFO block has a fixed size of 816 bytes, whereas the
  // same count fails for NET_FRAMES and NET_RAW.
  EXPECT_EQ(driverSendMsg(NET_INFO_BLOCK, &info, 0), 0);
  NetInfoBlock expected;
  driverEncodeInfo(info, &expected);
  EXPECT_EQ(receiveBytes(pair.far, 816), bytesOf(&expected, 816));

  sendBytes(pair.far, bytesOf(&expected, 816));
  DriverInfo back;
  // Any byte the decoder leaves unwritten stays 0xAA and breaks the comparison with info, which
  // was zeroed first.
  std::memset(&back, 0xAA, sizeof back);
  int type = 0;
  EXPECT_EQ(driverRecvMsg(NET_INFO_BLOCK, &type, &back, 0), 0);
  EXPECT_EQ(type, 'P');
  EXPECT_EQ(bytesOf(&back, sizeof back), bytesOf(&info, sizeof info));
}

// The first sends after the peer has closed can still succeed, because the kernel takes the data
// before it learns that the peer is gone. The test therefore sends 16000 bytes at a time, up to
// 200 times, until one call returns 1.
TEST_F(TransportTest, SendToAClosedPeerFails) {
  pair.closeFar();
  FrameBatch& batch = netLink.valueBatch;
  for (int i = 0; i < FRAME_BATCH_CAPACITY; ++i) driverBatchAdd(batch, NET_MSG_SETDOFVALUE, 0.0f, i);
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = driverSendMsg(NET_FRAMES, batch.frames, 1000) == 1;
  EXPECT_TRUE(failed);
}

// ---- receiving

TEST_F(TransportTest, OneFrameIsAssembledFromPieces) {
  const Bytes frame = wireFrame(NET_MSG_GETOP, 0, 0, DRIVER_OP_RUN);
  std::thread peer([&] {
    // The cuts fall inside the value and just after the type byte, giving pieces of 3, 10 and 3
    // bytes. The pause after each makes it likely that they arrive separately, so one short read
    // must not be taken for a whole frame.
    for (auto [from, to] : {std::pair{0, 3}, std::pair{3, 13}, std::pair{13, 16}}) {
      platSocketSendAll(pair.far, frame.data() + from, static_cast<size_t>(to - from));
      platSleepMs(10);
    }
  });
  int type = 0;
  // This must not be an ASSERT: returning before the join would destroy a running thread object,
  // which ends the program.
  EXPECT_EQ(driverRecvMsg(NET_ONE_FRAME, &type, nullptr, 0), 0);
  peer.join();
  EXPECT_EQ(type, NET_MSG_GETOP);
  EXPECT_EQ(bytesOf(&netLink.recvFrame, 16), frame);
}

TEST_F(TransportTest, KindsReportTheirTypes) {
  // Both frames have the same type, so the type reported for the group does not depend on which
  // frame it is taken from.
  const Bytes two = [] {
    Bytes b = wireFrame(NET_MSG_SETDOFTIME, 0, 1, 2);
    const Bytes second = wireFrame(NET_MSG_SETDOFTIME, 0, 2, 2);
    b.insert(b.end(), second.begin(), second.end());
    return b;
  }();
  sendBytes(pair.far, two);
  NetFrame frames[2];
  int type = 0;
  EXPECT_EQ(driverRecvMsg(NET_FRAMES, &type, frames, 2), 0);
  EXPECT_EQ(type, NET_MSG_SETDOFTIME);
  EXPECT_EQ(bytesOf(frames, 32), two);

  sendBytes(pair.far, {1, 2, 3});
  unsigned char raw[3] = {};
  EXPECT_EQ(driverRecvMsg(NET_RAW, &type, raw, 3), 0);
  // Raw bytes carry no type of their own, so the transport reports the fixed letter 'Q', as it
  // reports 'P' for an INFO block.
  EXPECT_EQ(type, 'Q');
  EXPECT_EQ(bytesOf(raw, 3), (Bytes{1, 2, 3}));
  expectMarkerNext();
}

TEST_F(TransportTest, GarbageIsReadAsTheBytesSay) {
  // Read by position, this is value FFC00001, dof 8001, count 80000000 and type E7. DE AD and BE
  // EF 99 lie in the unused bytes and must not affect the result.
  const Bytes garbage = {0xFF, 0xC0, 0x00, 0x01, 0x80, 0x01, 0xDE, 0xAD,
                         0x80, 0x00, 0x00, 0x00, 0xE7, 0xBE, 0xEF, 0x99};
  sendBytes(pair.far, garbage);
  int type = 0, dof = 0, count = 0;
  float value = 0.0f;
  ASSERT_EQ(driverRecvMsg(NET_ONE_FRAME, &type, nullptr, 0), 0);
  // The type byte is read as unsigned: 0xE7 is 231, where a signed char would give -25.
  EXPECT_EQ(type, 0xE7);
  EXPECT_EQ(driverReadFrame(nullptr, &value, &dof, &count), 0xE7);
  EXPECT_EQ(std::bit_cast<uint32_t>(value), 0xFFC00001u);
  // 0x8001 is 32769 unsigned; as a signed 16-bit number it is 32769 - 65536 = -32767.
  EXPECT_EQ(dof, -32767);
  EXPECT_EQ(count, INT32_MIN);
}

struct CutCase {
  const char* what;
  int kind;
  // Passed on as the receive count. It is 0 for single frames and INFO blocks, whose sizes are
  // fixed.
  int n;
  // How much of the transfer arrives before the end of the stream: 40 bytes are two and a half of
  // three frames, while 32 end exactly on a frame boundary and must fail as well.
  size_t bytesBeforeClose;
};

TEST_F(TransportTest, PeerClosingMidTransferFailsIt) {
  const CutCase cases[] = {
      {"nothing at all", NET_ONE_FRAME, 0, 0},
      {"mid-frame", NET_ONE_FRAME, 0, 8},
      {"a short frame", NET_ONE_FRAME, 0, 15},
      {"mid-way through three frames", NET_FRAMES, 3, 40},
      {"one frame short of three", NET_FRAMES, 3, 32},
      {"mid INFO block", NET_INFO_BLOCK, 0, 500},
      {"raw bytes cut short", NET_RAW, 100, 99},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses up its connection by closing the far end, so it needs a new pair.
    LoopbackPair fresh;
    ASSERT_TRUE(fresh.ok());
    netLink.dataSocket = fresh.near;
    // The filler 3 is also the type number of a value write, so a partly received frame can hold a
    // plausible type byte. The caller's type must still stay at -5.
    sendBytes(fresh.far, Bytes(c.bytesBeforeClose, 0x03));
    fresh.closeFar();
    unsigned char buffer[1024];
    int type = -5;
    EXPECT_EQ(driverRecvMsg(c.kind, &type, c.kind == NET_ONE_FRAME ? nullptr : buffer, c.n), 1);
    EXPECT_EQ(type, -5);  // no type on failure
  }
  // The last fresh pair is out of scope by now, so dataSocket goes back to the fixture's own
  // socket.
  netLink.dataSocket = pair.near;
}

// ---- batches

TEST_F(TransportTest, BatchFramesCarryTheirPositionsAndTheFlushTheTotal) {
  FrameBatch& batch = netLink.valueBatch;
  driverBatchAdd(batch, NET_MSG_SETDOFVALUE, 1.0f, 0);
  // A NaN with a payload bit and a negative dof must pass through the batch with their bits
  // unchanged.
  driverBatchAdd(batch, NET_MSG_SETDOFVALUE, std::bit_cast<float>(0x7FC00001u), -3);
  driverBatchAdd(batch, NET_MSG_SETDOFVALUE, -0.0f, 999);
  EXPECT_EQ(batch.frameCount, 3);
  EXPECT_EQ(batch.nextSlot, 3);
  // Until the flush, a frame's count is its position starting from 1, so the second frame carries
  // 2.
  EXPECT_EQ(bytesOf(&batch.frames[1], 16), wireFrame(3, 0x7FC00001u, -3, 2));
  driverBatchFlush(batch);
  EXPECT_EQ(batch.frameCount, 0);
  EXPECT_EQ(batch.nextSlot, 0);
  // The flush rewrites the count of the first frame only, from 1 to the total of 3. The later
  // frames keep their positions 2 and 3.
  Bytes expected = wireFrame(3, 0x3F800000, 0, 3);
  for (const Bytes& frame : {wireFrame(3, 0x7FC00001u, -3, 2), wireFrame(3, 0x80000000, 999, 3)}) {
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(receiveBytes(pair.far, 48), expected);
}

// Holds the pointer and count of each flush, not a copy of the frames, so a check made later reads
// the batch memory as it is then.
std::vector<std::pair<const void*, int>> flushes;
int recordFlush(const void* frames, int n) {
  flushes.emplace_back(frames, n);
  return 0;
}

TEST_F(TransportTest, EmptyFlushSendsNothingAndOneFrameGoesAlone) {
  flushes.clear();
  FrameBatch& batch = netLink.timeBatch;
  // An empty batch must not reach the send function at all; a call with n of 0 would be recorded
  // here.
  driverBatchFlush(batch, recordFlush);
  EXPECT_TRUE(flushes.empty());
  EXPECT_EQ(batch.frameCount + batch.nextSlot, 0);
  driverBatchAdd(batch, NET_MSG_SETDOFTIME, 2.5f, 4);
  driverBatchFlush(batch, recordFlush);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].second, 1);
  // 0x40200000 is 2.5f. The frame is still readable after the flush because emptying the batch
  // resets its counters and leaves the frame bytes in place.
  EXPECT_EQ(bytesOf(flushes[0].first, 16), wireFrame(4, 0x40200000, 4, 1));
}

TEST_F(TransportTest, TheThousandAndFirstWriteOfACycleIsDropped) {
  FrameBatch& batch = netLink.valueBatch;
  // The loop includes FRAME_BATCH_CAPACITY itself, so it makes 1001 writes, with dofs 0 to 1000.
  // The batch holds 1000, so the write for dof 1000 is lost and 999 is the last one sent.
  for (int i = 0; i <= FRAME_BATCH_CAPACITY; ++i) driverBatchAdd(batch, NET_MSG_SETDOFVALUE, static_cast<float>(i), i);
  EXPECT_EQ(batch.frameCount, 1000);
  EXPECT_EQ(batch.nextSlot, 1000);
  driverBatchFlush(batch);
  const Bytes sent = receiveBytes(pair.far, 16000);
  // The first frame's 1000 is the total set by the flush; the last frame's 1000, checked next, is
  // its own position.
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 16), wireFrame(3, std::bit_cast<uint32_t>(0.0f), 0, 1000));
  EXPECT_EQ(Bytes(sent.end() - 16, sent.end()), wireFrame(3, std::bit_cast<uint32_t>(999.0f), 999, 1000));

  // The same bytes received: all 1000 applied, and nothing more read.
  sendBytes(pair.far, sent);
  int type = 0, dof = 0, count = 0;
  float value = 0.0f;
  ASSERT_EQ(driverRecvMsg(NET_ONE_FRAME, &type, nullptr, 0), 0);
  driverReadFrame(&type, &value, &dof, &count);
  // The first frame has already been read and is handed over as plain values, so this call reads
  // the remaining 999 from the socket and then applies 1000 writes.
  EXPECT_EQ(driverBatchReceive(type, value, dof, count), 0);
  ASSERT_EQ(applied.size(), 1000u);
  EXPECT_EQ(applied.back(), (Applied{false, 999, std::bit_cast<uint32_t>(999.0f)}));
  expectMarkerNext();
}

// Sends a batch's first frame and the frames after it to the kit side.
void sendBatch(int32_t socket, int type, int announced, const std::vector<std::pair<int, uint32_t>>& writes) {
  Bytes bytes;
  for (size_t i = 0; i < writes.size(); ++i) {
    const int count = i == 0 ? announced : static_cast<int>(i + 1);
    const Bytes frame = wireFrame(type, writes[i].second, writes[i].first, count);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  sendBytes(socket, bytes);
}

// Receives the first frame as a receiver does and hands it to the batch.
int receiveBatch() {
  int type = 0, dof = 0, count = 0;
  float value = 0.0f;
  // Returns -2, so that a failed read of the first frame cannot be mistaken for the -1 of a batch
  // that was refused or cut short.
  if (driverRecvMsg(NET_ONE_FRAME, nullptr, nullptr, 0) != 0) return -2;
  driverReadFrame(&type, &value, &dof, &count);
  return driverBatchReceive(type, value, dof, count);
}

TEST_F(TransportTest, ReceivedBatchesApplyEveryFrameInOrder) {
  // The dofs -3 and 32767 reach the recorder as sent, so range checks are not the batch's job. The
  // values are a NaN, negative zero and the smallest denormal, which would show any arithmetic
  // done on the way.
  sendBatch(pair.far, NET_MSG_SETDOFVALUE, 3, {{-3, 0x7FC00001u}, {0, 0x80000000u}, {32767, 0x00000001u}});
  EXPECT_EQ(receiveBatch(), 0);
  sendBatch(pair.far, NET_MSG_SETDOFTIME, 1, {{7, 0x3F000000u}});
  EXPECT_EQ(receiveBatch(), 0);
  const std::vector<Applied> expected = {
      {false, -3, 0x7FC00001u}, {false, 0, 0x80000000u}, {false, 32767, 0x00000001u}, {true, 7, 0x3F000000u}};
  EXPECT_EQ(applied, expected);
  expectMarkerNext();  // a batch of one read no further frame
}

// A count of none or fewer is an empty batch, one that cannot fit is
// refused: neither reads a frame more.
TEST_F(TransportTest, EmptyAndOversizedBatchCountsReadNothingMore) {
  struct Case {
    const char* what;
    int type;
    int count;
    int result;
  };
  // The limit is 1000 frames, so 1001 is the smallest count refused for its size. The last case
  // has a count that would fit and is refused for its type alone.
  const Case cases[] = {
      {"zero", NET_MSG_SETDOFVALUE, 0, 0},
      {"negative", NET_MSG_SETDOFVALUE, -1, 0},
      {"most negative", NET_MSG_SETDOFTIME, INT32_MIN, 0},
      {"one more than a batch holds", NET_MSG_SETDOFVALUE, 1001, -1},
      {"largest", NET_MSG_SETDOFTIME, INT32_MAX, -1},
      {"not a write", NET_MSG_EXIT, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // More frames follow on the wire; none of them may be read.
    sendBatch(pair.far, c.type, c.count, {{1, 0x3F800000u}, {2, 0x3F800000u}});
    ASSERT_EQ(driverRecvMsg(NET_ONE_FRAME, nullptr, nullptr, 0), 0);
    int type = 0, dof = 0, count = 0;
    float value = 0.0f;
    driverReadFrame(&type, &value, &dof, &count);
    EXPECT_EQ(driverBatchReceive(type, value, dof, count), c.result);
    // The list is not cleared between cases, because no case may add to it.
    EXPECT_TRUE(applied.empty());
    int nextCount = 0;
    ASSERT_EQ(driverRecvMsg(NET_ONE_FRAME, nullptr, nullptr, 0), 0);
    driverReadFrame(nullptr, nullptr, nullptr, &nextCount);
    // sendBatch gives the second frame the count 2, its position, so reading 2 here shows that the
    // batch stopped after the first frame. This read also empties the socket for the next case.
    EXPECT_EQ(nextCount, 2);  // the second frame is still there
  }
  expectMarkerNext();
}

// A batch whose last frame comes after the rest were taken in is applied
// whole and in order, once that frame is there.
TEST_F(TransportTest, ABatchArrivingInPartsIsAppliedWhole) {
  const Bytes first = wireFrame(NET_MSG_SETDOFVALUE, 0x3F800000u, 4, 3);
  Bytes early = first;
  const Bytes second = wireFrame(NET_MSG_SETDOFVALUE, 0x40000000u, 5, 2);
  early.insert(early.end(), second.begin(), second.end());
  sendBytes(pair.far, early);
  ASSERT_EQ(driverRecvMsg(NET_ONE_FRAME, nullptr, nullptr, 0), 0);
  int type = 0, dof = 0, count = 0;
  float value = 0.0f;
  driverReadFrame(&type, &value, &dof, &count);
  // Sent after the first frame was read and before the batch call. Both ends run in this one
  // thread, so sending it any later would leave driverBatchReceive waiting for good.
  sendBytes(pair.far, wireFrame(NET_MSG_SETDOFVALUE, 0x40400000u, 6, 3));
  EXPECT_EQ(driverBatchReceive(type, value, dof, count), 0);
  const std::vector<Applied> expected = {{false, 4, 0x3F800000u}, {false, 5, 0x40000000u}, {false, 6, 0x40400000u}};
  EXPECT_EQ(applied, expected);
  expectMarkerNext();
}

// Five writes are announced and three arrive. Not even those three may be applied, so the batch
// has to read every frame before it applies the first.
TEST_F(TransportTest, BatchCutShortAppliesNothing) {
  sendBatch(pair.far, NET_MSG_SETDOFVALUE, 5, {{1, 0x3F800000u}, {2, 0x40000000u}, {3, 0x40400000u}});
  pair.closeFar();
  EXPECT_EQ(receiveBatch(), -1);
  EXPECT_TRUE(applied.empty());
}

// ---- options, addresses, sockets

TEST_F(TransportTest, TcpOptionsGoOnTheDataSocket) {
  // Lingering is off on a new socket, so it is turned on first; otherwise the check for 0 below
  // would pass even if the call did nothing.
  linger on{1, 5};
  ASSERT_EQ(setsockopt(pair.near, SOL_SOCKET, SO_LINGER, &on, sizeof on), 0);
  testing::internal::CaptureStderr();
  driverSetTcpOptions();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(intOption(pair.near, IPPROTO_TCP, TCP_NODELAY), 0);
  linger value{};
  socklen_t length = sizeof value;
  ASSERT_EQ(getsockopt(pair.near, SOL_SOCKET, SO_LINGER, &value, &length), 0);
  EXPECT_EQ(value.l_onoff, 0);
  EXPECT_EQ(intOption(pair.far, IPPROTO_TCP, TCP_NODELAY), 0);  // only dataSocket
}

TEST_F(TransportTest, WithoutTheTcpProtocolEveryCallSaysSo) {
  // Presets the remembered result of the protocol lookup, so the "not found" path runs on a
  // machine that does have TCP.
  netLink.tcpLookedUp = true;
  netLink.tcpFound = false;
  testing::internal::CaptureStderr();
  driverSetTcpOptions();
  driverSetTcpOptions();
  // The message is expected twice: it is printed on each call and not just the first time.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Non TCP protocol - no delay not used\nNon TCP protocol - no delay not used\n");
  EXPECT_EQ(intOption(pair.near, IPPROTO_TCP, TCP_NODELAY), 0);
  netLink.tcpLookedUp = false;
}

TEST_F(TransportTest, FilledAddressConnects) {
  PlatHostEntry host{};
  ASSERT_TRUE(platLookUpHost("127.0.0.1", &host));
  uint16_t port = 0;
  const int32_t listener = nettest::loopbackListener(&port);
  ASSERT_GE(listener, 0);
  PlatSocketAddress address;
  std::memset(&address, 0xAA, sizeof address);
  driverFillAddress(&address, host, port);
  // The layout is a 16-bit family of 2 in the machine's byte order, the port in big-endian, the
  // IPv4 address and eight zero bytes. Port 40000, for example, is 0x9C40 and gives 9C 40. The
  // zeros must be written, since the memory was filled with 0xAA.
  Bytes expected = {2, 0, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port), 127, 0, 0, 1,
                    0, 0, 0, 0, 0, 0, 0, 0};
  if (std::endian::native == std::endian::big) std::swap(expected[0], expected[1]);
  EXPECT_EQ(bytesOf(&address, sizeof address), expected);

  testing::internal::CaptureStderr();
  driverCreateDataSocket("Client can't get socket");
  testing::internal::GetCapturedStderr();
  // Remembered here because driverAcceptDataSocket puts the accepted socket into the same
  // dataSocket field, and the client's descriptor would be lost.
  const int32_t client = netLink.dataSocket;
  ASSERT_NE(client, pair.near);
  EXPECT_NE(intOption(client, IPPROTO_TCP, TCP_NODELAY), 0);
  // Connecting before accepting works in one thread because the kernel completes the handshake for
  // a listening socket and queues the connection.
  ASSERT_TRUE(platSocketConnect(client, &address));
  EXPECT_TRUE(driverAcceptDataSocket(listener));
  EXPECT_NE(netLink.dataSocket, client);
  EXPECT_NE(intOption(netLink.dataSocket, IPPROTO_TCP, TCP_NODELAY), 0);
  int32_t accepted = netLink.dataSocket;
  driverCloseSocket(&accepted);
  EXPECT_EQ(accepted, -1);
  driverCloseSocket(&accepted);  // a second close does nothing
  int32_t clientSlot = client;
  driverCloseSocket(&clientSlot);

  netLink.dataSocket = pair.near;
  // A failed accept must leave dataSocket as it was, so an existing connection is not lost.
  EXPECT_FALSE(driverAcceptDataSocket(pair.far));  // not listening
  EXPECT_EQ(netLink.dataSocket, pair.near);
  platSocketClose(listener);
}

TEST_F(TransportTest, FilledAddressCopiesNoMoreThanAnAddressHolds) {
  PlatHostEntry host{};
  host.addressType = PLAT_AF_INET;
  std::memcpy(host.address, "\x0A\x01\x02\x03", 4);
  // Each pair is the length the host entry claims and the bytes that may be copied: 99 is cut to
  // 4, and -1 counts as none. Length 2 gives 0A 01 00 00, with the rest zeroed over the 0xAA fill.
  for (auto [length, bytes] : {std::pair{99, 4}, std::pair{2, 2}, std::pair{-1, 0}}) {
    SCOPED_TRACE(length);
    host.addressLength = length;
    PlatSocketAddress address;
    std::memset(&address, 0xAA, sizeof address);
    driverFillAddress(&address, host, 80);
    Bytes expected = {0x0A, 0x01, 0x02, 0x03};
    std::fill(expected.begin() + bytes, expected.end(), 0);
    EXPECT_EQ(bytesOf(address.address, 4), expected);
    EXPECT_EQ(bytesOf(address.zero, 8), Bytes(8, 0));
    EXPECT_EQ(get16be(address.port), 80);
  }
}

TEST(NetSleep, SleepsAtLeastTheirTime) {
  // A tick is 10 ms, so three take at least 30 ms. Only a lower bound is checked, because the
  // scheduler may wake the thread late. Zero and negative ticks have to return, not wait for a
  // huge unsigned time.
  for (auto [ticks, atLeastMs] : {std::pair{3, 30}, std::pair{0, 0}, std::pair{-2, 0}}) {
    const int64_t start = platMonotonicNs();
    driverSleepTicks(ticks);
    EXPECT_GE(platMonotonicNs() - start, int64_t{atLeastMs} * 1000000) << ticks;
  }
  const int64_t start = platMonotonicNs();
  driverSleepSeconds(1);
  EXPECT_GE(platMonotonicNs() - start, int64_t{1000000000});
}

// ---- listening sockets

// A port that was free a moment ago.
uint16_t freePort() {
  uint16_t port = 0;
  const int32_t listener = nettest::loopbackListener(&port);
  // This listener had no connections, so closing it leaves nothing in TIME_WAIT that would hold
  // the port.
  platSocketClose(listener);
  return port;
}

TEST(ServerSocket, RequestedPortIsBoundUnchanged) {
  const uint16_t port = freePort();
  int32_t slot = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(driverOpenServerSocket(port, 0, &slot), port);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_GE(slot, 0);
  EXPECT_NE(intOption(slot, SOL_SOCKET, SO_REUSEADDR), 0);
  // Starts as 1 because PLAT_INADDR_ANY is 0; a call that left the address unwritten would
  // otherwise pass.
  uint32_t address = 1;
  ASSERT_TRUE(platSocketLocalAddress(slot, &address, nullptr));
  EXPECT_EQ(address, PLAT_INADDR_ANY);
  driverListen(slot, nullptr);
  const int32_t client = platSocketCreate();
  const PlatSocketAddress loopback = nettest::loopbackAddress(port);
  EXPECT_TRUE(platSocketConnect(client, &loopback));
  platSocketClose(client);
  platSocketClose(slot);
}

TEST(ServerSocket, AnyPortGivesAPortOutsideTheConflictRange) {
  int32_t slot = -1;
  // With anyPort set, the requested 2000 is not used. It is itself in the range 2000 to 2049, so
  // returning it would fail the check below.
  const int port = driverOpenServerSocket(2000, 1, &slot);
  EXPECT_GT(port, 0);
  EXPECT_TRUE(port < 2000 || port > 2049);
  uint16_t bound = 0;
  ASSERT_TRUE(platSocketLocalAddress(slot, nullptr, &bound));
  EXPECT_EQ(bound, port);
  platSocketClose(slot);
}

TEST(ServerSocket, TakenPortEndsWithCode9) {
  uint16_t port = 0;
  const int32_t taken = nettest::loopbackListener(&port);
  ASSERT_GE(taken, 0);
  // A failed bind ends the whole process, so it has to happen in a child. The parent keeps its
  // listener open until the child is done, and SO_REUSEADDR does not let a second socket bind a
  // port that is being listened on.
  const auto outcome = runChild([&] {
    int32_t slot = -1;
    driverOpenServerSocket(port, 0, &slot);
  });
  platSocketClose(taken);
  EXPECT_EQ(outcome.exitCode, 9);
  EXPECT_EQ(outcome.err, "Server socket bind failed: Address already in use\n");
}

// Runs body in a child with a network namespace of its own whose ports for
// "any port" binds are first..last; the child ends with 77 when no
// namespace can be made here.
template <typename Body>
nettest::ChildOutcome inPortRange(int first, int last, Body body) {
  return runChild([&] {
    // Needs privileges that many machines and containers do not give. The port range is a setting
    // of the network namespace, so changing it in the new one leaves the host's alone.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << first << ' ' << last << '\n';
    range.close();
    // Checked after the close, because the stream buffers the text and a refused write may only
    // show when it is flushed.
    if (!range) _exit(77);
    body();
  });
}

TEST(ServerSocket, AnyPortRuleInANamespaceOfItsOwn) {
  struct Case {
    const char* what;
    int first, last, anyPort, requested;
    std::string out, err;
  };
  // A range of one port forces the kernel's choice. With 2000 to 2000 the second try gives 2000
  // again, so it is kept with a warning. 1999 and 2050 lie just outside the conflict range and are
  // accepted without one. The last case has anyPort 0, so the rule does not apply and 2000 is
  // bound silently.
  const Case cases[] = {
      {"the same port of the range twice in a row is kept", 2000, 2000, 1, 5000, "2000\n",
       "Warning - may be port conflict\n"},
      {"the last port of the range as well", 2049, 2049, 1, 0, "2049\n", "Warning - may be port conflict\n"},
      {"the first port after the range is kept at once", 2050, 2050, 1, 0, "2050\n", ""},
      {"the port before the range is kept at once", 1999, 1999, 1, 0, "1999\n", ""},
      {"a requested port in the range is bound unchanged", 3000, 3001, 0, 2000, "2000\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = inPortRange(c.first, c.last, [&] {
      int32_t slot = -1;
      const int port = driverOpenServerSocket(c.requested, c.anyPort, &slot);
      std::printf("%d\n", port);
      // _exit does not flush stdio buffers, so without this the printed port could be lost.
      std::fflush(stdout);
      _exit(slot >= 0 ? 0 : 98);
    });
    // This leaves the whole test, not just the current case; the others need a namespace too.
    if (outcome.exitCode == 77) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

// ---- exit codes

void withoutDescriptors() {
  // Descriptors that are already open keep working under a limit of 0, so the child can still
  // write to stderr; only new ones fail, with "Too many open files". The hard limit drops too, so
  // this belongs in a child that is about to end.
  const rlimit none{0, 0};
  setrlimit(RLIMIT_NOFILE, &none);
}

TEST(NetExit, NoSocketsLeftEndsWithTheirCodes) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*body)();
    int code;
    const char* err;
  };
  const Case cases[] = {
      {"listening socket",
       [] {
         withoutDescriptors();
         int32_t slot = -1;
         driverOpenServerSocket(0, 1, &slot);
       },
       7, "Can't get socket for the server: Too many open files\n"},
      {"connection",
       [] {
         withoutDescriptors();
         driverCreateDataSocket("Client can't get socket");
       },
       8, "Client can't get socket: Too many open files\n"},
      {"listen without label", [] { driverListen(-1, nullptr); }, 11, "Server listen failed: Bad file descriptor\n"},
      {"listen with label", [] { driverListen(-1, "Broadcast listen failed"); }, 11,
       "Broadcast listen failed: Bad file descriptor\n"},
  };
  // Each body is expected to end its child from inside the driver call, with 7 for the listening
  // socket, 8 for a connection and 11 for listen. The label given becomes the start of the
  // message, and a null label gives "Server listen failed".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = runChild(c.body);
    EXPECT_EQ(outcome.exitCode, c.code);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

}  // namespace
