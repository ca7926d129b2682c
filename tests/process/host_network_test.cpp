// channel-host running the tracker's network modes like any other driver:
// a LOCAL_SERVER whose remote half never comes reports its own time-out
// before the host would give up on its start-up.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

namespace {

using testsupport::binPath;

TEST(HostNetwork, ALocalServerWhoseRemoteHalfNeverComesEndsWithItsOwnCodeSix) {
  testsupport::RunOptions options;
  options.setEnv["OV_DRIVER_RSH"] = "/bin/true";  // starts nothing
  options.timeoutMs = 60000;
  const testsupport::RunResult r = testsupport::runProgram(
      {binPath("channel-host"), "--sim", "--quiet", "--script", "run 3; exit", binPath("tracker"), "-mode",
       "LOCAL_SERVER", "localhost", "2000", "DRIVER_NO_CUS_FILE", "tcp", "/bin/", "tracker"},
      options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Server Listen timed out1: Connection timed out\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(") failed start-up: exited with code 6\n"), std::string::npos) << r.err;
}

}  // namespace
