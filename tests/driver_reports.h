// Test support for the driver's libraries: keeps the error reports they make
// through the operation table instead of handing them to a run mode.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ZEV/core/optable.h"

namespace drivertest {

using Reports = std::vector<std::pair<int, int>>;

// (code, flags) of every report since the test began.
inline Reports reports;

inline int recordReport(int code, int flags) {
  reports.emplace_back(code, flags);
  return 1;
}

class ReportingTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = driverOps.commSetError;
    driverOps.commSetError = recordReport;
    reports.clear();
  }
  void TearDown() override { driverOps.commSetError = saved_; }

 private:
  int (*saved_)(int, int) = nullptr;
};

}  // namespace drivertest
