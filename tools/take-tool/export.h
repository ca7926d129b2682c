// Animations out: BVH (the take's z-up frame as written) and glTF 2.0 (y up,
// its buffer embedded), both from the frames of the pose convention.
#pragma once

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

// The mean step from the first frame's time to the last's, in seconds, as
// the BVH file gives it (the shortest text that reads back as the same double).
std::string frameTimeText(const Animation& animation);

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

// How the frames were placed at a fixed rate (take-tool bvh --fps).
struct Resampling {
  double rate = 0.0;          // frames a second
  std::size_t held = 0;       // frames with no recorded frame within half a frame: the pose before held
  std::size_t leftOut = 0;    // recorded frames that no frame took (a nearer one took its time)
  double mostMoved = 0.0;     // seconds: the farthest a frame is from its recorded time
};

// Frames at the first frame's time + k / rate, up to the last frame's time:
// each the recorded frame nearest its time when one lies within half a frame
// of it, else (a gap) the pose of the last recorded frame before it, so a
// gap stays a gap of the same length.
Animation resampled(const Animation& animation, double rate, Resampling& report);

// Empty when the frames resampled at `rate` make a file of at most ten
// million frames, else what is wrong.
std::string resampleProblem(const Animation& animation, double rate);

// One root joint with its six channels and an end site, a frame a line.
// A frame a line; the Frame Time is frameTime (frameTimeText's text, or one
// over the rate it was resampled at).
void writeBvh(const Animation& animation, const ExportNames& names, double scale, const std::string& frameTime,
              std::ostream& out);

// One over the rate, as the BVH file gives it.
std::string rateFrameTimeText(double rate);

// One node, one animation with LINEAR translation and rotation samplers at
// the frames' times from the first, in glTF's y-up frame. The node carries a
// small mesh, the body's axes as three bars (x red, y green, z blue, each
// axisLength long), so that a viewer that shows meshes shows the motion.
void writeGltf(const Animation& animation, const ExportNames& names, double scale, std::ostream& out);

}  // namespace taketool
