// take-tool summary and csv, byte for byte, on takes of every sample type and
// on buffered data; a broken or unreadable input gives no output at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/taketool_files.h"

namespace {

using namespace taketoolfiles;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

TakeSpec walk(int fileType) {
  TakeSpec spec;
  spec.fileType = fileType;
  spec.numDofs = 3;  // DOF 2 is never set
  spec.samples = walkSamples();
  return spec;
}

const char* const kWalkTable =
    "DOF  samples  min time  max time  min value  max value\n"
    "  0        3         0      0.04        1.5          2\n"
    "  1        4         0      0.04         -3      -2.25\n"
    "  2        0         -         -          -          -\n";

std::string walkSummary(const std::string& name, const char* type, bool user) {
  return "file:        " + name + "\n" + "type:        take, " + type + ", version 1.10\n" +
         "scene:       walk\n"
         "driver:      tracker\n"
         "take file:   /takes/walk.0003/walk\n"
         "created:     Tue Dec 22 04:11:06 2026\n" +
         (user ? "user:        alice\n" : "") +
         "DOFs:        3\n"
         "samples:     7\n"
         "time range:  0 to 0.04 s\n"
         "\n" +
         kWalkTable;
}

TEST(TakeToolSummary, TakesOfEveryTypeGiveTheSameFactsAndTable) {
  TempDir dir;
  for (int type = 0; type < 4; ++type) {
    writeFile(dir.file("walk.take"), takeFile(walk(type)));
    const auto result = takeTool({"summary", "walk.take"}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, walkSummary("walk.take", kTypeNames[type], true)) << type;
  }
  TakeSpec noUser = walk(0);
  noUser.user.reset();
  writeFile(dir.file("nouser.take"), takeFile(noUser));
  EXPECT_EQ(takeTool({"summary", "nouser.take"}, dir.path()).out,
            walkSummary("nouser.take", "OV_TAKE_FILE_ASCII", false));
}

TEST(TakeToolSummary, EmptyTakeHasNoTimeRange) {
  TempDir dir;
  TakeSpec empty;
  empty.numDofs = 1;
  empty.scene = "idle";
  writeFile(dir.file("idle.take"), takeFile(empty));
  const auto result = takeTool({"summary", "idle.take"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string tail =
      "DOFs:        1\n"
      "samples:     0\n"
      "time range:  none\n"
      "\n"
      "DOF  samples  min time  max time  min value  max value\n"
      "  0        0         -         -          -          -\n";
  ASSERT_GE(result.out.size(), tail.size());
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
  EXPECT_NE(result.out.find("scene:       idle\n"), std::string::npos);
}

TEST(TakeToolSummary, BufferedDataCountsPeriodsApartFromSamples) {
  TempDir dir;
  writeFile(dir.file("buffer.dat"), bufferedFile(walkBuffer()));
  const auto result = takeTool({"summary", "buffer.dat"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "file:        buffer.dat\n"
            "type:        buffered data\n"
            "DOFs:        2\n"
            "samples:     5\n"
            "time range:  1 to 3 s\n"
            "\n"
            "DOF  periods  samples  min time  max time  min value  max value\n"
            "  2        2        3         1         3        0.5          1\n"
            "  5        1        2         1       1.5         10         20\n");
}

const char* const kWalkLong =
    "time,dof,count,value\n"
    "0,0,0,1.5\n"
    "0,1,0,-2.25\n"
    "0.02,0,1,1.75\n"
    "0.02,1,1,-2.5\n"
    "0.04,0,2,2\n"
    "0.04,1,2,-2.75\n"
    "0.04,1,2,-3\n";

// DOF 1 was set twice in cycle 2: its second value opens a second row.
const char* const kWalkWide =
    "count,time,dof0,dof1,dof2\n"
    "0,0,1.5,-2.25,\n"
    "1,0.02,1.75,-2.5,\n"
    "2,0.04,2,-2.75,\n"
    "2,0.04,,-3,\n";

TEST(TakeToolCsv, TextAndBinaryTakesGiveTheSameRows) {
  TempDir dir;
  for (int type = 0; type < 4; ++type) {
    writeFile(dir.file("walk.take"), takeFile(walk(type)));
    const auto longForm = takeTool({"csv", "walk.take"}, dir.path());
    EXPECT_EQ(longForm.exitCode, 0) << longForm.err;
    EXPECT_EQ(longForm.out, kWalkLong) << type;
    const auto wide = takeTool({"csv", "--wide", "walk.take"}, dir.path());
    EXPECT_EQ(wide.exitCode, 0) << wide.err;
    EXPECT_EQ(wide.out, kWalkWide) << type;
  }
}

TEST(TakeToolCsv, BinaryValuesKeepTheirFloatDigits) {
  TempDir dir;
  TakeSpec spec;
  spec.fileType = 1;
  spec.numDofs = 1;
  spec.samples = {{0, 7, 0.1f, 1234.5678f}, {0, 8, -1e-7f, 1234.5f}};
  writeFile(dir.file("fine.take"), takeFile(spec));
  const auto result = takeTool({"csv", "fine.take"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "time,dof,count,value\n1234.5677,0,7,0.1\n1234.5,0,8,-1e-07\n");
}

TEST(TakeToolCsv, BufferedDataRowsCarryTheirPeriod) {
  TempDir dir;
  writeFile(dir.file("buffer.dat"), bufferedFile(walkBuffer()));
  EXPECT_EQ(takeTool({"csv", "buffer.dat"}, dir.path()).out,
            "time,dof,period,value\n"
            "1,2,1,0.5\n"
            "1.5,2,1,0.75\n"
            "3,2,2,1\n"
            "1,5,1,10\n"
            "1.5,5,1,20\n");
  EXPECT_EQ(takeTool({"csv", "buffer.dat", "--wide"}, dir.path()).out,
            "period,time,dof2,dof5\n"
            "1,1,0.5,10\n"
            "1,1.5,0.75,20\n"
            "2,3,1,\n");
}

TEST(TakeToolCsv, OutputFileOption) {
  TempDir dir;
  writeFile(dir.file("walk.take"), takeFile(walk(1)));
  const auto written = takeTool({"csv", "walk.take", "-o", "walk.csv"}, dir.path());
  EXPECT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(readFile(dir.file("walk.csv")), kWalkLong);

  const auto unwritable = takeTool({"csv", "walk.take", "-o", "no/such/dir/walk.csv"}, dir.path());
  EXPECT_EQ(unwritable.exitCode, 1);
  EXPECT_EQ(unwritable.err, "take-tool: cannot write no/such/dir/walk.csv: No such file or directory\n");

  // An output that cannot be written is left as it was: a directory (even
  // an empty one) and a link, never followed; a full device says so.
  std::filesystem::create_directory(dir.file("out"));
  const auto directory = takeTool({"csv", "walk.take", "-o", "out"}, dir.path());
  EXPECT_EQ(directory.exitCode, 1);
  EXPECT_EQ(directory.err, "take-tool: cannot write out: Is a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("out")));
  std::filesystem::create_symlink("/dev/full", dir.file("full.csv"));
  const auto full = takeTool({"csv", "walk.take", "-o", "full.csv"}, dir.path());
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_EQ(full.err, "take-tool: cannot write full.csv: Too many levels of symbolic links\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("full.csv")));
  const auto device = takeTool({"csv", "walk.take", "-o", "/dev/full"}, dir.path());
  EXPECT_EQ(device.exitCode, 1);
  EXPECT_EQ(device.err, "take-tool: cannot write /dev/full: No space left on device\n");

  // The output that is the input has a status of its own.
  const std::string take = readFile(dir.file("walk.take"));
  writeFile(dir.file("walk.svg"), take);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"csv", "walk.take", "-o", "./walk.take"},
        {"plot", "walk.svg", "walk.svg"}}) {
    const auto over = takeTool(args, dir.path());
    EXPECT_EQ(over.exitCode, 3) << args[0];
    EXPECT_EQ(over.out, "") << args[0];
    EXPECT_EQ(over.err, "take-tool: " + args.back() + " is the input file; it is left as it is\n");
    EXPECT_EQ(readFile(dir.file(args[1])), take);
  }
}

// The wide form of a take with the most DOFs the format allows: every row is
// written as it is made, so the memory stays near one row however many rows
// there are (built all at once, these 400 rows would take over 200 MB).
TEST(TakeToolCsv, WideRowsOfManyDofsAreWrittenInBoundedMemory) {
  constexpr int kDofs = 65536;
  constexpr int kRows = 400;
  constexpr long kMostKb = 64 * 1024;
  // Sample r: count r, value r at time r / 4 (exact, so %g writes it as
  // take-tool does), in a DOF spread over the columns.
  const auto dofOf = [](int row) { return row * 163 % kDofs; };
  const auto timeOf = [](int row) { return static_cast<float>(row) * 0.25f; };
  TempDir dir;
  TakeSpec spec;
  spec.fileType = 1;
  spec.numDofs = kDofs;
  for (int row = 0; row < kRows; ++row) spec.samples.push_back({dofOf(row), row, static_cast<float>(row), timeOf(row)});
  writeFile(dir.file("wide.take"), takeFile(spec));
  // Started while this process is still small: a started program's peak
  // counts from the memory it was started from.
  const auto result = takeTool({"csv", "--wide", "wide.take", "-o", "wide.csv"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_LT(result.peakRssKb, kMostKb) << "the rows were held in memory";

  std::ifstream csv(dir.file("wide.csv"));
  std::string line;
  std::string heading = "count,time";
  for (int dof = 0; dof < kDofs; ++dof) heading += ",dof" + std::to_string(dof);
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_TRUE(line == heading) << "the heading differs";
  for (int row = 0; row < kRows; ++row) {
    ASSERT_TRUE(std::getline(csv, line)) << "row " << row << " is missing";
    const std::string expected = std::to_string(row) + ',' + fmt("%g", static_cast<double>(timeOf(row))) +
                                 std::string(dofOf(row) + 1, ',') + std::to_string(row) +
                                 std::string(kDofs - dofOf(row) - 1, ',');
    ASSERT_TRUE(line == expected) << "row " << row << " differs";
  }
  EXPECT_FALSE(std::getline(csv, line)) << "rows beyond the samples";
}

// A take that was never closed (or is cut short) is named with its first
// problem and the command that recovers it; a file that is no take only
// with its problem.
TEST(TakeToolCsv, BrokenOrMissingInputGivesOnlyTheProblem) {
  TempDir dir;
  TakeSpec open = walk(0);
  open.closed = false;
  writeFile(dir.file("open.take"), takeFile(open));
  writeFile(dir.file("words.txt"), "hello\n");
  for (const char* command : {"summary", "csv"}) {
    const auto broken = takeTool({command, "open.take"}, dir.path());
    EXPECT_EQ(broken.exitCode, 1) << command;
    EXPECT_EQ(broken.out, "") << command;
    EXPECT_EQ(broken.err,
              "open.take: line 12: MIN_TIME is still blank: the take was never closed\n"
              "take-tool: open.take is a take cut short or damaged after its header; \"take-tool recover "
              "open.take OUT\" writes a closed copy of its whole samples\n");
    const auto words = takeTool({command, "words.txt"}, dir.path());
    EXPECT_EQ(words.exitCode, 1) << command;
    EXPECT_EQ(words.err, "words.txt: line 1: neither a take file (it would begin \"Channel_Driver_Take_File "
                         "V1.10\") nor a buffered-data file (a DOF count)\n");
    const auto missing = takeTool({command, "gone.take"}, dir.path());
    EXPECT_EQ(missing.exitCode, 1) << command;
    EXPECT_EQ(missing.out, "") << command;
    EXPECT_EQ(missing.err, "gone.take: cannot open: No such file or directory\n");
  }
}

// --names reach the header: a name column in the long form, the columns'
// names in the wide form; DOFs without a name keep theirs.
TEST(TakeToolCsv, NamesReachTheHeader) {
  TempDir dir;
  writeFile(dir.file("walk.take"), takeFile(walk(0)));
  const auto longForm = takeTool({"csv", "walk.take", "--names", "x,say \"y\""}, dir.path());
  EXPECT_EQ(longForm.exitCode, 0) << longForm.err;
  EXPECT_EQ(longForm.out,
            "time,dof,name,count,value\n"
            "0,0,x,0,1.5\n"
            "0,1,\"say \"\"y\"\"\",0,-2.25\n"
            "0.02,0,x,1,1.75\n"
            "0.02,1,\"say \"\"y\"\"\",1,-2.5\n"
            "0.04,0,x,2,2\n"
            "0.04,1,\"say \"\"y\"\"\",2,-2.75\n"
            "0.04,1,\"say \"\"y\"\"\",2,-3\n");
  const auto wide = takeTool({"csv", "walk.take", "--wide", "--names", "x"}, dir.path());
  EXPECT_EQ(wide.exitCode, 0) << wide.err;
  EXPECT_TRUE(wide.out.starts_with("count,time,x,dof1,dof2\n0,0,1.5,-2.25,\n")) << wide.out;
  writeFile(dir.file("buffer.dat"), bufferedFile(walkBuffer()));
  const auto named = takeTool({"csv", "buffer.dat", "--wide", "--names", "a,b,c,d,e,f,g,h"}, dir.path());
  EXPECT_EQ(named.exitCode, 0) << named.err;  // buffered data names no DOF count
  EXPECT_TRUE(named.out.starts_with("period,time,c,f\n")) << named.out;
  const auto tooMany = takeTool({"csv", "walk.take", "--names", "a,b,c,d"}, dir.path());
  EXPECT_EQ(tooMany.exitCode, 2);
  EXPECT_TRUE(tooMany.err.starts_with("take-tool: --names gives 4 names for 3 DOFs\n\nUsage: ")) << tooMany.err;
}

}  // namespace
