// The host core's handles own what they hold: an arena's mapping and a
// driver's place with its semaphores move from one owner to the next and
// go with the last; the count behind the arenas' names has its reset.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/spawn.h"
#include "tools/hostcore/driver_place.h"
#include "tools/hostcore/host_arena.h"

namespace {

using hostcore::DriverPlace;
using hostcore::HostArena;

static_assert(!std::is_copy_constructible_v<HostArena> && !std::is_copy_assignable_v<HostArena>);
static_assert(!std::is_copy_constructible_v<DriverPlace> && !std::is_copy_assignable_v<DriverPlace>);
static_assert(std::is_nothrow_move_constructible_v<HostArena> && std::is_nothrow_move_constructible_v<DriverPlace>);

bool descriptorOpen(int32_t fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

bool shmExists(const std::string& name) { return std::filesystem::exists("/dev/shm/" + name); }

// "chnhost.<pid>.<n>.<12 hex digits>": the count starts afresh at the reset,
// the last part differs every time, so names made ahead never match.
TEST(HostCore, ArenaNamesCountFromZeroAfterTheResetWithAnUnpredictablePart) {
  hostcore::hostcoreStateReset();
  const std::string stem = "chnhost." + std::to_string(platGetPid()) + ".";
  const std::regex form("chnhost\\.[0-9]+\\.[0-9]+\\.[0-9a-f]{12}");
  std::vector<std::string> names;
  for (const char* count : {"0", "1"}) {
    names.push_back(hostcore::hostUniqueArenaName());
    EXPECT_EQ(names.back().rfind(stem + count + ".", 0), 0u) << names.back();
    EXPECT_TRUE(std::regex_match(names.back(), form)) << names.back();
  }
  hostcore::hostcoreStateReset();
  names.push_back(hostcore::hostUniqueArenaName());
  EXPECT_EQ(names.back().rfind(stem + "0.", 0), 0u) << names.back();
  EXPECT_NE(names[0], names[2]) << "the same count, another name";
}

TEST(HostCore, AnArenaMovesWithItsMappingAndGoesWithItsLastOwner) {
  std::string name;
  {
    HostArena first;
    std::string error;
    ASSERT_TRUE(hostcore::hostArenaCreate(first, hostcore::hostUniqueArenaName(), 64, 1, &error)) << error;
    name = first.name;
    ChannelArena* arena = first.arena;
    HostArena second(std::move(first));
    EXPECT_EQ(first.view, nullptr);
    EXPECT_EQ(first.arena, nullptr);
    EXPECT_TRUE(first.name.empty());
    EXPECT_EQ(second.arena, arena);
    hostcore::hostArenaDestroy(first);  // the moved-from one holds nothing to remove
    EXPECT_TRUE(shmExists(name));
    second.arena->dofCount = 7;  // still mapped

    HostArena third;
    third = std::move(second);
    EXPECT_EQ(third.arena->dofCount, 7);
    EXPECT_TRUE(shmExists(name));
  }
  EXPECT_FALSE(shmExists(name));
}

TEST(HostCore, ADriverPlaceMovesWithItsSemaphoresAndGoesWithItsLastOwner) {
  hostcore::HostDriverSetup setup;
  setup.index = 2;
  setup.firstDof = 12;
  std::vector<DriverPlace> places;
  int32_t driverSema = -1;
  int32_t hostSema = -1;
  {
    DriverPlace place;
    std::string error;
    ASSERT_TRUE(hostcore::hostPlaceCreate(place, setup, &error)) << error;
    driverSema = place.driverSema;
    hostSema = place.hostSema;
    places.push_back(std::move(place));
    EXPECT_EQ(place.driverSema, -1);
    EXPECT_EQ(place.hostSema, -1);
  }
  // The moved-from place went out of scope; the semaphores are the vector's.
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0].index, 2);
  EXPECT_EQ(places[0].firstDof, 12);
  EXPECT_TRUE(descriptorOpen(driverSema));
  EXPECT_TRUE(hostcore::hostUnlock(places[0]));
  EXPECT_EQ(hostcore::hostWaitDriver(places[0], 0), 1);
  places.clear();
  EXPECT_FALSE(descriptorOpen(driverSema));
  EXPECT_FALSE(descriptorOpen(hostSema));
}

// The take after a hand-over: every record copied out; the inputs marked
// written listed, in order, and their marks cleared in the arena; an input
// the driver did not write neither; the host's own output marks stay for
// the driver to see, and never count as new.
TEST(HostCore, TakingTheValuesListsTheNewInputsAndClearsOnlyTheirMarks) {
  HostArena owner;
  std::string error;
  ASSERT_TRUE(hostcore::hostArenaCreate(owner, hostcore::hostUniqueArenaName(), 64, 1, &error)) << error;
  DriverPlace place;
  place.firstDof = 10;
  place.dofCount = 5;
  DofRecord* range = &owner.arena->dofs[10];
  const int16_t types[] = {DOF_INPUT, DOF_INPUT, DOF_OUTPUT, DOF_INPUT, DOF_INPUT};
  const int16_t marks[] = {0, 1, 1, 1, 0};
  for (int i = 0; i < 5; ++i) {
    range[i].type = types[i];
    range[i].written = marks[i];
    range[i].value = static_cast<float>(i) + 0.5f;
  }
  owner.arena->dofs[15].written = 1;  // the next driver's, not this one's
  std::vector<DofRecord> out;
  std::vector<int32_t> fresh = {7, 7, 7, 7, 7, 7, 7};
  hostcore::hostTakeValues(owner.arena, place, out, fresh);
  EXPECT_EQ(fresh, (std::vector<int32_t>{1, 3}));
  ASSERT_EQ(out.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].written, marks[i]) << "DOF " << i << ": copied as handed over";
    EXPECT_EQ(out[i].value, static_cast<float>(i) + 0.5f) << "DOF " << i;
    EXPECT_EQ(range[i].written, types[i] == DOF_OUTPUT ? 1 : 0) << "DOF " << i << " in the arena";
  }
  EXPECT_EQ(owner.arena->dofs[15].written, 1);
  hostcore::hostTakeValues(owner.arena, place, out, fresh);
  EXPECT_TRUE(fresh.empty()) << "nothing new in a second take";
}

}  // namespace
