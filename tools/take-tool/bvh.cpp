// BVH: a single root joint named after the driver, at offset 0, whose
// channels are the pose's x, y, z and its angles about z, y and x as
// recorded; the frame is the take's own (z up), which an importer keeps with
// forward Y and up Z.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "export.h"

namespace taketool {
namespace {

// Joint names are single words of printable ASCII.
std::string jointName(const std::string& name) {
  std::string word;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Each byte outside printable ASCII, each space and each brace becomes one underscore, so a
    // two-byte UTF-8 letter gives two; a brace would read as a block mark of the hierarchy.
    word += u > 0x20 && u < 0x7f && c != '{' && c != '}' ? c : '_';
  }
  return word.empty() ? std::string("driver") : word;
}

std::string doubleText(double value) {
  std::array<char, 64> text{};
  // Without a precision, to_chars writes the shortest text that reads back as the same double. It
  // adds no terminator, so the string's length comes from result.ptr.
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), result.ptr);
}

}  // namespace

// Frame times are not written: the file has one frame time for the whole motion, so the frames
// must already be evenly spaced at `rate` for playback to keep the take's timing.
void writeBvh(const Animation& animation, const ExportNames& names, double scale, double rate, std::ostream& out) {
  out << "HIERARCHY\n"
      << "ROOT " << jointName(names.node) << "\n"
      << "{\n"
      << "\tOFFSET 0 0 0\n"
      << "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
      << "\tEnd Site\n"
      << "\t{\n"
      << "\t\tOFFSET 0 0 " << numberText(axisLength(animation, scale)) << "\n"
      << "\t}\n"
      << "}\n"
      << "MOTION\n"
      << "Frames: " << animation.frames.size() << "\n"
      << "Frame Time: " << frameTimeText(rate) << "\n";
  std::string line;
  for (const AnimationFrame& frame : animation.frames) {
    line.clear();
    for (std::size_t i = 0; i < frame.values.size(); ++i) {
      // Only the first three values are lengths and take the scale; the angles pass through.
      const double value = i < 3 ? frame.values[i] * scale : frame.values[i];
      if (i > 0) line += ' ';
      line += numberText(static_cast<float>(value));
    }
    line += '\n';
    out << line;
  }
}

// A tenth of the largest scaled coordinate on any one axis: a reach of 250 gives 25. A take that
// stays at zero gets `scale` instead, so the end site does not fall on the joint.
float axisLength(const Animation& animation, double scale) {
  double farthest = 0.0;
  for (const AnimationFrame& frame : animation.frames) {
    for (int i = 0; i < 3; ++i) farthest = std::max(farthest, std::fabs(frame.values[i] * scale));
  }
  return static_cast<float>(farthest > 0.0 ? farthest / 10 : scale);
}

std::string frameTimeText(double rate) { return doubleText(1.0 / rate); }

std::optional<double> nominalRate(const Animation& animation, std::string& problem) {
  std::vector<double> times;
  for (const AnimationFrame& frame : animation.frames) times.push_back(frame.time);
  // Frames come in key order, which need not be time order.
  std::sort(times.begin(), times.end());
  // Frames that share a time (two cycles within one stamp) make no step.
  std::vector<double> steps;
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
  }
  if (steps.empty()) {
    problem = "every frame has the time " + numberText(static_cast<float>(times.front())) +
              " s; a frame rate needs at least two times";
    return std::nullopt;
  }
  std::vector<double> ordered = steps;
  // Only the middle element has to be in place; with an even count it is the upper of the two
  // middle ones.
  std::nth_element(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(ordered.size() / 2), ordered.end());
  const double gapAbove = 1.5 * ordered[ordered.size() / 2];
  double sum = 0.0;
  std::size_t count = 0;
  for (double step : steps) {
    if (step > gapAbove) continue;
    sum += step;
    ++count;
  }
  const double mean = sum / static_cast<double>(count);  // the median step itself is never a gap
  // A mean step of 4 s would round to a rate of 0, which the later divisions by the rate cannot
  // take.
  const double rate = std::max(1.0, std::round(1.0 / mean));
  if (rate > kMostFps) {
    problem = "its frames' times give " + numberText(static_cast<float>(rate)) + " frames a second, more than " +
              numberText(static_cast<float>(kMostFps)) + "; choose a rate with --fps N";
    return std::nullopt;
  }
  return rate;
}

// Puts frames at first + k / rate. At rate 10, times 0, 0.1, 0.14 and 0.5 give six frames: those
// at 0, 0.1 and 0.5 take their own samples, the three between hold the values from 0.14, and that
// frame counts as left out. Needs a frame and a positive rate.
Animation resampled(const Animation& animation, double rate, Resampling& report) {
  // In time order; frames that share a time keep their order, the later
  // standing for that time.
  std::vector<AnimationFrame> frames = animation.frames;
  std::stable_sort(frames.begin(), frames.end(),
                   [](const AnimationFrame& a, const AnimationFrame& b) { return a.time < b.time; });
  report = Resampling{rate, 0, 0, 0.0};
  Animation out;
  out.held = animation.held;
  const double first = frames.front().time;
  const double halfFrame = 0.5 / rate;
  const auto last = static_cast<std::size_t>(std::llround((frames.back().time - first) * rate));
  std::vector<bool> taken(frames.size(), false);
  std::size_t before = 0;  // the last recorded frame at or before the frame's time
  for (std::size_t k = 0; k <= last; ++k) {
    const double time = first + static_cast<double>(k) / rate;
    while (before + 1 < frames.size() && frames[before + 1].time <= time) ++before;
    std::size_t nearest = before;
    if (before + 1 < frames.size()) {
      std::size_t after = before + 1;  // the last of the frames at the first time after
      while (after + 1 < frames.size() && frames[after + 1].time == frames[after].time) ++after;
      // On a tie the earlier frame wins.
      if (std::fabs(frames[after].time - time) < std::fabs(frames[before].time - time)) nearest = after;
    }
    const double moved = std::fabs(frames[nearest].time - time);
    if (moved <= halfFrame) {
      taken[nearest] = true;
      report.mostMoved = std::max(report.mostMoved, moved);
      out.frames.push_back({time, frames[nearest].values});
    } else {
      // In a gap the earlier frame's values stay, even where the later one is nearer, so no pose
      // shows ahead of its time.
      ++report.held;
      out.frames.push_back({time, frames[before].values});
    }
  }
  // Flags count a frame once even if it served two output times. Frames hidden by a later one with
  // the same time count here too.
  report.leftOut = static_cast<std::size_t>(std::count(taken.begin(), taken.end(), false));
  return out;
}

// Returns an empty text when the rate is acceptable. The count is checked as a double, before any
// frame is made.
std::string resampleProblem(const Animation& animation, double rate) {
  constexpr double kMostFrames = 1e7;
  const auto [earliest, latest] = std::minmax_element(
      animation.frames.begin(), animation.frames.end(),
      [](const AnimationFrame& a, const AnimationFrame& b) { return a.time < b.time; });
  const double span = latest->time - earliest->time;
  if (span * rate + 1 <= kMostFrames) return "";
  return "at " + numberText(static_cast<float>(rate)) + " frames/s its " + numberText(static_cast<float>(span)) +
         " s would make more than ten million frames";
}

// Compares the first and last frames in their stored order, not the earliest and latest times;
// equal times are refused too.
std::string bvhTimingProblem(const Animation& animation) {
  const double first = animation.frames.front().time;
  const double last = animation.frames.back().time;
  if (last > first) return "";
  return "the last frame's time (" + numberText(static_cast<float>(last)) +
         " s) is not after the first's (" + numberText(static_cast<float>(first)) +
         " s); a BVH frame time needs it to be";
}

}  // namespace taketool
