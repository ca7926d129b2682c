// The pose convention, stated once: six DOF values make a pose.
//
//   DOF 0, 1, 2  position x, y, z, times a scale (default 1: the device's own
//                units; give the factor to metres to get metres)
//   DOF 3, 4, 5  angles in degrees: turned about z (DOF 3), then about y
//                (DOF 4), then about x (DOF 5), so R = Rz(DOF 3)·Ry(DOF 4)·Rx(DOF 5)
//
// in a right-handed frame with z up; a point p of the body is at R·p + position.
// The same pose in other frames: y up for glTF (the z-up frame turned about x,
// so z up becomes y up), and the virtual-motion-capture frame (y up, left-handed,
// metres) for OSC receivers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace pose {

using Vector = std::array<double, 3>;
using Matrix = std::array<Vector, 3>;  // m[row][column]

struct Quaternion {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// The six DOF values in the convention's order: x, y, z, about z, about y, about x.
using Values = std::array<double, 6>;

struct Pose {
  Vector position;        // scaled
  Matrix rotation;        // Rz·Ry·Rx
  Quaternion quaternion;  // the same turn, unit, w >= 0
};

// Rz(aboutZ)·Ry(aboutY)·Rx(aboutX), angles in degrees.
Matrix rotationOf(double aboutZ, double aboutY, double aboutX);

// The unit quaternion of the same turn, with w >= 0.
Quaternion quaternionOf(double aboutZ, double aboutY, double aboutX);

// The rotation matrix of a unit quaternion.
Matrix matrixOf(const Quaternion& q);

// The unit quaternion of a rotation matrix, with w >= 0 (no trigonometry:
// the largest of the four components first, for precision).
Quaternion quaternionOf(const Matrix& m);

// The pose of six DOF values, positions multiplied by `scale`.
Pose poseOf(const Values& values, double scale = 1.0);

// The same quaternion or its negative (the same turn), whichever lies nearer
// `previous`, so that interpolating between key frames takes the short way.
Quaternion nearest(const Quaternion& q, const Quaternion& previous);

// z up to y up (glTF): the frame turned by -90 degrees about x, so that
// (x, y, z) becomes (x, z, -y); a turn R becomes C·R·Cᵀ.
Vector yUpVector(const Vector& v);
Quaternion yUpQuaternion(const Quaternion& q);

// The virtual-motion-capture frame: y up, left-handed, metres. Its x is x,
// its y is z (up) and its z is y: swapping y and z turns the right-handed frame
// into a left-handed one. A position must already be in metres (the scale).
// A turn R becomes S·R·S, whose quaternion is (w, -x, -z, -y).
struct VmcPose {
  Vector position;
  Quaternion rotation;
};
VmcPose vmcPose(const Pose& pose);

// The DOFs that give x, y, z and the three angles: "--dofs a,b,c,d,e,f".
using DofChoice = std::array<int, 6>;
inline constexpr DofChoice kDefaultDofs = {0, 1, 2, 3, 4, 5};
inline constexpr int kMaxDof = 65535;

// Reads the value of --dofs: six DOF numbers 0 to kMaxDof, separated by
// commas. On a bad value returns nothing and sets `error` to a line that
// says what is wrong and shows the form.
std::optional<DofChoice> parseDofs(const std::string& text, std::string& error);

// The parts of a text between its commas ("" gives one empty part).
std::vector<std::string> splitAtCommas(const std::string& text);

// A finite number written whole (nothing before or after it); none else.
std::optional<double> readNumber(const std::string& text);

// Reads the value of --scale: a finite number above 0.
std::optional<double> parseScale(const std::string& text, std::string& error);

}  // namespace pose
