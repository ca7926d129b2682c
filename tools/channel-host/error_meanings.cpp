// What each kit error code means, for the reports channel-host shows.
#include "tools/channel-host/error_meanings.h"

#include <filesystem>

#include "ZEV/errors.h"

namespace chnhost {

namespace {

// The texts are string literals, so a pointer to one stays valid for the whole run.
struct ErrorMeaning {
  int32_t code;
  const char* text;
};

constexpr ErrorMeaning kErrorMeanings[] = {
    {ERROR_NO_MEMORY, "memory allocation failed"},
    {ERROR_SET_DOF, "DOF index out of range"},
    {ERROR_SEMA_WAIT, "semaphore wait failed"},
    {ERROR_SEMA_RELEASE, "semaphore release failed"},
    {ERROR_COMM_NO_PARAMS, "port settings asked for without a record to fill"},
    {ERROR_COMM_READ, "reading the port failed"},
    {ERROR_COMM_WRITE, "writing to the port failed or wrote fewer bytes"},
    {ERROR_DRV_NOT_READABLE, "the description file is not readable"},
    {ERROR_DRV_OPEN, "the description file could not be opened"},
    {ERROR_DRV_NO_HEADER, "the \"CHANNEL_DRIVER\" keyword was not found"},
    {ERROR_DRV_NO_NUMBER, "the number after the keyword could not be read"},
    {ERROR_GET_TYPE, "DOF index out of range (type)"},
    {ERROR_GET_ACTIVE, "DOF index out of range (active)"},
    {ERROR_GET_VALUE, "DOF index out of range (value or time)"},
};

}  // namespace

// Searches the table from the top. A code that is not listed gets a text as well, so the result is
// never null and can be joined to a string or printed without a check.
const char* hostErrorMeaning(int32_t code) {
  for (const ErrorMeaning& meaning : kErrorMeanings) {
    if (meaning.code == code) return meaning.text;
  }
  return "unknown error";
}

// Advice on what to do about a code, where hostErrorMeaning tells what happened. It is empty for
// codes without advice, so callers can test for that. Only the last extension of the program's
// name is replaced: "/opt/a.b.exe" gives "a.b.drv".
std::string hostErrorHint(int32_t code, const std::string& driverPath) {
  // The kit looks for the description file beside the program, under its name.
  const std::string description = std::filesystem::path(driverPath).stem().string() + ".drv";
  switch (code) {
    case ERROR_DRV_NOT_READABLE:
    case ERROR_DRV_OPEN:
      return description + " must stand beside the program";
    case ERROR_DRV_NO_HEADER:
    case ERROR_DRV_NO_NUMBER:
      return description + " beside the program must begin with CHANNEL_DRIVER and a version number";
    // The three port errors share one hint, which does not use the description file's name.
    case ERROR_COMM_NO_PARAMS:
    case ERROR_COMM_READ:
    case ERROR_COMM_WRITE:
      return "no device: run with --sim or set OV_COM1";
    default:
      return "";
  }
}

// The line end is part of the text, so it can be written out as it is.
std::string formatErrorReport(const hostcore::HostErrorReport& report) {
  return "driver " + std::to_string(report.driver) + ": error " + std::to_string(report.code) + " (flags " +
         std::to_string(report.flags) + "): " + hostErrorMeaning(report.code) + "\n";
}

}  // namespace chnhost
