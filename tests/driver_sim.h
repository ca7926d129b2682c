// A tracker-sim process for the driver's tests: started with its options,
// its device path read from its first line of output.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace drivertest {

struct SimDevice {
  std::unique_ptr<testsupport::Background> process;
  std::string path;  // empty when the sim did not come up
};

inline SimDevice startSim(std::vector<std::string> options) {
  std::vector<std::string> argv = {testsupport::binPath("tracker-sim")};
  argv.insert(argv.end(), options.begin(), options.end());
  SimDevice sim;
  sim.process = std::make_unique<testsupport::Background>(argv);
  if (auto line = sim.process->readLine(30000)) sim.path = *line;
  return sim;
}

}  // namespace drivertest
