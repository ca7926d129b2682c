// The shared arena's mapping, the two semaphores that order the driver
// against the host, the attach sequence of start-up, the ready header and
// the host-attached modes' end of the link.
#include <cerrno>
#include <cstdarg>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/processexit.h"
#include "ZEV/core/report.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/take/chn_take.h"
#include "ZEV/take/libfastq.h"
#include "platform/platform.h"

namespace {

MappingPrefix* prefixOf(void* handle) {
  return reinterpret_cast<MappingPrefix*>(static_cast<char*>(handle) - MAPPING_PREFIX_SIZE);
}

// True when a ChannelArena at offset, with its driverPoll entry for index,
// lies wholly inside the mapping.
bool arenaInside(int32_t offset, int32_t index) {
  if (offset < 0 || index < 0) return false;
  return static_cast<int64_t>(offset) + arenaBytesFor(index) <= MAPPING_SIZE;
}

constexpr int32_t ARENA_ALIGNMENT = alignof(ChannelArena);

// The arena's fields are read in place, so it must be aligned for them.
bool arenaAligned(int32_t offset) { return offset % ARENA_ALIGNMENT == 0; }

bool arenaFits(int32_t offset, int32_t index) { return arenaInside(offset, index) && arenaAligned(offset); }

bool hostIsDead() { return hostLink.arena->hostCommand == HOST_CMD_DEAD; }

// The "getenv failed" line of start-up, with the kit's index.
void reportGetenvFailed() {
  std::fprintf(stderr, "DRIVER %d ZEV_driverInit: getenv failed\n", hostLink.driverIndex);
  std::fflush(stderr);
}

__attribute__((format(printf, 2, 3))) void attachRefused(void* handle, const char* format, ...) {
  std::fprintf(stderr, "DRIVER %d ZEV_driverInit: ", hostLink.driverIndex);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  arenaDetach(handle);
}

// Checks the values the host filled in before anything is written or
// copied; prints why and detaches when they cannot be used.
bool hostValuesUsable(void* handle, const ChannelArena* info) {
  const int32_t offset = prefixOf(handle)->arenaOffset;
  if (!arenaInside(offset, info->driverIndex)) {
    attachRefused(handle, "driver index %d has no poll entry inside the mapping (arena offset %d)\n",
                  info->driverIndex, offset);
    return false;
  }
  const int64_t end = static_cast<int64_t>(info->firstDof) + info->dofCount;
  if (info->firstDof < 0 || info->dofCount < 0 || end > ARENA_DOFS) {
    attachRefused(handle, "DOF range (first %d, count %d) does not fit the arena's 1000 DOFs\n",
                  info->firstDof, info->dofCount);
    return false;
  }
  // A semaphore word that names anything else would fail every wait at
  // once, a report and a line each cycle for ever.
  if (info->syncMode == SYNC_SEMAPHORES) {
    const int32_t semas[2] = {static_cast<int32_t>(info->driverSema), static_cast<int32_t>(info->hostSema)};
    for (int i = 0; i < 2; ++i) {
      if (!platSemaIsSemaphore(semas[i])) {
        attachRefused(handle, "the %s semaphore (descriptor %d) is not a semaphore the host gave this driver\n",
                      i == 0 ? "driver" : "host", semas[i]);
        return false;
      }
    }
  }
  return true;
}

// Step 7 of the attach and the DriverInfo's pacing fields.
void setUpPacing(const ChannelArena* info) {
  hostLink.freeRun = info->freeRun;
  DriverInfo& kitInfo = driverInfo();
  kitInfo.pacing = 0;
  kitInfo.pacingRate = 0.0f;
  if (hostLink.freeRun == 0) return;
  // A rate that is not a positive number (negative, NaN) means no pacing.
  hostLink.freeRunRate = info->freeRunRate > 0.0f ? info->freeRunRate : 0.0f;
  if (driverSetFreeRun(hostLink.freeRunRate)) {
    kitInfo.pacing = 2;
    kitInfo.pacingRate = hostLink.freeRunRate;
  } else {
    kitInfo.pacing = 1;
  }
}

// The host's semaphores must not leak into programs the driver starts.
// The standard streams are never the host's semaphores (a host without
// semaphores may leave the handles 0), so they are left alone; a handle
// that is no descriptor fails at its first wait, where it is reported.
void keepSemaphoresFromChildren() {
  for (int32_t sema : {hostLink.driverSema, hostLink.hostSema}) {
    if (sema > 2) platSetCloseOnExec(sema);
  }
}

}  // namespace

void driverFreeTables() {
  std::free(hostLink.localDofs);
  hostLink.localDofs = nullptr;
  fastqSetFree(&hostLink.bufferQueues);
}

void driverDetachFromArena() {
  platUnwatchProcess(hostLink.hostWatch);
  hostLink.hostWatch = -1;
  arenaDetach(hostLink.arenaHandle);
  hostLink.arenaHandle = nullptr;
  hostLink.arena = nullptr;
}

void* usinit(const char* name) {
  bool isNew = false;
  int32_t descriptor = -1;
  void* view = platShmOpen(name, MAPPING_SIZE, &isNew, &descriptor);
  if (view == nullptr) return nullptr;
  void* handle = static_cast<char*>(view) + MAPPING_PREFIX_SIZE;
  if (isNew) {
    MappingPrefix* prefix = prefixOf(handle);
    prefix->mappingHandle = static_cast<uint32_t>(descriptor);
    prefix->arenaOffset = 0;
    prefix->initialised = 1;
    prefix->arenaSize = ARENA_AREA_SIZE;
    prefix->creatorPid = platGetPid();
    hostLink.created.handle = handle;
    hostLink.created.descriptor = descriptor;
    std::snprintf(hostLink.created.name, sizeof hostLink.created.name, "%s", name);
  }
  return handle;
}

ChannelArena* usgetinfo(void* handle) {
  if (handle == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int32_t offset = prefixOf(handle)->arenaOffset;
  if (!arenaFits(offset, 0)) {
    errno = ERANGE;
    return nullptr;
  }
  return reinterpret_cast<ChannelArena*>(reinterpret_cast<char*>(prefixOf(handle)) + offset);
}

void arenaDetach(void* handle) {
  if (handle == nullptr) return;
  if (handle == hostLink.created.handle) {
    if (!platShmCloseHandle(hostLink.created.descriptor)) std::fprintf(stderr, "CloseHandle() error: %d\n", errno);
    platShmUnlink(hostLink.created.name);
    hostLink.created = CreatedMapping{};
  }
  if (!platShmUnmap(prefixOf(handle), MAPPING_SIZE)) std::fprintf(stderr, "ERROR: UnmapViewOfFile() failed.\n");
}

// Waits unless the host ends first; then hostGone is set and the wait fails.
int uspsema(int32_t sema) {
  const int got = platSemaWaitWatching(sema, hostLink.hostWatch);
  if (got == 0) hostLink.hostGone = 1;
  return got == 1 ? 0 : -1;
}

int semaRelease(int32_t sema) { return platSemaRelease(sema) == 0 ? 0 : -1; }

int driverAcquireIPC() {
  if (hostLink.arena == nullptr || hostIsDead() || hostLink.hostGone != 0) return 0;
  if (hostLink.arena->syncMode == SYNC_NONE) return 1;
  if (hostLink.arena->syncMode != SYNC_SEMAPHORES) {
    std::fprintf(stderr, "DRIVER %d driverAcquireIPC: invalid driver sync mode\n", hostLink.driverIndex);
    std::fflush(stderr);
    return 0;
  }
  const bool paced = hostLink.freeRun == 0;
  if (uspsema(paced ? hostLink.hostSema : hostLink.driverSema) == 0) return 1;
  if (hostLink.hostGone != 0) {
    std::fprintf(stderr, "DRIVER %d: the host (process %d) has ended; the driver stops\n", hostLink.driverIndex,
                 hostLink.hostPid);
    std::fflush(stderr);
    return 0;
  }
  std::perror(paced ? "orva uspsema" : "driver uspsema");
  if (!hostIsDead()) driverReportError(ERROR_SEMA_WAIT, ERROR_FLAGS_SYSTEM);
  return 0;
}

int driverReleaseIPC() {
  if (hostLink.arena == nullptr) return 0;
  if (hostLink.arena->syncMode == SYNC_NONE) return 1;
  if (hostIsDead() || hostLink.hostGone != 0) return 0;
  if (semaRelease(hostLink.driverSema) == 0) return 1;
  if (!hostIsDead()) driverReportError(ERROR_SEMA_RELEASE, ERROR_FLAGS_SYSTEM);
  return 0;
}

bool driverAttach() {
  hostLink.bufferFilePath = std::getenv("CHNL_BUFFER_FILE");
  if (hostLink.bufferFilePath == nullptr) {
    reportGetenvFailed();
    return false;
  }
  if (hostLink.arena != nullptr) return false;
  const char* name = std::getenv("OV_CHNL_ARENA_NAME");
  if (name == nullptr) {
    reportGetenvFailed();
    return false;
  }
  void* handle = usinit(name);
  if (handle == nullptr) {
    std::perror("driver usinit");
    return false;
  }
  if (handle == hostLink.created.handle) {
    // Without a host there is nobody to exchange with, and the arena would
    // lie over the prefix; remove the mapping again rather than run on it.
    std::fprintf(stderr, "DRIVER %d ZEV_driverInit: no host created the arena \"%s\"\n", hostLink.driverIndex, name);
    std::fflush(stderr);
    arenaDetach(handle);
    return false;
  }
  const int32_t offset = prefixOf(handle)->arenaOffset;
  if (!arenaInside(offset, 0)) {
    attachRefused(handle, "arena offset %d does not place the arena inside the %d-byte mapping\n", offset,
                  MAPPING_SIZE);
    return false;
  }
  if (!arenaAligned(offset)) {
    attachRefused(handle, "arena offset %d is not a multiple of %d bytes\n", offset, ARENA_ALIGNMENT);
    return false;
  }
  ChannelArena* info = usgetinfo(handle);
  if (info == nullptr) {
    std::perror("driver usgetinfo");
    arenaDetach(handle);
    return false;
  }
  if (!hostValuesUsable(handle, info)) return false;

  hostLink.arenaHandle = handle;
  hostLink.arena = info;
  hostLink.driverIndex = info->driverIndex;
  hostLink.driverSema = static_cast<int32_t>(info->driverSema);
  hostLink.hostSema = static_cast<int32_t>(info->hostSema);
  hostLink.firstDof = info->firstDof;
  hostLink.dofCount = info->dofCount;
  hostLink.hostPid = prefixOf(handle)->creatorPid;
  hostLink.hostWatch = platWatchProcess(hostLink.hostPid);
  setUpPacing(info);

  // One record more than needed, so that a driver without DOFs still gets
  // a table and a zero count never reads as an allocation failure.
  const size_t records = static_cast<size_t>(hostLink.dofCount) + 1;
  hostLink.localDofs = static_cast<DofRecord*>(std::calloc(records, sizeof(DofRecord)));
  const bool queuesMade = fastqSetAllocate(&hostLink.bufferQueues, hostLink.dofCount);
  if (hostLink.localDofs == nullptr || !queuesMade) {
    driverFreeTables();
    driverReportError(ERROR_NO_MEMORY, ERROR_FLAGS_SYSTEM);
    return false;
  }
  std::memcpy(hostLink.localDofs, &hostLink.arena->dofs[hostLink.firstDof],
              static_cast<size_t>(hostLink.dofCount) * sizeof(DofRecord));
  ZEV_driverInitTime(0.0f);
  keepSemaphoresFromChildren();
  return true;
}

int driverLocalReady() {
  if (hostLink.arena == nullptr) return 1;
  hostLink.arena->magic = ARENA_MAGIC;
  hostLink.arena->version = ARENA_VERSION;
  // Only the text and its terminator: the rest of versionText is the host's.
  std::memcpy(hostLink.arena->versionText, KIT_VERSION, std::strlen(KIT_VERSION) + 1);
  hostLink.arena->freeRun = static_cast<int16_t>(hostLink.freeRun);
  hostLink.arena->driverPid = platGetPid();
  return 1;
}

int driverHostExit() {
  ChannelArena* shared = hostLink.arena;
  if (shared == nullptr) return 0;
  if (hostLink.localDofs != nullptr) {
    std::memcpy(&shared->dofs[hostLink.firstDof], hostLink.localDofs,
                static_cast<size_t>(hostLink.dofCount) * sizeof(DofRecord));
  }
  driverFreeTables();
  TakeContext* take = takeState.takeContext;
  if (takeIsRecording(take)) takeStop(take);
  shared->driverExited = 1;
  driverReleaseIPC();
  driverDetachFromArena();
  driverNetStop();
  return 1;
}
