// The head-tracking datagram output.
#include "tools/channel-host/outputs/udp_pose_output.h"

#include <cmath>

#include "ZEV/core/byteorder.h"

namespace chnhost {

// Turns the first driver's queued values into a scaled pose and sends it as one datagram. A single
// value that is not finite makes send count the pose and drop it whole. Otherwise value i goes to
// byte 8 * i, so the sixth fills bytes 40 to 47.
std::array<unsigned char, UDP_POSE_BYTES> udpPoseDatagram(const std::array<double, 6>& pose) {
  std::array<unsigned char, UDP_POSE_BYTES> bytes{};
  for (size_t i = 0; i < pose.size(); ++i) putDoubleLe(bytes.data() + 8 * i, pose[i]);
  return bytes;
}

UdpPoseOutput::UdpPoseOutput(const LiveTarget& target, const PoseSetup& pose)
    : DatagramOutput(udpOutputName(target), target, "--udp"), pose_(pose) {}

// Stopped here because send is virtual and reads pose_, which are gone once the base destructor
// runs.
UdpPoseOutput::~UdpPoseOutput() { stopSending(); }

// Only the first driver's values are queued.
bool UdpPoseOutput::start(const RunModel& model, const SayLine& say, std::string* error) {
  return open({static_cast<size_t>(model.ranges.front().dofCount)}, say, error);
}

void UdpPoseOutput::send(const CycleQueue::Values& values, int64_t) {
  const std::array<double, 6> pose = scaledPoseValues(values.front(), pose_);
  for (double v : pose) {
    if (!std::isfinite(v)) {
      sender().countNotFinite();
      return;
    }
  }
  const std::array<unsigned char, UDP_POSE_BYTES> bytes = udpPoseDatagram(pose);
  sender().send(bytes.data(), bytes.size());
}

}  // namespace chnhost
