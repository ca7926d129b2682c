// The live view's page draws the pose with its own rotation (app.js); a real
// JavaScript engine runs that function on a table of angles and it must give
// the convention's matrix. The same engine runs the page's layout of a
// trace (its time axis, its scale's column) and of the pose's view.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/pose/pose.h"

namespace {

// The page's `function rotation(...) { ... }`, whole.
std::string pageRotation() {
  // Both failures below, a missing start and a missing end, come back as an empty string, which
  // the test turns into its own message rather than a script error from node.
  const std::string app = testsupport::readFile(std::string(ZEV_SOURCE_DIR) + "/tools/channel-host/web/app.js");
  const auto begin = app.find("function rotation(");
  if (begin == std::string::npos) return "";
  // The end is the first closing brace alone at the start of a line, so indented inner braces do
  // not cut the function short. It must stay laid out that way in app.js.
  const auto end = app.find("\n}\n", begin);
  return end == std::string::npos ? "" : app.substr(begin, end + 2 - begin);
}

TEST(PosePage, PageRotationIsTheConventionsMatrix) {
  const std::string node = "/usr/bin/node";
  if (!std::filesystem::exists(node)) GTEST_SKIP() << "no JavaScript engine (node) on this machine";
  const std::string function = pageRotation();
  ASSERT_FALSE(function.empty()) << "app.js has no function rotation";
  const std::vector<std::array<double, 3>> angles = {
      {0, 0, 0},   {90, 0, 0},     {0, 90, 0},       {0, 0, 90},          {30, 45, 60},
      {-30, -45, -60}, {200, -100, 370}, {0, 90, 45}, {-56.1297, 65.48, 229}, {179.9, -0.1, 0.3}};
  std::ostringstream script;
  // Seventeen significant digits carry a double through text unchanged, so both sides rotate by
  // the same angles.
  script.precision(17);
  script << function << "\nfor (const a of [";
  for (const auto& a : angles) script << "[" << a[0] << "," << a[1] << "," << a[2] << "],";
  // flat() writes the matrix row by row, nine numbers to a line, the order in which the loops
  // below read them back.
  script << "]) console.log(rotation(a[0], a[1], a[2]).flat().map((v) => v.toPrecision(17)).join(' '));\n";
  const auto result = testsupport::runProgram({node, "-e", script.str()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::istringstream lines(result.out);
  for (const auto& a : angles) {
    const pose::Matrix expected = pose::rotationOf(a[0], a[1], a[2]);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double value = 0;
        // A missing number or a printed NaN fails the extraction and stops the test here.
        ASSERT_TRUE(lines >> value) << result.out;
        EXPECT_NEAR(value, expected[i][j], 1e-12) << a[0] << "," << a[1] << "," << a[2] << " [" << i << "][" << j << "]";
      }
    }
  }
}

// The page's own definitions, by name: a function whole, or a constant's line.
std::string pageParts(const std::vector<std::string>& names) {
  const std::string app = testsupport::readFile(std::string(ZEV_SOURCE_DIR) + "/tools/channel-host/web/app.js");
  std::string parts;
  for (const std::string& name : names) {
    size_t begin = app.find("\nfunction " + name + "(");
    size_t end = begin == std::string::npos ? begin : app.find("\n}\n", begin) + 2;
    if (begin == std::string::npos) {
      begin = app.find("\nconst " + name + " = ");
      end = begin == std::string::npos ? begin : app.find(";", begin) + 1;
    }
    if (begin == std::string::npos) return "";
    parts += app.substr(begin + 1, end - begin - 1) + "\n";
  }
  return parts;
}

testsupport::RunResult runNode(const std::string& script) {
  return testsupport::runProgram({"/usr/bin/node", "-e", script});
}

// The trace's time axis: a tick every two seconds from ten seconds ago to
// now across the plot, whose left leaves a column for the scale's labels.
TEST(PosePage, TracesHaveATimeAxisAndTheirScaleBesideThem) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no JavaScript engine (node) on this machine";
  const std::string parts = pageParts({"HISTORY_SECONDS", "traceFrame", "timeTicks"});
  ASSERT_FALSE(parts.empty());
  const testsupport::RunResult r = runNode(
      parts + "for (const ratio of [1, 2]) {\n"
              "  const f = traceFrame(500 * ratio, 96 * ratio, ratio);\n"
              "  console.log(ratio, f.left, f.right, f.top, f.bottom, timeTicks(f).map((t) => t.label + '@' + Math.round(t.x * 10) / 10).join(' '));\n"
              "}\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 48 498 2 82 -10 s@48 -8 s@138 -6 s@228 -4 s@318 -2 s@408 now@498\n"
            "2 96 998 2 164 -10 s@96 -8 s@276.4 -6 s@456.8 -4 s@637.2 -2 s@817.6 now@998\n");
}

// The pose's view is fitted to its canvas: a box at the farthest place a
// position can put it, turned any way, stays whole inside, its axes too.
TEST(PosePage, ThePoseStaysInsideItsCanvas) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no JavaScript engine (node) on this machine";
  const std::string parts = pageParts({"POSE_RANGE", "rotation", "apply", "makeCamera", "camera", "CORNERS", "REACH",
                                       "VIEW_DEPTH", "fitView", "project", "HALF"});
  ASSERT_FALSE(parts.empty());
  const testsupport::RunResult r = runNode(
      "let view = null;\n" + parts +
      "const canvas = { width: 560, height: 420 };\n"
      "let outside = 0, points = 0, lo = [Infinity, Infinity], hi = [-Infinity, -Infinity];\n"
      "const places = [-POSE_RANGE, 0, POSE_RANGE];\n"
      "for (const x of places) for (const y of places) for (const z of places)\n"
      "  for (let a = -180; a < 180; a += 30) for (let b = -90; b <= 90; b += 30) for (let c = -180; c < 180; c += 45) {\n"
      "    const turn = rotation(a, b, c);\n"
      "    const ends = CORNERS.map((k) => [k[0] * HALF[0], k[1] * HALF[1], k[2] * HALF[2]]).concat([[1, 0, 0], [0, 0.8, 0], [0, 0, 0.6]]);\n"
      "    for (const e of ends) {\n"
      "      const r = apply(turn, e);\n"
      "      const p = project(canvas, [x + r[0], y + r[1], z + r[2]]);\n"
      "      ++points;\n"
      "      lo = [Math.min(lo[0], p.x), Math.min(lo[1], p.y)]; hi = [Math.max(hi[0], p.x), Math.max(hi[1], p.y)];\n"
      "      if (p.x < 0 || p.x > canvas.width || p.y < 0 || p.y > canvas.height) ++outside;\n"
      "    }\n"
      "  }\n"
      "console.log(outside, points, hi[0] - lo[0] > canvas.width / 2, hi[1] - lo[1] > canvas.height / 2);\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // None outside, and the view uses the canvas rather than a corner of it.
  EXPECT_EQ(r.out, "0 " + std::to_string(27 * 12 * 7 * 8 * 11) + " true true\n");
}

}  // namespace
