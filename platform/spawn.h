// Spawn and processes: this one (its end, identity and environment), watching
// others, and starting programs, as children we wait for or detached.
//
// A child holds its standard streams and the descriptors its request lists
// (a driver's two semaphores), nothing else of ours, whatever their
// close-on-exec flags. A child gets the default signal mask and
// dispositions back, and a process group of its own, so a Ctrl+C at the
// terminal reaches only the parent, which then ends its children in order.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- this process (processes.cpp)
// Flushes standard output and standard error, then ends the process at once,
// from any thread (also while another thread waits on standard input).
[[noreturn]] void platExitProcess(int code);
int32_t platGetPid();
// The process that started this one, while it runs (its parent).
int32_t platParentPid();
// The machine's host name, NUL-terminated within size; false on failure.
bool platHostName(char* buffer, size_t size);
// Puts "NAME=VALUE" into this process's environment (the name is everything
// before the first '='), replacing an earlier value; programs started later
// inherit it. False (errno EINVAL) for an entry without '='.
bool platPutEnv(const char* entry);
// Takes NAME out of this process's environment, so that programs started
// later do not see it.
bool platUnsetEnv(const char* name);
// Writes to a closed pipe fail with an error instead of ending the process.
void platIgnoreBrokenPipe();

// ---- other processes (processes.cpp)
// True while a process of that number exists (also one of another user).
bool platProcessExists(int32_t pid);
// A watch on another process: a descriptor (close-on-exec) that becomes
// ready when that process ends; -1 when it cannot be watched (errno set:
// ESRCH when there is no such process).
int32_t platWatchProcess(int32_t pid);
void platUnwatchProcess(int32_t watch);
// Waits up to timeoutMs for the watched process to end: 1 it has ended, 0
// it still runs, -1 failure (a watch that is not one: EBADF).
int platWatchWait(int32_t watch, int32_t timeoutMs);

// ---- children (spawn.cpp)
enum PlatChildOutput : int {
  PLAT_OUTPUT_INHERIT = 0,   // the child's stdout is ours
  PLAT_OUTPUT_TO_STDERR = 1, // the child's stdout goes to our stderr
  PLAT_OUTPUT_PIPE = 2,      // the child's stdout is a pipe we read
  PLAT_OUTPUT_PIPE_BOTH = 3, // the child's stdout and stderr share one pipe we read
};

struct PlatSpawnRequest {
  const char* path;                 // program path (searched in PATH when it has no '/')
  const char* const* argv;          // null-terminated, argv[0] included
  const char* const* setEnv;        // null-terminated "NAME=VALUE" added or replaced; may be null
  PlatChildOutput output;
  const int32_t* inherit = nullptr;  // descriptors the child keeps besides 0, 1, 2
  size_t inheritCount = 0;
  int32_t* errorPipe = nullptr;      // when set: the child's stderr is a pipe, its read end stored here
};

struct PlatChildStatus {
  bool exited;   // ended with an exit code
  int exitCode;  // when exited
  int signal;    // the signal that ended it, when not exited
};

// Starts the program; returns its pid or -1 (errno set; EBADF for a
// negative descriptor in inherit). With
// PLAT_OUTPUT_PIPE or PLAT_OUTPUT_PIPE_BOTH, *outputFd receives the read end
// (close-on-exec).
int32_t platSpawn(const PlatSpawnRequest& request, int32_t* outputFd);
// Waits for the child's end: 1 ended (*status filled), 0 still running
// after timeoutMs (0 polls once), -1 failure.
int platWaitChild(int32_t pid, int32_t timeoutMs, PlatChildStatus* status);
// Asks the child to end (SIGTERM); false when it could not be signalled.
bool platTerminateChild(int32_t pid);
// Ends the child at once (SIGKILL).
bool platKillChild(int32_t pid);
// The same for every process of the child's process group (the child
// leads one of its own: what it started, a remote shell, is in it too).
bool platTerminateChildGroup(int32_t pid);
bool platKillChildGroup(int32_t pid);
// A signal's name for messages ("Killed"), or "unknown signal".
const char* platSignalName(int signal);

// The pipes a child's output comes through.
// Reads one line (without its end) from a descriptor within timeoutMs:
// 1 a line, 0 timed out, -1 end of stream or failure.
int platReadLine(int32_t fd, char* buffer, size_t size, int32_t timeoutMs);
// Blocking read of what is there; bytes read, 0 at the end, -1 failure.
long platReadSome(int32_t fd, void* buffer, size_t size);
void platCloseDescriptor(int32_t fd);
// A pipe for a child's status stream: its read end never waits (a read of
// nothing fails with EAGAIN), both ends are kept from children unless
// passed on; false (errno set) when none can be had.
bool platMakeStatusPipe(int32_t* readEnd, int32_t* writeEnd);
// Whether the descriptor is open.
bool platDescriptorOpen(int32_t fd);
// Makes an inherited descriptor one whose writes never wait (a pipe or
// socket another process reads) and keeps it from later children; false
// (errno set) when it is not open for writing.
bool platOpenStream(int32_t fd);
// Writes what the descriptor takes now: the bytes written (0 when it is
// full), -1 on failure.
long platWriteNow(int32_t fd, const void* data, size_t size);

// ---- detached programs (launch.cpp)
// Starts a command line as a program of its own that nobody waits for: the
// line is split at blanks into words (runs of blanks make no empty words),
// the first word names the program (searched in PATH when it has no '/'),
// and the words go to it as they are, with no shell between. The program
// keeps our standard streams, environment, working directory and process
// group, gets the default signal mask and dispositions, and holds none of
// our other descriptors. It is not our child: when it ends, no
// zombie is left behind. False (errno set) when it could not be started.
bool platLaunchDetached(const char* commandLine);

// Raises this process's limit of open descriptors to what it may have (the
// hard limit) and returns the limit now in force; -1 when it cannot be read.
int64_t platRaiseDescriptorLimit();
