// A driver's semaphores, as the host uses them.
#include "tools/hostcore/link.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace chnhost {

bool hostLinkCreate(HostDriverLink& link, const HostDriverSetup& setup, std::string* error) {
  link.index = setup.index;
  link.firstDof = setup.firstDof;
  link.dofCount = setup.dofCount;
  link.freeRun = setup.freeRun;
  link.driverSema = platSemaCreate(setup.freeRun ? 1u : 0u);
  link.hostSema = platSemaCreate(0);
  if (link.driverSema < 0 || link.hostSema < 0) {
    *error = std::string("cannot create a semaphore: ") + std::strerror(errno);
    // Runs after the message is built, because closing the semaphores may change errno.
    hostLinkDestroy(link);
    return false;
  }
  return true;
}

// Also reached from a failed hostLinkCreate, when either handle may be negative.
void hostLinkDestroy(HostDriverLink& link) {
  platSemaDestroy(link.driverSema);
  platSemaDestroy(link.hostSema);
  // Forgetting the handles keeps a second call from destroying the old ones again.
  link.driverSema = -1;
  link.hostSema = -1;
}

bool hostRelease(const HostDriverLink& link) { return platSemaRelease(link.hostSema) == 0; }

int hostWaitDriver(const HostDriverLink& link, int32_t timeoutMs) {
  return platSemaWaitTimeout(link.driverSema, timeoutMs);
}

// Posts the semaphore that hostWaitDriver takes. With the lock free at 1, an extra post makes 2,
// and host and driver could both hold it.
bool hostUnlock(const HostDriverLink& link) { return platSemaRelease(link.driverSema) == 0; }

}  // namespace chnhost
