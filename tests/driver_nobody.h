// Runs a piece of a test as an unprivileged user, so permission checks can
// be seen to fail even when the suite runs as root.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace drivertest {

constexpr uid_t NOBODY = 65534;

// Calls fn in a child that gave up root when it had it (its stderr goes with the answer);
// returns what it wrote and printed, or "child failed". A watchdog alarm
// ends a child that hangs.
inline std::string asNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "child failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(10);
    dup2(fds[1], 2);
    // Without root the test's own user already lacks the permissions.
    if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(3);
    const std::string answer = fn();
    if (write(fds[1], answer.data(), answer.size()) < 0) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed";
  }
  return text;
}

// A file the nobody user can reach but neither read nor write.
inline bool makeLockedFile(const std::string& dir, const std::string& file) {
  return chmod(dir.c_str(), 0755) == 0 && chmod(file.c_str(), 0) == 0;
}

}  // namespace drivertest
