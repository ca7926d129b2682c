/*
 * Asks one serial device for a single tracker record and turns the result into text and an exit
 * code. probeDevice has the path judged first, and only a device with no verdict against it is
 * opened, passed to askDevice and closed again. askDevice sets the line, sends the start commands
 * and a poll, then reads once; the first step that fails ends the exchange with its own message.
 * Trouble with the device or the port gives HOST_EXIT_SETUP, a missing or short answer
 * HOST_EXIT_NO_VALUES, and a full record HOST_EXIT_OK.
 */
#include "tools/channel-host/device_probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driver/scaling.h"
#include "platform/serial.h"
#include "tools/channel-host/device_check.h"
#include "tools/exitcodes/exitcodes.h"

namespace chnhost {

namespace {

constexpr const char* kDofNames[TRACKER_WORD_COUNT] = {"x", "y", "z", "angle1", "angle2", "angle3"};

// The device's line settings, as the driver makes them.
bool setLine(int32_t port, int answerMs) {
  PlatSerialState state{};
  char settings[64];
  std::snprintf(settings, sizeof settings, "baud=%d parity=N data=8 stop=1", static_cast<int>(TRACKER_BAUD));
  // Stops at the first call that fails, so the port is not changed unless its state was read and
  // the settings text was accepted.
  if (!platSerialGetState(port, &state) || !platSerialBuildState(settings, &state) ||
      !platSerialSetState(port, &state)) {
    return false;
  }
  // One read waits for the whole record at most answerMs; a write at most a second.
  const PlatSerialTimeouts timeouts{0, 0, static_cast<uint32_t>(answerMs), 0, 1000};
  return platSerialSetTimeouts(port, &timeouts);
}

// A call that succeeds but writes nothing counts as a failure too.
bool sendByte(int32_t port, char byte) {
  size_t written = 0;
  return platSerialWrite(port, &byte, 1, &written) && written == 1;
}

// Needs a whole record, since the length is not checked here; askDevice calls it only after ruling
// out a short read.
std::string valuesText(const uint8_t* record) {
  int16_t words[TRACKER_WORD_COUNT];
  for (int i = 0; i < TRACKER_WORD_COUNT; ++i) {
    // Word i is the byte pair 2 * i past the header: for i = 2, the bytes at offsets 4 and 5 after
    // it.
    words[i] = trackerWord(record[TRACKER_HEADER_SIZE + 2 * i], record[TRACKER_HEADER_SIZE + 2 * i + 1]);
  }
  float dofs[TRACKER_WORD_COUNT];
  trackerDofValues(words, dofs);
  std::string text;
  char value[64];
  for (int i = 0; i < TRACKER_WORD_COUNT; ++i) {
    std::snprintf(value, sizeof value, "%s%s %.6f", i == 0 ? "" : ", ", kDofNames[i], static_cast<double>(dofs[i]));
    text += value;
  }
  return text;
}

ProbeOutcome askDevice(const std::string& path, int32_t port, int answerMs) {
  const std::string where = path + ": ";
  if (!setLine(port, answerMs)) {
    return {where + "cannot set the line to " + std::to_string(TRACKER_BAUD) + " baud: " + std::strerror(errno) + "\n",
            HOST_EXIT_SETUP};
  }
  // The poll goes last, after the start commands; a byte that fails keeps the later ones from
  // being sent.
  const bool sent = sendByte(port, TRACKER_COMMANDS[TRACKER_CMD_LOWER_F]) &&
                    sendByte(port, TRACKER_COMMANDS[TRACKER_CMD_LOWER_C]) && sendByte(port, TRACKER_START_K) &&
                    sendByte(port, TRACKER_COMMANDS[TRACKER_CMD_POLL]);
  if (!sent) return {where + "cannot send the tracker's commands: " + std::strerror(errno) + "\n", HOST_EXIT_SETUP};
  uint8_t record[TRACKER_RECORD_SIZE];
  size_t received = 0;
  // EIO does not end the probe here: received then tells whether nothing or only part of a record
  // came, and the checks below word it.
  if (!platSerialRead(port, record, sizeof record, &received) && errno != EIO) {
    return {where + "cannot read the answer: " + std::strerror(errno) + "\n", HOST_EXIT_SETUP};
  }
  const std::string asked = "after the start commands f, c and K and a poll P at " +
                            std::to_string(TRACKER_BAUD) + " baud";
  if (received == 0) {
    return {where + "no answer within " + std::to_string(answerMs) + " ms " + asked +
                ": check that the tracker is on and connected here, and its line settings\n",
            HOST_EXIT_NO_VALUES};
  }
  if (received < sizeof record) {
    return {where + "only " + std::to_string(received) + " of a record's " + std::to_string(TRACKER_RECORD_SIZE) +
                " bytes came back " + asked + ": the device answers, but not as the tracker does\n",
            HOST_EXIT_NO_VALUES};
  }
  return {where + "a tracker answers: a record of " + std::to_string(TRACKER_RECORD_SIZE) + " bytes came back " +
              asked + "\n  " + valuesText(record) + "\n",
          HOST_EXIT_OK};
}

}  // namespace

ProbeOutcome probeDevice(const std::string& path, int answerMs) {
  const PlatDeviceProbe check = platSerialProbe(path.c_str());
  if (const std::optional<std::string> problem = deviceVerdict(path, check)) {
    return {path + ": " + *problem + "\n", HOST_EXIT_SETUP};
  }
  const int32_t port = platSerialOpen(path.c_str());
  if (port == PLAT_INVALID_HANDLE) return {path + ": cannot be opened: " + std::strerror(errno) + "\n", HOST_EXIT_SETUP};
  ProbeOutcome outcome = askDevice(path, port, answerMs);
  // The outcome already holds its errno text, so closing the port cannot change the reason shown.
  platSerialClose(port);
  return outcome;
}

}  // namespace chnhost
