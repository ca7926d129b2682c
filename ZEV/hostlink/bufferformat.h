// The buffered-data file's format, defined once for its writer
// (bufferfile.cpp) and the tools' reader: a line with the number of DOFs,
// then per DOF a line "DOF <index> <count>" and that many "<value> <time>"
// lines, each number as "%g" writes it.
#pragma once

// The word that opens a DOF's entry.
inline constexpr const char* BUFFER_DOF_WORD = "DOF";
// The value and time of the sample that opens every buffering period.
inline constexpr float BUFFER_MARKER = -123.456f;
