// The link table with the drive map and the translation. The input's parts
// (cut at NUL bytes) are the drive map (OV_DRIVES), the content of
// LinkTab.ini, then paths: each is translated NT to UNIX and back with the
// rules start-up built, and turned into a native path through the drive map.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZEV/paths/pathsubst.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

namespace {

fuzzsupport::ScratchDir scratch;

// OV_DRIVES lives in this buffer (putenv), rewritten in place for each
// input: setenv would keep every value it ever replaced. A longer drive
// map is cut to fit.
char drives[8192] = "OV_DRIVES=";
constexpr size_t kDrivesAt = sizeof "OV_DRIVES=" - 1;

void setDrives(const std::string& map) {
  const size_t length = std::min(map.size(), sizeof drives - kDrivesAt - 1);
  std::memcpy(drives + kDrivesAt, map.data(), length);
  drives[kDrivesAt + length] = '\0';
}

// The longest translation: the working bound of path substitution.
constexpr size_t kLongestResult = 2047;

void checkAndFree(char* translated) {
  if (translated != nullptr && std::strlen(translated) > kLongestResult) std::abort();
  std::free(translated);
}

void translate(const std::string& path) {
  checkAndFree(OV_linktabNT2UNIX(path.c_str()));
  checkAndFree(string_subst(linktab_state().unix2nt_rules, path.c_str()));
  char native[512];
  platNativePath(path.c_str(), native, sizeof native);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("OV_LOCATION", scratch.path().c_str(), 1);
  setenv("FUZZ_HOME", "/home/fuzz", 1);
  unsetenv("OV_LINKTAB_DEBUG");
  putenv(drives);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzzsupport::splitAtNul(data, size);
  setDrives(parts[0]);
  const std::string table = parts.size() > 1 ? parts[1] : "";
  scratch.write("LinkTab.ini", table.data(), table.size());
  OV_linktabInitialize();
  for (size_t i = 2; i < parts.size(); ++i) translate(parts[i]);
  linktab_reset();
  return 0;
}
