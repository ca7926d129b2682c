// A driver's semaphores, as the host uses them.
#include "tools/hostcore/driver_place.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/ipc.h"

namespace hostcore {

// Creates, moves, uses and destroys the two semaphores through which the host and one driver take
// turns. With host pacing the host calls hostRelease, then hostWaitDriver for the hand-over; in
// free run hostWaitDriver and hostUnlock bracket the host's use of the arena. An id of -1 means no
// semaphore is held, and a place passed for creation must hold none, as its ids are overwritten.
bool hostPlaceCreate(DriverPlace& place, const HostDriverSetup& setup, std::string* error) {
  place.index = setup.index;
  place.firstDof = setup.firstDof;
  place.dofCount = setup.dofCount;
  place.freeRun = setup.freeRun;
  place.driverSema = platSemaCreate(setup.freeRun ? 1u : 0u);
  place.hostSema = platSemaCreate(0);
  if (place.driverSema < 0 || place.hostSema < 0) {
    *error = std::string("cannot create a semaphore: ") + std::strerror(errno);
    // Runs after the message is built, because destroying may change errno; it releases whichever
    // semaphore was created.
    hostPlaceDestroy(place);
    return false;
  }
  return true;
}

void hostPlaceDestroy(DriverPlace& place) {
  if (place.driverSema >= 0) platSemaDestroy(place.driverSema);
  if (place.hostSema >= 0) platSemaDestroy(place.hostSema);
  place.driverSema = -1;
  place.hostSema = -1;
}

DriverPlace::~DriverPlace() { hostPlaceDestroy(*this); }

DriverPlace::DriverPlace(DriverPlace&& other) noexcept
    : index(other.index), firstDof(other.firstDof), dofCount(other.dofCount), freeRun(other.freeRun),
      driverSema(std::exchange(other.driverSema, -1)), hostSema(std::exchange(other.hostSema, -1)) {}

DriverPlace& DriverPlace::operator=(DriverPlace&& other) noexcept {
  if (this == &other) return *this;
  // The semaphores held so far must go before their ids are overwritten; the check above keeps a
  // self-assignment from destroying its own.
  hostPlaceDestroy(*this);
  index = other.index;
  firstDof = other.firstDof;
  dofCount = other.dofCount;
  freeRun = other.freeRun;
  driverSema = std::exchange(other.driverSema, -1);
  hostSema = std::exchange(other.hostSema, -1);
  return *this;
}

bool hostRelease(const DriverPlace& place) { return platSemaRelease(place.hostSema) == 0; }

int hostWaitDriver(const DriverPlace& place, int32_t timeoutMs) {
  return platSemaWaitTimeout(place.driverSema, timeoutMs);
}

bool hostUnlock(const DriverPlace& place) { return platSemaRelease(place.driverSema) == 0; }

}  // namespace hostcore
