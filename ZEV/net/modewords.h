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
