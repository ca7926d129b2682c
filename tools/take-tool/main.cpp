// take-tool: checks, summarises, exports and plots take files and
// buffered-data files.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/exitcodes/exitcodes.h"
#include "commands.h"
#include "export.h"
#include "tools/takeread/takefile.h"
#include "platform/files.h"
#include "tools/version/version.h"

namespace {

// Reads one command line, checks the take or buffered-data file it names, and validates,
// summarises, plots, recovers or converts it to CSV, BVH or glTF. Control goes from main through
// parseWords, which fills a CommandLine, to run, which checks the file count, the output's
// extension and that the output is not the input before anything is read. Reading goes through
// readChecked for the commands that need a valid file, while validate and recover load the bytes
// themselves. Output is printed by a callback handed to writeOutput, so opening, error checks and
// the removal of a partial file are in one place. Failures travel up as exit codes.
constexpr std::size_t kMaxNameLength = 16;  // as channel-host's --names

// Printed on stdout for --help and on stderr after a usage error. The exit statuses stand here as
// plain numbers while the code returns the TAKE_EXIT names, so a change to those values has to be
// repeated in this text, as does a new command or option.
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
    "  csv FILE [--wide] [-o OUT] [--names A,B,...]\n"
    "                               one row per sample (time,dof,count,value);\n"
    "                               --wide: one column per DOF, a row per count and time;\n"
    "                               -o OUT: write to OUT instead of the standard output;\n"
    "                               --names: the DOFs' names, from DOF 0, in the header\n"
    "  plot FILE OUT.svg [--names A,B,...]\n"
    "                               draw every DOF over time as an SVG picture:\n"
    "                               positions and angles on axes of their own;\n"
    "                               --names: the DOFs' names, from DOF 0, in the legend\n"
    "  bvh FILE OUT.bvh [--dofs a,b,c,d,e,f] [--scale F] [--fps N]\n"
    "                               the pose as a BVH animation: one root joint named\n"
    "                               after the driver, frames at a fixed rate at their\n"
    "                               exact times, each the nearest recorded frame, the\n"
    "                               pose held through a gap; --fps: N frames a second\n"
    "                               (default: the take's rate, from its frames' times)\n"
    "  gltf FILE OUT.gltf [--dofs a,b,c,d,e,f] [--scale F]\n"
    "                               the pose as a glTF 2.0 animation (y up, its buffer\n"
    "                               embedded): one node named after the driver;\n"
    "                               for both, --dofs: the DOFs of x, y, z and of the\n"
    "                               angles in degrees about z, y and x (default\n"
    "                               0,1,2,3,4,5); --scale: positions times F (default 1)\n"
    "  recover IN OUT               write a closed copy of a take cut short: every\n"
    "                               whole sample, the end marker, the times patched;\n"
    "                               IN is left as it is\n"
    "  -h, --help                   show this help\n"
    "  --version                    show the name and version of take-tool\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read, is not valid or the output\n"
    "could not be written, 2 a bad command line, 3 the output would be the input,\n"
    "4 the file gives no animation (a DOF missing or without samples, fewer than\n"
    "two frames, times that do not rise).\n";

// Gives back the exit code so that a caller can print the message and leave in one statement,
// return usageError(...).
int usageError(const std::string& message) {
  std::cerr << "take-tool: " << message << "\n\n" << kUsage;
  return TAKE_EXIT_USAGE;
}

// Reads and checks a file; reports the first problem on stderr. A take
// whose header is whole but whose samples are cut short or damaged can still
// be recovered: the message says how.
std::optional<takeread::TakeFile> readChecked(const std::string& path) {
  std::string problem;
  const auto bytes = takeread::loadFile(path, problem);
  if (bytes) {
    auto file = takeread::readTakeFile(*bytes, problem);
    if (file) return file;
  }
  std::cerr << path << ": " << problem << '\n';
  // The first problem is already printed, so the salvage is tried only to see whether it would
  // work, and its own message is dropped. The file still counts as unreadable: the hint changes
  // nothing in the result, and the caller ends with TAKE_EXIT_FAILED.
  std::string ignored;
  if (bytes && taketool::salvageTake(*bytes, ignored)) {
    std::cerr << "take-tool: " << path
              << " is a take cut short or damaged after its header; \"take-tool recover " << path
              << " OUT\" writes a closed copy of its whole samples\n";
  }
  return std::nullopt;
}

// Goes on after a bad file, so every path gets its line, and one failure fixes the status for the
// whole run: good, bad, good prints two "ok" lines on stdout, one problem on stderr, and returns
// TAKE_EXIT_FAILED.
int validate(const std::vector<std::string>& paths) {
  int status = TAKE_EXIT_OK;
  for (const std::string& path : paths) {
    std::string problem;
    const auto bytes = taketool::loadFile(path, problem);
    if (bytes && taketool::readTakeFile(*bytes, problem)) {
      std::cout << path << ": ok\n";
    } else {
      std::cerr << path << ": " << problem << '\n';
      status = TAKE_EXIT_FAILED;
    }
  }
  std::cout.flush();
  return status;
}

// An output that is the input (by any name) is refused before anything is read.
bool isInput(const std::string& inPath, const std::string& outPath) {
  // The overload with an error code returns false instead of throwing when the paths cannot be
  // compared, as when the output does not exist yet. An empty output path means stdout and is
  // never the input.
  std::error_code same;
  if (outPath.empty() || !std::filesystem::equivalent(inPath, outPath, same)) return false;
  std::cerr << "take-tool: " << outPath << " is the input file; it is left as it is\n";
  return true;
}

// An output stream over a file the platform opened.
class FileBuffer : public std::streambuf {
 public:
  // The stream only borrows the file: writeOutput opens it, and closes it itself because the
  // result of fclose is part of the check.
  explicit FileBuffer(std::FILE* file) : file_(file) {}

 protected:
  // No put area is ever set, so single characters arrive here one by one and the buffering is left
  // to stdio. Called with eof there is no character to write, and not_eof reports success, since
  // returning eof would mark the stream as failed.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(traits_type::to_char_type(c), file_) == EOF ? traits_type::eof() : c;
  }
  // Text longer than a character comes through here in one piece. A short count from fwrite makes
  // the ostream set an error bit, which writeOutput sees through out.good().
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    return static_cast<std::streamsize>(std::fwrite(text, 1, static_cast<size_t>(count), file_));
  }

 private:
  std::FILE* file_;
};

// Writes what `produce` prints to the named file, or to stdout for "". The
// file is opened so that a link or another user's file put in its place is
// refused, never written through.
template <typename Produce>
int writeOutput(const std::string& outPath, Produce produce) {
  if (outPath.empty()) {
    produce(std::cout);
    // Flushed before the test, because text still in the buffer may fail only when it is pushed
    // out, as on a full disk.
    std::cout.flush();
    if (std::cout) return TAKE_EXIT_OK;
    std::cerr << "take-tool: cannot write the standard output\n";
    return TAKE_EXIT_FAILED;
  }
  PlatWriteRefusal refusal;
  std::FILE* file = platFopenWrite(outPath.c_str(), false, &refusal);
  if (file == nullptr) {
    // Not opened, so nothing of it is ours: a directory, a file we may not
    // write, a link, another user's file is left as it is.
    std::cerr << "take-tool: cannot write " << outPath << ": " << platWriteFailure(refusal) << '\n';
    return TAKE_EXIT_FAILED;
  }
  FileBuffer buffer(file);
  std::ostream out(&buffer);
  // Cleared so that an error left by an earlier call is not reported as the reason this write
  // failed.
  errno = 0;
  produce(out);
  // A small output can sit whole in stdio's buffer, so good() alone proves little: the fflush is
  // what brings a full disk to light. When the stream has already failed, the rest is skipped.
  bool ok = out.good() && std::fflush(file) == 0 && std::ferror(file) == 0;
  // A failure that left errno at 0 is reported as a general input/output error rather than as
  // "Success". The value is taken before fclose, which may change errno.
  int why = errno != 0 ? errno : EIO;
  // The close stands first in the condition so that it runs after a failed write too. Its own
  // error counts only when all before it went well, so the first cause is the one reported.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    why = errno;
  }
  if (ok) return TAKE_EXIT_OK;
  std::cerr << "take-tool: cannot write " << outPath << ": " << std::strerror(why) << '\n';
  // A file cut short is not left to pass for the output; a device stays.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(outPath, ignored)) std::filesystem::remove(outPath, ignored);
  return TAKE_EXIT_FAILED;
}

// A take cut short becomes a closed copy; a whole one is copied as it is.
int recover(const std::string& inPath, const std::string& outPath) {
  std::string problem;
  const auto bytes = takeread::loadFile(inPath, problem);
  if (!bytes) {
    std::cerr << inPath << ": " << problem << '\n';
    return TAKE_EXIT_FAILED;
  }
  const auto salvage = takeread::salvageTake(*bytes, problem);
  if (!salvage) {
    std::cerr << inPath << ": cannot recover: " << problem << '\n';
    return TAKE_EXIT_FAILED;
  }
  // Samples that end properly leave the header's times as the damage.
  std::string damage = salvage->damage;
  // The reader runs only when the salvage found no damage, so its problem text fills an empty
  // string and cannot replace the salvage's own. A take whose samples end properly but which the
  // reader rejects thus ends with whole false and the reader's problem as the damage.
  const bool whole = damage.empty() && takeread::readTakeFile(*bytes, damage).has_value();
  // A whole take is written from the bytes as read, so the copy is identical; otherwise the closed
  // version from the salvage is written.
  const std::string& content = whole ? *bytes : salvage->closed;
  const int status = writeOutput(outPath, [&](std::ostream& out) { out << content; });
  if (status != TAKE_EXIT_OK) return status;
  std::cout << inPath << ": kept " << salvage->file.samples.size() << " whole samples in "
            << outPath << "; "
            << (whole ? "the take was whole" : "the damage begins at " + damage) << '\n';
  std::cout.flush();
  return TAKE_EXIT_OK;
}

// What parseWords gathers and run acts on; an option not given keeps the default here. The files
// stay in the order typed: for the commands with an output file, the first is read and the second
// written.
struct CommandLine {
  std::string command;
  std::vector<std::string> files;
  bool wide = false;
  // Set only by csv's -o; empty means the standard output, both to isInput and to writeOutput.
  std::string outPath;
  std::optional<std::vector<std::string>> names;
  pose::DofChoice dofs = pose::kDefaultDofs;
  double scale = 1.0;
  // Stays empty without --fps, which makes exportAnimation infer the rate and say so in its
  // report.
  std::optional<double> fps;  // bvh: frames a second to resample at
};

// The options each command takes; those with a value take the next word.
struct ValueOption {
  const char* command;
  const char* option;
  // Stores the value in the line and returns true, or returns false with the error set; that text
  // is what main prints above the usage.
  bool (*apply)(CommandLine& line, const std::string& value, std::string& error);
};

// The DOF names, split at commas as channel-host splits its --names.
bool applyNames(CommandLine& line, const std::string& value, std::string& error) {
  std::vector<std::string> names;
  std::istringstream in(value);
  // "A,,B" gives three names, the middle one empty, while a trailing comma adds none: "A,B," gives
  // two. An empty value gives an empty list.
  for (std::string name; std::getline(in, name, ',');) {
    if (name.size() > kMaxNameLength) {
      error = "--names: \"" + name + "\" is longer than " + std::to_string(kMaxNameLength) + " characters";
      return false;
    }
    names.push_back(name);
  }
  line.names = names;
  return true;
}

bool applyDofs(CommandLine& line, const std::string& value, std::string& error) {
  // parseDofs words the error itself; on failure the choice already in the line stays as it was.
  const auto dofs = pose::parseDofs(value, error);
  if (dofs) line.dofs = *dofs;
  return dofs.has_value();
}

bool applyScale(CommandLine& line, const std::string& value, std::string& error) {
  const auto scale = pose::parseScale(value, error);
  if (scale) line.scale = *scale;
  return scale.has_value();
}

bool applyFps(CommandLine& line, const std::string& value, std::string& error) {
  using taketool::kMostFps;
  double fps = 0.0;
  const char* end = value.data() + value.size();
  const auto read = std::from_chars(value.data(), end, fps);
  // The whole word must be the number: from_chars stops at the first character it cannot use, so
  // "30fps" leaves read.ptr short of the end and is refused. It takes no leading space or plus
  // sign and ignores the locale. It does read "nan", which would slip through both range
  // comparisons, hence isfinite. The 10000 in the message is kMostFps written out, so the two have
  // to change together.
  if (value.empty() || read.ec != std::errc() || read.ptr != end || !std::isfinite(fps) || fps <= 0.0 ||
      fps > kMostFps) {
    error = "--fps: \"" + value + "\" is not a number of frames a second above 0 and at most 10000 (--fps N)";
    return false;
  }
  line.fps = fps;
  return true;
}

bool applyOut(CommandLine& line, const std::string& value, std::string&) {
  line.outPath = value;
  return true;
}

// One row for each pair of command and option, so an option shared by two commands stands twice.
// --wide is missing because it takes no value; parseWords tests for it directly. A new option also
// needs its wording in valueName, where one not listed is described as "a factor F".
const ValueOption kValueOptions[] = {
    {"csv", "-o", applyOut},       {"csv", "--names", applyNames},  {"plot", "--names", applyNames},
    {"bvh", "--dofs", applyDofs},  {"bvh", "--scale", applyScale},  {"gltf", "--dofs", applyDofs},
    {"gltf", "--scale", applyScale}, {"bvh", "--fps", applyFps},
};

// What each option with a value wants, for the message when it has none.
std::string valueName(const std::string& option) {
  if (option == "-o") return "a file name";
  if (option == "--names") return "the names, A,B,...";
  if (option == "--dofs") return "six DOFs, a,b,c,d,e,f";
  if (option == "--fps") return "a number of frames a second, N";
  return "a factor F";
}

// Splits the words after the command into files and options; nothing on error.
std::optional<CommandLine> parseWords(int argc, char** argv, std::string& error) {
  CommandLine line;
  line.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    // Matched on the command as well as the word, so an option of another command falls through to
    // the unknown-option error: --fps is taken for bvh and refused for gltf.
    const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions), [&](const ValueOption& o) {
      return line.command == o.command && word == o.option;
    });
    if (line.command == "csv" && word == "--wide") {
      line.wide = true;
    } else if (option != std::end(kValueOptions)) {
      if (i + 1 >= argc) {
        error = word + " needs " + valueName(word);
        return std::nullopt;
      }
      // The next word is taken whatever it looks like, so "--scale -2" hands "-2" to applyScale
      // instead of treating it as an option. An option given twice keeps its last value.
      if (!option->apply(line, argv[++i], error)) return std::nullopt;
    } else if (word.size() > 1 && word[0] == '-') {
      error = "unknown option '" + word + "' for " + line.command;
      return std::nullopt;
    } else {
      line.files.push_back(word);
    }
  }
  return line;
}

// Only the path's tail is lowered, so the extension has to be passed in lower case: "OUT.SVG"
// matches ".svg". The lambda takes an unsigned char because tolower is undefined for negative
// values, which bytes above 127 can be as plain char.
bool endsWith(const std::string& path, const std::string& extension) {
  if (path.size() < extension.size()) return false;
  std::string tail = path.substr(path.size() - extension.size());
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == extension;
}

// Names for the DOFs of a take: no more than it has.
std::optional<std::string> namesProblem(const CommandLine& line, const taketool::TakeFile& file) {
  // Can be asked only once the file is read, since the DOF count comes from it. Fewer names than
  // DOFs pass, and buffered data is not checked: for a take of 2 DOFs, one name is accepted and
  // three are refused.
  if (!line.names || file.kind != taketool::FileKind::Take ||
      line.names->size() <= static_cast<std::size_t>(file.numDofs)) {
    return std::nullopt;
  }
  return "--names gives " + std::to_string(line.names->size()) + " names for " + std::to_string(file.numDofs) +
         " DOFs";
}

// The forms may carry the verb too, as in "frame holds" and "frames hold"; a count of 0 takes the
// plural.
std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

// The animation's name and its node's: the scene and the driver of a take,
// the file's own name for buffered data, which names neither.
taketool::ExportNames exportNames(const taketool::TakeFile& file, const std::string& path) {
  if (file.kind == taketool::FileKind::Take) return {file.driver, file.scene};
  const std::string stem = std::filesystem::path(path).stem().string();
  return {stem, stem};
}

int exportAnimation(const CommandLine& line) {
  const bool bvh = line.command == "bvh";
  const std::string& inPath = line.files[0];
  const std::string& outPath = line.files[1];
  const auto file = readChecked(inPath);
  if (!file) return TAKE_EXIT_FAILED;
  std::string problem;
  auto animation = taketool::animationOf(*file, line.dofs, problem);
  // Counts frames dropped for glTF only and stays 0 for bvh, whose own count is
  // resampling.leftOut.
  std::size_t leftOut = 0;
  // Frames that share a time are merged before the timing check, which would otherwise refuse
  // them: times 0, 0 and 5 ms become two frames and pass.
  if (animation && !bvh) animation = taketool::gltfFrames(*animation, leftOut);
  if (animation) problem = bvh ? taketool::bvhTimingProblem(*animation) : taketool::gltfTimingProblem(*animation);
  std::optional<double> rate = line.fps;
  // From here each step runs only while problem is empty, and problem alone decides the exit
  // below. A step that gives no animation or no rate must therefore set it, or the code after the
  // check would use an empty optional.
  if (animation && problem.empty() && bvh && !rate) rate = taketool::nominalRate(*animation, problem);
  if (animation && problem.empty() && bvh) problem = taketool::resampleProblem(*animation, *rate);
  if (!problem.empty()) {
    std::cerr << "take-tool: " << inPath << ": " << problem << '\n';
    return TAKE_EXIT_NO_ANIMATION;
  }
  taketool::Resampling resampling;
  // Done after resampleProblem has limited the number of frames, so a tiny step over a long take
  // is refused before the frames are built. The result replaces the recorded frames, so the count
  // reported below is that of the BVH file.
  if (bvh) animation = taketool::resampled(*animation, *rate, resampling);
  const taketool::ExportNames names = exportNames(*file, inPath);
  // The output is opened only now, when the take is known to give an animation, so a refused take
  // leaves an existing file untouched.
  const int status = writeOutput(outPath, [&](std::ostream& out) {
    if (bvh) {
      taketool::writeBvh(*animation, names, line.scale, *rate, out);
    } else {
      taketool::writeGltf(*animation, names, line.scale, out);
    }
  });
  if (status != TAKE_EXIT_OK) return status;
  const auto& frames = animation->frames;
  const std::string timing =
      bvh ? "BVH, Frame Time " + taketool::frameTimeText(*rate) + " s, resampled at " +
                taketool::numberText(static_cast<float>(*rate)) + " frames/s " +
                (line.fps ? "as given" : "inferred from the take")
          : "glTF, " + taketool::numberText(static_cast<float>(frames.back().time - frames.front().time)) +
                " s from the first frame";
  const std::string scaled =
      line.scale != 1.0 ? ", positions times " + taketool::numberText(static_cast<float>(line.scale)) : "";
  std::cout << inPath << ": " << frames.size() << " frames of DOFs " << taketool::dofList(line.dofs) << " in "
            << outPath << " (" << timing << scaled << "); " << plural(animation->held, "value", "values")
            << " held where a DOF had no sample";
  if (bvh) {
    char moved[64];
    // Seconds to milliseconds with three decimals: 0.0015 is printed as 1.500.
    std::snprintf(moved, sizeof moved, "%.3f", resampling.mostMoved * 1000.0);
    std::cout << "; frames at most " << moved << " ms from their recorded times";
    if (resampling.held > 0) {
      std::cout << "; " << plural(resampling.held, "frame holds", "frames hold") << " the pose through gaps";
    }
    if (resampling.leftOut > 0) {
      std::cout << "; " << plural(resampling.leftOut, "recorded frame", "recorded frames")
                << " left out, a nearer one took " << (resampling.leftOut == 1 ? "its" : "their") << " time";
    }
  }
  if (leftOut > 0) {
    std::cout << "; " << plural(leftOut, "frame", "frames") << " left out, "
              << (leftOut == 1 ? "it had" : "each had") << " the time of the frame after it";
  }
  std::cout << '\n';
  std::cout.flush();
  return TAKE_EXIT_OK;
}

int run(const CommandLine& line) {
  // Empty when the count is right, else the exit code of the usage error already printed. The
  // callers' "if (auto bad = ...)" tests whether there is a code, not its value.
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
    if (isInput(line.files[0], line.outPath)) return TAKE_EXIT_OWN_INPUT;
    const auto file = readChecked(line.files[0]);
    if (!file) return TAKE_EXIT_FAILED;
    if (line.command == "summary") {
      return writeOutput("", [&](std::ostream& out) { taketool::writeSummary(*file, line.files[0], out); });
    }
    if (auto bad = namesProblem(line, *file)) return usageError(*bad);
    return writeOutput(line.outPath, [&](std::ostream& out) {
      taketool::writeCsv(*file, line.wide, line.names.value_or(std::vector<std::string>{}), out);
    });
  }
  if (line.command == "plot") {
    if (auto bad = wantFiles(2, "a FILE and an OUT.svg")) return *bad;
    const std::string& outPath = line.files[1];
    // Checked before the file is opened for writing, so "plot a.take b.take" is a usage error and
    // does not overwrite the second take.
    if (!endsWith(outPath, ".svg")) return usageError("plot writes SVG: \"" + outPath + "\" does not end in .svg");
    if (isInput(line.files[0], outPath)) return TAKE_EXIT_OWN_INPUT;
    const auto file = readChecked(line.files[0]);
    if (!file) return TAKE_EXIT_FAILED;
    if (auto bad = namesProblem(line, *file)) return usageError(*bad);
    // Filled in by the callback while writeOutput runs, and read only after the status shows that
    // the plot was written.
    std::size_t traces = 0;
    const int status = writeOutput(outPath, [&](std::ostream& out) {
      traces = taketool::writePlot(*file, line.files[0], line.names.value_or(std::vector<std::string>{}), out);
    });
    if (status != TAKE_EXIT_OK) return status;
    std::cout << line.files[0] << ": " << plural(traces, "DOF", "DOFs") << " plotted in " << outPath << '\n';
    std::cout.flush();
    return TAKE_EXIT_OK;
  }
  if (line.command == "bvh" || line.command == "gltf") {
    const bool bvh = line.command == "bvh";
    if (auto bad = wantFiles(2, bvh ? "a FILE and an OUT.bvh" : "a FILE and an OUT.gltf")) return *bad;
    const std::string& outPath = line.files[1];
    if (bvh && !endsWith(outPath, ".bvh")) return usageError("bvh writes BVH: \"" + outPath + "\" does not end in .bvh");
    if (!bvh && !endsWith(outPath, ".gltf")) {
      return usageError("gltf writes glTF as JSON: \"" + outPath + "\" does not end in .gltf");
    }
    if (isInput(line.files[0], outPath)) return TAKE_EXIT_OWN_INPUT;
    return exportAnimation(line);
  }
  if (line.command == "recover") {
    if (auto bad = wantFiles(2, "an IN take and an OUT file")) return *bad;
    if (isInput(line.files[0], line.files[1])) return TAKE_EXIT_OWN_INPUT;
    return recover(line.files[0], line.files[1]);
  }
  return usageError("unknown command '" + line.command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("no command given");
  // Help or the version, wherever it stands, is all that is done.
  for (int i = 1; i < argc; ++i) {
    // Each word is looked at before any parsing, so --help wins even where it stands as another
    // option's value, as in "csv FILE --names --help", and after an unknown command.
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      std::cout << kUsage;
      return TAKE_EXIT_OK;
    }
    if (word == "--version") {
      std::cout << toolversion::versionLine("take-tool");
      return TAKE_EXIT_OK;
    }
  }
  std::string error;
  const auto line = parseWords(argc, argv, error);
  if (!line) return usageError(error);
  return run(*line);
}
