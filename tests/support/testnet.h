// Test support: test hosts in network namespaces, joined by one bridge.
//
// Each host is a namespace of its own with loopback up and one interface
// (eth0) holding an address of a private /24 that exists only inside the
// namespaces: the bridge sits in a namespace of its own, no host has a
// default route, and nothing is added to the caller's namespace. A command
// run inside a host also has the host's own name (its UTS namespace), and
// every host's name resolves there to its address (the host's /etc/hosts).
// Making hosts needs root and iproute2; elsewhere skipReason() says why, in
// one line.
//
// Faults on the links: a host's link can be slowed by a fixed delay with
// jitter (vde2's switch and wire filter between its bridge port and the
// bridge; the kernel here has no netem), and a host can be cut off the net
// for a while (nftables drops every frame of its bridge port, so its peers
// see silence, not a refusal). Both go with the TestNet.
//
//   testsupport::TestNet net(2);
//   REQUIRE_TEST_HOSTS(net);                           // fails or skips the test
//   auto r = net.run(0, {"ip", "-o", "addr"});         // runs inside host 0
//   int fd = net.connectFrom(0, net.host(1).address, 4242, 20000);
//   REQUIRE_HOST_FAULT(net, testsupport::HostFault::Delay);
//   ASSERT_TRUE(net.delay(1, 30, 5)) << net.failure();  // host 1 is 30 +- 5 ms away
//   ASSERT_TRUE(net.cut(1)) << net.failure();           // ... and then unreachable
//   ASSERT_TRUE(net.restore(1)) << net.failure();
//
// The macros are for GoogleTest tests; a benchmark uses the class alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// Fails the test when a TestNet or TestSshd broke while it could have
// worked, skips it with the reason when it cannot work here.
#define REQUIRE_TEST_HOSTS(fixture)                                           \
  do {                                                                        \
    ASSERT_EQ((fixture).failure(), "");                                       \
    if (!(fixture).skipReason().empty()) GTEST_SKIP() << (fixture).skipReason(); \
  } while (0)

// Skips the test with the reason when the fault cannot be made here.
#define REQUIRE_HOST_FAULT(fixture, kind)                              \
  do {                                                                 \
    const std::string whyNot = (fixture).faultUnavailable(kind);       \
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;                       \
  } while (0)

enum class HostFault { Delay, Partition };

class TestNet;

// The calling thread lives in a test host's network while this lives:
// every socket it makes meanwhile belongs there, and stays there after.
class HostVisit {
 public:
  HostVisit(const TestNet& net, int n);
  ~HostVisit();  // back home; a thread that cannot return aborts the program
  HostVisit(const HostVisit&) = delete;
  HostVisit& operator=(const HostVisit&) = delete;
  bool ok() const { return ok_; }  // false (with errno) when the visit failed

 private:
  int home_ = -1;
  bool ok_ = false;
};

struct TestHost {
  std::string name;      // the namespace: "zevt<pid>-<instance>-<n>"
  std::string hostName;  // "host<n>-zevt<pid>-<instance>": no host's name begins with another's
  std::string address;   // its IPv4 address on the test net, without the prefix length
};

// The first line of a program's message, for one-line reasons.
std::string firstLine(const std::string& text);

class TestNet {
 public:
  // Makes count hosts; first removes namespaces left behind by earlier test
  // processes that are gone.
  explicit TestNet(int count);
  ~TestNet();  // removes every namespace it made
  TestNet(const TestNet&) = delete;
  TestNet& operator=(const TestNet&) = delete;

  // Why no hosts can be made here (not root, no ip, namespaces refused);
  // empty when they could.
  const std::string& skipReason() const { return skipReason_; }
  // What went wrong while making them, when it could have worked; empty on success.
  const std::string& failure() const { return failure_; }
  const TestHost& host(int n) const { return hosts_.at(static_cast<size_t>(n)); }
  int hostCount() const { return static_cast<int>(hosts_.size()); }

  // argv prefixed so that it runs inside host n ("ip netns exec NAME ...")
  // under the host's name.
  std::vector<std::string> inHost(int n, const std::vector<std::string>& argv) const;
  // Runs argv inside host n and waits, with the options' watchdog.
  RunResult run(int n, const std::vector<std::string>& argv, const RunOptions& options = {}) const;
  // Starts argv inside host n, left running.
  std::unique_ptr<Background> start(int n, const std::vector<std::string>& argv,
                                    const RunOptions& options = {}) const;

  // A new socket (close-on-exec) that lives in host n's network; -1 with
  // errno on failure. Only the calling thread visits the namespace.
  int socketIn(int n, int type) const;
  // Moves the calling thread into host n's network for good (a forked
  // child that is to live there); false with errno on failure.
  bool enter(int n) const;
  // A TCP connection from host n to address:port, tried once and then again
  // while refused or unanswered until timeoutMs has passed; the (blocking)
  // descriptor, or -1 with errno.
  int connectFrom(int n, const std::string& address, uint16_t port, int timeoutMs) const;

  // The path of a program in PATH or the system folders; empty when none.
  static std::string findProgram(const std::string& name);

  // Why faults of this kind cannot be made here (a program missing), in one
  // line; empty when they can.
  std::string faultUnavailable(HostFault kind) const;
  // From now on every frame between host n and the bridge waits delayMs,
  // give or take up to jitterMs (in order: nothing is reordered), in each
  // direction, so a round trip to a host without delay takes twice that
  // longer. Once per host; returns once a packet has crossed, or false
  // with failure() saying why.
  bool delay(int n, int delayMs, int jitterMs = 0);
  // Drops every frame to and from host n until restore(n): its peers and
  // the host itself see silence, as with a pulled cable. False with
  // failure() saying why.
  bool cut(int n);
  bool restore(int n);

 private:
  std::string ip_;
  std::string unshare_;
  std::string shell_;
  std::string prefix_;  // "zevt<pid>-<instance>-"
  std::string bridgeNamespace_;
  std::vector<TestHost> hosts_;
  std::vector<std::string> made_;  // namespaces to remove, in order of making
  std::vector<std::string> delayDirs_;  // the delayed links' sockets and logs
  std::string skipReason_;
  std::string failure_;

  bool ip(const std::vector<std::string>& args);
  bool addNamespace(const std::string& name);
  bool addHost(int n, const std::string& subnet);
  bool waitLinkUp(const TestHost& host);
  bool writeHostsFiles();
  void removeStale() const;
  bool delayProcesses(int n, const std::string& dir, const std::string& spec);
  bool crossesTo(int n, int timeoutMs);
};

}  // namespace testsupport
