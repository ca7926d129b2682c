// Console events from signals, handled as on the original system on a
// thread of their own: the signals are blocked in every thread and one
// thread takes them with sigwait, then calls the handlers. Also the
// terminal's bell and whether standard output is a terminal.
#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/posix/eintr.h"
#include "platform/posix/serial_exit.h"

namespace {

struct EventSignal {
  int signal;
  int event;
};

// SIGINT is Ctrl+C, SIGQUIT the break key, SIGHUP a closed terminal.
constexpr EventSignal kEventSignals[] = {
    {SIGINT, 0}, {SIGQUIT, 1}, {SIGHUP, 2}, {SIGTERM, 6}};

// The handlers, in the order they were added. A signal may arrive while the
// process ends, after static objects are destroyed: so the list is plain
// atomics with nothing to destroy, read without a lock, and only adding
// takes the mutex.
constexpr size_t kMaxHandlers = 16;
std::atomic<PlatConsoleHandler> handlers[kMaxHandlers];
std::atomic<size_t> handlerCount{0};
std::mutex addMutex;

sigset_t eventSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const EventSignal& e : kEventSignals) sigaddset(&set, e.signal);
  return set;
}

int eventOf(int signal) {
  for (const EventSignal& e : kEventSignals) {
    if (e.signal == signal) return e.event;
  }
  return -1;
}

// Nobody took the event: end as the signal's default action does, with the
// serial ports' settings given back as the close would.
void defaultAction(int signal) {
  platposix::serialGiveBackAll();
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
}

// The last added handler first; a handler may end the process or take long.
bool dispatch(int event) {
  for (size_t n = handlerCount.load(std::memory_order_acquire); n > 0; --n) {
    if (handlers[n - 1].load(std::memory_order_relaxed)(event)) return true;
  }
  return false;
}

void eventLoop(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (!dispatch(eventOf(signal))) defaultAction(signal);
  }
}

bool startEventThread() {
  sigset_t set = eventSignalSet();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    std::thread(eventLoop, set).detach();
  } catch (const std::system_error& error) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    errno = error.code().value();
    return false;
  }
  return true;
}

}  // namespace

bool platConsoleAddHandler(PlatConsoleHandler handler) {
  if (handler == nullptr) {
    errno = EINVAL;
    return false;
  }
  static const bool started = startEventThread();
  if (!started) return false;
  std::lock_guard<std::mutex> lock(addMutex);
  const size_t n = handlerCount.load(std::memory_order_relaxed);
  // A handler added again (a start-up run twice in one process) stays where it is.
  for (size_t i = 0; i < n; ++i) {
    if (handlers[i].load(std::memory_order_relaxed) == handler) return true;
  }
  if (n == kMaxHandlers) {
    errno = ENOSPC;
    return false;
  }
  handlers[n].store(handler, std::memory_order_relaxed);
  handlerCount.store(n + 1, std::memory_order_release);
  return true;
}

void platBeep(uint32_t frequency, uint32_t ms) {
  (void)frequency;  // a terminal bell has one pitch
  if (isatty(STDERR_FILENO)) {
    const char bell = '\a';
    platposix::retryEintr([&] { return write(STDERR_FILENO, &bell, 1); });
  }
  platSleepMs(ms);
}

bool platStdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int platStdoutTerminalRows() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

namespace {

// The terminal's settings before the keys were taken; given back once.
termios keysSaved{};
std::atomic<bool> keysTaken{false};

void giveKeysBack() {
  if (keysTaken.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &keysSaved);
}

}  // namespace

bool platKeysStart() {
  if (keysTaken.load()) return true;
  if (isatty(STDIN_FILENO) != 1) {
    errno = ENOTTY;
    return false;
  }
  if (tcgetattr(STDIN_FILENO, &keysSaved) != 0) return false;
  termios keys = keysSaved;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 0;  // a read returns at once, with a key or none
  keys.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return false;
  keysTaken.store(true);
  static const bool atExit = std::atexit(giveKeysBack) == 0;
  (void)atExit;
  return true;
}

int platKeyRead() {
  if (!keysTaken.load()) return -1;
  unsigned char key = 0;
  const ssize_t n = platposix::retryEintr([&] { return read(STDIN_FILENO, &key, 1); });
  return n == 1 ? key : -1;
}

void platKeysStop() { giveKeysBack(); }
