// The live outputs' pose stages and the receivers' frames.
#include "tools/pose/pipeline.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace pose {
namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
constexpr double kCentimetresPerMetre = 100.0;
// The shortest step between two filter times: cycles stamped alike still
// count as apart, so the filter never divides by zero.
constexpr double kLeastStep = 1e-6;

const char* const kAxesForm =
    "give the positions as three of x, y, z each with an optional '-' (axes=x,-z,y), then optionally the angles "
    "as three of rz, ry, rx (axes=x,-z,y,-rz,ry,rx)";

// "x", "-z", "rz" ... as one of three names with a sign.
bool parseSignedAxis(const std::string& word, const std::array<const char*, 3>& names, SignedAxis& axis) {
  const bool negative = !word.empty() && word.front() == '-';
  const std::string name = negative ? word.substr(1) : word;
  for (int i = 0; i < 3; ++i) {
    if (name == names[static_cast<size_t>(i)]) {
      axis = {i, negative ? -1.0 : 1.0};
      return true;
    }
  }
  return false;
}

// Three signed names that name each of the three once.
bool parseAxisMap(const std::vector<std::string>& words, size_t first, const std::array<const char*, 3>& names,
                  AxisMap& map) {
  std::array<bool, 3> seen{};
  for (size_t i = 0; i < 3; ++i) {
    if (!parseSignedAxis(words[first + i], names, map[i]) || seen[static_cast<size_t>(map[i].from)]) return false;
    seen[static_cast<size_t>(map[i].from)] = true;
  }
  return true;
}

Matrix product(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      for (size_t k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    }
  }
  return m;
}

Matrix transposed(const Matrix& a) {
  Matrix m{};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) m[i][j] = a[j][i];
  }
  return m;
}

Vector times(const Matrix& m, const Vector& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// The signed permutation of an axis map as a matrix: (M·v)[i] = sign · v[from].
Matrix matrixOfMap(const AxisMap& map) {
  Matrix m{};
  for (size_t i = 0; i < 3; ++i) m[i][static_cast<size_t>(map[i].from)] = map[i].sign;
  return m;
}

bool isSame(const AxisMap& map) {
  for (size_t i = 0; i < 3; ++i) {
    if (map[i].from != static_cast<int>(i) || map[i].sign != 1.0) return false;
  }
  return true;
}

double clampUnit(double v) { return std::clamp(v, -1.0, 1.0); }

}  // namespace

std::optional<Axes> parseAxes(const std::string& text, std::string& error) {
  const std::vector<std::string> words = splitAtCommas(text);
  Axes axes;
  const bool fits = (words.size() == 3 || words.size() == 6) && parseAxisMap(words, 0, {"x", "y", "z"}, axes.positions) &&
                    (words.size() == 3 || parseAxisMap(words, 3, {"rz", "ry", "rx"}, axes.angles));
  if (!fits) {
    error = "axes=" + text + ": " + kAxesForm;
    return std::nullopt;
  }
  return axes;
}

std::optional<OneEuroSettings> parseSmooth(const std::string& text, std::string& error) {
  const size_t slash = text.find('/');
  const std::optional<double> minCutoff = readNumber(text.substr(0, slash));
  const std::optional<double> beta = slash == std::string::npos ? std::nullopt : readNumber(text.substr(slash + 1));
  if (!minCutoff || !beta || *minCutoff <= 0.0 || *beta < 0.0) {
    error = "smooth=" + text +
            ": give the least cut-off in Hz (above 0) and the speed coefficient (0 or more) as smooth=MINCUTOFF/BETA, "
            "for example smooth=1.0/0.007";
    return std::nullopt;
  }
  return OneEuroSettings{*minCutoff, *beta, 1.0};
}

double OneEuro::filter(double x, double seconds) {
  if (!started_) {
    started_ = true;
    last_ = x;
    lastDerivative_ = 0.0;
    lastSeconds_ = seconds;
    return x;
  }
  const double dt = std::max(seconds - lastSeconds_, kLeastStep);
  lastSeconds_ = seconds;
  // The smoothing factor of a first-order low-pass of this cut-off.
  const auto alpha = [dt](double cutoff) {
    const double tau = 1.0 / (2.0 * std::numbers::pi * cutoff);
    return 1.0 / (1.0 + tau / dt);
  };
  const double derivative = (x - last_) / dt;
  const double a = alpha(settings_.derivativeCutoff);
  lastDerivative_ = a * derivative + (1.0 - a) * lastDerivative_;
  const double cutoff = settings_.minCutoff + settings_.beta * std::abs(lastDerivative_);
  const double b = alpha(cutoff);
  last_ = b * x + (1.0 - b) * last_;
  return last_;
}

std::array<double, 3> anglesOf(const Matrix& r) {
  // R[2][0] = -sin(about y); the rest from the first column and the last row.
  const double aboutY = std::asin(clampUnit(-r[2][0]));
  if (std::abs(r[2][0]) > 1.0 - 1e-12) {
    // Straight up or down: only the sum or difference of the other two shows;
    // all of it goes to the turn about z.
    return {std::atan2(-r[0][1], r[1][1]) * kDegreesPerRadian, aboutY * kDegreesPerRadian, 0.0};
  }
  return {std::atan2(r[1][0], r[0][0]) * kDegreesPerRadian, aboutY * kDegreesPerRadian,
          std::atan2(r[2][1], r[2][2]) * kDegreesPerRadian};
}

Pipeline::Pipeline(const PipelineSettings& settings)
    : settings_(settings), filters_{OneEuro(settings.smooth.value_or(OneEuroSettings{})),
                                    OneEuro(settings.smooth.value_or(OneEuroSettings{})),
                                    OneEuro(settings.smooth.value_or(OneEuroSettings{})),
                                    OneEuro(settings.smooth.value_or(OneEuroSettings{})),
                                    OneEuro(settings.smooth.value_or(OneEuroSettings{})),
                                    OneEuro(settings.smooth.value_or(OneEuroSettings{})),
                                    OneEuro(settings.smooth.value_or(OneEuroSettings{}))} {}

StagePose Pipeline::mapped(const Values& values) const {
  StagePose pose{{values[0], values[1], values[2]}, rotationOf(values[3], values[4], values[5]),
                 {values[3], values[4], values[5]}};
  const Axes& axes = settings_.axes;
  if (!isSame(axes.positions)) {
    // A change of frame: positions M·p, turns M·R·Mᵀ (a proper turn even
    // when M swaps the frame's hand).
    const Matrix m = matrixOfMap(axes.positions);
    pose.position = times(m, pose.position);
    pose.rotation = product(product(m, pose.rotation), transposed(m));
    pose.angles = anglesOf(pose.rotation);
  }
  if (!isSame(axes.angles)) {
    const std::array<double, 3> from = pose.angles;
    for (size_t i = 0; i < 3; ++i) pose.angles[i] = axes.angles[i].sign * from[static_cast<size_t>(axes.angles[i].from)];
    pose.rotation = rotationOf(pose.angles[0], pose.angles[1], pose.angles[2]);
  }
  return pose;
}

StagePose Pipeline::relative(const StagePose& pose) const {
  if (!reference_) return pose;
  // The reference's inverse, then the pose: both in the reference's frame.
  const Matrix back = transposed(reference_->rotation);
  const Vector moved = {pose.position[0] - reference_->position[0], pose.position[1] - reference_->position[1],
                        pose.position[2] - reference_->position[2]};
  const Matrix rotation = product(back, pose.rotation);
  // The smoothing that follows finds the angles of its own result.
  return {times(back, moved), rotation, settings_.smooth ? pose.angles : anglesOf(rotation)};
}

StagePose Pipeline::smoothed(const StagePose& pose, double seconds) {
  if (!settings_.smooth) return pose;
  StagePose out = pose;
  for (size_t i = 0; i < 3; ++i) out.position[i] = filters_[i].filter(pose.position[i], seconds);
  // The quaternion on the side of the last one, so a turn through ±180
  // (or q and -q, the same turn) is no jump for the filter.
  const Quaternion q = nearest(quaternionOf(pose.rotation), lastQuaternion_);
  lastQuaternion_ = q;
  Quaternion f{filters_[3].filter(q.w, seconds), filters_[4].filter(q.x, seconds), filters_[5].filter(q.y, seconds),
               filters_[6].filter(q.z, seconds)};
  const double norm = std::sqrt(f.w * f.w + f.x * f.x + f.y * f.y + f.z * f.z);
  f = {f.w / norm, f.x / norm, f.y / norm, f.z / norm};
  out.rotation = matrixOf(f);
  out.angles = anglesOf(out.rotation);
  return out;
}

StagePose Pipeline::step(const Values& values, double seconds) {
  StagePose pose = mapped(values);
  if (pending_ != Pending::None) {
    if (pending_ == Pending::Set) {
      reference_ = pose;
    } else {
      reference_.reset();
    }
    pending_ = Pending::None;
    for (OneEuro& f : filters_) f.reset();
    lastQuaternion_ = Quaternion{};
  }
  pose = relative(pose);
  for (double& p : pose.position) p *= settings_.scale;
  return smoothed(pose, seconds);
}

std::array<double, 6> headtrackNumbers(const StagePose& pose) {
  // The receiver's turn is yaw about up, then pitch about right, then roll
  // about forward: R = Rz(a)·Rx(b)·Ry(c) in the convention's axes, so
  // R[2][1] = sin b, and a and c from the rest of that row and column.
  const Matrix& r = pose.rotation;
  const double b = std::asin(clampUnit(r[2][1]));
  double a = std::atan2(-r[0][1], r[1][1]);
  double c = std::atan2(-r[2][0], r[2][2]);
  if (std::abs(r[2][1]) > 1.0 - 1e-12) {
    a = std::atan2(r[1][0], r[0][0]);
    c = 0.0;
  }
  const Vector& p = pose.position;
  // A turn about up (z) by a positive angle faces left: the receiver's yaw
  // is right-positive, so it is -a; nose up and tilting right are positive
  // in both.
  const double yaw = a == 0.0 ? 0.0 : -a;
  return {p[0] * kCentimetresPerMetre,
          p[2] * kCentimetresPerMetre,
          p[1] * kCentimetresPerMetre,
          yaw * kDegreesPerRadian,
          b * kDegreesPerRadian,
          c * kDegreesPerRadian};
}

std::array<double, 6> conventionNumbers(const StagePose& pose) {
  return {pose.position[0], pose.position[1], pose.position[2], pose.angles[0], pose.angles[1], pose.angles[2]};
}

Pose poseOfStage(const StagePose& pose) { return {pose.position, pose.rotation, quaternionOf(pose.rotation)}; }

}  // namespace pose
