// take-tool's command line: help on stdout with status 0, usage errors on
// stderr with status 2, and the program never touches its input on a bad line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/taketool_files.h"

namespace {

using namespace taketoolfiles;
using testsupport::TempDir;
using testsupport::writeFile;

// The usage text comes from the program itself, so the tests that compare against it need no
// change when its wording does. Its first line is the one part fixed here.
std::string usageText() {
  const auto help = takeTool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage: take-tool COMMAND FILE... [OPTIONS]\n")) << help.out;
  return help.out;
}

TEST(TakeToolCli, HelpGoesToStdout) {
  const std::string usage = usageText();
  for (const char* word :
       {"validate FILE...", "summary FILE", "csv FILE [--wide] [-o OUT]", "plot FILE OUT.svg", "recover IN OUT"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
  // Help wins over the rest of the line, wherever it stands: the second line names a file this
  // test never makes, and the third lacks both of plot's files, yet each must end with status 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"csv", "x.take", "--help"}, {"plot", "-h"}}) {
    const auto result = takeTool(args);
    EXPECT_EQ(result.exitCode, 0) << args[0];
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.err, "");
  }
}

// The message stands without the "take-tool: " before it and the usage after it; the loop adds
// both.
struct BadLine {
  std::vector<std::string> args;
  std::string message;
};

TEST(TakeToolCli, BadCommandLinesGiveUsageAndStatusTwo) {
  const std::string usage = usageText();
  TempDir dir;
  // The take named in the cases exists and is whole, so a refusal can come from the command line
  // alone and not from a missing or broken input.
  writeFile(dir.file("walk.take"), takeFile(TakeSpec{}));
  const std::vector<BadLine> cases = {
      {{}, "no command given"},
      {{"draw", "walk.take"}, "unknown command 'draw'"},
      {{"validate"}, "validate needs at least one FILE"},
      {{"summary"}, "summary needs exactly one FILE"},
      {{"summary", "walk.take", "walk.take"}, "summary needs exactly one FILE"},
      {{"summary", "--wide", "walk.take"}, "unknown option '--wide' for summary"},
      {{"csv", "walk.take", "-o"}, "-o needs a file name"},
      {{"csv", "walk.take", "--tall"}, "unknown option '--tall' for csv"},
      {{"plot", "walk.take"}, "plot needs a FILE and an OUT.svg"},
      {{"recover", "walk.take"}, "recover needs an IN take and an OUT file"},
      {{"validate", "-x", "walk.take"}, "unknown option '-x' for validate"},
  };
  for (const BadLine& c : cases) {
    const auto result = takeTool(c.args, dir.path());
    EXPECT_EQ(result.exitCode, 2) << c.message;
    EXPECT_EQ(result.out, "") << c.message;
    // The whole of stderr is compared, so a second message, or a missing blank line before the
    // usage, fails too.
    EXPECT_EQ(result.err, "take-tool: " + c.message + "\n\n" + usage);
  }
}

// A dash could be taken for an option or for standard input. Here it must open the file of that
// name in the working directory and be reported under it.
TEST(TakeToolCli, ADashAloneIsAFileName) {
  TempDir dir;
  writeFile(dir.file("-"), takeFile(TakeSpec{}));
  const auto result = takeTool({"validate", "-"}, dir.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "-: ok\n");
}

}  // namespace
