// The pose convention: the rotation against quarter turns and the product of
// the three elementary turns, the quaternion and the other frames against the
// matrix, and the option values with their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tools/pose/pose.h"

namespace {

using pose::Matrix;
using pose::Quaternion;
using pose::Vector;

constexpr double kTolerance = 1e-12;

Matrix product(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    }
  }
  return m;
}

Matrix transposed(const Matrix& a) {
  Matrix m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[i][j] = a[j][i];
  }
  return m;
}

// The elementary turns, written out as a textbook does.
Matrix aboutZ(double degrees) {
  const double r = degrees * M_PI / 180, c = std::cos(r), s = std::sin(r);
  return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}
Matrix aboutY(double degrees) {
  const double r = degrees * M_PI / 180, c = std::cos(r), s = std::sin(r);
  return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}
Matrix aboutX(double degrees) {
  const double r = degrees * M_PI / 180, c = std::cos(r), s = std::sin(r);
  return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
}

void expectNear(const Matrix& actual, const Matrix& expected, const std::string& what) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(actual[i][j], expected[i][j], kTolerance) << what << " [" << i << "][" << j << "]";
    }
  }
}

struct Angles {
  double z, y, x;
};

// Quarter turns, the turn that looks straight up, angles past a half turn and
// below zero, and the tracker's kind of values.
const std::vector<Angles> kAngles = {
    {0, 0, 0},     {90, 0, 0},     {0, 90, 0},        {0, 0, 90},       {90, 90, 0},
    {90, 0, 90},   {0, 90, 90},    {30, 45, 60},      {-30, -45, -60},  {200, -100, 370},
    {0, 90, 45},   {45, 90, 0},    {179.9, -0.1, 0.3}, {-56.1297, 65.48, 229.0}, {1e-7, -1e-7, 1e-7},
};

TEST(PoseConvention, RotationIsZThenYThenXInDegrees) {
  // Quarter turns read off by hand: about z, x goes to y.
  expectNear(pose::rotationOf(90, 0, 0), {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}, "z 90");
  expectNear(pose::rotationOf(0, 90, 0), {{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}}, "y 90");
  expectNear(pose::rotationOf(0, 0, 90), {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}}, "x 90");
  // z 90 after y 90: the body's x (turned to -z by y) stays -z; its z goes to y.
  expectNear(pose::rotationOf(90, 90, 0), {{{0, -1, 0}, {0, 0, 1}, {-1, 0, 0}}}, "z 90, y 90");
  for (const Angles& a : kAngles) {
    const std::string what = std::to_string(a.z) + "," + std::to_string(a.y) + "," + std::to_string(a.x);
    expectNear(pose::rotationOf(a.z, a.y, a.x), product(product(aboutZ(a.z), aboutY(a.y)), aboutX(a.x)), what);
  }
}

TEST(PoseConvention, QuaternionIsTheSameTurn) {
  for (const Angles& a : kAngles) {
    const Quaternion q = pose::quaternionOf(a.z, a.y, a.x);
    EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0, kTolerance);
    EXPECT_GE(q.w, 0.0);
    expectNear(pose::matrixOf(q), pose::rotationOf(a.z, a.y, a.x), "quaternion");
  }
  // A quarter turn about z: (cos 45, 0, 0, sin 45).
  const Quaternion q = pose::quaternionOf(90, 0, 0);
  EXPECT_NEAR(q.w, std::sqrt(0.5), kTolerance);
  EXPECT_NEAR(q.z, std::sqrt(0.5), kTolerance);
  EXPECT_NEAR(q.x, 0.0, kTolerance);
  EXPECT_NEAR(q.y, 0.0, kTolerance);
}

// From the matrix back: the same quaternion as from the angles, whichever
// of its four branches (the largest component) it takes.
TEST(PoseConvention, TheMatrixGivesBackTheSameQuaternion) {
  std::vector<Angles> turns = kAngles;
  turns.insert(turns.end(), {{180, 0, 0}, {0, 180, 0}, {0, 0, 180}, {170, 10, -175}});
  for (const Angles& a : turns) {
    const Quaternion expected = pose::quaternionOf(a.z, a.y, a.x);
    const Quaternion q = pose::quaternionOf(pose::rotationOf(a.z, a.y, a.x));
    const double dot = q.w * expected.w + q.x * expected.x + q.y * expected.y + q.z * expected.z;
    EXPECT_NEAR(std::abs(dot), 1.0, 1e-12) << a.z << "," << a.y << "," << a.x;
    EXPECT_GE(q.w, 0.0);
  }
}

TEST(PoseConvention, PoseScalesPositionsOnly) {
  const pose::Pose p = pose::poseOf({1.5, -2, 40, 30, 45, 60}, 0.01);
  EXPECT_NEAR(p.position[0], 0.015, kTolerance);
  EXPECT_NEAR(p.position[1], -0.02, kTolerance);
  EXPECT_NEAR(p.position[2], 0.4, kTolerance);
  expectNear(p.rotation, pose::rotationOf(30, 45, 60), "rotation");
  expectNear(pose::matrixOf(p.quaternion), p.rotation, "quaternion");
  EXPECT_EQ(pose::poseOf({1, 2, 3, 0, 0, 0}).position, (Vector{1, 2, 3}));
}

TEST(PoseConvention, NearestKeepsTheTurnOnTheSameSide) {
  const Quaternion a = pose::quaternionOf(170, 0, 0);
  const Quaternion b = pose::quaternionOf(-170, 0, 0);  // w >= 0 puts it on the far side
  const Quaternion n = pose::nearest(b, a);
  EXPECT_GE(n.w * a.w + n.x * a.x + n.y * a.y + n.z * a.z, 0.0);
  expectNear(pose::matrixOf(n), pose::matrixOf(b), "the same turn");
  const Quaternion same = pose::nearest(a, a);
  EXPECT_EQ(same.w, a.w);
  EXPECT_EQ(same.z, a.z);
}

// z up to y up: C = Rx(-90); a point goes to C·p and a turn to C·R·Cᵀ.
TEST(PoseConvention, YUpFrameTurnsZUpToYUp) {
  const Matrix c = aboutX(-90);
  EXPECT_EQ(pose::yUpVector({0, 0, 1}), (Vector{0, 1, 0}));  // up stays up
  EXPECT_EQ(pose::yUpVector({1, 2, 3}), (Vector{1, 3, -2}));
  for (const Angles& a : kAngles) {
    const Quaternion q = pose::yUpQuaternion(pose::quaternionOf(a.z, a.y, a.x));
    expectNear(pose::matrixOf(q), product(product(c, pose::rotationOf(a.z, a.y, a.x)), transposed(c)), "y up");
  }
}

// The virtual-motion-capture frame: y and z swapped (S), a turn is S·R·S.
TEST(PoseConvention, VmcFrameSwapsYAndZ) {
  const Matrix s = {{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};
  for (const Angles& a : kAngles) {
    const pose::Pose p = pose::poseOf({0.5, 1.5, 2.5, a.z, a.y, a.x});
    const pose::VmcPose v = pose::vmcPose(p);
    EXPECT_EQ(v.position, (Vector{0.5, 2.5, 1.5}));
    expectNear(pose::matrixOf(v.rotation), product(product(s, p.rotation), s), "vmc");
  }
  // A turn about up (z) to the left is a turn about the left-handed frame's up (y) the other way.
  const Quaternion q = pose::vmcPose(pose::poseOf({0, 0, 0, 90, 0, 0})).rotation;
  EXPECT_NEAR(q.y, -std::sqrt(0.5), kTolerance);
}

struct BadOption {
  std::string text;
  std::string message;
};

TEST(PoseConvention, DofsTakeSixNumbers) {
  std::string error;
  EXPECT_EQ(pose::parseDofs("0,1,2,3,4,5", error), pose::kDefaultDofs);
  EXPECT_EQ(pose::parseDofs("6,7,8,9,10,65535", error), (pose::DofChoice{6, 7, 8, 9, 10, 65535}));
  const std::string form = "give x,y,z and the angles about z, y and x as --dofs a,b,c,d,e,f";
  const std::vector<BadOption> cases = {
      {"0,1,2", "--dofs \"0,1,2\" names 3 DOFs, fewer than six: " + form},
      {"7", "--dofs \"7\" names 1 DOF, fewer than six: " + form},
      {"0,1,2,3,4,5,6", "--dofs \"0,1,2,3,4,5,6\" names 7 DOFs, more than six: " + form},
      {"", "--dofs: \"\" is not a DOF number (0 to 65535); " + form},
      {"0,1,2,3,4,", "--dofs: \"\" is not a DOF number (0 to 65535); " + form},
      {"0,1,x,3,4,5", "--dofs: \"x\" is not a DOF number (0 to 65535); " + form},
      {"0,1,2,3,4,-5", "--dofs: \"-5\" is not a DOF number (0 to 65535); " + form},
      {"0,1,2,3,4,65536", "--dofs: \"65536\" is not a DOF number (0 to 65535); " + form},
      {"0,1,2,3,4,5 ", "--dofs: \"5 \" is not a DOF number (0 to 65535); " + form},
  };
  for (const BadOption& c : cases) {
    error.clear();
    EXPECT_FALSE(pose::parseDofs(c.text, error).has_value()) << c.text;
    EXPECT_EQ(error, c.message);
  }
}

TEST(PoseConvention, ScaleIsANumberAboveZero) {
  std::string error;
  EXPECT_EQ(pose::parseScale("1", error), 1.0);
  EXPECT_EQ(pose::parseScale("0.001", error), 0.001);
  EXPECT_EQ(pose::parseScale("2.5e-3", error), 0.0025);
  for (const char* text : {"", "0", "-1", "abc", "1x", "inf", "nan", "1e999"}) {
    error.clear();
    EXPECT_FALSE(pose::parseScale(text, error).has_value()) << text;
    EXPECT_EQ(error, "--scale: \"" + std::string(text) +
                         "\" is not a number above 0 (the factor for positions, --scale F)");
  }
}

}  // namespace
