// The live outputs' values on the command line: a receiver as HOST:PORT
// (--udp) and the OSC output's receiver and format (--osc).
#pragma once

#include <cstdint>
#include <string>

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
};

// HOST:PORT[,FORMAT], FORMAT raw (the default) or vmc.
bool parseOscOption(const std::string& text, OscSetup* setup);

// "osc HOST:PORT raw", "udp HOST:PORT": how the summary and the table name
// an output.
std::string oscOutputName(const OscSetup& setup);
std::string udpOutputName(const LiveTarget& target);

}  // namespace chnhost
