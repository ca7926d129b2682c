// The arena's mapping, the two semaphores that order the driver against the
// host, and the attach sequence of start-up (attach.cpp).
#pragma once

#include <cstdint>

#include "ZEV/hostlink/arena.h"

// Opens (or, without a host, creates) the mapping; the handle is the view
// behind its prefix. Null on failure.
void* usinit(const char* name);
ChannelArena* usgetinfo(void* handle);
void arenaDetach(void* handle);
// The two semaphores: 0 on success, -1 on failure.
int uspsema(int32_t sema);
int semaRelease(int32_t sema);
// The driver's side of the cycle's order against the host: 1 done, 0 not.
int driverAcquireIPC();
int driverReleaseIPC();
// The attach sequence of start-up; true when attached.
bool driverAttach();
// Every end of the link frees the driver's table and queues and detaches:
// the kit's exit and a test's reset alike.
void driverFreeTables();
void driverDetachFromArena();
