// Start-up and the command line (startup.cpp): ZEV_driverInit, the option
// parser, the mode look-up, the usage text, the banner and the notice.
#pragma once

#include "ZEV/core/kitbase.h"

int driverParseArgs(int argc, char** argv, int displayFlag);
int driverModeFromName(const char* name);
[[noreturn]] void driverUsage(const char* programName);
void driverBanner(const char* programName, const char* subtitle, const char* version,
                  int firstYear, int lastYear);
