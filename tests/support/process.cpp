/*
 * Starts programs with posix_spawn, feeds their stdin and gathers output, exit status and peak
 * memory under a deadline. A one-shot run and a background program share the same path:
 * spawnWithPipes creates the process, readSome takes in output, and collect reads until the pipes
 * close and then reaps. A background program keeps text between calls, so lines are read first and
 * wait() returns the remainder and ends its life. Small helpers for pausing processes, temporary
 * folders, files and /proc complete it.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> buildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes before addition, so a name in both lists ends up set.
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.setEnv) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Starts the program with pipes for its three standard streams.
int spawnWithPipes(const std::vector<std::string>& argv, const RunOptions& options, int* inFd,
                   int* outFd, int* errFd) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on 0, 1 and
  // 2 lack the flag and survive. A leaked write end of stdin would stop the child from ever seeing
  // end of input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals survive exec, so the child gets an empty mask and default actions
  // whatever this process has set, such as the ignored SIGPIPE in runProgram.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id equals the child's pid, which is why kill(-pid_) reaches
    // it.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envp points into these strings, so they must outlive the posix_spawn call.
  auto envStrings = buildEnv(options);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends: while it held a write end, reading stdout or stderr
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number itself, so strerror takes rc and not errno.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  *inFd = in[1];
  *outFd = out[0];
  *errFd = err[0];
  return pid;
}

// A pipe may accept only part of the text, hence the loop. Any error but EINTR ends it silently,
// for example when the reader has gone.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Reads what is available on fd into text; false at end of file.
bool readSome(int fd, std::string& text) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  // An interrupted read brought nothing, but the stream is still open.
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  text.append(buffer, static_cast<size_t>(n));
  return true;
}

// Only one of the two fields is set: exit code 3 gives exitCode 3 and signal 0, while a SIGKILL
// leaves exitCode at -1 and sets signal to 9.
void decodeStatus(int status, const rusage& usage, RunResult& result) {
  result.peakRssKb = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// Collects both streams until both close or the deadline passes; then reaps.
void collect(int pid, int outFd, int errFd, Clock::time_point deadline, RunResult& result) {
  bool outOpen = outFd >= 0, errOpen = errFd >= 0;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    // poll skips negative descriptors, so a closed stream keeps its slot and the indexes below
    // stay fixed.
    pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    int rc = poll(fds, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) outOpen = readSome(outFd, result.out);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) errOpen = readSome(errFd, result.err);
  }
  int status = 0;
  rusage usage{};
  // Closed streams don't prove the process has ended, so it is polled until the deadline. If
  // reading timed out, a process that already ended still reports its own status, so timedOut can
  // stand beside exitCode 0.
  for (;;) {
    pid_t r = wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) {
      decodeStatus(status, usage, result);
      return;
    }
    if (r < 0 && errno != EINTR) return;
    if (Clock::now() >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      decodeStatus(status, usage, result);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::string binPath(const std::string& program) { return std::string(ZEV_BIN_DIR) + "/" + program; }

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  int inFd, outFd, errFd;
  int pid = spawnWithPipes(argv, options, &inFd, &outFd, &errFd);
  auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  // Input is written from its own thread because a child blocked on full output pipes may stop
  // reading stdin; collect empties those pipes meanwhile.
  std::thread feeder([inFd, text = options.stdinText] {
    // Without this, a child that exits before reading all its input would end the whole test
    // process; now write fails with EPIPE. The setting is process-wide.
    signal(SIGPIPE, SIG_IGN);
    writeAll(inFd, text);
    close(inFd);
  });
  RunResult result;
  collect(pid, outFd, errFd, deadline, result);
  feeder.join();
  close(outFd);
  close(errFd);
  return result;
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& options) {
  int inFd;
  pid_ = spawnWithPipes(argv, options, &inFd, &outFd_, &errFd_);
  ownGroup_ = options.ownGroup;
  if (!options.stdinText.empty()) writeAll(inFd, options.stdinText);
  close(inFd);
  // drainErr reads until nothing is left, which would block on an ordinary descriptor.
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Background::~Background() {
  // After wait() the pid is already reaped and may belong to another process.
  if (!ended_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  // What it started and left behind goes with it.
  if (ownGroup_) kill(-pid_, SIGKILL);
  close(outFd_);
  close(errFd_);
}

void Background::drainErr() {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(errFd_, buffer, sizeof buffer);
    if (n <= 0) return;
    errText_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> Background::readLine(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before the clock, so a line already held is returned even with a
    // timeout of 0. From "a\nb" this returns "a" and keeps "b".
    auto nl = outBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{outFd_, POLLIN, 0};
    int rc = poll(&fd, 1, static_cast<int>(left));
    drainErr();
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    // At end of file an unfinished last line stays in outBuffer_, and wait() hands it out.
    if (!readSome(outFd_, outBuffer_)) return std::nullopt;
  }
}

void Background::signal(int sig) {
  if (!ended_) kill(pid_, sig);
}

void Background::signalGroup(int sig) {
  if (!ended_) kill(-pid_, sig);
}

RunResult Background::wait(int timeoutMs) {
  RunResult result;
  result.out = outBuffer_;
  outBuffer_.clear();
  // Back to blocking mode, since readSome would take EAGAIN for the end of the stream.
  fcntl(errFd_, F_SETFL, 0);
  result.err = errText_;
  collect(pid_, outFd_, errFd_, Clock::now() + std::chrono::milliseconds(timeoutMs), result);
  ended_ = true;
  return result;
}

std::vector<int> childProcesses(int pid) {
  std::vector<int> children;
  std::error_code ec;
  // The kernel lists children under the thread that created them, so every thread is visited. With
  // ec, a process that has gone gives an empty list instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream words(readFile(task.path().string() + "/children"));
    for (int child = 0; words >> child;) children.push_back(child);
  }
  return children;
}

// Only a real process id: kill() with 0 or -1 would reach a whole group.
ProcessPause::ProcessPause(int pid) : pid_(pid > 0 ? pid : -1) {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void ProcessPause::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
  // Forgetting the pid makes a second call, such as the destructor's, do nothing.
  pid_ = -1;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char templ[] = "/tmp/zevtest.XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces earlier content. Failure isn't reported, so callers that need certainty read the file
// back, as writeHostsFiles does.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The kernel ends each argument with a zero byte, so splitting there preserves spaces and empty
// arguments.
std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace testsupport
