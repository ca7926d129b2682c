// The words of a network mode's arguments (kit.modeArgs): blank-separated
// texts and whole numbers, each with a bound. A word that does not fit its
// bound is refused, never cut, so a mode never runs on half a name.
#pragma once

#include <cstddef>

struct ModeWord {
  char* text;    // receives a text word of at most size - 1 characters; null for a number
  size_t size;
  int* number;   // receives a whole decimal number within int, for a number word
};

// Reads the words in order; returns how many converted. Reading stops at
// the first word that is missing, longer than its bound, or not a number
// where one is wanted.
int driverReadModeWords(const char* modeArgs, const ModeWord* words, int count);

// Word by word, as "%s" and "%d" read them: skips blanks, then reads one
// word into field (size bytes with its NUL). On success *rest (when given)
// points past the word.
bool driverScanWord(const char* text, char* field, size_t size, const char** rest);

// Skips blanks, then reads an optionally signed decimal number within int;
// what follows its digits is left for the next read. On success *rest (when
// given) points past the digits.
bool driverScanInt(const char* text, int* value, const char** rest);
