// Console events from signals, seen in a real child process: this test
// program started again with PLATFORM_CONSOLE_CHILD set plays the child.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/process.h"

namespace {

constexpr const char* kChildVariable = "PLATFORM_CONSOLE_CHILD";

void say(const char* who, int event) {
  std::printf("%s %d\n", who, event);
  std::fflush(stdout);
}

// Added first, so asked last: takes the close event only.
bool firstHandler(int event) {
  say("first", event);
  return event == 2;
}

// Added last, so asked first: takes Ctrl+C only.
bool secondHandler(int event) {
  say("second", event);
  return event == 0;
}

// Ends the process from the event thread, with output still buffered.
bool exitingHandler(int event) {
  std::printf("ending on %d", event);
  platExitProcess(3);
}

[[noreturn]] void runChild(const std::string& scenario) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // the break key's default action dumps core
  if (scenario == "exit") {
    platConsoleAddHandler(exitingHandler);
  } else {
    platConsoleAddHandler(firstHandler);
    platConsoleAddHandler(secondHandler);
  }
  // A thread started afterwards must not take the signals either.
  std::thread([] {
    for (;;) platSleepMs(1000);
  }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) platSleepMs(1000);
}

[[maybe_unused]] const bool isChild = [] {
  const char* scenario = std::getenv(kChildVariable);
  if (scenario != nullptr) runChild(scenario);
  return false;
}();

std::string ownProgram() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n < 0 ? std::string() : std::string(path, static_cast<size_t>(n));
}

class ConsoleChild : public ::testing::Test {
 protected:
  void start(const char* scenario) {
    testsupport::RunOptions options;
    options.setEnv[kChildVariable] = scenario;
    options.timeoutMs = 15000;
    child_ = std::make_unique<testsupport::Background>(std::vector<std::string>{ownProgram()},
                                                       options);
    ASSERT_EQ(child_->readLine(10000), "ready");
  }
  void expectLines(std::initializer_list<const char*> lines) {
    for (const char* line : lines) EXPECT_EQ(child_->readLine(10000), line);
  }
  std::unique_ptr<testsupport::Background> child_;
};

TEST_F(ConsoleChild, HandlersAreAskedLastAddedFirstUntilOneTakesTheEvent) {
  start("order");
  child_->signal(SIGINT);
  expectLines({"second 0"});  // taken: the first handler is not asked
  child_->signal(SIGHUP);
  expectLines({"second 2", "first 2"});
  child_->signal(SIGINT);
  expectLines({"second 0"});  // still alive and still handling
  child_->signal(SIGTERM);
  expectLines({"second 6", "first 6"});
  const testsupport::RunResult r = child_->wait(10000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGTERM);  // nobody took it: the default action ended it
}

TEST_F(ConsoleChild, BreakKeyNobodyTakesEndsTheProcessAsByDefault) {
  start("order");
  child_->signal(SIGQUIT);
  expectLines({"second 1", "first 1"});
  const testsupport::RunResult r = child_->wait(10000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGQUIT);
}

TEST_F(ConsoleChild, HandlerCanEndTheProcessWithItsOutputFlushed) {
  start("exit");
  child_->signal(SIGHUP);
  const testsupport::RunResult r = child_->wait(10000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "ending on 2");
}

}  // namespace
