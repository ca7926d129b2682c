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

// Ties each run mode to its operation set, its start-up steps and its share of the GetOp and Exit
// calls. Start-up, driverInstallOps and the shared operations all reach a row through
// driverRunModeRow, which uses the mode's code as the array index. The compile-time check below
// the table protects that indexing. Modes that are named but cannot run have a set-up that prints
// a notice and ends the process, so their remaining entries are not reached through start-up.
[[noreturn]] void notInService(const char* title) {
  std::fputs(title, stderr);
  std::fputs("     NOT YET IN SERVICE\n", stderr);
  driverExitProcess(EXIT_CODE_NOT_IN_SERVICE);
}

int standaloneSetup(int) { notInService("-=-=-= Standalone driver -=-=-\n"); }
int debugSetup(int) { notInService("-=-=-= Debugging driver -=-=-\n"); }

}  // namespace

// The header's extern declaration gives this constexpr array external linkage. TEST names the
// host's GetOp and Exit, but driverTestEnter moves kit.runMode to TEST_SERVER, so after start-up
// the shared operations use the TEST_SERVER row's parts.
constexpr RunModeRow runModeTable[] = {
    {.code = STANDARD, .name = "STANDARD", .ops = &driverLocalOps,
     .setUp = nullptr, .enter = nullptr, .attaches = true, .loop = nullptr,
     .getOp = driverHostGetOp, .exit = driverHostExit},
    {.code = LOCAL_SERVER, .name = "LOCAL_SERVER", .ops = &driverLocalOps,
     .setUp = driverLocalServerSetup, .enter = nullptr, .attaches = true, .loop = driverServerLoop,
     .getOp = driverHostGetOp, .exit = driverHostExit},
    {.code = REMOTE_CLIENT, .name = "REMOTE_CLIENT", .ops = &driverClientOps,
     .setUp = driverRemoteClientSetup, .enter = nullptr, .attaches = false, .loop = nullptr,
     .getOp = driverClientGetOp, .exit = driverClientExit},
    {.code = BROADCAST, .name = "BROADCAST", .ops = &driverBroadcastOps,
     .setUp = driverBroadcastModeSetup, .enter = driverBroadcastEnter, .attaches = false, .loop = nullptr,
     .getOp = driverBroadcastGetOp, .exit = driverBroadcastExit},
    {.code = LISTEN, .name = "LISTEN", .ops = &driverLocalOps,
     .setUp = driverListenModeSetup, .enter = nullptr, .attaches = true, .loop = driverListenLoop,
     .getOp = driverHostGetOp, .exit = driverHostExit},
    {.code = STANDALONE, .name = "STANDALONE", .ops = &driverLocalOps,
     .setUp = standaloneSetup, .enter = nullptr, .attaches = true, .loop = nullptr,
     .getOp = driverHostGetOp, .exit = driverHostExit},
    {.code = TEST_SERVER, .name = "TEST_SERVER", .ops = &driverTestOps,
     .setUp = driverTestServerSetup, .enter = nullptr, .attaches = false, .loop = driverServerLoop,
     .getOp = driverTestServerGetOp, .exit = driverTestServerExit},
    {.code = TEST, .name = "TEST", .ops = &driverTestOps,
     .setUp = driverTestSetup, .enter = driverTestEnter, .attaches = false, .loop = nullptr,
     .getOp = driverHostGetOp, .exit = driverHostExit},
    {.code = DEBUG, .name = "DEBUG", .ops = &driverLocalOps,
     .setUp = debugSetup, .enter = nullptr, .attaches = true, .loop = nullptr,
     .getOp = driverHostGetOp, .exit = driverHostExit},
    {.code = BROAD_LOCAL, .name = "BROAD_LOCAL", .ops = &driverBroadLocalOps,
     .setUp = driverBroadLocalModeSetup, .enter = driverBroadLocalEnter, .attaches = true, .loop = nullptr,
     .getOp = driverBroadLocalGetOp, .exit = driverBroadLocalExit},
    {.code = RUN_MODE_END, .name = "", .ops = nullptr,
     .setUp = nullptr, .enter = nullptr, .attaches = false,
     .loop = nullptr, .getOp = nullptr, .exit = nullptr},
};

namespace {
// A mode's row is found by its code.
constexpr bool rowsInCodeOrder() {
  // The bound includes the end entry, so codes 0 to 10 are compared; a table with too few rows
  // would fail to compile here, as a constant expression may not read past an array.
  for (int i = 0; i <= RUN_MODE_END; ++i) {
    if (runModeTable[i].code != i) return false;
  }
  // Catches surplus rows after the end entry: the size must be exactly 11.
  return sizeof runModeTable / sizeof runModeTable[0] == RUN_MODE_END + 1;
}
static_assert(rowsInCodeOrder(), "one row per mode in code order, then the end entry");
}  // namespace

const RunModeRow& driverRunModeRow(int mode) {
  // Codes -1 and 10 both get the STANDARD row. The end entry must not be handed out, because its
  // set is null and driverInstallOps dereferences the set.
  if (mode < 0 || mode >= RUN_MODE_END) return runModeTable[STANDARD];
  return runModeTable[mode];
}
