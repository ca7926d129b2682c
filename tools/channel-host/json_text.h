// Text as a JSON string, for every JSON channel-host writes.
#pragma once

#include <string>

namespace chnhost {

// Quoted, with '"' and '\' escaped and control characters left out.
inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

}  // namespace chnhost
