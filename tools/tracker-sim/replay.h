// What --replay plays: rows of six device words, read from a words file
// (six words a line) or turned back into words from a take file or a
// buffered-data file, with the times they were recorded at.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trackersim {

using Words = std::array<int16_t, 6>;

struct Replay {
  std::vector<Words> rows;
  std::vector<double> times;  // seconds, one a row, non-decreasing; empty for a words file
};

// Reads FILE; nothing, with `problem` set ("FILE:3: ..." or "FILE: line 12: ..."), when it
// cannot be played.
std::optional<Replay> loadReplay(const std::string& path, std::string& problem);

// The word the driver scales to `value` with `factor`: the nearest word,
// clamped to -32768..32767; a value that is not a number gives 0.
int16_t simWordOf(float value, float factor);

// The six words whose scaling gives these DOF values (words 4 and 5 come from
// DOFs 4 and 3, crosswise, as the driver assigns them).
Words simWordsOfDofs(const std::array<float, 6>& dofs);

// The row to send at `elapsed` seconds after the first poll: the last one
// recorded at or before that point of the take, which starts over after its
// last row (one mean row step later).
std::size_t simRowAt(const Replay& replay, double elapsed);

}  // namespace trackersim
