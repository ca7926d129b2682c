// Detached launches: the command line split at blanks and started without
// a shell, failures with their reason, and no child of ours left behind.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "platform/platform.h"
#include "platform/spawn.h"
#include "tests/support/process.h"

namespace {

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(Launch, SplitsAtBlanksInterpretsNoWordAndLeavesNoChild) {
  testsupport::TempDir dir;
  const std::string line = "touch  " + dir.file("a") + " \t  " + dir.file("$HOME;*'x'") + "  ";
  ASSERT_TRUE(platLaunchDetached(line.c_str()));
  const std::set<std::string> expected = {"a", "$HOME;*'x'"};
  for (int i = 0; i < 2000 && namesIn(dir.path()) != expected; ++i) platSleepMs(5);
  EXPECT_EQ(namesIn(dir.path()), expected);
  int status = 0;
  errno = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the program is not our child";
  EXPECT_EQ(errno, ECHILD);
}

// A text without "#!" is not run by a shell instead, as a command search
// would do.
TEST(Launch, AProgramThatCannotStartFailsWithItsReason) {
  testsupport::TempDir dir;
  const std::string script = dir.file("script");
  testsupport::writeFile(script, "touch " + dir.file("ran") + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  struct Case {
    std::string line;
    int error;
  };
  const Case cases[] = {
      {"no-such-program-of-the-kit word", ENOENT},
      {"/nonexistent/rsh host", ENOENT},
      {dir.path() + " word", EACCES},  // a folder
      {script, ENOEXEC},
      {" \t ", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    errno = 0;
    EXPECT_FALSE(platLaunchDetached(c.line.c_str()));
    EXPECT_EQ(errno, c.error);
  }
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "nothing left to reap";
  // The failure is reported after exec failed: nothing of the text ran.
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

}  // namespace
