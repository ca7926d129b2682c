// One driver's place in the host's arena: its index, its DOF range and its
// two semaphores, and the three semaphore steps of a hand-over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostcore {

// What the host gives one driver.
struct HostDriverSetup {
  int32_t index = 0;
  int32_t firstDof = 0;
  int32_t dofCount = 6;
  bool freeRun = false;
  float freeRunRate = 0.0f;
  std::vector<int32_t> outputDofs;  // relative to firstDof
  std::vector<int32_t> bufferedDofs; // relative to firstDof: their bufferFlags word is set
};

// One driver's place in the arena and its two semaphores. It owns the
// semaphores (destroyed with it), so it moves but is never copied.
struct DriverPlace {
  int32_t index = 0;
  int32_t firstDof = 0;
  int32_t dofCount = 0;
  bool freeRun = false;
  int32_t driverSema = -1;
  int32_t hostSema = -1;

  DriverPlace() = default;
  ~DriverPlace();
  DriverPlace(DriverPlace&& other) noexcept;
  DriverPlace& operator=(DriverPlace&& other) noexcept;
  DriverPlace(const DriverPlace&) = delete;
  DriverPlace& operator=(const DriverPlace&) = delete;
};

// Creates the semaphores: driverSema starts at 1 when the driver runs free
// (its first wait must pass), 0 when the host paces it; hostSema at 0.
// They are close-on-exec: a driver inherits them when it is started with
// them listed (hostSpawnDriver).
bool hostPlaceCreate(DriverPlace& place, const HostDriverSetup& setup, std::string* error);
// Destroys the semaphores; safe to call twice.
void hostPlaceDestroy(DriverPlace& place);

// Host pacing: lets the driver take one command.
bool hostRelease(const DriverPlace& place);
// Waits for the driver's hand-over (host pacing) or for the arena lock
// (free run): 1 taken, 0 timed out, -1 failure.
int hostWaitDriver(const DriverPlace& place, int32_t timeoutMs);
// Gives the arena lock back (free run).
bool hostUnlock(const DriverPlace& place);

}  // namespace hostcore
