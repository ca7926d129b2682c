// Supervising the programs a host starts: a kit driver (with its two
// semaphores, its stdout on our stderr and its stderr passed through, so
// our stdout stays the host's own, or both read into ChildLines) and a
// simulator (whose first line is the device path); watching a child,
// ending it, and its exit status.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "platform/spawn.h"
#include "tools/hostcore/driver_place.h"

namespace hostcore {

// "exited with code N" or "killed by signal N (Name)".
std::string describeStatus(const PlatChildStatus& status);

struct ChildProcess {
  int32_t pid = -1;
  bool ended = false;
  PlatChildStatus status{};

  // True when it has ended (and its status is known).
  bool poll();
  bool waitEnd(int32_t timeoutMs);
  // SIGTERM, then SIGKILL when it does not go, to its whole process group.
  void end();
};

// What a host's children write, for a host that shows it itself: one
// reader thread a child, each line tagged "[writer] line", gathered in the
// order they came.
class ChildLines {
 public:
  ChildLines() = default;
  ~ChildLines() { finish(); }
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;

  // Takes fd over and reads it to its end; returns the reader's number.
  size_t follow(int32_t fd, const std::string& writer);
  // The lines gathered since the last call.
  std::vector<std::string> take();
  // Waits until reader `reader` has met its stream's end (its writer ended).
  void finishOne(size_t reader);
  // The same for every reader, and closes their streams.
  void finish();

 private:
  void read(int32_t fd, const std::string& writer);
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread> readers_;
  std::vector<int32_t> fds_;
};

// Starts argv[0] -OV_RUN argv[1...] with env added ("NAME=VALUE"); the
// child holds the place's two semaphores and the standard streams, nothing
// else of ours. With lines, its stdout and stderr are read into them as
// `writer` (*reader the reader's number). False with errno set when it
// cannot be started.
bool hostSpawnDriver(ChildProcess& child, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const DriverPlace& place, ChildLines* lines = nullptr, const std::string& writer = "",
                     size_t* reader = nullptr);

enum class ReadyWait { Ready, Ended, Interrupted, TimedOut };
// Waits until the driver has written its ready header (its pid in the
// arena); the child's end, *stop or the time-out end the wait first.
// Interrupted ends the child; the others leave it as it is. tick, when
// given, is called every 50 ms while it waits.
ReadyWait hostWaitReady(const ChannelArena* arena, ChildProcess& child, int32_t timeoutMs,
                        const std::atomic<bool>& stop, const std::function<void()>& tick = {});

struct SimProcess {
  ChildProcess child;
  int32_t outFd = -1;
  std::thread drain;  // reads what it prints after the device line
};
// Starts the simulator and reads its device line; false with *error set
// ("cannot start PROGRAM: reason", "PROGRAM gave no device path (status)").
// With lines, what it writes afterwards on stdout and stderr is read into
// them as `writer`; else its stdout is read and dropped.
bool hostStartSim(SimProcess& sim, const std::string& program, const std::vector<std::string>& args,
                  std::string* device, std::string* error, ChildLines* lines = nullptr,
                  const std::string& writer = "");
// Ends it and closes its pipe; safe to call for one never started.
void hostEndSim(SimProcess& sim);

}  // namespace hostcore
