// The rows the soak run's simulator plays: each row's six device words are a
// known function of its number, so every value a host receives names the
// record it came from, or shows that it is no record the simulator sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tools/tracker-sim/replay.h"

namespace soak {

// Rows in the replay file; the simulator starts over after the last one, so
// record numbers compare modulo this (at 60 cycles a second, 36 minutes).
constexpr uint32_t SOAK_ROWS = 1u << 17;

// Word 0 carries the low 15 bits of the number, word 1 the rest; words 2-5
// are a scramble of it, so values mixed from two records, or damaged on the
// way, match no row.
trackersim::Words rowWords(uint32_t row);

// The row whose words these are, or nothing.
std::optional<uint32_t> rowOfWords(const trackersim::Words& words);

// The row whose scaled DOF values these are, or nothing.
std::optional<uint32_t> rowOfDofs(const std::array<float, 6>& dofs);

// How far row `to` lies after row `from`, counting modulo SOAK_ROWS.
uint32_t rowsAfter(uint32_t from, uint32_t to);

}  // namespace soak
