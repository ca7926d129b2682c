// The project's version, as every tool states it for --version.
#pragma once

#include <string>

namespace toolversion {

// The one line of --version: "PROGRAM VERSION\n".
std::string versionLine(const char* program);

}  // namespace toolversion
