// A host as the driver meets it, for the host-link tests: a real named
// shared-memory mapping with the arena at a non-zero offset, and two real
// eventfd semaphores. The kit under test runs in the same process, so the
// fixture also resets the kit's host-link state between tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "ZEV/arena.h"
#include "ZEV/chn_take.h"
#include "ZEV/hostlink.h"
#include "ZEV/libfastq.h"
#include "ZEV/optable.h"
#include "ZEV/startup.h"
#include "platform/platform.h"
#include "tests/support/process.h"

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
  off_t mappingSize = MAPPING_SIZE;
};

inline std::string uniqueArenaName() {
  static int serial = 0;
  return "hostlink_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
}

// The semaphore side of the host: counts are read without blocking.
inline int32_t makeSema(uint64_t initial) {
  return eventfd(static_cast<unsigned>(initial), EFD_SEMAPHORE);
}
inline void post(int fd) {
  const uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}
// Takes every token the semaphore holds and returns how many there were.
inline int drain(int fd) {
  int count = 0;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
    uint64_t value = 0;
    if (read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) break;
    ++count;
  }
  return count;
}

class TestHost {
 public:
  explicit TestHost(const HostSetup& setup = {}) : name_(uniqueArenaName()) {
    const std::string shmName = "/" + name_;
    shm_unlink(shmName.c_str());
    fd_ = shm_open(shmName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd_ < 0 || ftruncate(fd_, setup.mappingSize) != 0) return;
    mapped_ = static_cast<size_t>(setup.mappingSize);
    void* view = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) return;
    base_ = static_cast<char*>(view);
    auto* prefix = reinterpret_cast<MappingPrefix*>(base_);
    prefix->mappingHandle = static_cast<uint32_t>(fd_);
    prefix->arenaOffset = setup.arenaOffset;
    prefix->initialised = 1;
    prefix->arenaSize = ARENA_AREA_SIZE;
    prefix->creatorPid = getppid();
    if (setup.mappingSize < MAPPING_SIZE || !arenaFits(setup)) return;
    arena_ = reinterpret_cast<ChannelArena*>(base_ + setup.arenaOffset);
    driverSemaFd_ = makeSema(setup.freeRun != 0 ? 1 : 0);
    hostSemaFd_ = makeSema(0);
    fill(setup);
  }
  ~TestHost() {
    if (base_ != nullptr) munmap(base_, mapped_);
    if (fd_ >= 0) close(fd_);
    if (driverSemaFd_ >= 0) close(driverSemaFd_);
    if (hostSemaFd_ >= 0) close(hostSemaFd_);
    shm_unlink(("/" + name_).c_str());
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const std::string& name() const { return name_; }
  char* base() const { return base_; }
  ChannelArena* arena() const { return arena_; }
  DofRecord& dof(int local) const { return arena_->dofs[arena_->firstDof + local]; }
  int driverSemaFd() const { return driverSemaFd_; }
  int hostSemaFd() const { return hostSemaFd_; }

 private:
  // Whether the header can be filled at all; the driver's own checks of
  // the values are what the tests are about.
  static bool arenaFits(const HostSetup& s) {
    return s.arenaOffset >= 0 && s.arenaOffset % 4 == 0 && s.arenaOffset + arenaBytesFor(0) <= s.mappingSize;
  }
  void fill(const HostSetup& s) {
    arena_->syncMode = s.syncMode;
    arena_->driverSema = static_cast<uint32_t>(driverSemaFd_);
    arena_->hostSema = static_cast<uint32_t>(hostSemaFd_);
    arena_->freeRun = s.freeRun;
    arena_->freeRunRate = s.freeRunRate;
    arena_->driverIndex = s.driverIndex;
    arena_->firstDof = s.firstDof;
    arena_->dofCount = s.dofCount;
    arena_->timeStamping = 1;
    arena_->timeBaseSec = static_cast<int32_t>(std::time(nullptr));
    for (int i = 0; s.firstDof >= 0 && i < s.dofCount && s.firstDof + i < ARENA_DOFS; ++i) {
      DofRecord& rec = arena_->dofs[s.firstDof + i];
      rec.type = i < 4 ? DOF_INPUT : DOF_OUTPUT;
      rec.active = 1;
    }
  }

  std::string name_;
  int fd_ = -1;
  char* base_ = nullptr;
  size_t mapped_ = 0;
  ChannelArena* arena_ = nullptr;
  int driverSemaFd_ = -1;
  int hostSemaFd_ = -1;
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
