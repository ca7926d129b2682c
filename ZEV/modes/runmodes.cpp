// The table of run modes, its installer and the modes' usage lines.
#include "ZEV/modes/runmodes.h"

#include <cstdio>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/ops_test.h"
#include "ZEV/core/processexit.h"
#include "ZEV/exitcodes.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/modes/broadcast_console.h"
#include "ZEV/modes/testmodes.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/remote.h"

namespace {

// Ends the process after the two lines, so a mode whose set-up calls this never gets its
// operations installed and never attaches to a host. Because of [[noreturn]], the int functions
// below need no return statement.
[[noreturn]] void notInService(const char* title) {
  std::fputs(title, stderr);
  std::fputs("     NOT YET IN SERVICE\n", stderr);
  driverExitProcess(EXIT_CODE_NOT_IN_SERVICE);
}

int standaloneSetup(int) { notInService("-=-=-= Standalone driver -=-=-\n"); }
int debugSetup(int) { notInService("-=-=-= Debugging driver -=-=-\n"); }

// Place 0 is never asked for, since the usage text counts from 1. The text is "" and not null
// because usageComplete() turns down a null text even for a mode that is not listed.
constexpr ModeUsage NOT_LISTED = {.group = UsageGroup::NOT_LISTED, .place = 0, .text = ""};

}  // namespace

// A row's position is its code, as driverRunModeRow() indexes the table directly; BROADCAST is
// entry 3, BROAD_LOCAL entry 9. The usage places are a separate order: those same two rows print
// seventh and fourth. The table is constexpr so that the checks below can read it while compiling.
constexpr RunModeRow runModeTable[] = {
    {.code = STANDARD, .name = "STANDARD", .ops = &driverLocalOps,
     .setUp = nullptr, .enter = nullptr, .attaches = true, .loop = nullptr,
     .getOp = driverHostGetOp, .exit = driverHostExit,
     .usage = {.group = UsageGroup::WITH_HOST, .place = 1,
              .text = "\t\t(the normal - no args)\n\n"}},
    {.code = LOCAL_SERVER, .name = "LOCAL_SERVER", .ops = &driverLocalOps,
     .setUp = driverLocalServerSetup, .enter = nullptr, .attaches = true, .loop = driverServerLoop,
     .getOp = driverHostGetOp, .exit = driverHostExit,
     .usage = {.group = UsageGroup::WITH_HOST, .place = 2,
              .text = " <remote_mach> <suggest_port>\n"
              "\t\t<config_file> <protocol[udp|tcp]>\n"
              "\t\t<driver_dir> <driver_name>\n\n"}},
    {.code = REMOTE_CLIENT, .name = "REMOTE_CLIENT", .ops = &driverClientOps,
     .setUp = driverRemoteClientSetup, .enter = nullptr, .attaches = false, .loop = nullptr,
     .getOp = driverClientGetOp, .exit = driverClientExit,
     .usage = {.group = UsageGroup::WITH_HOST, .place = 3,
              .text = "\t<server_mach> <port>\n"
              "\t\t<protocol[udp|tcp]>\n\n"}},
    {.code = BROADCAST, .name = "BROADCAST", .ops = &driverBroadcastOps,
     .setUp = driverBroadcastStandaloneSetup, .enter = driverBroadcastEnter, .attaches = false, .loop = nullptr,
     .getOp = driverBroadcastGetOp, .exit = driverBroadcastExit,
     .usage = {.group = UsageGroup::STANDALONE, .place = 7,
              .text = "\t <port>\n\n"}},
    {.code = LISTEN, .name = "LISTEN", .ops = &driverLocalOps,
     .setUp = driverListenModeSetup, .enter = nullptr, .attaches = true, .loop = driverListenLoop,
     .getOp = driverHostGetOp, .exit = driverHostExit,
     .usage = {.group = UsageGroup::WITH_HOST, .place = 5,
              .text = "\t <machine_name> <port>\n\n"}},
    {.code = STANDALONE, .name = "STANDALONE", .ops = &driverLocalOps,
     .setUp = standaloneSetup, .enter = nullptr, .attaches = true, .loop = nullptr,
     .getOp = driverHostGetOp, .exit = driverHostExit,
     .usage = NOT_LISTED},
    {.code = TEST_SERVER, .name = "TEST_SERVER", .ops = &driverTestServerOps,
     .setUp = driverTestServerSetup, .enter = nullptr, .attaches = false, .loop = driverServerLoop,
     .getOp = driverTestServerGetOp, .exit = driverTestServerExit,
     .usage = {.group = UsageGroup::STANDALONE, .place = 6,
              .text = " (same args as LOCAL_SERVER\n"
              "\t( This does the same as the LOCAL_SERVER,\n"
              "\t  but does NO comms with orva at all    ).\n\n"}},
    {.code = TEST, .name = "TEST", .ops = &driverTestOps,
     .setUp = driverTestSetup, .enter = driverTestEnter, .attaches = false, .loop = nullptr,
     .getOp = driverHostGetOp, .exit = driverHostExit,
     .usage = {.group = UsageGroup::STANDALONE, .place = 8,
              .text = " - standalone test\n\n"}},
    {.code = DEBUG, .name = "DEBUG", .ops = &driverLocalOps,
     .setUp = debugSetup, .enter = nullptr, .attaches = true, .loop = nullptr,
     .getOp = driverHostGetOp, .exit = driverHostExit,
     .usage = NOT_LISTED},
    {.code = BROAD_LOCAL, .name = "BROAD_LOCAL", .ops = &driverBroadLocalOps,
     .setUp = driverBroadLocalModeSetup, .enter = driverBroadLocalEnter, .attaches = true, .loop = nullptr,
     .getOp = driverBroadLocalGetOp, .exit = driverBroadLocalExit,
     .usage = {.group = UsageGroup::WITH_HOST, .place = 4,
              .text = "\t <port>\n\n"}},
    {.code = RUN_MODE_END, .name = "", .ops = nullptr,
     .setUp = nullptr, .enter = nullptr, .attaches = false,
     .loop = nullptr, .getOp = nullptr, .exit = nullptr, .usage = NOT_LISTED},
};

namespace {
// A mode's row is found by its code.
constexpr bool rowsInCodeOrder() {
  // The bound takes in the end entry, so its code is checked too. With a row missing, the read
  // past the end is no constant expression and the build stops there.
  for (int i = 0; i <= RUN_MODE_END; ++i) {
    if (runModeTable[i].code != i) return false;
  }
  // Catches surplus rows after the end entry, which the loop does not reach: ten modes and the end
  // entry make 11.
  return sizeof runModeTable / sizeof runModeTable[0] == RUN_MODE_END + 1;
}
static_assert(rowsInCodeOrder(), "one row per mode in code order, then the end entry");

// The row listed at a place of the usage text; null past the last.
constexpr const RunModeRow* listedAt(int place) {
  // The search runs through the whole table even after a match, so that a second row with the same
  // place is noticed.
  const RunModeRow* found = nullptr;
  for (int i = 0; i < RUN_MODE_END; ++i) {
    const RunModeRow& row = runModeTable[i];
    if (row.usage.group == UsageGroup::NOT_LISTED || row.usage.place != place) continue;
    if (found != nullptr) return nullptr;  // a place taken twice lists neither
    found = &row;
  }
  return found;
}

// Every mode says where it stands in the usage text: each listed one takes
// one of the places 1, 2, ... alone, those with the host before the
// standalone ones.
constexpr bool usageComplete() {
  // Counting first makes the second loop a full proof: with 8 listed rows, places 1 to 8 must each
  // find exactly one row, so no row can be left over with a place of 9 or more.
  int listed = 0;
  for (int i = 0; i < RUN_MODE_END; ++i) {
    const ModeUsage& usage = runModeTable[i].usage;
    // A row written without .usage is zero-initialised, which gives UNSET and a null text; both
    // are caught here.
    if (usage.group == UsageGroup::UNSET || usage.text == nullptr) return false;
    if (usage.group != UsageGroup::NOT_LISTED) ++listed;
  }
  bool standalone = false;
  for (int place = 1; place <= listed; ++place) {
    const RunModeRow* row = listedAt(place);
    if (row == nullptr) return false;
    if (row->usage.group == UsageGroup::STANDALONE) standalone = true;
    // A mode with the host placed after a standalone one would be printed under the standalone
    // heading.
    if (standalone && row->usage.group == UsageGroup::WITH_HOST) return false;
  }
  return true;
}
static_assert(usageComplete(), "every mode has a usage entry; the listed ones take each place once");

}  // namespace

// The end entry counts as outside the table too: its ops, getOp and exit are null, and callers use
// those without a check.
const RunModeRow& driverRunModeRow(int mode) {
  if (mode < 0 || mode >= RUN_MODE_END) return runModeTable[STANDARD];
  return runModeTable[mode];
}

// The copy must come first, as it overwrites the whole table, the two shared slots included.
// opSetMode keeps the number as passed, so an unknown mode such as 42 installs the local set but
// is still noted as 42.
void driverInstallOps(int mode) {
  driverOps = *driverRunModeRow(mode).ops;
  driverOps.getOp = driverSharedGetOp;
  driverOps.exit = driverSharedExit;
  opSetMode = mode;
  opSetInstalled = 1;
}

// Stops at the first place without a row, which is the end of the list only because
// usageComplete() rules out gaps. The heading is printed once, before the first standalone row,
// now place 6.
void driverPrintModeUsage() {
  bool standalone = false;
  for (int place = 1; const RunModeRow* row = listedAt(place); ++place) {
    if (row->usage.group == UsageGroup::STANDALONE && !standalone) {
      std::fputs("Standalone modes :\n", stderr);
      standalone = true;
    }
    std::fprintf(stderr, "\t%s%s", row->name, row->usage.text);
  }
}
