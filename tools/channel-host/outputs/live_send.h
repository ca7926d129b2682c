// What the live outputs to other programs share: a receiver given as
// HOST:PORT, resolved once at the start, the datagrams sent to it without
// ever waiting, and the count of what was sent and what was dropped, and why.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "tools/channel-host/outputs/cycle_queue.h"
#include "tools/channel-host/outputs/live_options.h"
#include "tools/channel-host/outputs/run_output.h"
#include "tools/pose/pipeline.h"
#include "tools/pose/pose.h"

namespace chnhost {

// Which of a driver's DOFs (from its first) make the pose's x, y, z and its
// three angles, and what the output does to the pose before it sends it.
struct PoseSetup {
  pose::DofChoice dofs = pose::kDefaultDofs;
  pose::PipelineSettings pipeline;
};

// Whether a driver of this many DOFs has every DOF of the pose.
bool hasPose(size_t dofCount, const PoseSetup& setup);

// The six values of a driver's handed-over DOFs in the pose's order: x, y,
// z, then the angles about z, y and x in degrees.
pose::Values poseDofValues(const std::vector<DofRecord>& records, const PoseSetup& setup);


// What an output did with its datagrams.
struct SendTally {
  int64_t sent = 0;
  int64_t refused = 0;    // ECONNREFUSED: nothing took the last one in
  int64_t noRoom = 0;     // EAGAIN, ENOBUFS: the system had no room for it
  int64_t failed = 0;     // another error, the last in lastError
  int64_t notFinite = 0;  // not sent: a value was not finite
  int lastError = 0;
  int64_t dropped() const { return refused + noRoom + failed + notFinite; }
};

// Why what was dropped was dropped: "2 refused by the receiver, 1 not
// finite"; empty when nothing was.
std::string dropReasons(const SendTally& tally);

// Sends datagrams to one receiver over a connected, non-blocking socket.
// The counts may be read and added to from other threads than the sender's.
class DatagramSender {
 public:
  DatagramSender() = default;
  ~DatagramSender();
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  // Resolves the name (once) and opens the socket; false with *error set:
  // "cannot send to HOST:PORT (--osc): REASON".
  bool open(const LiveTarget& target, const std::string& option, std::string* error);
  // Sends one datagram or counts why not; never waits. True when sent.
  bool send(const unsigned char* data, size_t size);
  // A pose or bundle that is not sent for a value that is not finite.
  void countNotFinite();
  // Datagrams of a cycle that found no room on their way to the socket.
  void countNoRoom(int64_t datagrams);
  SendTally tally() const;
  // The first drop of each kind is said once: what to say now, if anything.
  std::vector<std::string> takeNotes();

 private:
  int32_t socket_ = -1;
  mutable std::mutex lock_;  // over the counts
  SendTally tally_;
  SendTally noted_;  // the counts at the last note
};

// What the OSC and the head-tracking outputs share as outputs of the run: a
// receiver resolved at the start, a sender thread fed through a ring of
// cycles, the first drop of each kind said once, and the tally. A derived
// output sends one cycle in send(), on the sender thread, and calls
// stopSending() in its destructor, so that the thread ends before it goes.
// Each driver's pose goes through the output's own pipeline (stagePose), on
// the sender thread; a change of the run's centre reaches it with the cycle
// it applies from.
class DatagramOutput : public RunOutput {
 public:
  // Queues the cycle's values with its wall-clock time; never waits.
  void cycle(const RunModel& model) override;
  // Sends what is queued and ends the thread.
  void flush(const RunModel& model) override;
  void end(const RunModel& model) override;
  bool tally(OutputTally* tally) const override;

 protected:
  DatagramOutput(std::string name, LiveTarget target, std::string option, const PoseSetup& pose);
  // Opens the socket to the receiver and starts the thread, with a slot's
  // room for each of dofCounts; false with *error set.
  bool open(const std::vector<size_t>& dofCounts, const SayLine& say, std::string* error);
  // On the sender thread: a driver's pose of its values through the
  // pipeline, at the cycle's time; none when a value is not finite, which
  // then never reaches the filter or the centre.
  std::optional<pose::StagePose> stagePose(size_t driver, const std::vector<DofRecord>& records, int64_t wallNs);
  const PoseSetup& poseSetup() const { return pose_; }
  // On the sender thread, one cycle after the other.
  virtual void send(const CycleQueue::Values& values, int64_t wallNs) = 0;
  // The datagrams a cycle makes, counted when one finds no room in the ring.
  virtual int64_t datagramsPerCycle() const = 0;
  DatagramSender& sender() { return sender_; }
  void stopSending();

 private:
  void sayNotes();
  // On the sender thread, before a cycle's send: a change of the centre
  // that applies from this cycle on goes to every pipeline.
  void takeRecentre(int64_t wallNs);

  std::string name_;
  LiveTarget target_;
  std::string option_;
  SayLine say_;
  DatagramSender sender_;
  mutable std::string why_;   // of the tally, for whyOf_ drops
  mutable int64_t whyOf_ = 0;
  PoseSetup pose_;
  std::vector<pose::Pipeline> pipelines_;  // per driver, the sender thread's
  int64_t firstWallNs_ = -1;               // the sender thread's
  int64_t recentreSeen_ = 0;               // the host's cycle's: changes passed on
  int64_t recentreTaken_ = 0;              // the sender thread's: changes applied
  std::atomic<int64_t> recentreChanges_{0};
  std::atomic<int64_t> recentreFromNs_{0};
  std::atomic<bool> recentreOn_{false};
  std::unique_ptr<CycleQueue> queue_;  // last: its thread ends before what it uses goes
};

}  // namespace chnhost
