// channel-host: runs a channel driver as its host would, without the host.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "tools/channel-host/device_check.h"
#include "tools/channel-host/device_probe.h"
#include "tools/channel-host/options.h"
#include "tools/channel-host/script.h"
#include "tools/channel-host/session.h"
#include "tools/version/version.h"

namespace {

// A tracker answers a poll within a few milliseconds; a second is plenty.
constexpr int kProbeAnswerMs = 1000;

// One line: what is wrong, the accepted form where there is one, and where
// the whole usage is.
int usageError(const std::string& message) {
  std::fprintf(stderr, "channel-host: %s; see --help\n", message.c_str());
  return HOST_EXIT_USAGE;
}

// The profile's driver settings, each unless the environment gives its own.
void putSettings(const std::vector<std::string>& settings) {
  for (const std::string& setting : settings) {
    if (std::getenv(setting.substr(0, setting.find('=')).c_str()) == nullptr) platPutEnv(setting.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace chnhost;
  const std::vector<std::string> args(argv + 1, argv + argc);
  HostOptions options;
  std::string error;
  const ParseResult parsed = parseOptions(args, options, &error);
  if (parsed == ParseResult::Help) {
    std::fputs(hostUsage(), stdout);
    return HOST_EXIT_OK;
  }
  if (parsed == ParseResult::Version) {
    std::fputs(toolversion::versionLine("channel-host").c_str(), stdout);
    return HOST_EXIT_OK;
  }
  if (parsed == ParseResult::Probe) {
    const ProbeOutcome probe = probeDevice(options.probeDevice, kProbeAnswerMs);
    std::fputs(probe.text.c_str(), stdout);
    return probe.exitCode;
  }
  if (parsed == ParseResult::ListDevices) {
    std::fputs(deviceListing().c_str(), stdout);
    return HOST_EXIT_OK;
  }
  std::vector<ScriptStep> steps;
  if (parsed == ParseResult::Ok && !parseScript(options.script, steps, &error)) return usageError(error);
  if (parsed == ParseResult::Error) return usageError(error);
  // A given script without steps would run until stopped, as no script does.
  if (options.scriptGiven && steps.empty()) return usageError("the script has no steps");
  putSettings(options.settings);
  return runSession(options, steps, argv[0]);
}
