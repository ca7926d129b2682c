// The table of run modes.
#include "ZEV/core/runmodes.h"

#include <cstdio>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/ops_test.h"
#include "ZEV/core/processexit.h"
#include "ZEV/exitcodes.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/remote.h"

namespace {

[[noreturn]] void notInService(const char* title) {
  std::fputs(title, stderr);
  std::fputs("     NOT YET IN SERVICE\n", stderr);
  driverExitProcess(EXIT_CODE_NOT_IN_SERVICE);
}

int standaloneSetup(int) { notInService("-=-=-= Standalone driver -=-=-\n"); }
int debugSetup(int) { notInService("-=-=-= Debugging driver -=-=-\n"); }

}  // namespace

// code, name, set, set-up, entry, attaches, loop, GetOp part, Exit part
constexpr RunModeRow runModeTable[] = {
    {STANDARD, "STANDARD", &driverLocalOps, nullptr, nullptr, true, nullptr, driverHostGetOp, driverHostExit},
    {LOCAL_SERVER, "LOCAL_SERVER", &driverLocalOps, driverLocalServerSetup, nullptr, true, driverServerLoop,
     driverHostGetOp, driverHostExit},
    {REMOTE_CLIENT, "REMOTE_CLIENT", &driverClientOps, driverRemoteClientSetup, nullptr, false, nullptr,
     driverClientGetOp, driverClientExit},
    {BROADCAST, "BROADCAST", &driverBroadcastOps, driverBroadcastModeSetup, driverBroadcastEnter, false, nullptr,
     driverBroadcastGetOp, driverBroadcastExit},
    {LISTEN, "LISTEN", &driverLocalOps, driverListenModeSetup, nullptr, true, driverListenLoop, driverHostGetOp,
     driverHostExit},
    {STANDALONE, "STANDALONE", &driverLocalOps, standaloneSetup, nullptr, true, nullptr, driverHostGetOp,
     driverHostExit},
    {TEST_SERVER, "TEST_SERVER", &driverTestOps, driverTestServerSetup, nullptr, false, driverServerLoop,
     driverTestServerGetOp, driverTestServerExit},
    {TEST, "TEST", &driverTestOps, driverTestSetup, driverTestEnter, false, nullptr, driverHostGetOp,
     driverHostExit},
    {DEBUG, "DEBUG", &driverLocalOps, debugSetup, nullptr, true, nullptr, driverHostGetOp, driverHostExit},
    {BROAD_LOCAL, "BROAD_LOCAL", &driverBroadLocalOps, driverBroadLocalModeSetup, driverBroadLocalEnter, true, nullptr,
     driverBroadLocalGetOp, driverBroadLocalExit},
    {RUN_MODE_END, "", nullptr, nullptr, nullptr, false, nullptr, nullptr, nullptr},
};

namespace {
// A mode's row is found by its code.
constexpr bool rowsInCodeOrder() {
  for (int i = 0; i <= RUN_MODE_END; ++i) {
    if (runModeTable[i].code != i) return false;
  }
  return sizeof runModeTable / sizeof runModeTable[0] == RUN_MODE_END + 1;
}
static_assert(rowsInCodeOrder(), "one row per mode in code order, then the end entry");
}  // namespace

const RunModeRow& runModeRow(int mode) {
  if (mode < 0 || mode >= RUN_MODE_END) return runModeTable[STANDARD];
  return runModeTable[mode];
}
