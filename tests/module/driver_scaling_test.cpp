// Record words and their scaling to DOF values, and the simulated device's
// record encoding, checked against values worked out independently.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>

#include "driver/tracker_main.h"
#include "tools/tracker-sim/sim_record.h"

namespace {

// Checks the path from a record's bytes to DOF values: two bytes make a signed word, and a word
// times the position or angle factor makes a float. The simulated device is then checked from the
// other side, by encoding words into a record and reading them back with the driver's own
// function. Floats are compared by their bits, because the results must be exact and not merely
// close.
TEST(DriverScaling, FactorsHaveTheirExactBits) {
  EXPECT_EQ(std::bit_cast<uint32_t>(trackerPositionScale()), 0x3B02F6C9u);
  EXPECT_EQ(std::bit_cast<uint32_t>(trackerAngleScale()), 0x3BE52FDEu);
}

// The pair 0x01, 0x02 gives 0x0201, which fixes the low byte as the first. The pair 0x00, 0x80
// gives 0x8000, which must come out as -32768 and not 32768.
TEST(DriverScaling, WordsAreLittleEndianAndSignExtended) {
  struct Case {
    uint8_t low, high;
    int16_t word;
  };
  const Case cases[] = {{0xFF, 0x7F, 32767}, {0x00, 0x80, -32768}, {0xFF, 0xFF, -1},
                        {0x64, 0x00, 100},   {0x01, 0x02, 0x0201}, {0x00, 0x00, 0}};
  for (const Case& c : cases) {
    // The casts print the bytes as numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(trackerWord(c.low, c.high), c.word) << int(c.low) << "," << int(c.high);
  }
}

// Expected results: the exact product rounded once to single precision,
// given by their bits.
TEST(DriverScaling, ProductsAreRoundedOnceToSinglePrecision) {
  struct Case {
    int16_t word;
    bool angle;
    uint32_t bits;
  };
  // Some rows can be checked by hand. Multiplying by -32768, a power of two, changes only sign and
  // exponent, so 0x3B02F6C9 becomes 0xC282F6C9 with the same fraction bits. Doubling the word from
  // 100 to 200 raises the exponent by one, 0x3F33... to 0x3FB3.... The product with 32767 does not
  // fit a float's 24 bits in general, so a second rounding could show there. Zero must be plus
  // zero, which a plain float comparison would not tell from minus zero.
  const Case cases[] = {{32767, false, 0x4282F5C3u},  {-32768, false, 0xC282F6C9u},
                        {32767, true, 0x43652E14u},   {-32768, true, 0xC3652FDEu},
                        {100, true, 0x3F330D65u},     {200, true, 0x3FB30D65u},
                        {12345, false, 0x41C55B75u},  {1, false, 0x3B02F6C9u},
                        {-1, true, 0xBBE52FDEu},      {0, true, 0x00000000u}};
  for (const Case& c : cases) {
    const float factor = c.angle ? trackerAngleScale() : trackerPositionScale();
    EXPECT_EQ(std::bit_cast<uint32_t>(trackerScale(c.word, factor)), c.bits) << c.word;
  }
}

TEST(DriverScaling, WordsFourAndFiveGoCrosswise) {
  // The fourth and fifth words differ, 100 and 200, so a missing swap changes both results. The
  // first three words take the position factor and the last three the angle factor.
  const int16_t words[TRACKER_WORD_COUNT] = {32767, -32768, 1, 100, 200, -1};
  float dofs[TRACKER_WORD_COUNT];
  trackerDofValues(words, dofs);
  EXPECT_EQ(std::bit_cast<uint32_t>(dofs[0]), 0x4282F5C3u);
  EXPECT_EQ(std::bit_cast<uint32_t>(dofs[1]), 0xC282F6C9u);
  EXPECT_EQ(std::bit_cast<uint32_t>(dofs[2]), 0x3B02F6C9u);
  EXPECT_EQ(std::bit_cast<uint32_t>(dofs[3]), 0x3FB30D65u);  // word 5 = 200
  EXPECT_EQ(std::bit_cast<uint32_t>(dofs[4]), 0x3F330D65u);  // word 4 = 100
  EXPECT_EQ(std::bit_cast<uint32_t>(dofs[5]), 0xBBE52FDEu);
}

TEST(TrackerSimRecord, EncodesHeaderWordsAndTrailer) {
  // The extremes and -1 put the bytes 0x7F, 0x80 and 0xFF into the record, so a wrong byte order
  // or a lost sign shows up.
  const int16_t words[trackersim::SIM_WORDS] = {32767, -32768, 0, 100, 200, -1};
  uint8_t record[trackersim::SIM_RECORD_SIZE];
  trackersim::simEncodeRecord(words, 7, record);
  const uint8_t expected[] = {0xA5, 0x5A, 0x07, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00,
                              0x64, 0x00, 0xC8, 0x00, 0xFF, 0xFF, 0x28, 0x05};
  for (size_t i = 0; i < sizeof expected; ++i) EXPECT_EQ(record[i], expected[i]) << "byte " << i;
  // The driver reads back exactly the words the device sent.
  for (size_t i = 0; i < trackersim::SIM_WORDS; ++i) {
    // Three bytes come before the words, so word i has its low byte at 3 + 2i and its high byte
    // right after it.
    EXPECT_EQ(trackerWord(record[3 + 2 * i], record[4 + 2 * i]), words[i]);
  }
}

TEST(TrackerSimRecord, MotionCoversTheWholeSignedRangeOfEveryWord) {
  int16_t lowest[trackersim::SIM_WORDS];
  int16_t highest[trackersim::SIM_WORDS];
  // The range check alone would accept a motion that jumps between the two extremes. Counting
  // distinct values rules that out, and the limit of 150 leaves room for the values a sine repeats
  // on its way up and down.
  std::set<int16_t> firstWordValues;
  // Starting from zero is enough, since the extremes expected lie on either side of it; a word
  // that does not move stays at 0 and fails both checks.
  for (size_t i = 0; i < trackersim::SIM_WORDS; ++i) lowest[i] = highest[i] = 0;
  for (uint64_t record = 0; record < trackersim::SIM_MOTION_PERIOD; ++record) {
    int16_t words[trackersim::SIM_WORDS];
    trackersim::simMotionWords(record, words);
    firstWordValues.insert(words[0]);
    for (size_t i = 0; i < trackersim::SIM_WORDS; ++i) {
      if (words[i] < lowest[i]) lowest[i] = words[i];
      if (words[i] > highest[i]) highest[i] = words[i];
    }
  }
  for (size_t i = 0; i < trackersim::SIM_WORDS; ++i) {
    EXPECT_EQ(lowest[i], -32768) << "word " << i;
    EXPECT_EQ(highest[i], 32767) << "word " << i;
  }
  // It moves smoothly: a sine sampled 360 times takes many distinct values.
  EXPECT_GT(firstWordValues.size(), 150u);
}

}  // namespace
