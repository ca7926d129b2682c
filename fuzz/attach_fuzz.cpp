// The attach sequence of start-up over an arbitrary arena: the input is the
// shared mapping's image from its first byte (prefix, then whatever the
// prefix places where), the rest of the 65556 bytes zero. A host-made
// mapping is opened by name as the driver meets it; after an attach the
// start-up's next calls (info, ready header, time) run over it too.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZEV/hostlink/arena.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/optable.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/core/ops_test.h"
#include "fuzz/fuzz_support.h"

namespace {

// The host's side: a named mapping of this process's own, removed at exit.
class FuzzHost {
 public:
  FuzzHost() : name_("zevfuzz_attach_" + std::to_string(getpid())) {
    const int fd = shm_open(("/" + name_).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 || ftruncate(fd, MAPPING_SIZE) != 0) fail();
    void* view = mmap(nullptr, MAPPING_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) fail();
    base_ = static_cast<char*>(view);
  }
  ~FuzzHost() {
    munmap(base_, MAPPING_SIZE);
    shm_unlink(("/" + name_).c_str());
  }
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  const std::string& name() const { return name_; }
  void load(const uint8_t* data, size_t size) {
    const size_t count = std::min(size, static_cast<size_t>(MAPPING_SIZE));
    std::memset(base_, 0, MAPPING_SIZE);
    std::memcpy(base_, data, count);
  }

 private:
  [[noreturn]] void fail() {
    std::perror(name_.c_str());
    std::abort();
  }
  std::string name_;
  char* base_ = nullptr;
};

fuzzsupport::ScratchDir scratch;
FuzzHost host;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("OV_CHNL_ARENA_NAME", host.name().c_str(), 1);
  setenv("CHNL_BUFFER_FILE", (scratch.path() + "/buffer.dat").c_str(), 1);
  driverInstallOps(STANDARD);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host.load(data, size);
  if (driverAttach()) {
    DriverInfo info{};
    ZEV_driverGetInfo(&info);
    ZEV_driverReady();
    ZEV_driverGetTime();
  }
  hostLinkReset();
  return 0;
}
