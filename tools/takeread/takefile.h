// Reading and checking take files (all four sample types) and buffered-data
// files into one plain model that take-tool's commands and tracker-sim's
// replay share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace takeread {

enum class FileKind { Take, Buffered };

// One sample. `key` is the take's count (cycles since the take started) or,
// in a buffered-data file, the buffering period (1 for the samples after the
// first marker, 0 for samples before any marker).
struct Sample {
  int dof = 0;
  int key = 0;
  float value = 0.0f;
  float time = 0.0f;
};

struct TakeFile {
  FileKind kind = FileKind::Take;
  bool binary = false;  // samples are 16-byte records

  // Take header (empty for buffered data).
  std::string version;  // "1.10"
  std::string creation;
  std::optional<std::string> user;
  std::string fileType;
  std::string takeFile;
  std::string scene;
  std::string driver;
  int numDofs = 0;
  double minTime = 0.0;  // as patched into the header
  double maxTime = 0.0;
  std::string startTc;
  std::string endTc;
  bool dofGrouped = false;
  bool dofCounted = false;

  // The DOFs in column order: 0 to NUM_DOFS - 1 for a take, the listed ones
  // for buffered data; `markers[i]` counts the period markers of `dofs[i]`.
  std::vector<int> dofs;
  std::vector<int> markers;
  std::vector<Sample> samples;  // in file order, markers left out
};

// What a file is by its first line: a take, buffered data, or neither.
std::optional<FileKind> fileKindOf(const std::string& bytes);

// Checks and reads a whole file's bytes. On the first problem returns nothing
// and sets `problem` to "line N: ..." (text) or "byte N: ..." (binary data).
std::optional<TakeFile> readTakeFile(const std::string& bytes, std::string& problem);

// A take cut short (or otherwise damaged after its header) read as far as it
// is whole.
struct Salvage {
  TakeFile file;       // the whole samples, times as the closed copy has them
  std::string damage;  // where the take stops being whole, as "line N: ..." or
                       // "byte N: ..."; empty when the samples end properly
  std::string closed;  // the closed copy: header with its times patched from the
                       // samples, every whole sample, the end marker
};

// Reads a take for recovery: the header must be whole (its times may still be
// blank); the samples are kept up to the first damage. Nothing, with
// `problem` set, when nothing can be kept.
std::optional<Salvage> salvageTake(const std::string& bytes, std::string& problem);

// Reads a file whole; on failure returns nothing and sets `problem`.
std::optional<std::string> loadFile(const std::string& path, std::string& problem);

// Shortest text that reads back as the same float ("1.5", "-123.456", "nan").
std::string numberText(float value);

// Position of a sample's DOF in `dofs`.
std::size_t dofColumn(const TakeFile& file, int dof);

// Column label of the sample key: "count" or "period".
const char* keyName(const TakeFile& file);

}  // namespace takeread
