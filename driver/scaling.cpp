// The tracker's words and their scaling into DOF values.
#include "driver/scaling.h"

#include <bit>

namespace {

constexpr uint32_t POSITION_SCALE_BITS = 0x3B02F6C9u;  // 0.0019983521
constexpr uint32_t ANGLE_SCALE_BITS = 0x3BE52FDEu;     // 0.0069942316

}  // namespace

int16_t trackerWord(uint8_t low, uint8_t high) {
  return static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
}

float trackerScale(int16_t word, float factor) {
  // An int16 times a 24-bit mantissa fits a double exactly; one rounding.
  return static_cast<float>(static_cast<double>(word) * static_cast<double>(factor));
}

float trackerPositionScale() { return std::bit_cast<float>(POSITION_SCALE_BITS); }
float trackerAngleScale() { return std::bit_cast<float>(ANGLE_SCALE_BITS); }

void trackerDofValues(const int16_t words[TRACKER_WORD_COUNT], float dofs[TRACKER_WORD_COUNT]) {
  const float position = trackerPositionScale();
  const float angle = trackerAngleScale();
  dofs[0] = trackerScale(words[0], position);
  dofs[1] = trackerScale(words[1], position);
  dofs[2] = trackerScale(words[2], position);
  dofs[3] = trackerScale(words[4], angle);
  dofs[4] = trackerScale(words[3], angle);
  dofs[5] = trackerScale(words[5], angle);
}
