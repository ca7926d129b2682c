// channel-host's reading of the drivers' lines: repeats counted, alarms kept.
#include <gtest/gtest.h>

#include <string>

#include "tools/channel-host/driver_lines.h"

namespace {

using chnhost::DriverLines;

// Sorts the output lines of the drivers into first sightings, repeats and lines beyond the limit,
// so that a message printed each cycle does not flood the screen. What add() records comes back in
// three ways: the full list, the last line and a short selection to keep in view. Times are passed
// in by the caller in nanoseconds, of which this is one second.
constexpr int64_t kSecond = 1000000000;

TEST(HostDriverLines, ALineRepeatedEveryCycleIsShownOnceAndCounted) {
  DriverLines lines;
  EXPECT_EQ(lines.add("[driver 0] Before Init", 0), DriverLines::Seen::First);
  EXPECT_EQ(lines.add("[driver 0] Error Reading port", 0), DriverLines::Seen::First);
  // With the first sighting this makes 360 in all. The last one comes at 359/60 s, about 5.98 s,
  // which the text gives as 5 s because the seconds are cut and not rounded.
  for (int n = 1; n < 360; ++n) {
    EXPECT_EQ(lines.add("[driver 0] Error Reading port", n * kSecond / 60), DriverLines::Seen::Repeat);
  }
  // The same words from another writer are another line.
  EXPECT_EQ(lines.add("[driver 1] Error Reading port", 0), DriverLines::Seen::First);
  ASSERT_EQ(lines.lines().size(), 3u);
  // The lines stay in the order they were first seen, so index 1 is the error. A line seen once,
  // like index 0, is shown without a count.
  EXPECT_EQ(chnhost::formatDriverLine(lines.lines()[1]), "[driver 0] Error Reading port x360 in 5 s");
  EXPECT_EQ(chnhost::formatDriverLine(lines.lines()[0]), "[driver 0] Before Init");
  lines.add("[driver 1] Error Reading port", kSecond / 2);
  EXPECT_EQ(chnhost::formatDriverLine(lines.lines()[2]), "[driver 1] Error Reading port x2 in under 1 s");
  // A repeat also becomes the last line, although its place in the list does not change.
  EXPECT_EQ(lines.last()->text, "[driver 1] Error Reading port");
}

TEST(HostDriverLines, FaultsAndFallbacksAreAlarmsAndStayInSight) {
  struct Case {
    const char* line;
    bool alarm;
  };
  // The wording decides, whatever the driver. A read error is no alarm, since it can come back
  // each cycle and is handled by counting.
  const Case cases[] = {
      {"[driver 0] Cannot send baud change", true},
      {"[driver 0] Couldn't get driver mode", true},
      {"[driver 0] Baudrate not supported. ", true},
      {"[driver 0] Could not write to take file \\tmp\\walk.0001\\walk", true},
      {"[driver 0] device /dev/ttyS9 doesn't exist", true},
      {"[driver 0] Error Reading port", false},
      {"[driver 0] Before Init", false},
      {"[driver 0] chn_take.cpp(267): NULL take file pointer", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DriverLines::isAlarm(c.line), c.alarm) << c.line;

  // The later checks depend on these times: the alarm is seen once, the read error last at 9, the
  // NULL line last at 8, and Before Init once and without alarm, so it drops out.
  DriverLines lines;
  lines.add("[driver 0] Cannot send baud change", 0);
  for (int n = 0; n < 5; ++n) lines.add("[driver 0] Error Reading port", n);
  lines.add("[driver 0] Before Init", 6);
  lines.add("[driver 0] NULL take file pointer", 7);
  lines.add("[driver 0] NULL take file pointer", 8);
  lines.add("[driver 0] Error Reading port", 9);
  // The alarm first, then the repeats by when they were last seen; a line
  // seen once is not kept in sight.
  const std::vector<chnhost::DriverLine> sight = lines.inSight(5);
  ASSERT_EQ(sight.size(), 3u);
  EXPECT_EQ(sight[0].text, "[driver 0] Cannot send baud change");
  EXPECT_TRUE(sight[0].alarm);
  EXPECT_EQ(sight[1].text, "[driver 0] NULL take file pointer");
  EXPECT_EQ(sight[2].text, "[driver 0] Error Reading port");
  EXPECT_EQ(lines.inSight(1).size(), 2u) << "at most one of each kind";
  // When there is room for one repeat, the most recently seen one stays, the read error at 9.
  EXPECT_EQ(lines.inSight(1)[1].text, "[driver 0] Error Reading port");
}

TEST(HostDriverLines, NewLinesBeyondTheLimitAreShownButNotFollowed) {
  DriverLines lines;
  for (size_t n = 0; n < DriverLines::kMaxKept; ++n) {
    EXPECT_EQ(lines.add("[driver 0] DOF value " + std::to_string(n), 0), DriverLines::Seen::First);
  }
  EXPECT_EQ(lines.add("[driver 0] one more", 0), DriverLines::Seen::Untracked);
  // An untracked line leaves nothing for last() to point to, so a caller has to check for null
  // before using it.
  EXPECT_EQ(lines.last(), nullptr);
  EXPECT_EQ(lines.add("[driver 0] DOF value 3", 0), DriverLines::Seen::Repeat) << "a known line is still counted";
  EXPECT_EQ(lines.lines().size(), DriverLines::kMaxKept);
}

TEST(HostDriverLines, ALogGetsACountAtEachPowerOfTen) {
  // A steady repeat thus adds few lines to a log: 100000 sightings give five. The count 1 is a
  // power of ten too but is left out, and multiples such as 20 and 110 do not qualify.
  for (int64_t count : {10, 100, 1000, 100000}) EXPECT_TRUE(chnhost::isLoggedCount(count)) << count;
  for (int64_t count : {1, 2, 9, 11, 20, 110, 999}) EXPECT_FALSE(chnhost::isLoggedCount(count)) << count;
}

}  // namespace
