// Serial ports: open, settings, time-outs, reads and writes on a line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/serial_settings.h"

constexpr int32_t PLAT_INVALID_HANDLE = -1;
constexpr uint32_t PLAT_MAXDWORD = 0xFFFFFFFFu;

struct PlatSerialTimeouts {
  uint32_t readInterval;
  uint32_t readTotalMultiplier;
  uint32_t readTotalConstant;
  uint32_t writeTotalMultiplier;
  uint32_t writeTotalConstant;
};

// Settable-rate bits, as the port properties report them.
constexpr uint32_t PLAT_BAUD_075 = 0x00001, PLAT_BAUD_110 = 0x00002, PLAT_BAUD_134_5 = 0x00004,
                   PLAT_BAUD_150 = 0x00008, PLAT_BAUD_300 = 0x00010, PLAT_BAUD_600 = 0x00020,
                   PLAT_BAUD_1200 = 0x00040, PLAT_BAUD_1800 = 0x00080, PLAT_BAUD_2400 = 0x00100,
                   PLAT_BAUD_4800 = 0x00200, PLAT_BAUD_7200 = 0x00400, PLAT_BAUD_9600 = 0x00800,
                   PLAT_BAUD_14400 = 0x01000, PLAT_BAUD_19200 = 0x02000, PLAT_BAUD_38400 = 0x04000,
                   PLAT_BAUD_56K = 0x08000, PLAT_BAUD_128K = 0x10000, PLAT_BAUD_115200 = 0x20000,
                   PLAT_BAUD_57600 = 0x40000;

// Opens read/write; a terminal is made exclusive and raw. A file that is no
// terminal opens too, and platSerialGetState on it fails. PLAT_INVALID_HANDLE
// on failure.
int32_t platSerialOpen(const char* path);
bool platSerialGetState(int32_t port, PlatSerialState* state);
bool platSerialSetState(int32_t port, const PlatSerialState* state);
bool platSerialSettableBauds(int32_t port, uint32_t* mask);
bool platSerialSetTimeouts(int32_t port, const PlatSerialTimeouts* timeouts);
bool platSerialGetTimeouts(int32_t port, PlatSerialTimeouts* timeouts);
// One read with the time-out rules; false only when the call failed. A
// hang-up (the device side closed) ends the read: the bytes that came before
// it are returned, and a read that got none fails with EIO.
bool platSerialRead(int32_t port, void* buffer, size_t count, size_t* received);
bool platSerialWrite(int32_t port, const void* buffer, size_t count, size_t* written);
// Gives the line the settings it had before the open, then closes it. A
// process that ends through platExitProcess or a signal's default action
// gives back the settings of every port still open.
void platSerialClose(int32_t port);
