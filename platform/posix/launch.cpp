// Detached programs: a command line split at blanks and started through an
// intermediate child that ends at once, so the program is adopted by the
// system and never becomes our zombie. Between fork and exec only
// async-signal-safe calls run: every path and vector is made beforehand.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "platform/posix/eintr.h"

extern char** environ;

using platposix::retryEintr;

namespace {

constexpr const char* DEFAULT_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";

std::vector<std::string> splitAtBlanks(const char* line) {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = line; *c != '\0'; ++c) {
    if (*c == ' ' || *c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += *c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program a command word names, found as a shell would find a command.
bool findProgram(const std::string& word, std::string* path) {
  if (word.find('/') != std::string::npos) {
    *path = word;
    return true;
  }
  const char* search = std::getenv("PATH");
  std::string rest = search != nullptr && *search != '\0' ? search : DEFAULT_SEARCH_PATH;
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = std::min(rest.find(':', start), rest.size());
    const std::string dir = end > start ? rest.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + word;
    if (isExecutableFile(candidate)) {
      *path = candidate;
      return true;
    }
    start = end + 1;
  }
  errno = ENOENT;
  return false;
}

// In the program's own process, just before it runs: only the standard
// streams stay open (a host's semaphores are not handed on), defaults come
// back, then exec; on failure the reason goes to the report pipe, which
// closes itself at exec.
[[noreturn]] void execProgram(const char* path, char* const* argv, int report) {
  const unsigned kept = static_cast<unsigned>(report);
  if (kept > 3) close_range(3, kept - 1, 0);
  close_range(kept + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  execve(path, argv, environ);
  const int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

bool platLaunchDetached(const char* commandLine) {
  if (commandLine == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::vector<std::string> words = splitAtBlanks(commandLine);
  if (words.empty()) {
    errno = EINVAL;
    return false;
  }
  std::string path;
  if (!findProgram(words[0], &path)) return false;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t middle = fork();
  if (middle < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    errno = error;
    return false;
  }
  if (middle == 0) {
    const pid_t program = fork();
    if (program == 0) execProgram(path.c_str(), argv.data(), report[1]);
    if (program < 0) {
      const int error = errno;
      (void)!write(report[1], &error, sizeof error);
    }
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  retryEintr([&] { return waitpid(middle, &status, 0); });
  // The pipe closes without a word when exec succeeded.
  int error = 0;
  const ssize_t n = retryEintr([&] { return read(report[0], &error, sizeof error); });
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    errno = error;
    return false;
  }
  return true;
}
