// The driver's command line through ZEV_driverInit: the input's parts (cut
// at NUL bytes) are argv, program name first. No host arena is named, so a
// start-up that would attach stops there. A command line that would end the
// process (any word that starts "-h" or "-OV_MENU", or names the STANDALONE
// or DEBUG mode) is left out, since an exit would end the fuzzer itself; so
// is one that names a network mode, whose set-up looks names up, binds,
// connects or launches the remote half, and ends the process when its words
// are wrong (the network targets fuzz what those modes receive).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZEV/take/chn_take.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/kitbase.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* kModesLeftOut[] = {"STANDALONE",    "DEBUG",     "LOCAL_SERVER", "TEST_SERVER",
                                         "REMOTE_CLIENT", "BROADCAST", "BROAD_LOCAL",  "LISTEN"};

bool endsTheProcess(const std::string& word) {
  if (word.rfind("-h", 0) == 0 || word.rfind("-OV_MENU", 0) == 0) return true;
  for (const char* mode : kModesLeftOut) {
    if (strcasecmp(word.c_str(), mode) == 0) return true;
  }
  return false;
}

// Back to the state of a process that has not started the kit.
void resetKit() {
  std::free(takeState.takeContext);
  takeStateReset();
  hostLinkReset();
  kitReset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("OV_CHNL_ARENA_NAME");
  unsetenv("CHNL_BUFFER_FILE");
  // The argument dump at start is part of the command line's handling.
  setenv("OV_DRIVER_REMOTE_DEBUG", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = fuzzsupport::splitAtNul(data, size);
  for (const std::string& word : words) {
    if (endsTheProcess(word)) return 0;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ZEV_driverInit(static_cast<int>(words.size()), argv.data(), 0);
  resetKit();
  return 0;
}
