// Process services and clocks: exit, bell, identity, wall clock, zone.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;

struct ChildOutcome {
  std::string output;  // what the child wrote to the descriptor
  int exitCode = -1;
};

// Runs body in a forked child whose descriptor target goes to the returned
// text. The child has a watchdog; the body ends the process itself.
template <typename Body>
ChildOutcome runChild(int target, int writeEnd, int readEnd, Body body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    dup2(writeEnd, target);
    close(readEnd);
    body();
    _exit(99);
  }
  close(writeEnd);
  ChildOutcome outcome;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(readEnd, buffer, sizeof buffer)) > 0) outcome.output.append(buffer, n);
  close(readEnd);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  }
  return outcome;
}

template <typename Body>
ChildOutcome runChildOnPipe(int target, Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  return runChild(target, fds[1], fds[0], body);
}

TEST(ExitProcess, FlushesStreamsAndEndsFromAnyThread) {
  const ChildOutcome r = runChildOnPipe(STDOUT_FILENO, [] {
    std::printf("buffered, not flushed");
    std::thread([] { platExitProcess(9); }).detach();
    for (;;) platSleepMs(1000);
  });
  EXPECT_EQ(r.exitCode, 9);
  EXPECT_EQ(r.output, "buffered, not flushed");
}

TEST(ExitProcess, EndsWhileAnotherThreadWaitsOnStandardInput) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);  // its write end stays open: the read never returns
  const ChildOutcome r = runChildOnPipe(STDOUT_FILENO, [&] {
    dup2(input[0], STDIN_FILENO);
    std::thread([] {
      platSleepMs(100);
      std::printf("ending");
      platExitProcess(4);
    }).detach();
    std::getchar();
    _exit(1);
  });
  close(input[0]);
  close(input[1]);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.output, "ending");
}

TEST(Beep, SilentWhenStderrIsNoTerminal) {
  const ChildOutcome r = runChildOnPipe(STDERR_FILENO, [] {
    platBeep(1000, 10);
    _exit(0);
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
}

TEST(Beep, RingsTheBellOnATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    dup2(slave, STDERR_FILENO);
    platBeep(1000, 10);
    _exit(0);
  }
  close(slave);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char got = 0;
  EXPECT_EQ(read(master, &got, 1), 1);
  EXPECT_EQ(got, '\a');
  close(master);
}

TEST(Beep, TakesItsTime) {
  const auto start = std::chrono::steady_clock::now();
  platBeep(1000, 40);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(Identity, PidAndHostName) {
  EXPECT_EQ(platGetPid(), static_cast<int32_t>(getpid()));
  char mine[256];
  char theirs[256];
  ASSERT_TRUE(platHostName(mine, sizeof mine));
  ASSERT_EQ(gethostname(theirs, sizeof theirs), 0);
  EXPECT_STREQ(mine, theirs);
  EXPECT_FALSE(platHostName(mine, 0));
}

// A watch tells a process that still runs from one that has ended, without
// waiting longer than asked; something that is no watch is refused.
TEST(WatchProcess, WaitTellsWhetherTheProcessHasEnded) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // watchdog
    pause();
    _exit(0);
  }
  const int32_t watch = platWatchProcess(child);
  ASSERT_GE(watch, 0);
  EXPECT_EQ(platWatchWait(watch, 0), 0);
  EXPECT_EQ(platWatchWait(watch, 20), 0);
  kill(child, SIGKILL);
  EXPECT_EQ(platWatchWait(watch, 20000), 1);
  EXPECT_EQ(platWatchWait(watch, 0), 1) << "an ended process stays ended";
  int status = 0;
  waitpid(child, &status, 0);
  platUnwatchProcess(watch);
  errno = 0;
  EXPECT_EQ(platWatchWait(-1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(platWatchWait(watch, 0), -1) << "a closed watch";
  EXPECT_EQ(errno, EBADF);
}

// Milliseconds of the wall clock read at full resolution; time() reads a
// coarse clock that may still show the second before.
int64_t wallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(Clock, WallClockInSecondsAndMilliseconds) {
  const int64_t before = wallMs();
  int32_t seconds = 0;
  int32_t milliseconds = -1;
  ASSERT_TRUE(platClockNow(&seconds, &milliseconds));
  const int64_t after = wallMs();
  EXPECT_GE(milliseconds, 0);
  EXPECT_LE(milliseconds, 999);
  const int64_t now = static_cast<int64_t>(seconds) * 1000 + milliseconds;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(Clock, MonotonicAdvancesOverASleep) {
  const int64_t start = platMonotonicNs();
  platSleepMs(30);
  EXPECT_GE(platMonotonicNs() - start, 30000000);
}

// Runs the check under a time zone, then restores the test's own.
template <typename Check>
void underZone(const char* zone, Check check) {
  const char* saved = std::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  setenv("TZ", zone, 1);
  tzset();
  check();
  if (saved != nullptr) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Clock, ZoneIsMinutesWestOfStandardTime) {
  const std::pair<const char*, int32_t> zones[] = {
      {"UTC0", 0}, {"EST5EDT", 300}, {"CET-1CEST", -60}, {"JST-9", -540}, {"<+0530>-5:30", -330}};
  for (const auto& [zone, west] : zones) {
    underZone(zone, [&, z = zone, w = west] {
      int32_t minutesWest = 12345;
      int32_t dst = -1;
      ASSERT_TRUE(platTimeZone(&minutesWest, &dst)) << z;
      EXPECT_EQ(minutesWest, w) << z;  // daylight saving does not change it
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      EXPECT_EQ(dst, local.tm_isdst > 0 ? 1 : 0) << z;
    });
  }
}

TEST(Clock, LocalYear) {
  underZone("UTC0", [] {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    EXPECT_EQ(platLocalYear(), utc.tm_year + 1900);
  });
}

TEST(Clock, CtimeTextOfNow) {
  // The second may turn between the two readings: one of them matches.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t before = std::time(nullptr);
    char text[64];
    ASSERT_TRUE(platCtimeNow(text, sizeof text));
    const std::time_t after = std::time(nullptr);
    if (before != after) continue;
    char expected[64];
    ASSERT_NE(ctime_r(&before, expected), nullptr);
    EXPECT_STREQ(text, expected);
    return;
  }
  FAIL() << "the clock kept turning";
}

TEST(Clock, CtimeRefusesASmallBuffer) {
  char small[10];
  EXPECT_FALSE(platCtimeNow(small, sizeof small));
}

}  // namespace
