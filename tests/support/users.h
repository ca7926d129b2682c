// Test support: a second user of the machine, made by the test and removed
// after it, for the attacks another local user can make; a full device.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

class OtherUser {
 public:
  // Made with useradd under a name of this process's own (tests run side by
  // side); ok() is false, with why(), when that cannot be done (not root).
  OtherUser();
  ~OtherUser();  // userdel
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool ok() const { return made_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs body in a child process that has become this user; the body's
  // result is the child's exit code, -1 when it could not become the user
  // or did not end within timeoutMs (it is then killed).
  int run(const std::function<int()>& body, int timeoutMs = 20000) const;

 private:
  std::string name_;
  std::string why_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

// A character device at path that takes no byte, as /dev/full; false when
// it cannot be made (not root).
bool makeFullDevice(const std::string& path);

}  // namespace testsupport
