// The x86 time-stamp counter. It measures time when the processor keeps its
// rate constant (flag constant_tsc) and running in sleep states
// (nonstop_tsc), and the kernel keeps time with it (clocksource "tsc"): the
// kernel picks it only after checking it against other clocks and across
// processors, and drops it when it goes astray.
#include <x86intrin.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/posix/cputicks.h"

namespace {

bool cpuHasFlags(const std::string& first, const std::string& second) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    bool haveFirst = false;
    bool haveSecond = false;
    for (std::string word; words >> word;) {
      haveFirst = haveFirst || word == first;
      haveSecond = haveSecond || word == second;
    }
    return haveFirst && haveSecond;
  }
  return false;
}

bool kernelKeepsTimeWithTsc() {
  std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  return static_cast<bool>(source >> name) && name == "tsc";
}

}  // namespace

bool platposix::cpuTicksSteady() { return cpuHasFlags("constant_tsc", "nonstop_tsc") && kernelKeepsTimeWithTsc(); }

uint64_t platposix::cpuTicks() { return __rdtsc(); }
