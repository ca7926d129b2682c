// take-tool recover: a take cut short becomes a closed copy that holds every
// whole sample; the input is never changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/taketool_files.h"

namespace {

using namespace taketoolfiles;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Cuts takes short at chosen bytes, runs take-tool's recover on them and compares the copy with
// the take that should result. specOf() and firstOf() describe a take with a given number of
// leading samples; the sizes of such takes tell cutsOf() where to cut, and their closed form is
// the expected output. Other tests cover a take that was whole, takes recorded by a real driver
// run, and the cases recover must refuse. In each of them the input file has to survive unchanged
// or is simply read.
TakeSpec specOf(int fileType, std::vector<TakeSample> samples, bool closed) {
  TakeSpec spec;
  spec.fileType = fileType;
  spec.samples = std::move(samples);
  spec.closed = closed;
  return spec;
}

// The count must not exceed the number of walk samples, since resize would otherwise add
// value-initialised ones at the end.
std::vector<TakeSample> firstOf(std::size_t count) {
  std::vector<TakeSample> all = walkSamples();
  all.resize(count);
  return all;
}

// Bytes of the header, and the line of the first text sample.
std::size_t headerSize(int fileType) { return takeFile(specOf(fileType, {}, false)).size(); }
// Lines count from 1: the header takes 21 lines in type 0 and 19 in the others. The binary type
// reports bytes, so its value goes unused.
int firstSampleLine(int fileType) { return fileType == 0 ? 22 : 20; }

// Where a cut take's damage begins, as recover reports it.
struct Cut {
  const char* what;
  std::string bytes;     // the damaged take
  std::size_t kept;      // whole samples it still holds
  // The text recover prints after "the damage begins at ", position included.
  std::string damage;
};

// Builds the same four cuts for any file type; only the wording and the unit of the position
// differ between binary and text.
std::vector<Cut> cutsOf(int fileType) {
  const bool binary = fileType == 1;
  // This one stops right after the last sample, so its size is also the offset at which the end
  // marker starts in the closed take.
  const std::string open = takeFile(specOf(fileType, walkSamples(), false));
  const std::string closed = takeFile(specOf(fileType, walkSamples(), true));
  const std::size_t header = headerSize(fileType);
  const int line = firstSampleLine(fileType);
  // Where the third sample begins and how long one is.
  const std::size_t third = takeFile(specOf(fileType, firstOf(2), false)).size();
  // Measured on the third sample itself, because the length of a text sample depends on its
  // digits.
  const std::size_t sampleSize = takeFile(specOf(fileType, firstOf(3), false)).size() - third;
  // Five bytes into the third sample leave two whole ones. In type 0 its line is 22 + 2 = 24; in
  // binary the message says 5 of 16 bytes. Losing the last 4 bytes of a closed take damages only
  // the end marker, so all 7 samples are kept.
  return {
      {"killed in the middle of a sample", open.substr(0, third + 5), 2,
       binary ? fmt("byte %zu: truncated record: 5 of 16 bytes, and no END-OF-DATA", third)
              : fmt("line %d: file ends in the middle of a line (truncated)", line + 2)},
      {"killed between two samples", open.substr(0, third + sampleSize), 3,
       binary ? fmt("byte %zu: file ends without END-OF-DATA", third + sampleSize)
              : fmt("line %d: file ends where a sample line or END-OF-DATA was expected", line + 3)},
      {"killed before any sample", open.substr(0, header), 0,
       binary ? fmt("byte %zu: file ends without END-OF-DATA", header)
              : fmt("line %d: file ends where a sample line or END-OF-DATA was expected", line)},
      {"disk full inside the end marker", closed.substr(0, closed.size() - 4), 7,
       binary ? fmt("byte %zu: file ends inside END-OF-DATA (truncated)", open.size())
              : fmt("line %d: file ends in the middle of a line (truncated)", line + 8)},
  };
}

TEST(TakeToolRecover, KeepsEveryWholeSampleAndClosesTheCopy) {
  for (int fileType = 0; fileType < 4; ++fileType) {
    for (const Cut& cut : cutsOf(fileType)) {
      SCOPED_TRACE(std::string(kTypeNames[fileType]) + ": " + cut.what);
      TempDir dir;
      writeFile(dir.file("walk"), cut.bytes);
      // Shows that the cut really did damage; otherwise recover would be tried on a whole take.
      ASSERT_EQ(takeTool({"validate", "walk"}, dir.path()).exitCode, 1) << "the cut take is not valid";

      const auto result = takeTool({"recover", "walk", "walk.closed"}, dir.path());
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, fmt("walk: kept %zu whole samples in walk.closed; the damage begins at ", cut.kept) +
                                cut.damage + "\n");
      // Byte for byte the take the recorder would have closed with those samples.
      EXPECT_EQ(readFile(dir.file("walk.closed")), takeFile(specOf(fileType, firstOf(cut.kept), true)));
      EXPECT_EQ(readFile(dir.file("walk")), cut.bytes) << "the input is left as it is";
      const auto check = takeTool({"validate", "walk.closed"}, dir.path());
      EXPECT_EQ(check.out, "walk.closed: ok\n") << check.err;
    }
  }
}

// Having nothing to repair is no error: the copy is still written, and the message says so in
// place of a position.
TEST(TakeToolRecover, AWholeTakeIsCopiedAsItIs) {
  TempDir dir;
  const std::string whole = takeFile(specOf(1, walkSamples(), true));
  writeFile(dir.file("walk"), whole);
  const auto result = takeTool({"recover", "walk", "copy"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "walk: kept 7 whole samples in copy; the take was whole\n");
  EXPECT_EQ(readFile(dir.file("copy")), whole);
}

// A take the driver recorded, cut short as a killed driver leaves it: the
// copy holds the same samples as far as they are whole.
TEST(TakeToolRecover, ATakeOfTheDriverCutShortKeepsItsWholeSamples) {
  for (const char* type : {"ascii", "binary"}) {
    TempDir dir;
    // The driver is given walk.0000, but take number 1 is written under walk.0001, which is made
    // here before the run.
    std::filesystem::create_directory(dir.file("walk.0001"));
    testsupport::RunOptions options;
    options.timeoutMs = 60000;
    const auto host = testsupport::runProgram(
        {testsupport::binPath("channel-host"), "--fast", "--sim", "--quiet", "--script",
         std::string("run 1; take-start walk 1 ") + type + " 20; take-stop 1; exit",
         testsupport::binPath("tracker"), "-record", dir.file("walk.0000/walk")},
        options);
    ASSERT_EQ(host.exitCode, 0) << host.err;
    const std::string whole = readFile(dir.file("walk.0001/walk"));
    // Makes sure that much more than the 100 bytes cut below was recorded; with a shorter file the
    // unsigned subtraction would wrap around.
    ASSERT_GT(whole.size(), 1000u);
    writeFile(dir.file("cut"), whole.substr(0, whole.size() - 100));

    const auto result = takeTool({"recover", "cut", "closed"}, dir.path());
    ASSERT_EQ(result.exitCode, 0) << type << ": " << result.err;
    EXPECT_TRUE(result.out.starts_with("cut: kept ")) << result.out;
    // "cut: kept " has 10 characters, and stoul stops at the space after the number.
    const std::size_t kept = std::stoul(result.out.substr(10));
    EXPECT_EQ(takeTool({"validate", "closed"}, dir.path()).out, "closed: ok\n") << type;
    const std::string original = takeTool({"csv", "walk.0001/walk"}, dir.path()).out;
    const std::string recovered = takeTool({"csv", "closed"}, dir.path()).out;
    // The csv output has one line per sample after a heading line, which is taken off here.
    const auto total = static_cast<std::size_t>(std::count(original.begin(), original.end(), '\n')) - 1;
    // The last 100 bytes hold the end marker and at most 100 / 16 + 1 samples.
    EXPECT_GE(kept + 100 / 16 + 1, total) << type;
    // The end marker is shorter than the 100 bytes removed, so at least one sample must be lost
    // with it.
    EXPECT_LT(kept, total) << type;
    // Being a prefix, the recovered csv has the same heading and the same values in the same
    // order; only rows at the end may be gone.
    EXPECT_TRUE(original.starts_with(recovered)) << type;
    EXPECT_EQ(static_cast<std::size_t>(std::count(recovered.begin(), recovered.end(), '\n')), kept + 1) << type;
  }
}

struct Refusal {
  const char* what;
  std::string input;
  std::vector<std::string> args;
  // 1 when the input cannot be recovered, 3 when the output would be the input itself.
  int exitCode;
  std::string err;
};

TEST(TakeToolRecover, RefusesWhatCannotBeRecoveredAndNeverWritesOverItsInput) {
  const std::string cutTake = takeFile(specOf(0, walkSamples(), false)).substr(0, 700);
  const std::string headerCut = takeFile(specOf(0, {}, false)).substr(0, 150);
  const std::string buffered = bufferedFile(walkBuffer());
  // The second case names the same file as "./walk", so comparing the two names as text would not
  // catch it.
  const std::vector<Refusal> cases = {
      {"the output is the input", cutTake, {"recover", "walk", "walk"}, 3,
       "take-tool: walk is the input file; it is left as it is\n"},
      {"the output is the input by another name", cutTake, {"recover", "walk", "./walk"}, 3,
       "take-tool: ./walk is the input file; it is left as it is\n"},
      {"a header cut short", headerCut, {"recover", "walk", "out"}, 1,
       "walk: cannot recover: the header is not whole, nothing can be kept: line 8: file ends in the "
       "middle of a line (truncated)\n"},
      {"buffered data", buffered, {"recover", "walk", "out"}, 1,
       "walk: cannot recover: line 1: not a take file (it would begin \"Channel_Driver_Take_File V1.10\")\n"},
  };
  for (const Refusal& c : cases) {
    TempDir dir;
    writeFile(dir.file("walk"), c.input);
    const auto result = takeTool(c.args, dir.path());
    EXPECT_EQ(result.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
    // The check that matters most for the first two cases, where writing the output would destroy
    // the only copy of the take.
    EXPECT_EQ(readFile(dir.file("walk")), c.input) << c.what;
    // Counts for the last two cases, which name "out": a refused recovery must not leave a file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out"))) << c.what;
  }
}

}  // namespace
