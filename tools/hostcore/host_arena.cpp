// The host side of the channel arena.
#include "tools/hostcore/host_arena.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ipc.h"
#include "platform/spawn.h"

namespace hostcore {

namespace {

// Makes, fills and tears down the shared mapping through which a host and its drivers exchange
// values. A HostArena comes from hostMappingCreate, directly or through hostArenaCreate, and
// hostPrepareAttach then writes what one driver reads as it attaches. In each cycle
// hostWriteOutputs puts values in and hostTakeValues copies the driver's records out. Names carry
// the process id, which lets hostRemoveLeftovers tell a dead run's objects from a live one's.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The table index of a DOF of the driver's range, or -1 when it lies
// outside the range or the table.
int64_t tableIndex(const HostDriverSetup& setup, int32_t dof) {
  const int64_t at = static_cast<int64_t>(setup.firstDof) + dof;
  return dof >= 0 && dof < setup.dofCount && at >= 0 && at < ARENA_DOFS ? at : -1;
}

}  // namespace

HostcoreState hostcoreState;

// Names made after a reset count from 0 again; their random part still tells them apart from
// earlier ones.
void hostcoreStateReset() { hostcoreState.arenaNamesMade = 0; }

// The atomic increment gives each call its own number, even from several threads.
std::string hostUniqueArenaName() {
  return "chnhost." + std::to_string(platGetPid()) + "." + std::to_string(hostcoreState.arenaNamesMade++) + "." +
         platUnpredictableHex(ARENA_NAME_RANDOM_DIGITS);
}

std::string hostTempStem(const std::string& what) {
  return "chnhost." + std::to_string(platGetPid()) + "." + what + ".";
}

namespace {

constexpr const char* LEFTOVER_PREFIX = "chnhost.";

// The process id in "chnhost.<pid>.<rest>", or 0 when the name has none.
int32_t leftoverOwner(const std::string& name) {
  // For "chnhost.4321.0.ab", start is 8 and dot is 12, so the four digits between give 4321.
  const size_t start = std::strlen(LEFTOVER_PREFIX);
  const size_t dot = name.find('.', start);
  // Nine digits at most keep the sum below within int32_t: 999999999 still fits.
  if (dot == std::string::npos || dot == start || dot - start > 9) return 0;
  int32_t pid = 0;
  for (size_t i = start; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

bool leftBehind(const std::string& name) {
  const int32_t owner = leftoverOwner(name);
  // An id that the system has since given to another process counts as alive, so that name stays
  // until a later call.
  return owner > 0 && owner != platGetPid() && !platProcessExists(owner);
}

}  // namespace

int hostRemoveLeftovers() {
  int removed = 0;
  for (const std::string& name : platShmNamesWith(LEFTOVER_PREFIX)) {
    if (leftBehind(name) && platShmUnlink(name.c_str())) ++removed;
  }
  for (const std::string& path : platTempFilesWith(LEFTOVER_PREFIX)) {
    // Without a '/' rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (leftBehind(name) && platRemove(path.c_str()) == 0) ++removed;
  }
  return removed;
}

// arenaBytesFor is given the last slot's index, so one slot asks for arenaBytesFor(0). The test
// for at least one slot comes first and keeps a negative index out.
bool hostArenaFits(size_t mappingSize, int32_t arenaOffset, int32_t driverSlots) {
  return arenaOffset >= MAPPING_PREFIX_SIZE && arenaOffset % 4 == 0 && driverSlots >= 1 &&
         arenaOffset + arenaBytesFor(driverSlots - 1) <= static_cast<int64_t>(mappingSize);
}

// Pass an arena that holds no mapping: its fields are overwritten without being released. If the
// open fails, they are left untouched.
bool hostMappingCreate(HostArena& arena, const std::string& name, size_t size, int32_t arenaOffset,
                       int32_t driverSlots, std::string* error) {
  bool created = false;
  int32_t handle = -1;
  void* view = platShmOpen(name.c_str(), size, &created, &handle);
  if (view == nullptr) {
    *error = systemError("cannot create shared memory \"/" + name + "\"");
    return false;
  }
  arena.name = name;
  arena.view = view;
  arena.size = size;
  arena.handle = handle;
  if (!created) {
    // Someone else's object: leave it as it is.
    arena.name.clear();
    // With the name already cleared, this unmaps and closes our view but does not unlink the other
    // owner's object.
    hostArenaDestroy(arena);
    *error = "shared memory \"/" + name + "\" already exists";
    return false;
  }
  std::memset(view, 0, size);
  auto* prefix = static_cast<MappingPrefix*>(view);
  prefix->mappingHandle = static_cast<uint32_t>(handle);
  prefix->arenaOffset = arenaOffset;
  prefix->initialised = 1;
  prefix->arenaSize = ARENA_AREA_SIZE;
  prefix->creatorPid = platGetPid();
  if (hostArenaFits(size, arenaOffset, driverSlots)) {
    arena.arena = reinterpret_cast<ChannelArena*>(static_cast<char*>(view) + arenaOffset);
  }
  return true;
}

bool hostArenaCreate(HostArena& arena, const std::string& name, int32_t arenaOffset, int32_t driverSlots,
                     std::string* error) {
  // Checked before anything is created, so a refusal leaves no name behind and success always
  // means arena.arena is set.
  if (!hostArenaFits(MAPPING_SIZE, arenaOffset, driverSlots)) {
    *error = "the arena does not fit in the mapping at offset " + std::to_string(arenaOffset);
    return false;
  }
  return hostMappingCreate(arena, name, MAPPING_SIZE, arenaOffset, driverSlots, error);
}

void hostArenaDestroy(HostArena& arena) {
  if (arena.view != nullptr) platShmUnmap(arena.view, arena.size);
  // 0 is a valid descriptor; only a negative handle means none.
  if (arena.handle >= 0) platShmCloseHandle(arena.handle);
  if (!arena.name.empty()) platShmUnlink(arena.name.c_str());
  arena.view = nullptr;
  arena.size = 0;
  arena.arena = nullptr;
  arena.handle = -1;
  arena.name.clear();
}

HostArena::~HostArena() { hostArenaDestroy(*this); }

HostArena::HostArena(HostArena&& other) noexcept
    : name(std::move(other.name)), view(std::exchange(other.view, nullptr)), size(std::exchange(other.size, 0)),
      handle(std::exchange(other.handle, -1)), arena(std::exchange(other.arena, nullptr)) {
  // A moved-from string may keep its text, and a name left here would make other's destructor
  // unlink the mapping that now belongs to this object.
  other.name.clear();
}

HostArena& HostArena::operator=(HostArena&& other) noexcept {
  // Without this test, a self-move would destroy the very mapping it is meant to keep.
  if (this == &other) return *this;
  hostArenaDestroy(*this);
  name = std::move(other.name);
  other.name.clear();
  view = std::exchange(other.view, nullptr);
  size = std::exchange(other.size, 0);
  handle = std::exchange(other.handle, -1);
  arena = std::exchange(other.arena, nullptr);
  return *this;
}

void hostPrepareAttach(ChannelArena* arena, const HostDriverSetup& setup, const DriverPlace& place,
                       int32_t syncMode) {
  arena->syncMode = syncMode;
  arena->driverIndex = setup.index;
  arena->firstDof = setup.firstDof;
  arena->dofCount = setup.dofCount;
  arena->driverSema = static_cast<uint32_t>(place.driverSema);
  arena->hostSema = static_cast<uint32_t>(place.hostSema);
  arena->freeRun = static_cast<int16_t>(setup.freeRun ? 1 : 0);
  arena->freeRunRate = setup.freeRunRate;
  arena->driverPid = 0;
  // A range reaching past the table (a host that tests the driver's checks)
  // is typed as far as the table goes.
  const int64_t first = std::max<int64_t>(setup.firstDof, 0);
  // With firstDof -2 and dofCount 6, first is 0 and end is 4, so records 0 to 3 are typed. The sum
  // is taken in 64 bits so that a huge firstDof cannot overflow.
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(setup.firstDof) + setup.dofCount, ARENA_DOFS);
  for (int64_t at = first; at < end; ++at) {
    arena->dofs[at].type = DOF_INPUT;
    arena->dofs[at].active = 1;
  }
  // Runs after the loop that types the whole range as input, which would otherwise undo it. DOFs
  // outside the range or table are skipped.
  for (int32_t dof : setup.outputDofs) {
    if (const int64_t at = tableIndex(setup, dof); at >= 0) arena->dofs[at].type = DOF_OUTPUT;
  }
  // Only sets marks: a flag already set for an unlisted DOF stays set.
  for (int32_t dof : setup.bufferedDofs) {
    if (const int64_t at = tableIndex(setup, dof); at >= 0) arena->bufferFlags[at] = 1;
  }
}

void hostSetTimeBaseNow(ChannelArena* arena) {
  int32_t seconds = 0;
  int32_t milliseconds = 0;
  platClockNow(&seconds, &milliseconds);
  arena->timeBaseSec = seconds;
  // The clock gives milliseconds and the field holds microseconds: 250 becomes 250000.
  arena->timeBaseUsec = milliseconds * 1000;
}

void hostWriteOutputs(ChannelArena* arena, const DriverPlace& place, const std::vector<HostOutputValue>& outputs) {
  for (const HostOutputValue& output : outputs) {
    // Keeps a driver's outputs out of its neighbours' records; a DOF outside its range is dropped
    // silently.
    if (output.dof < 0 || output.dof >= place.dofCount) continue;
    DofRecord& record = arena->dofs[place.firstDof + output.dof];
    record.value = output.value;
    record.written = 1;
  }
  // Set after the values are written, and also when there are no outputs.
  arena->driverPoll[place.index] = 1;
}

void hostTakeValues(ChannelArena* arena, const DriverPlace& place, std::vector<DofRecord>& out,
                    std::vector<int32_t>& fresh) {
  const int32_t count = place.dofCount;
  DofRecord* range = &arena->dofs[place.firstDof];
  // Both vectors get full length first, as the copy and the loop write through raw pointers; a
  // caller that reuses them saves allocations.
  out.resize(static_cast<size_t>(count));
  fresh.resize(static_cast<size_t>(count));
  std::memcpy(out.data(), range, static_cast<size_t>(count) * sizeof(DofRecord));
  // The marks are read from the copy; only the arena's own are cleared.
  const DofRecord* taken = out.data();
  int32_t* next = fresh.data();
  for (int32_t i = 0; i < count; ++i) {
    if (taken[i].type != DOF_INPUT) continue;
    *next = i;  // kept only when marked: no branch on the mark
    // With DOFs 1 and 3 of four inputs marked, slot 0 takes 0 and then 1, slot 1 takes 2 and then
    // 3, and fresh ends as {1, 3}. next never passes i, so the writes stay inside the vector.
    next += taken[i].written != 0 ? 1 : 0;
    range[i].written = 0;
  }
  fresh.resize(static_cast<size_t>(next - fresh.data()));
}

void hostSetTakeRequest(ChannelArena* arena, const std::string& name, int32_t number, int32_t fileType) {
  TakeRequest& request = arena->takeRequest;
  std::memset(request.takeName, 0, sizeof request.takeName);
  // Copies one byte less than the field holds, so the cleared last byte ends the name; a longer
  // name is cut.
  std::strncpy(request.takeName, name.c_str(), sizeof request.takeName - 1);
  request.takeNumber = number;
  request.takeFileType = fileType;
}

bool hostTakeError(ChannelArena* arena, HostErrorReport* report) {
  // Flags of 0 mean no report, and *report is then left as it was.
  if (arena->errorFlags == 0) return false;
  report->flags = arena->errorFlags;
  report->code = arena->errorCode;
  report->driver = arena->errorDriver;
  // Cleared only after all three fields are copied, so the same report is not taken twice; code
  // and driver keep their old values.
  arena->errorFlags = 0;
  return true;
}

}  // namespace hostcore
