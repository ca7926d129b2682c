// Encoding and decoding of frames and of the INFO block.
#include "ZEV/net/frame.h"

#include <cstring>

#include "ZEV/core/byteorder.h"
#include "ZEV/net/netlink.h"

namespace {

// Turns message frames and the INFO block into network byte order and back, field by field.
// Building and reading work on the link's own send and receive frames unless the caller passes a
// batch, whose index is then checked first. The INFO encoder and decoder are mirror images that
// share one bounded text copy.
bool insideBatch(int index) { return index >= 0 && index < FRAME_BATCH_CAPACITY; }

// Copies a text of at most sourceSize bytes (NUL or not) into a zeroed
// field of fieldSize bytes, cut to fit and terminated.
void copyText(char* field, size_t fieldSize, const char* source, size_t sourceSize) {
  // Either bound leaves room for the NUL: a 32-byte field takes at most 31 characters, while a
  // 255-byte source without a NUL fits whole into 258.
  const size_t length = strnlen(source, sourceSize < fieldSize ? sourceSize : fieldSize - 1);
  std::memcpy(field, source, length);
  field[length] = '\0';
}

// Both sizes come from the array types, so a member turned into a pointer stops compiling instead
// of passing a wrong size.
template <size_t FieldSize, size_t SourceSize>
void copyText(char (&field)[FieldSize], const char (&source)[SourceSize]) {
  copyText(field, FieldSize, source, SourceSize);
}

// The cast keeps the bits, so FF FF FF FF reads as -1.
int32_t getInt32(const unsigned char* in) { return static_cast<int32_t>(get32be(in)); }
void putInt32(unsigned char* out, int32_t value) { put32be(out, static_cast<uint32_t>(value)); }

}  // namespace

void driverBuildFrame(int type, float value, int dof, int count, NetFrame* frames, int index) {
  // With null frames the index is ignored, whatever its value.
  if (frames != nullptr && !insideBatch(index)) return;
  driverEncodeFrame(frames != nullptr ? frames[index] : netLink.sendFrame, type, value, dof, count);
}

int driverReadFrame(int* type, float* value, int* dof, int* count, const NetFrame* frames, int index) {
  if (frames != nullptr && !insideBatch(index)) {
    // Only the type is stored here; value, dof and count keep what the caller had in them.
    if (type != nullptr) *type = NET_MSG_NO_FRAME;
    return NET_MSG_NO_FRAME;
  }
  const NetFrame& frame = frames != nullptr ? frames[index] : netLink.recvFrame;
  if (type != nullptr) *type = frame.msgType;
  if (value != nullptr) *value = driverFrameValue(frame);
  if (dof != nullptr) *dof = driverFrameDof(frame);
  if (count != nullptr) *count = getInt32(frame.msgCount);
  return frame.msgType;
}

void driverEncodeInfo(const DriverInfo& info, NetInfoBlock* block) {
  *block = NetInfoBlock{};
  putInt32(block->pacing, info.pacing);
  putFloatBe(block->pacingRate, info.pacingRate);
  putInt32(block->nonStandardMode, info.nonStandardMode);
  putInt32(block->recordOption, info.recordOption);
  copyText(block->kitVersion, info.kitVersion);
  copyText(block->hostMachine, info.hostMachine);
  copyText(block->driverMachine, info.driverMachine);
  copyText(block->takeDirectory, info.takeDirectory);
}

// A record field that is not copied here keeps its default, so a new one must be added to both
// directions.
void driverDecodeInfo(const NetInfoBlock& block, DriverInfo* info) {
  *info = DriverInfo{};
  info->pacing = getInt32(block.pacing);
  info->pacingRate = getFloatBe(block.pacingRate);
  info->nonStandardMode = getInt32(block.nonStandardMode);
  info->recordOption = getInt32(block.recordOption);
  copyText(info->kitVersion, block.kitVersion);
  copyText(info->hostMachine, block.hostMachine);
  copyText(info->driverMachine, block.driverMachine);
  copyText(info->takeDirectory, block.takeDirectory);
}
