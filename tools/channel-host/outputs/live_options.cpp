// Reading the live outputs' option values.
#include "tools/channel-host/outputs/live_options.h"

#include <vector>

namespace chnhost {

namespace {

// A host name of letters, digits, '-' and '.', or a dotted address.
bool hostWord(const std::string& host) {
  constexpr size_t kLongestName = 253;
  // The emptiness test comes first because front() on an empty string is undefined.
  if (host.empty() || host.size() > kLongestName || host.front() == '.' || host.front() == '-') return false;
  return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
         std::string::npos;
}

}  // namespace

// Fills target only once both parts have passed, so a false return leaves it as it was.
bool parseLiveTarget(const std::string& text, LiveTarget* target) {
  // Splits at the last colon; an earlier one ends up in the host, where hostWord refuses it, so
  // "::1:9000" fails.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // Digits only and at most five of them keep the number at 99999 or below, so stoi below can
  // neither throw nor meet a sign or space.
  if (!hostWord(host) || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int32_t number = std::stoi(port);
  if (number < 1 || number > 65535) return false;
  target->host = host;
  target->port = number;
  return true;
}

namespace {

// The words after HOST:PORT.
std::vector<std::string> optionWords(const std::string& text, size_t comma) {
  // Without this, npos + 1 would wrap to 0 and the whole text, target included, would be split
  // into words.
  if (comma == std::string::npos) return {};
  return pose::splitAtCommas(text.substr(comma + 1));
}

}  // namespace

// Returns an empty string on success, "-" when the target does not parse, and otherwise a message
// saying what is wrong; setup is written only on success.
std::string parseOscOption(const std::string& text, OscSetup* setup) {
  const size_t comma = text.find(',');
  OscSetup read;
  // With no comma, substr(0, npos) takes the whole text as the target.
  if (!parseLiveTarget(text.substr(0, comma), &read.target)) return "-";
  std::vector<std::string> words = optionWords(text, comma);
  // The format first; vmc is both the format and its frame's preset, so it
  // stays among the words.
  if (!words.empty() && words.front() == "raw") words.erase(words.begin());
  else if (!words.empty() && words.front() == "vmc") read.format = OscFormat::Vmc;
  const std::string wrong = parseOutputPose(words, {PosePreset::Headtrack, PosePreset::Vmc}, &read.pose);
  if (!wrong.empty()) return wrong;
  // Only the first word sets the format, so in "host:9000,raw,vmc" the vmc that remains can name
  // the preset but not the format.
  if (read.pose.preset == PosePreset::Vmc && read.format != OscFormat::Vmc) {
    return "vmc is a format: give it first, after HOST:PORT";
  }
  *setup = read;
  return "";
}

std::string parseUdpOption(const std::string& text, UdpSetup* setup) {
  const size_t comma = text.find(',');
  UdpSetup read;
  if (!parseLiveTarget(text.substr(0, comma), &read.target)) return "-";
  // There is no format word here: every word after the target goes to the pose parser, with
  // Headtrack the only preset passed.
  const std::string wrong = parseOutputPose(optionWords(text, comma), {PosePreset::Headtrack}, &read.pose);
  if (!wrong.empty()) return wrong;
  *setup = read;
  return "";
}

// Any format other than Vmc is named raw.
std::string oscOutputName(const OscSetup& setup) {
  return "osc " + setup.target.host + ":" + std::to_string(setup.target.port) +
         (setup.format == OscFormat::Vmc ? " vmc" : " raw");
}

std::string udpOutputName(const LiveTarget& target) {
  return "udp " + target.host + ":" + std::to_string(target.port);
}

}  // namespace chnhost
