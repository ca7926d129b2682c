// The platform layer: the only code that knows the operating system.
// Its interface carries no OS types, so another half could stand beside
// platform/posix/ one day. Where the original system call would fail, these
// fail the same way (false, -1, null) with errno set, so perror() lines
// print a meaningful reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---- process (process.cpp)
// Flushes standard output and standard error, then ends the process at once,
// from any thread (also while another thread waits on standard input).
[[noreturn]] void platExitProcess(int code);
int32_t platGetPid();
// The process that started this one, while it runs (its parent).
int32_t platParentPid();
// The machine's host name, NUL-terminated within size; false on failure.
bool platHostName(char* buffer, size_t size);
void platSleepMs(uint32_t ms);
// Puts "NAME=VALUE" into this process's environment (the name is everything
// before the first '='), replacing an earlier value; programs started later
// inherit it. False (errno EINVAL) for an entry without '='.
bool platPutEnv(const char* entry);
// Rings the terminal bell on stderr when it is a terminal, and takes its time.
void platBeep(uint32_t frequency, uint32_t ms);
// A watch on another process: a descriptor (close-on-exec) that becomes
// ready when that process ends; -1 when it cannot be watched (errno set:
// ESRCH when there is no such process).
// True while a process of that number exists (also one of another user).
bool platProcessExists(int32_t pid);
int32_t platWatchProcess(int32_t pid);
void platUnwatchProcess(int32_t watch);
// Waits up to timeoutMs for the watched process to end: 1 it has ended, 0
// it still runs, -1 failure (a watch that is not one: EBADF).
int platWatchWait(int32_t watch, int32_t timeoutMs);

// ---- console events (console.cpp)
// Signals stand for console events: SIGINT 0, SIGQUIT 1, SIGHUP 2, SIGTERM 6.
// The first call blocks them in every thread and starts one thread that
// waits for them and calls the handlers, the last added first, until one
// returns true; when none does, the signal's default action ends the process.
// Call it before any other thread starts. A signal ignored when the
// process started stays ignored (as under nohup). Programs started later
// inherit the blocked mask: whoever starts them gives them the default
// mask and dispositions back.
using PlatConsoleHandler = bool (*)(int event);
bool platConsoleAddHandler(PlatConsoleHandler handler);

// ---- clock (clock.cpp)
// Wall-clock time as whole seconds since 1970 UTC and milliseconds. Fast for
// many readings in a row: within a millisecond of the last full reading it
// reuses that one, so a step of the system clock may show a millisecond late.
bool platClockNow(int32_t* seconds, int32_t* milliseconds);
// Minutes west of UTC and the daylight-saving flag of the local zone.
bool platTimeZone(int32_t* minutesWest, int32_t* dstFlag);
// The current local year (e.g. 2026), or -1 when the time cannot be read.
int platLocalYear();
// ctime() text of the current local time, with its line end; false on failure.
bool platCtimeNow(char* buffer, size_t size);
// A monotonic clock in nanoseconds, for measuring.
int64_t platMonotonicNs();

// ---- files and paths (files.cpp)
// Paths may be in NT form: '\' becomes '/', and a leading drive letter "X:"
// becomes that drive's root from OV_DRIVES ("L=ROOT;..."). A drive the map
// does not give cannot be opened (errno ENOENT).
bool platNativePath(const char* path, char* out, size_t size);
std::FILE* platFopen(const char* path, const char* mode);
// _access: mode 0 exists, 2 writable, 4 readable, 6 both; 0 or -1.
int platAccess(const char* path, int mode);
int platRemove(const char* path);
// The program path that the description file is found beside: argv0 when it
// names a directory, else the executable's own path.
bool platProgramPath(const char* argv0, char* out, size_t size);
enum PlatDriveType : int { PLAT_DRIVE_NONE = 0, PLAT_DRIVE_FIXED = 1, PLAT_DRIVE_REMOTE = 2 };
// The drive map from OV_DRIVES: a local directory is a fixed drive; a root in
// UNC form (\\server\share or //server/share) a network drive.
int platDriveType(char letter);
// The connection name of a network drive (as written in OV_DRIVES).
bool platDriveUniversalName(char letter, char* out, size_t size);
// Creates a new temporary file (mode 0600) and puts its path in out.
bool platMakeTempFile(char* out, size_t size);
// The same, with a name that begins with stem (letters, digits, '.', '-', '_').
bool platMakeTempFileNamed(const char* stem, char* out, size_t size);
// The paths of the files in the temporary folder whose names begin with prefix.
std::vector<std::string> platTempFilesWith(const char* prefix);
// The size in bytes of the file a path names (NT form allowed).
bool platFileSize(const char* path, int64_t* size);

// ---- shared memory (shm.cpp)
// Creates (O_EXCL, 0600) or opens the object "/name" and maps size bytes of
// it. A name that is empty, longer than 250 bytes or holds '/' fails, and so
// does an existing object smaller than size. On success *created tells
// whether this call made it, and *handle is the creator's descriptor
// (-1 when it only opened an existing one).
void* platShmOpen(const char* name, size_t size, bool* created, int32_t* handle);
bool platShmCloseHandle(int32_t handle);
bool platShmUnlink(const char* name);
bool platShmUnmap(void* view, size_t size);
// The names (without '/') of the shared-memory objects that begin with prefix.
std::vector<std::string> platShmNamesWith(const char* prefix);

// ---- semaphores (sema.cpp): eventfd counters, descriptor numbers as handles
// The counter is non-blocking underneath and every wait polls first, so a
// timed wait that loses the count to another waiter still ends on time.
// Creates a semaphore with an initial count; -1 on failure. It is
// close-on-exec: a program started with platSpawn inherits it only when the
// request lists it (platform/spawn.h).
int32_t platSemaCreate(uint32_t initialCount);
void platSemaDestroy(int32_t sema);
// Waits without limit (EINTR retried); 0 acquired, -1 failure.
int platSemaWait(int32_t sema);
// 1 acquired, 0 timed out, -1 failure.
int platSemaWaitTimeout(int32_t sema, int32_t timeoutMs);
// Waits without limit unless the watched process (platWatchProcess) ends
// first: 1 acquired, 0 the process ended, -1 failure. A watch of -1 waits
// like platSemaWait.
int platSemaWaitWatching(int32_t sema, int32_t watch);
// Releases by one; 0 or -1.
int platSemaRelease(int32_t sema);
// True when the descriptor is one of these semaphores (an eventfd); false
// with errno EBADF when it is not open, EINVAL when it is something else.
bool platSemaIsSemaphore(int32_t sema);
// Keeps a descriptor from programs this process starts.
bool platSetCloseOnExec(int32_t descriptor);

// ---- serial port (serial.cpp)
constexpr int32_t PLAT_INVALID_HANDLE = -1;
constexpr uint32_t PLAT_MAXDWORD = 0xFFFFFFFFu;

struct PlatSerialState {
  int32_t baud;
  int32_t dataBits;
  int32_t parity;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int32_t stopBits;     // 0 one, 1 one and a half, 2 two
  int32_t parityCheck;  // 1 when parity checking is on
  int32_t ctsFlow;      // 1 when CTS output flow control is on
  int32_t rtsHandshake; // 1 when RTS is in handshake mode
};

struct PlatSerialTimeouts {
  uint32_t readInterval;
  uint32_t readTotalMultiplier;
  uint32_t readTotalConstant;
  uint32_t writeTotalMultiplier;
  uint32_t writeTotalConstant;
};

// Settable-rate bits, as the port properties report them.
constexpr uint32_t PLAT_BAUD_075 = 0x00001, PLAT_BAUD_110 = 0x00002, PLAT_BAUD_134_5 = 0x00004,
                   PLAT_BAUD_150 = 0x00008, PLAT_BAUD_300 = 0x00010, PLAT_BAUD_600 = 0x00020,
                   PLAT_BAUD_1200 = 0x00040, PLAT_BAUD_1800 = 0x00080, PLAT_BAUD_2400 = 0x00100,
                   PLAT_BAUD_4800 = 0x00200, PLAT_BAUD_7200 = 0x00400, PLAT_BAUD_9600 = 0x00800,
                   PLAT_BAUD_14400 = 0x01000, PLAT_BAUD_19200 = 0x02000, PLAT_BAUD_38400 = 0x04000,
                   PLAT_BAUD_56K = 0x08000, PLAT_BAUD_128K = 0x10000, PLAT_BAUD_115200 = 0x20000,
                   PLAT_BAUD_57600 = 0x40000;

// "COM1:", "COM1" and "\\.\COM1" name $OV_COM1, else /dev/ttyS0 (COMn alike);
// any other name is a path.
bool platSerialDeviceName(const char* name, char* out, size_t size);
// Opens read/write; a terminal is made exclusive and raw, and locked, so no
// other opener gets it, root included (errno EBUSY). A file that is no
// terminal opens too, and platSerialGetState on it fails. PLAT_INVALID_HANDLE
// on failure.
int32_t platSerialOpen(const char* path);
bool platSerialGetState(int32_t port, PlatSerialState* state);
// Applies a settings text ("baud=9600 parity=N data=8 stop=1", "baud=%d")
// over a state; false for a malformed text.
bool platSerialBuildState(const char* settings, PlatSerialState* state);
bool platSerialSetState(int32_t port, const PlatSerialState* state);
bool platSerialSettableBauds(int32_t port, uint32_t* mask);
bool platSerialSetTimeouts(int32_t port, const PlatSerialTimeouts* timeouts);
bool platSerialGetTimeouts(int32_t port, PlatSerialTimeouts* timeouts);
// One read with the time-out rules; false only when the call failed. A
// hang-up (the device side closed) ends the read: the bytes that came before
// it are returned, and a read that got none fails with EIO.
bool platSerialRead(int32_t port, void* buffer, size_t count, size_t* received);
bool platSerialWrite(int32_t port, const void* buffer, size_t count, size_t* written);
// Gives the line the settings it had before the open, then closes it. A
// process that ends through platExitProcess or a signal's default action
// gives back the settings of every port still open.
void platSerialClose(int32_t port);
// True once a read or a write on the port failed because its line hung up
// or its device went away (never for a time-out); the port stays open.
bool platSerialLineGone(int32_t port);
// True when a device that went away from this path can come back at it (a
// device node, or a link that is made again); false for a pseudo-terminal's
// own node, whose number goes to the next terminal made, and for a path
// that names nothing.
bool platSerialCanReturn(const char* path);

// What stands at a path meant to be a serial device, as an open would find it.
enum PlatDeviceProblem : int {
  PLAT_DEVICE_OK = 0,
  PLAT_DEVICE_MISSING,
  PLAT_DEVICE_FOLDER,
  PLAT_DEVICE_PLAIN_FILE,
  PLAT_DEVICE_NOT_TERMINAL,
  PLAT_DEVICE_NO_PERMISSION,  // this user may not read and write it
  PLAT_DEVICE_IN_USE,         // another opener holds it
  PLAT_DEVICE_FAILED,         // it cannot be opened for another reason
};
struct PlatDeviceProbe {
  int problem;       // a PlatDeviceProblem
  char group[64];    // the group it belongs to (its number when it has no name)
  bool groupMayUse;  // that group may read and write it
  char reason[128];  // why it cannot be opened (PLAT_DEVICE_FAILED)
};
// Looks at the path and, when it is a device this user may use, opens it
// for a moment to see that it is a terminal nobody holds.
PlatDeviceProbe platSerialProbe(const char* path);

// ---- free-run timer (timer.cpp): a per-thread queue of periodic timers
// Arms a periodic timer; returns its id (nonzero), or 0 on failure.
uint32_t platTimerArm(uint32_t periodMs);
// Waits for a tick of any armed timer: 1 with *id set, 0 when no timer is
// armed, -1 on failure. Ticks coalesce: however late the wait, it reports one
// tick for all the periods gone by, and the next falls on the timer's grid
// from arming (a stalled driver makes one cycle at once, never a burst).
int platTimerWait(uint32_t* id);
bool platTimerKill(uint32_t id);
