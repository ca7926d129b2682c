// The network link's one state record.
#include "ZEV/net/netlink.h"

NetLink netLink;

void netLinkReset() {
  netLink.dataSocket = -1;
  netLink.serverSocket = -1;
  netLink.sendFrame = NetFrame{};
  netLink.recvFrame = NetFrame{};
  // Zero counters alone empty a batch; its frames keep their old bytes, so only those below
  // frameCount count.
  netLink.valueBatch.frameCount = netLink.valueBatch.nextSlot = 0;
  netLink.timeBatch.frameCount = netLink.timeBatch.nextSlot = 0;
  netLink.getOpSent = false;
}
