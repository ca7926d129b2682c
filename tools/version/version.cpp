// The version comes from the project's one declaration in CMakeLists.txt,
// as a definition of this file alone, so a new version rebuilds only it.
#include "tools/version/version.h"

namespace toolversion {

std::string versionLine(const char* program) { return std::string(program) + " " + ZEV_PROJECT_VERSION + "\n"; }

}  // namespace toolversion
