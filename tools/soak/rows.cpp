// The soak run's replay rows and their decoding.
#include "tools/soak/rows.h"

namespace soak {
namespace {

constexpr uint32_t LOW_BITS = 15;
constexpr uint32_t LOW_MASK = (1u << LOW_BITS) - 1;

int16_t scramble(uint32_t row, uint32_t word) {
  // Knuth's multiplicative hash of (row, word): every bit of the row moves
  // the word's 16 bits.
  const uint32_t mixed = (row * 6u + word) * 2654435761u;
  return static_cast<int16_t>(static_cast<uint16_t>(mixed >> 16));
}

}  // namespace

trackersim::Words rowWords(uint32_t row) {
  trackersim::Words words{};
  words[0] = static_cast<int16_t>(row & LOW_MASK);
  words[1] = static_cast<int16_t>(row >> LOW_BITS);
  for (uint32_t w = 2; w < words.size(); ++w) words[w] = scramble(row, w);
  return words;
}

std::optional<uint32_t> rowOfWords(const trackersim::Words& words) {
  if (words[0] < 0 || words[1] < 0) return std::nullopt;
  const uint32_t row = static_cast<uint32_t>(words[0]) | (static_cast<uint32_t>(words[1]) << LOW_BITS);
  if (row >= SOAK_ROWS || rowWords(row) != words) return std::nullopt;
  return row;
}

std::optional<uint32_t> rowOfDofs(const std::array<float, 6>& dofs) {
  return rowOfWords(trackersim::simWordsOfDofs(dofs));
}

uint32_t rowsAfter(uint32_t from, uint32_t to) { return (to + SOAK_ROWS - from) % SOAK_ROWS; }

}  // namespace soak
