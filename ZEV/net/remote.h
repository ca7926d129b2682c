// The remote driver: the host-side server (remote_server.cpp), which
// launches the device-side client through a remote shell and serves its kit
// calls, and the client (remote_client.cpp), whose operation set
// (ops_client.cpp) turns every kit call into frames to the server; and the
// cus data the server ships to the client, which the client reads as its
// standard input (remote.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ZEV/exitcodes.h"

constexpr const char* NO_CUS_FILE = "DRIVER_NO_CUS_FILE";
constexpr int REMOTE_LAUNCH_FAILED = 21;     // driverRemoteLaunch: the remote half did not start
constexpr int SERVER_WAIT_SECONDS = 10;      // for the remote half's connection and ACK together
constexpr int32_t CUS_DATA_LIMIT = 16 << 20; // the most cus bytes either side takes


// Builds the send frame and sends it: 0, or 1 when the send failed (remote.cpp).
int driverSendFrame(int type, float value, int dof, int count);

// ---- the cus data (remote.cpp)
constexpr int CUS_PATH_SIZE = 512;
struct CusTransfer {
  int32_t size = 0;                // bytes in buffer
  unsigned char* buffer = nullptr; // owned; null when none
  // Standard input re-opened on the temporary file; closed by whichever
  // thread ends the process (Ctrl+Break comes on the console-event thread).
  std::atomic<std::FILE*> input = nullptr;
  char path[CUS_PATH_SIZE] = {};   // that file's name; empty when none was made
};
extern CusTransfer cusTransfer;
// Frees the buffer and sets the size to 0.
void driverCusClear();
// Back to the load-time state: the buffer freed, the re-opened input (the
// standard input, which stays open) and its file's name forgotten (for tests).
void cusTransferReset();
// At the end of the process: closes the re-opened input. The buffer is left
// alone, since the main thread may still be using it.
void driverCusCleanup();

// ---- the link between the halves on the status stream (remote.cpp): told
// when it comes up, once a second while frames come, and when it is lost.
// A remote link is never re-made, so its reconnects stay 0.
void remoteLinkUp(const char* peerName, int port);
// A frame came from the other half; once a second the link is told.
void remoteLinkFrame();
void remoteLinkLost();

// ---- the server (remote_server.cpp)
// Back to the load-time state of the server's own record: no launch noted,
// the buffering notice still to come (for tests).
void serverStateReset();
// Start-up's set-up of LOCAL_SERVER and TEST_SERVER (reads kit.modeArgs):
// SET_UP_DONE with the remote half connected, SET_UP_RUN_LOCAL when nothing
// was launched, 0 when the launch failed. Wrong words end the process
// (17), and so does a remote name that cannot be looked up (2).
int driverServerSetup(const char* modeArgs, int displayFlag);
// 0, or REMOTE_LAUNCH_FAILED when the remote half did not start.
int driverRemoteLaunch(const char* localName, const char* remoteName, int port, const char* cusPath,
                       const char* commandStart, const char* commandEnd);
// The cus file's bytes (cusTransfer.size of them), or null.
unsigned char* driverLoadCus(const char* path);
// Accepts the remote half from the machine it was launched on and ships the
// cus data; returns 1 or ends the process.
int driverServerWait();
// The rows of LOCAL_SERVER and TEST_SERVER: their set-ups over kit.modeArgs
// (a TEST_SERVER without a remote half stays one), and the loop that serves
// the client's calls until EXIT (code 0) or a lost connection (15).
int driverLocalServerSetup(int displayFlag);
int driverTestServerSetup(int displayFlag);
[[noreturn]] void driverServerLoop();

// ---- the client (remote_client.cpp)
// Start-up's set-up of REMOTE_CLIENT (reads kit.modeArgs): 1 connected, or
// the process ends.
int driverClientSetup(const char* modeArgs, int displayFlag);
int driverClientConnect(int port, const char* serverName, std::FILE* errors, bool display, bool ack);
// What a failed receive reports as the answer's type.
constexpr int NET_NO_TYPE = -1;
// Receives one frame into the receive frame; its type, or NET_NO_TYPE.
int driverAwaitFrame();
// The receive frame's count, read even when the answer was wrong or missing.
int driverReceivedCount();
// Puts the received cus data into a temporary file and makes it the
// standard input; the file's path, or null.
const char* driverCusToInput();
// The row of REMOTE_CLIENT: its set-up over kit.modeArgs, and its parts of
// the shared ZEV_driverGetOp and ZEV_driverExit.
int driverRemoteClientSetup(int displayFlag);
int driverClientGetOp();
int driverClientExit();
// The client's operation set (ops_client.cpp).
struct DriverOperationTable;
extern const DriverOperationTable driverClientOps;
