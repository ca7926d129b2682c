// The test operations: every call prints itself (in the TEST modes) and
// returns a fixed result, so a driver can run without any host.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "ZEV/core/ops_test.h"
#include "ZEV/core/optable.h"

namespace {

enum Slot : int {
  SLOT_GET_INFO = 1,
  SLOT_READY,
  SLOT_GET_OP,
  SLOT_GET_DOF_TYPE,
  SLOT_GET_DOF_ACTIVE,
  SLOT_GET_DOF_VALUE,
  SLOT_GET_DOF_TIME,
  SLOT_SET_DOF_VALUE,
  SLOT_SET_DOF_TIME,
  SLOT_INIT_TIME,
  SLOT_GET_TIME,
  SLOT_SEND_DATA,
  SLOT_EXIT,
  SLOT_BUFFER,
  SLOT_COMM_SET_ERROR,
};

enum class Wait { NO, YES };

constexpr float TEST_DOF_VALUE = 99.9f;  // bits 0x42C7CCCD
constexpr float TEST_DOF_TIME = 0.123f;  // bits 0x3DFBE76D

// The warning before installation, then the trace line: "SERVER " in
// TEST_SERVER, the slot's name, the argument text, and (for the two
// operations that wait) one character read from standard input before the
// line ends. The line goes out in one write, so that another process
// writing to the same output (a remote half's lines) cannot land inside it.
__attribute__((format(printf, 3, 4))) void testTrace(int slot, Wait wait, const char* format, ...) {
  const char* name = driverOpNames[slot - 1];
  if (opSetInstalled == 0) std::fprintf(stderr, "Warning : Function %s called before initialisation !\n", name);
  if (opSetMode != TEST && opSetMode != TEST_SERVER) return;
  std::string line = opSetMode == TEST_SERVER ? "SERVER " : "";
  line += name;
  line += " : ";
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length > 0) {
    const size_t start = line.size();
    line.resize(start + static_cast<size_t>(length) + 1);
    std::vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, args);
    line.resize(start + static_cast<size_t>(length));
  }
  va_end(args);
  if (wait == Wait::NO) line += "\n";
  std::fputs(line.c_str(), stderr);
  if (wait == Wait::YES) {
    std::fflush(stderr);
    (void)std::getchar();
    std::fputs("\n", stderr);
  }
  std::fflush(stderr);
}

}  // namespace

int driverTestGetInfo(DriverInfo* info) {
  testTrace(SLOT_GET_INFO, Wait::NO, "%s", "");
  driverDefaultInfo(info);
  return 1;
}

int driverTestReady() {
  testTrace(SLOT_READY, Wait::YES, "%s", " hit return\n");
  return 1;
}

int driverTestGetOp() {
  testTrace(SLOT_GET_OP, Wait::NO, "%s", "");
  return DRIVER_OP_NONE;
}

int driverTestGetDofType(int dof) {
  testTrace(SLOT_GET_DOF_TYPE, Wait::NO, "(%d)", dof);
  return 1;
}

int driverTestGetDofActive(int dof) {
  testTrace(SLOT_GET_DOF_ACTIVE, Wait::NO, "(%d)", dof);
  return 1;
}

int driverTestGetDofValue(int dof, float* value) {
  testTrace(SLOT_GET_DOF_VALUE, Wait::NO, "(%d, <value>)", dof);
  if (value != nullptr) *value = TEST_DOF_VALUE;
  return 2;
}

int driverTestGetDofTime(int dof, float* time) {
  testTrace(SLOT_GET_DOF_TIME, Wait::NO, "(%d, <doftime>)", dof);
  if (time != nullptr) *time = TEST_DOF_TIME;
  return 2;
}

int driverTestSetDofValue(int dof, float value) {
  testTrace(SLOT_SET_DOF_VALUE, Wait::NO, "(%d, %.4f)", dof, static_cast<double>(value));
  return 1;
}

int driverTestSetDofTime(int dof, float time) {
  testTrace(SLOT_SET_DOF_TIME, Wait::NO, "(%d, %.4f)", dof, static_cast<double>(time));
  return 1;
}

void driverTestInitTime(float startTime) {
  testTrace(SLOT_INIT_TIME, Wait::NO, "(%.4f)", static_cast<double>(startTime));
}

float driverTestGetTime() {
  testTrace(SLOT_GET_TIME, Wait::NO, "%s", "");
  return 0.0f;
}

int driverTestSendData() {
  testTrace(SLOT_SEND_DATA, Wait::YES, "%s", "");
  return 1;
}

int driverTestBuffer(int dof) {
  testTrace(SLOT_BUFFER, Wait::NO, "(%d)", dof);
  return 1;
}

int driverTestCommSetError(int code, int flags) {
  testTrace(SLOT_COMM_SET_ERROR, Wait::NO, "(%d, %d)", code, flags);
  if (opSetMode == BROADCAST) std::fputs("[ Broadcaster encountered above error ]\n", stderr);
  return 1;
}
