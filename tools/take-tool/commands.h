// The take-tool commands over a file that has been read and checked.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/takeread/takefile.h"

namespace taketool {

// The commands work on the reader's model of a file.
using namespace takeread;

// A small report: kind, header facts and a per-DOF table.
void writeSummary(const TakeFile& file, const std::string& name, std::ostream& out);

// The DOFs' names, from DOF 0 (channel-host's --names); a DOF without one,
// or with an empty one, has none.
using DofNames = std::vector<std::string>;
const std::string* dofName(const DofNames& names, int dof);

// One row per sample, or with `wide` one column per DOF; with names, the
// long form has a name column and the wide form names its columns.
void writeCsv(const TakeFile& file, bool wide, const DofNames& names, std::ostream& out);

// An SVG picture of every DOF over time, the legend naming each by its name
// where it has one; returns the number of DOFs drawn.
std::size_t writePlot(const TakeFile& file, const std::string& name, const DofNames& names, std::ostream& out);

}  // namespace taketool
