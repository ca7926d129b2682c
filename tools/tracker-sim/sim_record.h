// The simulated tracker's record: how six words become the 17 bytes the
// device answers a poll with, and the motion it makes by default. Kept
// header-only and free of I/O so tests can check it directly.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "driver/scaling.h"

namespace trackersim {

constexpr size_t SIM_RECORD_SIZE = TRACKER_RECORD_SIZE;
constexpr size_t SIM_WORDS = TRACKER_WORD_COUNT;
constexpr size_t SIM_FIRST_WORD = TRACKER_HEADER_SIZE;
constexpr uint8_t SIM_HEADER_MARK_0 = 0xA5;
constexpr uint8_t SIM_HEADER_MARK_1 = 0x5A;
// Records per turn of the default motion: a multiple of 4 and of 6 so each
// word meets its peaks exactly.
constexpr uint64_t SIM_MOTION_PERIOD = 360;

// Header: two mark bytes and the low byte of the record number. Words:
// little-endian two's complement. Trailer: the 16-bit sum of the twelve word
// bytes, low byte first.
inline void simEncodeRecord(const int16_t words[SIM_WORDS], uint8_t sequence,
                            uint8_t out[SIM_RECORD_SIZE]) {
  out[0] = SIM_HEADER_MARK_0;
  out[1] = SIM_HEADER_MARK_1;
  out[2] = sequence;
  uint16_t sum = 0;
  for (size_t i = 0; i < SIM_WORDS; ++i) {
    const auto bits = static_cast<uint16_t>(words[i]);
    uint8_t* word = out + SIM_FIRST_WORD + 2 * i;
    word[0] = static_cast<uint8_t>(bits & 0xFFu);
    word[1] = static_cast<uint8_t>(bits >> 8);
    sum = static_cast<uint16_t>(sum + word[0] + word[1]);
  }
  uint8_t* trailer = out + SIM_FIRST_WORD + 2 * SIM_WORDS;
  trailer[0] = static_cast<uint8_t>(sum & 0xFFu);
  trailer[1] = static_cast<uint8_t>(sum >> 8);
}

// One point of a sine over the whole signed 16-bit range: 1 gives 32767,
// -1 gives -32768.
inline int16_t simFullRange(double s) {
  return static_cast<int16_t>(std::lround(32767.5 * s - 0.5));
}

// The default motion: six sines a sixth of a turn apart, one turn every
// SIM_MOTION_PERIOD records.
inline void simMotionWords(uint64_t record, int16_t words[SIM_WORDS]) {
  const double step = 2.0 * std::numbers::pi / static_cast<double>(SIM_MOTION_PERIOD);
  const uint64_t phase = record % SIM_MOTION_PERIOD;
  for (size_t i = 0; i < SIM_WORDS; ++i) {
    const double angle = step * static_cast<double>(phase) + static_cast<double>(i) * std::numbers::pi / 3.0;
    words[i] = simFullRange(std::sin(angle));
  }
}

}  // namespace trackersim
