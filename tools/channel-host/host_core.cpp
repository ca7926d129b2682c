// The host side of the channel arena.
#include "tools/channel-host/host_core.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/platform.h"

namespace chnhost {

namespace {

// Sets up and works the shared memory through which this host and its drivers exchange DOF
// records. hostArenaCreate makes the mapping and hostLinkCreate a driver's pair of semaphores;
// hostPrepareAttach then writes those handles and the driver's DOF range into the arena, so both
// must have run before it. During a cycle, outputs go into the records, the link's semaphores hand
// over control, and hostTakeValues copies the records out. The callers own the HostArena and
// HostDriverLink objects and pass them in; the name counter is the one thing kept here between
// calls.
struct ErrorMeaning {
  int32_t code;
  const char* text;
};

constexpr ErrorMeaning kErrorMeanings[] = {
    {0, "memory allocation failed"},
    {1, "DOF index out of range"},
    {4, "semaphore wait failed"},
    {5, "semaphore release failed"},
    {10, "port settings asked for without a record to fill"},
    {11, "reading the port failed"},
    {12, "writing to the port failed or wrote fewer bytes"},
    {15, "the description file is not readable"},
    {16, "the description file could not be opened"},
    {17, "the \"CHANNEL_DRIVER\" keyword was not found"},
    {18, "the number after the keyword could not be read"},
    {20, "DOF index out of range (type)"},
    {21, "DOF index out of range (active)"},
    {22, "DOF index out of range (value or time)"},
};

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string hostUniqueArenaName() {
  static std::atomic<int> counter{0};
  return "chnhost." + std::to_string(platGetPid()) + "." + std::to_string(counter++);
}

bool hostArenaCreate(HostArena& arena, const std::string& name, int32_t arenaOffset, int32_t driverSlots,
                     std::string* error) {
  // arenaBytesFor gets the index of the last slot, not the count: 0 for a single driver. An offset
  // inside the prefix is refused because the prefix fields would overlap the arena.
  if (arenaOffset < MAPPING_PREFIX_SIZE || driverSlots < 1 ||
      arenaOffset + arenaBytesFor(driverSlots - 1) > MAPPING_SIZE) {
    *error = "the arena does not fit in the mapping at offset " + std::to_string(arenaOffset);
    return false;
  }
  bool created = false;
  int32_t handle = -1;
  void* view = platShmOpen(name.c_str(), MAPPING_SIZE, &created, &handle);
  if (view == nullptr) {
    *error = systemError(("cannot create shared memory \"/" + name + "\"").c_str());
    return false;
  }
  // Stored before the check of created, so that hostArenaDestroy can unmap and close them on the
  // failure path. Clearing the name there is what keeps it from unlinking the existing object.
  arena.name = name;
  arena.view = view;
  arena.handle = handle;
  if (!created) {
    // Someone else's object: leave it as it is.
    arena.name.clear();
    hostArenaDestroy(arena);
    *error = "shared memory \"/" + name + "\" already exists";
    return false;
  }
  // The clear covers the whole mapping, prefix included, so the prefix can only be filled in after
  // it.
  std::memset(view, 0, MAPPING_SIZE);
  auto* prefix = static_cast<MappingPrefix*>(view);
  prefix->mappingHandle = static_cast<uint32_t>(handle);
  prefix->arenaOffset = arenaOffset;
  prefix->initialised = 1;
  prefix->arenaSize = ARENA_AREA_SIZE;
  prefix->creatorPid = platGetPid();
  arena.arena = reinterpret_cast<ChannelArena*>(static_cast<char*>(view) + arenaOffset);
  return true;
}

// Each resource has its own guard and is reset afterwards, so a partly filled arena can be passed
// in and a second call finds nothing left to release.
void hostArenaDestroy(HostArena& arena) {
  if (arena.view != nullptr) platShmUnmap(arena.view, MAPPING_SIZE);
  if (arena.handle >= 0) platShmCloseHandle(arena.handle);
  if (!arena.name.empty()) platShmUnlink(arena.name.c_str());
  arena.view = nullptr;
  arena.arena = nullptr;
  arena.handle = -1;
  arena.name.clear();
}

bool hostLinkCreate(HostDriverLink& link, const HostDriverSetup& setup, std::string* error) {
  link.index = setup.index;
  link.firstDof = setup.firstDof;
  link.dofCount = setup.dofCount;
  link.freeRun = setup.freeRun;
  link.driverSema = platSemaCreate(setup.freeRun ? 1u : 0u);
  link.hostSema = platSemaCreate(0);
  // The message is built before hostLinkDestroy runs, since the clean-up calls could change the
  // errno it reports.
  if (link.driverSema < 0 || link.hostSema < 0) {
    *error = systemError("cannot create a semaphore");
    hostLinkDestroy(link);
    return false;
  }
  return true;
}

void hostLinkDestroy(HostDriverLink& link) {
  platSemaDestroy(link.driverSema);
  platSemaDestroy(link.hostSema);
  link.driverSema = -1;
  link.hostSema = -1;
}

void hostPrepareAttach(ChannelArena* arena, const HostDriverSetup& setup, const HostDriverLink& link,
                       int32_t syncMode) {
  arena->syncMode = syncMode;
  arena->driverIndex = setup.index;
  arena->firstDof = setup.firstDof;
  arena->dofCount = setup.dofCount;
  arena->driverSema = static_cast<uint32_t>(link.driverSema);
  arena->hostSema = static_cast<uint32_t>(link.hostSema);
  arena->freeRun = static_cast<int16_t>(setup.freeRun ? 1 : 0);
  arena->freeRunRate = setup.freeRunRate;
  arena->driverPid = 0;
  // The whole range becomes active input first, and the listed outputs are switched over
  // afterwards; the other order would undo them. With firstDof 6, output 2 is dofs[8].
  for (int32_t i = 0; i < setup.dofCount; ++i) {
    DofRecord& record = arena->dofs[setup.firstDof + i];
    record.type = DOF_INPUT;
    record.active = 1;
  }
  for (int32_t dof : setup.outputDofs) {
    if (dof >= 0 && dof < setup.dofCount) arena->dofs[setup.firstDof + dof].type = DOF_OUTPUT;
  }
  // Marks are only set here, so one left by an earlier call with the same range stays.
  for (int32_t dof : setup.bufferedDofs) {
    if (dof >= 0 && dof < setup.dofCount) arena->bufferFlags[setup.firstDof + dof] = 1;
  }
}

void hostSetTimeBaseNow(ChannelArena* arena) {
  int32_t seconds = 0;
  int32_t milliseconds = 0;
  platClockNow(&seconds, &milliseconds);
  arena->timeBaseSec = seconds;
  // The clock gives milliseconds and the arena holds microseconds: 250 becomes 250000.
  arena->timeBaseUsec = milliseconds * 1000;
}

bool hostRelease(const HostDriverLink& link) { return platSemaRelease(link.hostSema) == 0; }

int hostWaitDriver(const HostDriverLink& link, int32_t timeoutMs) {
  return platSemaWaitTimeout(link.driverSema, timeoutMs);
}

bool hostUnlock(const HostDriverLink& link) { return platSemaRelease(link.driverSema) == 0; }

void hostWriteOutputs(ChannelArena* arena, const HostDriverLink& link, const std::vector<HostOutputValue>& outputs) {
  for (const HostOutputValue& output : outputs) {
    // An index outside the link's own range would land in another driver's records, so it is
    // skipped.
    if (output.dof < 0 || output.dof >= link.dofCount) continue;
    DofRecord& record = arena->dofs[link.firstDof + output.dof];
    record.value = output.value;
    record.written = 1;
  }
  // Set after the records are filled, and also when there was no output to write.
  arena->driverPoll[link.index] = 1;
}

void hostTakeValues(ChannelArena* arena, const HostDriverLink& link, std::vector<DofRecord>& out) {
  const int32_t count = link.dofCount;
  DofRecord* range = &arena->dofs[link.firstDof];
  out.resize(static_cast<size_t>(count));
  // The copy comes before the marks are cleared, so out still shows which inputs were new. Output
  // records keep their mark.
  std::memcpy(out.data(), range, static_cast<size_t>(count) * sizeof(DofRecord));
  for (int32_t i = 0; i < count; ++i) {
    if (range[i].type == DOF_INPUT) range[i].written = 0;
  }
}

void hostSetTakeRequest(ChannelArena* arena, const std::string& name, int32_t number, int32_t fileType) {
  TakeRequest& request = arena->takeRequest;
  std::memset(request.takeName, 0, sizeof request.takeName);
  // Copies at most one byte less than the field, so the last byte stays 0 and a longer name is
  // cut.
  std::strncpy(request.takeName, name.c_str(), sizeof request.takeName - 1);
  request.takeNumber = number;
  request.takeFileType = fileType;
}

bool hostTakeError(ChannelArena* arena, HostErrorReport* report) {
  // Pending is judged by the flags, not the code, because 0 is itself an error code in the table.
  // Clearing the flags last keeps the report readable until it is copied.
  if (arena->errorFlags == 0) return false;
  report->flags = arena->errorFlags;
  report->code = arena->errorCode;
  report->driver = arena->errorDriver;
  arena->errorFlags = 0;
  return true;
}

const char* hostErrorMeaning(int32_t code) {
  for (const ErrorMeaning& meaning : kErrorMeanings) {
    if (meaning.code == code) return meaning.text;
  }
  return "unknown error";
}

}  // namespace chnhost
