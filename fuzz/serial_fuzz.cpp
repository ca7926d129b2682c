// The serial settings text over any input: a text that is taken leaves
// every field in its range, and one that is refused changes nothing. The
// device-name rules ("COMn", "\\.\COMn") see the same text.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/serial_settings.h"

namespace {

// A state no text can produce, so any change is seen.
constexpr PlatSerialState kBefore = {-7, -7, -7, -7, -7, -7, -7};

bool inRange(const PlatSerialState& s) {
  const bool baud = s.baud >= 1 || s.baud == kBefore.baud;
  const bool data = (s.dataBits >= 5 && s.dataBits <= 8) || s.dataBits == kBefore.dataBits;
  const bool parity = (s.parity >= 0 && s.parity <= 4) || s.parity == kBefore.parity;
  const bool stop = (s.stopBits >= 0 && s.stopBits <= 2) || s.stopBits == kBefore.stopBits;
  // A parity setting always sets the check with it.
  const bool check = s.parity == kBefore.parity ? s.parityCheck == kBefore.parityCheck
                                                : s.parityCheck == (s.parity != 0 ? 1 : 0);
  return baud && data && parity && stop && check && s.ctsFlow == kBefore.ctsFlow &&
         s.rtsHandshake == kBefore.rtsHandshake;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string settings = fuzzsupport::text(data, size);
  PlatSerialState state = kBefore;
  if (platSerialBuildState(settings.c_str(), &state)) {
    if (!inRange(state)) std::abort();
  } else if (std::memcmp(&state, &kBefore, sizeof state) != 0) {
    std::abort();
  }
  char device[64];
  platSerialDeviceName(settings.c_str(), device, sizeof device);
  return 0;
}
