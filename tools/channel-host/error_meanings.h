// What each kit error code means, for the reports channel-host shows.
#pragma once

#include <cstdint>

namespace chnhost {

// The meaning of a kit error code, or "unknown error".
const char* hostErrorMeaning(int32_t code);

}  // namespace chnhost
