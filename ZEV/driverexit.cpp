// The shared ZEV_driverExit: ends the driver's link in the way of the run mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZEV/chn_take.h"
#include "ZEV/hostlink.h"
#include "ZEV/libfastq.h"
#include "ZEV/optable.h"
#include "ZEV/startup.h"

namespace {

void stopRunningTake() {
  if (takeContext != nullptr && takeIsRecording(takeContext)) takeStop(takeContext);
}

int testServerExit() {
  stopRunningTake();
  std::fputs("Server called ZEV_driverExit\n", stderr);
  driverNetStop();
  return 1;
}

// Hands the driver's DOF table back to the arena, frees the queues, ends a
// running take, tells the host the driver is gone and detaches.
int hostAttachedExit() {
  if (arena == nullptr) return 0;
  if (localDofs != nullptr) {
    std::memcpy(&arena->dofs[firstDof], localDofs, static_cast<size_t>(dofCount) * sizeof(DofRecord));
    std::free(localDofs);
    localDofs = nullptr;
  }
  if (bufferQueues != nullptr) {
    fastqFreeAll(bufferQueues);
    std::free(bufferQueues);
    bufferQueues = nullptr;
  }
  stopRunningTake();
  arena->driverExited = 1;
  driverReleaseIPC();
  arenaDetach(arenaHandle);
  arenaHandle = nullptr;
  arena = nullptr;
  driverNetStop();
  return 1;
}

}  // namespace

int driverSharedExit() {
  if (runMode == TEST_SERVER) return testServerExit();
  return hostAttachedExit();
}
