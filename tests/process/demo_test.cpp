// tools/demo.sh as `make demo` runs it on a terminal: it keeps running
// until Return, so the browser's address can be opened, then ends in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/pty.h"

namespace {

TEST(Demo, OnATerminalItRunsUntilReturn) {
  PlatPty pty{};
  ASSERT_TRUE(platPtyOpen(&pty));
  // The demo's own session, with the terminal its controlling one, as a shell gives it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, pty.slavePath, O_RDWR, 0);
  std::vector<std::string> all{"/bin/bash", std::string(ZEV_SOURCE_DIR) + "/tools/demo.sh", ZEV_BIN_DIR};
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  std::string screen;
  char buffer[4096];
  int status = 0;
  bool ended = false;
  // Reads until the text has come or the demo ended; false when neither within the time.
  auto readUntil = [&](const std::string& text, std::chrono::seconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
      const int n = platPtyRead(pty.master, buffer, sizeof buffer, 100);
      if (n > 0) screen.append(buffer, static_cast<size_t>(n));
      if (screen.find(text) != std::string::npos) return true;
      if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
      if (ended && n <= 0) return false;
    }
    return false;
  };
  EXPECT_TRUE(readUntil("until Return or Ctrl+C", std::chrono::seconds(20))) << screen;
  // Past the take and the 4 s a run without a terminal takes, it still runs.
  EXPECT_TRUE(readUntil("take walk 1 stopped", std::chrono::seconds(20))) << screen;
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < later && !ended) readUntil("channel-host summary", std::chrono::seconds(1));
  EXPECT_FALSE(ended) << screen;
  EXPECT_EQ(screen.find("channel-host summary"), std::string::npos) << screen;
  // Return, as the line discipline hands it on (this terminal is a raw one).
  ASSERT_EQ(write(pty.master, "\n", 1), 1);
  EXPECT_TRUE(readUntil("== the take: take-tool summary", std::chrono::seconds(20))) << screen;
  // The rest to its end, within the watchdog's time (a text that never comes).
  if (!ended) readUntil(std::string(1, '\0'), std::chrono::seconds(30));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  platPtyClose(&pty);
  EXPECT_TRUE(ended) << screen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_NE(screen.find("channel-host summary"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  take walk 1       : "), std::string::npos) << screen;
}

}  // namespace
