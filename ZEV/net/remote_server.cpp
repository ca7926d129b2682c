// The host-side half of a remote driver. Set-up reads the six mode words,
// decides whether the device half runs elsewhere, launches it there through
// the remote shell and waits for it to connect back and greet; the loop then
// serves the client's kit calls against the installed operation set until
// the client sends EXIT.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/processexit.h"
#include "ZEV/exitcodes.h"
#include "ZEV/net/modewords.h"
#include "ZEV/net/netlines.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/transport.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "platform/spawn.h"

namespace {

constexpr int SERVER_WORDS = 6;
constexpr size_t MACHINE_WORD_SIZE = 256;  // machine names up to 255 characters
constexpr size_t PATH_WORD_SIZE = 512;     // paths and command parts up to 511
constexpr size_t USER_OPTION_SIZE = 260;   // "-l " and a user name of up to 255
constexpr size_t COMMAND_LINE_SIZE = 4096;
constexpr size_t LAUNCHED_ON_ADDRESSES = 16;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int NET_MSG_UNUSED = 6;  // nobody sends it; served without a word
constexpr const char* DEFAULT_REMOTE_SHELL = "rsh";
// Besides letters and digits, what a remote shell passes on as it is.
constexpr const char* PLAIN_PUNCTUATION = "/._+,:@%=-";

struct ServerWords {
  char remoteName[MACHINE_WORD_SIZE] = {};
  int suggestedPort = 0;
  char cusPath[PATH_WORD_SIZE] = {};
  char unused[PATH_WORD_SIZE] = {};
  char commandStart[PATH_WORD_SIZE] = {};
  char commandEnd[PATH_WORD_SIZE] = {};
};

// The machine the remote half was launched on; only it may connect. When
// it is this machine, loopback and the address a connecter reached us at
// count as well.
struct LaunchedOn {
  char name[MACHINE_WORD_SIZE] = {};
  bool thisMachine = false;
  uint32_t addresses[LAUNCHED_ON_ADDRESSES] = {};  // host order
  size_t addressCount = 0;
};

// The server's process-wide state: where the remote half was launched, and
// whether the notice that buffering runs on the host's machine is still to
// come (at the first BUFFER of the process only), and the count of frames
// without a meaning, whose line a peer can repeat.
struct ServerState {
  LaunchedOn launchedOn;
  bool highRezNotice = true;
  RepeatedLine ignoredLine;
};
ServerState serverState;

// The serving loop's state.
struct ServerPass {
  bool getOpPending = false;  // after the first GETOP, one is pushed after every UPDATE
  bool updateSeen = false;    // ends an inner pass
  bool exitRequested = false; // EXIT: the local ZEV_driverExit, then the end
};

bool isLoopback(uint32_t address) { return (address >> 24) == 127; }

bool beginsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    if (std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*prefix))) {
      return false;
    }
  }
  return true;
}

bool hasPlainCharacters(const char* word) {
  for (const char* c = word; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) == 0 && std::strchr(PLAIN_PUNCTUATION, *c) == nullptr) {
      return false;
    }
  }
  return true;
}

// The machine name and the remote command reach the remote shell, which
// would take a leading '-' as its own option and interpret quotes, '$', ';'
// and the like in the command: such words are refused.
bool passesRemoteShellPlainly(const ServerWords& words) {
  return words.remoteName[0] != '-' && words.commandStart[0] != '-' && hasPlainCharacters(words.remoteName) &&
         hasPlainCharacters(words.commandStart) && hasPlainCharacters(words.commandEnd);
}

void readServerWords(const char* modeArgs, ServerWords* words) {
  const ModeWord wanted[SERVER_WORDS] = {
      {words->remoteName, sizeof words->remoteName, nullptr},
      {nullptr, 0, &words->suggestedPort},
      {words->cusPath, sizeof words->cusPath, nullptr},
      {words->unused, sizeof words->unused, nullptr},
      {words->commandStart, sizeof words->commandStart, nullptr},
      {words->commandEnd, sizeof words->commandEnd, nullptr},
  };
  if (driverReadModeWords(modeArgs, wanted, SERVER_WORDS) < SERVER_WORDS || !passesRemoteShellPlainly(*words)) {
    std::fputs("Wrong args for server half of remote driver\n", stderr);
    driverExitProcess(EXIT_CODE_WRONG_ARGS);
  }
}

void putDisplay(const char* machine) {
  char entry[MACHINE_WORD_SIZE + 16];
  std::snprintf(entry, sizeof entry, "DISPLAY=%s:0.0", machine);
  platPutEnv(entry);
}

void noteLaunchedOn(const char* name, bool sameMachine) {
  serverState.launchedOn = LaunchedOn{};
  driverCopyField(serverState.launchedOn.name, sizeof serverState.launchedOn.name, name);
  if (!platLookUpHostAddresses(name, serverState.launchedOn.addresses, LAUNCHED_ON_ADDRESSES, &serverState.launchedOn.addressCount)) {
    serverState.launchedOn.addressCount = 0;
  }
  serverState.launchedOn.thisMachine = sameMachine;
  for (size_t i = 0; i < serverState.launchedOn.addressCount; ++i) {
    if (isLoopback(serverState.launchedOn.addresses[i])) serverState.launchedOn.thisMachine = true;
  }
}

// Whether a connecter on this machine is the half we launched: its socket
// must belong to the user the remote shell was asked to run it as
// (OV_DRIVER_REMOTE_USER, else this process's user), or any other local
// user could greet first and feed the host. *why says whose it is.
bool launchedUsersSocket(int32_t socket, char* why, size_t size) {
  uint32_t wanted = platOwnUserId();
  const char* user = std::getenv("OV_DRIVER_REMOTE_USER");
  if (user != nullptr && !platUserId(user, &wanted)) {
    std::snprintf(why, size, "the user %s the remote half runs as is not known here", user);
    return false;
  }
  uint32_t owner = 0;
  if (!platSocketPeerOwner(socket, &owner)) {
    std::snprintf(why, size, "its socket's owner is not known (%s)", std::strerror(errno));
    return false;
  }
  if (owner == wanted) return true;
  std::snprintf(why, size, "its socket belongs to user %s, the remote half runs as %s", platUserName(owner).c_str(),
                platUserName(wanted).c_str());
  return false;
}

// Whether the connecter is the launched half; *why says why not.
bool fromLaunchedHalf(int32_t socket, uint32_t* peer, char* why, size_t size) {
  std::snprintf(why, size, "the remote half runs on %s", serverState.launchedOn.name);
  if (!platSocketPeerAddress(socket, peer, nullptr)) return false;
  uint32_t own = 0;
  const bool local = isLoopback(*peer) || (platSocketLocalAddress(socket, &own, nullptr) && own == *peer);
  if (local && serverState.launchedOn.thisMachine) return launchedUsersSocket(socket, why, size);
  for (size_t i = 0; i < serverState.launchedOn.addressCount; ++i) {
    if (serverState.launchedOn.addresses[i] == *peer) return !local || launchedUsersSocket(socket, why, size);
  }
  return false;
}

// Milliseconds left until a point of the monotonic clock; 0 once it passed.
int32_t msUntil(int64_t deadlineNs) {
  const int64_t left = deadlineNs - platMonotonicNs();
  if (left <= 0) return 0;
  return static_cast<int32_t>((left + NS_PER_MS - 1) / NS_PER_MS);
}

[[noreturn]] void waitFailed(const char* label, int code, int error) {
  errno = error;
  std::perror(label);
  driverExitCleanup(code);
}

// Accepts connections until one comes from the launched-on machine; any
// other connecter is closed, and the wait goes on to its end.
void acceptRemoteHalf(int64_t deadlineNs) {
  for (;;) {
    const int ready = platSocketWaitReadable(netLink.serverSocket, msUntil(deadlineNs));
    if (ready == 0) waitFailed("Server Listen timed out1", EXIT_CODE_NO_REMOTE, ETIMEDOUT);
    if (ready < 0) waitFailed("Server socket error whilst listening", EXIT_CODE_LISTEN, errno);
    if (!driverAcceptDataSocket(netLink.serverSocket)) {
      waitFailed("Server accept of connection failed", EXIT_CODE_ACCEPT, errno);
    }
    uint32_t peer = 0;
    char why[PATH_WORD_SIZE];
    if (fromLaunchedHalf(netLink.dataSocket, &peer, why, sizeof why)) return;
    char text[16] = "?";
    platIpv4Text(peer, text, sizeof text);
    std::fprintf(stderr, "Unwanted connecter from %s refused: %s\n", text, why);
    driverCloseSocket(&netLink.dataSocket);
  }
}

void awaitAck(int64_t deadlineNs) {
  const int ready = platSocketWaitReadable(netLink.dataSocket, msUntil(deadlineNs));
  if (ready == 0) waitFailed("Server Listen timed out2", EXIT_CODE_NO_REMOTE, ETIMEDOUT);
  if (ready < 0) waitFailed("Server wait on first ack read failed", EXIT_CODE_LISTEN, errno);
  // The whole greeting must come within the wait: part of a frame and then
  // silence does not hold the server.
  const int got = platSocketReceiveWithin(netLink.dataSocket, &netLink.recvFrame, sizeof netLink.recvFrame,
                                          msUntil(deadlineNs));
  if (got == 0) waitFailed("Server Listen timed out2", EXIT_CODE_NO_REMOTE, ETIMEDOUT);
  if (got < 0 || netLink.recvFrame.msgType != NET_MSG_ACK) {
    std::fputs("Server Didn't get valid ACK\n", stderr);
    driverExitCleanup(EXIT_CODE_NO_ACK);
  }
}

void shipCusData() {
  driverSendFrame(NET_MSG_CUSDATA, 0.0f, 0, cusTransfer.size);
  if (cusTransfer.size != 0) driverSendMsg(NET_RAW, cusTransfer.buffer, cusTransfer.size);
  driverCusClear();
}

// This machine's name travels in the remote command as well, so it is held
// to the same words as the others: a name set by whoever runs the machine
// must not become a command on the other side.
void checkLocalHostName() {
  if (kit.localHostName[0] != '-' && hasPlainCharacters(kit.localHostName)) return;
  std::fprintf(stderr, "This machine's name \"%s\" cannot be given to the remote shell\n", kit.localHostName);
  driverExitProcess(EXIT_CODE_WRONG_ARGS);
}

int launchRemoteHalf(const ServerWords& words, bool sameMachine, int displayFlag) {
  checkLocalHostName();
  if (displayFlag == 1) putDisplay(words.remoteName);
  noteLaunchedOn(words.remoteName, sameMachine);
  int32_t listening = -1;
  const int port = driverOpenServerSocket(0, 1, &listening);
  netLink.serverSocket = listening;
  if (kit.remoteDebug != 0) std::fprintf(stderr, "---> Suggested %d, got %d (DEBUG)\n", words.suggestedPort, port);
  driverListen(netLink.serverSocket, nullptr);
  if (driverRemoteLaunch(kit.localHostName, words.remoteName, port, words.cusPath, words.commandStart,
                         words.commandEnd) != 0) {
    std::fputs("Launch of remote half of driver failed\n", stderr);
    driverNetCleanup();
    return SET_UP_STOP;
  }
  driverServerWait();
  return SET_UP_DONE;
}

// "-l USER" from OV_DRIVER_REMOTE_USER, or the empty text; false when the
// name cannot travel as one word.
bool userOption(char* option, size_t size) {
  option[0] = '\0';
  const char* user = std::getenv("OV_DRIVER_REMOTE_USER");
  if (user == nullptr) return true;
  const int length = std::snprintf(option, size, "-l %s", user);
  if (length < 0 || static_cast<size_t>(length) >= size || std::strpbrk(user, " \t") != nullptr || user[0] == '\0') {
    std::fprintf(stderr, "Remote user name \"%s\" cannot be given to the remote shell\n", user);
    return false;
  }
  return true;
}

// OV_DRIVER_RSH, which may carry options after the program; an empty value
// would leave the machine name to stand for the program, so it counts as unset.
const char* remoteShell() {
  const char* shell = std::getenv("OV_DRIVER_RSH");
  if (shell == nullptr || shell[std::strspn(shell, " \t")] == '\0') return DEFAULT_REMOTE_SHELL;
  return shell;
}

[[noreturn]] void connectionLost() {
  std::perror("SERVER: Error whilst receiving");
  ZEV_driverExit();
  driverExitCleanup(EXIT_CODE_LOST);
}

[[noreturn]] void endServing() {
  ZEV_driverExit();
  driverNetCleanup();
  driverExitProcess(EXIT_CODE_OK);
}

void serveBuffer(int dof) {
  if (serverState.highRezNotice) {
    std::fputs("\nATTENTION !! Remote HIGHREZ done on orva machine\n", stderr);
    serverState.highRezNotice = false;
  }
  ZEV_driverBuffer(dof);
}

void serveInfo() {
  DriverInfo info{};
  ZEV_driverGetInfo(&info);
  driverSendMsg(NET_INFO_BLOCK, &info, 0);
}

// Receives one frame and serves it.
void serveFrame(ServerPass& pass) {
  if (driverRecvMsg(NET_ONE_FRAME, nullptr, nullptr, 0) != 0) connectionLost();
  int type = 0;
  float value = 0.0f;
  int dof = 0;
  int count = 0;
  driverReadFrame(&type, &value, &dof, &count);
  float read = 0.0f;
  switch (type) {
    case NET_MSG_GETDOFVALUE: {
      const int result = ZEV_driverGetDofValue(dof, &read);
      driverSendFrame(NET_MSG_GETDOFVALUE, read, dof, result);
      break;
    }
    case NET_MSG_GETDOFTIME: {
      const int result = ZEV_driverGetDofTime(dof, &read);
      driverSendFrame(NET_MSG_GETDOFTIME, read, dof, result);
      break;
    }
    case NET_MSG_SETDOFVALUE:
    case NET_MSG_SETDOFTIME:
      errno = EPROTO;  // what a refused batch reports; a failed receive sets its own
      if (driverBatchReceive(type, value, dof, count) != 0) connectionLost();
      break;
    case NET_MSG_EXIT: pass.exitRequested = true; break;
    case NET_MSG_UNUSED: break;
    case NET_MSG_UPDATE:
      pass.updateSeen = true;
      ZEV_driverSendData();
      break;
    case NET_MSG_GETOP:
      if (!pass.getOpPending) {
        driverSendFrame(NET_MSG_GETOP, 0.0f, 0, ZEV_driverGetOp());
        pass.getOpPending = true;
      }
      break;
    case NET_MSG_INITTIME: ZEV_driverInitTime(value); break;
    case NET_MSG_GET_TIME: driverSendFrame(NET_MSG_GET_TIME, ZEV_driverGetTime(), 0, 0); break;
    case NET_MSG_DRV_ERROR: ov_commSetError(count, dof); break;
    case NET_MSG_BUFFER: serveBuffer(dof); break;
    case NET_MSG_GETDOFTYPE: driverSendFrame(NET_MSG_GETDOFTYPE, 0.0f, dof, ZEV_driverGetDofType(dof)); break;
    case NET_MSG_GETDOFACTIVE: driverSendFrame(NET_MSG_GETDOFACTIVE, 0.0f, dof, ZEV_driverGetDofActive(dof)); break;
    case NET_MSG_INFO: serveInfo(); break;
    default: driverRepeatableLine(serverState.ignoredLine, "Ignored Msg Type is %d\n", type); break;
  }
}

}  // namespace

void serverStateReset() { serverState = ServerState{}; }

int driverServerSetup(const char* modeArgs, int displayFlag) {
  ServerWords words;
  readServerWords(modeArgs, &words);
  PlatHostEntry remote{};
  if (!platLookUpHost(words.remoteName, &remote)) {
    std::fprintf(stderr, "Unrecognised remote machine %s\n", words.remoteName);
    driverExitProcess(EXIT_CODE_LOOK_UP);
  }
  const bool sameMachine = beginsWithIgnoringCase(remote.officialName, kit.localHostName);
  if (kit.remoteDebug != 0) {
    std::fprintf(stderr, "TEMPORARY NT FUDGE ! - name resolves to %s \n", remote.officialName);
    std::fprintf(stderr, "but will use name %s instead(DEBUG)\n", words.remoteName);
  }
  if (kit.redirectDisplay != 0) {
    if (!sameMachine) putDisplay(words.remoteName);
    return SET_UP_RUN_LOCAL;
  }
  if (sameMachine && kit.allowLocalSockets == 0) return SET_UP_RUN_LOCAL;
  return launchRemoteHalf(words, sameMachine, displayFlag);
}

int driverLocalServerSetup(int displayFlag) {
  netLinkStart();
  return driverServerSetup(kit.modeArgs, displayFlag);
}

// A test server without a remote half stays a test server.
int driverTestServerSetup(int displayFlag) {
  netLinkStart();
  const int result = driverServerSetup(kit.modeArgs, displayFlag);
  return result == SET_UP_RUN_LOCAL ? SET_UP_DONE : result;
}

int driverRemoteLaunch(const char* localName, const char* remoteName, int port, const char* cusPath,
                       const char* commandStart, const char* commandEnd) {
  char user[USER_OPTION_SIZE];
  if (!userOption(user, sizeof user)) return REMOTE_LAUNCH_FAILED;
  char line[COMMAND_LINE_SIZE];
  const int length = std::snprintf(line, sizeof line, "%s %s %s %s %s%s -OV_RUN -mode %s %s %d tcp", remoteShell(),
                                   remoteName, user, "", commandStart, commandEnd, "REMOTE_CLIENT", localName, port);
  if (length < 0 || static_cast<size_t>(length) >= sizeof line) {
    std::fputs("Remote shell command line too long\n", stderr);
    return REMOTE_LAUNCH_FAILED;
  }
  driverCusClear();
  if (std::strcmp(cusPath, NO_CUS_FILE) != 0) {
    if (platAccess(cusPath, 4) != 0) {
      std::fprintf(stderr, "Cannot read tmp cusfile %s\n", cusPath);
      return REMOTE_LAUNCH_FAILED;
    }
    if (driverLoadCus(cusPath) == nullptr) {
      std::fprintf(stderr, "Cannot load tmp cusfile %s\n", cusPath);
      return REMOTE_LAUNCH_FAILED;
    }
  }
  if (!platLaunchDetached(line)) {
    std::perror("Launch of remote shell process failed");
    return REMOTE_LAUNCH_FAILED;
  }
  return 0;
}

unsigned char* driverLoadCus(const char* path) {
  int64_t size = 0;
  if (!platFileSize(path, &size)) {
    std::perror("Stat failed in server");
    return nullptr;
  }
  driverCusClear();
  if (size > CUS_DATA_LIMIT) std::fprintf(stderr, "Cus file %s is larger than %d bytes\n", path, CUS_DATA_LIMIT);
  // One byte at least, so that an empty file still has a buffer.
  auto* buffer = size <= CUS_DATA_LIMIT ? static_cast<unsigned char*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1)) : nullptr;
  std::FILE* file = buffer != nullptr ? platFopen(path, "rb") : nullptr;
  const size_t wanted = static_cast<size_t>(size);
  const size_t got = file != nullptr ? std::fread(buffer, 1, wanted, file) : 0;
  if (file != nullptr) std::fclose(file);
  if (file == nullptr || got != wanted) {
    std::free(buffer);
    std::fputs("Could not read cus temp file on server\n", stderr);
    return nullptr;
  }
  cusTransfer.buffer = buffer;
  cusTransfer.size = static_cast<int32_t>(size);
  return buffer;
}

int driverServerWait() {
  const int64_t deadlineNs = platMonotonicNs() + SERVER_WAIT_SECONDS * NS_PER_SECOND;
  acceptRemoteHalf(deadlineNs);
  driverCloseSocket(&netLink.serverSocket);
  awaitAck(deadlineNs);
  shipCusData();
  return 1;
}

void driverServerLoop() {
  ZEV_driverReady();
  ServerPass pass;
  for (;;) {
    if (pass.getOpPending) driverSendFrame(NET_MSG_GETOP, 0.0f, 0, ZEV_driverGetOp());
    pass.updateSeen = false;
    do {
      serveFrame(pass);
      if (pass.exitRequested) endServing();
    } while (!pass.updateSeen);
  }
}
