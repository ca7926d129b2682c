// Test support: a real sshd on a test host, and an ssh client set up for it.
//
// The keys, the server's configuration and the client's configuration lie in
// a private temporary folder (mode 0700, keys 0600) removed at the end. The
// client knows the server's host key in advance and accepts no other, logs
// in with its own key only and never asks anything (BatchMode). The server
// listens only on the test host's address.
//
//   testsupport::TestSshd sshd(net, 1);
//   REQUIRE_TEST_HOSTS(sshd);
//   // OV_DRIVER_RSH=sshd.rshCommand(), run inside host 0, reaches host 1:
//   net.run(0, {"ssh", "-F", sshd.clientConfig(), "-n", net.host(1).address, "true"});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/testnet.h"

namespace testsupport {

class TestSshd {
 public:
  static constexpr uint16_t PORT = 2222;

  // Starts sshd inside the net's host n and waits until it listens. A net
  // that has no hosts gives its own skip reason.
  TestSshd(const TestNet& net, int host);
  ~TestSshd();  // stops sshd
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  // Why no sshd can run here (no hosts, sshd or ssh-keygen missing); empty when it could.
  const std::string& skipReason() const { return skipReason_; }
  // What went wrong while starting it, when it could have worked; empty on success.
  const std::string& failure() const { return failure_; }
  // The client's configuration file, for "ssh -F".
  std::string clientConfig() const { return dir_.file("ssh_config"); }
  // A remote-shell command line that reaches this sshd (no blanks inside its words).
  std::string rshCommand() const { return ssh_ + " -F " + clientConfig(); }

 private:
  TempDir dir_;
  std::string ssh_;
  std::unique_ptr<Background> server_;
  std::string skipReason_;
  std::string failure_;

  bool makeKey(const std::string& keygen, const std::string& name);
  void writeConfigs(const std::string& address);
  void startServer(const TestNet& net, int host);
};

}  // namespace testsupport
