// --version of channel-host, tracker-sim, take-tool and local-rsh: the program's name
// and the project's version on one line of stdout, nothing else, status 0,
// wherever the option stands and whatever else the line holds; each
// program's help lists the option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using testsupport::binPath;
using testsupport::runProgram;

struct VersionCase {
  std::string program;
  std::vector<std::string> args;
};

TEST(ToolVersion, PrintsNameAndVersionOnlyAndEndsWithZero) {
  const std::vector<VersionCase> cases = {
      {"channel-host", {"--version"}},
      // Nothing is started: no arena, no driver, no simulator.
      {"channel-host", {"--fast", "--sim", "--version", binPath("tracker")}},
      {"channel-host", {"--version", "--no-such-option"}},
      // No device is made: the device path would be the first line.
      {"tracker-sim", {"--version"}},
      {"tracker-sim", {"--count", "3", "--version"}},
      {"take-tool", {"--version"}},
      // The file is never read.
      {"take-tool", {"summary", "/nonexistent/walk.take", "--version"}},
      // No machine is looked at and no command runs.
      {"local-rsh", {"--version"}},
      {"local-rsh", {"elsewhere.example", "--version", "false"}},
  };
  for (const VersionCase& c : cases) {
    std::vector<std::string> argv = {binPath(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.program + " " + c.args.front());
    testsupport::RunOptions options;
    options.timeoutMs = 10000;
    const testsupport::RunResult r = runProgram(argv, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.program + " " ZEV_PROJECT_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ToolVersion, HelpListsTheOption) {
  for (const std::string program : {"channel-host", "tracker-sim", "take-tool", "local-rsh"}) {
    SCOPED_TRACE(program);
    const testsupport::RunResult r = runProgram({binPath(program), "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("\n  --version "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" show the name and version of " + program + "\n"), std::string::npos) << r.out;
  }
}

}  // namespace
