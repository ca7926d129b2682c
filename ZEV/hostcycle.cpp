// The host's command cycle: ZEV_driverGetOp takes the host's command and the
// host's view of the driver's DOFs, ZEV_driverSendData hands the driver's
// input values over. Also the error report and the smaller arena operations.
#include <cstdio>
#include <cstring>

#include "ZEV/chn_take.h"
#include "ZEV/hostlink.h"
#include "ZEV/libfastq.h"
#include "ZEV/optable.h"
#include "ZEV/startup.h"

int buffering = 0;
int flushRequested = 0;
int stampTimes = 0;

namespace {

// The exchange needs both the arena and the driver's own table.
bool attached() { return arena != nullptr && localDofs != nullptr; }

bool takeRunning() { return takeContext != nullptr && takeContext->recording == 1; }

int startBuffering() {
  if (!buffering) {
    bufferMarkAll(bufferQueues);
    timeOffset = driverComputeTimeOffset();
  }
  buffering = 1;
  return DRIVER_OP_RECORD;
}

int startTake() {
  if (takeContext != nullptr && !takeRunning()) {
    std::memcpy(&takeContext->request, &arena->takeRequest, sizeof(TakeRequest));
    takeStart(takeContext, dofCount);
    timeOffset = driverComputeTimeOffset();
  }
  return DRIVER_OP_RECORD;
}

int stopTake() {
  if (takeRunning()) takeStop(takeContext);
  return DRIVER_OP_STOP;
}

int bufferingOff(int result) {
  buffering = 0;
  return result;
}

// Acts on a command other than DEAD, EXIT and QUIT and picks the result.
int actOnCommand(int command) {
  switch (command) {
    case HOST_CMD_NONE:
    case HOST_CMD_IDLE:
      return bufferingOff(DRIVER_OP_NONE);
    case HOST_CMD_RUN:
      return bufferingOff(driverInfo().recordOption == 1 ? DRIVER_OP_STOP : DRIVER_OP_RUN);
    case HOST_CMD_BUFFER:
      return startBuffering();
    case HOST_CMD_STOP:
      return bufferingOff(DRIVER_OP_STOP);
    case HOST_CMD_FLUSH:
      flushRequested = 1;
      return bufferingOff(DRIVER_OP_STOP);
    case HOST_CMD_TAKE_START:
      return startTake();
    case HOST_CMD_TAKE_STOP:
      return stopTake();
    default:
      return DRIVER_OP_NONE;
  }
}

// EXIT and QUIT: the cycle ends here, without the exchange.
int exitCommand() {
  fastqFreeAll(bufferQueues);
  buffering = 0;
  flushRequested = 0;
  if (freeRun != 0) driverReleaseIPC();
  return DRIVER_OP_EXIT;
}

// Takes the host's view of the driver's range; output values the host
// wrote are now the driver's news, so the host's marks are cleared.
void takeHostDofs() {
  DofRecord* range = &arena->dofs[firstDof];
  std::memcpy(localDofs, range, static_cast<size_t>(dofCount) * sizeof(DofRecord));
  for (int32_t i = 0; i < dofCount; ++i) {
    if (range[i].type == DOF_OUTPUT) range[i].written = 0;
  }
  stampTimes = arena->timeStamping;
  arena->driverPoll[driverIndex] = 0;
}

int arenaGetOp() {
  if (!attached()) return DRIVER_OP_EXIT;  // nothing to exchange with: end the loop
  driverAcquireIPC();
  const int command = arena->hostCommand;
  if (command == HOST_CMD_DEAD) return DRIVER_OP_NONE;
  if (command == HOST_CMD_EXIT || command == HOST_CMD_QUIT) return exitCommand();
  const int result = actOnCommand(command);
  takeHostDofs();
  if (freeRun != 0) driverReleaseIPC();
  return result;
}

// Hands the driver's input records over; true when any was written.
bool giveInputDofs() {
  // Locals, so the stores into the arena need not reload the kit's state.
  const DofRecord* local = localDofs;
  DofRecord* shared = &arena->dofs[firstDof];
  const int32_t count = dofCount;
  int16_t written = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (local[i].type != DOF_INPUT) continue;
    shared[i] = local[i];
    written = static_cast<int16_t>(written | local[i].written);
  }
  return written != 0;
}

void debugDumpDofs() {
  for (int32_t i = 0; i < dofCount; ++i) {
    const DofRecord& rec = localDofs[i];
    std::fprintf(stderr, "DRIVER %d - DOF %d, value %f, time %f, written %d, type: %d, active: %s\n", driverIndex,
                 i, static_cast<double>(rec.value), static_cast<double>(rec.time), rec.written, rec.type,
                 rec.active != 0 ? "YES" : "NO");
  }
  std::fprintf(stderr, "DRIVER %d - data WRITTEN, time %f\n", driverIndex, static_cast<double>(arena->writeTime));
  std::fflush(stderr);
}

}  // namespace

int driverSharedGetOp() {
  if (freeRun != 0 && freeRunRate != 0.0f) driverFreeRunPace();
  if (runMode == TEST_SERVER) {
    std::fprintf(stderr, "Server called ZEV_driverGetOp\n");
    return DRIVER_OP_NONE;
  }
  return arenaGetOp();
}

int localSendData() {
  if (!attached()) return 0;
  if (freeRun != 0) driverAcquireIPC();
  if (arena->hostCommand == HOST_CMD_DEAD) return 0;
  if (takeIsRecording(takeContext)) takeSetCounters(takeContext, -1);
  if (flushRequested) {
    // The queues go whether or not the file could be written.
    bufferWriteFile(bufferQueues);
    fastqFreeAll(bufferQueues);
    flushRequested = 0;
  }
  if (giveInputDofs()) arena->writeTime = lastStamp;
  arena->driverIndex = driverIndex;
  if (arena->debugDump != 0) debugDumpDofs();
  driverReleaseIPC();
  std::memset(localDofs, 0, static_cast<size_t>(dofCount) * sizeof(DofRecord));
  return 1;
}

int localCommSetError(int code, int flags) {
  if (arena == nullptr) return 0;
  const int32_t stored = arena->errorFlags;
  // A failure (bit 2) outranks a pending warning; nothing outranks a failure.
  const bool warningPending = stored == 1 || stored == ERROR_FLAGS_CONTENT;
  if (stored != 0 && !(warningPending && (flags & 2) != 0)) return 0;
  // The host reads these without a lock: flags first, in program order.
  *static_cast<volatile int32_t*>(&arena->errorFlags) = flags;
  *static_cast<volatile int32_t*>(&arena->errorCode) = code;
  *static_cast<volatile int32_t*>(&arena->errorDriver) = driverIndex;
  return 1;
}

int localBuffer(int dof) {
  if (arena == nullptr || bufferQueues == nullptr || dof < 0 || dof >= dofCount) return 0;
  arena->bufferFlags[firstDof + dof] = 2;
  return 1;
}

int localGetInfo(DriverInfo* info) {
  if (info == nullptr) return 0;
  std::memcpy(info, &driverInfo(), sizeof(DriverInfo));
  return 1;
}

float driverComputeTimeOffset() {
  // Without a host the time base is taken as 0.
  const double baseSec = arena != nullptr ? arena->timeBaseSec : 0.0;
  const double baseUsec = arena != nullptr ? arena->timeBaseUsec : 0.0;
  return static_cast<float>((clockStart.sec - baseSec) + (clockStart.usec - baseUsec) * 1e-6);
}
