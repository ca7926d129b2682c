// take-tool: checks, summarises, exports and plots take files and
// buffered-data files.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "tools/takeread/takefile.h"
#include "tools/version/version.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "Usage: take-tool COMMAND FILE... [OPTIONS]\n"
    "\n"
    "Reads take files (any of the four sample types) and buffered-data files;\n"
    "the kind of file is recognised from its first line.\n"
    "\n"
    "Commands:\n"
    "  validate FILE...             check each file; prints \"FILE: ok\", or the first\n"
    "                               problem with its line number or byte offset\n"
    "  summary FILE                 type, scene, driver, DOFs, and per DOF the number\n"
    "                               of samples, the time range and the value range\n"
    "  csv FILE [--wide] [-o OUT]   one row per sample (time,dof,count,value);\n"
    "                               --wide: one column per DOF, a row per count and time;\n"
    "                               -o OUT: write to OUT instead of the standard output\n"
    "  plot FILE OUT.svg            draw every DOF over time as an SVG picture:\n"
    "                               positions and angles on axes of their own\n"
    "  recover IN OUT               write a closed copy of a take cut short: every\n"
    "                               whole sample, the end marker, the times patched;\n"
    "                               IN is left as it is\n"
    "  -h, --help                   show this help\n"
    "  --version                    show the name and version of take-tool\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read, is not valid or the output\n"
    "could not be written, 2 a bad command line.\n";

int usageError(const std::string& message) {
  std::cerr << "take-tool: " << message << "\n\n" << kUsage;
  return kExitUsage;
}

// Reads and checks a file; reports the first problem on stderr.
std::optional<takeread::TakeFile> readChecked(const std::string& path) {
  std::string problem;
  const auto bytes = takeread::loadFile(path, problem);
  if (bytes) {
    auto file = takeread::readTakeFile(*bytes, problem);
    if (file) return file;
  }
  std::cerr << path << ": " << problem << '\n';
  return std::nullopt;
}

int validate(const std::vector<std::string>& paths) {
  int status = kExitOk;
  for (const std::string& path : paths) {
    if (readChecked(path)) {
      std::cout << path << ": ok\n";
    } else {
      status = kExitFailed;
    }
  }
  std::cout.flush();
  return status;
}

// Writes what `produce` prints to the named file, or to stdout for "";
// never over the input file.
template <typename Produce>
int writeOutput(const std::string& inPath, const std::string& outPath, Produce produce) {
  std::error_code same;
  if (!outPath.empty() && std::filesystem::equivalent(inPath, outPath, same)) {
    std::cerr << "take-tool: " << outPath << " is the input file; it is left as it is\n";
    return kExitFailed;
  }
  if (outPath.empty()) {
    produce(std::cout);
    std::cout.flush();
    if (std::cout) return kExitOk;
    std::cerr << "take-tool: cannot write the standard output\n";
    return kExitFailed;
  }
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  if (!out) {
    // Not opened, so nothing of it is ours: a directory, a file we may not
    // write, a device is left as it is.
    std::cerr << "take-tool: cannot write " << outPath << ": " << std::strerror(errno) << '\n';
    return kExitFailed;
  }
  produce(out);
  out.close();
  if (out) return kExitOk;
  std::cerr << "take-tool: cannot write " << outPath << '\n';
  // A file cut short is not left to pass for the output; a device stays.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(outPath, ignored)) std::filesystem::remove(outPath, ignored);
  return kExitFailed;
}

// A take cut short becomes a closed copy; a whole one is copied as it is.
int recover(const std::string& inPath, const std::string& outPath) {
  std::string problem;
  const auto bytes = takeread::loadFile(inPath, problem);
  if (!bytes) {
    std::cerr << inPath << ": " << problem << '\n';
    return kExitFailed;
  }
  const auto salvage = takeread::salvageTake(*bytes, problem);
  if (!salvage) {
    std::cerr << inPath << ": cannot recover: " << problem << '\n';
    return kExitFailed;
  }
  // Samples that end properly leave the header's times as the damage.
  std::string damage = salvage->damage;
  const bool whole = damage.empty() && takeread::readTakeFile(*bytes, damage).has_value();
  const std::string& content = whole ? *bytes : salvage->closed;
  const int status =
      writeOutput(inPath, outPath, [&](std::ostream& out) { out << content; });
  if (status != kExitOk) return status;
  std::cout << inPath << ": kept " << salvage->file.samples.size() << " whole samples in "
            << outPath << "; "
            << (whole ? "the take was whole" : "the damage begins at " + damage) << '\n';
  std::cout.flush();
  return kExitOk;
}

struct CommandLine {
  std::string command;
  std::vector<std::string> files;
  bool wide = false;
  std::string outPath;
};

// Splits the words after the command into files and options; nothing on error.
std::optional<CommandLine> parseWords(int argc, char** argv, std::string& error) {
  CommandLine line;
  line.command = argv[1];
  const bool csv = line.command == "csv";
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (csv && word == "--wide") {
      line.wide = true;
    } else if (csv && word == "-o") {
      if (i + 1 >= argc) {
        error = "-o needs a file name";
        return std::nullopt;
      }
      line.outPath = argv[++i];
    } else if (word.size() > 1 && word[0] == '-') {
      error = "unknown option '" + word + "' for " + line.command;
      return std::nullopt;
    } else {
      line.files.push_back(word);
    }
  }
  return line;
}

int run(const CommandLine& line) {
  const auto wantFiles = [&](std::size_t count, const char* what) -> std::optional<int> {
    if (line.files.size() == count) return std::nullopt;
    return usageError(line.command + " needs " + what);
  };
  if (line.command == "validate") {
    if (line.files.empty()) return usageError("validate needs at least one FILE");
    return validate(line.files);
  }
  if (line.command == "summary" || line.command == "csv") {
    if (auto bad = wantFiles(1, "exactly one FILE")) return *bad;
    const auto file = readChecked(line.files[0]);
    if (!file) return kExitFailed;
    if (line.command == "summary") {
      return writeOutput(line.files[0], "", [&](std::ostream& out) {
        taketool::writeSummary(*file, line.files[0], out);
      });
    }
    return writeOutput(line.files[0], line.outPath, [&](std::ostream& out) {
      taketool::writeCsv(*file, line.wide, out);
    });
  }
  if (line.command == "plot") {
    if (auto bad = wantFiles(2, "a FILE and an OUT.svg")) return *bad;
    const auto file = readChecked(line.files[0]);
    if (!file) return kExitFailed;
    return writeOutput(line.files[0], line.files[1], [&](std::ostream& out) {
      taketool::writePlot(*file, line.files[0], out);
    });
  }
  if (line.command == "recover") {
    if (auto bad = wantFiles(2, "an IN take and an OUT file")) return *bad;
    return recover(line.files[0], line.files[1]);
  }
  return usageError("unknown command '" + line.command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("no command given");
  // Help or the version, wherever it stands, is all that is done.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (word == "--version") {
      std::cout << toolversion::versionLine("take-tool");
      return kExitOk;
    }
  }
  std::string error;
  const auto line = parseWords(argc, argv, error);
  if (!line) return usageError(error);
  return run(*line);
}
