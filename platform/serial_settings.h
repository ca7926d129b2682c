// The serial port's settings record and its text forms: the settings text
// ("baud=9600 parity=N data=8 stop=1") and the port names ("COM1:"). Plain
// text rules that know no operating system, so they are tested and fuzzed
// without a port; platform/serial.h applies the record to a line.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatSerialState {
  int32_t baud;
  int32_t dataBits;
  int32_t parity;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int32_t stopBits;     // 0 one, 1 one and a half, 2 two
  int32_t parityCheck;  // 1 when parity checking is on
  int32_t ctsFlow;      // 1 when CTS output flow control is on
  int32_t rtsHandshake; // 1 when RTS is in handshake mode
};

// Applies a settings text ("baud=9600 parity=N data=8 stop=1", "baud=%d")
// over a state; false for a malformed text.
bool platSerialBuildState(const char* settings, PlatSerialState* state);
// "COM1:", "COM1" and "\\.\COM1" name $OV_COM1, else /dev/ttyS0 (COMn alike);
// any other name is a path.
bool platSerialDeviceName(const char* name, char* out, size_t size);
