// The host's command cycle: ZEV_driverGetOp takes the host's command and the
// host's view of the driver's DOFs, ZEV_driverSendData hands the driver's
// input values over. Also the error report and the smaller arena operations.
#include <cstdio>
#include <cstring>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/report.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/take/chn_take.h"
#include "ZEV/take/libfastq.h"

namespace {

// The exchange needs both the arena and the driver's own table.
bool attached() { return hostLink.arena != nullptr && hostLink.localDofs != nullptr; }

bool takeRunning() { return takeState.takeContext != nullptr && takeState.takeContext->recording == 1; }

int startBuffering() {
  if (!hostLink.buffering) {
    bufferMarkAll(&hostLink.bufferQueues);
    hostLink.timeOffset = driverComputeTimeOffset();
  }
  hostLink.buffering = 1;
  return DRIVER_OP_RECORD;
}

int startTake() {
  if (takeState.takeContext != nullptr && !takeRunning()) {
    std::memcpy(&takeState.takeContext->request, &hostLink.arena->takeRequest, sizeof(TakeRequest));
    takeStart(takeState.takeContext, hostLink.dofCount);
    hostLink.timeOffset = driverComputeTimeOffset();
  }
  return DRIVER_OP_RECORD;
}

int stopTake() {
  if (takeRunning()) takeStop(takeState.takeContext);
  return DRIVER_OP_STOP;
}

int bufferingOff(int result) {
  hostLink.buffering = 0;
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
      hostLink.flushRequested = 1;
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
  fastqFreeAll(&hostLink.bufferQueues);
  hostLink.buffering = 0;
  hostLink.flushRequested = 0;
  if (hostLink.freeRun != 0) driverReleaseIPC();
  return DRIVER_OP_EXIT;
}

// Takes the host's view of the driver's range; output values the host
// wrote are now the driver's news, so the host's marks are cleared.
void takeHostDofs() {
  DofRecord* range = &hostLink.arena->dofs[hostLink.firstDof];
  std::memcpy(hostLink.localDofs, range, static_cast<size_t>(hostLink.dofCount) * sizeof(DofRecord));
  for (int32_t i = 0; i < hostLink.dofCount; ++i) {
    if (range[i].type == DOF_OUTPUT) range[i].written = 0;
  }
  hostLink.stampTimes = hostLink.arena->timeStamping;
  hostLink.arena->driverPoll[hostLink.driverIndex] = 0;
}

// Hands the driver's input records over; true when any was written.
bool giveInputDofs() {
  // Locals, so the stores into the arena need not reload the kit's state.
  const DofRecord* local = hostLink.localDofs;
  DofRecord* shared = &hostLink.arena->dofs[hostLink.firstDof];
  const int32_t count = hostLink.dofCount;
  int16_t written = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (local[i].type != DOF_INPUT) continue;
    shared[i] = local[i];
    written = static_cast<int16_t>(written | local[i].written);
  }
  return written != 0;
}

void debugDumpDofs() {
  for (int32_t i = 0; i < hostLink.dofCount; ++i) {
    const DofRecord& rec = hostLink.localDofs[i];
    std::fprintf(stderr, "DRIVER %d - DOF %d, value %f, time %f, written %d, type: %d, active: %s\n",
                 hostLink.driverIndex, i, static_cast<double>(rec.value), static_cast<double>(rec.time), rec.written, rec.type,
                 rec.active != 0 ? "YES" : "NO");
  }
  std::fprintf(stderr, "DRIVER %d - data WRITTEN, time %f\n", hostLink.driverIndex,
               static_cast<double>(hostLink.arena->writeTime));
  std::fflush(stderr);
}

}  // namespace

int driverHostGetOp() {
  if (!attached()) return DRIVER_OP_EXIT;  // nothing to exchange with: end the loop
  driverCloseStampRun();
  driverAcquireIPC();
  if (hostLink.hostGone != 0) return DRIVER_OP_EXIT;  // nobody left to exchange with
  const int command = hostLink.arena->hostCommand;
  if (command == HOST_CMD_DEAD) return DRIVER_OP_NONE;
  if (command == HOST_CMD_EXIT || command == HOST_CMD_QUIT) return exitCommand();
  const int result = actOnCommand(command);
  takeHostDofs();
  if (hostLink.freeRun != 0) driverReleaseIPC();
  return result;
}

int driverLocalSendData() {
  if (!attached()) return 0;
  driverCloseStampRun();
  if (hostLink.freeRun != 0) driverAcquireIPC();
  if (hostLink.arena->hostCommand == HOST_CMD_DEAD) return 0;
  if (takeIsRecording(takeState.takeContext)) takeSetCounters(takeState.takeContext, -1);
  if (hostLink.flushRequested) {
    // The queues go whether or not the file could be written.
    bufferWriteFile(&hostLink.bufferQueues);
    fastqFreeAll(&hostLink.bufferQueues);
    hostLink.flushRequested = 0;
  }
  if (giveInputDofs()) hostLink.arena->writeTime = hostLink.lastStamp;
  hostLink.arena->driverIndex = hostLink.driverIndex;
  if (hostLink.arena->debugDump != 0) debugDumpDofs();
  driverReleaseIPC();
  std::memset(hostLink.localDofs, 0, static_cast<size_t>(hostLink.dofCount) * sizeof(DofRecord));
  return 1;
}

int driverLocalCommSetError(int code, int flags) {
  if (hostLink.arena == nullptr) return 0;
  const int32_t stored = hostLink.arena->errorFlags;
  // A failure (bit 2) outranks a pending warning; nothing outranks a failure.
  const bool warningPending = stored == 1 || stored == ERROR_FLAGS_CONTENT;
  if (stored != 0 && !(warningPending && (flags & 2) != 0)) return 0;
  // The host reads these without a lock: flags first, in program order.
  *static_cast<volatile int32_t*>(&hostLink.arena->errorFlags) = flags;
  *static_cast<volatile int32_t*>(&hostLink.arena->errorCode) = code;
  *static_cast<volatile int32_t*>(&hostLink.arena->errorDriver) = hostLink.driverIndex;
  return 1;
}

int driverLocalBuffer(int dof) {
  if (hostLink.arena == nullptr || hostLink.bufferQueues.heads == nullptr || dof < 0 || dof >= hostLink.dofCount) return 0;
  hostLink.arena->bufferFlags[hostLink.firstDof + dof] = 2;
  return 1;
}

int driverLocalGetInfo(DriverInfo* info) {
  if (info == nullptr) return 0;
  std::memcpy(info, &driverInfo(), sizeof(DriverInfo));
  return 1;
}

float driverComputeTimeOffset() {
  // Without a host the time base is taken as 0.
  const double baseSec = hostLink.arena != nullptr ? hostLink.arena->timeBaseSec : 0.0;
  const double baseUsec = hostLink.arena != nullptr ? hostLink.arena->timeBaseUsec : 0.0;
  return static_cast<float>((hostLink.clockStart.sec - baseSec) + (hostLink.clockStart.usec - baseUsec) * 1e-6);
}
