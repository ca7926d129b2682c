// take-tool bvh and gltf: the files byte for byte (the glTF buffer decoded
// and compared value by value), on takes of every sample type and on
// buffered data; what they say, and each refusal with its message and status.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/taketool_files.h"

namespace {

using namespace taketoolfiles;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Three cycles of the six DOFs: DOF 5 has no sample in the second (it holds
// 60), DOF 0 is set twice in the third (the later value counts).
std::vector<TakeSample> poseSamples() {
  // The fields are DOF, count, value and time. DOF 2 of the second cycle is a millisecond later
  // than its neighbours (1.017 against 1.016), which shows that the count joins samples into a
  // frame, not an equal time; the frame is expected at 1.016.
  return {{0, 0, 1.5f, 1.0f},    {1, 0, -2.25f, 1.0f},  {2, 0, 40.0f, 1.0f},   {3, 0, 0.0f, 1.0f},
          {4, 0, 0.0f, 1.0f},    {5, 0, 0.0f, 1.0f},    {0, 1, 2.5f, 1.016f},  {1, 1, -3.0f, 1.016f},
          {2, 1, 39.5f, 1.017f}, {3, 1, 90.0f, 1.016f}, {4, 1, 45.0f, 1.016f}, {0, 2, 3.0f, 1.033f},
          {1, 2, -3.5f, 1.033f}, {2, 2, 39.0f, 1.033f}, {3, 2, -30.0f, 1.033f}, {4, 2, 200.0f, 1.033f},
          {5, 2, 60.0f, 1.033f}, {0, 2, 3.25f, 1.033f}};
}

// What is not set here keeps TakeSpec's defaults; the expected files rely on them for the driver
// "tracker" and the scene "walk".
TakeSpec poseTake(int fileType) {
  TakeSpec made;
  made.fileType = fileType;
  made.numDofs = 6;
  made.samples = poseSamples();
  return made;
}

// The frames as the take gives them: time, then x, y, z and the three angles.
using Frame = std::array<float, 7>;
// The held value comes from the frame before: the last angle of the second frame is 0, as in the
// first, although 60 follows in the third. In the third frame x is 3.25, which replaced 3.
const std::vector<Frame> kPoseFrames = {{1.0f, 1.5f, -2.25f, 40.0f, 0.0f, 0.0f, 0.0f},
                                        {1.016f, 2.5f, -3.0f, 39.5f, 90.0f, 45.0f, 0.0f},
                                        {1.033f, 3.25f, -3.5f, 39.0f, -30.0f, 200.0f, 60.0f}};

// Without a precision, to_chars writes the fewest digits that read back as the same value. The
// overload matters: 1.033f gives "1.033" here, but widened to double it would give
// "1.0329999923706055". to_chars writes no terminating null, so the string is built from the two
// ends.
std::string shortest(float value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// For numbers calculated in double, such as the BVH frame time, whose digits would be lost in a
// float.
std::string shortest(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Builds the part of the file before the rows. The rotation channels run z, y, x, the order of the
// take's three angles, so a row is the six values in DOF order. The bone length follows the size
// of the positions: callers pass 4 for the pose that reaches 40, 2 for the same at half scale, and
// 1 for one at the origin. The frame count is fixed at 3; a test with another count must replace
// it.
std::string poseBvh(const std::string& name, const char* bone, const std::string& frameTime) {
  return "HIERARCHY\n"
         "ROOT " + name + "\n"
         "{\n"
         "\tOFFSET 0 0 0\n"
         "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
         "\tEnd Site\n"
         "\t{\n"
         "\t\tOFFSET 0 0 " + bone + "\n"
         "\t}\n"
         "}\n"
         "MOTION\n"
         "Frames: 3\n"
         "Frame Time: " + frameTime + "\n";
}

// Steps of 16 and 17 ms: a mean of 16.5 ms, 61 frames a second. Every
// frame lies within half a frame of its recorded time, the second furthest.
const std::string kPoseFrameTime = shortest(1.0 / 61);
const std::string kPoseTiming =
    "(BVH, Frame Time " + kPoseFrameTime + " s, resampled at 61 frames/s inferred from the take";
const std::string kPoseMoved = "; frames at most 0.393 ms from their recorded times\n";

const std::string kPoseRows =
    "1.5 -2.25 40 0 0 0\n"
    "2.5 -3 39.5 90 45 0\n"
    "3.25 -3.5 39 -30 200 60\n";

TEST(TakeToolBvh, EverySampleTypeGivesTheSameFile) {
  TempDir dir;
  for (int type = 0; type < 4; ++type) {
    writeFile(dir.file("walk"), takeFile(poseTake(type)));
    const auto result = takeTool({"bvh", "walk", "walk.bvh"}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "walk: 3 frames of DOFs 0,1,2,3,4,5 in walk.bvh " + kPoseTiming +
                              "); 1 value held where a DOF had no sample" + kPoseMoved);
    EXPECT_EQ(readFile(dir.file("walk.bvh")), poseBvh("tracker", "4", kPoseFrameTime) + kPoseRows) << type;
  }
}

TEST(TakeToolBvh, ScaleAndDofChoice) {
  TempDir dir;
  TakeSpec made = poseTake(0);
  made.numDofs = 7;
  made.driver = "two words";  // a joint name is one word
  for (TakeSample& s : made.samples) s.dof = s.dof == 0 ? 6 : s.dof;  // x comes from DOF 6
  writeFile(dir.file("walk"), takeFile(made));
  const auto result = takeTool({"bvh", "walk", "walk.bvh", "--dofs", "6,1,2,3,4,5", "--scale", "0.5"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "walk: 3 frames of DOFs 6,1,2,3,4,5 in walk.bvh " + kPoseTiming +
                            ", positions times 0.5); 1 value held where a DOF had no sample" + kPoseMoved);
  EXPECT_EQ(readFile(dir.file("walk.bvh")), poseBvh("two_words", "2", kPoseFrameTime) +
                                                "0.75 -1.125 20 0 0 0\n"
                                                "1.25 -1.5 19.75 90 45 0\n"
                                                "1.625 -1.75 19.5 -30 200 60\n");
}

// Buffered data has no sample numbers: a frame per period and time. The
// joint is named after the file.
TEST(TakeToolBvh, BufferedDataHasAFramePerTime) {
  std::vector<BufferedDof> dofs;
  for (int dof = 0; dof < 6; ++dof) {
    BufferedDof d{dof, {{kMarker, kMarker}}};
    for (const Frame& f : kPoseFrames) {
      if (!(dof == 5 && f[0] == 1.016f)) d.samples.push_back({f[static_cast<std::size_t>(dof) + 1], f[0]});
    }
    dofs.push_back(d);
  }
  dofs[0].samples.insert(dofs[0].samples.end() - 1, {3.0f, 1.033f});  // set twice at 1.033
  TempDir dir;
  writeFile(dir.file("flushed.txt"), bufferedFile(dofs));
  const auto result = takeTool({"bvh", "flushed.txt", "flushed.bvh"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "flushed.txt: 3 frames of DOFs 0,1,2,3,4,5 in flushed.bvh " + kPoseTiming +
                            "); 1 value held where a DOF had no sample" + kPoseMoved);
  EXPECT_EQ(readFile(dir.file("flushed.bvh")), poseBvh("flushed", "4", kPoseFrameTime) + kPoseRows);
}

// A take of one frame at each time, whose x is the frame's number (the
// other DOFs 0).
TakeSpec numberedTake(const std::vector<float>& times) {
  TakeSpec made;
  made.numDofs = 6;
  for (std::size_t frame = 0; frame < times.size(); ++frame) {
    for (int dof = 0; dof < 6; ++dof) {
      const float x = dof == 0 ? static_cast<float>(frame) : 0.0f;
      made.samples.push_back({dof, static_cast<int32_t>(frame), x, times[frame]});
    }
  }
  return made;
}

// BVH rows of such frames: x as given, the rest 0.
std::string numberedRows(const std::vector<int>& xs) {
  std::string rows;
  for (int x : xs) rows += std::to_string(x) + " 0 0 0 0 0\n";
  return rows;
}

// The frames of a BVH file: what follows its Frame Time line.
std::string bvhRows(const std::string& bvh) { return bvh.substr(bvh.find('\n', bvh.find("Frame Time: ")) + 1); }

// --fps: frames at their exact times, each the recorded frame nearest it
// within half a frame; through a gap the pose before is held, so the gap
// keeps its length; the summary says how far the frames moved.
TEST(TakeToolBvh, FpsResamplesAtExactTimesAndKeepsAGap) {
  // A gap of 150 ms after the fourth frame, and two frames within half a
  // frame of one time at the end.
  TempDir dir;
  writeFile(dir.file("gap"), takeFile(numberedTake({0.0f, 0.016f, 0.034f, 0.05f, 0.2f, 0.217f, 0.2305f, 0.234f})));
  const auto result = takeTool({"bvh", "gap", "gap.bvh", "--fps", "60"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "gap: 15 frames of DOFs 0,1,2,3,4,5 in gap.bvh (BVH, Frame Time 0.016666666666666666 s, "
                        "resampled at 60 frames/s as given); 0 values held where a DOF had no sample; frames at "
                        "most 0.667 ms from their recorded times; 8 frames hold the pose through gaps; 1 recorded "
                        "frame left out, a nearer one took its time\n");
  const std::string bvh = readFile(dir.file("gap.bvh"));
  EXPECT_NE(bvh.find("Frames: 15\nFrame Time: 0.016666666666666666\n"), std::string::npos) << bvh;
  // Frame k at k/60 s: 0, 1, 2, 3, then the fourth held through the gap
  // (k = 4 to 11), 4 at 0.2 s, 5 at 0.2167 s, then 7 (0.234 s is nearer
  // 0.2333 s than 0.2305 s).
  EXPECT_EQ(bvhRows(bvh), numberedRows({0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 5, 7}));
  // Bad rates.
  for (const char* bad : {"0", "-1", "x", "1e5", "nan"}) {
    const auto refused = takeTool({"bvh", "gap", "bad.bvh", "--fps", bad}, dir.path());
    EXPECT_EQ(refused.exitCode, 2) << bad;
    EXPECT_NE(refused.err.find(std::string("--fps: \"") + bad +
                               "\" is not a number of frames a second above 0 and at most 10000 (--fps N)"),
              std::string::npos)
        << refused.err;
  }
}

// Without --fps the rate is the take's own, from its frames' times. A host
// at 120 Hz stamps whole milliseconds: steps of 8, 8 and 9 ms, whose median
// (8 ms) would give 125 frames a second; a stall of 100 ms after the 24th
// frame would pull the mean of every step down to 98. Frame k is the
// recorded frame k until the stall, the 24th held through it (12 frames),
// then the recorded frame k - 12: the stall keeps its length.
TEST(TakeToolBvh, TheTakesOwnRateByDefault) {
  std::vector<float> times;
  for (int frame = 0; frame < 48; ++frame) {
    const int slot = frame < 24 ? frame : frame + 12;
    times.push_back(static_cast<float>(slot * 1000 / 120) / 1000.0f);  // whole milliseconds
  }
  TempDir dir;
  writeFile(dir.file("stall"), takeFile(numberedTake(times)));
  const auto result = takeTool({"bvh", "stall", "stall.bvh"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "stall: 60 frames of DOFs 0,1,2,3,4,5 in stall.bvh (BVH, Frame Time 0.008333333333333333 s, "
                        "resampled at 120 frames/s inferred from the take); 0 values held where a DOF had no sample; "
                        "frames at most 0.667 ms from their recorded times; 12 frames hold the pose through gaps\n");
  const std::string bvh = readFile(dir.file("stall.bvh"));
  EXPECT_NE(bvh.find("Frames: 60\nFrame Time: 0.008333333333333333\n"), std::string::npos) << bvh;
  std::vector<int> xs;
  for (int k = 0; k < 60; ++k) xs.push_back(k < 24 ? k : k < 36 ? 23 : k - 12);
  EXPECT_EQ(bvhRows(bvh), numberedRows(xs));
  // --fps overrides it.
  const auto given = takeTool({"bvh", "stall", "given.bvh", "--fps", "60"}, dir.path());
  EXPECT_EQ(given.exitCode, 0) << given.err;
  EXPECT_NE(given.out.find(" (BVH, Frame Time 0.016666666666666666 s, resampled at 60 frames/s as given); "),
            std::string::npos)
      << given.out;
}

// Frames that share a time make no step, and the later of them stands for
// that time; a take slower than a frame a second is written at one.
TEST(TakeToolBvh, TheTakesRateOnFewAndSlowFrames) {
  struct Case {
    const char* what;
    std::vector<float> times;
    std::string out;      // the summary after the file's name
    std::vector<int> xs;  // each frame's x: the number of the recorded frame it holds
  };
  const std::vector<Case> cases = {
      {"two frames at one time just after the second frame's time", {0.0f, 0.021f, 0.021f},
       "2 frames of DOFs 0,1,2,3,4,5 in walk.bvh (BVH, Frame Time 0.020833333333333332 s, resampled at 48 frames/s "
       "inferred from the take); 0 values held where a DOF had no sample; frames at most 0.167 ms from their "
       "recorded times; 1 recorded frame left out, a nearer one took its time\n",
       {0, 2}},
      {"every 4 s", {0.0f, 4.0f, 8.0f},
       "9 frames of DOFs 0,1,2,3,4,5 in walk.bvh (BVH, Frame Time 1 s, resampled at 1 frames/s inferred from the "
       "take); 0 values held where a DOF had no sample; frames at most 0.000 ms from their recorded times; 6 frames "
       "hold the pose through gaps\n",
       {0, 0, 0, 0, 1, 1, 1, 1, 2}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.file("walk"), takeFile(numberedTake(c.times)));
    const auto result = takeTool({"bvh", "walk", "walk.bvh"}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << c.what << result.err;
    EXPECT_EQ(result.out, "walk: " + c.out) << c.what;
    EXPECT_EQ(bvhRows(readFile(dir.file("walk.bvh"))), numberedRows(c.xs)) << c.what;
  }
}

// Before its first sample a DOF has its first value; the bone of a pose
// that never leaves the origin is one unit long.
TEST(TakeToolBvh, HoldsBeforeTheFirstSample) {
  TakeSpec made;
  made.numDofs = 6;
  for (int dof = 0; dof < 6; ++dof) made.samples.push_back({dof, 1, 0.0f, 0.5f});
  made.samples.push_back({3, 0, 10.0f, 0.25f});  // only DOF 3 in the first frame
  TempDir dir;
  writeFile(dir.file("still"), takeFile(made));
  const auto result = takeTool({"bvh", "still", "still.bvh"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "still: 2 frames of DOFs 0,1,2,3,4,5 in still.bvh (BVH, Frame Time 0.25 s, resampled at 4 "
                        "frames/s inferred from the take); 5 values held where a DOF had no sample; frames at most "
                        "0.000 ms from their recorded times\n");
  EXPECT_EQ(readFile(dir.file("still.bvh")), poseBvh("tracker", "1", "0.25").replace(
                                                 poseBvh("tracker", "1", "0.25").find("Frames: 3"), 9, "Frames: 2") +
                                                 "0 0 0 10 0 0\n"
                                                 "0 0 0 0 0 0\n");
}

// ---- glTF

std::vector<uint8_t> base64Decode(const std::string& text) {
  // Each character adds 6 bits at the low end of group, and a byte is taken whenever 8 are
  // waiting. "TW" is 19 and 22, so group is 19 * 64 + 22 = 1238 with 12 bits; shifted right by 4
  // it gives 77, the letter M. Bits already used are not cleared: the cast to a byte drops them,
  // and in time they leave the top of group.
  std::vector<uint8_t> bytes;
  uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    // Padding ends the data, and the fewer than 8 bits still waiting are filler. The 96-byte
    // buffers need no padding; the 64-byte one of two frames does.
    if (c == '=') break;
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto at = digits.find(c);
    EXPECT_NE(at, std::string::npos) << c;
    group = group << 6 | static_cast<uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(group >> bits));
    }
  }
  return bytes;
}

// The index counts floats, not bytes. glTF buffers are little-endian, so the bytes are joined from
// the highest down, which gives the same result on a host of either byte order. A buffer that is
// too short throws from at().
float floatAt(const std::vector<uint8_t>& bytes, std::size_t index) {
  uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = bits << 8 | bytes.at(index * 4 + static_cast<std::size_t>(i));
  return std::bit_cast<float>(bits);
}

using Rows = std::array<std::array<double, 3>, 3>;

// The plain matrix product: applied to a column vector, the result turns by b first and then by a.
Rows times(const Rows& a, const Rows& b) {
  Rows m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
  return m;
}

// Axis 0 is x, 1 is y and 2 is z, with positive angles counterclockwise seen from the axis' tip:
// turn(2, 90) takes x to y.
Rows turn(int axis, double degrees) {
  const double r = degrees * M_PI / 180, c = std::cos(r), s = std::sin(r);
  if (axis == 2) return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
  if (axis == 1) return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
  return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
}

// The glTF frame's turn of a frame: C·Rz·Ry·Rx·Cᵀ, C taking z up to y up.
Rows yUpTurn(const Frame& f) {
  // c takes (x, y, z) to (x, z, -y), so the first position (1.5, -2.25, 40) becomes (1.5, 40,
  // 2.25). ct is its transpose and, as c is a rotation, also its inverse: the product goes back to
  // the take's axes, turns there and returns.
  const Rows c = {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};
  const Rows ct = {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}};
  // The angles start at index 4, after the time and the three positions. The one about x is
  // applied first and the one about z last, which is what the BVH channel order says too.
  return times(times(c, times(times(turn(2, f[4]), turn(1, f[5])), turn(0, f[6]))), ct);
}

// The formula holds for a quaternion of length 1, which expectPoseBuffer checks first. Comparing
// matrices instead of quaternions matters because q and -q are the same turn, and either may be
// written.
Rows quaternionRows(double x, double y, double z, double w) {
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// The node's axis bars: a box per axis of the body, `length` long and a
// tenth of that thick (`half` its half thickness), then 36 indices.
std::string axisBarAccessors(const std::string& length, const std::string& half) {
  const std::string h = half, m = "-" + half;
  return "    {\"bufferView\": 3, \"byteOffset\": 0, \"componentType\": 5126, \"count\": 8, \"type\": \"VEC3\", \"min\": [0, " +
         m + ", " + m + "], \"max\": [" + length + ", " + h + ", " + h + "]},\n"
         "    {\"bufferView\": 3, \"byteOffset\": 96, \"componentType\": 5126, \"count\": 8, \"type\": \"VEC3\", \"min\": [" +
         m + ", " + m + ", -" + length + "], \"max\": [" + h + ", " + h + ", 0]},\n"
         "    {\"bufferView\": 3, \"byteOffset\": 192, \"componentType\": 5126, \"count\": 8, \"type\": \"VEC3\", \"min\": [" +
         m + ", 0, " + m + "], \"max\": [" + h + ", " + length + ", " + h + "]},\n"
         "    {\"bufferView\": 4, \"componentType\": 5123, \"count\": 36, \"type\": \"SCALAR\"}],\n";
}

std::string poseGltf(const std::string& node, const std::string& scene, const std::string& duration,
                     const std::string& length, const std::string& half) {
  return "{\n"
         "  \"asset\": {\"version\": \"2.0\", \"generator\": \"take-tool " ZEV_PROJECT_VERSION "\"},\n"
         "  \"scene\": 0,\n"
         "  \"scenes\": [{\"name\": " + scene + ", \"nodes\": [0]}],\n"
         "  \"nodes\": [{\"name\": " + node + ", \"mesh\": 0, \"translation\": [1.5, 40, 2.25], \"rotation\": [0, 0, 0, 1]}],\n"
         "  \"meshes\": [{\"name\": \"axes\", \"primitives\": [\n"
         "    {\"attributes\": {\"POSITION\": 3}, \"indices\": 6, \"material\": 0},\n"
         "    {\"attributes\": {\"POSITION\": 4}, \"indices\": 6, \"material\": 1},\n"
         "    {\"attributes\": {\"POSITION\": 5}, \"indices\": 6, \"material\": 2}]}],\n"
         "  \"materials\": [\n"
         "    {\"name\": \"x axis\", \"pbrMetallicRoughness\": {\"baseColorFactor\": [0.8, 0.05, 0.05, 1], \"metallicFactor\": 0}},\n"
         "    {\"name\": \"y axis\", \"pbrMetallicRoughness\": {\"baseColorFactor\": [0.05, 0.6, 0.05, 1], \"metallicFactor\": 0}},\n"
         "    {\"name\": \"z axis\", \"pbrMetallicRoughness\": {\"baseColorFactor\": [0.05, 0.15, 0.8, 1], \"metallicFactor\": 0}}],\n"
         "  \"animations\": [{\"name\": " + scene + ",\n"
         "    \"channels\": [{\"sampler\": 0, \"target\": {\"node\": 0, \"path\": \"translation\"}},\n"
         "                 {\"sampler\": 1, \"target\": {\"node\": 0, \"path\": \"rotation\"}}],\n"
         "    \"samplers\": [{\"input\": 0, \"output\": 1, \"interpolation\": \"LINEAR\"},\n"
         "                 {\"input\": 0, \"output\": 2, \"interpolation\": \"LINEAR\"}]}],\n"
         "  \"accessors\": [\n"
         "    {\"bufferView\": 0, \"componentType\": 5126, \"count\": 3, \"type\": \"SCALAR\", \"min\": [0], \"max\": [" +
         duration + "]},\n"
         "    {\"bufferView\": 1, \"componentType\": 5126, \"count\": 3, \"type\": \"VEC3\"},\n"
         "    {\"bufferView\": 2, \"componentType\": 5126, \"count\": 3, \"type\": \"VEC4\"},\n" +
         axisBarAccessors(length, half) +
         "  \"bufferViews\": [\n"
         "    {\"buffer\": 0, \"byteOffset\": 0, \"byteLength\": 12},\n"
         "    {\"buffer\": 0, \"byteOffset\": 12, \"byteLength\": 36},\n"
         "    {\"buffer\": 0, \"byteOffset\": 48, \"byteLength\": 48},\n"
         "    {\"buffer\": 0, \"byteOffset\": 96, \"byteLength\": 288, \"byteStride\": 12, \"target\": 34962},\n"
         "    {\"buffer\": 0, \"byteOffset\": 384, \"byteLength\": 72, \"target\": 34963}],\n"
         "  \"buffers\": [{\"byteLength\": 456, \"uri\": \"data:application/octet-stream;base64,DATA\"}]\n"
         "}\n";
}

// The file with its buffer's data cut out, and the buffer's bytes.
std::pair<std::string, std::vector<uint8_t>> splitGltf(const std::string& text) {
  // Cutting the data out lets the JSON be compared exactly and the numbers with a tolerance;
  // "DATA" is the word poseGltf has in that place.
  const std::string prefix = "base64,";
  const auto begin = text.find(prefix);
  // Without a data URI the text comes back whole, so the caller's comparison fails and shows the
  // file.
  if (begin == std::string::npos) return {text, {}};
  const auto start = begin + prefix.size();
  const auto end = text.find('"', start);
  return {text.substr(0, start) + "DATA" + text.substr(end), base64Decode(text.substr(start, end - start))};
}

// The bars' corners (each box's low and high ends by the corner's bits) and
// their triangles, after the keys.
void expectAxisBars(const std::vector<uint8_t>& buffer, std::size_t keysBytes, float length) {
  ASSERT_EQ(buffer.size(), keysBytes + 360);
  const float half = length / 20;
  // The body's x, y, z in glTF's frame: +x, -z, +y.
  const std::array<std::array<float, 3>, 3> low = {{{0, -half, -half}, {-half, -half, -length}, {-half, 0, -half}}};
  const std::array<std::array<float, 3>, 3> high = {{{length, half, half}, {half, half, 0}, {half, length, half}}};
  for (std::size_t bar = 0; bar < 3; ++bar) {
    for (std::size_t corner = 0; corner < 8; ++corner) {
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(floatAt(buffer, keysBytes / 4 + bar * 24 + corner * 3 + i), (corner >> i) & 1 ? high[bar][i] : low[bar][i])
            << "bar " << bar << " corner " << corner;
      }
    }
  }
  // Every triangle's normal points out of its box's centre.
  const std::size_t at = keysBytes + 288;
  for (std::size_t t = 0; t < 12; ++t) {
    std::array<std::array<double, 3>, 3> v{};
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t index = buffer[at + 2 * (3 * t + k)] | (buffer[at + 2 * (3 * t + k) + 1] << 8);
      ASSERT_LT(index, 8u);
      for (std::size_t i = 0; i < 3; ++i) v[k][i] = (index >> i) & 1 ? 1.0 : -1.0;  // a unit box about its centre
    }
    const std::array<double, 3> a{v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
    const std::array<double, 3> b{v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
    const std::array<double, 3> n{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    EXPECT_GT(n[0] * v[0][0] + n[1] * v[0][1] + n[2] * v[0][2], 0.0) << "triangle " << t << " faces in";
  }
}

void expectPoseBuffer(const std::vector<uint8_t>& buffer, double scale) {
  ASSERT_GE(buffer.size(), 96u);
  for (std::size_t i = 0; i < kPoseFrames.size(); ++i) {
    const Frame& f = kPoseFrames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(floatAt(buffer, i), static_cast<float>(static_cast<double>(f[0]) - 1.0));
    // y up: (x, y, z) is (x, z, -y) there.
    EXPECT_EQ(floatAt(buffer, 3 + i * 3), static_cast<float>(f[1] * scale));
    EXPECT_EQ(floatAt(buffer, 3 + i * 3 + 1), static_cast<float>(f[3] * scale));
    EXPECT_EQ(floatAt(buffer, 3 + i * 3 + 2), static_cast<float>(-f[2] * scale));
    const std::size_t q = 12 + i * 4;
    const double x = floatAt(buffer, q), y = floatAt(buffer, q + 1), z = floatAt(buffer, q + 2), w = floatAt(buffer, q + 3);
    EXPECT_NEAR(x * x + y * y + z * z + w * w, 1.0, 1e-6);
    const Rows actual = quaternionRows(x, y, z, w);
    const Rows wanted = yUpTurn(f);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual[r][c], wanted[r][c], 2e-7) << r << "," << c;
  }
}

TEST(TakeToolGltf, EverySampleTypeGivesTheSameFile) {
  TempDir dir;
  const std::string duration = shortest(static_cast<float>(static_cast<double>(1.033f) - 1.0));
  for (int type = 0; type < 4; ++type) {
    writeFile(dir.file("walk"), takeFile(poseTake(type)));
    const auto result = takeTool({"gltf", "walk", "walk.gltf"}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "walk: 3 frames of DOFs 0,1,2,3,4,5 in walk.gltf (glTF, " + duration +
                              " s from the first frame); 1 value held where a DOF had no sample\n");
    const auto [text, buffer] = splitGltf(readFile(dir.file("walk.gltf")));
    EXPECT_EQ(text, poseGltf("\"tracker\"", "\"walk\"", duration, "4", "0.2")) << type;
    expectPoseBuffer(buffer, 1.0);
    expectAxisBars(buffer, 96, 4.0f);
  }
}

TEST(TakeToolGltf, ScaleAndNamesThatNeedEscapes) {
  TempDir dir;
  TakeSpec made = poseTake(1);
  made.driver = "tr\"ack\\er";
  made.scene = "w\xc3\xa4lk\xff";  // a whole UTF-8 sequence and a broken byte
  writeFile(dir.file("walk"), takeFile(made));
  const auto result = takeTool({"gltf", "walk", "walk.GLTF", "--scale", "2"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto [text, buffer] = splitGltf(readFile(dir.file("walk.GLTF")));
  std::string wanted = poseGltf("\"tr\\\"ack\\\\er\"", "\"w\xc3\xa4lk\\ufffd\"",
                                shortest(static_cast<float>(static_cast<double>(1.033f) - 1.0)), "8", "0.4");
  wanted.replace(wanted.find("[1.5, 40, 2.25]"), 15, "[3, 80, 4.5]");
  EXPECT_EQ(text, wanted);
  expectPoseBuffer(buffer, 2.0);
  expectAxisBars(buffer, 96, 8.0f);
}

// ---- refusals

struct Refusal {
  // Status 2 is for a bad command line, 1 for an input that cannot be read or is broken, and 4 for
  // a sound take that cannot become the animation asked for.
  const char* what;
  std::string input;  // written as "walk"
  std::vector<std::string> args;
  int exitCode;
  std::string err;
};

TEST(TakeToolExport, RefusalsHaveTheirOwnMessageAndStatus) {
  const std::string good = takeFile(poseTake(0));
  TakeSpec open = poseTake(0);
  open.closed = false;
  TakeSpec oneCycle;
  oneCycle.numDofs = 6;
  for (int dof = 0; dof < 6; ++dof) oneCycle.samples.push_back({dof, 0, 1.0f, 0.5f});
  TakeSpec noDof5 = poseTake(0);
  std::erase_if(noDof5.samples, [](const TakeSample& s) { return s.dof == 5; });
  TakeSpec sameTime = poseTake(0);
  for (TakeSample& s : sameTime.samples) s.time = 2.0f;
  TakeSpec quick = poseTake(0);  // 50 µs apart
  for (TakeSample& s : quick.samples) s.time = static_cast<float>(s.count) * 0.00005f;
  TakeSpec hour = poseTake(0);  // an hour from the first frame to the last
  for (TakeSample& s : hour.samples) s.time = s.count == 2 ? 3600.0f : 0.0f;
  TakeSpec backwards = poseTake(0);  // frame 3 before frame 2: fine for BVH, not glTF
  for (TakeSample& s : backwards.samples) s.time = s.count == 0 ? 1.0f : s.count == 1 ? 1.5f : 1.25f;
  const std::string cut = good.substr(0, good.size() - 30);
  const std::string usage = takeTool({"--help"}).out;
  const std::string recoverHint = "take-tool: walk is a take cut short or damaged after its header; "
                                  "\"take-tool recover walk OUT\" writes a closed copy of its whole samples\n";
  const std::string dofsForm = "; choose six with --dofs a,b,c,d,e,f\n";
  const std::vector<Refusal> cases = {
      {"an output not named .bvh", good, {"bvh", "walk", "./walk"}, 2,
       "take-tool: bvh writes BVH: \"./walk\" does not end in .bvh\n\n" + usage},
      {"glTF by another extension", good, {"gltf", "walk", "walk.glb"}, 2,
       "take-tool: gltf writes glTF as JSON: \"walk.glb\" does not end in .gltf\n\n" + usage},
      {"a missing output", good, {"gltf", "walk"}, 2, "take-tool: gltf needs a FILE and an OUT.gltf\n\n" + usage},
      {"five DOFs", good, {"bvh", "walk", "walk.bvh", "--dofs", "0,1,2,3,4"}, 2,
       "take-tool: --dofs \"0,1,2,3,4\" names 5 DOFs, fewer than six: give x,y,z and the angles about z, y and x "
       "as --dofs a,b,c,d,e,f\n\n" + usage},
      {"no DOFs", good, {"gltf", "walk", "walk.gltf", "--dofs"}, 2,
       "take-tool: --dofs needs six DOFs, a,b,c,d,e,f\n\n" + usage},
      {"a bad scale", good, {"gltf", "walk", "walk.gltf", "--scale", "0"}, 2,
       "take-tool: --scale: \"0\" is not a number above 0 (the factor for positions, --scale F)\n\n" + usage},
      {"--dofs for the plot", good, {"plot", "walk", "walk.svg", "--dofs", "0,1,2,3,4,5"}, 2,
       "take-tool: unknown option '--dofs' for plot\n\n" + usage},
      {"unreadable", "", {"bvh", "nothing", "walk.bvh"}, 1, "nothing: cannot open: No such file or directory\n"},
      {"cut short", cut, {"bvh", "walk", "walk.bvh"}, 1,
       "walk: line 39: file ends in the middle of a line (truncated)\n" + recoverHint},
      {"never closed", takeFile(open), {"gltf", "walk", "walk.gltf"}, 1,
       "walk: line 12: MIN_TIME is still blank: the take was never closed\n" + recoverHint},
      {"one cycle", takeFile(oneCycle), {"bvh", "walk", "walk.bvh"}, 4,
       "take-tool: walk: the samples of DOFs 0,1,2,3,4,5 make 1 frame; an animation needs at least two\n"},
      {"a DOF it has not", good, {"gltf", "walk", "walk.gltf", "--dofs", "0,1,2,3,4,6"}, 4,
       "take-tool: walk: has no DOF 6 (it has DOFs 0 to 5)" + dofsForm},
      {"a DOF without samples", takeFile(noDof5), {"bvh", "walk", "walk.bvh"}, 4,
       "take-tool: walk: DOF 5 has no samples" + dofsForm},
      {"every frame at one time", takeFile(sameTime), {"bvh", "walk", "walk.bvh"}, 4,
       "take-tool: walk: the last frame's time (2 s) is not after the first's (2 s); a BVH frame time needs it to be\n"},
      {"frames too close for a frame rate", takeFile(quick), {"bvh", "walk", "walk.bvh"}, 4,
       "take-tool: walk: its frames' times give 20000 frames a second, more than 10000; choose a rate with --fps N\n"},
      {"too many frames at the rate given", takeFile(hour), {"bvh", "walk", "walk.bvh", "--fps", "10000"}, 4,
       "take-tool: walk: at 10000 frames/s its 3600 s would make more than ten million frames\n"},
      {"glTF: every frame at one time", takeFile(sameTime), {"gltf", "walk", "walk.gltf"}, 4,
       "take-tool: walk: every frame has the time 2 s; an animation needs at least two times\n"},
      {"glTF: a frame before the one before", takeFile(backwards), {"gltf", "walk", "walk.gltf"}, 4,
       "take-tool: walk: frames 2 and 3 have the times 1.5 and 1.25 s; glTF needs each time after the one before\n"},
  };
  for (const Refusal& c : cases) {
    TempDir dir;
    writeFile(dir.file("walk"), c.input);
    const auto result = takeTool(c.args, dir.path());
    EXPECT_EQ(result.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(readFile(dir.file("walk")), c.input) << c.what;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.what;
  }
  // The same take as BVH: its frames need not rise one by one; they are
  // placed in time order.
  TempDir dir;
  writeFile(dir.file("walk"), takeFile(backwards));
  EXPECT_EQ(takeTool({"bvh", "walk", "walk.bvh"}, dir.path()).exitCode, 0);
  const std::string bvh = readFile(dir.file("walk.bvh"));
  EXPECT_TRUE(bvh.ends_with("Frames: 3\nFrame Time: 0.25\n1.5 -2.25 40 0 0 0\n3.25 -3.5 39 -30 200 60\n"
                            "2.5 -3 39.5 90 45 0\n"))
      << bvh;
}

// Two cycles of a busy host can share a millisecond: glTF needs every time
// after the one before, so the earlier of them is left out and said so; in
// the BVH file too the later stands for that time.
TEST(TakeToolGltf, AFrameAtTheTimeOfTheNextIsLeftOut) {
  TakeSpec made = poseTake(0);
  for (TakeSample& s : made.samples) s.time = s.count == 0 ? 1.0f : 1.033f;
  TempDir dir;
  writeFile(dir.file("walk"), takeFile(made));
  const auto result = takeTool({"gltf", "walk", "walk.gltf"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string duration = shortest(static_cast<float>(static_cast<double>(1.033f) - 1.0));
  EXPECT_EQ(result.out, "walk: 2 frames of DOFs 0,1,2,3,4,5 in walk.gltf (glTF, " + duration +
                            " s from the first frame); 1 value held where a DOF had no sample; 1 frame left out, "
                            "it had the time of the frame after it\n");
  const auto [text, buffer] = splitGltf(readFile(dir.file("walk.gltf")));
  EXPECT_NE(text.find("\"count\": 2, \"type\": \"SCALAR\", \"min\": [0], \"max\": [" + duration + "]}"),
            std::string::npos)
      << text;
  ASSERT_EQ(buffer.size(), 64u + 360u);
  EXPECT_EQ(floatAt(buffer, 1), static_cast<float>(static_cast<double>(1.033f) - 1.0));
  EXPECT_EQ(floatAt(buffer, 2 + 3), 3.25f);  // the second key is the third frame's
  const auto bvh = takeTool({"bvh", "walk", "walk.bvh"}, dir.path());
  EXPECT_EQ(bvh.exitCode, 0) << bvh.err;
  EXPECT_NE(bvh.out.find(" (BVH, Frame Time 0.03333333333333333 s, resampled at 30 frames/s inferred from the take); "
                         "1 value held where a DOF had no sample; frames at most 0.333 ms from their recorded times; "
                         "1 recorded frame left out, a nearer one took its time\n"),
            std::string::npos)
      << bvh.out;
  const std::string file = readFile(dir.file("walk.bvh"));
  EXPECT_NE(file.find("Frames: 2\n"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with("\n1.5 -2.25 40 0 0 0\n3.25 -3.5 39 -30 200 60\n")) << file;
}

TEST(TakeToolExport, OutputThatIsTheInputIsRefusedBeforeReading) {
  TempDir dir;
  const std::string take = takeFile(poseTake(0));
  // The inputs carry the output extensions because a wrong extension is a usage error with status
  // 2, and the check for the same file would not be reached.
  writeFile(dir.file("walk.bvh"), take);
  writeFile(dir.file("walk.gltf"), take);
  // "./walk.bvh" and "walk.bvh" differ as text but are one file, so comparing the names as strings
  // would not be enough.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"bvh", "walk.bvh", "./walk.bvh"},
                                              {"gltf", "walk.gltf", "walk.gltf"}}) {
    const auto result = takeTool(args, dir.path());
    EXPECT_EQ(result.exitCode, 3) << args[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "take-tool: " + args[2] + " is the input file; it is left as it is\n");
  }
  EXPECT_EQ(readFile(dir.file("walk.bvh")), take);
  EXPECT_EQ(readFile(dir.file("walk.gltf")), take);
}

}  // namespace
