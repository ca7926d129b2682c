// The serial settings text and the port names: text rules only, apart
// from the termios code that applies a state to a line.
#include "platform/serial_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads a settings text such as "baud=9600 parity=e" into a PlatSerialState, and turns port names
// into device paths. platSerialBuildState splits the text into words and applySetting picks the
// parser for each key; platSerialDeviceName relies on comNumber to recognise a COM name. Both
// public calls report failure through errno and share no state.
bool equalsIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only the first text is folded, so b has to be given in lower case.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool parseDecimal(const std::string& text, int32_t low, int32_t high, int32_t* value) {
  // Ten digits are enough for INT32_MAX and cannot overflow the 64-bit sum; the range check then
  // rejects what is too large.
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool parseParity(const std::string& text, int32_t* parity) {
  if (text.size() != 1) return false;
  const char* letters = "noems";  // none, odd, even, mark, space
  const char* at = std::strchr(letters, std::tolower(static_cast<unsigned char>(text[0])));
  // strchr also finds the terminator when asked for a zero character, which is no parity letter.
  // The result is the position: "E" gives 2.
  if (at == nullptr || *at == '\0') return false;
  *parity = static_cast<int32_t>(at - letters);
  return true;
}

// Stores a code, not the number of bits: 0, 1 and 2 stand for 1, 1.5 and 2 stop bits.
bool parseStop(const std::string& text, int32_t* stopBits) {
  if (text == "1") {
    *stopBits = 0;
  } else if (text == "1.5") {
    *stopBits = 1;
  } else if (text == "2") {
    *stopBits = 2;
  } else {
    return false;
  }
  return true;
}

bool applySetting(const std::string& key, const std::string& value, PlatSerialState* state) {
  if (equalsIgnoringCase(key, "baud")) return parseDecimal(value, 1, INT32_MAX, &state->baud);
  if (equalsIgnoringCase(key, "data")) return parseDecimal(value, 5, 8, &state->dataBits);
  if (equalsIgnoringCase(key, "stop")) return parseStop(value, &state->stopBits);
  if (equalsIgnoringCase(key, "parity")) {
    if (!parseParity(value, &state->parity)) return false;
    // Parity checking follows the parity: off for none, on for the others.
    state->parityCheck = state->parity != 0 ? 1 : 0;
    return true;
  }
  return false;
}

// "COMn", "COMn:" or "\\.\COMn" (any case) with n from 1: the number, else 0.
int comNumber(const char* name) {
  std::string text = name;
  if (text.rfind("\\\\.\\", 0) == 0) text.erase(0, 4);
  if (!text.empty() && text.back() == ':') text.pop_back();
  if (text.size() < 4 || !equalsIgnoringCase(text.substr(0, 3), "com")) return 0;
  int32_t number = 0;
  // A leading zero is refused, so "COM0" and "COM01" are not port names; the highest is COM255.
  if (text[3] == '0' || !parseDecimal(text.substr(3), 1, 255, &number)) return 0;
  return number;
}

}  // namespace

bool platSerialBuildState(const char* settings, PlatSerialState* state) {
  if (settings == nullptr || state == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Built on a copy, so a malformed text changes nothing.
  PlatSerialState built = *state;
  const std::string text = settings;
  size_t at = 0;
  int keys = 0;
  for (;;) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    // The last word has no blank after it; min turns the "not found" value into the end of the
    // text.
    const size_t end = std::min(text.find_first_of(" \t", at), text.size());
    const std::string word = text.substr(at, end - at);
    const size_t equals = word.find('=');
    // No blanks may stand around the '=': "baud = 9600" fails at the word "baud". When a key is
    // repeated, the later value wins.
    if (equals == std::string::npos ||
        !applySetting(word.substr(0, equals), word.substr(equals + 1), &built)) {
      errno = EINVAL;
      return false;
    }
    ++keys;
    at = end;
  }
  // An empty or blank text is an error, not a request to change nothing.
  if (keys == 0) {
    errno = EINVAL;
    return false;
  }
  *state = built;
  return true;
}

bool platSerialDeviceName(const char* name, char* out, size_t size) {
  if (name == nullptr || out == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::string device = name;
  if (const int number = comNumber(name); number != 0) {
    // COM3 takes the value of OV_COM3 if that is set, else /dev/ttyS2, as the device numbers start
    // at 0. Any other name passes through unchanged.
    const std::string variable = "OV_COM" + std::to_string(number);
    const char* value = std::getenv(variable.c_str());
    device = value != nullptr ? value : "/dev/ttyS" + std::to_string(number - 1);
  }
  // An equal size fails too, as the terminator needs a byte.
  if (device.size() >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, device.c_str(), device.size() + 1);
  return true;
}
