// What each kit error code means, for the reports channel-host shows.
#pragma once

#include <cstdint>
#include <string>

#include "tools/hostcore/host_arena.h"

namespace chnhost {

// The meaning of a kit error code, or "unknown error".
const char* hostErrorMeaning(int32_t code);
// What a person can do about a report that ended a driver's start-up, for
// the driver program at driverPath; empty when there is no advice.
std::string hostErrorHint(int32_t code, const std::string& driverPath);
// "driver 0: error 1 (flags 5): DOF index out of range\n"
std::string formatErrorReport(const hostcore::HostErrorReport& report);

}  // namespace chnhost
