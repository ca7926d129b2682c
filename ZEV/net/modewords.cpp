// Reading a network mode's argument words.
#include "ZEV/net/modewords.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const char* skipBlanks(const char* text) {
  while (*text != '\0' && isBlank(*text)) ++text;
  return text;
}

bool readNumber(const char* word, size_t length, int* number) {
  char digits[16];
  if (length >= sizeof digits) return false;
  std::memcpy(digits, word, length);
  digits[length] = '\0';
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(digits, &end, 10);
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
    next = skipBlanks(next);
    size_t length = 0;
    while (next[length] != '\0' && !isBlank(next[length])) ++length;
    if (length == 0 || !readWord(next, length, words[i])) return i;
    next += length;
  }
  return count;
}

bool driverScanWord(const char* text, char* field, size_t size, const char** rest) {
  if (text == nullptr || size == 0) return false;
  text = skipBlanks(text);
  size_t length = 0;
  while (text[length] != '\0' && !isBlank(text[length])) ++length;
  if (length == 0 || length >= size) return false;
  std::memcpy(field, text, length);
  field[length] = '\0';
  if (rest != nullptr) *rest = text + length;
  return true;
}

bool driverScanInt(const char* text, int* value, const char** rest) {
  if (text == nullptr) return false;
  text = skipBlanks(text);
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (std::isdigit(static_cast<unsigned char>(*text)) == 0) return false;
  // Stops once past the int range, so a long run of digits cannot overflow.
  long long magnitude = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)) != 0; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (!negative && magnitude > INT_MAX) return false;
  *value = static_cast<int>(negative ? -magnitude : magnitude);
  if (rest != nullptr) *rest = text;
  return true;
}
