// The tracker driver's entry point and acquisition loop.
#pragma once

#include <cstdint>

// Runs the driver: 0 after a normal end, 1 when start-up failed.
int trackerMain(int argc, char** argv);

// Bytes of one device record and where its six words start.
constexpr int TRACKER_RECORD_SIZE = 17;
constexpr int TRACKER_HEADER_SIZE = 3;
constexpr int TRACKER_WORD_COUNT = 6;
constexpr int TRACKER_TRAILER_SIZE = 2;

// A signed 16-bit word from its two bytes, low byte first.
int16_t trackerWord(uint8_t low, uint8_t high);
// The word times the single-precision factor, formed exactly and narrowed once.
float trackerScale(int16_t word, float factor);
// The six DOF values of the six words (words 4 and 5 go to DOFs 4 and 3).
void trackerDofValues(const int16_t words[TRACKER_WORD_COUNT], float dofs[TRACKER_WORD_COUNT]);
float trackerPositionScale();
float trackerAngleScale();
