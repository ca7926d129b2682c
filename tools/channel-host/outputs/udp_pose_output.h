// The live pose out as the 48-byte datagram that head-tracking programs
// take as a network input: six IEEE doubles, little-endian, x, y, z, yaw
// (about z), pitch (about y), roll (about x), one per cycle, of the first
// driver. A pose with a value that is not finite is not sent (receivers
// drop it anyway) and is counted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZEV/arena.h"
#include "tools/channel-host/outputs/cycle_queue.h"
#include "tools/channel-host/outputs/live_send.h"

namespace chnhost {

constexpr size_t UDP_POSE_BYTES = 48;

// The datagram of six pose values in their order.
std::array<unsigned char, UDP_POSE_BYTES> udpPoseDatagram(const std::array<double, 6>& pose);

class UdpPoseOutput {
 public:
  // firstDofs: the first driver's DOF count.
  UdpPoseOutput(const LiveTarget& target, const PoseSetup& pose, size_t firstDofs);
  // Resolves the receiver, opens the socket and starts the sender thread;
  // false with *error set.
  bool start(std::string* error);
  // Queues the first driver's pose of the cycle.
  void cycle(const std::vector<std::vector<DofRecord>>& values);
  // Sends what is queued and ends the thread.
  void finish() { queue_.stop(); }
  std::string name() const { return udpOutputName(target_); }
  SendTally tally() const { return sender_.tally(); }
  std::vector<std::string> takeNotes() { return sender_.takeNotes(); }

 private:
  LiveTarget target_;
  PoseSetup pose_;
  DatagramSender sender_;
  CycleQueue queue_;  // last: its thread ends before what it uses goes

  void send(const std::vector<DofRecord>& first);
};

}  // namespace chnhost
