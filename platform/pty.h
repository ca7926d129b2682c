// Pseudo-terminals for simulated serial devices: the device side holds the
// master, the driver opens the slave as its serial port. Like platform.h,
// this interface carries no OS types.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatPty {
  int32_t master;       // -1 when not open
  char slavePath[128];  // the device path the driver opens
};

// Results of platPtyRead besides a byte count.
constexpr int PLAT_PTY_TIMEOUT = 0;
constexpr int PLAT_PTY_NO_PEER = -2;  // no slave side open (not yet, or hung up)
constexpr int PLAT_PTY_FAILED = -1;

// Opens a new master in raw mode and unlocks its slave; false with errno set.
bool platPtyOpen(PlatPty* pty);
void platPtyClose(PlatPty* pty);
// Waits up to timeoutMs for bytes written on the slave side and reads at
// most size of them: the count, PLAT_PTY_TIMEOUT, PLAT_PTY_NO_PEER or
// PLAT_PTY_FAILED. Interrupted waits are retried.
int platPtyRead(int32_t master, void* buffer, size_t size, int timeoutMs);
// Writes every byte, waiting while the slave's input queue is full; false
// when the write failed (errno set).
bool platPtyWrite(int32_t master, const void* buffer, size_t size);
// Makes linkPath a symbolic link to target, replacing an existing link (but
// nothing else); false with errno set.
bool platPtyLink(const char* target, const char* linkPath);
