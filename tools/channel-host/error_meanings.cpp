// What each kit error code means, for the reports channel-host shows.
#include "tools/channel-host/error_meanings.h"

namespace chnhost {

namespace {

struct ErrorMeaning {
  int32_t code;
  const char* text;
};

constexpr ErrorMeaning kErrorMeanings[] = {
    {0, "memory allocation failed"},
    {1, "DOF index out of range"},
    {4, "semaphore wait failed"},
    {5, "semaphore release failed"},
    {10, "port settings asked for without a record to fill"},
    {11, "reading the port failed"},
    {12, "writing to the port failed or wrote fewer bytes"},
    {15, "the description file is not readable"},
    {16, "the description file could not be opened"},
    {17, "the \"CHANNEL_DRIVER\" keyword was not found"},
    {18, "the number after the keyword could not be read"},
    {20, "DOF index out of range (type)"},
    {21, "DOF index out of range (active)"},
    {22, "DOF index out of range (value or time)"},
};

}  // namespace

const char* hostErrorMeaning(int32_t code) {
  for (const ErrorMeaning& meaning : kErrorMeanings) {
    if (meaning.code == code) return meaning.text;
  }
  return "unknown error";
}

}  // namespace chnhost
