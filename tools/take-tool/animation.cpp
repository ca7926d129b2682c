// Frames from samples: grouped by sample number (takes) or by period and
// time (buffered data), the last sample of a DOF within a frame counting,
// and a DOF without a sample holding its value.
#include "animation.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace taketool {
namespace {

// Where a frame lies: the take's sample number, or for buffered data the
// period and the time (its bits, which sort like the time for finite ones).
struct FrameKey {
  int key;
  int32_t time;
  auto operator<=>(const FrameKey&) const = default;
};

FrameKey keyOf(const TakeFile& file, const Sample& sample) {
  if (file.kind == FileKind::Take) return {sample.key, 0};
  const auto bits = std::bit_cast<int32_t>(sample.time);
  return {sample.key, bits < 0 ? static_cast<int32_t>(INT32_MIN - bits) : bits};
}

bool usable(const Sample& sample) { return std::isfinite(sample.value) && std::isfinite(sample.time); }

// Describes the DOFs a file has: "0 to 5" when they run without a gap, else a list.
std::string dofsOfFile(const TakeFile& file) {
  if (file.dofs.empty()) return "no DOFs";
  if (file.dofs.back() - file.dofs.front() + 1 == static_cast<int>(file.dofs.size())) {
    return "DOFs " + std::to_string(file.dofs.front()) + " to " + std::to_string(file.dofs.back());
  }
  constexpr std::size_t kShown = 8;
  std::string text = "DOFs ";
  for (std::size_t i = 0; i < file.dofs.size() && i < kShown; ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(file.dofs[i]);
  }
  return file.dofs.size() > kShown ? text + ", ..." : text;
}

bool hasDof(const TakeFile& file, int dof) {
  return std::binary_search(file.dofs.begin(), file.dofs.end(), dof);
}

}  // namespace

std::string dofList(const pose::DofChoice& dofs) {
  std::string text;
  for (std::size_t i = 0; i < dofs.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(dofs[i]);
  return text;
}

std::optional<Animation> animationOf(const TakeFile& file, const pose::DofChoice& dofs, std::string& problem) {
  const std::string form = "; choose six with --dofs a,b,c,d,e,f";
  for (int dof : dofs) {
    if (!hasDof(file, dof)) {
      problem = "has no DOF " + std::to_string(dof) + " (it has " + dofsOfFile(file) + ")" + form;
      return std::nullopt;
    }
  }
  // The chosen DOFs' usable samples, in frame order; file order within a frame.
  struct Entry {
    FrameKey key;
    std::size_t sample;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < file.samples.size(); ++i) {
    const Sample& sample = file.samples[i];
    if (usable(sample) && std::find(dofs.begin(), dofs.end(), sample.dof) != dofs.end()) {
      entries.push_back({keyOf(file, sample), i});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });

  // Each frame's own values; a slot without a sample stays empty for now.
  std::vector<std::array<std::optional<double>, 6>> own;
  Animation animation;
  for (std::size_t begin = 0; begin < entries.size();) {
    std::size_t end = begin;
    AnimationFrame frame;
    frame.time = INFINITY;
    std::array<std::optional<double>, 6> values;
    for (; end < entries.size() && entries[end].key == entries[begin].key; ++end) {
      const Sample& sample = file.samples[entries[end].sample];
      frame.time = std::min(frame.time, static_cast<double>(sample.time));
      for (std::size_t slot = 0; slot < dofs.size(); ++slot) {
        if (dofs[slot] == sample.dof) values[slot] = sample.value;
      }
    }
    animation.frames.push_back(frame);
    own.push_back(values);
    begin = end;
  }

  for (std::size_t slot = 0; slot < dofs.size(); ++slot) {
    const auto first = std::find_if(own.begin(), own.end(), [&](const auto& v) { return v[slot].has_value(); });
    if (first == own.end()) {
      problem = "DOF " + std::to_string(dofs[slot]) + " has no samples" + form;
      return std::nullopt;
    }
    double last = *(*first)[slot];
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (own[i][slot]) {
        last = *own[i][slot];
      } else {
        ++animation.held;
      }
      animation.frames[i].values[slot] = last;
    }
  }
  if (animation.frames.size() < 2) {
    problem = "the samples of DOFs " + dofList(dofs) + " make " + std::to_string(animation.frames.size()) +
              " frame; an animation needs at least two";
    return std::nullopt;
  }
  return animation;
}

}  // namespace taketool
