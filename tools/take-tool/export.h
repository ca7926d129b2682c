// Animations out: BVH (the take's z-up frame as written) and glTF 2.0 (y up,
// its buffer embedded), both from the frames of the pose convention.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "animation.h"

namespace taketool {

struct ExportNames {
  std::string node;   // the driver: the joint or node
  std::string scene;  // the take's scene: the animation
};

// How long the body's axes are drawn (the BVH end site, glTF's axis bars):
// a tenth of the farthest position coordinate (times the scale), or the
// scale itself when every position is 0, so they show at any scale.
float axisLength(const Animation& animation, double scale);

// Empty when the frames' times suit the format, else what is wrong: BVH
// needs the last time after the first, glTF every time after the one before
// (see gltfFrames) and at least two.
std::string bvhTimingProblem(const Animation& animation);
std::string gltfTimingProblem(const Animation& animation);

// The frames as glTF takes them: a frame whose time (as the file gives it,
// from the first) is that of the frame after it is left out, the later one
// standing for that time. The stamps are whole milliseconds, so two cycles
// of a busy host can share one. `leftOut` counts the frames left out.
Animation gltfFrames(const Animation& animation, std::size_t& leftOut);

// The most frames a second a BVH file is written at.
constexpr double kMostFps = 10000.0;

// The rate the take was recorded at, in whole frames a second (at least
// one), from its frames' times in time order: one over the mean step, the
// steps of frames that share a time and the gaps (a step over 1.5 times the
// median step: a host's stall, the time between two buffering periods) left
// out. The median alone is no good on whole-millisecond stamps (120 Hz
// steps 8, 8, 9 ms), the mean of every step no good across a gap. Nothing,
// with `problem` set, when the frames have one time or the rate would be
// above kMostFps.
std::optional<double> nominalRate(const Animation& animation, std::string& problem);

// How the frames were placed at a fixed rate (take-tool bvh).
struct Resampling {
  double rate = 0.0;          // frames a second
  std::size_t held = 0;       // frames with no recorded frame within half a frame: the pose before held
  std::size_t leftOut = 0;    // recorded frames that no frame took (a nearer one took its time)
  double mostMoved = 0.0;     // seconds: the farthest a frame is from its recorded time
};

// Frames at the earliest frame's time + k / rate, up to the latest frame's
// time: each the recorded frame nearest its time (of frames that share a
// time, the later) when one lies within half a frame of it, else (a gap)
// the pose of the last recorded frame before it, so a gap stays a gap of
// the same length.
Animation resampled(const Animation& animation, double rate, Resampling& report);

// Empty when the frames resampled at `rate` make a file of at most ten
// million frames, else what is wrong.
std::string resampleProblem(const Animation& animation, double rate);

// One root joint with its six channels and an end site, then a frame a
// line, Frame Time one over the rate (the frames resampled at it).
void writeBvh(const Animation& animation, const ExportNames& names, double scale, double rate, std::ostream& out);

// One over the rate in seconds, as the BVH file gives it (the shortest text
// that reads back as the same double).
std::string frameTimeText(double rate);

// One node, one animation with LINEAR translation and rotation samplers at
// the frames' times from the first, in glTF's y-up frame. The node carries a
// small mesh, the body's axes as three bars (x red, y green, z blue, each
// axisLength long), so that a viewer that shows meshes shows the motion.
void writeGltf(const Animation& animation, const ExportNames& names, double scale, std::ostream& out);

}  // namespace taketool
