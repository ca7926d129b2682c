// The take file's format, defined once for its writer (chn_take.cpp) and its
// readers: the title line, the header's keyword lines, the four sample types
// and their layouts, the markers around the samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "ZEV/core/byteorder.h"

enum TakeFileType : int32_t {
  OV_TAKE_FILE_ASCII = 0,
  OV_TAKE_FILE_BINARY = 1,
  OV_TAKE_FILE_COMPRESS1 = 2,
  OV_TAKE_FILE_COMPRESS2 = 3,
};

// What FILE_TYPE says, by type.
inline constexpr const char* TAKE_FILE_TYPE_NAMES[] = {"OV_TAKE_FILE_ASCII", "OV_TAKE_FILE_BINARY",
                                                       "OV_TAKE_FILE_COMPRESS1", "OV_TAKE_FILE_COMPRESS2"};
inline constexpr int TAKE_FILE_TYPES = static_cast<int>(std::size(TAKE_FILE_TYPE_NAMES));
static_assert(TAKE_FILE_TYPES == OV_TAKE_FILE_COMPRESS2 + 1, "a name for every take type");

// A binary take holds 16-byte records; every other type text lines, and an
// ASCII take a column heading above them.
constexpr bool takeTypeHasRecords(int type) { return type == OV_TAKE_FILE_BINARY; }
constexpr bool takeTypeHasHeading(int type) { return type == OV_TAKE_FILE_ASCII; }

// The title line: the magic, " V" and the version.
inline constexpr const char* TAKE_FILE_MAGIC = "Channel_Driver_Take_File";
inline constexpr const char* TAKE_FORMAT_VERSION = "1.10";

// The header's keyword lines: each label, then " " and the value. MIN_TIME
// and MAX_TIME are written as TAKE_TIME_FIELD blanks after the colon and
// patched at the close with " %.4f" (in exponent form when wider).
inline constexpr const char* TAKE_LABEL_FILE_TYPE = "\tFILE_TYPE   :";
inline constexpr const char* TAKE_LABEL_TAKE_FILE = "\tTAKE_FILE   :";
inline constexpr const char* TAKE_LABEL_SCENE_NAME = "\tSCENE_NAME  :";
inline constexpr const char* TAKE_LABEL_DRIVER_NAME = "\tDRIVER_NAME :";
inline constexpr const char* TAKE_LABEL_NUM_DOFS = "\tNUM_DOFS    :";
inline constexpr const char* TAKE_LABEL_MIN_TIME = "\tMIN_TIME    :";
inline constexpr const char* TAKE_LABEL_MAX_TIME = "\tMAX_TIME    :";
inline constexpr const char* TAKE_LABEL_START_TC = "\tSTART_TC    :";
inline constexpr const char* TAKE_LABEL_END_TC = "\tEND_TC      :";
inline constexpr const char* TAKE_LABEL_DOF_GROUPED = "\tDOF_GROUPED :";
inline constexpr const char* TAKE_LABEL_DOF_COUNTED = "\tDOF_COUNTED :";
inline constexpr int TAKE_TIME_FIELD = 26;
// The header's times of a take without samples.
inline constexpr float TAKE_MIN_TIME_START = 1000000.0f;
inline constexpr float TAKE_MAX_TIME_START = -1000000.0f;

// The samples stand between an empty line and TAKE_START_OF_DATA, and an
// empty line and TAKE_END_OF_DATA, each on a line of its own.
inline constexpr const char* TAKE_START_OF_DATA = "START-OF-DATA";
inline constexpr const char* TAKE_END_OF_DATA = "END-OF-DATA";
// An ASCII take's column heading, followed by an empty line.
inline constexpr const char* TAKE_ASCII_HEADING = "#       time  DOF      count        value";

// A binary sample: 16 bytes, big-endian. The DOF's low 16 bits and two zero
// bytes, the count, then the value and the time as IEEE 754 floats.
struct TakeRecord {
  int dof;
  int32_t count;
  float value;
  float time;
};
inline constexpr std::size_t TAKE_RECORD_SIZE = 16;
inline constexpr std::size_t TAKE_RECORD_DOF = 0;
inline constexpr std::size_t TAKE_RECORD_COUNT = 4;
inline constexpr std::size_t TAKE_RECORD_VALUE = 8;
inline constexpr std::size_t TAKE_RECORD_TIME = 12;
static_assert(TAKE_RECORD_TIME + 4 == TAKE_RECORD_SIZE);
// The most DOFs a take's records can tell apart.
inline constexpr int TAKE_MAX_DOFS = 65536;

inline void takeEncodeRecord(unsigned char* out, const TakeRecord& record) {
  for (std::size_t i = 0; i < TAKE_RECORD_SIZE; ++i) out[i] = 0;
  put16be(out + TAKE_RECORD_DOF, static_cast<uint16_t>(record.dof & 0xFFFF));
  put32be(out + TAKE_RECORD_COUNT, static_cast<uint32_t>(record.count));
  putFloatBe(out + TAKE_RECORD_VALUE, record.value);
  putFloatBe(out + TAKE_RECORD_TIME, record.time);
}

inline TakeRecord takeDecodeRecord(const unsigned char* in) {
  return {get16be(in + TAKE_RECORD_DOF), static_cast<int32_t>(get32be(in + TAKE_RECORD_COUNT)),
          getFloatBe(in + TAKE_RECORD_VALUE), getFloatBe(in + TAKE_RECORD_TIME)};
}
