// The live outputs' values on the command line: a receiver as HOST:PORT
// (--udp) and the OSC output's receiver and format (--osc).
#pragma once

#include <cstdint>
#include <string>

#include "tools/channel-host/outputs/pose_options.h"

namespace chnhost {

// A receiver as the command line gives it.
struct LiveTarget {
  std::string host;  // a name or a dotted IPv4 address
  int32_t port = 0;  // 1 to 65535
};

// HOST:PORT; false when either part is not one.
bool parseLiveTarget(const std::string& text, LiveTarget* target);

enum class OscFormat { Raw, Vmc };

struct OscSetup {
  LiveTarget target;
  OscFormat format = OscFormat::Raw;
  OutputPose pose;  // vmc: the preset vmc
};

// The head-tracking datagram's receiver: its pose in that receiver's
// convention unless the options say otherwise.
struct UdpSetup {
  LiveTarget target;
  OutputPose pose{PosePreset::Headtrack, {}, {}, {}};
};

// HOST:PORT[,FORMAT][,OPTION...], FORMAT raw (the default) or vmc, the
// options those of parseOutputPose. What is wrong: "" when nothing, "-" when
// HOST:PORT is not a receiver, else why.
std::string parseOscOption(const std::string& text, OscSetup* setup);

// HOST:PORT[,OPTION...] in the same way.
std::string parseUdpOption(const std::string& text, UdpSetup* setup);

// "osc HOST:PORT raw", "udp HOST:PORT": how the summary and the table name
// an output.
std::string oscOutputName(const OscSetup& setup);
std::string udpOutputName(const LiveTarget& target);

}  // namespace chnhost
