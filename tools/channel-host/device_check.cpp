/*
 * Decides whether a driver command line will open the serial port and, if so, turns a probe of
 * that device into one line of advice for the user. driverDeviceProblem chains these steps: scan
 * the arguments, resolve COM1 to a path, probe it, word the result. The device listing finds ports
 * under /dev and words each probe through the same table, so both give the same advice. An empty
 * optional means there is nothing to complain about.
 */
#include "tools/channel-host/device_check.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

namespace chnhost {

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Only a is converted, so b must be given in upper case: "listen" matches "LISTEN". The cast
// matters because toupper is undefined for negative char values.
bool sameIgnoringCase(const std::string& a, const char* b) {
  const std::string other = b;
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != other[i]) return false;
  }
  return true;
}

// The modes whose driver never opens the device here. Any other name, an
// unknown one too, runs as a driver that reads its device.
bool modeOpensPort(const std::string& name) {
  for (const char* mode : {"LOCAL_SERVER", "TEST_SERVER", "LISTEN", "STANDALONE", "DEBUG"}) {
    if (sameIgnoringCase(name, mode)) return false;
  }
  return true;
}

bool holdsAWord(const std::string& text) { return text.find_first_not_of(" \t") != std::string::npos; }

const char* const kSetDevice = "set OV_COM1 to the tracker's serial device (e.g. OV_COM1=/dev/ttyUSB0)";

}  // namespace

// Scans from the first argument after the program name, and the first one that decides wins.
// Options match by prefix, so "-help" counts as "-h". With nothing decisive the driver is taken to
// open its port.
bool driverOpensPort(const std::vector<std::string>& driverArgv) {
  for (size_t i = 1; i < driverArgv.size(); ++i) {
    const std::string& arg = driverArgv[i];
    if (startsWith(arg, "-record")) {
      // A path without a word ends the kit's scan: the driver runs as it is.
      if (i + 1 >= driverArgv.size() || !holdsAWord(driverArgv[i + 1])) return true;
      // Skips the path, so that it is not read as an option: in "-record -mode LISTEN" the word
      // "-mode" is the path, LISTEN decides nothing, and the result is true.
      ++i;
    } else if (startsWith(arg, "-mode")) {
      return i + 1 >= driverArgv.size() || modeOpensPort(driverArgv[i + 1]);
    } else if (startsWith(arg, "-h") || startsWith(arg, "-OV_MENU")) {
      return false;
    }
  }
  return true;
}

namespace {

// What is wrong with the device, said of it as com1 names it ("the
// driver's COM1, PATH, " or nothing).
std::optional<std::string> problemOf(const std::string& com1, const std::string& path, const PlatDeviceProbe& probe) {
  const std::string group = probe.group;
  switch (probe.problem) {
    case PLAT_DEVICE_OK:
      return std::nullopt;
    case PLAT_DEVICE_MISSING:
      return com1 + "does not exist: connect the tracker and " + kSetDevice + ", or run with --sim";
    case PLAT_DEVICE_FOLDER:
      return com1 + "is a folder, not a serial device: " + kSetDevice;
    case PLAT_DEVICE_PLAIN_FILE:
      return com1 + "is a plain file, not a serial device: " + kSetDevice;
    case PLAT_DEVICE_NOT_TERMINAL:
      return com1 + "is not a terminal, so no serial device: " + kSetDevice;
    case PLAT_DEVICE_NO_PERMISSION:
      // Joining the group helps only if the group already has access; otherwise the device's own
      // group and mode must change first.
      if (probe.groupMayUse) {
        return com1 + "may not be read and written by this user: add the user to the group " + group +
               " (sudo usermod -aG " + group + " $USER), then log in again";
      }
      return com1 + "may not be read and written by this user, nor by its group " + group +
             ": give the device to the group dialout with mode 0660 (a udev rule), and the user to that group";
    case PLAT_DEVICE_IN_USE:
      // The path is passed separately because com1 is empty when the text is for a listing, yet
      // the command still has to name the device.
      return com1 + "is in use by another program (another driver?): end it first; fuser -v " + path +
             " names it";
    default:
      return com1 + "cannot be opened (" + probe.reason + "): check that the tracker is connected there";
  }
}

}  // namespace

// Lists the by-id names first, then the numbered ports of each family that no by-id name leads to,
// so a device is not offered twice.
std::vector<std::string> serialDevices() {
  namespace fs = std::filesystem;
  std::vector<std::string> byId;
  std::set<std::string> reached;  // the devices the by-id names lead to
  std::error_code ec;
  // With ec given, a missing folder yields an empty range instead of an exception, which leaves
  // just the numbered ports.
  for (const fs::directory_entry& entry : fs::directory_iterator("/dev/serial/by-id", ec)) {
    byId.push_back(entry.path().string());
    reached.insert(fs::canonical(entry.path(), ec).string());
  }
  std::sort(byId.begin(), byId.end());
  std::vector<std::string> devices = byId;
  for (const char* family : {"ttyUSB", "ttyACM", "ttyS"}) {
    std::vector<std::pair<int, std::string>> numbered;
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev", ec)) {
      const std::string name = entry.path().filename().string();
      // The min keeps substr from throwing on names shorter than the family; such a name leaves an
      // empty number and is passed over below.
      const std::string number = name.substr(std::min(name.size(), std::string(family).size()));
      // Only digits may follow the family, so "ttyS0" passes for "ttyS" and plain "ttyS" does not.
      // The limit of six digits keeps stoi within int.
      if (!startsWith(name, family) || number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
          number.size() > 6 || reached.count(entry.path().string()) != 0) {
        continue;
      }
      numbered.emplace_back(std::stoi(number), entry.path().string());
    }
    // Sorting on the number puts ttyUSB2 before ttyUSB10, which sorting by name would reverse.
    std::sort(numbered.begin(), numbered.end());
    for (const auto& [n, path] : numbered) devices.push_back(path);
  }
  return devices;
}

std::string deviceListing() {
  const std::vector<std::string> devices = serialDevices();
  if (devices.empty()) return "no serial devices here: connect the tracker, or run with --sim\n";
  std::string text;
  for (const std::string& path : devices) {
    const std::optional<std::string> problem = deviceVerdict(path, platSerialProbe(path.c_str()));
    text += path + ": " + problem.value_or("free for a driver") + "\n";
  }
  return text;
}

std::optional<std::string> deviceVerdict(const std::string& path, const PlatDeviceProbe& probe) {
  // No prefix is needed, as the listing has already written the path and a colon before this text.
  return problemOf("", path, probe);
}

std::optional<std::string> deviceProblem(const std::string& path, const PlatDeviceProbe& probe) {
  if (path.empty()) return "OV_COM1 is empty, so the driver's COM1 names no device: " + std::string(kSetDevice);
  return problemOf("the driver's COM1, " + path + ", ", path, probe);
}

std::optional<std::string> driverDeviceProblem(const std::vector<std::string>& driverArgv) {
  if (!driverOpensPort(driverArgv)) return std::nullopt;
  char path[4096];
  // Without a path for COM1 there is nothing to probe, so no problem is reported.
  if (!platSerialDeviceName("COM1:", path, sizeof path)) return std::nullopt;
  return deviceProblem(path, platSerialProbe(path));
}

}  // namespace chnhost
