// The reader of the driver description file, "<program>.drv" beside the
// program. It prints nothing; failures are reported through ov_commSetError.
#pragma once

#include <cstddef>
#include <cstdio>

// The longest word the reader takes; a longer run of characters is split
// into words of at most this length.
constexpr size_t DRV_MAX_WORD = 99;

// The description file's name for a program path: a final ".exe" of the
// last path component (any case) removed, then ".drv" appended.
bool drvFileName(const char* programPath, char* out, size_t size);
// 1 when the description file was found and carries the header and number.
int drvLoad(const char* programPath);
// The open file positioned after the number, or null (error 15 to 18 reported).
std::FILE* drvOpen(const char* programPath);
// The index of the first of the keywords met (the last one when several
// match), or -1 at the end of the file. Skips comments and quoted texts.
int drvNextKeyword(std::FILE* file, int count, const char* const* keywords);
// Skips up to the first digit, '+', '-' or '.', then reads a number:
// 1 when a number start was found, 0 at the end of the file.
int drvReadNumber(std::FILE* file, float* value);
// Skips the rest of the line, its newline included.
void drvSkipLine(std::FILE* file);
