// channel-host: runs a channel driver as its host would, without the host.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/channel-host/options.h"
#include "tools/channel-host/script.h"
#include "tools/channel-host/orchestration.h"

// Reads the options, then the script text they hold, and passes both to runSession, whose result
// is the exit code. Help goes to stdout. A bad option or script prints its error and the usage to
// stderr and ends with HOST_EXIT_USAGE before a session starts.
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
  std::vector<ScriptStep> steps;
  // Parsed only after good options, so a message from parseOptions is not overwritten.
  if (parsed == ParseResult::Ok && !parseScript(options.script, steps, &error)) {
    std::fprintf(stderr, "channel-host: %s\n%s", error.c_str(), hostUsage());
    return HOST_EXIT_USAGE;
  }
  if (parsed == ParseResult::Error) {
    std::fprintf(stderr, "channel-host: %s\n%s", error.c_str(), hostUsage());
    return HOST_EXIT_USAGE;
  }
  return runSession(options, steps, argv[0]);
}
