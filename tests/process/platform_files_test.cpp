// The drive map from OV_DRIVES, NT-form paths, program path, temporary files.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/process.h"

namespace {

// How a failed translation shows in the results: the errno in brackets.
std::string failure(int error) {
  // ENOENT, which is 2 on Linux, gives "<2>". No expected path starts with "<", so one string
  // comparison can check either a path or an error.
  std::string text = "<";
  text += std::to_string(error);
  text += '>';
  return text;
}

// A drive map over a fresh folder: C and c-lower-case entries, network
// drives in both UNC forms, and entries that give no drive.
class DriveMap : public ::testing::Test {
 protected:
  void SetUp() override {
    // W names a server without a share, "bad" has no equals sign, "=x" no letter and "Q=" no
    // value. R repeats the folder of C with a slash at the end, which must not be doubled when a
    // path is joined to it.
    const std::string map = "C=" + dir_.path() + ";X=\\\\server\\share;Y=//files/anim;" +
                            "Z=/no/such/folder;W=//server;bad;=x;Q=;R=" + dir_.path() + "/";
    // The 1 replaces a map inherited from the environment; a failure here keeps the test body from
    // running.
    ASSERT_EQ(setenv("OV_DRIVES", map.c_str(), 1), 0);
  }
  void TearDown() override { unsetenv("OV_DRIVES"); }
  std::string native(const char* path) {
    char out[1024];
    // errno is read at once, before another call can change it.
    if (!platNativePath(path, out, sizeof out)) return failure(errno);
    return out;
  }
  // Built with the fixture, before SetUp runs, so its path is ready for the map.
  testsupport::TempDir dir_;
};

TEST_F(DriveMap, DriveTypes) {
  const std::pair<char, int> cases[] = {
      {'C', PLAT_DRIVE_FIXED}, {'c', PLAT_DRIVE_FIXED},  {'R', PLAT_DRIVE_FIXED},
      {'X', PLAT_DRIVE_REMOTE}, {'Y', PLAT_DRIVE_REMOTE}, {'Z', PLAT_DRIVE_NONE},
      {'W', PLAT_DRIVE_NONE},  {'Q', PLAT_DRIVE_NONE},   {'D', PLAT_DRIVE_NONE},
      {'1', PLAT_DRIVE_NONE},
  };
  for (const auto& [letter, type] : cases) EXPECT_EQ(platDriveType(letter), type) << letter;
}

TEST_F(DriveMap, UniversalNamesAsWritten) {
  char out[256];
  ASSERT_TRUE(platDriveUniversalName('X', out, sizeof out));
  EXPECT_STREQ(out, "\\\\server\\share");
  ASSERT_TRUE(platDriveUniversalName('Y', out, sizeof out));
  EXPECT_STREQ(out, "//files/anim");
  EXPECT_FALSE(platDriveUniversalName('C', out, sizeof out));  // a fixed drive has none
  EXPECT_FALSE(platDriveUniversalName('D', out, sizeof out));
  char tiny[4];
  // The name has 14 characters and a terminator, so with four bytes the call must fail.
  EXPECT_FALSE(platDriveUniversalName('X', tiny, sizeof tiny));
}

TEST_F(DriveMap, NoMapNoDrives) {
  // SetUp has already set the map, so the lookup must follow the environment as it is now, not a
  // copy kept from an earlier call.
  unsetenv("OV_DRIVES");
  EXPECT_EQ(platDriveType('C'), PLAT_DRIVE_NONE);
  EXPECT_EQ(native("C:\\x"), failure(ENOENT));
}

TEST_F(DriveMap, NativePaths) {
  const std::string root = dir_.path();
  const std::string noDrive = failure(ENOENT);
  // Empty and "." parts vanish. A ".." stays while it has a folder to leave and is dropped at the
  // root: in C:\a\..\..\b the first one leaves a, the second would climb above the root, so a/../b
  // remains.
  const std::pair<const char*, std::string> cases[] = {
      {"C:\\takes\\run.0003\\scene", root + "/takes/run.0003/scene"},
      {"C:/takes/scene", root + "/takes/scene"},
      {"c:\\takes", root + "/takes"},
      {"C:\\", root + "/"},
      {"C:", root + "/"},
      {"C:takes", root + "/takes"},
      {"R:\\a", root + "/a"},  // a root written with its trailing slash
      {"C:\\takes\\", root + "/takes/"},
      {"C:\\a\\\\b\\.\\c", root + "/a/b/c"},
      {"C:\\..\\..\\etc\\passwd", root + "/etc/passwd"},  // ".." stops at the root
      {"C:\\a\\..\\..\\b", root + "/a/../b"},
      {"C:\\a\\..\\b", root + "/a/../b"},
      {"relative\\dir\\file", "relative/dir/file"},
      {"/abs/path", "/abs/path"},
      {"/mixed\\path/x", "/mixed/path/x"},
      {"\\\\server\\share\\f", "//server/share/f"},
      {"plain", "plain"},
      {"", ""},
      {"D:\\x", noDrive},  // not in the map
      {"X:\\x", noDrive},  // a network drive has no local root
      {"Z:\\x", noDrive},  // its root is no folder
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(native(path), want) << path;
  // "/takes" and its terminator take seven of the eight bytes, which leaves too little for the
  // root.
  char tiny[8];
  EXPECT_FALSE(platNativePath("C:\\takes", tiny, sizeof tiny));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(DriveMap, FilesOpenThroughNtPaths) {
  std::FILE* f = platFopen("C:\\made.txt", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  std::fclose(f);
  // Reading by the native path proves that the file landed in the mapped folder.
  EXPECT_EQ(testsupport::readFile(dir_.file("made.txt")), "data");

  // Mode 0 asks for existence, 4 for reading, 2 for writing and 6 for both.
  EXPECT_EQ(platAccess("C:\\made.txt", 0), 0);
  EXPECT_EQ(platAccess("C:\\made.txt", 4), 0);
  EXPECT_EQ(platAccess("C:\\made.txt", 2), 0);
  EXPECT_EQ(platAccess("C:\\made.txt", 6), 0);
  EXPECT_EQ(platAccess("C:\\missing.txt", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(platAccess("C:\\made.txt", 1), -1);  // not an access mode
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(platAccess("D:\\made.txt", 0), -1);
  EXPECT_EQ(platFopen("D:\\made.txt", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(platRemove("C:\\made.txt"), 0);
  // The native path is used so that a failed translation cannot pass for a removed file.
  EXPECT_EQ(platAccess(dir_.file("made.txt").c_str(), 0), -1);
  EXPECT_NE(platRemove("C:\\made.txt"), 0);
}

// Runs the check in a child without privileges (the superuser may write
// any file); true when it held there.
template <typename Check>
bool holdsWithoutPrivileges(Check check) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);  // watchdog
    // The group goes first, because setgid would be refused once setuid has given up root.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    // _exit skips the exit handlers and stream buffers copied from the parent, whose pending
    // output could otherwise appear twice.
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  // After a failed fork, waitpid(-1) would wait for any child, hence the first test. A child ended
  // by the alarm has not exited normally and counts as false.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(FileAccess, ModesFollowThePermissions) {
  testsupport::TempDir dir;
  // The child may run as another user, who needs search permission here to reach the files.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string readOnly = dir.file("ro");
  const std::string writeOnly = dir.file("wo");
  testsupport::writeFile(readOnly, "x");
  testsupport::writeFile(writeOnly, "x");
  // Owner and others get the same bits, so the results hold whether or not the child had to change
  // its user.
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  ASSERT_EQ(chmod(writeOnly.c_str(), 0222), 0);
  EXPECT_TRUE(holdsWithoutPrivileges([&] {
    return platAccess(readOnly.c_str(), 0) == 0 && platAccess(readOnly.c_str(), 4) == 0 &&
           platAccess(readOnly.c_str(), 2) == -1 && platAccess(readOnly.c_str(), 6) == -1 &&
           platAccess(writeOnly.c_str(), 2) == 0 && platAccess(writeOnly.c_str(), 4) == -1 &&
           platAccess(writeOnly.c_str(), 6) == -1;
  }));
}

std::string ownExecutable() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminator; its count gives the length.
  return n < 0 ? std::string() : std::string(path, static_cast<size_t>(n));
}

TEST(ProgramPath, KeepsADirectoryElseTakesTheExecutable) {
  char out[4096];
  ASSERT_TRUE(platProgramPath("./bin/tracker", out, sizeof out));
  EXPECT_STREQ(out, "./bin/tracker");
  ASSERT_TRUE(platProgramPath("/opt/x/tracker.exe", out, sizeof out));
  EXPECT_STREQ(out, "/opt/x/tracker.exe");
  ASSERT_TRUE(platProgramPath("tracker", out, sizeof out));
  EXPECT_EQ(out, ownExecutable());
  char tiny[4];
  EXPECT_FALSE(platProgramPath("./bin/tracker", tiny, sizeof tiny));
}

TEST(TempFile, CreatedPrivateAndNew) {
  char first[512];
  char second[512];
  ASSERT_TRUE(platMakeTempFile(first, sizeof first));
  ASSERT_TRUE(platMakeTempFile(second, sizeof second));
  EXPECT_STRNE(first, second);
  struct stat info{};
  ASSERT_EQ(stat(first, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  // Both files exist until here, so the second call could not reuse the first name.
  std::remove(first);
  std::remove(second);
  char tiny[8];
  EXPECT_FALSE(platMakeTempFile(tiny, sizeof tiny));
}

}  // namespace

namespace {

// What platFopenWrite does with what stands at the path: the reason it
// refuses, or "written" with what the file then holds.
std::string writeThrough(const std::string& path) {
  PlatWriteRefusal refusal;
  std::FILE* file = platFopenWrite(path.c_str(), false, &refusal);
  if (file == nullptr) return "refused: " + platWriteFailure(refusal);
  std::fputs("new\n", file);
  std::fclose(file);
  return "written";
}

// A file written so that what stands at its name cannot turn the write: a
// new file is made, the user's own is emptied, a link, a second name of a
// file, another user's file or folder (a uid with no name here), a
// directory are refused and left as they were; a device is written as it is.
TEST(FileWrite, NeverThroughALinkASecondNameOrAnotherUsersFileOrFolder) {
  testsupport::TempDir dir;
  const std::string target = dir.file("target");
  testsupport::writeFile(target, "kept\n");
  symlink(target.c_str(), dir.file("link").c_str());
  link(target.c_str(), dir.file("second-name").c_str());
  testsupport::writeFile(dir.file("own"), "old contents\n");
  mkdir(dir.file("folder").c_str(), 0700);
  const bool root = geteuid() == 0;
  if (root) {
    testsupport::writeFile(dir.file("theirs"), "kept\n");
    chown(dir.file("theirs").c_str(), 54321, 54321);
    mkdir(dir.file("their-folder").c_str(), 0777);
    chown(dir.file("their-folder").c_str(), 54321, 54321);
  }
  struct Case {
    std::string name;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {"new", "written"},
      {"own", "written"},
      {"link", "refused: " + std::string(std::strerror(ELOOP))},
      {"second-name", "refused: " + std::string(std::strerror(EMLINK))},
      {"folder", "refused: " + std::string(std::strerror(EISDIR))},
      {"missing/file", "refused: " + std::string(std::strerror(ENOENT))},
  };
  if (root) {
    cases.push_back({"theirs", "refused: the file belongs to user 54321"});
    cases.push_back({"their-folder/file", "refused: the folder belongs to user 54321"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeThrough(dir.file(c.name)), c.outcome);
  }
  EXPECT_EQ(testsupport::readFile(dir.file("new")), "new\n");
  EXPECT_EQ(testsupport::readFile(dir.file("own")), "new\n");
  EXPECT_EQ(testsupport::readFile(target), "kept\n");
  if (root) {
    EXPECT_EQ(testsupport::readFile(dir.file("theirs")), "kept\n");
  }
  EXPECT_EQ(writeThrough("/dev/null"), "written");
}

}  // namespace
