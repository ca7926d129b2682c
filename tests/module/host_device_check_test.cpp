// channel-host's check of the driver's device: which drivers open a port
// here, and what it says of each kind of device, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/channel-host/device_check.h"

namespace {

using chnhost::deviceProblem;
using chnhost::driverDeviceProblem;
using chnhost::driverOpensPort;

// Checks two decisions made before a driver runs: whether its arguments lead it to open a serial
// port on this machine, and what to tell the user when that port cannot be used. The argument scan
// has to agree with the kit's own, including its odd cases, or the check would complain about a
// device that is not needed or miss one that is. The text is tested first with made-up probe
// results and then once with a real path taken from OV_COM1.
TEST(DeviceCheckMode, OnlyDriversThatReadTheirDeviceHereOpenAPort) {
  struct Case {
    std::vector<std::string> args;  // after the program
    bool opens;
  };
  // The -record rows turn on which word is consumed. With a real path the scan goes on and finds
  // LISTEN, so no port is opened. Without one, -record swallows "-mode", LISTEN is not seen as a
  // mode and the driver runs as STANDARD. The last row shows that -h counts only before the mode;
  // after it, -h is one more argument for TEST.
  const Case cases[] = {
      {{}, true},
      {{"-mode", "STANDARD"}, true},
      {{"-mode", "TEST"}, true},
      {{"-mode", "BROADCAST", "26100"}, true},
      {{"-mode", "BROAD_LOCAL", "26100"}, true},
      {{"-mode", "REMOTE_CLIENT", "studio", "26100", "tcp"}, true},
      {{"-mode", "NO_SUCH_MODE"}, true},  // the kit runs an unknown mode as STANDARD
      {{"-mode"}, true},
      {{"-modeX", "LISTEN", "stage", "1"}, false},  // the kit reads its options by prefix
      {{"-mode", "listen", "stage", "1"}, false},
      {{"-mode", "LOCAL_SERVER", "stage", "0", "cus", "tcp", "/opt/", "tracker"}, false},
      {{"-mode", "TEST_SERVER", "stage", "0", "cus", "tcp", "/opt/", "tracker"}, false},
      {{"-mode", "STANDALONE"}, false},
      {{"-mode", "DEBUG"}, false},
      {{"-record", "/takes/walk.0000/walk", "-mode", "LISTEN", "stage", "1"}, false},
      {{"-record", "-mode", "LISTEN", "stage", "1"}, true},  // "-mode" is taken as the record path
      {{"-record", "  ", "-mode", "LISTEN", "stage", "1"}, true},  // no path: the scan ends
      {{"-h"}, false},
      {{"-OV_MENU"}, false},
      {{"-mode", "TEST", "-h"}, true},  // after the mode, words are the mode's
  };
  for (const Case& c : cases) {
    // The function takes the whole argument list, so the program name has to fill the first place
    // or the first option would be skipped.
    std::vector<std::string> argv = {"tracker"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(driverOpensPort(argv), c.opens) << testing::PrintToString(c.args);
  }
}

// Builds a probe result without touching a device. The defaults describe the common case, a
// dialout group that may use the device, so a row spells out only what differs from it.
PlatDeviceProbe probe(int problem, const char* group = "dialout", bool groupMayUse = true, const char* reason = "") {
  PlatDeviceProbe p{};
  p.problem = problem;
  // Copies at most one byte less than the field holds. The struct was zeroed above, so the last
  // byte stays 0 and the string is terminated even if the name is cut; the same goes for the
  // reason below.
  std::strncpy(p.group, group, sizeof p.group - 1);
  p.groupMayUse = groupMayUse;
  std::strncpy(p.reason, reason, sizeof p.reason - 1);
  return p;
}

TEST(DeviceCheckText, EachProblemSaysWhatIsWrongAndWhatToDo) {
  // The advice shared by several of the texts, and also by the one for an empty name at the end.
  const std::string set = "set OV_COM1 to the tracker's serial device (e.g. OV_COM1=/dev/ttyUSB0)";
  const std::string com1 = "the driver's COM1, /dev/ttyUSB0, ";
  struct Case {
    PlatDeviceProbe probe;
    std::string text;
  };
  // The permission rows differ in the advice. If the group may use the device, the user is told to
  // join that group, whatever it is called. If it may not, joining would not help, so the text
  // asks for a new group and mode instead. The reason string appears only in the row for a failed
  // open.
  const Case cases[] = {
      {probe(PLAT_DEVICE_MISSING), com1 + "does not exist: connect the tracker and " + set + ", or run with --sim"},
      {probe(PLAT_DEVICE_FOLDER), com1 + "is a folder, not a serial device: " + set},
      {probe(PLAT_DEVICE_PLAIN_FILE), com1 + "is a plain file, not a serial device: " + set},
      {probe(PLAT_DEVICE_NOT_TERMINAL), com1 + "is not a terminal, so no serial device: " + set},
      {probe(PLAT_DEVICE_NO_PERMISSION),
       com1 + "may not be read and written by this user: add the user to the group dialout "
              "(sudo usermod -aG dialout $USER), then log in again"},
      {probe(PLAT_DEVICE_NO_PERMISSION, "uucp"),
       com1 + "may not be read and written by this user: add the user to the group uucp "
              "(sudo usermod -aG uucp $USER), then log in again"},
      {probe(PLAT_DEVICE_NO_PERMISSION, "root", false),
       com1 + "may not be read and written by this user, nor by its group root: give the device to the group "
              "dialout with mode 0660 (a udev rule), and the user to that group"},
      {probe(PLAT_DEVICE_IN_USE),
       com1 + "is in use by another program (another driver?): end it first; fuser -v /dev/ttyUSB0 names it"},
      {probe(PLAT_DEVICE_FAILED, "dialout", true, "Input/output error"),
       com1 + "cannot be opened (Input/output error): check that the tracker is connected there"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> text = deviceProblem("/dev/ttyUSB0", c.probe);
    // Stops the test before the dereference below, which would be undefined on an empty optional.
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
  EXPECT_EQ(deviceProblem("/dev/ttyUSB0", probe(PLAT_DEVICE_OK)), std::nullopt);
  // The empty name wins over the probe result: the probe says missing, but the text speaks of the
  // variable and not of a device that does not exist.
  EXPECT_EQ(deviceProblem("", probe(PLAT_DEVICE_MISSING)),
            "OV_COM1 is empty, so the driver's COM1 names no device: " + set);
}

// The device is the one OV_COM1 names, looked at only for a driver that
// opens it.
TEST(DeviceCheckText, TheDriversDeviceIsTheOneOvCom1Names) {
  // A temporary folder gives a sure answer on any machine: it exists, and it is not a serial
  // device.
  testsupport::TempDir dir;
  const char* saved = std::getenv("OV_COM1");
  // The value is copied because the pointer from getenv may no longer be good once setenv changes
  // the variable.
  const std::string before = saved != nullptr ? saved : "";
  ASSERT_EQ(setenv("OV_COM1", dir.path().c_str(), 1), 0);
  EXPECT_EQ(driverDeviceProblem({"tracker"}),
            "the driver's COM1, " + dir.path() +
                ", is a folder, not a serial device: set OV_COM1 to the tracker's serial device "
                "(e.g. OV_COM1=/dev/ttyUSB0)");
  // OV_COM1 still names the folder here, but a LISTEN driver opens no port, so there is nothing to
  // report.
  EXPECT_EQ(driverDeviceProblem({"tracker", "-mode", "LISTEN", "stage", "1"}), std::nullopt);
  // Unset and empty are kept apart when the old state is put back, since an empty OV_COM1 has a
  // message of its own.
  if (saved != nullptr) {
    setenv("OV_COM1", before.c_str(), 1);
  } else {
    unsetenv("OV_COM1");
  }
}

}  // namespace
