// The head-tracking datagram output.
#include "tools/channel-host/outputs/udp_pose_output.h"


#include "ZEV/core/byteorder.h"

namespace chnhost {

// Sends the first driver's pose as one fixed-size datagram for a queued cycle, or counts the cycle
// as not finite when it yields no stage pose. The six numbers lie at offsets 0, 8 and so on up to
// 40, which fills the 48 bytes.
std::array<unsigned char, UDP_POSE_BYTES> udpPoseDatagram(const std::array<double, 6>& pose) {
  std::array<unsigned char, UDP_POSE_BYTES> bytes{};
  for (size_t i = 0; i < pose.size(); ++i) putDoubleLe(bytes.data() + 8 * i, pose[i]);
  return bytes;
}

UdpPoseOutput::UdpPoseOutput(const LiveTarget& target, const PoseSetup& pose)
    : DatagramOutput(udpOutputName(target), target, "--udp", pose) {}

// The sender thread calls this class's send, so it has to stop before the derived part of the
// object is gone.
UdpPoseOutput::~UdpPoseOutput() { stopSending(); }

// Only the first driver's values are queued.
bool UdpPoseOutput::start(const RunModel& model, const SayLine& say, std::string* error) {
  return open({static_cast<size_t>(model.ranges.front().dofCount)}, say, error);
}

void UdpPoseOutput::send(const CycleQueue::Values& values, int64_t wallNs) {
  const std::optional<pose::StagePose> stage = stagePose(0, values.front(), wallNs);
  if (!stage) {
    sender().countNotFinite();
    return;
  }
  const std::array<unsigned char, UDP_POSE_BYTES> bytes = udpPoseDatagram(pose::headtrackNumbers(*stage));
  sender().send(bytes.data(), bytes.size());
}

}  // namespace chnhost
