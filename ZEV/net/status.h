// The status stream: who is on the stage, for the host that runs the
// driver. The host hands the driver a descriptor (inherited, its number in
// OV_DRIVER_STATUS_FD) and reads one JSON object a line from it:
//   {"event":"joined","name":N,"address":A,"port":P}
//   {"event":"left","name":N,"address":A,"port":P,"why":W}     (EXIT or a close)
//   {"event":"dropped","name":N,"address":A,"port":P,"why":W}
//   {"event":"listener","name":N,"address":A,"port":P,"since":S,"cycles":C,"ping_ms":D,"unsent":U}
//       once a second for each listener: S the wall-clock second it joined,
//       C the cycles it was served, D its last PING's delay after the
//       cycle's send, U the bytes its socket has not taken
//   {"event":"link","peer":"NAME:PORT","state":T,"since":S,"reconnects":R,"frame_age_ms":F}
//       from a listener: on each change and once a second; T "connected",
//       "connecting" or "lost", S the wall-clock second of the change
// Writes never wait: a line the host is too slow to take is lost, and the
// next line that goes out says how many were ("lost":n). A driver run
// without the setting writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct NetStatus {
  int32_t fd = -1;          // the stream; -1 none
  long lost = 0;            // lines not taken since the last one that was
  int64_t lastTickNs = 0;   // the last once-a-second round (monotonic)
  int64_t lastPrintNs = 0;  // the last status printed to stderr (monotonic)
  int32_t printEveryMs = 0;  // OV_DRIVER_BROADCAST_STATUS_S in ms; 0 never
};
extern NetStatus netStatus;

// Back to the load-time state (the descriptor is not closed).
void netStatusReset();
// Reads OV_DRIVER_STATUS_FD and OV_DRIVER_BROADCAST_STATUS_S; a number that
// is not an open descriptor for writing is reported and not used.
void driverStatusStart();
// Whether a stream is there to write to.
bool driverStatusOn();
// One line: the JSON object's members after "event" (text starting with a
// comma, or empty), for the event.
void driverStatusWrite(const char* event, const char* members);
// Whether a second has passed since the last round; starts the next.
bool driverStatusTick();
// Text as a JSON string's contents: quotes, backslashes and control
// characters escaped, cut to fit the out buffer (always terminated).
void driverJsonText(const char* text, char* out, size_t size);
// The wall clock in seconds, for "since".
double driverStatusNow();
