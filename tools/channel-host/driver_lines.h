// What the drivers write, made readable: a line a driver repeats every
// cycle ("Error Reading port") is shown once and then counted, and a line
// that means a fault or a fallback (a failed rate change, an unknown mode)
// is kept in view for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace chnhost {

struct DriverLine {
  std::string text;     // as written, with its writer: "[driver 0] Error Reading port"
  int64_t count = 0;    // times seen
  int64_t firstNs = 0;  // when first and last seen
  int64_t lastNs = 0;
  bool alarm = false;   // a fault or a fallback
};

// Of lines, those a view keeps in sight: the alarms, then the lines seen
// more than once, at most `most` of each kind, the latest.
std::vector<DriverLine> inSight(const std::vector<DriverLine>& lines, size_t most = 4);

class DriverLines {
 public:
  // The most lines told apart; beyond them (a driver printing a new line
  // every cycle) each further line is shown and not followed.
  static constexpr size_t kMaxKept = 256;

  enum class Seen { First, Repeat, Untracked };
  Seen add(const std::string& text, int64_t nowNs);

  // Every line told apart, in the order first seen.
  const std::vector<DriverLine>& lines() const { return lines_; }
  std::vector<DriverLine> inSight(size_t most) const { return chnhost::inSight(lines_, most); }
  // Lines added so far, repeats included: a view redraws when it moves.
  int64_t added() const { return added_; }
  // The last line added.
  const DriverLine* last() const { return lastAt_ < lines_.size() ? &lines_[lastAt_] : nullptr; }

  // Whether a line reports a fault or a fallback of the driver.
  static bool isAlarm(const std::string& text);

 private:
  std::vector<DriverLine> lines_;
  std::map<std::string, size_t> index_;
  size_t lastAt_ = SIZE_MAX;
  int64_t added_ = 0;
};

// "[driver 0] Error Reading port x360 in 6 s" ("in under 1 s" before a
// second has passed); a line seen once is its text.
std::string formatDriverLine(const DriverLine& line);
// A count worth a line in a log that cannot be redrawn: 10, 100, 1000, ...
bool isLoggedCount(int64_t count);

}  // namespace chnhost
