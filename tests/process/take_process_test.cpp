// Takes recorded by the tracker under the host stand-in, with its simulated
// device: the file holds every sample of the take once, in cycle order.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "tests/support/process.h"

namespace {

using testsupport::binPath;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;

constexpr int kDofs = 6;
constexpr int kTakeCycles = 5;  // take-start for 3 cycles, then 2 of run

// Both tests reduce a record to this pair. Its time and value are left out, so nothing here checks
// them.
struct Sample {
  int dof;
  int count;
};

// The tracker is told to record to walk.0000/walk, but the script starts take 1, and both tests
// read the result from walk.0001/walk. That directory is made here, before the host runs. The type
// goes into the script as it is, "ascii" or "binary".
testsupport::RunResult recordTake(const TempDir& dir, const std::string& type) {
  std::filesystem::create_directory(dir.file("walk.0001"));
  testsupport::RunOptions options;
  // A fixed user lets the text test check the "# User" line whatever account runs it.
  options.setEnv["USER"] = "tester";
  options.timeoutMs = 20000;
  return runProgram({binPath("channel-host"), "--fast", "--sim", "--quiet", "--script",
                     "run 1; take-start Walk 1 " + type + " 3; run 2; take-stop 1; run 1; exit",
                     binPath("tracker"), "-record", dir.file("walk.0000/walk")},
                    options);
}

// The expected order: per cycle, DOFs 0 to 5; the count is the cycle of the take.
void expectCycleOrder(const std::vector<Sample>& samples) {
  // 6 DOFs times 5 cycles make 30 samples. A lost or doubled one stops the check here, before the
  // index arithmetic below would report every later sample as wrong.
  ASSERT_EQ(samples.size(), static_cast<size_t>(kDofs * kTakeCycles));
  for (size_t i = 0; i < samples.size(); ++i) {
    // For example, sample 13 must be DOF 1 (13 % 6) of cycle 2 (13 / 6).
    EXPECT_EQ(samples[i].dof, static_cast<int>(i % kDofs)) << i;
    EXPECT_EQ(samples[i].count, static_cast<int>(i / kDofs)) << i;
  }
}

// Returns what lies between the two markers. The newline before END-OF-DATA counts as part of the
// end marker, so binary data comes back as bare records. The end is taken from the file's tail and
// not searched for, because record bytes could happen to spell the marker.
std::string dataPart(const std::string& content, const std::string& afterStart) {
  const std::string start = "\nSTART-OF-DATA\n" + afterStart;
  const size_t at = content.find(start);
  EXPECT_NE(at, std::string::npos) << content;
  const std::string end = "\nEND-OF-DATA\n";
  EXPECT_EQ(content.substr(content.size() - end.size()), end);
  const size_t from = at + start.size();
  return content.substr(from, content.size() - end.size() - from);
}

TEST(TakeUnderHost, TextTakeHoldsEverySampleOnceWithTheHostsNames) {
  TempDir dir;
  const testsupport::RunResult r = recordTake(dir, "ascii");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string content = readFile(dir.file("walk.0001/walk"));
  EXPECT_NE(content.find("\tFILE_TYPE   : OV_TAKE_FILE_ASCII\n\tTAKE_FILE   : " + dir.file("walk.0001/walk") +
                         "\n\tSCENE_NAME  : Walk\n\tDRIVER_NAME : tracker\n\tNUM_DOFS    : 6\n"),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("# User    : tester\n"), std::string::npos);
  // A closed take has its times filled in, so the blank field must be gone.
  EXPECT_EQ(content.find("MIN_TIME    :                          \n"), std::string::npos) << "patched";

  std::istringstream lines(dataPart(content, "#       time  DOF      count        value\n\n"));
  std::vector<Sample> samples;
  double time = 0, value = 0;
  // Reading stops at the first line that does not parse, without an error of its own; the sample
  // count in expectCycleOrder then shows the loss.
  Sample s{};
  while (lines >> time >> s.dof >> s.count >> value) samples.push_back(s);
  expectCycleOrder(samples);
}

TEST(TakeUnderHost, BinaryTakeHoldsSixteenByteRecords) {
  TempDir dir;
  const testsupport::RunResult r = recordTake(dir, "binary");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string data = dataPart(readFile(dir.file("walk.0001/walk")), "");
  // The loop reads whole records of 16 bytes, so a remainder must end the test before it.
  ASSERT_EQ(data.size() % 16, 0u);
  std::vector<Sample> samples;
  for (size_t at = 0; at < data.size(); at += 16) {
    // Unsigned bytes keep values above 127 from turning negative. The DOF is in bytes 0 and 1 and
    // the count in bytes 4 to 7, both big-endian; the last eight bytes are not looked at.
    const auto* record = reinterpret_cast<const unsigned char*>(data.data() + at);
    EXPECT_EQ(record[2], 0);
    EXPECT_EQ(record[3], 0);
    samples.push_back({get16be(record), static_cast<int>(get32be(record + 4))});
  }
  expectCycleOrder(samples);
}

}  // namespace
