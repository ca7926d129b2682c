// Console events from signals, handled as on the original system on a
// thread of their own: the signals are blocked in every thread and one
// thread takes them with sigwait, then calls the handlers. Also the
// terminal's bell and whether standard output is a terminal.
#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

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

std::mutex handlersMutex;
std::vector<PlatConsoleHandler> handlers;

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

bool dispatch(int event) {
  std::vector<PlatConsoleHandler> current;
  {
    std::lock_guard<std::mutex> lock(handlersMutex);
    current = handlers;
  }
  // A handler may end the process or take long: none is called under the lock.
  for (auto it = current.rbegin(); it != current.rend(); ++it) {
    if ((*it)(event)) return true;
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
  std::lock_guard<std::mutex> lock(handlersMutex);
  handlers.push_back(handler);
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
