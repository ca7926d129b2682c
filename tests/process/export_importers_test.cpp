// Exported takes read by programs no one here wrote: Blender imports the BVH
// and the glTF files and every frame's world position and rotation matrix
// must be the take's (tests/process/importers/blender_check.py; a BVH frame
// the recorded frame nearest its time on the file's grid), and assimp
// reads every key of both (assimp_check.py over its XML dump). The takes: a
// recording of the simulated tracker, the same run's buffered data, and a
// made take with turns at and beyond the edges, held values and a scale.
// Each check also runs once against values it must reject, so a check that
// passes everything fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/taketool_files.h"

namespace {

using namespace taketoolfiles;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

const std::string kImporters = std::string(ZEV_SOURCE_DIR) + "/tests/process/importers/";

struct Input {
  std::string path;
  std::string name;  // the joint or node
  double scale = 1.0;
};

using Row = std::array<double, 7>;  // time from the first frame, then the six values

// The frames as the take has them, worked out here from its samples (as
// take-tool csv lists them): one per sample number (buffered data: per
// period and time), the earliest time, a DOF's last value in the frame, a
// DOF without one holding its value.
std::vector<Row> recordedFrames(const Input& input, const std::string& dir) {
  const auto csv = takeTool({"csv", input.path}, dir);
  EXPECT_EQ(csv.exitCode, 0) << csv.err;
  std::istringstream lines(csv.out);
  std::string line;
  std::getline(lines, line);
  const bool buffered = line == "time,dof,period,value";
  std::map<std::pair<long, float>, std::pair<float, std::map<int, double>>> frames;
  while (std::getline(lines, line)) {
    float time = 0, value = 0;
    int dof = 0;
    long key = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "%f,%d,%ld,%f", &time, &dof, &key, &value), 4) << line;
    auto& frame = frames[{key, buffered ? time : 0.0f}];
    if (frame.second.empty() || time < frame.first) frame.first = time;
    frame.second[dof] = value;
  }
  std::vector<Row> rows;
  std::array<double, 6> held{};
  // Before its first sample a DOF has its first value.
  for (int dof = 0; dof < 6; ++dof) {
    for (const auto& [key, frame] : frames) {
      if (frame.second.count(dof) != 0) {
        held[static_cast<std::size_t>(dof)] = frame.second.at(dof);
        break;
      }
    }
  }
  double start = INFINITY;
  for (const auto& [key, frame] : frames) start = std::min(start, static_cast<double>(frame.first));
  for (const auto& [key, frame] : frames) {
    Row row{static_cast<double>(frame.first) - start};
    for (int dof = 0; dof < 6; ++dof) {
      const auto found = frame.second.find(dof);
      if (found != frame.second.end()) held[static_cast<std::size_t>(dof)] = found->second;
      row[static_cast<std::size_t>(dof) + 1] = held[static_cast<std::size_t>(dof)];
    }
    rows.push_back(row);
  }
  return rows;
}

// glTF keys: the recorded frames, of two at one time (two cycles within one
// millisecond) the later, as glTF needs every time after the one before.
std::vector<Row> gltfKeys(const std::vector<Row>& recorded) {
  std::vector<Row> keys;
  for (const Row& row : recorded) {
    if (!keys.empty() && static_cast<float>(keys.back()[0]) == static_cast<float>(row[0])) keys.pop_back();
    keys.push_back(row);
  }
  return keys;
}

// BVH frames at k times the file's frame time, up to the last recorded
// time: each the recorded frame nearest it (of two at one time the later),
// or where none lies within half a frame, the latest recorded at or before it.
std::vector<Row> bvhFrames(const std::vector<Row>& recorded, double frameTime) {
  double span = 0.0;
  for (const Row& row : recorded) span = std::max(span, row[0]);
  std::vector<Row> frames;
  for (long k = 0; k <= std::lround(span / frameTime); ++k) {
    const double time = static_cast<double>(k) * frameTime;
    const Row* nearest = nullptr;
    const Row* before = nullptr;
    for (const Row& row : recorded) {
      const double distance = std::fabs(row[0] - time);
      if (!nearest || distance < std::fabs((*nearest)[0] - time) || row[0] == (*nearest)[0]) nearest = &row;
      if (row[0] <= time && (!before || row[0] >= (*before)[0])) before = &row;
    }
    Row frame = std::fabs((*nearest)[0] - time) <= frameTime / 2 ? *nearest : *before;
    frame[0] = time;
    frames.push_back(frame);
  }
  return frames;
}

// The frames written as the checks read them.
std::string expectations(const Input& input, const std::vector<Row>& rows, double frameTime) {
  std::ostringstream json;
  json.precision(17);
  json << "{\"name\": \"" << input.name << "\", \"scale\": " << input.scale << ", \"frame_time\": " << frameTime
       << ", \"frames\": [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json << (i > 0 ? ", " : "") << "[";
    for (std::size_t k = 0; k < 7; ++k) json << (k > 0 ? ", " : "") << rows[i][k];
    json << "]";
  }
  json << "]}\n";
  return json.str();
}

// DOF 4 (about y) the other way round in every frame.
std::vector<Row> turnedOver(std::vector<Row> rows) {
  for (Row& row : rows) row[5] = -row[5];
  return rows;
}

// The BVH file's Frame Time.
double frameTimeOf(const std::string& bvh) {
  const std::string text = readFile(bvh);
  const std::size_t at = text.find("Frame Time: ");
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? 1.0 : std::stod(text.substr(at + 12));
}

// What both checks are given: each file, its format and its expectations.
struct Export {
  std::string format;
  std::string file;
  std::string expected;
};

struct Exports {
  TempDir dir;
  std::vector<Export> files;
  // Expectations that must fail: the first take's (BVH, glTF) with one angle
  // turned the other way.
  std::vector<std::string> wrong;
};

// A take with turns at the edges: straight up about y, past a half turn,
// below zero, about all three at once; DOF 5 is missing in two cycles, and
// two cycles have one time, so the BVH frame after them has none (it holds).
TakeSpec edgeTake() {
  TakeSpec made;
  made.fileType = 1;
  made.numDofs = 6;
  made.driver = "edge";
  const float turns[][3] = {{0, 0, 0},  {90, 0, 0},   {0, 90, 0},   {0, 0, 90},     {0, 90, 45},
                            {45, 90, 0}, {200, -100, 370}, {-30, -45, -60}, {179.5f, 0.5f, -179.5f}, {10, 20, 30}};
  for (int cycle = 0; cycle < 10; ++cycle) {
    // Cycles 6 and 7 share a time, as two cycles of a busy host can.
    const float t = 2.0f + static_cast<float>(cycle == 7 ? 6 : cycle) * 0.0165f;
    const float c = static_cast<float>(cycle);
    const float values[6] = {100.0f + c, -50.0f - 2 * c, 12.5f * c, turns[cycle][0], turns[cycle][1], turns[cycle][2]};
    for (int dof = 0; dof < 6; ++dof) {
      if (dof == 5 && (cycle == 3 || cycle == 4)) continue;
      made.samples.push_back({dof, cycle, values[dof], t});
    }
  }
  return made;
}

void makeExports(Exports& e) {
  const std::string d = e.dir.path();
  std::filesystem::create_directories(d + "/takes/walk.0001");
  testsupport::RunOptions options;
  options.workDir = d;
  options.timeoutMs = 30000;
  const auto run = runProgram({testsupport::binPath("channel-host"), "--sim", "--rate", "60", "--buffered", "all",
                               "--buffer-file", d + "/buffered.txt", "--script",
                               "run 0.2s; take-start walk 1 ascii 1s; take-stop 5; buffer 0.5s; flush; exit",
                               testsupport::binPath("tracker"), "-record", d + "/takes/walk.0000/walk"},
                              options);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  writeFile(d + "/edge.take", takeFile(edgeTake()));
  const std::vector<Input> inputs = {
      {"takes/walk.0001/walk", "tracker"}, {"buffered.txt", "buffered"}, {"edge.take", "edge", 0.01}};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    const std::vector<Row> recorded = recordedFrames(input, d);
    for (const std::string format : {"bvh", "gltf"}) {
      const std::string out = d + "/out" + std::to_string(i) + "." + format;
      std::vector<std::string> args = {format, input.path, out};
      if (input.scale != 1.0) args.insert(args.end(), {"--scale", "0.01"});
      const auto result = takeTool(args, d);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      const double frameTime = format == "bvh" ? frameTimeOf(out) : 0.0;
      const std::vector<Row> rows = format == "bvh" ? bvhFrames(recorded, frameTime) : gltfKeys(recorded);
      const std::string expected = d + "/expected" + std::to_string(i) + "-" + format + ".json";
      writeFile(expected, expectations(input, rows, frameTime));
      e.files.push_back({format, out, expected});
      if (i == 0) {
        e.wrong.push_back(d + "/wrong-" + format + ".json");
        writeFile(e.wrong.back(), expectations(input, turnedOver(rows), frameTime));
      }
    }
  }
}

bool installed(const char* path) { return std::filesystem::exists(path); }

TEST(ExportImporters, BlenderImportsEveryFrameAsTheTakeHasIt) {
  if (!installed("/usr/bin/blender")) GTEST_SKIP() << "Blender is not installed (make deps-test installs it when it can)";
  if (!installed("/usr/lib/python3/dist-packages/numpy")) {
    GTEST_SKIP() << "python3-numpy is not installed (Blender's glTF importer needs it)";
  }
  Exports e;
  ASSERT_NO_FATAL_FAILURE(makeExports(e));
  // One launch checks every file, and then a file against the wrong values.
  std::vector<std::string> argv = {"/usr/bin/blender", "-b", "--factory-startup", "--python-exit-code", "1",
                                   "--python", kImporters + "blender_check.py", "--"};
  for (const Export& x : e.files) argv.insert(argv.end(), {x.format, x.file, x.expected});
  argv.insert(argv.end(), {"bvh", e.files[0].file, e.wrong[0]});
  testsupport::RunOptions options;
  options.timeoutMs = 100000;
  const auto result = runProgram(argv, options);
  ASSERT_FALSE(result.timedOut);
  std::string report;
  for (std::istringstream lines(result.out); std::getline(lines, report);) {
    if (report.starts_with("CHECK ")) std::fprintf(stderr, "%s\n", report.substr(0, 200).c_str());
  }
  for (const Export& x : e.files) {
    EXPECT_NE(result.out.find("CHECK PASSED " + x.format + " " + x.file + ": "), std::string::npos)
        << x.file << "\n" << result.out << result.err;
  }
  EXPECT_NE(result.out.find("CHECK FAILED bvh " + e.files[0].file + ": "), std::string::npos) << result.out;
  EXPECT_EQ(result.exitCode, 1) << "a failed check must fail the run";
}

TEST(ExportImporters, AssimpReadsEveryKeyOfBothFormats) {
  if (!installed("/usr/bin/assimp")) GTEST_SKIP() << "assimp is not installed (make deps-test installs assimp-utils)";
  Exports e;
  ASSERT_NO_FATAL_FAILURE(makeExports(e));
  const auto check = [&](const Export& x, const std::string& expected) {
    const std::string dump = x.file + ".xml";
    const auto dumped = runProgram({"/usr/bin/assimp", "dump", x.file, dump});
    EXPECT_EQ(dumped.exitCode, 0) << dumped.out << dumped.err;
    return runProgram({"/usr/bin/python3", kImporters + "assimp_check.py", x.format, dump, expected});
  };
  for (const Export& x : e.files) {
    const auto result = check(x, x.expected);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with("CHECK PASSED " + x.format + " " + x.file + ".xml: ")) << result.out;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const auto wrong = check(e.files[i], e.wrong[i]);
    EXPECT_EQ(wrong.exitCode, 1) << wrong.out << wrong.err;
    EXPECT_TRUE(wrong.out.starts_with("CHECK FAILED ")) << wrong.out;
  }
}

// The Khronos validator on every glTF export: nothing to report, not even
// an info (a node without a mesh would be one).
TEST(ExportImporters, TheKhronosValidatorFindsNothingInEveryGltf) {
  if (!installed("/usr/bin/node")) GTEST_SKIP() << "node is not installed (make deps installs nodejs)";
  if (runProgram({"/bin/sh", "-c", "test -d \"$(npm root -g)/gltf-validator\""}).exitCode != 0) {
    GTEST_SKIP() << "the npm package gltf-validator is not installed (make deps installs it where npm can)";
  }
  Exports e;
  ASSERT_NO_FATAL_FAILURE(makeExports(e));
  std::vector<std::string> argv = {"/usr/bin/node", kImporters + "gltf_validate.js"};
  for (const Export& x : e.files) {
    if (x.format == "gltf") argv.push_back(x.file);
  }
  ASSERT_EQ(argv.size(), 5u);
  const auto result = runProgram(argv);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::string expected;
  for (std::size_t i = 2; i < argv.size(); ++i) expected += argv[i] + " errors 0 warnings 0 infos 0 hints 0\n";
  EXPECT_EQ(result.out, expected);
}

}  // namespace
