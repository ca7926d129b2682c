// What a live output does to the pose, as the words after its address give
// it: "--udp HOST:PORT,headtrack,smooth=1.0/0.007",
// "--osc HOST:PORT,vmc,scale=0.01". Each word is a preset or NAME=VALUE:
//
//   headtrack        the head-tracking receiver's axes, signs and units
//   vmc              the virtual-motion-capture frame (y up, left-handed, metres)
//   scale=F          the positions times F (default: --scale)
//   axes=X,Y,Z[,A,B,C]  the device's axes mapped with signs, for example
//                    x,-z,y, and optionally its angles rz, ry, rx
//   smooth=MIN/BETA  the One-Euro filter: least cut-off in Hz, speed coefficient
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/pose/pipeline.h"

namespace chnhost {

enum class PosePreset { None, Headtrack, Vmc };

struct OutputPose {
  PosePreset preset = PosePreset::None;
  std::optional<double> scale;  // none: the run's --scale
  pose::Axes axes;
  std::optional<pose::OneEuroSettings> smooth;
};

// Reads the words of one output's options (the address's comma-separated
// followers) into *pose; `presets` names the presets this output takes.
// What is wrong, empty when nothing.
std::string parseOutputPose(const std::vector<std::string>& words, const std::vector<PosePreset>& presets,
                            OutputPose* pose);

// The pipeline's settings of an output, the run's scale the default.
pose::PipelineSettings pipelineSettings(const OutputPose& pose, double runScale);

// "headtrack", "vmc" or "".
std::string presetName(PosePreset preset);

}  // namespace chnhost
