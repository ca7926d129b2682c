// The host side of the channel arena: creating the shared arena and the
// semaphores, preparing a driver's attach, one cycle of hand-over, and the
// error reports. Small and free of policy, so a benchmark can drive a kit
// driver with exactly what channel-host uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZEV/arena.h"

namespace chnhost {

struct HostArena {
  std::string name;          // without the leading '/'
  void* view = nullptr;      // the whole mapping
  int32_t handle = -1;       // the creator's descriptor
  ChannelArena* arena = nullptr;
};

// "chnhost.<pid>.<n>": unique per process and call.
std::string hostUniqueArenaName();

// Creates the named mapping, writes its prefix with arenaOffset and clears
// the arena area. The ChannelArena with driverSlots driverPoll entries must
// fit behind the offset. False with *error set on failure.
bool hostArenaCreate(HostArena& arena, const std::string& name, int32_t arenaOffset, int32_t driverSlots,
                     std::string* error);
// Unmaps, closes and removes the name; safe to call twice.
void hostArenaDestroy(HostArena& arena);

struct HostDriverSetup {
  int32_t index = 0;
  int32_t firstDof = 0;
  int32_t dofCount = 6;
  bool freeRun = false;
  float freeRunRate = 0.0f;
  std::vector<int32_t> outputDofs;  // relative to firstDof
  std::vector<int32_t> bufferedDofs; // relative to firstDof: their bufferFlags word is set
};

// One driver's place in the arena and its two semaphores.
struct HostDriverLink {
  int32_t index = 0;
  int32_t firstDof = 0;
  int32_t dofCount = 0;
  bool freeRun = false;
  int32_t driverSema = -1;
  int32_t hostSema = -1;
};

// Creates the semaphores: driverSema starts at 1 when the driver runs free
// (its first wait must pass), 0 when the host paces it; hostSema at 0.
bool hostLinkCreate(HostDriverLink& link, const HostDriverSetup& setup, std::string* error);
void hostLinkDestroy(HostDriverLink& link);

// The header fields a driver reads while it attaches, and the type and
// active words of its records, and the buffer marks. Drivers sharing an arena are started one at
// a time, each after the one before has attached.
void hostPrepareAttach(ChannelArena* arena, const HostDriverSetup& setup, const HostDriverLink& link,
                       int32_t syncMode);
// Sets the arena's time base to now.
void hostSetTimeBaseNow(ChannelArena* arena);

// Host pacing: lets the driver take one command.
bool hostRelease(const HostDriverLink& link);
// Waits for the driver's hand-over (host pacing) or for the arena lock
// (free run): 1 taken, 0 timed out, -1 failure.
int hostWaitDriver(const HostDriverLink& link, int32_t timeoutMs);
// Gives the arena lock back (free run).
bool hostUnlock(const HostDriverLink& link);

// Marks the driver's poll word and writes the value of every output DOF as new.
struct HostOutputValue {
  int32_t dof;  // relative to firstDof
  float value;
};
void hostWriteOutputs(ChannelArena* arena, const HostDriverLink& link, const std::vector<HostOutputValue>& outputs);
// Copies the driver's records out after a hand-over and clears the written
// mark of its input DOFs, so a mark always means new in this cycle.
void hostTakeValues(ChannelArena* arena, const HostDriverLink& link, std::vector<DofRecord>& out);

void hostSetTakeRequest(ChannelArena* arena, const std::string& name, int32_t number, int32_t fileType);

struct HostErrorReport {
  int32_t code = 0;
  int32_t flags = 0;
  int32_t driver = 0;
};
// Takes a pending report and clears errorFlags, as a host does; false when
// none is pending.
bool hostTakeError(ChannelArena* arena, HostErrorReport* report);
// The meaning of a kit error code, or "unknown error".
const char* hostErrorMeaning(int32_t code);

}  // namespace chnhost
