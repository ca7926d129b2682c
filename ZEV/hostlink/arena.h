// The shared arena the host and its drivers exchange everything through.
// The layouts below are shared with the host program: every offset is binding
// and checked at compile time. All integers are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "ZEV/zev.h"

static_assert(std::endian::native == std::endian::little,
              "the arena layout is little-endian; this build maps it in place");

constexpr int32_t MAPPING_SIZE = 65556;
constexpr int32_t MAPPING_PREFIX_SIZE = 20;
constexpr int32_t ARENA_AREA_SIZE = 65536;
constexpr uint32_t ARENA_MAGIC = 0x3510cafe;
constexpr int32_t ARENA_VERSION = 3;
constexpr int ARENA_DOFS = 1000;

// Written only by the process that creates the mapping.
struct MappingPrefix {
  uint32_t mappingHandle; // the creator's handle of the mapping
  int32_t arenaOffset;    // offset of the ChannelArena from the mapping's start
  int32_t initialised;    // 1
  int32_t arenaSize;      // 65536
  int32_t creatorPid;
};
static_assert(sizeof(MappingPrefix) == MAPPING_PREFIX_SIZE);
static_assert(offsetof(MappingPrefix, mappingHandle) == 0);
static_assert(offsetof(MappingPrefix, arenaOffset) == 4);
static_assert(offsetof(MappingPrefix, initialised) == 8);
static_assert(offsetof(MappingPrefix, arenaSize) == 12);
static_assert(offsetof(MappingPrefix, creatorPid) == 16);

struct DofRecord {
  float value;
  float time;      // seconds
  int16_t written; // 1 when set since the last exchange
  int16_t pad0;
  int32_t type;    // DOF_INPUT or DOF_OUTPUT, set by the host
  int16_t active;  // set by the host
  int16_t pad1;
};
static_assert(sizeof(DofRecord) == 20);
static_assert(offsetof(DofRecord, value) == 0);
static_assert(offsetof(DofRecord, time) == 4);
static_assert(offsetof(DofRecord, written) == 8);
static_assert(offsetof(DofRecord, type) == 12);
static_assert(offsetof(DofRecord, active) == 16);

// The host's description of a take, copied whole at the start-take command.
struct TakeRequest {
  char takeName[256];
  int32_t takeNumber;
  int32_t takeFileType;
};
static_assert(sizeof(TakeRequest) == 264);
static_assert(offsetof(TakeRequest, takeName) == 0);
static_assert(offsetof(TakeRequest, takeNumber) == 256);
static_assert(offsetof(TakeRequest, takeFileType) == 260);

// Host commands, the arena's hostCommand.
constexpr int HOST_CMD_NONE = 0;
constexpr int HOST_CMD_RUN = 1;
constexpr int HOST_CMD_IDLE = 2;
constexpr int HOST_CMD_BUFFER = 3;
constexpr int HOST_CMD_STOP = 4;
constexpr int HOST_CMD_DEAD = 5;
constexpr int HOST_CMD_FLUSH = 6;
constexpr int HOST_CMD_EXIT = 7;
constexpr int HOST_CMD_QUIT = 8;
constexpr int HOST_CMD_TAKE_START = 14;
constexpr int HOST_CMD_TAKE_STOP = 15;

constexpr int32_t SYNC_NONE = 0;
constexpr int32_t SYNC_SEMAPHORES = 1;

struct ChannelArena {
  uint32_t magic;          // written by ZEV_driverReady
  int32_t version;         // written by ZEV_driverReady
  char versionText[256];   // written by ZEV_driverReady (first 14 bytes only)
  int32_t hostCommand;
  int32_t errorFlags;
  int32_t errorCode;
  int32_t errorDriver;
  int16_t timeStamping;
  int16_t pad0;
  int32_t timeBaseSec;
  int32_t timeBaseUsec;
  float writeTime;
  float sampleTimeOffset;
  TakeRequest takeRequest;
  int32_t unused0;
  int32_t syncMode;
  int16_t debugDump;
  int16_t pad1;
  int32_t driverPid;
  uint32_t driverSema;     // descriptor number of an inherited eventfd
  uint32_t hostSema;
  int16_t freeRun;
  int16_t pad2;
  int32_t driverIndex;
  int32_t firstDof;
  int32_t dofCount;
  DofRecord dofs[ARENA_DOFS];
  int32_t bufferFlags[ARENA_DOFS];
  int32_t flushCounts[ARENA_DOFS];
  int16_t driverExited;
  int16_t pad3;
  float freeRunRate;
  int16_t driverPoll[1];   // one per driver index; the host decides how many
};
static_assert(offsetof(ChannelArena, magic) == 0x000);
static_assert(offsetof(ChannelArena, version) == 0x004);
static_assert(offsetof(ChannelArena, versionText) == 0x008);
static_assert(offsetof(ChannelArena, hostCommand) == 0x108);
static_assert(offsetof(ChannelArena, errorFlags) == 0x10C);
static_assert(offsetof(ChannelArena, errorCode) == 0x110);
static_assert(offsetof(ChannelArena, errorDriver) == 0x114);
static_assert(offsetof(ChannelArena, timeStamping) == 0x118);
static_assert(offsetof(ChannelArena, timeBaseSec) == 0x11C);
static_assert(offsetof(ChannelArena, timeBaseUsec) == 0x120);
static_assert(offsetof(ChannelArena, writeTime) == 0x124);
static_assert(offsetof(ChannelArena, sampleTimeOffset) == 0x128);
static_assert(offsetof(ChannelArena, takeRequest) == 0x12C);
static_assert(offsetof(ChannelArena, syncMode) == 0x238);
static_assert(offsetof(ChannelArena, debugDump) == 0x23C);
static_assert(offsetof(ChannelArena, driverPid) == 0x240);
static_assert(offsetof(ChannelArena, driverSema) == 0x244);
static_assert(offsetof(ChannelArena, hostSema) == 0x248);
static_assert(offsetof(ChannelArena, freeRun) == 0x24C);
static_assert(offsetof(ChannelArena, driverIndex) == 0x250);
static_assert(offsetof(ChannelArena, firstDof) == 0x254);
static_assert(offsetof(ChannelArena, dofCount) == 0x258);
static_assert(offsetof(ChannelArena, dofs) == 0x25C);
static_assert(offsetof(ChannelArena, bufferFlags) == 0x507C);
static_assert(offsetof(ChannelArena, flushCounts) == 0x601C);
static_assert(offsetof(ChannelArena, driverExited) == 0x6FBC);
static_assert(offsetof(ChannelArena, freeRunRate) == 0x6FC0);
static_assert(offsetof(ChannelArena, driverPoll) == 0x6FC4);

// Bytes of the arena up to and including driverPoll[driverIndex].
constexpr int64_t arenaBytesFor(int32_t driverIndex) {
  return static_cast<int64_t>(offsetof(ChannelArena, driverPoll)) + 2 * (static_cast<int64_t>(driverIndex) + 1);
}
