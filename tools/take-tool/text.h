// Header texts as they can go into an XML or JSON document.
#pragma once

#include <cstddef>
#include <string>

namespace taketool {

// The length of the UTF-8 sequence that begins at text[i] (a byte of 0x80
// or more), or 0 when no whole sequence begins there.
inline std::size_t utf8Length(const std::string& text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  bool valid = length > 0 && c < 0xf5 && i + length <= text.size();
  for (std::size_t k = 1; valid && k < length; ++k) {
    valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
  }
  return valid ? length : 0;
}

}  // namespace taketool
