// What each kit error code means, for the reports channel-host shows.
#pragma once

#include <cstdint>
#include <string>

namespace chnhost {

// The meaning of a kit error code, or "unknown error".
const char* hostErrorMeaning(int32_t code);
// What a person can do about a report that ended a driver's start-up, for
// the driver program at driverPath; empty when there is no advice.
std::string hostErrorHint(int32_t code, const std::string& driverPath);

}  // namespace chnhost
