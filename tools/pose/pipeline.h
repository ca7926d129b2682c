// What a live output does to the pose before it sends it, stage by stage:
//
//   axes      the device's axes mapped with signs (a tracker mounted turned),
//             and its angles mapped and inverted one by one
//   recentre  the pose relative to a reference pose (the identity until set)
//   scale     the positions times the output's factor (to metres)
//   smooth    the One-Euro filter on the positions and on the rotation's
//             quaternion, so an angle crossing ±180 makes no jump
//
// and then the receiver's frame: the convention's own numbers, the
// head-tracking receiver's or the virtual-motion-capture frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/pose/pose.h"

namespace pose {

// One of three inputs with a sign: output i = sign · input[from].
struct SignedAxis {
  int from = 0;
  double sign = 1.0;
};
using AxisMap = std::array<SignedAxis, 3>;
inline constexpr AxisMap kSameAxes = {{{0, 1.0}, {1, 1.0}, {2, 1.0}}};

struct Axes {
  AxisMap positions = kSameAxes;  // over x, y, z
  AxisMap angles = kSameAxes;     // over the angles about z, y and x
};

// Reads "x,-z,y" (the positions; the angles follow the same change of frame)
// or "x,-z,y,-rz,ry,rx" (then each angle about z, y, x as named, inverted
// with '-'). On a bad value returns nothing with `error` set.
std::optional<Axes> parseAxes(const std::string& text, std::string& error);

// The One-Euro filter's parameters: the least cut-off (Hz) and the speed
// coefficient; the derivative's cut-off is 1 Hz.
struct OneEuroSettings {
  double minCutoff = 1.0;
  double beta = 0.0;
  double derivativeCutoff = 1.0;
};

// Reads "MINCUTOFF/BETA": a number above 0, then one at least 0.
std::optional<OneEuroSettings> parseSmooth(const std::string& text, std::string& error);

// The One-Euro filter on one signal (Casiez, Roussel and Vogel, CHI 2012):
// a low-pass whose cut-off rises with the signal's speed, so a still signal
// loses its noise and a moving one lags little.
class OneEuro {
 public:
  explicit OneEuro(const OneEuroSettings& settings) : settings_(settings) {}
  // The filtered value of x at `seconds` (rising); the first value passes.
  double filter(double x, double seconds);
  void reset() { started_ = false; }

 private:
  OneEuroSettings settings_;
  bool started_ = false;
  double last_ = 0.0;
  double lastDerivative_ = 0.0;
  double lastSeconds_ = 0.0;
};

// Rz(a)·Ry(b)·Rx(c) of a rotation: the angles about z, y and x in degrees,
// about y within ±90 and the others within ±180.
std::array<double, 3> anglesOf(const Matrix& rotation);

// What a stage hands on: the position, the rotation and the three angles
// that make it (as they came while no stage has turned the pose; between
// the centre and the smoothing, the smoothing's to find).
struct StagePose {
  Vector position;
  Matrix rotation;
  std::array<double, 3> angles;  // about z, y, x in degrees
};

struct PipelineSettings {
  Axes axes;
  double scale = 1.0;
  std::optional<OneEuroSettings> smooth;
};

class Pipeline {
 public:
  explicit Pipeline(const PipelineSettings& settings);
  // The pose of six DOF values at `seconds`.
  StagePose step(const Values& values, double seconds);
  // The next step's pose becomes the reference (so it is sent as the
  // identity), or the reference is the identity again; either way the
  // filter starts again there.
  void recentre() { pending_ = Pending::Set; }
  void recentreOff() { pending_ = Pending::Clear; }

 private:
  enum class Pending { None, Set, Clear };
  StagePose mapped(const Values& values) const;
  StagePose relative(const StagePose& pose) const;
  StagePose smoothed(const StagePose& pose, double seconds);

  PipelineSettings settings_;
  Pending pending_ = Pending::None;
  std::optional<StagePose> reference_;
  std::array<OneEuro, 7> filters_;  // x, y, z, then the quaternion's w, x, y, z
  Quaternion lastQuaternion_;
};

// The head-tracking receiver's six numbers: TX (right), TY (up), TZ
// (forward) in centimetres from a position in metres, then yaw (right +),
// pitch (up +) and roll (right +) in degrees, yaw and roll within ±180 and
// pitch within ±90. The convention's x is right, y forward and z up.
std::array<double, 6> headtrackNumbers(const StagePose& pose);

// The convention's six numbers: the position, then the angles about z, y, x.
std::array<double, 6> conventionNumbers(const StagePose& pose);

// The same pose as the convention's Pose (rotation and its quaternion).
Pose poseOfStage(const StagePose& pose);

}  // namespace pose
