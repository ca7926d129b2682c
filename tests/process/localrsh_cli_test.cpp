// local-rsh, the stand-in remote shell: the command's words arrive as they
// were given, the command's exit code comes back, and any machine that is not
// this one is refused before anything runs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

using testsupport::Background;
using testsupport::binPath;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

using Words = std::vector<std::string>;

// Puts the program's path ahead of the given words, one vector entry per word, so a test writes
// its words without shell quoting.
RunResult localRsh(const Words& args, const RunOptions& options = {}) {
  Words argv = {binPath("local-rsh")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProgram(argv, options);
}

// The buffer starts zeroed and the call is told it is one byte shorter, so a name cut to fit still
// ends in a zero. If the call fails, the empty string comes back, which
// AcceptsThisMachineByEveryName checks for.
std::string hostName() {
  char buffer[256] = {};
  gethostname(buffer, sizeof buffer - 1);
  return buffer;
}

std::string upperCase(std::string text) {
  // toupper is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Checks the -h text and returns it, since BadCommandLinesGiveUsageAndStatusTwo expects the same
// text after each message. The checks are EXPECT because gtest's ASSERT macros need a function
// that returns void.
std::string usageText() {
  const RunResult help = localRsh({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("usage: local-rsh [-l USER] [-n] MACHINE")) << help.out;
  return help.out;
}

TEST(LocalRsh, WordsArriveLiterally) {
  const Words words = {"a b", "\"double\"", "'single'", "$HOME", "${X}", ";", "&&", "*", "`id`", "", "-n", "-l", "x"};
  // printf repeats its format for each remaining word, so every word gets its own bracketed line.
  // A shell in between would split "a b" into two lines and drop the empty word, which must show
  // as []. The trailing -n and -l must reach printf rather than be taken as local-rsh's own
  // options.
  Words args = {"localhost", "printf", "[%s]\\n"};
  args.insert(args.end(), words.begin(), words.end());
  const RunResult r = localRsh(args);
  std::string expected;
  for (const std::string& w : words) expected += "[" + w + "]\n";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// The command line the kit builds: machine, user option, blanks, command.
TEST(LocalRsh, TakesTheKitsCommandLine) {
  RunOptions options;
  // USER is fixed so that -l tracker names the calling user whoever runs the test; any other name
  // is refused.
  options.setEnv["USER"] = "tracker";
  const RunResult r = localRsh({"localhost", "-l", "tracker", "printf", "%s,", "-OV_RUN", "-mode", "REMOTE_CLIENT",
                                "here", "4242", "tcp"},
                               options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "-OV_RUN,-mode,REMOTE_CLIENT,here,4242,tcp,");
  // Options may stand on both sides of the machine, and -n may be repeated. The -- ends them and
  // is not part of the command, so printf is what runs.
  const RunResult before = localRsh({"-n", "-l", "tracker", "localhost", "-n", "--", "printf", "ok"}, options);
  EXPECT_EQ(before.exitCode, 0) << before.err;
  EXPECT_EQ(before.out, "ok");
}

TEST(LocalRsh, PassesTheExitCodeThrough) {
  struct Case {
    std::string script;
    int exitCode;
  };
  // 255 is also local-rsh's own code for a refusal, so the empty error text is what shows that it
  // came from the command. In the kill cases $$ is the shell itself, which dies by the signal:
  // KILL is 9, giving 137, and TERM is 15, giving 143.
  for (const Case& c : std::vector<Case>{{"exit 0", 0}, {"exit 3", 3}, {"exit 254", 254}, {"exit 255", 255},
                                         {"kill -KILL $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}}) {
    const RunResult r = localRsh({"localhost", "sh", "-c", c.script});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.script;
  }
}

TEST(LocalRsh, AcceptsThisMachineByEveryName) {
  const std::string host = hostName();
  ASSERT_FALSE(host.empty());
  // Letter case does not matter, any valid 127.x.x.x address counts as this machine, and the
  // host's name may be followed by a domain.
  for (const std::string& machine :
       Words{"localhost", "LocalHost", "localhost.localdomain", "127.0.0.1", "127.1.2.3", "::1", host,
             upperCase(host), host + ".example.org"}) {
    const RunResult r = localRsh({machine, "printf", "ran"});
    EXPECT_EQ(r.exitCode, 0) << machine << ": " << r.err;
    EXPECT_EQ(r.out, "ran") << machine;
  }
}

TEST(LocalRsh, RefusesAnotherMachineBeforeRunningAnything) {
  TempDir dir;
  const std::string host = hostName();
  const std::string marker = dir.file("ran");
  // Near misses: a host name with one letter more at either end catches a comparison by prefix or
  // suffix alone, 127.0.0.1.5 has a part too many, and 256 is above the largest value a part can
  // have.
  for (const std::string& machine :
       Words{"192.0.2.77", "elsewhere.invalid", host + "x", "x" + host, "localhostx", "127.0.0.1.5", "128.0.0.1",
             "127.0.0.256", "::2"}) {
    // The marker file exists only if the command ran. All cases share it, so one that ran would
    // make the later checks fail as well.
    const RunResult r = localRsh({machine, "touch", marker});
    EXPECT_EQ(r.exitCode, 255) << machine;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "local-rsh: refusing machine " + machine + ": it is not this machine (" + host +
                         "); commands run only on this machine\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << machine;
  }
}

TEST(LocalRsh, BadCommandLinesGiveUsageAndStatusTwo) {
  const std::string usage = usageText();
  struct Case {
    Words args;
    std::string message;
  };
  // In the last case both the user name and the command are absent, and the option's complaint is
  // the one expected.
  for (const Case& c : std::vector<Case>{{{}, "no machine given"},
                                         {{"-n"}, "no machine given"},
                                         {{"localhost"}, "no command given for localhost"},
                                         {{"localhost", "-n"}, "no command given for localhost"},
                                         {{"-x", "localhost", "true"}, "unknown option -x"},
                                         {{"localhost", "-t", "true"}, "unknown option -t"},
                                         {{"localhost", "-l"}, "option -l needs a user name"}}) {
    const RunResult r = localRsh(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "local-rsh: " + c.message + "\n" + usage);
  }
}

TEST(LocalRsh, NullInputOnlyWithDashN) {
  RunOptions options;
  options.stdinText = "typed\n";
  const RunResult plain = localRsh({"localhost", "cat"}, options);
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out, "typed\n");
  // cat copies its input until it ends. With -n it must find the end at once, so it still succeeds
  // but prints nothing, although text was supplied.
  const RunResult nulled = localRsh({"localhost", "-n", "cat"}, options);
  EXPECT_EQ(nulled.exitCode, 0) << nulled.err;
  EXPECT_EQ(nulled.out, "");
}

TEST(LocalRsh, RunsOnlyAsTheCallingUser) {
  RunOptions me;
  me.setEnv["USER"] = "tracker";
  const RunResult other = localRsh({"localhost", "-l", "someone", "true"}, me);
  EXPECT_EQ(other.exitCode, 255);
  EXPECT_EQ(other.err, "local-rsh: cannot run as user someone: commands run as the calling user tracker\n");
  // Without USER, the name in LOGNAME decides who is calling.
  RunOptions byLogName;
  byLogName.unsetEnv = {"USER"};
  byLogName.setEnv["LOGNAME"] = "tracker";
  EXPECT_EQ(localRsh({"localhost", "-l", "tracker", "true"}, byLogName).exitCode, 0);
  RunOptions unknown;
  unknown.unsetEnv = {"USER", "LOGNAME"};
  const RunResult r = localRsh({"localhost", "-l", "tracker", "true"}, unknown);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.err, "local-rsh: cannot run as user tracker: the calling user is unknown (USER is not set)\n");
  // With no -l there is no name to compare, so an unknown calling user does not stop the command.
  EXPECT_EQ(localRsh({"localhost", "true"}, unknown).exitCode, 0);
}

TEST(LocalRsh, ACommandThatCannotStart) {
  TempDir dir;
  const std::string plainFile = dir.file("not-a-program");
  testsupport::writeFile(plainFile, "data\n");
  // With no execute bit set for anyone, starting the file is denied even to root.
  chmod(plainFile.c_str(), 0600);
  struct Case {
    std::string command;
    int exitCode;
    std::string reason;
  };
  // As in shells, 127 means the command was not found and 126 that it was found but could not be
  // run. One missing command is given as a path, the other as a bare name.
  for (const Case& c : std::vector<Case>{{dir.file("missing"), 127, "No such file or directory"},
                                         {"no-such-program-anywhere", 127, "No such file or directory"},
                                         {plainFile, 126, "Permission denied"}}) {
    const RunResult r = localRsh({"localhost", c.command, "arg"});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
    EXPECT_EQ(r.err, "local-rsh: cannot start " + c.command + ": " + c.reason + "\n");
  }
}

TEST(LocalRsh, AStopIsPassedOnToTheCommand) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // exec puts sleep in the shell's place, so no child of the shell is left behind. Its 60
    // seconds outlast the 20 second wait, so the command cannot pass by ending on its own.
    Background rsh({binPath("local-rsh"), "localhost", "sh", "-c", "echo started; exec sleep 60"});
    // The line shows that the command is running; a signal sent earlier could arrive before there
    // was anything to pass it on to.
    ASSERT_EQ(rsh.readLine(20000), "started");
    rsh.signal(sig);
    const RunResult r = rsh.wait(20000);
    EXPECT_FALSE(r.timedOut) << sig;
    // Whichever signal local-rsh gets, the command ends by SIGTERM: SIGINT too gives 128 + 15 =
    // 143, not 130.
    EXPECT_EQ(r.exitCode, 128 + SIGTERM) << sig;
  }
}

// The times the process went to sleep and was woken, from its status.
long voluntarySwitches(int pid) {
  const std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  // The newline in the search keeps it from matching inside nonvoluntary_ctxt_switches, which ends
  // in the same words. The 1 added below steps over that newline, and stol skips the blanks before
  // the number.
  const size_t at = status.find("\n" + key);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 1 + key.size()));
}

// While the command runs, local-rsh sleeps until it ends: half a second
// of waiting wakes it a handful of times at most, not every few
// milliseconds (a busier machine only wakes it less often).
TEST(LocalRsh, WaitsForTheCommandWithoutWakingOverAndOver) {
  Background rsh({binPath("local-rsh"), "localhost", "sh", "-c", "echo started; exec sleep 60"});
  ASSERT_EQ(rsh.readLine(20000), "started");
  // Counted only once the command has started, so the switches of starting up stay out of the
  // difference.
  const long before = voluntarySwitches(rsh.pid());
  // A count of -1 means the status had no such line.
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = voluntarySwitches(rsh.pid());
  // Waking every 10 milliseconds, for example, would add about 50 in this half second.
  EXPECT_LE(after - before, 5);
  // Ends the command now instead of waiting out its 60 seconds.
  rsh.signal(SIGTERM);
  EXPECT_EQ(rsh.wait(20000).exitCode, 128 + SIGTERM);
}

}  // namespace
