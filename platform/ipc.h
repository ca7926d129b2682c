// What host and driver share: a named shared-memory object and counting
// semaphores whose handles a started program inherits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- shared memory (shm.cpp)
// Creates (O_EXCL, 0600) or opens the object "/name" and maps size bytes of
// it. A name that is empty, longer than 250 bytes or holds '/' fails, and so
// does an existing object smaller than size. On success *created tells
// whether this call made it, and *handle is the creator's descriptor
// (-1 when it only opened an existing one).
void* platShmOpen(const char* name, size_t size, bool* created, int32_t* handle);
bool platShmCloseHandle(int32_t handle);
bool platShmUnlink(const char* name);
bool platShmUnmap(void* view, size_t size);
// The names (without '/') of this user's own shared-memory objects that
// begin with prefix; others' objects are never listed.
std::vector<std::string> platShmNamesWith(const char* prefix);
// Lower-case hex digits from the system's random source, for names another
// user must not guess ahead; empty when the source fails.
std::string platUnpredictableHex(size_t digits);

// ---- semaphores (sema.cpp): eventfd counters, descriptor numbers as handles
// The counter is non-blocking underneath and every wait polls first, so a
// timed wait that loses the count to another waiter still ends on time.
// Creates a semaphore with an initial count; -1 on failure. It is
// close-on-exec: a program started with platSpawn inherits it only when the
// request lists it (platform/spawn.h).
int32_t platSemaCreate(uint32_t initialCount);
void platSemaDestroy(int32_t sema);
// Waits without limit (EINTR retried); 0 acquired, -1 failure.
int platSemaWait(int32_t sema);
// 1 acquired, 0 timed out, -1 failure.
int platSemaWaitTimeout(int32_t sema, int32_t timeoutMs);
// Waits without limit unless the watched process (platWatchProcess) ends
// first: 1 acquired, 0 the process ended, -1 failure. A watch of -1 waits
// like platSemaWait.
int platSemaWaitWatching(int32_t sema, int32_t watch);
// Releases by one; 0 or -1.
int platSemaRelease(int32_t sema);
// True when the descriptor is one of these semaphores (an eventfd); false
// with errno EBADF when it is not open, EINVAL when it is something else.
bool platSemaIsSemaphore(int32_t sema);
// Keeps a descriptor (such as an inherited semaphore) from programs this
// process starts.
bool platSetCloseOnExec(int32_t descriptor);
