// local-rsh: a stand-in remote shell that runs the command on this machine.
// It takes the arguments a remote shell gets (machine, -l user, -n, command
// words), refuses any machine that is not this one, and starts the command
// words as they are, with no shell between, so no word is interpreted.
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/exitcodes/exitcodes.h"
#include "platform/platform.h"
#include "platform/spawn.h"
#include "tools/version/version.h"

namespace {

constexpr int32_t RSH_WAIT_SLICE_MS = 1000;
constexpr size_t RSH_HOST_NAME_SIZE = 256;

constexpr const char* RSH_USAGE =
    "usage: local-rsh [-l USER] [-n] MACHINE [-l USER] [-n] COMMAND [WORD...]\n"
    "A stand-in remote shell: runs COMMAND with its WORDs on this machine, as a\n"
    "remote shell would run it on MACHINE. The words are passed to the command\n"
    "exactly as given: no shell reads them. MACHINE must be this machine:\n"
    "localhost, an address 127.x.x.x or ::1, this machine's host name (also with\n"
    "a domain), or an address of this machine's network interfaces.\n"
    "  -l USER   the user to run as; must be the calling user ($USER)\n"
    "  -n        the command reads nothing: its standard input is /dev/null\n"
    "  -h        show this text\n"
    "  --version show the name and version of local-rsh\n"
    "Exit code: the command's own; 128+N when signal N ended it; 127 when the\n"
    "command is not found, 126 when it cannot be started; 255 when the machine\n"
    "or the user is refused; 2 for bad options.\n";

struct RshRequest {
  std::string machine;
  std::string user;  // empty: no -l
  bool nullInput = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> command;
};

// A bad command line: the message, then the usage, exit code 2.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "local-rsh: %s\n%s", message.c_str(), RSH_USAGE);
  platExitProcess(RSH_EXIT_USAGE);
}

[[noreturn]] void refuse(const std::string& message) {
  std::fprintf(stderr, "local-rsh: %s\n", message.c_str());
  platExitProcess(RSH_EXIT_REFUSED);
}

// Options may stand before and after the machine, as a remote shell allows;
// the first word after the machine that is not an option starts the command,
// and every word from there on belongs to it.
RshRequest parseArguments(int argc, char** argv) {
  RshRequest request;
  bool optionsEnded = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string word = argv[i];
    const bool isOption = !optionsEnded && word.size() > 1 && word[0] == '-';
    if (!isOption) {
      if (!request.machine.empty()) break;
      request.machine = word;
      optionsEnded = false;
    } else if (word == "--") {
      optionsEnded = true;
    } else if (word == "-h" || word == "--help") {
      request.help = true;
      return request;
    } else if (word == "--version") {
      request.version = true;
      return request;
    } else if (word == "-n") {
      request.nullInput = true;
    } else if (word == "-l") {
      if (i + 1 >= argc) usageError("option -l needs a user name");
      request.user = argv[++i];
    } else {
      usageError("unknown option " + word);
    }
  }
  for (; i < argc; ++i) request.command.emplace_back(argv[i]);
  if (request.machine.empty()) usageError("no machine given");
  if (request.command.empty()) usageError("no command given for " + request.machine);
  return request;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A dotted-quad IPv4 address as a number; nothing for any other text.
std::optional<uint32_t> parseIpv4(const std::string& text) {
  uint32_t address = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    unsigned octet = 256;
    auto [next, ec] = std::from_chars(p, end, octet);
    if (ec != std::errc() || next == p || octet > 255) return std::nullopt;
    address = (address << 8) | octet;
    p = next;
  }
  if (p != end) return std::nullopt;
  return address;
}

// This machine's IPv4 addresses: the host entries of the kernel's local
// routing table (seen from this process's network namespace).
std::vector<uint32_t> localAddresses() {
  std::vector<uint32_t> addresses;
  std::ifstream table("/proc/net/fib_trie");
  std::optional<uint32_t> last;
  std::string line;
  while (std::getline(table, line)) {
    const auto leaf = line.find("|-- ");
    if (leaf != std::string::npos) {
      last = parseIpv4(line.substr(leaf + 4));
    } else if (last && line.find("/32 host LOCAL") != std::string::npos) {
      addresses.push_back(*last);
    }
  }
  return addresses;
}

// One name is the other, or the other with a domain after it.
bool sameHostName(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  const std::string shorter = a.size() <= b.size() ? a : b;
  const std::string longer = a.size() <= b.size() ? b : a;
  return longer == shorter || (longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '.');
}

bool isThisMachine(const std::string& machine, const std::string& hostName) {
  const std::string name = lowerCase(machine);
  if (name == "localhost" || name == "localhost.localdomain" || name == "::1") return true;
  if (const auto address = parseIpv4(name)) {
    if ((*address >> 24) == 127) return true;
    for (uint32_t local : localAddresses()) {
      if (local == *address) return true;
    }
    return false;
  }
  return sameHostName(name, lowerCase(hostName));
}

std::string thisHostName() {
  char buffer[RSH_HOST_NAME_SIZE] = {};
  return platHostName(buffer, sizeof buffer) ? buffer : "";
}

// The calling user's name, as the login set it; empty when unknown.
std::string callingUser() {
  for (const char* variable : {"USER", "LOGNAME"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

void checkRequest(const RshRequest& request) {
  const std::string hostName = thisHostName();
  if (!isThisMachine(request.machine, hostName)) {
    refuse("refusing machine " + request.machine + ": it is not this machine (" + hostName +
           "); commands run only on this machine");
  }
  if (request.user.empty()) return;
  const std::string caller = callingUser();
  if (caller.empty()) refuse("cannot run as user " + request.user + ": the calling user is unknown (USER is not set)");
  if (caller != request.user) {
    refuse("cannot run as user " + request.user + ": commands run as the calling user " + caller);
  }
}

// A stop request (Ctrl+C, hang-up, SIGTERM) is passed on to the command,
// whose exit then ends this program with its code.
std::atomic<int32_t> commandPid{-1};
std::atomic<bool> stopRequested{false};

bool onConsoleEvent(int /*event*/) {
  stopRequested = true;
  platTerminateChild(commandPid.load());
  return true;
}

int exitCodeOf(const PlatChildStatus& status) {
  return status.exited ? status.exitCode : RSH_EXIT_SIGNAL_BASE + status.signal;
}

int runCommand(const RshRequest& request) {
  if (request.nullInput && std::freopen("/dev/null", "r", stdin) == nullptr) {
    refuse(std::string("cannot read /dev/null: ") + std::strerror(errno));
  }
  std::vector<const char*> argv;
  for (const std::string& word : request.command) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  PlatSpawnRequest spawn{argv[0], argv.data(), nullptr, PLAT_OUTPUT_INHERIT};
  const int32_t pid = platSpawn(spawn, nullptr);
  if (pid < 0) {
    const int error = errno;
    std::fprintf(stderr, "local-rsh: cannot start %s: %s\n", argv[0], std::strerror(error));
    return error == ENOENT ? RSH_EXIT_NOT_FOUND : RSH_EXIT_CANNOT_RUN;
  }
  commandPid = pid;
  if (stopRequested) platTerminateChild(pid);
  PlatChildStatus status{};
  for (;;) {
    const int ended = platWaitChild(pid, RSH_WAIT_SLICE_MS, &status);
    if (ended == 1) return exitCodeOf(status);
    if (ended < 0) refuse(std::string("lost the command: ") + std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const RshRequest request = parseArguments(argc, argv);
  if (request.help) {
    std::fputs(RSH_USAGE, stdout);
    return RSH_EXIT_OK;
  }
  if (request.version) {
    std::fputs(toolversion::versionLine("local-rsh").c_str(), stdout);
    return RSH_EXIT_OK;
  }
  checkRequest(request);
  platConsoleAddHandler(onConsoleEvent);
  platExitProcess(runCommand(request));
}
