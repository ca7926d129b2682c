// Path substitution over any path and any rules: the input's parts (cut at
// NUL bytes) are the path, then pattern and replacement pairs. Every result
// stays inside the working bound of 2047 characters.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZEV/paths/pathsubst.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kLongestResult = 2047;

// Variables for $NAME and ${NAME}: a short one, an empty one and one longer
// than the working bound.
int setVariables() {
  setenv("FUZZ_HOME", "/home/fuzz", 1);
  setenv("FUZZ_EMPTY", "", 1);
  setenv("FUZZ_LONG", std::string(3000, 'L').c_str(), 1);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return setVariables(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzzsupport::splitAtNul(data, size);
  SubstRule* rules = nullptr;
  for (size_t i = 1; i + 1 < parts.size(); i += 2) {
    add_rule(&rules, linktab_copy(parts[i].c_str()), linktab_copy(parts[i + 1].c_str()));
  }
  char* result = string_subst(rules, parts[0].c_str());
  if (result != nullptr && std::strlen(result) > kLongestResult) std::abort();
  std::free(result);
  free_rules(&rules);
  return 0;
}
