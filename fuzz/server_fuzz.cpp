// The remote driver server's loop, fed any bytes as what the client sends:
// its frame dispatch and the batches it receives. The server is a
// LOCAL_SERVER attached to an arena this target hosts in shared memory,
// without semaphores (sync mode none), so every call the dispatch makes
// works on a real arena and nothing waits for a host. The input's first
// byte picks the host's command for the run; the rest comes over a
// socketpair from a peer thread, which then ends its side.
//
// The loop ends only through the kit's exits: on EXIT (code 0) and when the
// input runs out mid-way (the lost connection); fuzz/net_peer.h turns them
// into an exception, caught here.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ZEV/arena.h"
#include "ZEV/hostlink.h"
#include "ZEV/kitbase.h"
#include "ZEV/net/netlink.h"
#include "ZEV/optable.h"
#include "ZEV/runmodes.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/net_peer.h"
#include "tools/hostcore/arena.h"

namespace {

constexpr int32_t kFirstDof = 10;
constexpr int32_t kDofCount = 8;  // 0..5 input, 6..7 output
constexpr int32_t kHostCommands[] = {HOST_CMD_RUN,   HOST_CMD_IDLE,  HOST_CMD_BUFFER, HOST_CMD_STOP,
                                     HOST_CMD_FLUSH, HOST_CMD_NONE,  HOST_CMD_DEAD,   HOST_CMD_EXIT};
constexpr size_t kHostCommandCount = sizeof kHostCommands / sizeof kHostCommands[0];

fuzzsupport::ScratchDir scratch;
chnhost::HostArena host;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "server_fuzz: %s\n", what.c_str());
  std::abort();
}

// The header a host fills in before its driver attaches, the same for every input.
void prepareArena(int32_t command) {
  ChannelArena* arena = host.arena;
  std::memset(arena, 0, static_cast<size_t>(arenaBytesFor(0)));
  arena->hostCommand = command;
  arena->timeStamping = 1;
  arena->syncMode = SYNC_NONE;
  arena->firstDof = kFirstDof;
  arena->dofCount = kDofCount;
  for (int32_t i = 0; i < kDofCount; ++i) {
    arena->dofs[kFirstDof + i].type = i < 6 ? DOF_INPUT : DOF_OUTPUT;
    arena->dofs[kFirstDof + i].active = 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  if (!chnhost::hostArenaCreate(host, chnhost::hostUniqueArenaName(), 64, 1, &error)) fail(error);
  setenv("OV_CHNL_ARENA_NAME", host.name.c_str(), 1);
  setenv("CHNL_BUFFER_FILE", (scratch.path() + "/buffer.dat").c_str(), 1);
  std::atexit([] { chnhost::hostArenaDestroy(host); });
  kit.runMode = LOCAL_SERVER;
  driverInstallOps(LOCAL_SERVER);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  prepareArena(kHostCommands[data[0] % kHostCommandCount]);
  if (!driverAttach()) fail("the arena was refused");
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fail("socketpair");
  netLinkReset();
  netLink.dataSocket = ends[0];
  {
    fuzzsupport::Peer peer([&] { fuzzsupport::playPeer(ends[1], data + 1, size - 1); });
    try {
      driverServerLoop();
    } catch (const ProcessEnd&) {
    }
    // A lost connection only shuts the socket down: the process would end.
    if (netLink.dataSocket != -1) shutdown(netLink.dataSocket, SHUT_RDWR);
  }
  if (netLink.dataSocket != -1) close(netLink.dataSocket);
  close(ends[1]);
  netLinkReset();
  hostLinkReset();
  return 0;
}
