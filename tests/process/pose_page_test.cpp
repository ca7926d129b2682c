// The live view's page draws the pose with its own rotation (app.js); a real
// JavaScript engine runs that function on a table of angles and it must give
// the convention's matrix.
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

}  // namespace
