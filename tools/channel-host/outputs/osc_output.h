// The live pose out over Open Sound Control: one bundle per cycle (more
// when the cycle's messages do not fit one ethernet frame), its time tag
// the cycle's wall-clock time, numbers as float32.
//
//   raw  /driver/D/values  every DOF's value in order (a driver of many DOFs
//                          in several messages, of several bundles)
//        /driver/D/pose    x, y, z, about z, about y, about x (after the
//                          output's pipeline; the values stay as they came)
//   vmc  /VMC/Ext/T        seconds since the output's first cycle
//        /VMC/Ext/Tra/Pos  "driverD", position x, y, z and quaternion x, y,
//                          z, w in the virtual-motion-capture frame
//
// The bundles are laid out with liblo once, at the start; the output's own
// thread writes each cycle's numbers and time tag into them and sends them,
// so the host's cycle only copies its values and never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "tools/channel-host/outputs/live_send.h"

namespace chnhost {

// One message of a bundle: its address, an optional leading string, then
// `floats` float32 arguments.
struct OscElement {
  std::string path;
  std::string text;  // empty: none
  size_t floats = 0;
};

// Bundles laid out once for fixed messages: each cycle the caller writes
// every message's floats, in message order, and the time tag.
class OscBundleSet {
 public:
  // Packs the messages in order into as few bundles of at most `limit`
  // bytes as they fit; a message larger than a bundle can carry is refused
  // (false).
  bool build(const std::vector<OscElement>& elements, size_t limit);
  size_t bundleCount() const { return bundles_.size(); }
  const std::vector<unsigned char>& bundle(size_t i) const { return bundles_[i].bytes; }
  // The floats of bundle i: a range of the flat float order.
  size_t firstFloat(size_t i) const { return bundles_[i].firstFloat; }
  size_t endFloat(size_t i) const { return bundles_[i].endFloat; }
  // Writes the flat floats (every message's, in order) and the time tag
  // (nanoseconds since 1970) into every bundle.
  void fill(const std::vector<float>& floats, int64_t wallNs);

 private:
  struct Bundle {
    std::vector<unsigned char> bytes;
    size_t firstFloat = 0;
    size_t endFloat = 0;
  };
  std::vector<Bundle> bundles_;
  std::vector<std::pair<size_t, size_t>> slots_;  // per float: bundle, byte offset
};

// The most float arguments a message of this address can carry in a
// bundle of `limit` bytes alone.
size_t oscFloatsThatFit(const std::string& path, size_t limit);

// The messages of a cycle in a format, for drivers of these DOF counts;
// the pose messages only for drivers that have the pose's DOFs.
std::vector<OscElement> oscElements(OscFormat format, const std::vector<size_t>& dofCounts, const PoseSetup& pose,
                                    size_t limit);

// Each driver's pose after the output's pipeline; none for a driver without
// the pose's DOFs or with a value of them that is not finite.
using DriverPoses = std::vector<std::optional<pose::StagePose>>;

// The cycle's floats in the order of oscElements: the raw format's pose
// message the convention's numbers (or the head-tracking receiver's, with
// that preset), not-a-number for a driver whose pose is none.
void oscFloats(const OscSetup& setup, const PoseSetup& pose, const std::vector<std::vector<DofRecord>>& values,
               const DriverPoses& poses, double runSeconds, std::vector<float>* floats);

class OscOutput : public DatagramOutput {
 public:
  OscOutput(const OscSetup& setup, const PoseSetup& pose);
  ~OscOutput() override;
  // Resolves the receiver, lays the bundles out for the model's drivers
  // and starts the sender thread; false with *error set.
  bool start(const RunModel& model, const SayLine& say, std::string* error) override;

 private:
  void send(const CycleQueue::Values& values, int64_t wallNs) override;
  int64_t datagramsPerCycle() const override { return static_cast<int64_t>(bundles_.bundleCount()); }

  OscSetup setup_;
  OscBundleSet bundles_;
  DriverPoses poses_;
  std::vector<float> floats_;
  int64_t firstWallNs_ = -1;
};

}  // namespace chnhost
