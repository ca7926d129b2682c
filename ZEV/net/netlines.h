// Lines a peer can make the network link print over and over (a refused
// connecter, a frame without a meaning): the first few are printed as they
// come, later ones are counted and told once a second, so no peer fills
// stderr and none goes unseen.
#pragma once

#include <cstdint>

constexpr int NET_LINES_SHOWN = 10;  // printed as they come, per kind of line

struct RepeatedLine {
  int shown = 0;            // lines printed as they came
  long held = 0;            // lines counted since the last one printed
  int64_t lastPrintNs = 0;  // when the last one was printed (monotonic)
};

// Prints the line (printf format, ending in "\n") the first few times; a
// later one is printed only when a second has passed since the last print,
// followed by how many were held back meanwhile:
// "Got an invalid 6 (and 312 more like it)\n". stderr, flushed.
void driverRepeatableLine(RepeatedLine& kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
