// The network link's one state record.
#include "ZEV/net/netlink.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Holds the link's shared record, returns it to its starting values and reads its two time
// settings from the environment. The reset also restores the default settings, so they must be
// read after it, as netLinkStart does.
NetLink netLink;

void netLinkReset() {
  netLink.dataSocket = -1;
  netLink.serverSocket = -1;
  netLink.sendFrame = NetFrame{};
  netLink.recvFrame = NetFrame{};
  netLink.valueBatch.frameCount = netLink.valueBatch.nextSlot = 0;
  netLink.timeBatch.frameCount = netLink.timeBatch.nextSlot = 0;
  netLink.readAhead.socket = -1;
  netLink.readAhead.start = netLink.readAhead.end = 0;
  netLink.cycleOut.count = 0;
  netLink.passEndNs = 0;
  netLink.getOpSent = false;
  netLink.deadlineMs = NET_DEADLINE_DEFAULT_MS;
  netLink.goneAfterMs = NET_GONE_AFTER_DEFAULT_MS;
}

namespace {
constexpr long MS_PER_S = 1000;
constexpr long LONGEST_SETTING = 86400;  // a day, in the setting's own unit
}  // namespace

int32_t netLinkReadSetting(const char* name, long unitMs, int32_t defaultMs) {
  const char* text = std::getenv(name);
  if (text == nullptr) return defaultMs;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a stale error would get a good value
  // refused.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // Either unit tops out at 86400000 ms, so the product returned below fits int32_t.
  const long longest = LONGEST_SETTING * (unitMs == 1 ? MS_PER_S : 1);
  // Catches in turn no digits, trailing text such as "5s", overflow, and values out of range.
  if (end == text || *end != '\0' || errno != 0 || value < 0 || value > longest) {
    std::fprintf(stderr, "%s=\"%s\" is not a whole number from 0 to %ld - %ld used\n", name, text, longest,
                 defaultMs / unitMs);
    return defaultMs;
  }
  return static_cast<int32_t>(value * unitMs);
}

void netLinkReadSettings() {
  netLink.deadlineMs = netLinkReadSetting("OV_DRIVER_NET_DEADLINE_MS", 1, NET_DEADLINE_DEFAULT_MS);
  netLink.goneAfterMs = netLinkReadSetting("OV_DRIVER_NET_GONE_AFTER_S", MS_PER_S, NET_GONE_AFTER_DEFAULT_MS);
}
