// The host side of the channel arena: creating the named mapping with its
// prefix, the header fields a driver reads while it attaches, the values
// that cross it each cycle, take requests and error reports. Small and free
// of policy, so that channel-host, the benchmarks and the tests' host all
// make and fill an arena the same way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "tools/hostcore/driver_place.h"

namespace hostcore {

// The named mapping the host made. It owns the mapping (unmapped and
// removed with it), so it moves but is never copied.
struct HostArena {
  std::string name;          // without the leading '/'
  void* view = nullptr;      // the whole mapping
  size_t size = 0;           // of the mapping
  int32_t handle = -1;       // the creator's descriptor
  ChannelArena* arena = nullptr;

  HostArena() = default;
  ~HostArena();
  HostArena(HostArena&& other) noexcept;
  HostArena& operator=(HostArena&& other) noexcept;
  HostArena(const HostArena&) = delete;
  HostArena& operator=(const HostArena&) = delete;
};

// The host core's process-wide state, with its reset for tests.
struct HostcoreState {
  std::atomic<int> arenaNamesMade{0};  // the n of the next arena name
};
extern HostcoreState hostcoreState;
void hostcoreStateReset();

// "chnhost.<pid>.<n>.<random>": unique per process and call, with a part
// another user cannot guess, so names made ahead cannot block a run.
constexpr size_t ARENA_NAME_RANDOM_DIGITS = 12;
std::string hostUniqueArenaName();

// A temporary file's name stem that carries this process's id, as the
// arena's name does: "chnhost.<pid>.<what>.".
std::string hostTempStem(const std::string& what);

// Removes the arenas and temporary files that a run of ours left when it was
// killed: names "chnhost.<pid>." whose process no longer exists. Returns
// how many it removed.
int hostRemoveLeftovers();

// Whether a ChannelArena with driverSlots driverPoll entries lies wholly
// inside a mapping of mappingSize bytes at arenaOffset, behind the prefix
// and aligned.
bool hostArenaFits(size_t mappingSize, int32_t arenaOffset, int32_t driverSlots);

// Creates the named mapping of size bytes, cleared, with its prefix naming
// arenaOffset; arena.arena points at the ChannelArena when one with
// driverSlots poll entries fits there, else stays null (a host that tests
// a driver's checks). A name that exists already is left alone. False with
// *error set on failure.
bool hostMappingCreate(HostArena& arena, const std::string& name, size_t size, int32_t arenaOffset,
                       int32_t driverSlots, std::string* error);
// The mapping of the full size with a ChannelArena of driverSlots poll
// entries at arenaOffset, which must fit.
bool hostArenaCreate(HostArena& arena, const std::string& name, int32_t arenaOffset, int32_t driverSlots,
                     std::string* error);
// Unmaps, closes and removes the name; safe to call twice.
void hostArenaDestroy(HostArena& arena);

// The header fields a driver reads while it attaches, and the type and
// active words of its records (those inside the arena's table), and the
// buffer marks. Drivers sharing an arena are started one at a time, each
// after the one before has attached.
void hostPrepareAttach(ChannelArena* arena, const HostDriverSetup& setup, const DriverPlace& place,
                       int32_t syncMode);
// Sets the arena's time base to now.
void hostSetTimeBaseNow(ChannelArena* arena);

// Marks the driver's poll word and writes the value of every output DOF as new.
struct HostOutputValue {
  int32_t dof;  // relative to firstDof
  float value;
};
void hostWriteOutputs(ChannelArena* arena, const DriverPlace& place, const std::vector<HostOutputValue>& outputs);
// Copies the driver's records out after a hand-over and clears the written
// mark of its input DOFs, so a mark always means new in this cycle; `fresh`
// gets the input DOFs (relative to firstDof, in order) that were marked,
// so that what follows a hand-over costs what its new values cost.
void hostTakeValues(ChannelArena* arena, const DriverPlace& place, std::vector<DofRecord>& out,
                    std::vector<int32_t>& fresh);

void hostSetTakeRequest(ChannelArena* arena, const std::string& name, int32_t number, int32_t fileType);

struct HostErrorReport {
  int32_t code = 0;
  int32_t flags = 0;
  int32_t driver = 0;
};
// Takes a pending report and clears errorFlags, as a host does; false when
// none is pending.
bool hostTakeError(ChannelArena* arena, HostErrorReport* report);

}  // namespace hostcore
