/*
 * Brings up one throwaway sshd inside a TestNet host, with fresh keys and matching server and
 * client configurations, all within the constructor. The order matters: the configurations copy
 * the public halves of the keys, and sshd reads its configuration when it starts. A step that
 * cannot go on leaves its reason in skipReason_ or failure_ and ends the sequence, so a caller
 * checks those two before using the server.
 */
#include "tests/support/testsshd.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {
namespace {

// An absolute path, because sshd re-executes itself and refuses to start when called by a bare
// name.
constexpr const char* SSHD_PATH = "/usr/sbin/sshd";
// sshd's privilege separation needs this folder; the service makes it at
// boot, a container that never started the service may lack it.
constexpr const char* SSHD_PRIVSEP_DIR = "/run/sshd";
constexpr int KEYGEN_TIMEOUT_MS = 30000;
constexpr int LISTEN_TIMEOUT_MS = 30000;
constexpr int STOP_TIMEOUT_MS = 20000;

std::string userName() {
  // The client logs in under the account running the test; a user id without a passwd entry falls
  // back to root.
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

TestSshd::TestSshd(const TestNet& net, int host) {
  if (!net.skipReason().empty()) {
    skipReason_ = net.skipReason();
    return;
  }
  if (!net.failure().empty()) {
    failure_ = net.failure();
    return;
  }
  const std::string keygen = TestNet::findProgram("ssh-keygen");
  ssh_ = TestNet::findProgram("ssh");
  if (access(SSHD_PATH, X_OK) != 0 || keygen.empty() || ssh_.empty()) {
    skipReason_ = "a test sshd needs /usr/sbin/sshd, ssh and ssh-keygen (OpenSSH)";
    return;
  }
  // The || stops at the first key that fails, so failure_ keeps that key's message.
  if (!makeKey(keygen, "host_key") || !makeKey(keygen, "user_key")) return;
  writeConfigs(net.host(host).address);
  startServer(net, host);
}

TestSshd::~TestSshd() {
  // Null after a skip or a failed start. Otherwise the wait comes before dir_ is destroyed, as
  // sshd's files lie there.
  if (!server_) return;
  server_->signal(SIGTERM);
  server_->wait(STOP_TIMEOUT_MS);
}

bool TestSshd::makeKey(const std::string& keygen, const std::string& name) {
  RunOptions options;
  options.timeoutMs = KEYGEN_TIMEOUT_MS;
  // ssh-keygen writes the private key to this path and the public one beside it with .pub added,
  // which writeConfigs reads.
  const RunResult r = runProgram({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "zev-test-" + name, "-f",
                                  dir_.file(name)},
                                 options);
  if (r.exitCode == 0) return true;
  failure_ = "ssh-keygen for " + name + ": " + (r.timedOut ? "timed out" : firstLine(r.err));
  return false;
}

// The client trusts exactly the server's host key, and the server accepts
// exactly the client's key.
void TestSshd::writeConfigs(const std::string& address) {
  const std::string hostKey = readFile(dir_.file("host_key.pub"));
  // A port other than 22 needs the bracketed form, here [address]:2222; under a bare address the
  // strict client would find no key and refuse.
  writeFile(dir_.file("known_hosts"), "[" + address + "]:" + std::to_string(PORT) + " " + hostKey);
  writeFile(dir_.file("authorized_keys"), readFile(dir_.file("user_key.pub")));
  for (const char* name : {"known_hosts", "authorized_keys"}) chmod(dir_.file(name).c_str(), 0600);
  writeFile(dir_.file("sshd_config"),
            "ListenAddress " + address + "\n" +
                "Port " + std::to_string(PORT) + "\n" +
                "HostKey " + dir_.file("host_key") + "\n" +
                "AuthorizedKeysFile " + dir_.file("authorized_keys") + "\n" +
                "PidFile " + dir_.file("sshd.pid") + "\n" +
                "PermitRootLogin prohibit-password\n"
                "PubkeyAuthentication yes\n"
                "PasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\n"
                "StrictModes no\n"
                "LogLevel ERROR\n"
                "UsePAM no\n"
                "X11Forwarding no\n"
                "AllowTcpForwarding no\n");
  writeFile(dir_.file("ssh_config"),
            "Host *\n"
            "  Port " + std::to_string(PORT) + "\n" +
                "  User " + userName() + "\n" +
                "  IdentityFile " + dir_.file("user_key") + "\n" +
                "  IdentitiesOnly yes\n" +
                "  UserKnownHostsFile " + dir_.file("known_hosts") + "\n" +
                "  GlobalKnownHostsFile /dev/null\n"
                "  StrictHostKeyChecking yes\n"
                "  BatchMode yes\n"
                "  ConnectTimeout 20\n"
                "  LogLevel ERROR\n");
}

void TestSshd::startServer(const TestNet& net, int host) {
  if (mkdir(SSHD_PRIVSEP_DIR, 0755) != 0 && errno != EEXIST) {
    failure_ = std::string("cannot make ") + SSHD_PRIVSEP_DIR + ": " + std::strerror(errno);
    return;
  }
  // -D keeps sshd in the foreground, where server_ can signal it; -e sends its log to stderr, the
  // source of the failure text below.
  server_ = net.start(host, {SSHD_PATH, "-D", "-e", "-f", dir_.file("sshd_config")});
  const int fd = net.connectFrom(host, net.host(host).address, PORT, LISTEN_TIMEOUT_MS);
  if (fd >= 0) {
    close(fd);
    return;
  }
  const RunResult r = server_->wait(STOP_TIMEOUT_MS);
  // Leaves the destructor nothing to stop.
  server_.reset();
  failure_ = "sshd did not listen on " + net.host(host).address + ": " + firstLine(r.err);
}

}  // namespace testsupport
