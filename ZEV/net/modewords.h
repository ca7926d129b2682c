// Reading the words of a network mode's arguments (kit.modeArgs): a word
// as "%s" reads it and a number as "%d" reads it, but a word longer than
// its field or a number outside the int range does not convert: it is
// refused, never cut.
#pragma once

#include <cstddef>

// Skips blanks, then reads one word into field (size bytes with its NUL).
// On success *rest (when given) points past the word.
bool driverScanWord(const char* text, char* field, size_t size, const char** rest);

// Skips blanks, then reads an optionally signed decimal number; what follows
// its digits is left for the next read. On success *rest (when given)
// points past the digits.
bool driverScanInt(const char* text, int* value, const char** rest);
