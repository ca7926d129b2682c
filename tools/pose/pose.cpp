// The pose convention: rotation, quaternion and the other frames.
#include "tools/pose/pose.h"

#include <charconv>
#include <cmath>
#include <numbers>
#include <vector>

namespace pose {
namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;

const char* const kDofsForm =
    "give x,y,z and the angles about z, y and x as --dofs a,b,c,d,e,f";

// Checking for digits only and at most five characters first keeps std::stoi from throwing:
// "70000" converts and then fails the range test, while "00007" passes as 7.
bool parseDof(const std::string& text, int& dof) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  dof = std::stoi(text);
  return dof <= kMaxDof;
}

}  // namespace

Matrix rotationOf(double aboutZ, double aboutY, double aboutX) {
  const double c1 = std::cos(aboutZ * kRadiansPerDegree), s1 = std::sin(aboutZ * kRadiansPerDegree);
  const double c2 = std::cos(aboutY * kRadiansPerDegree), s2 = std::sin(aboutY * kRadiansPerDegree);
  const double c3 = std::cos(aboutX * kRadiansPerDegree), s3 = std::sin(aboutX * kRadiansPerDegree);
  // The three turns multiplied out. The bottom row starts with -s2 alone, which is what lets
  // anglesOf recover the angle about y by an arcsine.
  return {{{c1 * c2, c1 * s2 * s3 - s1 * c3, c1 * s2 * c3 + s1 * s3},
           {s1 * c2, s1 * s2 * s3 + c1 * c3, s1 * s2 * c3 - c1 * s3},
           {-s2, c2 * s3, c2 * c3}}};
}

Quaternion quaternionOf(double aboutZ, double aboutY, double aboutX) {
  // The product of the three half-angle turns, qz·qy·qx.
  const double h = kRadiansPerDegree / 2;
  const double cz = std::cos(aboutZ * h), sz = std::sin(aboutZ * h);
  const double cy = std::cos(aboutY * h), sy = std::sin(aboutY * h);
  const double cx = std::cos(aboutX * h), sx = std::sin(aboutX * h);
  Quaternion q{cz * cy * cx + sz * sy * sx, cz * cy * sx - sz * sy * cx, cz * sy * cx + sz * cy * sx,
               sz * cy * cx - cz * sy * sx};
  const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  // q and -q are the same turn, so the sign is chosen to make w non-negative: 270 degrees about z
  // gives w = -0.707, z = 0.707, returned as w = 0.707, z = -0.707, which is -90 degrees.
  const double sign = q.w < 0 ? -1.0 : 1.0;
  return {sign * q.w / norm, sign * q.x / norm, sign * q.y / norm, sign * q.z / norm};
}

// Needs a unit quaternion, since the diagonal relies on the squares summing to 1; this is why the
// smoothing normalises its filtered components before calling.
Matrix matrixOf(const Quaternion& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

Quaternion quaternionOf(const Matrix& m) {
  const double trace = m[0][0] + m[1][1] + m[2][2];
  Quaternion q;
  // For a rotation the trace is 4w² - 1, so here w is above 0.5 and s, which equals 4w, is a
  // divisor well away from zero.
  if (trace > 0) {
    const double s = 2 * std::sqrt(1 + trace);
    q = {s / 4, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    // With w small, the largest diagonal entry marks the largest of x, y and z, and s is four
    // times its size. A half turn about x has the diagonal 1, -1, -1, so s = 4 and q = (0, 1, 0,
    // 0).
    const double s = 2 * std::sqrt(1 + m[0][0] - m[1][1] - m[2][2]);
    q = {(m[2][1] - m[1][2]) / s, s / 4, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
  } else if (m[1][1] > m[2][2]) {
    const double s = 2 * std::sqrt(1 + m[1][1] - m[0][0] - m[2][2]);
    q = {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, s / 4, (m[1][2] + m[2][1]) / s};
  } else {
    const double s = 2 * std::sqrt(1 + m[2][2] - m[0][0] - m[1][1]);
    q = {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4};
  }
  const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  // The last three branches make x, y or z positive and can leave w negative, so the sign is
  // settled here for all four.
  const double sign = q.w < 0 ? -1.0 : 1.0;
  return {sign * q.w / norm, sign * q.x / norm, sign * q.y / norm, sign * q.z / norm};
}

Pose poseOf(const Values& values, double scale) {
  return {{values[0] * scale, values[1] * scale, values[2] * scale},
          rotationOf(values[3], values[4], values[5]),
          quaternionOf(values[3], values[4], values[5])};
}

Quaternion nearest(const Quaternion& q, const Quaternion& previous) {
  const double dot = q.w * previous.w + q.x * previous.x + q.y * previous.y + q.z * previous.z;
  // The result may have w below 0. Going from 179 to -179 degrees about z, z jumps from about 1 to
  // -1; the dot product is negative, so q is negated and z stays near 1.
  if (dot >= 0) return q;
  return {-q.w, -q.x, -q.y, -q.z};
}

Vector yUpVector(const Vector& v) { return {v[0], v[2], -v[1]}; }

// The vector part lies along the turn's axis, so it changes frame just as yUpVector changes a
// position, and w, which holds only the angle, stays.
Quaternion yUpQuaternion(const Quaternion& q) { return {q.w, q.x, q.z, -q.y}; }

VmcPose vmcPose(const Pose& pose) {
  const Vector& p = pose.position;
  const Quaternion& q = pose.quaternion;
  // Swapping two axes is a mirroring, which reverses the sense of every turn, so the vector part
  // is negated as well as swapped.
  return {{p[0], p[2], p[1]}, {q.w, -q.x, -q.z, -q.y}};
}

std::vector<std::string> splitAtCommas(const std::string& text) {
  // Starting with one part makes the count the commas plus one, so "1,2," ends in an empty part
  // that callers can reject.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ',') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::optional<DofChoice> parseDofs(const std::string& text, std::string& error) {
  const std::vector<std::string> parts = splitAtCommas(text);
  DofChoice dofs{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    int dof = 0;
    if (!parseDof(parts[i], dof)) {
      error = "--dofs: \"" + parts[i] + "\" is not a DOF number (0 to " + std::to_string(kMaxDof) +
              "); " + kDofsForm;
      return std::nullopt;
    }
    // Parts past the sixth are still checked but not stored, so a malformed part is reported
    // before a wrong count.
    if (i < dofs.size()) dofs[i] = dof;
  }
  if (parts.size() != dofs.size()) {
    error = "--dofs \"" + text + "\" names " + std::to_string(parts.size()) +
            (parts.size() == 1 ? " DOF, " : " DOFs, ") +
            (parts.size() < dofs.size() ? "fewer" : "more") + " than six: " + kDofsForm;
    return std::nullopt;
  }
  return dofs;
}

std::optional<double> readNumber(const std::string& text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  // std::from_chars skips no leading space and stops at the first character that does not fit, so
  // the end test refuses "1.5m"; it does accept "inf" and "nan", which the finite test refuses.
  if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> parseScale(const std::string& text, std::string& error) {
  const std::optional<double> scale = readNumber(text);
  if (!scale || *scale <= 0.0) {
    error = "--scale: \"" + text + "\" is not a number above 0 (the factor for positions, --scale F)";
    return std::nullopt;
  }
  return scale;
}

}  // namespace pose
