// Lines a peer can repeat: the first few printed, the rest counted.
#include "ZEV/net/netlines.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace {
// Throttles repeated stderr lines through counters kept by the caller for each kind: the first ten
// print at once, later ones at most once a second with the number held back.
constexpr int64_t TELL_EVERY_NS = 1000000000;  // a second between counted lines
constexpr size_t LINE_SIZE = 512;
}  // namespace

void driverRepeatableLine(RepeatedLine& kind, const char* format, ...) {
  const int64_t now = platMonotonicNs();
  const bool asItComes = kind.shown < NET_LINES_SHOWN;
  // No timer runs: held lines are reported only when another call arrives after the second is up.
  if (!asItComes && now - kind.lastPrintNs < TELL_EVERY_NS) {
    ++kind.held;
    return;
  }
  char line[LINE_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (asItComes) {
    ++kind.shown;
    std::fputs(line, stderr);
  } else {
    // Cuts the line's own newline so the count follows on the same line.
    const size_t length = std::strcspn(line, "\n");
    std::fprintf(stderr, "%.*s (and %ld more like it)\n", static_cast<int>(length), line, kind.held);
    kind.held = 0;
  }
  kind.lastPrintNs = now;
  std::fflush(stderr);
}
