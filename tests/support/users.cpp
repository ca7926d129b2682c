/*
 * Makes a temporary system account and runs test code under it in a forked child. The constructor
 * sets made_ only once useradd has succeeded and the new ids are known; without it run() returns
 * -1 and the destructor removes nothing.
 */
#include "tests/support/users.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/process.h"

namespace testsupport {

namespace {

constexpr int kLockAttempts = 20;  // useradd and userdel wait for each other's lock

bool runUserTool(const std::vector<std::string>& argv, std::string* err) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const RunResult r = runProgram(argv);
    if (r.exitCode == 0) return true;
    *err = r.err;
    // 10: the password files are locked by another run.
    if (r.exitCode != 10 && r.err.find("lock") == std::string::npos) return false;
    // With twenty attempts these pauses add up to about two seconds; after the last one err still
    // holds the tool's latest message.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

OtherUser::OtherUser() : name_("zevt" + std::to_string(getpid())) {
  if (geteuid() != 0) {
    why_ = "a second user can only be made as root";
    return;
  }
  if (!runUserTool({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell", "/bin/false",
                    name_},
                   &why_)) {
    why_ = "useradd failed: " + why_;
    return;
  }
  const passwd* entry = getpwnam(name_.c_str());
  if (entry == nullptr) {
    why_ = "useradd made no entry";
    return;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  made_ = true;
}

OtherUser::~OtherUser() {
  std::string err;
  if (made_) runUserTool({"/usr/sbin/userdel", name_}, &err);
}

int OtherUser::run(const std::function<int()>& body, int timeoutMs) const {
  if (!made_) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The uid goes last, since a process that has given up root may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(255);
    _exit(body());
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      // This blocking wait reaps the killed child, which would otherwise stay a zombie.
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exit codes keep eight bits and 255 marks a failed switch, so a body returning 255 or -1 also
  // gives -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

bool makeFullDevice(const std::string& path) {
  // On Linux, character device 1:7 is /dev/full; the umask still narrows the 0666.
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
}

}  // namespace testsupport
