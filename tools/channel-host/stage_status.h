// Who is on the stage, as a broadcasting or listening driver tells it on
// its status stream: channel-host hands each driver a pipe (its number in
// OV_DRIVER_STATUS_FD), reads the JSON lines that come without waiting,
// and keeps the listeners, the link and the counts for the outputs and the
// summary.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace chnhost {

struct ListenerShown {
  std::string name;
  std::string address;
  int64_t port = 0;
  double since = 0.0;  // wall clock, seconds, of its joining
  int64_t cycles = 0;
  double pingMs = -1.0;  // -1 before its first
  int64_t unsent = 0;
  int64_t drops = 0;  // times this address was dropped or left before
};

struct LinkShown {
  bool shown = false;  // a listener's driver told its link
  std::string peer;    // "NAME:PORT"
  std::string state;   // "connected", "connecting", "lost"
  double since = 0.0;
  int64_t reconnects = 0;
};

struct StageShown {
  bool broadcasting = false;  // a driver told of listeners
  std::vector<ListenerShown> listeners;
  LinkShown link;
  int64_t joins = 0;
  size_t most = 0;                                       // listeners at once
  std::vector<std::pair<std::string, int64_t>> drops;  // by reason, in order of their first
  std::vector<std::pair<std::string, int64_t>> dropsFrom;  // by address
};

// Applies one line of the stream (a JSON object) to what is shown; lines
// of another form are ignored.
void applyStatusLine(const std::string& line, StageShown* stage);

// One driver's stream.
class StageStream {
 public:
  StageStream() = default;
  ~StageStream();
  StageStream(const StageStream&) = delete;
  StageStream& operator=(const StageStream&) = delete;
  // Makes the pipe and adds OV_DRIVER_STATUS_FD to the driver's
  // environment; false (errno set) when no pipe can be had.
  bool open(std::vector<std::string>* env);
  // After the spawn: the host's copy of the write end is closed.
  void spawned();
  // Every whole line that has come, applied.
  void pull(StageShown* stage);

 private:
  int32_t read_ = -1;
  int32_t write_ = -1;
  std::string pending_;
};

}  // namespace chnhost
