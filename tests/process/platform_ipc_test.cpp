// Shared memory and eventfd semaphores, the way host and driver share them.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/spawn.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kArenaBytes = 65556;

// A name no other test run uses.
std::string uniqueName(const char* what) {
  return std::string("platform_test_") + what + "_" + std::to_string(getpid());
}

// Every test of this file ends within the time or the program dies.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override { alarm(30); }
  void TearDown() override { alarm(0); }
};

// ---- shared memory

class SharedMemory : public Watchdog {
 protected:
  void TearDown() override {
    shm_unlink(("/" + name_).c_str());
    Watchdog::TearDown();
  }
  std::string name_ = uniqueName("shm");
};

TEST_F(SharedMemory, CreatesThenOpensTheSameObject) {
  bool created = false;
  int32_t handle = -7;
  auto* first = static_cast<unsigned char*>(platShmOpen(name_.c_str(), kArenaBytes, &created, &handle));
  ASSERT_NE(first, nullptr) << std::strerror(errno);
  EXPECT_TRUE(created);
  ASSERT_GE(handle, 0);
  struct stat info{};
  ASSERT_EQ(fstat(handle, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, static_cast<off_t>(kArenaBytes));

  bool createdAgain = true;
  int32_t handleAgain = 0;
  auto* second =
      static_cast<unsigned char*>(platShmOpen(name_.c_str(), kArenaBytes, &createdAgain, &handleAgain));
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(createdAgain);
  EXPECT_EQ(handleAgain, -1);

  // Two views of one object: a write through one is seen through the other,
  // up to its very last byte.
  first[kArenaBytes - 1] = 0x5A;
  second[20] = 0xA5;
  EXPECT_EQ(second[kArenaBytes - 1], 0x5A);
  EXPECT_EQ(first[20], 0xA5);

  EXPECT_TRUE(platShmUnmap(second, kArenaBytes));
  EXPECT_TRUE(platShmCloseHandle(handle));
  EXPECT_FALSE(platShmCloseHandle(handle));  // closed once only
  EXPECT_EQ(first[20], 0xA5);                // the view keeps the object
  EXPECT_TRUE(platShmUnmap(first, kArenaBytes));
  EXPECT_TRUE(platShmUnlink(name_.c_str()));
  EXPECT_FALSE(platShmUnlink(name_.c_str()));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SharedMemory, SeenByAnotherProcess) {
  bool created = false;
  int32_t handle = -1;
  auto* view = static_cast<unsigned char*>(platShmOpen(name_.c_str(), kArenaBytes, &created, &handle));
  ASSERT_NE(view, nullptr);
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    bool childCreated = true;
    int32_t childHandle = 0;
    auto* mine = static_cast<unsigned char*>(
        platShmOpen(name_.c_str(), kArenaBytes, &childCreated, &childHandle));
    if (mine == nullptr || childCreated) _exit(1);
    mine[1000] = 42;
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(view[1000], 42);
  platShmCloseHandle(handle);
  platShmUnmap(view, kArenaBytes);
}

TEST_F(SharedMemory, RefusesAnExistingObjectTooSmall) {
  const int fd = shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 100), 0);
  close(fd);
  bool created = true;
  int32_t handle = 0;
  EXPECT_EQ(platShmOpen(name_.c_str(), kArenaBytes, &created, &handle), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // A request that fits is mapped.
  void* small = platShmOpen(name_.c_str(), 100, &created, &handle);
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(created);
  platShmUnmap(small, 100);
}

TEST_F(SharedMemory, RefusesBadNames) {
  const std::string longest(250, 'n');
  const std::string tooLong(251, 'n');
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string("/lead"), tooLong}) {
    bool created = false;
    int32_t handle = 0;
    errno = 0;
    EXPECT_EQ(platShmOpen(bad.c_str(), kArenaBytes, &created, &handle), nullptr) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  bool created = false;
  int32_t handle = -1;
  void* view = platShmOpen(longest.c_str(), 4096, &created, &handle);
  ASSERT_NE(view, nullptr) << std::strerror(errno);
  EXPECT_TRUE(created);
  platShmCloseHandle(handle);
  platShmUnmap(view, 4096);
  EXPECT_TRUE(platShmUnlink(longest.c_str()));
}

// ---- semaphores

class Semaphore : public Watchdog {
 protected:
  void TearDown() override {
    if (sema_ >= 0) platSemaDestroy(sema_);
    Watchdog::TearDown();
  }
  int32_t sema_ = -1;
};

TEST_F(Semaphore, CountsReleasesAndTimesOut) {
  sema_ = platSemaCreate(2);
  ASSERT_GE(sema_, 0);
  EXPECT_EQ(platSemaWait(sema_), 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 0), 1);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 0), 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 50), 0);
  ASSERT_EQ(platSemaRelease(sema_), 0);
  ASSERT_EQ(platSemaRelease(sema_), 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 1000), 1);
  EXPECT_EQ(platSemaWait(sema_), 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 0), 0);
}

TEST_F(Semaphore, TimedWaitWaitsItsTime) {
  sema_ = platSemaCreate(0);
  ASSERT_GE(sema_, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platSemaWaitTimeout(sema_, 120), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

TEST_F(Semaphore, WaitReturnsOnARelease) {
  sema_ = platSemaCreate(0);
  ASSERT_GE(sema_, 0);
  auto waiter = std::async(std::launch::async, [this] { return platSemaWait(sema_); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(platSemaRelease(sema_), 0);
  EXPECT_EQ(waiter.get(), 0);
}

// Host and driver both wait on the driver semaphore when it serves as a
// lock: one count lets exactly one through, and the other's timed wait ends
// at its time-out instead of blocking behind the winner. The count is there
// before both start, so however late either runs, one of them finds it.
TEST_F(Semaphore, CompetingTimedWaitsTakeOneCountBetweenThem) {
  sema_ = platSemaCreate(0);
  ASSERT_GE(sema_, 0);
  ASSERT_EQ(platSemaRelease(sema_), 0);
  std::atomic<bool> go{false};
  auto wait = [&] {
    while (!go) std::this_thread::yield();
    return platSemaWaitTimeout(sema_, 300);
  };
  auto a = std::async(std::launch::async, wait);
  auto b = std::async(std::launch::async, wait);
  go = true;
  const int ra = a.get();
  const int rb = b.get();
  EXPECT_EQ(ra + rb, 1) << ra << " " << rb;
}

// A host may make its counters itself, blocking: a timed wait keeps its
// time-out on those too, and an untimed one still takes the count.
TEST_F(Semaphore, BlockingCounterMadeElsewhereKeepsTheTimeOut) {
  sema_ = eventfd(0, EFD_SEMAPHORE);
  ASSERT_GE(sema_, 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 50), 0);
  ASSERT_EQ(platSemaRelease(sema_), 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 50), 1);
  ASSERT_EQ(platSemaRelease(sema_), 0);
  EXPECT_EQ(platSemaWait(sema_), 0);
}

TEST_F(Semaphore, BadDescriptorFails) {
  EXPECT_EQ(platSemaWait(-1), -1);
  EXPECT_EQ(platSemaWaitTimeout(-1, 10), -1);
  EXPECT_EQ(platSemaRelease(-1), -1);
  EXPECT_FALSE(platSetCloseOnExec(-1));
  sema_ = platSemaCreate(0);
  ASSERT_GE(sema_, 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, -5), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The test program started again as a child: with the variable set it
// releases the inherited semaphore named in it and ends before any test.
constexpr const char* kReleaseVariable = "PLATFORM_TEST_RELEASE_SEMA";

[[maybe_unused]] const bool childReleases = [] {
  const char* value = std::getenv(kReleaseVariable);
  if (value == nullptr) return false;
  std::_Exit(platSemaRelease(std::atoi(value)) == 0 ? 0 : 3);
}();

std::string ownProgram() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return {};
  path[n] = '\0';
  return path;
}

testsupport::RunResult runReleasingChild(int32_t sema) {
  testsupport::RunOptions options;
  options.setEnv[kReleaseVariable] = std::to_string(sema);
  options.timeoutMs = 10000;
  return testsupport::runProgram({ownProgram()}, options);
}

// The same child over platSpawn, keeping the listed descriptors; its exit
// code, or -1 when it did not end within the watchdog's time.
int spawnReleasingChild(int32_t sema, std::vector<int32_t> inherit) {
  const std::string program = ownProgram();
  const char* argv[] = {program.c_str(), nullptr};
  const std::string variable = std::string(kReleaseVariable) + "=" + std::to_string(sema);
  const char* env[] = {variable.c_str(), nullptr};
  PlatSpawnRequest request{program.c_str(), argv, env, PLAT_OUTPUT_INHERIT, inherit.data(), inherit.size()};
  const int32_t pid = platSpawn(request, nullptr);
  if (pid < 0) return -2;
  PlatChildStatus status{};
  if (platWaitChild(pid, 10000, &status) != 1) {
    platKillChild(pid);
    platWaitChild(pid, 10000, &status);
    return -1;
  }
  return status.exited ? status.exitCode : -1;
}

// A semaphore is close-on-exec: a started program holds it only when its
// starter lists it.
TEST_F(Semaphore, StartedProgramInheritsItOnlyWhenListed) {
  sema_ = platSemaCreate(0);
  ASSERT_GE(sema_, 0);
  const testsupport::RunResult r = runReleasingChild(sema_);
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_EQ(spawnReleasingChild(sema_, {}), 3);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 0), 0);
  EXPECT_EQ(spawnReleasingChild(sema_, {sema_}), 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 0), 1);
}

// platSpawn passes on the listed descriptors only: not one that lacks
// close-on-exec, and a listed one far above the others still arrives.
TEST_F(Semaphore, SpawnedProgramGetsOnlyTheListedDescriptors) {
  sema_ = eventfd(0, EFD_SEMAPHORE);  // inheritable the POSIX way
  ASSERT_GE(sema_, 0);
  EXPECT_EQ(spawnReleasingChild(sema_, {}), 3);
  const int high = fcntl(sema_, F_DUPFD_CLOEXEC, 200);
  ASSERT_GE(high, 200);
  EXPECT_EQ(spawnReleasingChild(sema_, {high}), 3);
  EXPECT_EQ(spawnReleasingChild(high, {high}), 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 0), 1);
  EXPECT_EQ(fcntl(high, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // ours stays close-on-exec
  close(high);
  const int32_t negative[] = {-1};
  const char* argv[] = {"true", nullptr};
  errno = 0;
  EXPECT_EQ(platSpawn(PlatSpawnRequest{"true", argv, nullptr, PLAT_OUTPUT_INHERIT, negative, 1}, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(Semaphore, CloseOnExecKeepsItFromStartedPrograms) {
  sema_ = eventfd(0, EFD_SEMAPHORE);
  ASSERT_GE(sema_, 0);
  const testsupport::RunResult inherited = runReleasingChild(sema_);
  EXPECT_EQ(inherited.exitCode, 0) << inherited.err;
  EXPECT_EQ(platSemaWaitTimeout(sema_, 0), 1);
  ASSERT_TRUE(platSetCloseOnExec(sema_));
  const testsupport::RunResult r = runReleasingChild(sema_);
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_EQ(platSemaWaitTimeout(sema_, 0), 0);
  // The descriptor itself still works here.
  ASSERT_EQ(platSemaRelease(sema_), 0);
  EXPECT_EQ(platSemaWaitTimeout(sema_, 0), 1);
}


// What a started program writes, read to its end through the descriptor.
std::string readToEnd(int32_t fd) {
  std::string text;
  char buffer[256];
  long n = 0;
  while ((n = platReadSome(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  platCloseDescriptor(fd);
  return text;
}

// A child's stdout and stderr in one pipe keep their order; a stderr pipe
// of its own leaves stdout to the output pipe.
TEST(Spawn, OutputAndErrorPipesCarryWhatTheChildWrites) {
  const char* argv[] = {"/bin/sh", "-c", "echo one; echo two >&2; echo three", nullptr};
  int32_t out = -1;
  const int32_t both = platSpawn(PlatSpawnRequest{"/bin/sh", argv, nullptr, PLAT_OUTPUT_PIPE_BOTH}, &out);
  ASSERT_GT(both, 0);
  EXPECT_EQ(readToEnd(out), "one\ntwo\nthree\n");
  PlatChildStatus status{};
  EXPECT_EQ(platWaitChild(both, 10000, &status), 1);

  int32_t err = -1;
  PlatSpawnRequest split{"/bin/sh", argv, nullptr, PLAT_OUTPUT_PIPE};
  split.errorPipe = &err;
  const int32_t apart = platSpawn(split, &out);
  ASSERT_GT(apart, 0);
  ASSERT_GE(err, 0);
  EXPECT_EQ(fcntl(err, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(readToEnd(out), "one\nthree\n");
  EXPECT_EQ(readToEnd(err), "two\n");
  EXPECT_EQ(platWaitChild(apart, 10000, &status), 1);
  EXPECT_TRUE(status.exited && status.exitCode == 0);
}

}  // namespace
