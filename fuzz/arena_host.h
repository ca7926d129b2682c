// A host for the targets whose kit code runs attached: a named arena made
// by the host core as channel-host makes it, without semaphores (sync mode
// none) so that nothing waits for a host, and one driver of eight DOFs
// (0..5 input, 6..7 output). The buffer file goes to a scratch folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZEV/hostlink/arena.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "fuzz/fuzz_support.h"
#include "tools/hostcore/host_arena.h"

namespace fuzzsupport {

class ArenaHost {
 public:
  static constexpr int32_t kFirstDof = 10;
  static constexpr int32_t kDofCount = 8;
  static constexpr int32_t kInputDofs = 6;

  ArenaHost() {
    std::string error;
    if (!hostcore::hostArenaCreate(arena_, hostcore::hostUniqueArenaName(), 64, 1, &error)) {
      std::fprintf(stderr, "fuzz host: %s\n", error.c_str());
      std::abort();
    }
    setenv("OV_CHNL_ARENA_NAME", arena_.name.c_str(), 1);
    setenv("CHNL_BUFFER_FILE", bufferFile_.c_str(), 1);
  }
  ~ArenaHost() {
    hostcore::hostArenaDestroy(arena_);
    unlink(bufferFile_.c_str());  // the kit's file, so the scratch folder can go
  }
  ArenaHost(const ArenaHost&) = delete;
  ArenaHost& operator=(const ArenaHost&) = delete;

  ChannelArena* arena() const { return arena_.arena; }

  // The header as the host fills it in before its driver attaches, the
  // same for every input but its command; then the kit attaches.
  void attachWith(int32_t command) {
    ChannelArena* arena = arena_.arena;
    std::memset(arena, 0, static_cast<size_t>(arenaBytesFor(0)));
    arena->hostCommand = command;
    arena->timeStamping = 1;
    arena->syncMode = SYNC_NONE;
    arena->firstDof = kFirstDof;
    arena->dofCount = kDofCount;
    for (int32_t i = 0; i < kDofCount; ++i) {
      arena->dofs[kFirstDof + i].type = i < kInputDofs ? DOF_INPUT : DOF_OUTPUT;
      arena->dofs[kFirstDof + i].active = 1;
    }
    if (!driverAttach()) {
      std::fputs("fuzz host: the kit refused the arena\n", stderr);
      std::abort();
    }
  }

 private:
  ScratchDir scratch_;
  const std::string bufferFile_ = scratch_.path() + "/buffer.dat";
  hostcore::HostArena arena_;
};

}  // namespace fuzzsupport
