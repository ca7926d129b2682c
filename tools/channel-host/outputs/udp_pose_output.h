// The live pose out as the 48-byte datagram that head-tracking programs
// take as a network input: six IEEE doubles, little-endian, TX (right), TY
// (up), TZ (forward) in centimetres, then yaw (right +), pitch (up +) and
// roll (right +) in degrees, one per cycle, of the first driver's pose after
// the output's pipeline. A pose with a value that is not finite is not sent
// (receivers drop it anyway) and is counted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "tools/channel-host/outputs/live_send.h"

namespace chnhost {

constexpr size_t UDP_POSE_BYTES = 48;

// The datagram of six pose values in their order.
std::array<unsigned char, UDP_POSE_BYTES> udpPoseDatagram(const std::array<double, 6>& pose);

class UdpPoseOutput : public DatagramOutput {
 public:
  UdpPoseOutput(const LiveTarget& target, const PoseSetup& pose);
  ~UdpPoseOutput() override;
  // Resolves the receiver, opens the socket and starts the sender thread;
  // false with *error set.
  bool start(const RunModel& model, const SayLine& say, std::string* error) override;

 private:
  void send(const CycleQueue::Values& values, int64_t wallNs) override;
  int64_t datagramsPerCycle() const override { return 1; }
};

}  // namespace chnhost
