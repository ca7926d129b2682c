// The serial-port library of the tracker driver: open and configure a port,
// change its rate, report its settings, and move byte counts with the port's
// read and write time-outs. Messages go to stderr, flushed after each one;
// failures the host must learn of go through ov_commSetError.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// A port handle; COMM_NO_PORT when none is open.
constexpr int32_t COMM_NO_PORT = PLAT_INVALID_HANDLE;

// The port settings as commGetParams reports them.
struct PortParams {
  int32_t baud;        // bits per second
  int32_t dataBits;    // bits per character
  int32_t parity;      // 0 none (also when checking is off, mark or space), 1 odd, 2 even
  int32_t stopBits;    // 1 one, 2 two, 0 one and a half
  int32_t flow;        // 1 when CTS output flow or RTS handshake is on
  int32_t readTimeout; // total read time-out constant in ms; 0 reads return at once, -1 wait without limit
};

// What the port says it can do: the settable-rate bits.
struct CommProperties {
  uint32_t settableBaud;
};

// Opens the device and applies 9600 8N1 and the default time-outs.
// 1 with *port set, or 0 with *port set to COMM_NO_PORT.
int commOpen(int32_t* port, const char* name);
// The same open and settings without a word: for a device that went away
// and is tried again.
int commReopen(int32_t* port, const char* name);
// 1 when the rate was set; 0 leaves the port at its previous settings.
int commSetBaud(int32_t port, int32_t rate);
// 1 when the properties list the rate as settable.
int commBaudSupported(const CommProperties* properties, int32_t rate);
int commGetParams(int32_t port, PortParams* params);
// The PortParams that a port's state and time-outs come to.
PortParams commParamsOf(const PlatSerialState& state, const PlatSerialTimeouts& timeouts);
// Reads count bytes with at most tries read calls; 1 when all arrived.
int commRead(int32_t port, void* buffer, int32_t count, int32_t tries);
// One write; 1 when all count bytes were written.
int commWrite(int32_t port, const void* buffer, int32_t count);
// True once the port's line hung up or its device went away (a read or a
// write failed for that reason, not for a time-out).
bool commLineGone(int32_t port);
void commClose(int32_t port);
