// Test support: real processes with a watchdog, temporary folders.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Path of a program that the build put into build/bin.
std::string binPath(const std::string& program);

struct RunOptions {
  std::map<std::string, std::string> setEnv;  // added or replaced
  std::vector<std::string> unsetEnv;          // removed
  std::string stdinText;                      // written, then stdin is closed
  std::string workDir;                        // empty: the test's own
  int timeoutMs = 20000;                      // watchdog: SIGKILL after this
  bool ownGroup = false;                      // leads a process group of its own (see signalGroup)
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 for a normal exit
  bool timedOut = false;
  long peakRssKb = 0;  // the largest resident set it reached, in KiB
};

// Runs argv[0] (a path) with the arguments and waits for it, with the watchdog.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program left running while the test talks to it.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Background();  // kills it if still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  int pid() const { return pid_; }
  // The next line of its standard output (without the line end), or nothing
  // when none came within the time.
  std::optional<std::string> readLine(int timeoutMs);
  // Sends a signal.
  void signal(int sig);
  // Sends a signal to its whole process group (started with ownGroup), as a
  // terminal's Ctrl+C reaches every program of the foreground job.
  void signalGroup(int sig);
  // Waits for the end and returns what it printed since (stdout not yet read,
  // stderr whole) with its status; kills it when the time runs out.
  RunResult wait(int timeoutMs);

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string outBuffer_;
  std::string errText_;
  bool ended_ = false;
  void drainErr();
  bool ownGroup_ = false;  // killed with its whole group when left running
};

// The processes whose parent is pid (for a host's driver, say).
std::vector<int> childProcesses(int pid);

// A process stopped (SIGSTOP) while this lives, resumed (SIGCONT) at the
// latest when it goes: a test that ends early leaves nothing stopped.
class ProcessPause {
 public:
  explicit ProcessPause(int pid);
  ~ProcessPause() { resume(); }
  ProcessPause(const ProcessPause&) = delete;
  ProcessPause& operator=(const ProcessPause&) = delete;
  void resume();

 private:
  int pid_;
};

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// This test program's own command line, argv[0] first.
std::vector<std::string> ownArguments();
void writeFile(const std::string& path, const std::string& content);

}  // namespace testsupport
