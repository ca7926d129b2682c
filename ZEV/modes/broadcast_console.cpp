// The standalone broadcaster's console close-down. It is installed before
// the broadcaster starts, so no console event finds a broadcaster without
// it; one that comes before the start finds nothing to tell and ends the
// process all the same.
#include "ZEV/modes/broadcast_console.h"

#include <cstdio>

#include "ZEV/core/processexit.h"
#include "ZEV/net/broadcast.h"
#include "platform/console.h"

namespace {

constexpr int BEEP_HZ = 1000;
constexpr int BEEP_MS = 400;

}  // namespace

bool driverBroadcastConsoleEvent(int event) {
  switch (event) {
    case CTRL_C_EVENT:
      platBeep(BEEP_HZ, BEEP_MS);
      std::fputs("Caught a Ctrl+C event\n", stderr);
      driverBroadcastCloseDown();
    case CTRL_BREAK_EVENT:
      return false;  // the kit's own handler ends the process
    case CTRL_CLOSE_EVENT:
      std::fputs("Caught a Ctrl+CLOSE event\n", stderr);
      driverBroadcastCloseDown();
    default:
      std::fprintf(stderr, "Caught an odd event %d\n", event);
      return false;
  }
}

int driverBroadcastStandaloneSetup(int displayFlag) {
  // SIGINT is Ctrl+C here: one close-down serves both.
  platConsoleAddHandler(driverBroadcastConsoleEvent);
  return driverBroadcastModeSetup(displayFlag);
}
