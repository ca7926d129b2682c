// A host as the driver meets it, for the host-link tests: a real named
// shared-memory mapping with the arena at a non-zero offset, and two real
// semaphores, made and filled by the host core that channel-host uses. The
// kit under test runs in the same process, so the fixture also resets the
// kit's host-link state between tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "ZEV/hostlink/arena.h"
#include "ZEV/take/chn_take.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/take/libfastq.h"
#include "ZEV/core/optable.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/modes/startup.h"
#include "platform/platform.h"
#include "tests/support/process.h"
#include "tools/hostcore/host_arena.h"
#include "tools/hostcore/driver_place.h"

namespace hostlinktest {

// Where the test host places the arena and what it hands this driver.
struct HostSetup {
  int32_t arenaOffset = 1024;
  int32_t driverIndex = 3;
  int32_t firstDof = 10;
  int32_t dofCount = 6;  // 0..3 input, 4..5 output
  int32_t syncMode = SYNC_SEMAPHORES;
  int16_t freeRun = 0;
  float freeRunRate = 0.0f;
  size_t mappingSize = MAPPING_SIZE;
};

inline std::string uniqueArenaName() {
  static int serial = 0;
  return "hostplace_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
}

// The semaphore side of the host: counts are read without blocking.
inline void post(int fd) { ASSERT_EQ(platSemaRelease(fd), 0); }
// Takes every token the semaphore holds and returns how many there were.
inline int drain(int fd) {
  int count = 0;
  while (platSemaWaitTimeout(fd, 0) == 1) ++count;
  return count;
}

class TestHost {
 public:
  explicit TestHost(const HostSetup& setup = {}) : name_(uniqueArenaName()) {
    platShmUnlink(name_.c_str());
    std::string error;
    if (!hostcore::hostMappingCreate(mapping_, name_, setup.mappingSize, setup.arenaOffset, 1, &error)) {
      ADD_FAILURE() << error;
      return;
    }
    // The kit in this process must not take the host's mapping handle for
    // its own when it detaches.
    reinterpret_cast<MappingPrefix*>(mapping_.view)->creatorPid = getppid();
    if (setup.mappingSize < MAPPING_SIZE || mapping_.arena == nullptr) return;
    hostcore::HostDriverSetup driver;
    driver.index = setup.driverIndex;
    driver.firstDof = setup.firstDof;
    driver.dofCount = setup.dofCount;
    driver.freeRun = setup.freeRun != 0;
    driver.freeRunRate = setup.freeRunRate;
    driver.outputDofs = {4, 5};
    if (!hostcore::hostPlaceCreate(place_, driver, &error)) {
      ADD_FAILURE() << error;
      return;
    }
    // As a started driver has them: inherited, without close-on-exec.
    for (int fd : {place_.driverSema, place_.hostSema}) fcntl(fd, F_SETFD, 0);
    ChannelArena* arena = mapping_.arena;
    hostcore::hostPrepareAttach(arena, driver, place_, setup.syncMode);
    arena->timeStamping = 1;
    hostcore::hostSetTimeBaseNow(arena);
    arena_ = arena;
  }
  ~TestHost() {
    hostcore::hostPlaceDestroy(place_);
    hostcore::hostArenaDestroy(mapping_);
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const std::string& name() const { return name_; }
  char* base() const { return static_cast<char*>(mapping_.view); }
  ChannelArena* arena() const { return arena_; }
  DofRecord& dof(int local) const { return arena_->dofs[arena_->firstDof + local]; }
  int driverSemaFd() const { return place_.driverSema; }
  int hostSemaFd() const { return place_.hostSema; }

 private:
  std::string name_;
  hostcore::HostArena mapping_;
  hostcore::DriverPlace place_;
  ChannelArena* arena_ = nullptr;
};

// Gives the arena up the way the kit's exit does, without its other work,
// so each test starts unattached.
inline void resetKit() {
  hostLinkReset();
  kit.runMode = STANDARD;
  driverInfo() = DriverInfo{};
  takeState.takeContext = nullptr;
}

// Every test: the kit installed for STANDARD and unattached, the two
// environment variables pointing at a fresh host, and a watchdog alarm so
// a wait that never ends fails the test program instead of hanging it.
class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(30);
    resetKit();
    driverInstallOps(STANDARD);
    bufferFile_ = temp_.file("buffer.dat");
    setenv("CHNL_BUFFER_FILE", bufferFile_.c_str(), 1);
  }
  void TearDown() override {
    resetKit();
    host_.reset();
    alarm(0);
  }
  // Creates the host and attaches the kit to it.
  TestHost& attachTo(const HostSetup& setup = {}) {
    host_ = std::make_unique<TestHost>(setup);
    setenv("OV_CHNL_ARENA_NAME", host_->name().c_str(), 1);
    EXPECT_NE(host_->arena(), nullptr);
    EXPECT_TRUE(driverAttach());
    return *host_;
  }
  TestHost& makeHost(const HostSetup& setup = {}) {
    host_ = std::make_unique<TestHost>(setup);
    setenv("OV_CHNL_ARENA_NAME", host_->name().c_str(), 1);
    return *host_;
  }
  // One host-paced cycle's GetOp under the given command.
  int getOp(int command) {
    host_->arena()->hostCommand = command;
    if (host_->arena()->syncMode == SYNC_SEMAPHORES && hostLink.freeRun == 0 && command != HOST_CMD_DEAD)
      post(host_->hostSemaFd());
    return ZEV_driverGetOp();
  }

  testsupport::TempDir temp_;
  std::string bufferFile_;
  std::unique_ptr<TestHost> host_;
};

}  // namespace hostlinktest
