// The take-tool commands over a file that has been read and checked.
#pragma once

#include <ostream>
#include <string>

#include "tools/takeread/takefile.h"

namespace taketool {

// The commands work on the reader's model of a file.
using namespace takeread;

// A small report: kind, header facts and a per-DOF table.
void writeSummary(const TakeFile& file, const std::string& name, std::ostream& out);

// One row per sample, or with `wide` one column per DOF.
void writeCsv(const TakeFile& file, bool wide, std::ostream& out);

// An SVG picture of every DOF over time.
void writePlot(const TakeFile& file, const std::string& name, std::ostream& out);

}  // namespace taketool
