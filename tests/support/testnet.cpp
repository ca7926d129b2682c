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
constexpr int END_WAIT_MS = 2000;
// How long a delayed link may take to carry its first packet.
constexpr int DELAY_READY_TIMEOUT_MS = 20000;
// A port nothing listens on: a connection there is refused at once, which
// shows that a packet went and came back.
constexpr uint16_t REFUSING_PORT = 9;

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

// A process that has ended, or never was: gone, or a zombie nobody reaped yet.
bool processGone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Ends the processes that live in a namespace (the delayed links' switches
// and filters, which run detached): SIGTERM, and SIGKILL for any that is
// still there a moment later.
void endProcessesIn(const std::string& ip, const std::string& name) {
  std::istringstream words(runProgram({ip, "netns", "pids", name}).out);
  std::vector<pid_t> pids;
  for (long pid = 0; words >> pid;) {
    if (pid > 1) pids.push_back(static_cast<pid_t>(pid));
  }
  for (pid_t pid : pids) kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(END_WAIT_MS);
  for (pid_t pid : pids) {
    while (!processGone(pid) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_PAUSE_MS));
    }
    if (!processGone(pid)) kill(pid, SIGKILL);
  }
}

// The rules that make a host's bridge port drop every frame both ways.
std::string cutRules(const std::string& table, const std::string& port) {
  return "table bridge " + table + " {\n  chain forward {\n    type filter hook forward priority 0; policy accept;\n" +
         "    iifname \"" + port + "\" drop\n    oifname \"" + port + "\" drop\n  }\n}\n";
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
    endProcessesIn(ip_, *name);
    ip({"netns", "delete", *name});
    removeNamespaceEtc(*name);
  }
  for (const std::string& dir : delayDirs_) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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
      endProcessesIn(ip_, name);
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

bool TestNet::enter(int n) const {
  const int target = openNamespace(NAMESPACE_DIR + host(n).name);
  const bool entered = target >= 0 && setns(target, CLONE_NEWNET) == 0;
  const int error = errno;
  if (target >= 0) close(target);
  errno = error;
  return entered;
}

HostVisit::HostVisit(const TestNet& net, int n) : home_(openNamespace("/proc/thread-self/ns/net")) {
  ok_ = home_ >= 0 && net.enter(n);
}

HostVisit::~HostVisit() {
  const int error = errno;
  // A thread left in a test host would put every later socket there.
  if (home_ >= 0 && ok_ && setns(home_, CLONE_NEWNET) != 0) {
    std::perror("cannot return from a test host's network");
    std::abort();
  }
  if (home_ >= 0) close(home_);
  errno = error;
}

int TestNet::socketIn(int n, int type) const {
  int fd = -1;
  int error = 0;
  {
    const HostVisit visit(*this, n);
    if (visit.ok()) fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    error = errno;
  }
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

// ---- faults on the links

std::string TestNet::faultUnavailable(HostFault kind) const {
  if (kind == HostFault::Delay) {
    for (const char* program : {"vde_switch", "wirefilter", "setsid", "sleep"}) {
      if (findProgram(program).empty()) return std::string("a delayed link needs ") + program + " (vde2, make deps-test)";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "a delayed link needs /dev/net/tun for its tap devices";
    return "";
  }
  return findProgram("nft").empty() ? "a cut-off host needs nft (nftables, make deps-test)" : "";
}

// Host n's bridge port moves to a bridge of its own with tap A; a hub
// switch on A passes every frame through a wire filter that delays it on
// its way to tap B, a port of the common bridge.
bool TestNet::delay(int n, int delayMs, int jitterMs) {
  failure_.clear();
  const std::string tag = "d" + std::to_string(n);
  const std::string a = tag + "a";
  const std::string b = tag + "b";
  const std::string bridge = tag + "br";
  const std::string port = "p" + std::to_string(n);
  char dirTemplate[] = "/tmp/zevt-delay-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    failure_ = std::string("cannot make a folder for a delayed link: ") + std::strerror(errno);
    return false;
  }
  delayDirs_.push_back(dirTemplate);
  const std::string spec = std::to_string(delayMs) + (jitterMs > 0 ? "+" + std::to_string(jitterMs) : "");
  const std::string& sw = bridgeNamespace_;
  return ip({"-n", sw, "tuntap", "add", "dev", a, "mode", "tap"}) &&
         ip({"-n", sw, "tuntap", "add", "dev", b, "mode", "tap"}) &&
         ip({"-n", sw, "link", "add", bridge, "type", "bridge"}) &&
         ip({"-n", sw, "link", "set", port, "nomaster"}) && ip({"-n", sw, "link", "set", port, "master", bridge}) &&
         ip({"-n", sw, "link", "set", a, "master", bridge}) && ip({"-n", sw, "link", "set", b, "master", "br0"}) &&
         ip({"-n", sw, "link", "set", a, "up"}) && ip({"-n", sw, "link", "set", b, "up"}) &&
         ip({"-n", sw, "link", "set", bridge, "up"}) && delayProcesses(n, dirTemplate, spec) &&
         crossesTo(n, DELAY_READY_TIMEOUT_MS);
}

// The switch and the filter, detached, in the bridge's namespace; their
// output goes to files in dir (a pipe of ours would keep them tied to us).
bool TestNet::delayProcesses(int n, const std::string& dir, const std::string& spec) {
  const std::string tag = "d" + std::to_string(n);
  const std::string sock = dir + "/switch";
  RunOptions options;
  options.timeoutMs = IP_TIMEOUT_MS;
  const RunResult switchRun =
      runProgram({ip_, "netns", "exec", bridgeNamespace_, shell_, "-c",
                  "exec \"$0\" --daemon --hub --tap \"$1\" --sock \"$2\" </dev/null >\"$3\" 2>&1",
                  findProgram("vde_switch"), tag + "a", sock, dir + "/switch.log"},
                 options);
  if (switchRun.exitCode != 0) {
    failure_ = "vde_switch for host " + std::to_string(n) + ": " + firstLine(readFile(dir + "/switch.log"));
    return false;
  }
  // The filter reads commands from its standard input: a pipe that never
  // ends keeps it running.
  const RunResult filterRun = runProgram(
      {ip_, "netns", "exec", bridgeNamespace_, shell_, "-c",
       "exec \"$0\" -f \"$1\" -c 'sleep infinity | exec \"$0\" -v \"$1:tap://$2\" -d \"$3\"' "
       "\"$2\" \"$3\" \"$4\" \"$5\" </dev/null >\"$6\" 2>&1",
       findProgram("setsid"), shell_, findProgram("wirefilter"), sock, tag + "b", spec, dir + "/filter.log"},
      options);
  if (filterRun.exitCode != 0) {
    failure_ = "wirefilter for host " + std::to_string(n) + ": " + firstLine(filterRun.err);
    return false;
  }
  return true;
}

// True once a connection from host n to another host is refused: a packet
// went through the delayed link and an answer came back.
bool TestNet::crossesTo(int n, int timeoutMs) {
  if (hostCount() < 2) return true;
  const int to = n == 0 ? 1 : 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(REFUSING_PORT);
  inet_pton(AF_INET, host(to).address.c_str(), &address.sin_addr);
  int error = 0;
  while (Clock::now() < deadline) {
    const int fd = socketIn(n, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd < 0) break;
    error = connectOnce(fd, address, 1000);
    close(fd);
    if (error == ECONNREFUSED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_PAUSE_MS));
  }
  failure_ = "the delayed link of host " + std::to_string(n) + " carried nothing: " +
             (error != 0 ? std::strerror(error) : "no attempt");
  return false;
}

bool TestNet::cut(int n) {
  failure_.clear();
  const std::string table = "zevtcut" + std::to_string(n);
  RunOptions options;
  options.stdinText = cutRules(table, "p" + std::to_string(n));
  options.timeoutMs = IP_TIMEOUT_MS;
  const RunResult r = runProgram({ip_, "netns", "exec", bridgeNamespace_, findProgram("nft"), "-f", "-"}, options);
  if (r.exitCode != 0) failure_ = "nft, cutting host " + std::to_string(n) + " off: " + firstLine(r.err);
  return r.exitCode == 0;
}

bool TestNet::restore(int n) {
  failure_.clear();
  RunOptions options;
  options.timeoutMs = IP_TIMEOUT_MS;
  const RunResult r = runProgram({ip_, "netns", "exec", bridgeNamespace_, findProgram("nft"), "delete", "table",
                                  "bridge", "zevtcut" + std::to_string(n)},
                                 options);
  if (r.exitCode != 0) failure_ = "nft, restoring host " + std::to_string(n) + ": " + firstLine(r.err);
  return r.exitCode == 0;
}

}  // namespace testsupport
