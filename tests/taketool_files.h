// Builds take files and buffered-data files byte by byte from the format
// tables, independently of the recorder and of take-tool, and runs take-tool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace taketoolfiles {

struct TakeSample {
  int dof;
  int32_t count;
  float value;
  float time;
};

struct TakeSpec {
  int fileType = 0;  // 0 text, 1 binary, 2 and 3 text without heading
  std::string takeFile = "/takes/walk.0003/walk";
  std::string scene = "walk";
  std::string driver = "tracker";
  int numDofs = 2;
  std::optional<std::string> user = std::string("alice");
  std::vector<TakeSample> samples;
  bool closed = true;  // end marker written and times patched
};

inline const char* const kTypeNames[] = {"OV_TAKE_FILE_ASCII", "OV_TAKE_FILE_BINARY",
                                         "OV_TAKE_FILE_COMPRESS1", "OV_TAKE_FILE_COMPRESS2"};

template <typename... Args>
std::string fmt(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// " %.4f" written over the first blanks after the colon, keeping 26 characters.
inline std::string timeLine(const char* keyword, bool patched, float value) {
  std::string rest(26, ' ');
  if (patched) {
    const std::string number = fmt(" %.4f", static_cast<double>(value));
    rest.replace(0, number.size(), number);
  }
  return std::string("\t") + keyword + "    :" + rest + "\n";
}

inline void putBig32(std::string& out, uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((word >> shift) & 0xff);
}

inline std::string takeFile(const TakeSpec& spec) {
  float minTime = 1000000.0f;
  float maxTime = -1000000.0f;
  for (const TakeSample& s : spec.samples) {
    minTime = std::min(minTime, s.time);
    maxTime = std::max(maxTime, s.time);
  }
  std::string out = "Channel_Driver_Take_File V1.10\n#\n# Creation: Tue Dec 22 04:11:06 2026\n";
  if (spec.user) out += "# User    : " + *spec.user + "\n";
  out += "#\n#\n";
  out += std::string("\tFILE_TYPE   : ") + kTypeNames[spec.fileType] + "\n";
  out += "\tTAKE_FILE   : " + spec.takeFile + "\n";
  out += "\tSCENE_NAME  : " + spec.scene + "\n";
  out += "\tDRIVER_NAME : " + spec.driver + "\n";
  out += fmt("\tNUM_DOFS    : %d\n", spec.numDofs);
  out += timeLine("MIN_TIME", spec.closed, minTime);
  out += timeLine("MAX_TIME", spec.closed, maxTime);
  out += "\tSTART_TC    : none\n\tEND_TC      : none\n";
  out += "\tDOF_GROUPED : FALSE\n\tDOF_COUNTED : FALSE\n\nSTART-OF-DATA\n";
  if (spec.fileType == 0) out += fmt("#%11s %4s %10s %12s\n", "time", "DOF", "count", "value") + "\n";
  for (const TakeSample& s : spec.samples) {
    if (spec.fileType == 1) {
      putBig32(out, static_cast<uint32_t>(s.dof & 0xffff) << 16);
      putBig32(out, static_cast<uint32_t>(s.count));
      uint32_t bits = 0;
      std::memcpy(&bits, &s.value, 4);
      putBig32(out, bits);
      std::memcpy(&bits, &s.time, 4);
      putBig32(out, bits);
    } else {
      out += fmt("%12.6f %4d %10d %12g\n", static_cast<double>(s.time), s.dof, s.count,
                 static_cast<double>(s.value));
    }
  }
  if (spec.closed) out += "\nEND-OF-DATA\n";
  return out;
}

// A DOF of a buffered-data file: its samples (value, time), markers included.
struct BufferedDof {
  int dof;
  std::vector<std::pair<float, float>> samples;
};

inline constexpr float kMarker = -123.456f;

inline std::string bufferedFile(const std::vector<BufferedDof>& dofs) {
  std::string out = fmt("%d\n", static_cast<int>(dofs.size()));
  for (const BufferedDof& d : dofs) {
    out += fmt("DOF %d %d\n", d.dof, static_cast<int>(d.samples.size()));
    for (auto [value, time] : d.samples) {
      out += fmt("%g %g\n", static_cast<double>(value), static_cast<double>(time));
    }
  }
  return out;
}

// Two DOFs over three cycles; DOF 1 is set twice in the last cycle.
inline std::vector<TakeSample> walkSamples() {
  return {{0, 0, 1.5f, 0.0f},     {1, 0, -2.25f, 0.0f},  {0, 1, 1.75f, 0.02f},
          {1, 1, -2.5f, 0.02f},   {0, 2, 2.0f, 0.04f},   {1, 2, -2.75f, 0.04f},
          {1, 2, -3.0f, 0.04f}};
}

// Two buffering periods in DOF 2, one in DOF 5.
inline std::vector<BufferedDof> walkBuffer() {
  return {{2, {{kMarker, kMarker}, {0.5f, 1.0f}, {0.75f, 1.5f}, {kMarker, kMarker}, {1.0f, 3.0f}}},
          {5, {{kMarker, kMarker}, {10.0f, 1.0f}, {20.0f, 1.5f}}}};
}

inline testsupport::RunResult takeTool(const std::vector<std::string>& args,
                                       const std::string& workDir = "") {
  std::vector<std::string> argv = {testsupport::binPath("take-tool")};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunOptions options;
  options.workDir = workDir;
  // Some runs check thousands of files: under the sanitizers on a busy
  // machine that takes tens of seconds; a hang still ends before ctest's limit.
  options.timeoutMs = 90000;
  return testsupport::runProgram(argv, options);
}

}  // namespace taketoolfiles
