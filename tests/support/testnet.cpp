#include "tests/support/testnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* NAMESPACE_PREFIX = "zevt";
constexpr const char* NAMESPACE_DIR = "/var/run/netns/";
constexpr int IP_TIMEOUT_MS = 20000;
constexpr int LINK_UP_TIMEOUT_MS = 20000;
constexpr int RETRY_PAUSE_MS = 20;

// "ip netns exec NAME" puts the files of /etc/netns/NAME/ over those of /etc.
constexpr const char* NAMESPACE_ETC_DIR = "/etc/netns/";
// Runs the command under the host name given as $0, in a UTS namespace of
// its own; the words are positional parameters, so the shell reads none.
constexpr const char* WITH_HOST_NAME = "printf %s \"$0\" > /proc/sys/kernel/hostname && exec \"$@\"";

std::atomic<int> instances{0};

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The pid in a name "zevt<pid>-...", or 0 when the name is not ours.
pid_t ownerPid(const std::string& name) {
  const size_t start = std::strlen(NAMESPACE_PREFIX);
  if (name.compare(0, start, NAMESPACE_PREFIX) != 0) return 0;
  const size_t dash = name.find('-', start);
  if (dash == std::string::npos || dash == start) return 0;
  const std::string digits = name.substr(start, dash - start);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
}

int openNamespace(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Connects a non-blocking socket within the time left: 0, or an errno value.
int connectOnce(int fd, const sockaddr_in& to, int timeoutMs) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  const int ready = poll(&p, 1, timeoutMs);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t size = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error;
}

void removeNamespaceEtc(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove_all(NAMESPACE_ETC_DIR + name, ec);
}

}  // namespace

std::string firstLine(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

std::string TestNet::findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TestNet::TestNet(int count) {
  if (geteuid() != 0) {
    skipReason_ = "test hosts need root (network namespaces)";
    return;
  }
  ip_ = findProgram("ip");
  unshare_ = findProgram("unshare");
  shell_ = findProgram("sh");
  if (ip_.empty() || unshare_.empty() || shell_.empty()) {
    skipReason_ = "test hosts need the programs ip (iproute2), unshare and sh";
    return;
  }
  removeStale();
  const int instance = instances++;
  const long pid = static_cast<long>(getpid());
  prefix_ = NAMESPACE_PREFIX + std::to_string(pid) + "-" + std::to_string(instance) + "-";
  bridgeNamespace_ = prefix_ + "sw";
  if (!addNamespace(bridgeNamespace_)) {
    skipReason_ = "network namespaces refused here: " + failure_;
    failure_.clear();
    return;
  }
  const std::string subnet = "10.213." + std::to_string((pid + instance) % 256) + ".";
  if (!ip({"-n", bridgeNamespace_, "link", "add", "br0", "type", "bridge"}) ||
      !ip({"-n", bridgeNamespace_, "link", "set", "br0", "up"})) {
    return;
  }
  for (int n = 0; n < count; ++n) {
    if (!addHost(n, subnet)) return;
  }
  if (!writeHostsFiles()) return;
  for (const TestHost& h : hosts_) {
    if (!waitLinkUp(h)) return;
  }
}

TestNet::~TestNet() {
  for (auto name = made_.rbegin(); name != made_.rend(); ++name) {
    ip({"netns", "delete", *name});
    removeNamespaceEtc(*name);
  }
}

bool TestNet::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ip_};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeoutMs = IP_TIMEOUT_MS;
  const RunResult r = runProgram(argv, options);
  if (r.exitCode == 0) return true;
  if (failure_.empty()) {
    failure_ = "ip " + joined(args) + ": " + (r.timedOut ? "timed out" : firstLine(r.err));
  }
  return false;
}

bool TestNet::addNamespace(const std::string& name) {
  if (!ip({"netns", "add", name})) return false;
  made_.push_back(name);
  return true;
}

// A host: its namespace with loopback up, and a veth pair whose one end is
// the host's eth0 and whose other end is a port of the bridge.
bool TestNet::addHost(int n, const std::string& subnet) {
  const std::string instance = prefix_.substr(0, prefix_.size() - 1);
  TestHost h{prefix_ + std::to_string(n), "host" + std::to_string(n) + "-" + instance, subnet + std::to_string(n + 1)};
  const std::string port = "p" + std::to_string(n);
  const bool ok = addNamespace(h.name) && ip({"-n", h.name, "link", "set", "lo", "up"}) &&
                  ip({"-n", bridgeNamespace_, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                      "netns", h.name}) &&
                  ip({"-n", bridgeNamespace_, "link", "set", port, "master", "br0"}) &&
                  ip({"-n", bridgeNamespace_, "link", "set", port, "up"}) &&
                  ip({"-n", h.name, "addr", "add", h.address + "/24", "dev", "eth0"}) &&
                  ip({"-n", h.name, "link", "set", "eth0", "up"});
  if (ok) hosts_.push_back(h);
  return ok;
}

// Every host resolves every host's name to its address.
bool TestNet::writeHostsFiles() {
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const TestHost& h : hosts_) hosts += h.address + " " + h.hostName + "\n";
  for (const TestHost& h : hosts_) {
    std::error_code ec;
    std::filesystem::create_directories(NAMESPACE_ETC_DIR + h.name, ec);
    writeFile(NAMESPACE_ETC_DIR + h.name + "/hosts", hosts);
    if (ec || readFile(NAMESPACE_ETC_DIR + h.name + "/hosts") != hosts) {
      failure_ = "cannot write " + std::string(NAMESPACE_ETC_DIR) + h.name + "/hosts";
      return false;
    }
  }
  return true;
}

// eth0 carries traffic once both ends of its pair are up.
bool TestNet::waitLinkUp(const TestHost& host) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(LINK_UP_TIMEOUT_MS);
  do {
    const RunResult r = runProgram({ip_, "-n", host.name, "-o", "link", "show", "eth0"});
    if (r.exitCode == 0 && r.out.find("LOWER_UP") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_PAUSE_MS));
  } while (Clock::now() < deadline);
  failure_ = "eth0 of " + host.name + " did not come up";
  return false;
}

// Namespaces of this prefix whose process is gone were left by a test that
// was killed; everything in them goes with them.
void TestNet::removeStale() const {
  const RunResult list = runProgram({ip_, "netns", "list"});
  std::istringstream lines(list.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    const pid_t owner = ownerPid(name);
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
      runProgram({ip_, "netns", "delete", name});
      removeNamespaceEtc(name);
    }
  }
}

std::vector<std::string> TestNet::inHost(int n, const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {ip_, "netns", "exec", host(n).name, unshare_, "--uts", "--", shell_,
                                   "-c", WITH_HOST_NAME, host(n).hostName};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

RunResult TestNet::run(int n, const std::vector<std::string>& argv, const RunOptions& options) const {
  return runProgram(inHost(n, argv), options);
}

std::unique_ptr<Background> TestNet::start(int n, const std::vector<std::string>& argv,
                                           const RunOptions& options) const {
  return std::make_unique<Background>(inHost(n, argv), options);
}

int TestNet::socketIn(int n, int type) const {
  const int own = openNamespace("/proc/thread-self/ns/net");
  const int target = openNamespace(NAMESPACE_DIR + host(n).name);
  int fd = -1;
  int error = 0;
  if (own < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    error = errno;
  } else {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    error = errno;
    // A thread left in a test host would put every later socket there.
    if (setns(own, CLONE_NEWNET) != 0) {
      std::perror("cannot return from a test host's network");
      std::abort();
    }
  }
  if (own >= 0) close(own);
  if (target >= 0) close(target);
  errno = error;
  return fd;
}

int TestNet::connectFrom(int n, const std::string& address, uint16_t port, int timeoutMs) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int error = ETIMEDOUT;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int fd = socketIn(n, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd < 0) return -1;
    error = connectOnce(fd, to, static_cast<int>(std::max<long long>(left, 0)));
    if (error == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    close(fd);
    if (error != ECONNREFUSED && error != ETIMEDOUT && error != EHOSTUNREACH) break;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_PAUSE_MS));
  }
  errno = error;
  return -1;
}

}  // namespace testsupport
