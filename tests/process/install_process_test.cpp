// The installed programs: `cmake --install` of this build into a temporary
// prefix holds the programs, tracker.drv beside the driver and the documents,
// nothing else, and the chain runs from the prefix alone: the programs found
// through a PATH of the prefix's bin and the system's folders, started from
// a folder of their own, and (as root) with this build and its sources
// hidden under empty mounts. The Debian package holds the same files and
// runs unpacked into a scratch root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;

const std::vector<std::string> kPrograms = {"tracker", "channel-host", "tracker-sim", "take-tool", "local-rsh"};
const std::string kDocDir = "share/doc/tracker-driver/";
const std::vector<std::string> kCompleted = {"channel-host", "take-tool", "tracker-sim"};
const std::string kCompletionDir = "share/bash-completion/completions/";

// Every file an installation must hold, relative to the prefix: the
// programs and tracker.drv in bin/, each program's manual page (where
// help2man made them), three programs' bash completion, the Blender
// scripts (import and live pose) in the package's data folder, and the README, docs/ (its texts and
// pictures), each tool's README, tracker-sim's examples and the example
// profile under the source tree's own folders.
std::set<std::string> expectedFiles() {
  std::set<std::string> files;
  for (const std::string& program : kPrograms) files.insert("bin/" + program);
  files.insert("bin/tracker.drv");
  files.insert(kDocDir + "README.md");
  const fs::path source(ZEV_SOURCE_DIR);
  for (const fs::directory_entry& e : fs::directory_iterator(source / "docs")) {
    const std::string extension = e.path().extension().string();
    if (extension == ".md" || extension == ".svg" || extension == ".png") {
      files.insert(kDocDir + "docs/" + e.path().filename().string());
    }
  }
  for (const fs::directory_entry& e : fs::directory_iterator(source / "tools")) {
    if (fs::exists(e.path() / "README.md")) files.insert(kDocDir + "tools/" + e.path().filename().string() + "/README.md");
  }
  for (const fs::directory_entry& e : fs::directory_iterator(source / "tools/tracker-sim/examples")) {
    files.insert(kDocDir + "tools/tracker-sim/examples/" + e.path().filename().string());
  }
  files.insert("share/tracker-driver/blender_import.py");
  files.insert("share/tracker-driver/blender_live.py");
  files.insert(kDocDir + "examples/demo.profile");
  for (const std::string& program : kCompleted) files.insert(kCompletionDir + program);
  if (ZEV_MAN_PAGES_MADE) {
    for (const std::string& program : kPrograms) files.insert("share/man/man1/" + program + ".1.gz");
  }
  return files;
}

std::set<std::string> filesUnder(const std::string& root) {
  std::set<std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) files.insert(fs::relative(e.path(), root).string());
  }
  return files;
}

RunOptions withTimeout(int ms) {
  RunOptions options;
  options.timeoutMs = ms;
  return options;
}

std::string versionLines() {
  std::string lines;
  for (const char* program : {"channel-host", "tracker-sim", "take-tool"}) {
    lines += std::string(program) + " " ZEV_PROJECT_VERSION "\n";
  }
  return lines;
}

// The installed driver started through PATH finds tracker.drv beside it and
// goes on to open its port, which is not there.
void expectDriverFindsItsDescription(const RunResult& r) {
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Before Init\nCouldn't open port\n");
  EXPECT_NE(r.err.find("device /dev/nonexistent doesn't exist\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ov_commSetError"), std::string::npos) << r.err;
}

const char* const kDriverThroughPath = "OV_COM1=/dev/nonexistent tracker -OV_RUN -mode TEST </dev/null";

// Mounts hide a folder only as root, in a mount namespace of its own.
bool canHideFolders() {
  return geteuid() == 0 && runProgram({"/usr/bin/unshare", "--mount", "/bin/true"}, withTimeout(10000)).exitCode == 0;
}

class InstalledTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const RunResult r = runProgram({ZEV_CMAKE_COMMAND, "--install", ZEV_BUILD_DIR, "--prefix", prefix_.path()},
                                   withTimeout(60000));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    hide_ = canHideFolders();
  }

  // A shell command with the prefix's bin first in PATH, in a folder of its
  // own; with the build and its sources hidden where that can be done.
  RunResult runInstalled(const std::string& command) const {
    RunOptions options = withTimeout(30000);
    options.setEnv["PATH"] = prefix_.file("bin") + ":/usr/bin:/bin";
    options.setEnv["USER"] = "tester";
    options.workDir = work_.path();
    if (!hide_) return runProgram({"/bin/bash", "-c", command}, options);
    // The build first: it may lie inside the sources.
    const std::string hiding =
        "mount -t tmpfs none \"$1\" && mount -t tmpfs none \"$2\" && test ! -e \"$1/bin/tracker\" && cd \"$3\" "
        "&& exec /bin/bash -c \"$4\"";
    return runProgram({"/usr/bin/unshare", "--mount", "/bin/bash", "-c", hiding, "hide", ZEV_BUILD_DIR,
                       ZEV_SOURCE_DIR, work_.path(), command},
                      options);
  }

  TempDir prefix_;
  TempDir work_;
  bool hide_ = false;
};

TEST_F(InstalledTree, HoldsTheProgramsTheDescriptionFileAndTheDocumentsOnly) {
  EXPECT_EQ(filesUnder(prefix_.path()), expectedFiles());
  EXPECT_EQ(testsupport::readFile(prefix_.file("bin/tracker.drv")),
            testsupport::readFile(std::string(ZEV_SOURCE_DIR) + "/driver/tracker.drv"));
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    const std::string path = prefix_.file("bin/" + program);
    EXPECT_EQ(access(path.c_str(), X_OK), 0);
    // No search path into the build: the programs link only system libraries.
    const RunResult r = runProgram({"/usr/bin/readelf", "-d", path}, withTimeout(10000));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("RPATH"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("RUNPATH"), std::string::npos) << r.out;
  }
}

TEST_F(InstalledTree, ChainRecordsATakeThatTheInstalledTakeToolReadsBack) {
  EXPECT_EQ(runInstalled("channel-host --version && tracker-sim --version && take-tool --version").out,
            versionLines());
  expectDriverFindsItsDescription(runInstalled(kDriverThroughPath));

  // channel-host, found through PATH, starts the tracker-sim beside it.
  fs::create_directories(work_.file("takes/walk.0001"));
  const RunResult host = runInstalled(
      "channel-host --fast --sim --quiet --script 'run 1; take-start walk 1 ascii 3; run 2; take-stop 1; run 1; exit' "
      "\"$(command -v tracker)\" -record takes/walk.0000/walk");
  ASSERT_EQ(host.exitCode, 0) << host.out << host.err;
  EXPECT_NE(host.out.find("  take walk 1       : takes/walk.0001/walk: 30 DOF values\n"), std::string::npos) << host.out;

  const RunResult valid = runInstalled("take-tool validate takes/walk.0001/walk");
  EXPECT_EQ(valid.exitCode, 0) << valid.err;
  EXPECT_EQ(valid.out, "takes/walk.0001/walk: ok\n");

  const RunResult summary = runInstalled("take-tool summary takes/walk.0001/walk");
  EXPECT_EQ(summary.exitCode, 0) << summary.err;
  EXPECT_NE(summary.out.find("type:        take, OV_TAKE_FILE_ASCII, version 1.10\n"), std::string::npos)
      << summary.out;

  const RunResult csv = runInstalled("take-tool csv takes/walk.0001/walk");
  EXPECT_EQ(csv.exitCode, 0) << csv.err;
  EXPECT_TRUE(csv.out.starts_with("time,dof,count,value\n")) << csv.out;
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 1 + 30) << csv.out;
}

// Each manual page renders without a warning and names its program and what
// its help says first.
TEST_F(InstalledTree, EachManualPageRenders) {
  if (!ZEV_MAN_PAGES_MADE) GTEST_SKIP() << "help2man is missing (make deps-test installs it): no manual pages made";
  if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is missing (make deps-test installs man-db)";
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"tracker", "tracker - the six-DOF motion-tracker channel driver"},
      {"channel-host", "channel-host - run a channel driver as its host would, showing the values it hands over"},
      {"tracker-sim", "tracker-sim - a simulated six-DOF tracker on a pseudo-terminal"},
      {"take-tool", "take-tool - check, summarise, export, plot and recover take files and buffered data"},
      {"local-rsh", "local-rsh - a stand-in remote shell that runs a command on this machine"},
  };
  for (const auto& [program, name] : pages) {
    SCOPED_TRACE(program);
    RunOptions options = withTimeout(30000);
    options.setEnv["MANWIDTH"] = "200";
    options.setEnv["MAN_KEEP_FORMATTING"] = "";
    const RunResult r = runProgram(
        {"/usr/bin/man", "--warnings", "-P", "cat", "-l", prefix_.file("share/man/man1/" + program + ".1.gz")}, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n       " + name + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(program + " " ZEV_PROJECT_VERSION), std::string::npos) << r.out;
  }
  // The options of the help are the page's.
  const RunResult host = runProgram({"/usr/bin/man", "-P", "cat", "-l", prefix_.file("share/man/man1/channel-host.1.gz")},
                                    withTimeout(30000));
  EXPECT_NE(host.out.find("--list-devices"), std::string::npos) << host.out;
}

// The installed completion, read by bash-completion as a user's shell
// would: what it offers after the words typed.
TEST_F(InstalledTree, BashCompletesTheProgramsFromTheirHelp) {
  const std::string library = "/usr/share/bash-completion/bash_completion";
  if (access(library.c_str(), R_OK) != 0) GTEST_SKIP() << "bash-completion is missing (make deps-test installs it)";
  fs::create_directories(work_.file("stage"));
  testsupport::writeFile(work_.file("stage/walk.profile"), "fast\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"channel-host --pro", "--profile\n--probe\n"},
      {"channel-host --probe /dev/nonexistent --dofs", "--dofs\n"},
      {"channel-host --list", "--list-devices\n"},
      {"channel-host --profile stage/w", "stage/walk.profile\n"},
      {"channel-host --dofs 6 --csv --jso", "--jsonl\n"},
      {"take-tool su", "summary\n"},
      {"take-tool csv walk --wi", "--wide\n"},
      {"tracker-sim --fault sh", "short-header\nshort-word\n"},
      {"tracker-sim --rep", "--replay\n"},
  };
  // $1 the prefix, $2 the line typed; the program's completion function
  // called as bash calls it, its offers one a line.
  testsupport::writeFile(work_.file("complete.sh"),
                         "source " + library + "\n"
                         "program=${2%% *}\n"
                         "source \"$1/" + kCompletionDir + "$program\"\n"
                         "read -ra COMP_WORDS <<<\"$2\"\n"
                         "COMP_LINE=$2 COMP_POINT=${#2} COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                         "function=$(complete -p \"$program\" | sed 's/.*-F \\([^ ]*\\).*/\\1/')\n"
                         "\"$function\" \"$program\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\" "
                         "2>/dev/null\n"
                         "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  for (const auto& [line, offered] : cases) {
    SCOPED_TRACE(line);
    const RunResult r = runInstalled("bash complete.sh " + prefix_.path() + " '" + line + "'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, offered);
  }
}

bool present(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

TEST(DebianPackage, HoldsTheInstalledFilesAndRunsUnpacked) {
  for (const std::string& tool : {std::string(ZEV_CPACK_COMMAND), std::string("/usr/bin/dpkg-deb"),
                                 std::string("/usr/bin/dpkg-shlibdeps"), std::string("/usr/bin/file")}) {
    if (!present(tool)) GTEST_SKIP() << tool << " is missing (make deps-test installs dpkg-dev and file)";
  }
  TempDir out;
  const RunResult pack = runProgram(
      {ZEV_CPACK_COMMAND, "--config", std::string(ZEV_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path()},
      withTimeout(120000));
  ASSERT_EQ(pack.exitCode, 0) << pack.out << pack.err;
  const RunResult arch = runProgram({"/usr/bin/dpkg", "--print-architecture"}, withTimeout(10000));
  ASSERT_EQ(arch.exitCode, 0);
  const std::string deb = out.file("tracker-driver_" ZEV_PROJECT_VERSION "_" + arch.out.substr(0, arch.out.find('\n')) +
                                   ".deb");
  ASSERT_TRUE(fs::exists(deb)) << pack.out;

  const RunResult fields =
      runProgram({"/usr/bin/dpkg-deb", "-f", deb, "Package", "Version", "Section", "Priority"}, withTimeout(10000));
  EXPECT_EQ(fields.out, "Package: tracker-driver\nVersion: " ZEV_PROJECT_VERSION "\nSection: graphics\nPriority: optional\n");
  const RunResult depends = runProgram({"/usr/bin/dpkg-deb", "-f", deb, "Depends"}, withTimeout(10000));
  // A sanitizer build adds its runtime libraries to these.
  EXPECT_NE(depends.out.find("libc6 (>= "), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("libstdc++6 (>= "), std::string::npos) << depends.out;
  const RunResult maintainer = runProgram({"/usr/bin/dpkg-deb", "-f", deb, "Maintainer"}, withTimeout(10000));
  EXPECT_NE(maintainer.out.find(" <"), std::string::npos) << maintainer.out;

  // The regular files of the listing, as "./usr/PATH" at the end of each line.
  const RunResult listing = runProgram({"/usr/bin/dpkg-deb", "-c", deb}, withTimeout(10000));
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  std::set<std::string> packed;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("-")) packed.insert(line.substr(line.find("./usr/") + 6));
  }
  EXPECT_EQ(packed, expectedFiles());

  TempDir root;
  ASSERT_EQ(runProgram({"/usr/bin/dpkg", "-x", deb, root.path()}, withTimeout(30000)).exitCode, 0);
  RunOptions options = withTimeout(30000);
  options.setEnv["PATH"] = root.file("usr/bin") + ":/usr/bin:/bin";
  options.workDir = root.path();
  expectDriverFindsItsDescription(runProgram({"/bin/bash", "-c", kDriverThroughPath}, options));
  EXPECT_EQ(runProgram({"/bin/bash", "-c", "channel-host --version && tracker-sim --version && take-tool --version"},
                       options)
                .out,
            versionLines());
}

}  // namespace
