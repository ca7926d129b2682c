// Reading a network mode's argument words.
#include "ZEV/net/modewords.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool readNumber(const char* word, size_t length, int* number) {
  char digits[16];
  // Leaves room for the NUL, so a number has at most 15 characters, sign and leading zeros
  // included.
  if (length >= sizeof digits) return false;
  std::memcpy(digits, word, length);
  digits[length] = '\0';
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(digits, &end, 10);
  // end must lie just past the word, which refuses 80x; errno catches a value beyond long, and the
  // int limits matter where long is wider.
  if (end != digits + length || errno != 0 || value < INT_MIN || value > INT_MAX) return false;
  *number = static_cast<int>(value);
  return true;
}

bool readWord(const char* word, size_t length, const ModeWord& into) {
  if (into.text == nullptr) return readNumber(word, length, into.number);
  if (length >= into.size) return false;
  std::memcpy(into.text, word, length);
  into.text[length] = '\0';
  return true;
}

}  // namespace

int driverReadModeWords(const char* modeArgs, const ModeWord* words, int count) {
  const char* next = modeArgs;
  for (int i = 0; i < count; ++i) {
    while (isBlank(*next)) ++next;
    size_t length = 0;
    while (next[length] != '\0' && !isBlank(next[length])) ++length;
    // Words before i are already stored when a later one fails: for "host 80x" the text is written
    // and 1 returned.
    if (length == 0 || !readWord(next, length, words[i])) return i;
    next += length;
  }
  return count;
}
