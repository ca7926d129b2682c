// The check of the driver's serial device before the driver starts: which
// drivers open a port here, and what is wrong with the device COM1 names
// and what to do about it, in words a user acts on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace chnhost {

// Whether a driver started with these words (program first) opens its
// serial port on this machine, read as the kit reads its options: not when
// -h or -OV_MENU comes first, nor in a mode that runs a loop of its own
// (LOCAL_SERVER, whose device is the remote machine's, TEST_SERVER,
// LISTEN) or that ends at once (STANDALONE, DEBUG).
bool driverOpensPort(const std::vector<std::string>& driverArgv);

// What is wrong with the device at path, as the probe found it, and what to
// do; nothing when it is a terminal free for the driver.
std::optional<std::string> deviceProblem(const std::string& path, const PlatDeviceProbe& probe);

// The same, said of the device alone ("is a folder, not a serial
// device: ..."), for a listing that names the device first.
std::optional<std::string> deviceVerdict(const std::string& path, const PlatDeviceProbe& probe);

// The serial devices here, each once by the name a user would pick: the
// names under /dev/serial/by-id first, then the ttyUSB, ttyACM and ttyS
// devices that exist and no by-id name leads to.
std::vector<std::string> serialDevices();

// One line for each of those devices: its name and the pre-check's verdict.
std::string deviceListing();

// The problem of the device the driver's COM1 names (OV_COM1, else the
// machine's first serial line), for a driver that opens a port.
std::optional<std::string> driverDeviceProblem(const std::vector<std::string>& driverArgv);

}  // namespace chnhost
