// The network link's wire forms: the 16-byte message frame, the batch of a
// cycle's DOF writes, and the 816-byte INFO block that carries a DriverInfo.
// Every structure here holds bytes exactly as they travel; fields are
// encoded and decoded explicitly in network order (ZEV/byteorder.h), so no
// host layout ever reaches a socket. Floats travel as their exact bit
// patterns: NaN payloads, -0.0, infinities and denormals arrive unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZEV/core/byteorder.h"
#include "ZEV/zev.h"

// Message types (the frame's msgType byte).
constexpr int NET_MSG_GETDOFVALUE = 1;
constexpr int NET_MSG_GETDOFTIME = 2;
constexpr int NET_MSG_SETDOFVALUE = 3;
constexpr int NET_MSG_SETDOFTIME = 4;
constexpr int NET_MSG_EXIT = 5;
constexpr int NET_MSG_UPDATE = 7;
constexpr int NET_MSG_GETOP = 8;
constexpr int NET_MSG_INITTIME = 9;
constexpr int NET_MSG_GET_TIME = 10;
constexpr int NET_MSG_DRV_ERROR = 11;
constexpr int NET_MSG_BUFFER = 12;
constexpr int NET_MSG_GETDOFTYPE = 13;
constexpr int NET_MSG_GETDOFACTIVE = 14;
constexpr int NET_MSG_INFO = 17;
constexpr int NET_MSG_CUSDATA = 18;
constexpr int NET_MSG_PING = 96;  // '`'
constexpr int NET_MSG_ACK = 97;   // 'a'

// The type driverReadFrame reports for an index outside a batch.
constexpr int NET_MSG_NO_FRAME = 'c';

// One frame in wire form. msgValue holds a float's bits (or an integer),
// msgDof a signed 16-bit DOF index, msgCount a signed 32-bit count or result;
// all three in network order. The pad bytes are always zero.
struct NetFrame {
  unsigned char msgValue[4];
  unsigned char msgDof[2];
  unsigned char pad0[2];
  unsigned char msgCount[4];
  unsigned char msgType;
  unsigned char pad1[3];
};
constexpr int NET_FRAME_SIZE = 16;
static_assert(sizeof(NetFrame) == NET_FRAME_SIZE);
static_assert(offsetof(NetFrame, msgValue) == 0);
static_assert(offsetof(NetFrame, msgDof) == 4);
static_assert(offsetof(NetFrame, pad0) == 6);
static_assert(offsetof(NetFrame, msgCount) == 8);
static_assert(offsetof(NetFrame, msgType) == 12);
static_assert(offsetof(NetFrame, pad1) == 13);

// The frames of one kind gathered during a cycle. Frame i carries msgCount
// i + 1 until the flush puts the total into frame 0.
constexpr int FRAME_BATCH_CAPACITY = 1000;
struct FrameBatch {
  int32_t frameCount;  // frames gathered
  int32_t nextSlot;    // index of the next free slot; moves with frameCount
  NetFrame frames[FRAME_BATCH_CAPACITY];
};

// The value batch, the time batch and the UPDATE of one cycle, in that
// order, gathered so that a peer gets them in one send.
struct CycleFrames {
  int count = 0;
  NetFrame frames[2 * FRAME_BATCH_CAPACITY + 1];
};

// Every byte of a frame from its fields, in wire form: the type's low byte,
// the dof cut to 16 bits. Inline, as the per-value writes of a cycle's
// batch go through it.
inline void driverEncodeFrame(NetFrame& frame, int type, float value, int dof, int count) {
  frame = NetFrame{};
  putFloatBe(frame.msgValue, value);
  put16be(frame.msgDof, static_cast<uint16_t>(dof));
  put32be(frame.msgCount, static_cast<uint32_t>(count));
  frame.msgType = static_cast<unsigned char>(type);
}

// A frame's value and its dof (sign-extended), in host order.
inline float driverFrameValue(const NetFrame& frame) { return getFloatBe(frame.msgValue); }
inline int driverFrameDof(const NetFrame& frame) { return static_cast<int16_t>(get16be(frame.msgDof)); }

// Fills a frame: the send frame when frames is null, else frames[index]; an
// index outside 0..999 writes nothing. Every byte of the frame is written:
// the type goes to msgType (its low byte), the dof is cut to 16 bits.
void driverBuildFrame(int type, float value, int dof, int count, NetFrame* frames = nullptr, int index = 0);

// Reads a frame: the receive frame when frames is null, else frames[index].
// Stores each field whose pointer is given, in host order (dof sign-extended)
// and returns the type byte. An index outside 0..999 reads nothing, stores
// NET_MSG_NO_FRAME as the type and returns it.
int driverReadFrame(int* type, float* value, int* dof, int* count, const NetFrame* frames = nullptr,
                    int index = 0);

// The INFO block in wire form. The integers and the rate's bits are in
// network order; each text sits at its slot's start, NUL-terminated, and
// every other byte is zero. A text longer than its slot allows is cut.
struct NetInfoBlock {
  unsigned char pacing[4];
  unsigned char pacingRate[4];
  unsigned char nonStandardMode[4];
  unsigned char recordOption[4];
  char kitVersion[32];
  char hostMachine[255];
  char driverMachine[255];
  char takeDirectory[258];
};
constexpr int NET_INFO_BLOCK_SIZE = 816;
static_assert(sizeof(NetInfoBlock) == NET_INFO_BLOCK_SIZE);
static_assert(offsetof(NetInfoBlock, pacing) == 0);
static_assert(offsetof(NetInfoBlock, pacingRate) == 4);
static_assert(offsetof(NetInfoBlock, nonStandardMode) == 8);
static_assert(offsetof(NetInfoBlock, recordOption) == 12);
static_assert(offsetof(NetInfoBlock, kitVersion) == 16);
static_assert(offsetof(NetInfoBlock, hostMachine) == 48);
static_assert(offsetof(NetInfoBlock, driverMachine) == 303);
static_assert(offsetof(NetInfoBlock, takeDirectory) == 558);

// Record to wire form. A record text without its NUL is read only up to its
// field's end.
void driverEncodeInfo(const DriverInfo& info, NetInfoBlock* block);
// Wire form to record: every byte of the record is written; each text is
// copied up to its NUL, never past its slot and never more than the field
// holds, and is always terminated.
void driverDecodeInfo(const NetInfoBlock& block, DriverInfo* info);
