// What both halves of the remote driver share: the cus data in transit
// (the buffer the server loads and the client receives, and the client's
// standard input re-opened on it) and the single-frame send.
#include <cstdio>
#include <cstdlib>

#include "ZEV/net/remote.h"
#include "ZEV/net/transport.h"

CusTransfer cusTransfer;

void driverCusClear() {
  std::free(cusTransfer.buffer);
  cusTransfer.buffer = nullptr;
  cusTransfer.size = 0;
}

void cusTransferReset() {
  driverCusClear();
  cusTransfer.input = nullptr;
  cusTransfer.path[0] = '\0';
}

void driverCusCleanup() {
  std::FILE* input = cusTransfer.input.exchange(nullptr);
  if (input != nullptr) std::fclose(input);
}

int driverSendFrame(int type, float value, int dof, int count) {
  driverBuildFrame(type, value, dof, count);
  return driverSendMsg(NET_ONE_FRAME, nullptr, 0);
}
