// The host link's one state record and its reset.
#include "ZEV/hostlink/hostlink.h"

#include "ZEV/hostlink/attach.h"
#include "platform/platform.h"

HostLink hostLink;

void hostLinkReset() {
  if (hostLink.arena != nullptr) {
    driverFreeTables();
    driverDetachFromArena();
  }
  if (hostLink.freeRunTimer != 0) platTimerKill(hostLink.freeRunTimer);
  hostLink = HostLink{};
}
