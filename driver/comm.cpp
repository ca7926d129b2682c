// Serial-port library over the platform's serial functions.
#include "driver/comm.h"

#include <cstdio>

#include "ZEV/zev.h"
#include "platform/platform.h"

namespace {


constexpr const char* COMM_DEFAULT_SETTINGS = "baud=9600 parity=N data=8 stop=1";
constexpr PlatSerialTimeouts COMM_DEFAULT_TIMEOUTS = {1, 0, 200, 2, 1500};

// Library messages are seen at once, whatever the buffering of stderr.
void commMessage(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// The format must hold exactly one %s, which is why openPort passes its fixed messages as the
// argument of "%s".
void commMessageWith(const char* format, const char* argument) {
  std::fprintf(stderr, format, argument);
  std::fflush(stderr);
}

struct BaudBit {
  int32_t rate;
  uint32_t bit;
};

// 134.5 has a bit of its own, which no integer rate matches.
constexpr BaudBit COMM_BAUD_BITS[] = {
    {75, PLAT_BAUD_075},       {110, PLAT_BAUD_110},       {150, PLAT_BAUD_150},
    {300, PLAT_BAUD_300},      {600, PLAT_BAUD_600},       {1200, PLAT_BAUD_1200},
    {1800, PLAT_BAUD_1800},    {2400, PLAT_BAUD_2400},     {4800, PLAT_BAUD_4800},
    {7200, PLAT_BAUD_7200},    {9600, PLAT_BAUD_9600},     {14400, PLAT_BAUD_14400},
    {19200, PLAT_BAUD_19200},  {38400, PLAT_BAUD_38400},   {56000, PLAT_BAUD_56K},
    {57600, PLAT_BAUD_57600},  {115200, PLAT_BAUD_115200}, {128000, PLAT_BAUD_128K},
};

// Checking that is off wins over the stored parity: a state with parity 2 and parityCheck 0
// reports 0.
int32_t commParity(const PlatSerialState& state) {
  if (state.parityCheck == 0) return 0;
  return (state.parity == 1 || state.parity == 2) ? state.parity : 0;
}

int32_t commStopBits(int32_t platStopBits) {
  switch (platStopBits) {
    case 0: return 1;
    case 2: return 2;
    default: return 0;  // one and a half
  }
}

// With both totals zero, the interval decides between returning at once and waiting without limit.
// Otherwise only the constant is reported, without the per-byte multiplier.
int32_t commReadTimeout(const PlatSerialTimeouts& timeouts) {
  if (timeouts.readTotalMultiplier == 0 && timeouts.readTotalConstant == 0) {
    return timeouts.readInterval == PLAT_MAXDWORD ? 0 : -1;
  }
  return static_cast<int32_t>(timeouts.readTotalConstant);
}

// The open of commOpen; a quiet one says nothing, for a device that is
// tried again and again while it is away.
int openPort(int32_t* port, const char* name, bool quiet) {
  // Gives every failure the same exit: the message unless quiet, then 0. The port is set to
  // COMM_NO_PORT before the first check, so a failed open never leaves an old handle with the
  // caller.
  const auto fail = [quiet](const char* format, const char* argument) {
    if (!quiet) commMessageWith(format, argument);
    return 0;
  };
  *port = COMM_NO_PORT;
  char path[4096];
  if (!platSerialDeviceName(name, path, sizeof path)) return fail("device %s doesn't exist\n", name);
  // Mode 0 asks only whether the path exists and mode 6 asks for reading and writing, so a missing
  // device and a forbidden one get different messages.
  if (platAccess(path, 0) != 0) return fail("device %s doesn't exist\n", path);
  if (platAccess(path, 6) != 0) return fail("access permission problem on device %s\n", path);
  int32_t handle = platSerialOpen(path);
  if (handle == PLAT_INVALID_HANDLE) return fail("can't open %s\n", path);
  PlatSerialState state{};
  // From here to the end the handle is open and known only to this function, so each failing step
  // must close it before returning.
  if (!platSerialGetState(handle, &state)) {
    platSerialClose(handle);
    return fail("%s", "GetCommState() failed\n");
  }
  if (!platSerialBuildState(COMM_DEFAULT_SETTINGS, &state)) {
    platSerialClose(handle);
    return fail("%s", "Couldn't setup new port parameter block.\n");
  }
  if (!platSerialSetState(handle, &state)) {
    platSerialClose(handle);
    return fail("Couldn't set port parameters for %s\n", path);
  }
  // A port that keeps its old time-outs still works; reads are merely timed differently.
  (void)platSerialSetTimeouts(handle, &COMM_DEFAULT_TIMEOUTS);
  *port = handle;
  return 1;
}

}  // namespace

int commOpen(int32_t* port, const char* name) { return openPort(port, name, false); }

int commReopen(int32_t* port, const char* name) { return openPort(port, name, true); }

// A rate missing from the table counts as unsupported whatever bits are set; 9600 is supported
// only when its own bit, PLAT_BAUD_9600, is in the mask.
int commBaudSupported(const CommProperties* properties, int32_t rate) {
  if (properties == nullptr) return 0;
  for (const BaudBit& entry : COMM_BAUD_BITS) {
    if (entry.rate == rate) return (properties->settableBaud & entry.bit) != 0 ? 1 : 0;
  }
  return 0;
}

// Nothing reaches the port before platSerialSetState, so a rejected rate or a failed query leaves
// the line as it was.
int commSetBaud(int32_t port, int32_t rate) {
  if (port == COMM_NO_PORT) {
    commMessage("Invalid handle\n");
    return 0;
  }
  CommProperties properties{};
  if (!platSerialSettableBauds(port, &properties.settableBaud)) {
    commMessage("GetCommProperties() failed\n");
    return 0;
  }
  if (commBaudSupported(&properties, rate) == 0) {
    commMessage("Baudrate not supported. \n");
    return 0;
  }
  // The new rate is built onto the port's current state, since the text names nothing but the
  // baud, such as "baud=9600".
  PlatSerialState state{};
  if (!platSerialGetState(port, &state)) {
    commMessage("GetCommState() failed\n");
    return 0;
  }
  char settings[32];
  std::snprintf(settings, sizeof settings, "baud=%d", static_cast<int>(rate));
  if (!platSerialBuildState(settings, &state)) {
    commMessage("Couldn't setup new port parameter block.\n");
    return 0;
  }
  if (!platSerialSetState(port, &state)) {
    commMessage("Couldn't set port parameters\n");
    return 0;
  }
  return 1;
}

// Both queries must succeed before params is written, so on failure the caller's struct is
// unchanged.
int commGetParams(int32_t port, PortParams* params) {
  if (params == nullptr) {
    ov_commSetError(ERROR_COMM_NO_PARAMS, ERROR_FLAGS_SYSTEM);
    return 0;
  }
  PlatSerialState state{};
  if (!platSerialGetState(port, &state)) {
    commMessage("GetCommState() failed\n");
    return 0;
  }
  PlatSerialTimeouts timeouts{};
  if (!platSerialGetTimeouts(port, &timeouts)) {
    commMessage("GetCommTimeouts() failed\n");
    return 0;
  }
  *params = commParamsOf(state, timeouts);
  return 1;
}

PortParams commParamsOf(const PlatSerialState& state, const PlatSerialTimeouts& timeouts) {
  PortParams params{};
  params.baud = state.baud;
  params.dataBits = state.dataBits;
  params.parity = commParity(state);
  params.stopBits = commStopBits(state.stopBits);
  params.flow = (state.ctsFlow != 0 || state.rtsHandshake != 0) ? 1 : 0;
  params.readTimeout = commReadTimeout(timeouts);
  return params;
}

// Each read call uses up one try, even when it brings no bytes. With count 3 and tries 4, reads of
// 1, 0 and 2 bytes succeed on the third call. Running out of tries returns 0 without setting an
// error, unlike a failed read, and the bytes already received stay in the buffer.
int commRead(int32_t port, void* buffer, int32_t count, int32_t tries) {
  if (count <= 0) return 1;
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  const auto wanted = static_cast<size_t>(count);
  while (got < wanted && tries > 0) {
    size_t received = 0;
    if (!platSerialRead(port, bytes + got, wanted - got, &received)) {
      ov_commSetError(ERROR_COMM_READ, ERROR_FLAGS_SYSTEM);
      return 0;
    }
    got += received;
    --tries;
  }
  return got == wanted ? 1 : 0;
}

int commWrite(int32_t port, const void* buffer, int32_t count) {
  size_t written = 0;
  // A negative count becomes 0 here; cast directly to size_t it would turn into a huge length.
  const size_t wanted = count > 0 ? static_cast<size_t>(count) : 0;
  // A short write counts as a failure and the remainder is not sent again.
  if (!platSerialWrite(port, buffer, wanted, &written) || written != wanted) {
    ov_commSetError(ERROR_COMM_WRITE, ERROR_FLAGS_SYSTEM);
    return 0;
  }
  return 1;
}

// No port is not a gone line. The driver's dropGoneLine relies on this: once it has dropped a
// line, later failed cycles neither close it again nor restart the wait before the next reopen.
bool commLineGone(int32_t port) { return port != COMM_NO_PORT && platSerialLineGone(port); }

// The handle comes by value, so a caller that goes on must set its own copy to COMM_NO_PORT.
void commClose(int32_t port) {
  if (port != COMM_NO_PORT) platSerialClose(port);
}
