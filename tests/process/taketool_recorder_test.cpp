// take-tool on takes written by the kit's own take recorder: whatever the
// recorder writes, of every type, the tool accepts and reads back the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ZEV/take/chn_take.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/take/libfastq.h"
#include "tests/taketool_files.h"

namespace {

using testsupport::TempDir;
using taketoolfiles::takeTool;

constexpr int kDofs = 3;

// Records one take of `cycles` cycles into <dir>/walk.0001/walk, playing the
// host and the driver the way the kit's cycle does.
std::string recordTake(const TempDir& dir, int fileType, int cycles) {
  setenv("USER", "tester", 1);
  hostLink.dofCount = kDofs;
  TakeContext* take = takeCreate("/opt/drivers/tracker");
  EXPECT_NE(take, nullptr);
  if (take == nullptr) return "";
  const std::string base = dir.file("walk.0000");
  EXPECT_EQ(takeSetRecord(take, 1, "walk", "walk", base.c_str()), 1);
  std::filesystem::create_directory(dir.file("walk.0001"));
  std::snprintf(take->request.takeName, sizeof take->request.takeName, "%s", "Walk take");
  take->request.takeNumber = 1;
  take->request.takeFileType = fileType;
  EXPECT_EQ(takeStart(take, kDofs), 1);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    for (int dof = 0; dof < kDofs - 1; ++dof) {  // the last DOF is never set
      float lastValue = 0, lastTime = 0;
      int32_t counter = 0;
      if (fastqGetLast(&take->takeQueues, dof, &lastValue, &lastTime, &counter)) {
        takeWriteSample(take, dof, counter, lastValue, lastTime);
      }
      fastqAppend(&take->takeQueues, dof, static_cast<float>(cycle * (dof + 1)) * 0.1f,
                  static_cast<float>(cycle) / 60.0f);
    }
    EXPECT_EQ(takeSetCounters(take, -1), 1);
  }
  EXPECT_EQ(takeStop(take), 1);
  std::free(take);
  hostLink.dofCount = 0;
  return dir.file("walk.0001/walk");
}

std::string firstColumn(const std::string& csv) {
  std::string column;
  std::size_t at = 0;
  while (at < csv.size()) {
    const std::size_t end = csv.find('\n', at);
    if (end == std::string::npos) break;
    column += csv.substr(at, std::min(end, csv.find(',', at)) - at) + "\n";
    at = end + 1;
  }
  return column;
}

TEST(TakeToolOnRecordedTakes, EveryTypeValidatesAndReadsBackAlike) {
  std::string textCsv;    // the text types share their 6-digit rounding
  std::string binaryCsv;  // exact floats
  for (int type = 0; type < 4; ++type) {
    TempDir dir;
    const std::string path = recordTake(dir, type, 50);
    const auto check = takeTool({"validate", path});
    EXPECT_EQ(check.exitCode, 0) << type << ": " << check.err;
    EXPECT_EQ(check.out, path + ": ok\n");

    const auto summary = takeTool({"summary", path});
    EXPECT_EQ(summary.exitCode, 0) << summary.err;
    EXPECT_NE(summary.out.find("scene:       Walk take\n"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("driver:      tracker\n"), std::string::npos);
    EXPECT_NE(summary.out.find("samples:     100\n"), std::string::npos);
    EXPECT_NE(summary.out.find("user:        tester\n"), std::string::npos);

    const auto csv = takeTool({"csv", path, "--wide"});
    EXPECT_EQ(csv.exitCode, 0) << csv.err;
    EXPECT_TRUE(csv.out.starts_with("count,time,dof0,dof1,dof2\n0,0,0,0,\n1,")) << csv.out;
    if (type == 1) {
      binaryCsv = csv.out;
    } else {
      if (type == 0) textCsv = csv.out;
      EXPECT_EQ(csv.out, textCsv) << "type " << type;
    }
  }
  // The binary take holds the same rows; only digits beyond the text's differ.
  EXPECT_EQ(firstColumn(binaryCsv), firstColumn(textCsv));
  EXPECT_NE(binaryCsv.find("\n49,0.81666666,4.9,9.8,\n"), std::string::npos);
  EXPECT_NE(textCsv.find("\n49,0.816667,4.9,9.8,\n"), std::string::npos);
}

TEST(TakeToolOnRecordedTakes, TakeWithoutSamplesValidates) {
  for (int type : {0, 1}) {
    TempDir dir;
    const std::string path = recordTake(dir, type, 0);
    const auto check = takeTool({"validate", path});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(check.out, path + ": ok\n");
  }
}

}  // namespace
