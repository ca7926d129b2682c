// tools/demo-network.sh as `make demo-network` runs it: a broadcaster's host,
// two listeners' hosts and a remote driver's host on this machine, ended by
// themselves with the same values at every host; and a Ctrl+C in the middle
// that leaves none of the processes it started.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

using testsupport::Background;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kAgreed = "demo-network: the same values arrived at all four hosts\n";

std::vector<std::string> demoCommand() {
  return {"/bin/bash", std::string(ZEV_SOURCE_DIR) + "/tools/demo-network.sh", ZEV_BIN_DIR};
}

// Each run its own folder and marker; ports are found free by the script.
RunOptions demoOptions(const TempDir& dir, const std::string& marker) {
  RunOptions options;
  options.setEnv["DEMO_NETWORK_OUT"] = dir.path();
  options.setEnv["DEMO_NETWORK_TEST_MARK"] = marker;
  options.timeoutMs = 60000;
  return options;
}

// The processes whose environment carries the marker: everything the
// script started inherits it (the remote half through local-rsh as well).
std::vector<std::string> marked(const std::string& marker) {
  const std::string entry = "DEMO_NETWORK_TEST_MARK=" + marker;
  std::vector<std::string> found;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(proc.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(entry + '\0') == std::string::npos) continue;
    std::ifstream cmd(proc.path() / "cmdline", std::ios::binary);
    found.push_back(proc.path().filename().string() + ": " +
                    std::string((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>()));
  }
  return found;
}

// Waits up to ten seconds for the marked processes to be gone.
std::vector<std::string> markedAfterTheirEnd(const std::string& marker) {
  std::vector<std::string> left = marked(marker);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = marked(marker);
  }
  return left;
}

TEST(DemoNetwork, EveryHostGetsTheSameValuesAndTheDemoEndsByItself) {
  TempDir dir;
  const std::string marker = "run-" + std::to_string(getpid());
  const RunResult r = testsupport::runProgram(demoCommand(), demoOptions(dir, marker));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kAgreed), std::string::npos) << r.out << r.err;
  for (const char* host : {"listener1", "listener2", "remote"}) {
    EXPECT_NE(r.out.find(std::string("   ") + host + ": "), std::string::npos) << host << "\n" << r.out;
  }
  for (const char* file : {"broadcaster.csv", "listener1.csv", "listener2.csv", "remote.csv"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(file))) << file;
  }
  EXPECT_EQ(markedAfterTheirEnd(marker), std::vector<std::string>{});
}

TEST(DemoNetwork, CtrlCEndsEveryProcessItStarted) {
  TempDir dir;
  const std::string marker = "interrupted-" + std::to_string(getpid());
  // The script traps Ctrl+C only when it does not inherit it ignored.
  signal(SIGINT, SIG_DFL);
  Background demo(demoCommand(), demoOptions(dir, marker));
  std::string seen;
  for (std::optional<std::string> line; seen.find("   remote     : ") == std::string::npos;) {
    line = demo.readLine(30000);
    if (!line) {
      const RunResult ended = demo.wait(30000);
      FAIL() << "the demo did not start its hosts:\n" << seen << ended.out << ended.err;
    }
    seen += *line + "\n";
  }
  demo.signal(SIGINT);
  const RunResult r = demo.wait(30000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 130) << seen << r.out << r.err;
  EXPECT_NE(r.err.find("demo-network: interrupted; every host ended\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(kAgreed), std::string::npos);
  EXPECT_EQ(markedAfterTheirEnd(marker), std::vector<std::string>{});
}

}  // namespace
