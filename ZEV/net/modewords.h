// The words of a network mode's arguments (kit.modeArgs). A word that does
// not fit its bound, or a number outside the int range, is refused, never
// cut, so a mode never runs on half a name.
#pragma once

#include <cstddef>

struct ModeWord {
  char* text;    // receives a text word of at most size - 1 characters; null for a number
  size_t size;
  int* number;   // receives a whole decimal number within int, for a number word
};

// Reads blank-separated (space, tab) words in order; returns how many
// converted. Reading stops at the first word that is missing, longer than
// its bound, or not a whole number where one is wanted.
int driverReadModeWords(const char* modeArgs, const ModeWord* words, int count);

// Skips white space, then reads one word into field (size bytes with its
// NUL), as "%s" reads it. On success *rest (when given) points past the word.
bool driverScanWord(const char* text, char* field, size_t size, const char** rest);

// Skips white space, then reads an optionally signed decimal number as "%d"
// reads it; what follows its digits is left for the next read. On success
// *rest (when given) points past the digits.
bool driverScanInt(const char* text, int* value, const char** rest);
