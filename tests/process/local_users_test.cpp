// What another user of the machine can put in a run's way, made by a second
// user this test adds: folders, links and files of theirs in a shared
// folder (mode 1777) where the run writes takes, the buffered-data file and
// take-tool's outputs; shared-memory names made ahead for the host's pid;
// files of theirs that look like the host's leftovers.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/users.h"
#include "tests/taketool_files.h"

namespace {

using testsupport::binPath;
using testsupport::OtherUser;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr const char* kPrecious = "a file of the run's own user\n";

// A folder every user may write in, as /tmp is, holding a file of this
// test's user that the other user would like overwritten.
struct SharedFolder {
  TempDir dir;
  std::string precious = dir.file("precious");
  SharedFolder() {
    chmod(dir.path().c_str(), 01777);
    writeFile(precious, kPrecious);
  }
};

std::string errorText(int error) { return std::strerror(error); }

RunResult channelHost(const std::vector<std::string>& hostArgs, const std::vector<std::string>& driverArgs) {
  std::vector<std::string> argv{binPath("channel-host")};
  argv.insert(argv.end(), hostArgs.begin(), hostArgs.end());
  argv.push_back(binPath("tracker"));
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  return runProgram(argv);
}

// A take whose numbered folder or file the other user made first: the
// driver refuses it, naming the owner or the link, and --make-take-folders
// never adopts their folder; the file the link points at stays as it was.
TEST(SharedFolderTakes, AnotherUsersFolderLinkOrFileIsRefusedAndItsTargetKept) {
  const OtherUser other;
  if (!other.ok()) GTEST_SKIP() << other.why();
  SharedFolder shared;
  const std::string folder = shared.dir.file("walk.0001");
  // Folders 2 and 3 are this user's, open to all; the other user puts a
  // link and a file of theirs in them.
  for (const char* own : {"walk.0002", "walk.0003"}) {
    std::filesystem::create_directory(shared.dir.file(own));
    chmod(shared.dir.file(own).c_str(), 01777);
  }
  const std::string precious = shared.precious;
  const std::string theirFile = shared.dir.file("walk.0003/walk");
  ASSERT_EQ(other.run([&] {
              const bool made = mkdir(folder.c_str(), 0777) == 0 && chmod(folder.c_str(), 0777) == 0 &&
                                symlink(precious.c_str(), (folder + "/walk").c_str()) == 0 &&
                                symlink(precious.c_str(), shared.dir.file("walk.0002/walk").c_str()) == 0;
              if (!made) return 1;
              writeFile(theirFile, "theirs\n");
              return 0;
            }),
            0);
  const std::vector<std::string> record = {"-record", shared.dir.file("walk.0000/walk")};
  struct Case {
    int take;
    std::string reason;
  };
  const Case cases[] = {
      {1, "the folder belongs to user " + other.name()},
      {2, errorText(ELOOP)},
      {3, "the file belongs to user " + other.name()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.take);
    const std::string take = std::to_string(c.take);
    const RunResult r = channelHost(
        {"--sim", "--rate", "100", "--script", "run 2; take-start walk " + take + " ascii 3; take-stop 1; exit"}, record);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    std::string path = shared.dir.file("walk.000" + take + "/walk");
    for (char& ch : path) ch = ch == '/' ? '\\' : ch;
    EXPECT_NE(r.err.find("Could not write to take file " + path + ": " + c.reason + "\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(readFile(precious), kPrecious);
  EXPECT_EQ(readFile(theirFile), "theirs\n");

  const RunResult made = channelHost(
      {"--sim", "--rate", "100", "--make-take-folders", "--script", "run 2; take-start walk 1 ascii 3; take-stop 1; exit"},
      record);
  EXPECT_EQ(made.exitCode, 3) << made.err;
  EXPECT_NE(made.err.find("channel-host: cannot make the take folder " + folder + ": the folder belongs to user " +
                          other.name() + "\n"),
            std::string::npos)
      << made.err;
  EXPECT_EQ(readFile(precious), kPrecious);
}

// The buffered-data file and take-tool's outputs, where the other user made
// a link to the run's file or a file of their own first: nothing is written
// through the link or over their file, and the reason is said.
TEST(SharedFolderOutputs, TheBufferFileAndTakeToolsOutputsAreNeverWrittenThroughALinkOrOverAnotherUsersFile) {
  const OtherUser other;
  if (!other.ok()) GTEST_SKIP() << other.why();
  SharedFolder shared;
  const std::string precious = shared.precious;
  const std::string link = shared.dir.file("link.out");
  const std::string theirs = shared.dir.file("theirs.out");
  ASSERT_EQ(other.run([&] {
              if (symlink(precious.c_str(), link.c_str()) != 0) return 1;
              writeFile(theirs, "theirs\n");
              return 0;
            }),
            0);
  const std::string linkReason = errorText(ELOOP);
  const std::string theirReason = "the file belongs to user " + other.name();
  for (const auto& [path, reason] : {std::pair{link, linkReason}, std::pair{theirs, theirReason}}) {
    SCOPED_TRACE(path);
    const RunResult r = channelHost({"--sim", "--fast", "--quiet", "--buffered", "0", "--buffer-file", path, "--script",
                                     "run 2; buffer 3; flush 1; exit"},
                                    {});
    EXPECT_NE(r.err.find("driver: Error opening file '" + path + "' for buffered data: " + reason + "\n"),
              std::string::npos)
        << r.err;
  }
  writeFile(shared.dir.file("walk.take"), taketoolfiles::takeFile(taketoolfiles::TakeSpec{}));
  for (const auto& [path, reason] : {std::pair{link, linkReason}, std::pair{theirs, theirReason}}) {
    SCOPED_TRACE(path);
    const RunResult r = runProgram({binPath("take-tool"), "csv", shared.dir.file("walk.take"), "-o", path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "take-tool: cannot write " + path + ": " + reason + "\n");
  }
  EXPECT_EQ(readFile(precious), kPrecious);
  EXPECT_EQ(readFile(theirs), "theirs\n");
}

// A process id no process has: a child that has ended and been reaped.
pid_t deadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// This test process and what it starts get a /dev/shm of their own, so
// runs of channel-host elsewhere on the machine, whose clean-up may be
// older, neither see nor remove what the test makes there.
bool privateSharedMemory() {
  return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
}

// channel-host's pid is known before it runs (a child that waits to exec
// it); the other user makes the shared-memory names a counter would give it
// and files that look like leftovers of a run that died. The run goes ahead
// on names of its own, and the clean-up removes only this user's leftover.
TEST(SharedNames, NamesMadeAheadByAnotherUserNeitherStopARunNorLoseTheirFiles) {
  const OtherUser other;
  if (!other.ok()) GTEST_SKIP() << other.why();
  if (!privateSharedMemory()) GTEST_SKIP() << "no /dev/shm of the test's own: " << std::strerror(errno);
  SharedFolder shared;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const std::string out = shared.dir.file("host.out");
  const std::string err = shared.dir.file("host.err");
  const std::string tmp = shared.dir.path();
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(126);
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string program = binPath("channel-host");
    const std::string tracker = binPath("tracker");
    execl(program.c_str(), program.c_str(), "--sim", "--fast", "--quiet", "--script", "run 3; exit", tracker.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  const std::string dead = std::to_string(deadPid());
  std::vector<std::string> theirs;
  for (int n = 0; n < 10; ++n) theirs.push_back("/dev/shm/chnhost." + std::to_string(host) + "." + std::to_string(n));
  theirs.push_back("/dev/shm/chnhost." + dead + ".0.0123456789ab");
  theirs.push_back(tmp + "/chnhost." + dead + ".buffer.theirs");
  const std::string ownLeftover = tmp + "/chnhost." + dead + ".buffer.own";
  const int squatted = other.run([&] {
    for (const std::string& path : theirs) writeFile(path, "theirs\n");
    return 0;
  });
  writeFile(ownLeftover, "left by a run that died\n");
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(host, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(host, SIGKILL);
      waitpid(host, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(squatted, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << readFile(err);
  for (const std::string& path : theirs) {
    EXPECT_TRUE(std::filesystem::exists(path)) << path << " was removed";
    std::filesystem::remove(path);
  }
  EXPECT_FALSE(std::filesystem::exists(ownLeftover)) << "this user's leftover stays";
}

}  // namespace
