// The description-file reader over any file content: the open with its
// header and number checks, then a reader's walk over the rest, keyword by
// keyword with the number after each, as a host reads the file.
#include <cstdio>

#include "driver/drvfile.h"
#include "fuzz/fuzz_support.h"

namespace {

fuzzsupport::ScratchDir scratch;

const char* const kKeywords[] = {"CHANNEL_DRIVER", "DOFS", "DOF", "NAME", "#"};
constexpr int kKeywordCount = static_cast<int>(sizeof kKeywords / sizeof kKeywords[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scratch.write("tracker.drv", data, size);
  const std::string program = scratch.path() + "/tracker.exe";
  if (drvLoad(program.c_str()) == 0) return 0;
  std::FILE* file = drvOpen(program.c_str());
  if (file == nullptr) return 0;
  while (drvNextKeyword(file, kKeywordCount, kKeywords) >= 0) {
    float value = 0.0f;
    if (drvReadNumber(file, &value) == 0) break;
    drvSkipLine(file);
  }
  std::fclose(file);
  return 0;
}
