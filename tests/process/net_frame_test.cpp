// Frames and the INFO block in wire form, byte for byte: field order and
// network byte order, the zero pad bytes, 16-bit DOF indices, exact float
// bit patterns, the batch index bounds, and texts cut and terminated.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "ZEV/net/frame.h"
#include "ZEV/net/netlink.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies raw memory into a vector, so that a comparison covers pad bytes and text tails too, and a
// mismatch is printed byte by byte.
Bytes bytesOf(const void* data, size_t size) {
  const auto* begin = static_cast<const unsigned char*>(data);
  return Bytes(begin, begin + size);
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { netLinkReset(); }
};

// One frame with its fields and its 16 wire bytes, used in both directions: the build test goes
// from fields to bytes, the read test from bytes to fields.
struct FrameCase {
  const char* what;
  int type;
  // Held as bits instead of a float, because a NaN is unequal to itself and -0.0 equals 0.0;
  // comparing floats would miss or invent differences.
  uint32_t valueBits;
  int dof;
  int count;
  Bytes wire;
  int dofRead;  // what the 16-bit DOF reads back as
};

// Two cases lose bits on the way out. DOF 70000 is 0x11170, of which 0x1170 is kept, so it reads
// back as 4464. Type 0x161 keeps its low byte, 0x61. Count has four bytes and survives whole,
// negative numbers included.
const FrameCase kFrames[] = {
    {"a value write", 3, 0x3F800000, 5, 1,
     {0x3F, 0x80, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}, 5},
    {"negative DOF and count, -0.0", 4, 0x80000000, -1, -2,
     {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0x04, 0x00, 0x00, 0x00}, -1},
    {"DOF cut to 16 bits", 1, 0x12345678, 70000, 0x01020304,
     {0x12, 0x34, 0x56, 0x78, 0x11, 0x70, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x01, 0x00, 0x00, 0x00}, 4464},
    {"largest DOF, type byte only", 0x161, 0xFFFFFFFF, 32767, 0x7FFFFFFF,
     {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x61, 0x00, 0x00, 0x00}, 32767},
    {"DOF -32768", 97, 0x00000001, -32768, 0,
     {0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00, 0x00}, -32768},
};

TEST_F(FrameTest, BuildWritesEveryByteInNetworkOrder) {
  for (const FrameCase& c : kFrames) {
    SCOPED_TRACE(c.what);
    // Filling with 0xAA shows that the builder writes the pad bytes as zero; over memory already
    // zero, a forgotten byte would pass.
    std::memset(&netLink.sendFrame, 0xAA, sizeof netLink.sendFrame);
    driverBuildFrame(c.type, std::bit_cast<float>(c.valueBits), c.dof, c.count);
    EXPECT_EQ(bytesOf(&netLink.sendFrame, sizeof(NetFrame)), c.wire);

    FrameBatch batch{};
    std::memset(batch.frames, 0xAA, sizeof batch.frames);
    // Without a frame array the builder writes netLink.sendFrame; with one it writes the slot
    // given. 999 is the last slot of a batch.
    driverBuildFrame(c.type, std::bit_cast<float>(c.valueBits), c.dof, c.count, batch.frames, 999);
    EXPECT_EQ(bytesOf(&batch.frames[999], sizeof(NetFrame)), c.wire);
  }
}

TEST_F(FrameTest, ReadGivesHostOrderFieldsAndSignedDof) {
  for (const FrameCase& c : kFrames) {
    SCOPED_TRACE(c.what);
    // recvFrame is what driverReadFrame() reads when no frame array is passed.
    std::memcpy(&netLink.recvFrame, c.wire.data(), sizeof(NetFrame));
    int type = 0, dof = 0, count = 0;
    float value = 0.0f;
    // The type is both returned and stored, and can be compared in its low byte only, as the wire
    // has no room for more.
    EXPECT_EQ(driverReadFrame(&type, &value, &dof, &count), c.type & 0xFF);
    EXPECT_EQ(type, c.type & 0xFF);
    EXPECT_EQ(std::bit_cast<uint32_t>(value), c.valueBits);
    EXPECT_EQ(dof, c.dofRead);
    EXPECT_EQ(count, c.count);
  }
}

TEST_F(FrameTest, ReadIgnoresPadBytesAndTakesNullOutPointers) {
  // The 0xEE bytes sit in the five pad places, 6, 7 and 13 to 15. If the type were read as a
  // 4-byte integer it would not come out as 10.
  const Bytes wire = {0x40, 0x49, 0x0F, 0xDB, 0x00, 0x02, 0xEE, 0xEE, 0x00, 0x00, 0x00, 0x07, 0x0A, 0xEE, 0xEE, 0xEE};
  NetFrame frames[2];
  std::memcpy(&frames[1], wire.data(), sizeof(NetFrame));
  float value = 0.0f;
  // Two calls with opposite null pointers show that each output is optional and that the others
  // are still filled.
  EXPECT_EQ(driverReadFrame(nullptr, &value, nullptr, nullptr, frames, 1), 10);
  EXPECT_EQ(std::bit_cast<uint32_t>(value), 0x40490FDBu);
  int dof = 0, count = 0;
  EXPECT_EQ(driverReadFrame(nullptr, nullptr, &dof, &count, frames, 1), 10);
  EXPECT_EQ(dof, 2);
  EXPECT_EQ(count, 7);
}

TEST_F(FrameTest, EveryBitPatternRoundTripsUnchanged) {
  // Patterns that arithmetic or a float conversion could alter. Quieting the signalling NaN, for
  // example, would turn 0x7F800001 into 0x7FC00001.
  const uint32_t patterns[] = {
      0x7FC00000,  // quiet NaN
      0x7F800001,  // signalling NaN
      0xFFC12345,  // negative NaN with a payload
      0x80000000,  // -0.0
      0x7F800000,  // +infinity
      0xFF800000,  // -infinity
      0x00000001,  // smallest denormal
      0x807FFFFF,  // largest negative denormal
      0xDEADBEEF, 0x00000000, 0x3F800000,
  };
  FrameBatch batch{};
  for (uint32_t bits : patterns) {
    SCOPED_TRACE(bits);
    driverBuildFrame(3, std::bit_cast<float>(bits), 1, 1, batch.frames, 0);
    float value = 0.0f;
    driverReadFrame(nullptr, &value, nullptr, nullptr, batch.frames, 0);
    EXPECT_EQ(std::bit_cast<uint32_t>(value), bits);
    // Shifts take the high byte first whatever the byte order of this machine, so the expected
    // bytes do not depend on the code under test.
    const Bytes expected = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                            static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    EXPECT_EQ(bytesOf(batch.frames[0].msgValue, 4), expected);
  }
}

TEST_F(FrameTest, IndicesOutsideTheBatchTouchNothing) {
  FrameBatch batch{};
  std::memset(batch.frames, 0x5A, sizeof batch.frames);
  const Bytes before = bytesOf(batch.frames, sizeof batch.frames);
  const Bytes sendBefore = bytesOf(&netLink.sendFrame, sizeof(NetFrame));
  // 1000 is the first index past the end, 1001 lies beyond it and -1 before the start. None may
  // write to the batch, nor fall back to netLink.sendFrame.
  for (int index : {1000, 1001, -1}) {
    SCOPED_TRACE(index);
    driverBuildFrame(3, 1.0f, 1, 1, batch.frames, index);
    EXPECT_EQ(bytesOf(batch.frames, sizeof batch.frames), before);
    EXPECT_EQ(bytesOf(&netLink.sendFrame, sizeof(NetFrame)), sendBefore);

    // 77 is a marker: a refused index reports type 'c' and leaves value, DOF and count as the
    // caller had them.
    int type = 0, dof = 77, count = 77;
    float value = 77.0f;
    EXPECT_EQ(driverReadFrame(&type, &value, &dof, &count, batch.frames, index), 'c');
    EXPECT_EQ(type, 'c');
    EXPECT_EQ(value, 77.0f);
    EXPECT_EQ(dof, 77);
    EXPECT_EQ(count, 77);
  }
}

// ---- INFO block

DriverInfo sampleInfo() {
  // Zeroed first, so the bytes behind each text are zero too; the decode test compares the whole
  // record and relies on that.
  DriverInfo info{};
  info.pacing = 2;
  info.pacingRate = 60.0f;  // 0x42700000
  std::strcpy(info.kitVersion, "3.8 (current)");
  info.nonStandardMode = 1;
  info.recordOption = -1;
  std::strcpy(info.hostMachine, "orva");
  std::strcpy(info.driverMachine, "tracker-box");
  std::strcpy(info.takeDirectory, "D:\\takes\\run.0003");
  return info;
}

// The expected block is laid out by hand from its offsets: four 4-byte numbers, then texts at 16,
// 48, 303 and 558, 816 bytes in all. recordOption -1 gives four 0xFF bytes.
Bytes sampleBlock() {
  Bytes block(816, 0);
  const Bytes head = {0, 0, 0, 2, 0x42, 0x70, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(head.begin(), head.end(), block.begin());
  // Copies the characters without their terminator; the zeros already in the block end each text.
  auto text = [&](size_t at, const char* s) { std::memcpy(block.data() + at, s, std::strlen(s)); };
  text(16, "3.8 (current)");
  text(48, "orva");
  text(303, "tracker-box");
  text(558, "D:\\takes\\run.0003");
  return block;
}

TEST_F(FrameTest, InfoBlockEncodesByteForByte) {
  NetInfoBlock block;
  std::memset(&block, 0xAA, sizeof block);
  driverEncodeInfo(sampleInfo(), &block);
  EXPECT_EQ(bytesOf(&block, sizeof block), sampleBlock());
}

TEST_F(FrameTest, InfoBlockDecodesIntoTheWholeRecord) {
  NetInfoBlock block;
  const Bytes wire = sampleBlock();
  std::memcpy(&block, wire.data(), sizeof block);
  DriverInfo info;
  // A decoder that stopped at the end of each text would leave 0xAA behind it and fail the
  // comparison of the whole record.
  std::memset(&info, 0xAA, sizeof info);
  driverDecodeInfo(block, &info);
  const DriverInfo expected = sampleInfo();
  EXPECT_EQ(bytesOf(&info, sizeof info), bytesOf(&expected, sizeof expected));
}

TEST_F(FrameTest, InfoBlockCutsLongNamesAndAlwaysTerminates) {
  DriverInfo info{};
  std::memset(info.kitVersion, 'k', sizeof info.kitVersion);        // no NUL at all
  std::memset(info.hostMachine, 'h', sizeof info.hostMachine - 1);  // 255 characters
  std::memset(info.driverMachine, 'd', sizeof info.driverMachine);  // no NUL at all
  std::memset(info.takeDirectory, 't', sizeof info.takeDirectory);  // no NUL at all
  NetInfoBlock block;
  driverEncodeInfo(info, &block);
  // Each text is cut to leave room for a terminator: 31 characters in the 32 bytes from 16, and
  // 254 in the 255 bytes from 48 and from 303. The host name is properly terminated at 255
  // characters and still loses one.
  Bytes expected(816, 0);
  std::memset(expected.data() + 16, 'k', 31);
  std::memset(expected.data() + 48, 'h', 254);
  std::memset(expected.data() + 303, 'd', 254);
  std::memset(expected.data() + 558, 't', 256);
  EXPECT_EQ(bytesOf(&block, sizeof block), expected);
}

TEST_F(FrameTest, InfoBlockWithoutAnyNulDecodesBounded) {
  NetInfoBlock block;
  // Every byte is 'x', 0x78, so each number reads 0x78787878 and no text has an end. The decoder
  // must stop at the field's size and add the terminator itself; all 255 wire bytes of the host
  // name fit the record's 256.
  std::memset(&block, 'x', sizeof block);
  DriverInfo info;
  driverDecodeInfo(block, &info);
  EXPECT_EQ(info.pacing, 0x78787878);
  EXPECT_EQ(info.recordOption, 0x78787878);
  EXPECT_EQ(std::string(info.kitVersion), std::string(31, 'x'));
  EXPECT_EQ(std::string(info.hostMachine), std::string(255, 'x'));
  EXPECT_EQ(std::string(info.driverMachine), std::string(255, 'x'));
  EXPECT_EQ(std::string(info.takeDirectory), std::string(255, 'x'));
}

TEST_F(FrameTest, InfoBlockRateKeepsItsBits) {
  // Compared as bits, since the first value is a NaN and would not equal itself as a float.
  for (uint32_t bits : {0x7FC00001u, 0x80000000u, 0x00000001u, 0xFF800000u}) {
    SCOPED_TRACE(bits);
    DriverInfo info{};
    info.pacingRate = std::bit_cast<float>(bits);
    NetInfoBlock block;
    driverEncodeInfo(info, &block);
    DriverInfo back;
    driverDecodeInfo(block, &back);
    EXPECT_EQ(std::bit_cast<uint32_t>(back.pacingRate), bits);
  }
}

TEST_F(FrameTest, ResetForgetsSocketsFramesAndBatchesButKeepsTheProtocolLookUp) {
  netLink.dataSocket = 5;
  netLink.serverSocket = 6;
  driverBuildFrame(3, 1.0f, 1, 1);
  netLink.recvFrame = netLink.sendFrame;
  netLink.valueBatch.frameCount = netLink.valueBatch.nextSlot = 3;
  netLink.timeBatch.frameCount = netLink.timeBatch.nextSlot = 4;
  // The protocol look-up is a cached answer, not part of a connection, so a reset has to leave it
  // in place.
  netLink.tcpLookedUp = true;
  netLink.tcpFound = true;
  netLink.tcpProtocol = 6;
  netLinkReset();
  EXPECT_EQ(netLink.dataSocket, -1);
  EXPECT_EQ(netLink.serverSocket, -1);
  EXPECT_EQ(bytesOf(&netLink.sendFrame, sizeof(NetFrame)), Bytes(16, 0));
  EXPECT_EQ(bytesOf(&netLink.recvFrame, sizeof(NetFrame)), Bytes(16, 0));
  EXPECT_EQ(netLink.valueBatch.frameCount + netLink.valueBatch.nextSlot, 0);
  EXPECT_EQ(netLink.timeBatch.frameCount + netLink.timeBatch.nextSlot, 0);
  EXPECT_TRUE(netLink.tcpLookedUp && netLink.tcpFound);
  EXPECT_EQ(netLink.tcpProtocol, 6);
  // The reset does not clear these, so the test does; otherwise its made-up look-up would serve
  // the tests that follow.
  netLink.tcpLookedUp = netLink.tcpFound = false;
}

}  // namespace
