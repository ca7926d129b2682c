// The tracker driver: start-up, then one device record per kit cycle.
#include "driver/tracker_main.h"

#include <cstdio>
#include <cstdlib>

#include "ZEV/exitcodes.h"
#include "ZEV/zev.h"
#include "driver/comm.h"
#include "driver/drvfile.h"
#include "driver/scaling.h"
#include "platform/platform.h"

namespace {

constexpr int32_t TRACKER_READ_TRIES = 4;
constexpr const char* TRACKER_PORT = "COM1:";
// A device that went away is tried again at most this often.
constexpr int64_t TRACKER_REOPEN_EVERY_NS = 1000000000;
// 0 keeps a line whose device went away as it is, open and dead.
constexpr const char* TRACKER_REOPEN_SETTING = "OV_DRIVER_REOPEN_PORT";


// The driver's own lines are seen as they happen.
void trackerSay(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void sendByte(int32_t port, char byte) { (void)commWrite(port, &byte, 1); }

void reportPortParams(int32_t port) {
  PortParams params{};
  if (commGetParams(port, &params) == 0) return;
  std::printf("baud = %d data = %d parity = %d stop = %d flow = %d\n", static_cast<int>(params.baud),
              static_cast<int>(params.dataBits), static_cast<int>(params.parity),
              static_cast<int>(params.stopBits), static_cast<int>(params.flow));
  std::fflush(stdout);
}

// The bytes of one record. They live across cycles and start zeroed.
struct RecordBuffers {
  uint8_t header[TRACKER_HEADER_SIZE];
  uint8_t words[TRACKER_WORD_COUNT][2];
  uint8_t trailer[TRACKER_TRAILER_SIZE];
};

// Reads one record after the poll byte: true when the header and all six
// words arrived whole. A word that comes short would mix bytes of two
// records, so such a cycle is dropped like one without a header.
bool readRecord(int32_t port, RecordBuffers& record) {
  if (commRead(port, record.header, TRACKER_HEADER_SIZE, TRACKER_READ_TRIES) == 0) return false;
  for (auto& word : record.words) {
    if (commRead(port, word, 2, TRACKER_READ_TRIES) == 0) return false;
  }
  // The trailer is not examined; reading it keeps the next record aligned.
  (void)commRead(port, record.trailer, TRACKER_TRAILER_SIZE, TRACKER_READ_TRIES);
  return true;
}

void sendDofs(const RecordBuffers& record) {
  int16_t words[TRACKER_WORD_COUNT];
  for (int i = 0; i < TRACKER_WORD_COUNT; ++i) {
    words[i] = trackerWord(record.words[i][0], record.words[i][1]);
  }
  float dofs[TRACKER_WORD_COUNT];
  trackerDofValues(words, dofs);
  for (int dof = 0; dof < TRACKER_WORD_COUNT; ++dof) ZEV_driverSetDofValue(dof, dofs[dof]);
}

void sendStartCommands(int32_t port) {
  sendByte(port, TRACKER_COMMANDS[TRACKER_CMD_LOWER_F]);
  sendByte(port, TRACKER_COMMANDS[TRACKER_CMD_LOWER_C]);
  sendByte(port, TRACKER_START_K);
}

// The device's line. One whose device hung up or went away (unplugged) is
// closed and opened again at its path, at most once a second, with the
// settings of the start; meanwhile every pass fails as a dead line does.
struct TrackerLine {
  int32_t port = COMM_NO_PORT;
  char path[4096] = {};
  bool mayReopen = false;
  int64_t lastTryNs = 0;
};

bool reopenWanted() {
  const char* setting = std::getenv(TRACKER_REOPEN_SETTING);
  return setting == nullptr || std::atoi(setting) != 0;
}

TrackerLine lineOpenedAt(int32_t port) {
  TrackerLine line;
  line.port = port;
  line.mayReopen = reopenWanted() && platSerialDeviceName(TRACKER_PORT, line.path, sizeof line.path) &&
                   platSerialCanReturn(line.path);
  return line;
}

void dropGoneLine(TrackerLine& line) {
  if (!line.mayReopen || !commLineGone(line.port)) return;
  commClose(line.port);
  line.port = COMM_NO_PORT;
  line.lastTryNs = platMonotonicNs();
}

// Quick when the device is still away: the open fails at once, so the
// host's cycle goes on.
void reviveLine(TrackerLine& line) {
  if (line.port != COMM_NO_PORT || !line.mayReopen) return;
  const int64_t now = platMonotonicNs();
  if (now - line.lastTryNs < TRACKER_REOPEN_EVERY_NS) return;
  line.lastTryNs = now;
  if (commReopen(&line.port, line.path) == 0) return;
  std::printf("Reopened port %s\n", line.path);
  std::fflush(stdout);
  if (commSetBaud(line.port, TRACKER_BAUD) == 0) trackerSay("Cannot send baud change\n");
  // A device that was unplugged starts afresh, as at the driver's start.
  sendStartCommands(line.port);
}

void acquisitionLoop(TrackerLine& line) {
  RecordBuffers record{};
  while (ZEV_driverGetOp() != DRIVER_OP_EXIT) {
    reviveLine(line);
    sendByte(line.port, TRACKER_COMMANDS[TRACKER_CMD_POLL]);
    if (readRecord(line.port, record)) {
      sendDofs(record);
    } else {
      trackerSay("Error Reading port\n");
      dropGoneLine(line);
    }
    ZEV_driverSendData();
  }
}

}  // namespace

int trackerMain(int argc, char** argv) {
  trackerSay("Before Init\n");
  if (ZEV_driverInit(argc, argv, 0) == 0) {
    ZEV_driverExit();
    return EXIT_CODE_FAILED;
  }
  char programPath[4096];
  if (!platProgramPath(argv[0], programPath, sizeof programPath) || drvLoad(programPath) == 0) {
    return EXIT_CODE_FAILED;
  }
  int32_t port = COMM_NO_PORT;
  if (commOpen(&port, TRACKER_PORT) == 0) {
    trackerSay("Couldn't open port\n");
    return EXIT_CODE_FAILED;
  }
  reportPortParams(port);
  if (commSetBaud(port, TRACKER_BAUD) == 0) trackerSay("Cannot send baud change\n");
  ZEV_driverReady();
  sendStartCommands(port);
  TrackerLine line = lineOpenedAt(port);
  acquisitionLoop(line);
  commClose(line.port);
  ZEV_driverExit();
  return EXIT_CODE_OK;
}
