// The tracker's record of six signed 16-bit words and their scaling into the
// six DOF values (scaling.cpp), and the commands that ask for them: the
// driver's acquisition, the simulator and its replay, channel-host's probe
// and the soak checker all use this same layout, commands and factors.
#pragma once

#include <cstdint>

constexpr int TRACKER_WORD_COUNT = 6;

// The device's record, as the driver reads it and the simulator writes it:
// a header, the six words of two bytes each (low byte first), a trailer.
constexpr int TRACKER_HEADER_SIZE = 3;
constexpr int TRACKER_TRAILER_SIZE = 2;
constexpr int TRACKER_RECORD_SIZE = TRACKER_HEADER_SIZE + 2 * TRACKER_WORD_COUNT + TRACKER_TRAILER_SIZE;
static_assert(TRACKER_RECORD_SIZE == 17);

// The device's command letters, each sent as one byte: the driver keeps
// them in a table of six; it starts the device with 'f' and 'c' from the
// table and then 'K', and polls each record with 'P'.
constexpr char TRACKER_COMMANDS[6] = {'f', 'F', 'C', 'c', 'S', 'P'};
constexpr int TRACKER_CMD_LOWER_F = 0;
constexpr int TRACKER_CMD_LOWER_C = 3;
constexpr int TRACKER_CMD_POLL = 5;
constexpr char TRACKER_START_K = 'K';
// The device's line: 9600 baud, eight data bits, no parity, one stop bit.
constexpr int32_t TRACKER_BAUD = 9600;

// A signed 16-bit word from its two bytes, low byte first.
int16_t trackerWord(uint8_t low, uint8_t high);
// The word times the single-precision factor, formed exactly and narrowed once.
float trackerScale(int16_t word, float factor);
// The six DOF values of the six words (words 4 and 5 go to DOFs 4 and 3).
void trackerDofValues(const int16_t words[TRACKER_WORD_COUNT], float dofs[TRACKER_WORD_COUNT]);
float trackerPositionScale();
float trackerAngleScale();
