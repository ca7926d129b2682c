// The head-tracking datagram output.
#include "tools/channel-host/outputs/udp_pose_output.h"

#include <cmath>

#include "ZEV/byteorder.h"

namespace chnhost {

std::array<unsigned char, UDP_POSE_BYTES> udpPoseDatagram(const std::array<double, 6>& pose) {
  std::array<unsigned char, UDP_POSE_BYTES> bytes{};
  for (size_t i = 0; i < pose.size(); ++i) putDoubleLe(bytes.data() + 8 * i, pose[i]);
  return bytes;
}

UdpPoseOutput::UdpPoseOutput(const LiveTarget& target, const PoseSetup& pose, size_t firstDofs)
    : target_(target), pose_(pose),
      queue_({firstDofs}, [this](const CycleQueue::Values& values, int64_t) { send(values.front()); }) {}

bool UdpPoseOutput::start(std::string* error) {
  if (!sender_.open(target_, "--udp", error)) return false;
  queue_.start();
  return true;
}

void UdpPoseOutput::cycle(const std::vector<std::vector<DofRecord>>& values) {
  if (!queue_.push(values, 0)) sender_.countNoRoom(1);
}

void UdpPoseOutput::send(const std::vector<DofRecord>& first) {
  const std::array<double, 6> pose = scaledPoseValues(first, pose_);
  for (double v : pose) {
    if (!std::isfinite(v)) {
      sender_.countNotFinite();
      return;
    }
  }
  const std::array<unsigned char, UDP_POSE_BYTES> bytes = udpPoseDatagram(pose);
  sender_.send(bytes.data(), bytes.size());
}

}  // namespace chnhost
