// One driver's link to the host: its place in the arena and its two
// semaphores, and the three semaphore steps of a hand-over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chnhost {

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

// One driver's place in the arena and its two semaphores.
struct HostDriverLink {
  int32_t index = 0;
  int32_t firstDof = 0;
  int32_t dofCount = 0;
  bool freeRun = false;
  int32_t driverSema = -1;
  int32_t hostSema = -1;
};

// Creates the semaphores: driverSema starts at 1 when the driver runs free
// (its first wait must pass), 0 when the host paces it; hostSema at 0.
// They are close-on-exec: a driver inherits them when it is started with
// them listed (hostSpawnDriver).
bool hostLinkCreate(HostDriverLink& link, const HostDriverSetup& setup, std::string* error);
void hostLinkDestroy(HostDriverLink& link);

// Host pacing: lets the driver take one command.
bool hostRelease(const HostDriverLink& link);
// Waits for the driver's hand-over (host pacing) or for the arena lock
// (free run): 1 taken, 0 timed out, -1 failure.
int hostWaitDriver(const HostDriverLink& link, int32_t timeoutMs);
// Gives the arena lock back (free run).
bool hostUnlock(const HostDriverLink& link);

}  // namespace chnhost
