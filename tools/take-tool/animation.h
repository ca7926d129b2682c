// A take as an animation: one frame per sample number (a cycle's samples
// share it; in buffered data, per time), with the six chosen DOFs' values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/pose/pose.h"
#include "tools/takeread/takefile.h"

namespace taketool {

// The exports work on the reader's model of a file.
using namespace takeread;

struct AnimationFrame {
  double time = 0.0;   // seconds, the earliest of the frame's samples
  pose::Values values;  // the chosen DOFs' values, as recorded (not scaled)
};

struct Animation {
  std::vector<AnimationFrame> frames;
  // Values taken from the DOF's sample before (or, before its first sample,
  // its first), where the DOF had no sample at a frame.
  std::size_t held = 0;
};

// The frames of the chosen DOFs, at least two. Samples whose value or time
// is not a finite number are left out (their DOF holds its value there). On
// a take that cannot give an animation, returns nothing and sets `problem`
// to what is wrong (a DOF it has not, a DOF without samples, fewer than two
// frames).
std::optional<Animation> animationOf(const TakeFile& file, const pose::DofChoice& dofs, std::string& problem);

// "0,1,2,3,4,5"
std::string dofList(const pose::DofChoice& dofs);

}  // namespace taketool
