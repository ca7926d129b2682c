// What a live output does to the pose: the axes, the centre, the One-Euro
// filter on a known signal with noise, and the head-tracking receiver's
// numbers of each DOF moved alone.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tools/pose/pipeline.h"

namespace {

using pose::Pipeline;
using pose::PipelineSettings;
using pose::StagePose;
using pose::Values;

constexpr double kTolerance = 1e-9;

std::array<double, 6> headtrackOf(const Values& values, double scale = 1.0) {
  PipelineSettings settings;
  settings.scale = scale;
  Pipeline p(settings);
  return pose::headtrackNumbers(p.step(values, 0.0));
}

void expectNumbers(const std::array<double, 6>& actual, const std::array<double, 6>& expected, double tolerance) {
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "number " << i;
}

// Each DOF alone, in metres and degrees, and what the receiver reads: TX
// right, TY up, TZ forward in cm; yaw right, pitch up, roll right.
TEST(PoseHeadtrack, EachDofAloneMovesTheReceiversOwnNumber) {
  struct Case {
    const char* what;
    Values values;
    std::array<double, 6> expected;
  };
  const Case cases[] = {
      {"a step right (x)", {0.1, 0, 0, 0, 0, 0}, {10, 0, 0, 0, 0, 0}},
      {"a step forward (y)", {0, 0.2, 0, 0, 0, 0}, {0, 0, 20, 0, 0, 0}},
      {"a lift (z)", {0, 0, 0.17386, 0, 0, 0}, {0, 17.386, 0, 0, 0, 0}},
      {"turning left (about up)", {0, 0, 0, 30, 0, 0}, {0, 0, 0, -30, 0, 0}},
      {"turning right", {0, 0, 0, -45, 0, 0}, {0, 0, 0, 45, 0, 0}},
      {"tilting right (about forward)", {0, 0, 0, 0, 20, 0}, {0, 0, 0, 0, 0, 20}},
      {"nodding up (about right)", {0, 0, 0, 0, 0, 15}, {0, 0, 0, 0, 15, 0}},
      {"yaw past 180 wraps", {0, 0, 0, -198.48, 0, 0}, {0, 0, 0, -161.52, 0, 0}},
      {"roll past 180 wraps", {0, 0, 0, 0, 200, 0}, {0, 0, 0, 0, 0, -160}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectNumbers(headtrackOf(c.values), c.expected, kTolerance);
  }
}

TEST(PoseHeadtrack, PitchStaysWithinNinetyAndAnglesWithinOneEighty) {
  // Over 100 degrees nose up is the same as 80 up, turned round and upside down.
  const std::array<double, 6> n = headtrackOf({0, 0, 0, 0, 0, 100});
  EXPECT_NEAR(n[4], 80, kTolerance);
  EXPECT_NEAR(std::abs(n[3]), 180, kTolerance);
  EXPECT_NEAR(std::abs(n[5]), 180, kTolerance);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> angle(-400, 400);
  for (int i = 0; i < 200; ++i) {
    const std::array<double, 6> m = headtrackOf({0, 0, 0, angle(random), angle(random), angle(random)});
    EXPECT_LE(std::abs(m[3]), 180.0);
    EXPECT_LE(std::abs(m[4]), 90.0);
    EXPECT_LE(std::abs(m[5]), 180.0);
  }
}

TEST(PoseHeadtrack, TheScaleTakesThePositionsToMetresAndTheReceiverGetsCentimetres) {
  expectNumbers(headtrackOf({10, 20, 30, 0, 0, 0}, 0.01), {10, 30, 20, 0, 0, 0}, kTolerance);
}

TEST(PosePipeline, WithNothingAskedTheAnglesPassAsTheyCame) {
  Pipeline p{PipelineSettings{}};
  const StagePose s = p.step({1, 2, 3, 200, 95, -300}, 0.0);
  EXPECT_EQ(pose::conventionNumbers(s), (std::array<double, 6>{1, 2, 3, 200, 95, -300}));
}

TEST(PosePipeline, AxesMapThePositionsAndTheTurnAsAChangeOfFrame) {
  std::string error;
  PipelineSettings settings;
  settings.axes = *pose::parseAxes("x,-z,y", error);
  Pipeline p(settings);
  // The new y is the device's -z: a quarter turn about the device's z is a
  // quarter turn back about the new y.
  const StagePose s = p.step({1, 2, 3, 90, 0, 0}, 0.0);
  expectNumbers(pose::conventionNumbers(s), {1, -3, 2, 0, -90, 0}, kTolerance);
  settings.axes = *pose::parseAxes("x,y,z,-rz,rx,ry", error);
  Pipeline angles(settings);
  expectNumbers(pose::conventionNumbers(angles.step({1, 2, 3, 10, 20, 30}, 0.0)), {1, 2, 3, -10, 30, 20}, kTolerance);
}

TEST(PosePipeline, BadAxesAndSmoothingSayWhatIsWrong) {
  const char* const badAxes[] = {"x,y", "x,x,z", "x,y,w", "x,y,z,rz,rz,rx", "x,y,z,rz", "", "x,y,z,x,y,z"};
  for (const char* text : badAxes) {
    std::string error;
    EXPECT_FALSE(pose::parseAxes(text, error)) << text;
    EXPECT_EQ(error, std::string("axes=") + text +
                         ": give the positions as three of x, y, z each with an optional '-' (axes=x,-z,y), then "
                         "optionally the angles as three of rz, ry, rx (axes=x,-z,y,-rz,ry,rx)");
  }
  const char* const badSmooth[] = {"1", "0/0.1", "1/-1", "a/b", "1/", "/1", "1/0.1/2", "nan/1"};
  for (const char* text : badSmooth) {
    std::string error;
    EXPECT_FALSE(pose::parseSmooth(text, error)) << text;
    EXPECT_EQ(error, std::string("smooth=") + text +
                         ": give the least cut-off in Hz (above 0) and the speed coefficient (0 or more) as "
                         "smooth=MINCUTOFF/BETA, for example smooth=1.0/0.007");
  }
  std::string error;
  const std::optional<pose::OneEuroSettings> ok = pose::parseSmooth("1.0/0.007", error);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->minCutoff, 1.0);
  EXPECT_EQ(ok->beta, 0.007);
}

TEST(PosePipeline, RecentreMakesThePoseTheIdentityAndLaterPosesRelativeToIt) {
  Pipeline p{PipelineSettings{}};
  p.step({5, 6, 7, 30, 10, 20}, 0.0);
  p.recentre();
  expectNumbers(pose::conventionNumbers(p.step({5, 6, 7, 30, 10, 20}, 0.1)), {0, 0, 0, 0, 0, 0}, kTolerance);
  // Turned 30 about up at the centre: a step along the world's x is, in
  // the centre's frame, along x turned back by 30 degrees.
  Pipeline q{PipelineSettings{}};
  q.recentre();
  q.step({0, 0, 0, 30, 0, 0}, 0.0);
  const std::array<double, 6> n = pose::conventionNumbers(q.step({1, 0, 0, 40, 0, 0}, 0.1));
  expectNumbers(n, {std::cos(M_PI / 6), -std::sin(M_PI / 6), 0, 10, 0, 0}, kTolerance);
  q.recentreOff();
  expectNumbers(pose::conventionNumbers(q.step({1, 0, 0, 40, 0, 0}, 0.2)), {1, 0, 0, 40, 0, 0}, kTolerance);
}

// A sine with Gaussian noise sampled at 60 Hz, filtered with the paper's
// parameters: the filtered signal follows the clean one within a bounded
// lag (the first-order filter's time constant at the least cut-off, 0.16 s),
// and, lag aside, its error (the jitter) is well below the raw noise.
TEST(PoseOneEuro, NoiseFallsWellBelowTheRawAndTheLagStaysBounded) {
  pose::OneEuro filter({1.0, 0.007, 1.0});
  std::mt19937 random(42);
  std::normal_distribution<double> noise(0.0, 0.5);
  constexpr double kRate = 60.0, kAmplitude = 10.0, kHz = 0.25;
  constexpr size_t kSettled = 120;
  std::vector<double> clean, raw, filtered;
  for (int i = 0; i < 1200; ++i) {
    const double t = i / kRate;
    clean.push_back(kAmplitude * std::sin(2 * M_PI * kHz * t));
    raw.push_back(clean.back() + noise(random));
    filtered.push_back(filter.filter(raw.back(), t));
  }
  const auto rms = [&](const std::vector<double>& signal, size_t shift) {
    double squares = 0;
    for (size_t i = kSettled; i < clean.size(); ++i) squares += std::pow(signal[i] - clean[i - shift], 2);
    return std::sqrt(squares / static_cast<double>(clean.size() - kSettled));
  };
  size_t lag = 0;
  for (size_t shift = 1; shift < 60; ++shift) {
    if (rms(filtered, shift) < rms(filtered, lag)) lag = shift;
  }
  EXPECT_LE(static_cast<double>(lag) / kRate, 0.2) << lag << " samples at 60 Hz";
  EXPECT_GE(lag, 1u) << "a low-pass lags";
  EXPECT_LT(rms(filtered, lag), rms(raw, 0) / 2) << "raw " << rms(raw, 0) << ", filtered " << rms(filtered, lag);
}

TEST(PoseOneEuro, AStillSignalPassesUnchangedAndTheFirstValuePassesAtOnce) {
  pose::OneEuro filter({1.0, 0.007, 1.0});
  EXPECT_EQ(filter.filter(3.5, 0.0), 3.5);
  for (int i = 1; i < 10; ++i) EXPECT_NEAR(filter.filter(3.5, i / 60.0), 3.5, 1e-12);
}

// A turn about up that goes through 180 degrees: the smoothed angle moves
// by about the step each cycle, never by a turn's worth.
TEST(PoseOneEuro, AnAngleCrossingOneEightyMakesNoJump) {
  PipelineSettings settings;
  settings.smooth = pose::OneEuroSettings{1.0, 0.007, 1.0};
  Pipeline p(settings);
  double last = 170.0;
  for (int i = 0; i <= 60; ++i) {
    const double raw = 170.0 + i * 0.5;  // 170 to 200, given as it comes
    const double sent = pose::conventionNumbers(p.step({0, 0, 0, raw > 180 ? raw - 360 : raw, 0, 0}, i / 60.0))[3];
    double step = sent - last;
    step -= 360.0 * std::round(step / 360.0);  // the same angle either way round
    EXPECT_LT(std::abs(step), 1.0) << "cycle " << i << ": " << last << " to " << sent;
    EXPECT_LE(std::abs(sent), 180.0);
    last = sent;
  }
  // And it reached near the raw: about -160, behind by the filter's lag.
  EXPECT_LT(std::abs(last - -160.0), 10.0) << last;
}

}  // namespace
