// The shared arena: its byte layout, the arena layer over real shared
// memory, the attach sequence with its refusals, the ready header and the
// two semaphore routines over real eventfds.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/hostlink_host.h"

using namespace hostlinktest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Writes the lowest byte first whatever the machine's own order: 0x0400 in width 4 becomes 00 04
// 00 00. The width may be 4 at most, since a shift by 32 is undefined for a 32-bit value.
void putLittleEndian(char* at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Copies the whole mapping, prefix included, so comparing two snapshots shows a write anywhere in
// it. It suits only hosts with a full-size mapping; the refusal test has a shorter one and copies
// by its own size.
std::vector<char> snapshot(const TestHost& host) { return {host.base(), host.base() + MAPPING_SIZE}; }

// Opens without O_CREAT, so the question never creates the object it asks about. The descriptor is
// closed again at once, which leaves the object itself alone.
bool shmExists(const std::string& name) {
  const int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ---- layout: known bytes at raw offsets, read back through the fields

struct FieldAt {
  const char* field;
  // The mapping's prefix is not part of this offset; the test adds the host's arena offset itself.
  int offset;  // from the hostLink.arena's start
  int width;
  // Hands back the field as unsigned bits. The 16-bit fields pass through uint16_t first, because
  // widening a negative int16_t directly would fill the upper half: 0x8001 would come back as
  // 0xFFFF8001.
  std::function<uint32_t(const ChannelArena&)> read;
};

// Compares floats by their bits. A test pattern may happen to be a NaN, which is unequal even to
// itself as a float.
uint32_t bitsOf(float f) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Each value is written as raw bytes at a fixed offset and read through the struct, so a field
// that moved, or changed its size, gives a wrong value. The offsets follow from the record sizes:
// 1000 DOF records of 20 bytes from 0x25C end at 0x507C, and 1000 flags of 4 bytes from there end
// at 0x601C.
TEST(HostLinkLayout, FieldsSitAtTheirBytes) {
  const std::vector<FieldAt> fields = {
      {"magic", 0x000, 4, [](const ChannelArena& a) { return a.magic; }},
      {"version", 0x004, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.version); }},
      {"versionText", 0x008, 1, [](const ChannelArena& a) { return static_cast<uint32_t>(a.versionText[0]); }},
      {"hostCommand", 0x108, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.hostCommand); }},
      {"errorFlags", 0x10C, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.errorFlags); }},
      {"errorCode", 0x110, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.errorCode); }},
      {"errorDriver", 0x114, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.errorDriver); }},
      {"timeStamping", 0x118, 2, [](const ChannelArena& a) { return static_cast<uint16_t>(a.timeStamping); }},
      {"timeBaseSec", 0x11C, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.timeBaseSec); }},
      {"timeBaseUsec", 0x120, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.timeBaseUsec); }},
      {"writeTime", 0x124, 4, [](const ChannelArena& a) { return bitsOf(a.writeTime); }},
      {"sampleTimeOffset", 0x128, 4, [](const ChannelArena& a) { return bitsOf(a.sampleTimeOffset); }},
      {"takeRequest.takeNumber", 0x12C + 256, 4,
       [](const ChannelArena& a) { return static_cast<uint32_t>(a.takeRequest.takeNumber); }},
      {"syncMode", 0x238, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.syncMode); }},
      {"debugDump", 0x23C, 2, [](const ChannelArena& a) { return static_cast<uint16_t>(a.debugDump); }},
      {"driverPid", 0x240, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.driverPid); }},
      {"driverSema", 0x244, 4, [](const ChannelArena& a) { return a.driverSema; }},
      {"hostSema", 0x248, 4, [](const ChannelArena& a) { return a.hostSema; }},
      {"freeRun", 0x24C, 2, [](const ChannelArena& a) { return static_cast<uint16_t>(a.freeRun); }},
      {"driverIndex", 0x250, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.driverIndex); }},
      {"firstDof", 0x254, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.firstDof); }},
      {"dofCount", 0x258, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.dofCount); }},
      {"dofs[0].value", 0x25C, 4, [](const ChannelArena& a) { return bitsOf(a.dofs[0].value); }},
      {"dofs[7].time", 0x25C + 7 * 20 + 4, 4, [](const ChannelArena& a) { return bitsOf(a.dofs[7].time); }},
      {"dofs[7].written", 0x25C + 7 * 20 + 8, 2,
       [](const ChannelArena& a) { return static_cast<uint16_t>(a.dofs[7].written); }},
      {"dofs[7].type", 0x25C + 7 * 20 + 12, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.dofs[7].type); }},
      {"dofs[999].active", 0x25C + 999 * 20 + 16, 2,
       [](const ChannelArena& a) { return static_cast<uint16_t>(a.dofs[999].active); }},
      {"bufferFlags[0]", 0x507C, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.bufferFlags[0]); }},
      {"bufferFlags[999]", 0x507C + 999 * 4, 4,
       [](const ChannelArena& a) { return static_cast<uint32_t>(a.bufferFlags[999]); }},
      {"flushCounts[5]", 0x601C + 5 * 4, 4, [](const ChannelArena& a) { return static_cast<uint32_t>(a.flushCounts[5]); }},
      {"driverExited", 0x6FBC, 2, [](const ChannelArena& a) { return static_cast<uint16_t>(a.driverExited); }},
      {"freeRunRate", 0x6FC0, 4, [](const ChannelArena& a) { return bitsOf(a.freeRunRate); }},
      {"driverPoll[0]", 0x6FC4, 2, [](const ChannelArena& a) { return static_cast<uint16_t>(a.driverPoll[0]); }},
  };
  TestHost host;
  ASSERT_NE(host.arena(), nullptr);
  // 1024 is the arena offset the test host uses unless a setup changes it.
  char* start = host.base() + 1024;
  uint32_t pattern = 0x01020304;
  for (const FieldAt& f : fields) {
    pattern = pattern * 2654435761u + 0x9E37u;  // a different value for each field
    // Narrow fields keep only their low bits, for width 2 the mask 0xFFFF. Width 4 is handled
    // apart because 1u << 32 is undefined.
    const uint32_t value = f.width == 4 ? pattern : (pattern & ((1u << (8 * f.width)) - 1));
    putLittleEndian(start + f.offset, value, f.width);
    EXPECT_EQ(f.read(*host.arena()), value) << f.field;
  }
  // The size depends on the driver index, since the poll entries of 2 bytes come last. Index 0
  // needs one entry, 0x6FC4 + 2; index 4 needs entries 0 to 4, which is 10 bytes.
  EXPECT_EQ(arenaBytesFor(0), 0x6FC6);
  EXPECT_EQ(arenaBytesFor(4), 0x6FC4 + 10);
}

TEST(HostLinkLayout, PrefixAndRecordBytes) {
  TestHost host;
  ASSERT_NE(host.arena(), nullptr);
  putLittleEndian(host.base() + 4, 0x0400, 4);
  EXPECT_EQ(reinterpret_cast<MappingPrefix*>(host.base())->arenaOffset, 0x400);
  putLittleEndian(host.base() + 16, 0x12345678, 4);
  EXPECT_EQ(reinterpret_cast<MappingPrefix*>(host.base())->creatorPid, 0x12345678);
  // The record is 20 bytes with gaps: written fills bytes 8 and 9, type starts at 12, and active
  // fills 16 and 17. The zeroed array keeps the padding defined.
  char record[20] = {};
  putLittleEndian(record + 0, bitsOf(1.5f), 4);
  putLittleEndian(record + 4, bitsOf(-2.25f), 4);
  putLittleEndian(record + 8, 1, 2);
  putLittleEndian(record + 12, 2, 4);
  putLittleEndian(record + 16, 0xFFFF, 2);
  DofRecord rec{};
  std::memcpy(&rec, record, sizeof rec);
  EXPECT_EQ(rec.value, 1.5f);
  EXPECT_EQ(rec.time, -2.25f);
  EXPECT_EQ(rec.written, 1);
  EXPECT_EQ(rec.type, DOF_OUTPUT);
  // The bytes FF FF read as -1 because the field is a signed 16-bit value.
  EXPECT_EQ(rec.active, -1);
}

// ---- the arena layer

class HostLinkArenaLayer : public HostLinkTest {};

TEST_F(HostLinkArenaLayer, ExistingMappingIsOpenedAndOnlyUnmapped) {
  TestHost& host = makeHost();
  // Written through the host's view and read below through the driver's own, which shows that both
  // reach the same memory.
  host.arena()->magic = 0x5eed;
  const std::vector<char> before = snapshot(host);
  void* handle = usinit(host.name().c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(snapshot(host), before) << "the host's prefix is left as the host wrote it";
  ChannelArena* info = usgetinfo(handle);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->magic, 0x5eedu) << "the ChannelArena lies at the host's arenaOffset";
  // The host runs in this same process, so its descriptor number is valid here, and a close by the
  // driver would show in the fcntl check below.
  const int hostFd = static_cast<int>(reinterpret_cast<MappingPrefix*>(host.base())->mappingHandle);
  arenaDetach(handle);
  EXPECT_TRUE(shmExists(host.name())) << "a driver that only opened the mapping never removes it";
  EXPECT_NE(fcntl(hostFd, F_GETFD), -1) << "nor closes the host's handle value";
}

TEST_F(HostLinkArenaLayer, NewMappingGetsPrefixAndCreatorRemovesIt) {
  const std::string name = uniqueArenaName();
  void* handle = usinit(name.c_str());
  ASSERT_NE(handle, nullptr);
  // The handle points just past the 20-byte prefix, so stepping back 20 bytes reaches the start of
  // the mapping.
  const auto* prefix = reinterpret_cast<const MappingPrefix*>(static_cast<char*>(handle) - 20);
  EXPECT_EQ(prefix->arenaOffset, 0);
  EXPECT_EQ(prefix->initialised, 1);
  // These 65536 bytes and the 20-byte prefix make up the 65556 bytes that the attach messages
  // name.
  EXPECT_EQ(prefix->arenaSize, 65536);
  EXPECT_EQ(prefix->creatorPid, getpid());
  // Taken before the detach, because the prefix must not be read once the mapping has been given
  // up.
  const int fd = static_cast<int>(prefix->mappingHandle);
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the creator keeps its handle open";
  // With an arena offset of 0 the arena starts at the very start of the mapping, on top of the
  // prefix. Only a host sets an offset that keeps the two apart.
  EXPECT_EQ(reinterpret_cast<char*>(usgetinfo(handle)), static_cast<char*>(handle) - 20);
  arenaDetach(handle);
  EXPECT_FALSE(shmExists(name));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(HostLinkArenaLayer, RefusedNamesAndNullHandles) {
  // An empty name, a name with a slash inside and a name of 251 characters must each be refused
  // with a null handle.
  for (const std::string& name : {std::string(), std::string("a/b"), std::string(251, 'n')}) {
    EXPECT_EQ(usinit(name.c_str()), nullptr) << "'" << name << "'";
  }
  EXPECT_EQ(usgetinfo(nullptr), nullptr);
  arenaDetach(nullptr);  // nothing to give up
}

// ---- attach

class HostLinkAttach : public HostLinkTest {};

TEST_F(HostLinkAttach, CopiesTheHostValuesAndWritesNothing) {
  HostSetup setup;
  // Taken before the host is made, so the upper limit on the time offset also allows for a slow
  // setup.
  const auto hostMade = std::chrono::steady_clock::now();
  TestHost& host = makeHost(setup);
  host.dof(0).value = 4.5f;
  host.dof(5).value = -1.0f;
  host.dof(5).written = 1;
  const std::vector<char> before = snapshot(host);
  ASSERT_TRUE(driverAttach());
  EXPECT_EQ(snapshot(host), before);
  EXPECT_EQ(hostLink.driverIndex, 3);
  EXPECT_EQ(hostLink.firstDof, 10);
  EXPECT_EQ(hostLink.dofCount, 6);
  EXPECT_EQ(hostLink.driverSema, host.driverSemaFd());
  EXPECT_EQ(hostLink.hostSema, host.hostSemaFd());
  EXPECT_STREQ(hostLink.bufferFilePath, bufferFile_.c_str());
  ASSERT_NE(hostLink.localDofs, nullptr);
  // The driver works on its own copy of its DOF range: 6 records of 20 bytes, beginning with the
  // host's record for the driver's first DOF.
  EXPECT_EQ(std::memcmp(hostLink.localDofs, &host.dof(0), 6 * sizeof(DofRecord)), 0);
  ASSERT_NE(hostLink.bufferQueues.heads, nullptr);
  // Each DOF has its own queue, and the last one, index 5, must start out empty.
  EXPECT_EQ(hostLink.bufferQueues.heads[5].first, nullptr);
  EXPECT_EQ(hostLink.bufferQueues.heads[5].count, 0);
  EXPECT_EQ(driverInfo().pacing, 0);
  EXPECT_EQ(driverInfo().pacingRate, 0.0f);
  // The time base was set through the table: the host's base is the second
  // it was made in (read from a coarse clock), so the offset is about a
  // second at most, plus the time since.
  EXPECT_GE(hostLink.timeOffset, -0.01f);
  // The host's base has whole seconds only, so up to one second is already in the offset. The 0.05
  // s is slack, and the time since hostMade keeps a slow machine from failing the test.
  EXPECT_LT(hostLink.timeOffset, 1.05f + std::chrono::duration<float>(std::chrono::steady_clock::now() - hostMade).count());
  EXPECT_EQ(hostLink.timeStart, 0.0f);
}

TEST_F(HostLinkAttach, SemaphoresAreKeptFromChildren) {
  TestHost& host = attachTo();
  // With close-on-exec set, a program started by exec does not inherit the semaphores.
  EXPECT_NE(fcntl(host.driverSemaFd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(host.hostSemaFd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(HostLinkAttach, BoundaryValuesAreAccepted) {
  HostSetup setup;
  // (65556 - 1024 - 28612) / 2 - 1 = 17959. That entry takes the last two bytes of the mapping, so
  // the next index is the first to be refused.
  setup.driverIndex = (MAPPING_SIZE - 1024 - 0x6FC4) / 2 - 1;  // the last poll entry inside the mapping
  // 994 + 6 = 1000, so the range ends exactly with DOF 999.
  setup.firstDof = 994;
  setup.dofCount = 6;
  attachTo(setup);
  EXPECT_EQ(hostLink.driverIndex, setup.driverIndex);
  HostSetup none;
  none.dofCount = 0;
  // The kit holds one attachment at a time, so without this the second attach would fail.
  resetKit();
  attachTo(none);
  EXPECT_EQ(hostLink.dofCount, 0);
}

struct Refusal {
  const char* what;
  // Applied to a default setup, so each case differs from a usable host only in what it changes.
  std::function<void(HostSetup&)> change;
  std::string message;  // the whole of stderr, or its start when it ends in ": "
};

TEST_F(HostLinkAttach, UnusableHostValuesAreRefusedBeforeAnyWrite) {
  // The cases sit right at the limits. Offset 36944 leaves exactly 0x6FC4 bytes, two short of the
  // first poll entry, and it is a multiple of 4, so only the size can refuse it. First DOF 995
  // with 6 DOFs needs 1001. The huge count plus 10 exceeds a 32-bit int, so a check that merely
  // added the two could wrap round to a negative sum. The messages say driver 0 because a refused
  // attach has not taken over the host's index.
  const std::vector<Refusal> refusals = {
      {"offset past the mapping", [](HostSetup& s) { s.arenaOffset = MAPPING_SIZE - 0x6FC4; s.driverIndex = 0; },
       "DRIVER 0 ZEV_driverInit: arena offset 36944 does not place the arena inside the 65556-byte mapping\n"},
      {"negative offset", [](HostSetup& s) { s.arenaOffset = -4; },
       "DRIVER 0 ZEV_driverInit: arena offset -4 does not place the arena inside the 65556-byte mapping\n"},
      {"misaligned offset", [](HostSetup& s) { s.arenaOffset = 1026; },
       "DRIVER 0 ZEV_driverInit: arena offset 1026 is not a multiple of 4 bytes\n"},
      {"driver index beyond the mapping", [](HostSetup& s) { s.driverIndex = (MAPPING_SIZE - 1024 - 0x6FC4) / 2; },
       "DRIVER 0 ZEV_driverInit: driver index 17960 has no poll entry inside the mapping (arena offset 1024)\n"},
      {"negative driver index", [](HostSetup& s) { s.driverIndex = -1; },
       "DRIVER 0 ZEV_driverInit: driver index -1 has no poll entry inside the mapping (arena offset 1024)\n"},
      {"negative first DOF", [](HostSetup& s) { s.firstDof = -1; },
       "DRIVER 0 ZEV_driverInit: DOF range (first -1, count 6) does not fit the arena's 1000 DOFs\n"},
      {"negative DOF count", [](HostSetup& s) { s.dofCount = -1; },
       "DRIVER 0 ZEV_driverInit: DOF range (first 10, count -1) does not fit the arena's 1000 DOFs\n"},
      {"range past DOF 999", [](HostSetup& s) { s.firstDof = 995; },
       "DRIVER 0 ZEV_driverInit: DOF range (first 995, count 6) does not fit the arena's 1000 DOFs\n"},
      {"huge count", [](HostSetup& s) { s.dofCount = 0x7FFFFFFF; },
       "DRIVER 0 ZEV_driverInit: DOF range (first 10, count 2147483647) does not fit the arena's 1000 DOFs\n"},
      {"mapping too small", [](HostSetup& s) { s.mappingSize = MAPPING_SIZE - 1; },
       "driver usinit: "},
  };
  for (const Refusal& r : refusals) {
    HostSetup setup;
    r.change(setup);
    TestHost& host = makeHost(setup);
    // Uses the setup's own size, since one case has a mapping one byte short and reading
    // MAPPING_SIZE bytes would run past its end.
    const std::vector<char> before(host.base(), host.base() + setup.mappingSize);
    CaptureStderr();
    EXPECT_FALSE(driverAttach()) << r.what;
    const std::string err = GetCapturedStderr();
    // For the mapping that is too small only the start of the message is checked. rfind with
    // position 0 finds a match at the start or nowhere.
    if (r.message.ends_with(": ")) {
      EXPECT_EQ(err.rfind(r.message, 0), 0u) << r.what << ": " << err;
    } else {
      EXPECT_EQ(err, r.message) << r.what;
    }
    EXPECT_EQ(std::vector<char>(host.base(), host.base() + setup.mappingSize), before) << r.what;
    EXPECT_EQ(hostLink.arena, nullptr) << r.what;
    EXPECT_TRUE(shmExists(host.name())) << r.what;
    // A refused attach leaves the kit free to attach to a usable host.
    resetKit();
  }
}

// With no mapping under that name the driver creates one itself, and attach must notice that no
// host stands behind it. Were it left in place, the next attach would find a mapping that looks
// like a host's.
TEST_F(HostLinkAttach, WithoutAHostTheMappingIsRemovedAndAttachFails) {
  const std::string name = uniqueArenaName();
  setenv("OV_CHNL_ARENA_NAME", name.c_str(), 1);
  CaptureStderr();
  EXPECT_FALSE(driverAttach());
  EXPECT_EQ(GetCapturedStderr(), "DRIVER 0 ZEV_driverInit: no host created the arena \"" + name + "\"\n");
  EXPECT_FALSE(shmExists(name));
  EXPECT_EQ(hostLink.arena, nullptr);
}

TEST_F(HostLinkAttach, MissingEnvironmentFails) {
  makeHost();
  for (const char* variable : {"CHNL_BUFFER_FILE", "OV_CHNL_ARENA_NAME"}) {
    // Copied into a string because unsetenv may invalidate the pointer that getenv returned. Both
    // variables must be set by now, since a null pointer cannot become a string.
    const std::string saved = std::getenv(variable);
    unsetenv(variable);
    CaptureStderr();
    EXPECT_FALSE(driverAttach()) << variable;
    EXPECT_EQ(GetCapturedStderr(), "DRIVER 0 ZEV_driverInit: getenv failed\n") << variable;
    EXPECT_EQ(hostLink.arena, nullptr);
    // Put back so that the next round lacks only its own variable.
    setenv(variable, saved.c_str(), 1);
  }
}

// The refusal gives no message, and the first attachment stays in use.
TEST_F(HostLinkAttach, SecondAttachFailsSilently) {
  attachTo();
  ChannelArena* first = hostLink.arena;
  CaptureStderr();
  EXPECT_FALSE(driverAttach());
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(hostLink.arena, first);
}

// ---- the ready header

TEST_F(HostLinkAttach, ReadyWritesTheHeaderAndLeavesTheRestOfTheText) {
  TestHost& host = attachTo();
  // 264 bytes cover the magic, the version and the 256-byte text, and end just before hostCommand
  // at 0x108. The filler shows which of them the ready call writes.
  std::memset(host.arena(), 0xAB, 264);
  host.arena()->freeRun = 7;
  EXPECT_EQ(ZEV_driverReady(), 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(host.arena());
  EXPECT_EQ(host.arena()->magic, 0x3510cafeu);
  EXPECT_EQ(host.arena()->version, 3);
  EXPECT_EQ(std::string(host.arena()->versionText), "3.8 (current)");
  // The text starts at byte 8 and takes 13 characters and a terminating zero, so it ends at byte
  // 21. Everything after that must still hold the filler.
  for (int i = 22; i < 264; ++i) ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
  EXPECT_EQ(host.arena()->freeRun, 0) << "the driver's own flag is written back";
  EXPECT_EQ(host.arena()->driverPid, getpid());
  EXPECT_EQ(drain(host.driverSemaFd()) + drain(host.hostSemaFd()), 0) << "no semaphore is touched";
}

// ---- the two semaphore routines

class HostLinkIpc : public HostLinkTest {};

TEST_F(HostLinkIpc, HostPacedWaitsOnHostAndReleasesDriver) {
  TestHost& host = attachTo();
  // Released in advance, since the acquire would otherwise block the test for good.
  post(host.hostSemaFd());
  EXPECT_EQ(driverAcquireIPC(), 1);
  EXPECT_EQ(drain(host.hostSemaFd()), 0) << "the host's release was taken";
  EXPECT_EQ(driverReleaseIPC(), 1);
  EXPECT_EQ(drain(host.driverSemaFd()), 1);
  EXPECT_EQ(host.arena()->errorFlags, 0);
}

TEST_F(HostLinkIpc, NoSyncMeansNoSemaphoreCalls) {
  HostSetup setup;
  setup.syncMode = SYNC_NONE;
  TestHost& host = attachTo(setup);
  EXPECT_EQ(driverAcquireIPC(), 1);  // would block if it waited: nothing was released
  EXPECT_EQ(driverReleaseIPC(), 1);
  EXPECT_EQ(drain(host.driverSemaFd()), 0);
  host.arena()->hostCommand = HOST_CMD_DEAD;
  EXPECT_EQ(driverAcquireIPC(), 0);
  // The two routines differ here: acquire still turns away a dead host, while release succeeds.
  EXPECT_EQ(driverReleaseIPC(), 1) << "without sync the command is not looked at";
}

TEST_F(HostLinkIpc, DeadHostMeansNoSemaphoreCallsAndNoReport) {
  TestHost& host = attachTo();
  post(host.hostSemaFd());
  host.arena()->hostCommand = HOST_CMD_DEAD;
  EXPECT_EQ(driverAcquireIPC(), 0);
  EXPECT_EQ(driverReleaseIPC(), 0);
  // The host's release is still there, so acquire looked at the command before it touched the
  // semaphore.
  EXPECT_EQ(drain(host.hostSemaFd()), 1);
  EXPECT_EQ(drain(host.driverSemaFd()), 0);
  EXPECT_EQ(host.arena()->errorFlags, 0);
}

TEST_F(HostLinkIpc, InvalidSyncModeWarnsAtEachAcquireButReleases) {
  HostSetup setup;
  // Attach lets this mode through; only the acquire complains. By then the driver has taken over
  // the host's index, so the message says driver 3 and not 0.
  setup.syncMode = 2;
  TestHost& host = attachTo(setup);
  for (int i = 0; i < 2; ++i) {
    CaptureStderr();
    EXPECT_EQ(driverAcquireIPC(), 0);
    EXPECT_EQ(GetCapturedStderr(), "DRIVER 3 driverAcquireIPC: invalid driver sync mode\n");
  }
  EXPECT_EQ(driverReleaseIPC(), 1);
  EXPECT_EQ(drain(host.driverSemaFd()), 1);
}

TEST_F(HostLinkIpc, FailedWaitAndReleaseAreReported) {
  TestHost& host = attachTo();
  const int unused = 1000;
  ASSERT_EQ(fcntl(unused, F_GETFD), -1);
  // Semaphores that go away after the attach.
  hostLink.hostSema = unused;
  // Changed only after the attach, which would itself refuse a closed descriptor.
  hostLink.driverSema = unused;
  CaptureStderr();
  EXPECT_EQ(driverAcquireIPC(), 0);
  // The prefix tells which semaphore failed: this one for the host's, "driver uspsema" for the
  // driver's own.
  EXPECT_EQ(GetCapturedStderr(), std::string("orva uspsema: ") + std::strerror(EBADF) + "\n");
  EXPECT_EQ(host.arena()->errorFlags, 7);
  EXPECT_EQ(host.arena()->errorCode, 4);
  EXPECT_EQ(host.arena()->errorDriver, 3);
  // Cleared so that the flags seen next can only come from the release. The code then tells the
  // two apart: 4 for a failed wait, 5 for a failed release.
  host.arena()->errorFlags = 0;  // the host took the report
  EXPECT_EQ(driverReleaseIPC(), 0);
  EXPECT_EQ(host.arena()->errorFlags, 7);
  EXPECT_EQ(host.arena()->errorCode, 5);
}

// Semaphore words that name no semaphore would fail every wait at once: the
// attach refuses them, and the arena is left as the host made it.
TEST_F(HostLinkIpc, SemaphoreWordsThatNameNoSemaphoreAreRefusedAtAttach) {
  const int unused = 1000;
  ASSERT_EQ(fcntl(unused, F_GETFD), -1);
  // An open descriptor that is no semaphore, so a check that only asks whether the descriptor is
  // open would let it through.
  const int regular = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(regular, 0);
  struct Case {
    const char* what;
    // Chooses which of the two words gets the bad descriptor; the other stays as the host made it.
    bool driverSemaWrong;
    int descriptor;
    std::string message;
  } cases[] = {
      {"closed driver semaphore", true, unused,
       "DRIVER 0 ZEV_driverInit: the driver semaphore (descriptor 1000) is not a semaphore the host gave this "
       "driver\n"},
      {"host semaphore that is a file", false, regular,
       "DRIVER 0 ZEV_driverInit: the host semaphore (descriptor " + std::to_string(regular) +
           ") is not a semaphore the host gave this driver\n"},
      {"standard input as the driver semaphore", true, 0,
       "DRIVER 0 ZEV_driverInit: the driver semaphore (descriptor 0) is not a semaphore the host gave this "
       "driver\n"},
  };
  for (const Case& c : cases) {
    TestHost& host = makeHost();
    (c.driverSemaWrong ? host.arena()->driverSema : host.arena()->hostSema) = static_cast<uint32_t>(c.descriptor);
    const std::vector<char> before(host.base(), host.base() + MAPPING_SIZE);
    CaptureStderr();
    EXPECT_FALSE(driverAttach()) << c.what;
    EXPECT_EQ(GetCapturedStderr(), c.message) << c.what;
    EXPECT_EQ(hostLink.arena, nullptr) << c.what;
    EXPECT_TRUE(std::vector<char>(host.base(), host.base() + MAPPING_SIZE) == before) << c.what;
  }
  close(regular);

  // Without semaphores the words are not used, whatever they hold.
  HostSetup unsynced;
  // The words are set to 0, the value refused above as standard input, and the attach still
  // succeeds because this mode never uses them.
  unsynced.syncMode = SYNC_NONE;
  TestHost& host = makeHost(unsynced);
  host.arena()->driverSema = 0;
  host.arena()->hostSema = 0;
  EXPECT_TRUE(driverAttach());
}

TEST_F(HostLinkIpc, FreeRunningWaitsOnDriverSemaphore) {
  HostSetup setup;
  setup.freeRun = 1;
  TestHost& host = attachTo(setup);  // the host leaves hostLink.driverSema available
  // Free running, the driver takes and gives back its own semaphore and waits for no release by
  // the host. One unit goes round: the acquire leaves 0 and the release brings it back to 1.
  EXPECT_EQ(driverAcquireIPC(), 1);
  EXPECT_EQ(drain(host.driverSemaFd()), 0);
  EXPECT_EQ(driverReleaseIPC(), 1);
  EXPECT_EQ(drain(host.driverSemaFd()), 1);
  host.arena()->driverSema = 1000;  // a failed wait names the driver semaphore
  hostLink.driverSema = 1000;
  CaptureStderr();
  EXPECT_EQ(driverAcquireIPC(), 0);
  EXPECT_EQ(GetCapturedStderr(), std::string("driver uspsema: ") + std::strerror(EBADF) + "\n");
}

}  // namespace
