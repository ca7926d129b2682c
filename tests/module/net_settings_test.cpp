// The network settings as read from the environment: the deadline in
// milliseconds, the time after which a silent peer is gone in seconds, and
// a wrong value reported with the default kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ZEV/net/netlink.h"

namespace {

// Runs one table of environment values through the settings reader. Each row starts from a reset
// link, sets or removes both variables, reads the settings with stderr captured, and then compares
// the printed text and the two resulting times. A rejected value keeps its default and leaves the
// other variable unaffected.
struct SettingCase {
  const char* deadline;  // nullptr: unset
  const char* goneAfter;
  // Both results are in milliseconds although the second variable is in seconds: "2" gives 2000,
  // and the largest, 86400, gives 86400000, which still fits an int32_t.
  int32_t deadlineMs;
  int32_t goneAfterMs;
  std::string says;
};

// Unset and empty are different inputs: nullptr gives the default silently, while "" is reported
// as a wrong value.
void setOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

TEST(NetSettings, DeadlineAndGoneAfterComeFromTheEnvironmentOrTheirDefaults) {
  const SettingCase cases[] = {
      {nullptr, nullptr, 1000, 5000, ""},
      {"250", "2", 250, 2000, ""},
      {"0", "0", 0, 0, ""},
      {"86400000", "86400", 86400000, 86400000, ""},
      {"soon", nullptr, 1000, 5000,
       "OV_DRIVER_NET_DEADLINE_MS=\"soon\" is not a whole number from 0 to 86400000 - 1000 used\n"},
      {"-1", "5s", 1000, 5000,
       "OV_DRIVER_NET_DEADLINE_MS=\"-1\" is not a whole number from 0 to 86400000 - 1000 used\n"
       "OV_DRIVER_NET_GONE_AFTER_S=\"5s\" is not a whole number from 0 to 86400 - 5 used\n"},
      {"", "86401", 1000, 5000,
       "OV_DRIVER_NET_DEADLINE_MS=\"\" is not a whole number from 0 to 86400000 - 1000 used\n"
       "OV_DRIVER_NET_GONE_AFTER_S=\"86401\" is not a whole number from 0 to 86400 - 5 used\n"},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(std::string(c.deadline != nullptr ? c.deadline : "(unset)") + " / " +
                 (c.goneAfter != nullptr ? c.goneAfter : "(unset)"));
    // The reset comes before the read so that a value left by the previous row, such as 86400000,
    // cannot stand in for the expected default.
    netLinkReset();
    setOrUnset("OV_DRIVER_NET_DEADLINE_MS", c.deadline);
    setOrUnset("OV_DRIVER_NET_GONE_AFTER_S", c.goneAfter);
    testing::internal::CaptureStderr();
    netLinkReadSettings();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.says);
    EXPECT_EQ(netLink.deadlineMs, c.deadlineMs);
    EXPECT_EQ(netLink.goneAfterMs, c.goneAfterMs);
  }
  unsetenv("OV_DRIVER_NET_DEADLINE_MS");
  unsetenv("OV_DRIVER_NET_GONE_AFTER_S");
  netLinkReset();
}

}  // namespace
