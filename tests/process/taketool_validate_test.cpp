// take-tool validate on files written from the format tables: good files of
// every kind pass, broken ones name their first problem, and no damaged file
// makes the tool crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/taketool_files.h"

namespace {

using namespace taketoolfiles;
using testsupport::TempDir;
using testsupport::writeFile;

// Changes the first match only, so callers pass text whose first occurrence is the spot they mean.
// A missing `from` marks the test failed but does not stop it, and the text comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Cuts from the end; count must not exceed the text's length, because the unsigned subtraction
// would wrap.
std::string without(std::string text, std::size_t count) {
  text.resize(text.size() - count);
  return text;
}

// File type 0 gives the text form and 1 the binary form; 2 and 3 are the two compressed kinds.
TakeSpec walk(int fileType) {
  TakeSpec spec;
  spec.fileType = fileType;
  spec.samples = walkSamples();
  return spec;
}

// Offset of the first byte after the marker line, from which the binary cases work out their
// record positions. The marker has to be in the take, as the result of find is used unchecked.
std::size_t dataStart(const std::string& take) {
  return take.find("START-OF-DATA\n") + std::string("START-OF-DATA\n").size();
}

struct GoodCase {
  const char* name;
  std::string bytes;
};

TEST(TakeToolValidate, GoodFilesOfEveryKindAreOk) {
  TakeSpec noUser = walk(0);
  noUser.user.reset();
  TakeSpec emptyText;
  TakeSpec emptyBinary;
  emptyBinary.fileType = 1;
  // The added times need more than the four decimals that MIN_TIME and MAX_TIME show, and the
  // negative one comes last, so the check has to allow for rounding and for an earliest time that
  // is not in the first sample.
  TakeSpec oddTimes = walk(1);
  oddTimes.samples.push_back({0, 3, 7.0f, 1234.56789f});
  oddTimes.samples.push_back({1, 3, 7.0f, -0.333333f});
  // In nodofsamples.dat the single entry is DOF 4 with no samples: indices need not start at 0,
  // and an entry may be empty.
  const std::vector<GoodCase> cases = {
      {"ascii.take", takeFile(walk(0))},         {"binary.take", takeFile(walk(1))},
      {"compress1.take", takeFile(walk(2))},     {"compress2.take", takeFile(walk(3))},
      {"nouser.take", takeFile(noUser)},         {"empty.take", takeFile(emptyText)},
      {"emptybin.take", takeFile(emptyBinary)},  {"oddtimes.take", takeFile(oddTimes)},
      {"buffer.dat", bufferedFile(walkBuffer())}, {"nodofsamples.dat", "1\nDOF 4 0\n"},
  };
  TempDir dir;
  for (const GoodCase& c : cases) {
    writeFile(dir.file(c.name), c.bytes);
    const auto result = takeTool({"validate", c.name}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, std::string(c.name) + ": ok\n");
    EXPECT_EQ(result.err, "");
  }
}

struct BadCase {
  const char* name;
  std::string bytes;
  std::string problem;  // what follows "FILE: "
};

std::vector<BadCase> textCases() {
  const std::string good = takeFile(walk(0));
  TakeSpec narrow = walk(0);
  narrow.numDofs = 1;
  // Both times stay blank here and MIN_TIME, the earlier line, is named; the "unpatched max" case
  // blanks MAX_TIME alone to reach the second check.
  TakeSpec open = walk(0);
  open.closed = false;
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Since just the first problem is reported, each edit must leave everything before its target
  // valid. The wrong times keep the width of the field, so the length check passes and the
  // comparison with the samples is reached. The malformed sample likewise trades one blank for the
  // x.
  return {
      {"no end marker", without(good, 13),
       "line 29: file ends where a sample line or END-OF-DATA was expected"},
      {"end marker cut", without(good, 12),
       "line 30: file ends where END-OF-DATA after the empty line was expected"},
      {"last line cut", without(good, 1), "line 30: file ends in the middle of a line (truncated)"},
      {"header order",
       replaced(replaced(good, "\tTAKE_FILE   : /takes/walk.0003/walk\n", ""),
                "\tSCENE_NAME  : walk\n",
                "\tSCENE_NAME  : walk\n\tTAKE_FILE   : /takes/walk.0003/walk\n"),
       "line 8: expected the TAKE_FILE line, found \"\\tSCENE_NAME  : walk\""},
      {"unfinished take", takeFile(open), "line 12: MIN_TIME is still blank: the take was never closed"},
      {"unpatched max",
       replaced(good, timeLine("MAX_TIME", true, 0.04f), timeLine("MAX_TIME", false, 0)),
       "line 13: MAX_TIME is still blank: the take was never closed"},
      {"placeholder length", replaced(good, "0.0000 ", "0.0000"),
       "line 12: MIN_TIME line has 25 characters after the colon instead of 26"},
      {"wrong min time", replaced(good, " 0.0000 ", " 0.5000 "),
       "line 12: MIN_TIME 0.5000 does not match the earliest sample time 0"},
      {"wrong max time", replaced(good, " 0.0400 ", " 9.0400 "),
       "line 13: MAX_TIME 9.0400 does not match the latest sample time 0.04"},
      {"garbage", "hello\nworld\n",
       "line 1: neither a take file (it would begin \"Channel_Driver_Take_File V1.10\") nor a "
       "buffered-data file (a DOF count)"},
      {"empty", "", "line 1: the file is empty"},
      {"dof out of range", takeFile(narrow), "line 23: sample has DOF index 1, outside 0 to 0"},
      {"malformed sample", replaced(good, "         1.5\n", "        1.5x\n"),
       "line 22: malformed sample line \"    0.000000    0          0         1.5x\""},
      {"data after end", good + "x\n", "line 31: unexpected data after END-OF-DATA"},
      {"unknown type", replaced(good, "OV_TAKE_FILE_ASCII", "OV_TAKE_FILE_JPEG"),
       "line 7: unknown FILE_TYPE \"OV_TAKE_FILE_JPEG\""},
      {"bad dof count", replaced(good, "NUM_DOFS    : 2", "NUM_DOFS    : two"),
       "line 11: NUM_DOFS is not a whole number: \"two\""},
      {"missing heading", replaced(good, "#       time  DOF      count        value\n", ""),
       "line 20: expected the column heading, found \"\""},
      {"crlf line ends", crlf,
       "line 1: unsupported take-file version \"1.10\\r\" (this tool reads V1.10)"},
  };
}

std::vector<BadCase> binaryCases() {
  const std::string good = takeFile(walk(1));
  const std::size_t start = dataStart(good);
  // Records are 16 bytes and there are seven, so the last begins six records after the start.
  const std::size_t lastRecord = start + 6 * 16;
  std::string padded = good;
  // Byte 2 of the second record. The expected message gives the offset where that record begins,
  // start + 16, and counts records from 1.
  padded[start + 16 + 2] = 1;
  // Keeps 10 bytes of the last record but puts the end marker back, so the fault is a short record
  // and not a missing marker.
  std::string cutRecord = good.substr(0, lastRecord + 10) + "\nEND-OF-DATA\n";
  return {
      {"truncated record", cutRecord,
       fmt("byte %zu: truncated record: 10 of 16 bytes before END-OF-DATA", lastRecord)},
      {"cut inside a record", good.substr(0, start + 3 * 16 + 5),
       fmt("byte %zu: truncated record: 5 of 16 bytes, and no END-OF-DATA", start + 48)},
      {"cut after a record", good.substr(0, start + 7 * 16),
       fmt("byte %zu: file ends without END-OF-DATA", start + 7 * 16)},
      {"cut inside the end marker", without(good, 4),
       fmt("byte %zu: file ends inside END-OF-DATA (truncated)", start + 7 * 16)},
      {"padding bytes", padded, fmt("byte %zu: record 2 has nonzero bytes 2-3", start + 16)},
  };
}

std::vector<BadCase> bufferedCases() {
  return {
      {"too few samples", "1\nDOF 0 2\n0.5 1\n",
       "line 4: file ends where sample 2 of 2 of DOF 0 was expected"},
      {"dof order", "2\nDOF 3 0\nDOF 1 0\n", "line 3: DOF 1 listed after DOF 3: indices must ascend"},
      {"bad sample", "1\nDOF 0 1\n0.5\n", "line 3: expected \"<value> <time>\", found \"0.5\""},
      {"extra lines", "1\nDOF 0 1\n0.5 1\n0.5 2\n",
       "line 4: unexpected data after the last DOF entry"},
      {"missing dof line", "2\nDOF 0 0\n", "line 3: file ends where the DOF line of DOF entry 2 "
                                           "was expected"},
  };
}

// Buffered-data cases are written as bad.take too, so the tool has to tell the kind from the
// content. Comparing the whole of stderr also fails a case that reports a second problem.
void expectProblems(const std::vector<BadCase>& cases) {
  TempDir dir;
  for (const BadCase& c : cases) {
    writeFile(dir.file("bad.take"), c.bytes);
    const auto result = takeTool({"validate", "bad.take"}, dir.path());
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, "bad.take: " + c.problem + "\n") << c.name;
  }
}

TEST(TakeToolValidate, TextTakeProblemsNameTheirLine) { expectProblems(textCases()); }

TEST(TakeToolValidate, BinaryTakeProblemsNameTheirByte) { expectProblems(binaryCases()); }

TEST(TakeToolValidate, BufferedDataProblemsNameTheirLine) { expectProblems(bufferedCases()); }

TEST(TakeToolValidate, UnreadableFilesAreReportedAndTheOthersStillChecked) {
  TempDir dir;
  writeFile(dir.file("good.take"), takeFile(walk(0)));
  // The good file stands between two unreadable arguments, which shows that the run goes on after
  // a failure and that one failure is enough for exit code 1.
  const auto result = takeTool({"validate", "missing.take", "good.take", "."}, dir.path());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "good.take: ok\n");
  EXPECT_EQ(result.err,
            "missing.take: cannot open: No such file or directory\n"
            ".: cannot read: it is a directory\n");
}

// Damaged copies of good files, all checked by one run: every copy must be
// reported exactly once, and the run must end normally.
void expectNoCrash(const std::vector<std::string>& copies, bool allBad) {
  TempDir dir;
  std::vector<std::string> args = {"validate"};
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const std::string name = fmt("f%05zu", i);
    writeFile(dir.file(name), copies[i]);
    args.push_back(name);
  }
  const auto result = takeTool(args, dir.path());
  ASSERT_FALSE(result.timedOut);
  ASSERT_EQ(result.signal, 0) << result.err.substr(0, 2000);
  EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1);
  // A sanitizer report may come with an exit code that passes the check above, so its text is
  // searched for as well.
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err.substr(0, 2000);
  // A copy may be reported on either stream: ok lines go to stdout and problems to stderr.
  const std::string all = result.out + result.err;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string name = args[i] + ": ";
    const auto first = all.find(name);
    ASSERT_NE(first, std::string::npos) << args[i] << " not reported";
    EXPECT_EQ(all.find(name, first + 1), std::string::npos) << args[i] << " reported twice";
    // Set when no copy can be valid; then a name on stdout is a failure too.
    if (allBad) {
      EXPECT_EQ(result.out.find(name), std::string::npos) << args[i] << " passed";
    }
  }
}

// Kept to a few samples because the number of damaged copies grows with the size: one per byte for
// truncation, three per byte for flips.
std::vector<std::string> goodFiles() {
  TakeSpec small;
  small.samples = {{0, 0, 1.5f, 0.0f}, {1, 1, -2.0f, 0.02f}};
  TakeSpec binary = small;
  binary.fileType = 1;
  return {takeFile(small), takeFile(binary),
          bufferedFile({{0, {{kMarker, kMarker}, {0.5f, 1.0f}}}, {3, {{1.0f, 2.0f}}}})};
}

TEST(TakeToolValidate, EveryTruncationIsAProblemNotACrash) {
  std::vector<std::string> copies;
  for (const std::string& good : goodFiles()) {
    // Runs from the empty file to the one that lacks just its last byte; the whole file is left
    // out because it would pass.
    for (std::size_t length = 0; length < good.size(); ++length) copies.push_back(good.substr(0, length));
  }
  expectNoCrash(copies, true);
}

TEST(TakeToolValidate, FlippedBytesNeverCrash) {
  std::vector<std::string> copies;
  for (const std::string& good : goodFiles()) {
    for (std::size_t at = 0; at < good.size(); ++at) {
      // The masks flip the lowest bit, the highest bit and all eight, so a digit 0 becomes 1, then
      // a byte outside ASCII, then its complement.
      for (int mask : {0x01, 0x80, 0xff}) {
        std::string copy = good;
        copy[at] = static_cast<char>(copy[at] ^ mask);
        copies.push_back(copy);
      }
    }
  }
  // Some flips leave a valid file, such as one that changes a digit of a sample value, so passing
  // is allowed here.
  expectNoCrash(copies, false);
}

}  // namespace
