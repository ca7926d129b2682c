// The top-level README's examples, run as written from the project root:
// every command of its example blocks has a check here (its exit code and
// a line it must print), so an example that stops working, or a new one
// without a check, fails. Paths under /tmp/ are moved into a scratch folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

// The commands of the README's example blocks, continuation lines joined
// and comments removed; a block whose commands do not start a program of
// the build (a synopsis, a file listing, a transcript from other machines
// whose lines begin with the machine's prompt, "studio$ ") is no example.
std::vector<std::string> readmeCommands() {
  std::ifstream in(std::string(ZEV_SOURCE_DIR) + "/README.md");
  std::vector<std::string> commands;
  std::vector<std::string> block;
  bool inBlock = false;
  std::string line;
  std::string pending;
  const std::regex runnable("^([A-Z0-9_]+=[^ ]+ )*(build/bin/|mkdir )");
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (inBlock && !block.empty() && std::regex_search(block.front(), runnable)) {
        commands.insert(commands.end(), block.begin(), block.end());
      }
      block.clear();
      inBlock = !inBlock;
      continue;
    }
    if (!inBlock || line.empty() || line[0] == '#') continue;
    const size_t comment = line.find("  #");
    if (comment != std::string::npos) line.erase(comment);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    block.push_back(pending + line);
    pending.clear();
  }
  return commands;
}

enum class Kind {
  Run,        // runs to its end
  Interrupt,  // runs until Ctrl+C: SIGINT once `ready` is on its stdout
  Device,     // "... &": left running; its first line on stdout is `ready`
};

struct Check {
  Kind kind;
  std::string ready;   // Interrupt and Device: what shows it is running
  std::string stdinText;
  int exitCode;        // -1: ended by SIGINT
  std::string key;     // a line it prints (stdout or stderr), or a file it makes ("file:NAME")
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "A=1 B=2 prog args" as "A=1 B=2 exec prog args": the shell becomes the
// program, so a signal sent to it reaches the program.
std::string execForm(const std::string& command) {
  std::smatch m;
  std::regex_search(command, m, std::regex("^([A-Z0-9_]+=[^ ]+ )*"));
  return m.str() + "exec " + command.substr(static_cast<size_t>(m.length()));
}

TEST(ReadmeExamples, EveryExampleRunsAsWritten) {
  testsupport::TempDir dir;
  // The examples name build/bin/...: the scratch folder's build is this build.
  std::filesystem::create_directory_symlink(std::filesystem::path(ZEV_BIN_DIR).parent_path(), dir.file("build"));
  const std::string t = dir.path();
  const std::map<std::string, Check> checks = {
      {"build/bin/channel-host --sim --names x,y,z,angle1,angle2,angle3 build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host summary\n"}},
      {"build/bin/channel-host --sim --web 0 --names x,y,z,angle1,angle2,angle3 build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host: live view on http://127.0.0.1:"}},
      {"mkdir -p /tmp/takes/walk.0001", {Kind::Run, "", "", 0, ""}},
      {"build/bin/channel-host --sim --script \"run 1s; take-start walk 1 ascii 3s; take-stop 5; exit\" "
       "  build/bin/tracker -record /tmp/takes/walk.0000/walk",
       {Kind::Run, "", "", 0, "  take walk 1       : " + t + "/takes/walk.0001/walk: "}},
      {"build/bin/take-tool summary /tmp/takes/walk.0001/walk",
       {Kind::Run, "", "", 0, "type:        take, OV_TAKE_FILE_ASCII, version 1.10\n"}},
      {"build/bin/take-tool plot /tmp/takes/walk.0001/walk walk.svg", {Kind::Run, "", "", 0, "file:walk.svg"}},
      {"build/bin/take-tool bvh /tmp/takes/walk.0001/walk walk.bvh",
       {Kind::Run, "", "", 0, " frames of DOFs 0,1,2,3,4,5 in walk.bvh (BVH, Frame Time 0.01"}},
      {"build/bin/take-tool gltf /tmp/takes/walk.0001/walk walk.gltf --scale 0.01",
       {Kind::Run, "", "", 0, " frames of DOFs 0,1,2,3,4,5 in walk.gltf (glTF, "}},
      {"build/bin/channel-host --sim --buffered all --buffer-file /tmp/buffered.txt "
       "  --script \"run 1s; buffer 1s; stop 10; buffer 1s; flush; exit\" build/bin/tracker",
       {Kind::Run, "", "", 0, "  flush, driver 0   : " + t + "/buffered.txt: "}},
      {"build/bin/take-tool summary /tmp/buffered.txt", {Kind::Run, "", "", 0, "type:        buffered data\n"}},
      {"build/bin/tracker-sim --link /tmp/tracker0 &", {Kind::Device, "/dev/", "", 0, ""}},
      // Return steps a cycle: three of them, then Ctrl+C, which ends TEST at once.
      {"OV_COM1=/tmp/tracker0 build/bin/tracker -OV_RUN -mode TEST",
       {Kind::Interrupt, "baud = 9600", "\n\n\n", -1, "General test mode\n"}},
      {"build/bin/tracker-sim --link /tmp/tracker1 &", {Kind::Device, "/dev/", "", 0, ""}},
      {"OV_COM1=/tmp/tracker1 build/bin/tracker -OV_RUN -mode BROADCAST 26100 &",
       {Kind::Device, "Before Init", "", 0, ""}},
      {"build/bin/channel-host --script \"run 2s; exit\" build/bin/tracker -mode LISTEN localhost 26100",
       {Kind::Run, "", "", 0, "Listen to localhost on port 26100\n"}},
      {"build/bin/tracker -h",
       {Kind::Run, "", "", 1, "This executable cannot normally be run as a standalone program."}},
      {"build/bin/tracker -OV_RUN -h", {Kind::Run, "", "", 0, "Usage : "}},
      {"build/bin/tracker -OV_RUN", {Kind::Run, "", "", 1, "ZEV_driverInit: getenv failed\n"}},
      // The remote driver on one machine: the server under the host, its
      // device half through the stand-in remote shell.
      {"OV_DRIVER_RSH=build/bin/local-rsh build/bin/channel-host --sim build/bin/tracker "
       "  -mode LOCAL_SERVER localhost 2000 DRIVER_NO_CUS_FILE tcp build/bin/ tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host summary\n"}},
      {"OV_COM1=/dev/nonexistent build/bin/channel-host build/bin/tracker",
       {Kind::Run, "", "", 1, "device /dev/nonexistent doesn't exist\nCouldn't open port\n"}},
  };
  const std::vector<std::string> commands = readmeCommands();
  ASSERT_FALSE(commands.empty());
  std::vector<std::unique_ptr<testsupport::Background>> devices;
  testsupport::RunOptions options;
  options.workDir = t;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const auto found = checks.find(command);
    ASSERT_NE(found, checks.end()) << "a README example without a check";
    const Check& c = found->second;
    const std::string shell = replaceAll(command, "/tmp/", t + "/");
    options.stdinText = c.stdinText;
    testsupport::RunResult r;
    if (c.kind == Kind::Run) {
      r = testsupport::runProgram({"/bin/bash", "-c", shell}, options);
    } else if (c.kind == Kind::Device) {
      devices.push_back(std::make_unique<testsupport::Background>(
          std::vector<std::string>{"/bin/bash", "-c", execForm(shell.substr(0, shell.rfind(" &")))}, options));
      const std::optional<std::string> line = devices.back()->readLine(10000);
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(line->rfind(c.ready, 0), 0u) << *line;
      continue;
    } else {
      testsupport::Background b({"/bin/bash", "-c", execForm(shell)}, options);
      std::string seen;
      for (std::optional<std::string> line; seen.find(c.ready) == std::string::npos;) {
        line = b.readLine(10000);
        ASSERT_TRUE(line.has_value()) << "never printed \"" << c.ready << "\":\n" << seen;
        seen += *line + "\n";
      }
      b.signal(SIGINT);
      r = b.wait(20000);
      r.out = seen + r.out;
    }
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.signal, c.exitCode == -1 ? SIGINT : 0);
    if (c.key.rfind("file:", 0) == 0) {
      EXPECT_TRUE(std::filesystem::exists(dir.file(c.key.substr(5))));
    } else {
      EXPECT_NE((r.out + r.err).find(c.key), std::string::npos) << r.out << r.err;
    }
  }
}

}  // namespace
