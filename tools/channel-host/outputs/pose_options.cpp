// Reading a live output's pose options.
#include "tools/channel-host/outputs/pose_options.h"

#include <algorithm>
#include <limits>

namespace chnhost {

namespace {

// Turns the words after a live output's address into pose settings, and those into what the pose
// pipeline takes. parseOutputPose walks the words in order on a copy of the caller's pose and
// stops at the first wrong one, so a failed read leaves that pose as it was. A later word
// overrides an earlier one of the same kind, and pipelineSettings fills in the run's scale last.
constexpr PosePreset kPresets[] = {PosePreset::Headtrack, PosePreset::Vmc};

// The words that follow "axes=" and still belong to it: x, -y, rz ...
bool isAxisWord(const std::string& word) {
  // Only one leading minus is dropped, so -rz passes and --x does not.
  const std::string name = !word.empty() && word.front() == '-' ? word.substr(1) : word;
  return name == "x" || name == "y" || name == "z" || name == "rx" || name == "ry" || name == "rz";
}

std::string parseScaleWord(const std::string& text, OutputPose* pose) {
  const std::optional<double> scale = pose::readNumber(text);
  // The upper bound also turns away infinity.
  if (!scale || *scale <= 0.0 || *scale > std::numeric_limits<float>::max()) {
    return "scale=" + text + ": give a number above 0 and at most 3.40282e+38";
  }
  pose->scale = *scale;
  return "";
}

}  // namespace

std::string presetName(PosePreset preset) {
  switch (preset) {
    case PosePreset::Headtrack:
      return "headtrack";
    case PosePreset::Vmc:
      return "vmc";
    case PosePreset::None:
      break;
  }
  return "";
}

std::string parseOutputPose(const std::vector<std::string>& words, const std::vector<PosePreset>& presets,
                            OutputPose* pose) {
  OutputPose read = *pose;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    std::string wrong;
    if (equals == std::string::npos) {
      const auto* preset = std::find_if(std::begin(kPresets), std::end(kPresets),
                                        [&](PosePreset p) { return presetName(p) == word; });
      // A preset must be known and also be one this output takes: vmc is refused where presets
      // holds only Headtrack.
      if (preset == std::end(kPresets) || std::find(presets.begin(), presets.end(), *preset) == presets.end()) {
        std::string known;
        for (PosePreset p : presets) known += presetName(p) + ", ";
        return "\"" + word + "\" is not one of " + known + "scale=F, axes=X,Y,Z, smooth=MINCUTOFF/BETA";
      }
      read.preset = *preset;
    } else if (name == "scale") {
      wrong = parseScaleWord(value, &read);
    } else if (name == "axes") {
      while (i + 1 < words.size() && isAxisWord(words[i + 1])) value += "," + words[++i];
      std::string error;
      // The commas inside the value had split it into words: axes=x,-z,y arrives as axes=x, -z and
      // y, and is whole again here as x,-z,y.
      const std::optional<pose::Axes> axes = pose::parseAxes(value, error);
      if (axes) read.axes = *axes;
      wrong = error;
    } else if (name == "smooth") {
      std::string error;
      read.smooth = pose::parseSmooth(value, error);
      wrong = error;
    } else {
      wrong = "\"" + name + "\" is not one of scale, axes, smooth";
    }
    if (!wrong.empty()) return wrong;
  }
  *pose = read;
  return "";
}

pose::PipelineSettings pipelineSettings(const OutputPose& pose, double runScale) {
  // An output's own scale replaces the run's and is not multiplied with it: 0.01 in a run scaled
  // by 2 gives 0.01.
  return {pose.axes, pose.scale.value_or(runScale), pose.smooth};
}

}  // namespace chnhost
