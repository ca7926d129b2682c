// The READMEs' examples (the project's and the tools'), run as written from the project root:
// every command of its example blocks has a check here (its exit code and
// a line it must print), so an example that stops working, or a new one
// without a check, fails. The examples keep their files in the reader's own
// scratch folder ("scratch=$(mktemp -d)", here made in the test's folder) and
// a port the reader picks ("port=..."), here one that is free now; the
// reader's tracker ("device=/dev/ttyUSB0") is here a simulator, a fresh one
// for each command that names it. A fixed /tmp path, which every user of a
// machine would share, fails the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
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
// the build or set a variable for the ones after it (a synopsis, a file
// listing, a transcript from other machines whose lines begin with the
// machine's prompt, "studio$ ") is no example.
// A block whose first line begins with the prompt "$ " is a transcript:
// its commands are the prompt's lines, the others what they print.
std::vector<std::string> readmeCommands(const std::string& readme) {
  std::ifstream in(std::string(ZEV_SOURCE_DIR) + "/" + readme);
  std::vector<std::string> commands;
  std::vector<std::string> block;
  bool inBlock = false;
  bool transcript = false;
  std::string line;
  std::string pending;
  const std::regex runnable("^(([A-Z0-9_]+=[^ ]+ )*(build/bin/|mkdir |blender )|[a-z_]+=)");
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (inBlock && !block.empty() && std::regex_search(block.front(), runnable)) {
        commands.insert(commands.end(), block.begin(), block.end());
      }
      block.clear();
      inBlock = !inBlock;
      transcript = false;
      continue;
    }
    if (!inBlock || line.empty() || line[0] == '#') continue;
    if (line.rfind("$ ", 0) == 0) {
      transcript = transcript || block.empty();
      line.erase(0, 2);
    } else if (transcript) {
      continue;
    }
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
  Set,        // "name=value": sets a shell variable for the commands after it
  Run,        // runs to its end
  Interrupt,  // runs until Ctrl+C: SIGINT once `ready` is on its stdout
  InterruptAfterStderr,  // the same, `ready` on its stdout or stderr; `ready` comes after `key`,
                         // as a line due after the signal may never come
  Device,     // "... &": left running; its first line on stdout is `ready`
};

struct Check {
  Kind kind;
  std::string ready;   // Interrupt and Device: what shows it is running
  std::string stdinText;
  int exitCode;        // -1: ended by SIGINT
  std::string key;     // a line it prints (stdout or stderr), or a file it makes ("file:PATH");
                       // Set: "dir" for a folder the line makes, "port" for a port, "device" for a tracker
  bool blender = false;  // runs Blender: skipped, with a line, where it is not installed
  bool display = false;  // opens windows: under a virtual display (xvfb-run), skipped without one
};

bool installed(const char* path) { return access(path, X_OK) == 0; }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A TCP port that nothing on this machine listens on now.
int freeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// The variables set so far, as the shell expands "$name" in a check.
std::string expand(std::string text, const std::map<std::string, std::string>& variables) {
  for (const auto& [name, value] : variables) text = replaceAll(text, "$" + name, value);
  return text;
}

// "A=1 B=2 prog args" as "A=1 B=2 exec prog args": the shell becomes the
// program, so a signal sent to it reaches the program.
std::string execForm(const std::string& command) {
  std::smatch m;
  std::regex_search(command, m, std::regex("^([A-Z0-9_]+=[^ ]+ )*"));
  return m.str() + "exec " + command.substr(static_cast<size_t>(m.length()));
}

// Runs every example of the README (a path from the project root) in a
// folder of the test's, which holds the build and the sources' tools/ as
// the project root does; each command must have its check. The variables
// the examples set go to *variables, with the values they stand for here.
void runExamples(const std::string& readme, const std::map<std::string, Check>& checks,
                 std::map<std::string, std::string>* variables);

TEST(ReadmeExamples, EveryExampleRunsAsWritten) {
  const std::map<std::string, Check> checks = {
      {"scratch=$(mktemp -d)", {Kind::Set, "", "", 0, "dir"}},
      {"build/bin/channel-host --sim --names x,y,z,angle1,angle2,angle3 build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host summary\n"}},
      {"build/bin/channel-host --sim --web 0 --names x,y,z,angle1,angle2,angle3 build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host: live view on http://127.0.0.1:"}},
      // Nothing listens on those ports here: the outputs count what was refused.
      {"build/bin/channel-host --sim --scale 0.0125 --osc 127.0.0.1:9000 --osc localhost:39539,vmc build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "  osc localhost:39539 vmc: sent "}},
      {"build/bin/channel-host --sim --scale 0.0125 --recentre --osc localhost:39539,vmc,smooth=1.0/0.007 --udp "
       "127.0.0.1:4242,smooth=1.0/0.007 build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "  recentre          : 1 change, the last set at cycle 1 ("}},
      {"build/bin/channel-host --sim --udp 127.0.0.1:4242 build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "  udp 127.0.0.1:4242: sent "}},
      {"mkdir -p \"$scratch/takes/walk.0001\"", {Kind::Run, "", "", 0, "file:$scratch/takes/walk.0001"}},
      {"build/bin/channel-host --sim --script \"run 1s; take-start walk 1 ascii 3s; take-stop 5; exit\" "
       "  build/bin/tracker -record \"$scratch/takes/walk.0000/walk\"",
       {Kind::Run, "", "", 0, "  take walk 1       : $scratch/takes/walk.0001/walk: "}},
      {"build/bin/take-tool summary \"$scratch/takes/walk.0001/walk\"",
       {Kind::Run, "", "", 0, "type:        take, OV_TAKE_FILE_ASCII, version 1.10\n"}},
      {"build/bin/take-tool plot \"$scratch/takes/walk.0001/walk\" \"$scratch/walk.svg\"",
       {Kind::Run, "", "", 0, "file:$scratch/walk.svg"}},
      {"build/bin/take-tool bvh \"$scratch/takes/walk.0001/walk\" \"$scratch/walk.bvh\"",
       {Kind::Run, "", "", 0, " frames of DOFs 0,1,2,3,4,5 in $scratch/walk.bvh (BVH, Frame Time 0.01"}},
      {"build/bin/take-tool gltf \"$scratch/takes/walk.0001/walk\" \"$scratch/walk.gltf\" --scale 0.01",
       {Kind::Run, "", "", 0, " frames of DOFs 0,1,2,3,4,5 in $scratch/walk.gltf (glTF, "}},
      // Blender on a desktop, left open; and without a display, the scene saved.
      {"blender --python tools/take-tool/blender_import.py -- \"$scratch/walk.bvh\" \"$scratch/walk.gltf\"",
       {Kind::Interrupt, "blender_import.py: 2 file(s), frames 1 to ", "", 0, "blender_import.py", true, true}},
      {"blender -b --python-exit-code 1 --python tools/take-tool/blender_import.py -- \"$scratch/walk.bvh\" \"$scratch/walk.gltf\" "
       "--save \"$scratch/walk.blend\"",
       {Kind::Run, "", "", 0, "file:$scratch/walk.blend", true}},
      {"build/bin/channel-host --sim --buffered all --buffer-file \"$scratch/buffered.txt\" "
       "  --script \"run 1s; buffer 1s; stop 10; buffer 1s; flush; exit\" build/bin/tracker",
       {Kind::Run, "", "", 0, "  flush, driver 0   : $scratch/buffered.txt: "}},
      {"build/bin/take-tool summary \"$scratch/buffered.txt\"", {Kind::Run, "", "", 0, "type:        buffered data\n"}},
      {"build/bin/tracker-sim --link \"$scratch/tracker0\" &", {Kind::Device, "/dev/", "", 0, ""}},
      // Return steps a cycle: three of them, then Ctrl+C, which ends TEST at once.
      {"OV_COM1=\"$scratch/tracker0\" build/bin/tracker -OV_RUN -mode TEST",
       {Kind::Interrupt, "baud = 9600", "\n\n\n", -1, "General test mode\n"}},
      {"device=/dev/ttyUSB0", {Kind::Set, "", "", 0, "device"}},
      {"ls -l \"$device\"", {Kind::Run, "", "", 0, "tracker-line"}},
      {"OV_COM1=\"$device\" build/bin/tracker -OV_RUN -mode TEST",
       {Kind::InterruptAfterStderr, "ZEV_driverSendData", "\n\n\n", -1, "ZEV_driverSetDofValue : (5, "}},
      {"OV_COM1=\"$device\" build/bin/channel-host --names x,y,z,angle1,angle2,angle3 build/bin/tracker",
       {Kind::Interrupt, "  input   angle3\n", "", 0, "        1  input   angle3\n"}},
      {"port=26100", {Kind::Set, "", "", 0, "port"}},
      {"build/bin/tracker-sim --link \"$scratch/tracker1\" &", {Kind::Device, "/dev/", "", 0, ""}},
      {"OV_COM1=\"$scratch/tracker1\" build/bin/tracker -OV_RUN -mode BROADCAST \"$port\" &",
       {Kind::Device, "Before Init", "", 0, ""}},
      {"build/bin/channel-host --script \"run 2s; exit\" build/bin/tracker -mode LISTEN localhost \"$port\"",
       {Kind::Run, "", "", 0, "Listen to localhost on port $port\n"}},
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
      {"touch \"$scratch/not-a-line\"", {Kind::Run, "", "", 0, "file:$scratch/not-a-line"}},
      {"OV_COM1=\"$scratch/not-a-line\" build/bin/channel-host build/bin/tracker",
       {Kind::Run, "", "", 1, "GetCommState() failed\nCouldn't open port\n"}},
      {"build/bin/channel-host --sim=\"--fault none\" --script \"run 3; exit\" build/bin/tracker",
       {Kind::Run, "", "", 6, "Error Reading port\n"}},
      {"build/bin/channel-host --sim --script \"run 1s; take-start walk 2 ascii 3; take-stop 5; exit\" "
       "  build/bin/tracker -record \"$scratch/takes/walk.0000/walk\"",
       {Kind::Run, "", "", 5,
        "channel-host: take walk 2: $scratch/takes/walk.0002/walk: not written (the folder "
        "$scratch/takes/walk.0002 does not exist)\n"}},
  };
  std::map<std::string, std::string> variables;
  runExamples("README.md", checks, &variables);
  // Every variable the examples use was set by one of them.
  EXPECT_EQ(variables.count("scratch"), 1u);
  EXPECT_EQ(variables.count("port"), 1u);
  EXPECT_EQ(variables.count("device"), 1u);
}

TEST(ReadmeExamples, TakeToolExamplesRunAsWritten) {
  const std::string take = "\"$scratch/takes/walk.0001/walk\"";
  const std::string cut = "\"$scratch/takes/walk.cut\"";
  const std::map<std::string, Check> checks = {
      {"scratch=$(mktemp -d)", {Kind::Set, "", "", 0, "dir"}},
      {"mkdir -p \"$scratch/takes/walk.0001\"", {Kind::Run, "", "", 0, "file:$scratch/takes/walk.0001"}},
      {"build/bin/channel-host --sim --script \"run 1s; take-start walk 1 ascii 3s; take-stop 5; exit\" "
       "  build/bin/tracker -record \"$scratch/takes/walk.0000/walk\"",
       {Kind::Run, "", "", 0, "  take walk 1       : $scratch/takes/walk.0001/walk: "}},
      {"build/bin/channel-host --sim --buffered all --buffer-file \"$scratch/buffered.txt\" "
       "  --script \"run 1s; buffer 1s; stop 10; buffer 1s; flush; exit\" build/bin/tracker",
       {Kind::Run, "", "", 0, "  flush, driver 0   : $scratch/buffered.txt: "}},
      {"build/bin/take-tool validate " + take + " \"$scratch/buffered.txt\"",
       {Kind::Run, "", "", 0, "$scratch/takes/walk.0001/walk: ok\n$scratch/buffered.txt: ok\n"}},
      {"head -c 3000 " + take + " > " + cut, {Kind::Run, "", "", 0, "file:$scratch/takes/walk.cut"}},
      {"build/bin/take-tool validate " + cut,
       // Where the cut falls depends on the header's length (the user's name, the dates).
       {Kind::Run, "", "", 1, ": file ends in the middle of a line (truncated)\n"}},
      {"build/bin/take-tool summary " + cut,
       {Kind::Run, "", "", 1, "take-tool: $scratch/takes/walk.cut is a take cut short or damaged after its header; "}},
      {"build/bin/take-tool summary " + take, {Kind::Run, "", "", 0, "type:        take, OV_TAKE_FILE_ASCII, version 1.10\n"}},
      {"build/bin/take-tool csv " + take + " --wide -o \"$scratch/walk.csv\"", {Kind::Run, "", "", 0, "file:$scratch/walk.csv"}},
      {"build/bin/take-tool plot " + take + " \"$scratch/walk.svg\"", {Kind::Run, "", "", 0, "file:$scratch/walk.svg"}},
      {"build/bin/take-tool bvh " + take + " \"$scratch/walk.bvh\"",
       {Kind::Run, "", "", 0, " frames of DOFs 0,1,2,3,4,5 in $scratch/walk.bvh (BVH, Frame Time 0.01"}},
      {"build/bin/take-tool gltf " + take + " \"$scratch/walk.gltf\" --scale 0.01",
       {Kind::Run, "", "", 0, " frames of DOFs 0,1,2,3,4,5 in $scratch/walk.gltf (glTF, "}},
      {"build/bin/take-tool recover " + cut + " \"$scratch/takes/walk.closed\"",
       {Kind::Run, "", "", 0, " whole samples in $scratch/takes/walk.closed; the damage begins at line "}},
      {"build/bin/take-tool validate \"$scratch/takes/walk.closed\"",
       {Kind::Run, "", "", 0, "$scratch/takes/walk.closed: ok\n"}},
  };
  std::map<std::string, std::string> variables;
  runExamples("tools/take-tool/README.md", checks, &variables);
  EXPECT_EQ(variables.count("scratch"), 1u);
}

TEST(ReadmeExamples, TrackerSimExamplesRunAsWritten) {
  const std::map<std::string, Check> checks = {
      {"scratch=$(mktemp -d)", {Kind::Set, "", "", 0, "dir"}},
      {"build/bin/tracker-sim --link \"$scratch/tracker0\" &", {Kind::Device, "/dev/", "", 0, ""}},
      {"OV_COM1=\"$scratch/tracker0\" build/bin/tracker -OV_RUN -mode TEST",
       {Kind::Interrupt, "baud = 9600", "\n\n\n", -1, "General test mode\n"}},
      {"build/bin/channel-host --sim=\"--replay tools/tracker-sim/examples/words.txt\" build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host summary\n"}},
      // Interrupted well before the 300th poll: the plugging is the sim test's.
      {"build/bin/channel-host --sim=\"--fault unplug@300 --away 3000 --link $scratch/tracker-unplug\" build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host summary\n"}},
      {"mkdir -p \"$scratch/takes/walk.0001\"", {Kind::Run, "", "", 0, "file:$scratch/takes/walk.0001"}},
      {"build/bin/channel-host --sim --script \"run 1s; take-start walk 1 binary 3s; take-stop 5; exit\" "
       "  build/bin/tracker -record \"$scratch/takes/walk.0000/walk\"",
       {Kind::Run, "", "", 0, "  take walk 1       : $scratch/takes/walk.0001/walk: "}},
      {"build/bin/channel-host --sim=\"--replay $scratch/takes/walk.0001/walk\" build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host summary\n"}},
  };
  std::map<std::string, std::string> variables;
  runExamples("tools/tracker-sim/README.md", checks, &variables);
  EXPECT_EQ(variables.count("scratch"), 1u);
}

TEST(ReadmeExamples, ChannelHostExamplesRunAsWritten) {
  const std::map<std::string, Check> checks = {
      {"build/bin/channel-host --sim --names x,y,z,angle1,angle2,angle3 build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host summary\n"}},
      {"build/bin/channel-host --sim --jsonl --script \"run 2s; idle 10; run 1s; exit\" build/bin/tracker",
       {Kind::Run, "", "", 0, "{\"cycle\":1,\"command\":\"run\","}},
      {"scratch=$(mktemp -d)", {Kind::Set, "", "", 0, "dir"}},
      {"mkdir -p \"$scratch/takes/walk.0001\"", {Kind::Run, "", "", 0, "file:$scratch/takes/walk.0001"}},
      {"build/bin/channel-host --sim --script \"run 1s; take-start walk 1 binary 3s; take-stop 5; exit\" "
       "  build/bin/tracker -record \"$scratch/takes/walk.0000/walk\"",
       {Kind::Run, "", "", 0, "  take walk 1       : $scratch/takes/walk.0001/walk: "}},
      {"build/bin/channel-host --sim=\"--replay tools/tracker-sim/examples/words.txt --pace\" build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host summary\n"}},
      {"build/bin/channel-host --profile tools/demo.profile --drivers 2 --script \"run 1s; exit\" build/bin/tracker",
       {Kind::Run, "", "", 0, "  values, driver 1  : "}},
      // A device and its verdict, or that there is none: "no serial devices here: ...".
      {"build/bin/channel-host --list-devices", {Kind::Run, "", "", 0, ": "}},
      {"port=8080", {Kind::Set, "", "", 0, "port"}},
      {"build/bin/channel-host --sim --web \"$port\" --names x,y,z,angle1,angle2,angle3 build/bin/tracker",
       {Kind::Interrupt, "cycle 1 ", "", 0, "channel-host: live view on http://127.0.0.1:$port/"}},
  };
  std::map<std::string, std::string> variables;
  runExamples("tools/channel-host/README.md", checks, &variables);
  EXPECT_EQ(variables.count("scratch"), 1u);
  EXPECT_EQ(variables.count("port"), 1u);
}

void runExamples(const std::string& readme, const std::map<std::string, Check>& checks,
                 std::map<std::string, std::string>* set) {
  std::map<std::string, std::string>& variables = *set;
  testsupport::TempDir dir;
  // The examples name build/bin/... and tools/...: the test folder's are this build's and the sources'.
  std::filesystem::create_directory_symlink(std::filesystem::path(ZEV_BIN_DIR).parent_path(), dir.file("build"));
  std::filesystem::create_directory_symlink(std::string(ZEV_SOURCE_DIR) + "/tools", dir.file("tools"));
  const std::string t = dir.path();
  const std::vector<std::string> commands = readmeCommands(readme);
  ASSERT_FALSE(commands.empty()) << readme;
  std::vector<std::unique_ptr<testsupport::Background>> devices;
  // The tracker "$device" names: a simulator at a link in the test's folder,
  // plugged in afresh for each command, as a simulator ends with its driver.
  const std::string trackerLine = dir.file("tracker-line");
  std::unique_ptr<testsupport::Background> tracker;
  const auto plugTracker = [&] {
    if (tracker) {
      tracker->signal(SIGTERM);
      EXPECT_EQ(tracker->wait(10000).exitCode, 0);
    }
    tracker = std::make_unique<testsupport::Background>(
        std::vector<std::string>{std::string(ZEV_BIN_DIR) + "/tracker-sim", "--link", trackerLine});
    const std::optional<std::string> line = tracker->readLine(10000);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("/dev/", 0), 0u) << *line;
  };
  testsupport::RunOptions options;
  options.workDir = t;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(command.find("/tmp/"), std::string::npos)
        << "a fixed /tmp path is shared by every user of the machine: use \"$scratch/...\"";
    const auto found = checks.find(command);
    ASSERT_NE(found, checks.end()) << "a README example without a check";
    const Check& c = found->second;
    if (c.blender && !installed("/usr/bin/blender")) {
      std::cout << "skipped: Blender is not installed (make deps installs it when it can)\n";
      continue;
    }
    const bool virtualDisplay = c.display && std::getenv("DISPLAY") == nullptr;
    if (virtualDisplay && !installed("/usr/bin/xvfb-run")) {
      std::cout << "skipped: no display and no xvfb-run for the desktop command\n";
      continue;
    }
    options.stdinText = c.stdinText;
    if (command.find("$device") != std::string::npos) plugTracker();
    testsupport::RunResult r;
    if (c.kind == Kind::Set) {
      // As written, then the value it set; mktemp makes its folder in the test's.
      const std::string name = command.substr(0, command.find('='));
      testsupport::RunOptions setOptions = options;
      setOptions.setEnv["TMPDIR"] = t;
      r = testsupport::runProgram({"/bin/bash", "-c", command + "; printf %s \"$" + name + "\""}, setOptions);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      if (c.key == "dir") {
        EXPECT_TRUE(std::filesystem::is_directory(r.out)) << r.out;
        EXPECT_EQ(r.out.rfind(t + "/", 0), 0u) << r.out;
      } else if (c.key == "device") {
        EXPECT_EQ(r.out.rfind("/dev/", 0), 0u) << r.out;
        r.out = trackerLine;
      } else {
        // The reader's pick, a port number; here one that is free now, as
        // other tests run beside this one.
        EXPECT_TRUE(std::regex_match(r.out, std::regex("[1-9][0-9]*"))) << r.out;
        r.out = std::to_string(freeTcpPort());
        ASSERT_NE(r.out, "0");
      }
      variables[name] = r.out;
      options.setEnv[name] = r.out;
      continue;
    }
    if (c.kind == Kind::Run) {
      r = testsupport::runProgram({"/bin/bash", "-c", command}, options);
    } else if (c.kind == Kind::Device) {
      devices.push_back(std::make_unique<testsupport::Background>(
          std::vector<std::string>{"/bin/bash", "-c", execForm(command.substr(0, command.rfind(" &")))}, options));
      const std::optional<std::string> line = devices.back()->readLine(10000);
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(line->rfind(c.ready, 0), 0u) << *line;
      continue;
    } else {
      const std::string both = c.kind == Kind::InterruptAfterStderr ? " 2>&1" : "";
      const std::string shown = virtualDisplay ? "exec xvfb-run -a bash -c '" + execForm(command) + "'" : execForm(command);
      testsupport::RunOptions shownOptions = options;
      shownOptions.ownGroup = c.display;
      testsupport::Background b({"/bin/bash", "-c", shown + both}, shownOptions);
      std::string seen;
      for (std::optional<std::string> line; seen.find(c.ready) == std::string::npos;) {
        line = b.readLine(c.display ? 60000 : 10000);
        ASSERT_TRUE(line.has_value()) << "never printed \"" << c.ready << "\":\n" << seen;
        seen += *line + "\n";
      }
      // A desktop program's window stays open until it is closed: once it
      // has done its work, Ctrl+C reaches its whole job (the virtual display
      // with it), and how it then ends is not its result.
      if (c.display) {
        b.signalGroup(SIGINT);
      } else {
        b.signal(SIGINT);
      }
      r = b.wait(20000);
      r.out = seen + r.out;
    }
    EXPECT_FALSE(r.timedOut);
    if (!c.display) {
      EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
      EXPECT_EQ(r.signal, c.exitCode == -1 ? SIGINT : 0);
    }
    const std::string key = expand(c.key, variables);
    if (key.rfind("file:", 0) == 0) {
      EXPECT_TRUE(std::filesystem::exists(key.substr(5))) << key;
    } else {
      EXPECT_NE((r.out + r.err).find(key), std::string::npos) << key << "\n" << r.out << r.err;
    }
  }
}

}  // namespace
