// channel-host: runs a channel driver as its host would, without the host.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/channel-host/options.h"
#include "tools/channel-host/script.h"
#include "tools/channel-host/session.h"
#include "tools/version/version.h"

namespace {

// One line: what is wrong, the accepted form where there is one, and where
// the whole usage is.
int usageError(const std::string& message) {
  std::fprintf(stderr, "channel-host: %s; see --help\n", message.c_str());
  return HOST_EXIT_USAGE;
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
  std::vector<ScriptStep> steps;
  if (parsed == ParseResult::Ok && !parseScript(options.script, steps, &error)) return usageError(error);
  if (parsed == ParseResult::Error) return usageError(error);
  // A given script without steps would run until stopped, as no script does.
  if (options.scriptGiven && steps.empty()) return usageError("the script has no steps");
  return runSession(options, steps, argv[0]);
}
