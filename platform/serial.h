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

// Opens read/write; a terminal is made exclusive and raw, and locked, so no
// other opener gets it, root included (errno EBUSY). A file that is no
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
// True once a read or a write on the port failed because its line hung up
// or its device went away (never for a time-out); the port stays open.
bool platSerialLineGone(int32_t port);
// True when a device that went away from this path can come back at it (a
// device node, or a link that is made again); false for a pseudo-terminal's
// own node, whose number goes to the next terminal made, and for a path
// that names nothing.
bool platSerialCanReturn(const char* path);

// What stands at a path meant to be a serial device, as an open would find it.
enum PlatDeviceProblem : int {
  PLAT_DEVICE_OK = 0,
  PLAT_DEVICE_MISSING,
  PLAT_DEVICE_FOLDER,
  PLAT_DEVICE_PLAIN_FILE,
  PLAT_DEVICE_NOT_TERMINAL,
  PLAT_DEVICE_NO_PERMISSION,  // this user may not read and write it
  PLAT_DEVICE_IN_USE,         // another opener holds it
  PLAT_DEVICE_FAILED,         // it cannot be opened for another reason
};
struct PlatDeviceProbe {
  int problem;       // a PlatDeviceProblem
  char group[64];    // the group it belongs to (its number when it has no name)
  bool groupMayUse;  // that group may read and write it
  char reason[128];  // why it cannot be opened (PLAT_DEVICE_FAILED)
};
// Looks at the path and, when it is a device this user may use, opens it
// for a moment to see that it is a terminal nobody holds.
PlatDeviceProbe platSerialProbe(const char* path);
