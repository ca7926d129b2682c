// The take recorder: take files with a keyword header, text or binary
// samples and an end marker; the header's time range is patched at the close.
#include "ZEV/take/chn_take.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ZEV/core/kitbase.h"
#include "ZEV/core/report.h"
#include "ZEV/paths/pathsubst.h"
#include "ZEV/take/libfastq.h"
#include "platform/platform.h"

// Records DOF samples into a take file, with a TakeContext carrying the state from arming to
// close. takeSetRecord arms the context and keeps the directory and file name in takeState;
// takeStart then resets the time range, forms the path, allocates the queues and writes the
// header. takeWriteSample adds samples and widens the time range; takeStop writes the newest
// queued sample of each DOF, and takeClose adds the end marker, checks for write errors and fills
// in the header's times. The names in takeState are shared by all contexts, so the latest ones set
// decide the next path formed.
TakeState takeState;

void takeStateReset() { takeState = TakeState{}; }

namespace {

// The module's name in the NULL take file message.
constexpr const char* TAKE_SOURCE_NAME = "chn_take.cpp";

// The count of the NULL take file message's repeats, once there were any.
void endNullFileMessages() {
  if (takeState.nullMessageRepeats > 0) {
    std::fprintf(stderr, "%s(%d): NULL take file pointer: %lld more times\n", TAKE_SOURCE_NAME,
                 takeState.nullMessageLine, static_cast<long long>(takeState.nullMessageRepeats));
    std::fflush(stderr);
  }
  takeState.nullMessageLine = 0;
  takeState.nullMessageRepeats = 0;
}

void nullFileMessage(int line) {
  if (takeState.nullMessageLine == line) {
    ++takeState.nullMessageRepeats;
    return;
  }
  endNullFileMessages();
  takeState.nullMessageLine = line;
  std::fprintf(stderr, "%s(%d): NULL take file pointer\n", TAKE_SOURCE_NAME, line);
  std::fflush(stderr);
}

void writeSampleRecord(TakeContext* take, int dof, int32_t count, float value, float time) {
  unsigned char record[TAKE_RECORD_SIZE];
  takeEncodeRecord(record, {dof, count, value, time});
  std::fwrite(record, 1, sizeof record, take->file);
}

// The widths 12, 4, 10 and 12 match the column heading in takeWriteHeader, where the # and an
// 11-wide field make up the first 12.
void writeSampleLine(TakeContext* take, int dof, int32_t count, float value, float time) {
  std::fprintf(take->file, "%12.6f %4d %10d %12g\n", static_cast<double>(time), dof, count,
               static_cast<double>(value));
}

// The TAKE_FILE text: the UNIX form of the path, or the path itself.
void writeTakeFileLine(TakeContext* take) {
  char* unixPath = OV_linktabNT2UNIX(take->takePath);
  std::fprintf(take->file, "%s %s\n", TAKE_LABEL_TAKE_FILE, unixPath != nullptr ? unixPath : take->takePath);
  std::free(unixPath);
}

// Writes " %.4f" over the placeholder behind the colon just read. A value
// too wide for the placeholder is written in exponent form instead, so the
// line keeps its length and the next line stays whole.
void patchTime(TakeContext* take, float value) {
  char text[64];
  // 12.5 gives " 12.5000", 8 characters over the 26 blanks. The largest float would need 45
  // characters, so it becomes " 3.4028e+38", which is 11.
  const int length = std::snprintf(text, sizeof text, " %.4f", static_cast<double>(value));
  if (length < 0 || length > TAKE_TIME_FIELD) {
    std::snprintf(text, sizeof text, " %.4e", static_cast<double>(value));
  }
  // An update stream needs a positioning call between a read and a write; this one moves nowhere
  // but makes the switch legal, and the one after fputs allows the next read.
  std::fseek(take->file, 0, SEEK_CUR);
  std::fputs(text, take->file);
  std::fseek(take->file, 0, SEEK_CUR);
}

// Reads on until the keyword line of a label matches; true when found,
// after its colon.
bool findKeyword(TakeContext* take, const char* label) {
  // The label up to its colon, which the scan reads.
  char scanFormat[64];
  std::snprintf(scanFormat, sizeof scanFormat, "%.*s%%c", static_cast<int>(std::strlen(label)) - 1, label);
  char buffer[256];
  for (;;) {
    char colon = '\0';
    if (std::fscanf(take->file, scanFormat, &colon) == 1) return true;
    if (!takeReadLine(take->file, buffer, static_cast<int>(sizeof buffer), &take->lineCount)) {
      return false;
    }
  }
}

bool lineHasWord(const char* line) {
  for (; *line != '\0'; ++line) {
    if (*line != ' ' && *line != '\t' && *line != '\n' && *line != '\r' && *line != '\f' &&
        *line != '\v') {
      return true;
    }
  }
  return false;
}

void freeTakeQueues(TakeContext* take) { fastqSetFree(&take->takeQueues); }

}  // namespace

TakeContext* takeCreate(const char* programPath) {
  // Zeroed memory leaves file and the queue heads null and recording 0, which the null tests
  // elsewhere rely on.
  auto* take = static_cast<TakeContext*>(std::calloc(1, sizeof(TakeContext)));
  if (take == nullptr) {
    driverReportError(ERROR_NO_MEMORY, ERROR_FLAGS_SYSTEM);
    return nullptr;
  }
  take->enabled = 0;
  take->request.takeName[0] = '\0';
  take->request.takeFileType = OV_TAKE_FILE_ASCII;
  if (programPath != nullptr) {
    // Keeps what follows the last slash: "/opt/bin/drv" gives "drv".
    const char* slash = std::strrchr(programPath, '/');
    driverCopyField(take->driverName, sizeof take->driverName, slash != nullptr ? slash + 1 : programPath);
  }
  takeReset(take);
  return take;
}

void takeReset(TakeContext* take) {
  if (take == nullptr) return;
  driverCopyField(take->startTimecode, sizeof take->startTimecode, "none");
  driverCopyField(take->endTimecode, sizeof take->endTimecode, "none");
  take->minTime = TAKE_MIN_TIME_START;
  take->maxTime = TAKE_MAX_TIME_START;
  // Overwrites the set without freeing it, so a caller that may hold queues must free them first,
  // as takeStart does.
  take->takeQueues = FastqSet{};
}

int takeSetRecord(TakeContext* take, int enable, const char* fileName, const char* sceneName,
                  const char* takeDirectory) {
  if (take == nullptr) return 0;
  // Any value is stored, but only 1 arms the recorder; 0 returns before the names are touched.
  take->enabled = enable;
  if (enable == 0) return 1;
  if (sceneName != nullptr) driverCopyField(take->sceneName, sizeof take->sceneName, sceneName);
  takeSetName(take, takeDirectory, fileName);
  // takeStart refuses while recording is 1, so arming clears it. This also recovers from a start
  // that got no queues, after which takeStop refuses because enabled is 0.
  if (take->enabled == 1) take->recording = 0;
  return 1;
}

void takeSetName(TakeContext* take, const char* takeDirectory, const char* fileName) {
  if (take == nullptr || takeDirectory == nullptr || fileName == nullptr) return;
  // Drops the number suffix, because takeMakePath adds its own: "shots/walk.0003" is kept as
  // "shots/walk".
  const char* dot = std::strrchr(takeDirectory, '.');
  const size_t baseLength = dot != nullptr ? static_cast<size_t>(dot - takeDirectory)
                                           : std::strlen(takeDirectory);
  const size_t kept = baseLength < sizeof takeState.takeBaseName - 1 ? baseLength : sizeof takeState.takeBaseName - 1;
  std::memcpy(takeState.takeBaseName, takeDirectory, kept);
  takeState.takeBaseName[kept] = '\0';
  driverCopyField(takeState.takeFileName, sizeof takeState.takeFileName, fileName);
  takeMakePath(take);
}

void takeMakePath(TakeContext* take) {
  if (take == nullptr) return;
  // Base "shots/walk", number 7 and file "a.trk" give "shots/walk.0007/a.trk", then backslashes
  // throughout. Four digits is a minimum width: 12345 is written in full.
  const int length = std::snprintf(take->takePath, sizeof take->takePath, "%s.%04d/%s", takeState.takeBaseName,
                                   take->request.takeNumber, takeState.takeFileName);
  if (length < 0 || static_cast<size_t>(length) >= sizeof take->takePath) {
    // A cut path would name some other file: refuse it, so the open fails.
    std::fprintf(stderr, "Take path too long (over %zu characters): %s.%04d/%s\n",
                 sizeof take->takePath - 1, takeState.takeBaseName, take->request.takeNumber, takeState.takeFileName);
    std::fflush(stderr);
    take->takePath[0] = '\0';
    return;
  }
  pathToBackslashes(take->takePath);
}

void pathToBackslashes(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text == '/') *text = '\\';
  }
}

int takeStart(TakeContext* take, int count) {
  if (take == nullptr || take->recording == 1 || take->enabled != 1) return 0;
  freeTakeQueues(take);
  takeReset(take);
  takeMakePath(take);
  // Runs after takeReset, which would drop the new queues, and before takeOpen, whose header
  // prints the numDofs set here.
  const FastqSet* queues = takeInitCounters(take, count);
  if (!takeOpen(take)) {
    std::fputs("Take file write failed\n", stderr);
    std::fflush(stderr);
  } else if (queues == nullptr) {
    // Without queues recording is off and no stop will come: finish the
    // file now, an empty take, rather than leave it open and unflushed.
    takeClose(take);
  }
  // Reached whether or not the file opened: a result of 1 means the start was accepted, not that a
  // file is open.
  take->recording = 1;
  return 1;
}

FastqSet* takeInitCounters(TakeContext* take, int count) {
  if (take == nullptr) return nullptr;
  const int32_t wasEnabled = take->enabled;
  // Recording stays disabled unless the queues are allocated, so takeIsRecording is false after a
  // failure; numDofs then keeps its former value.
  take->enabled = 0;
  if (wasEnabled != 1 || count <= 0) return nullptr;
  if (!fastqSetAllocate(&take->takeQueues, count)) {
    driverReportError(ERROR_NO_MEMORY, ERROR_FLAGS_SYSTEM);
    return nullptr;
  }
  take->enabled = 1;
  take->numDofs = count;
  return &take->takeQueues;
}

int takeOpen(TakeContext* take) {
  if (take == nullptr) return 0;
  take->writeFailed = 0;
  // Never through a link or into another user's folder or file: a take in a
  // shared folder cannot be turned into a write over someone's file.
  PlatWriteRefusal refusal;
  errno = ENOENT;  // an empty path: the name was refused
  take->file = take->takePath[0] != '\0' ? platFopenWrite(take->takePath, true, &refusal) : nullptr;
  if (take->file == nullptr) {
    std::fprintf(stderr, "Could not write to take file %s: %s\n", take->takePath, platWriteFailure(refusal).c_str());
    std::fflush(stderr);
    return 0;
  }
  driverCopyField(take->sceneName, sizeof take->sceneName, take->request.takeName);
  take->fileType = take->request.takeFileType;
  // A type the format does not know is recorded as a plain text take.
  if (take->fileType < 0 || take->fileType >= TAKE_FILE_TYPES) take->fileType = OV_TAKE_FILE_ASCII;
  takeWriteHeader(take);
  return 1;
}

int takeWriteHeader(TakeContext* take) {
  if (take == nullptr || take->file == nullptr) {
    nullFileMessage(__LINE__);
    return 0;
  }
  std::FILE* file = take->file;
  char creation[128];
  if (!platCtimeNow(creation, sizeof creation)) driverCopyField(creation, sizeof creation, "unknown\n");
  std::fprintf(file, "%s V%s\n", TAKE_FILE_MAGIC, TAKE_FORMAT_VERSION);
  std::fputs("#\n", file);
  std::fprintf(file, "# Creation: %s", creation);
  if (const char* user = std::getenv("USER"); user != nullptr) {
    std::fprintf(file, "# User    : %s\n", user);
  }
  std::fputs("#\n#\n", file);
  std::fprintf(file, "%s %s\n", TAKE_LABEL_FILE_TYPE, TAKE_FILE_TYPE_NAMES[take->fileType]);
  writeTakeFileLine(take);
  std::fprintf(file, "%s %s\n", TAKE_LABEL_SCENE_NAME, take->sceneName);
  std::fprintf(file, "%s %s\n", TAKE_LABEL_DRIVER_NAME, take->driverName);
  std::fprintf(file, "%s %d\n", TAKE_LABEL_NUM_DOFS, take->numDofs);
  std::fprintf(file, "%s%*s\n", TAKE_LABEL_MIN_TIME, TAKE_TIME_FIELD, "");
  std::fprintf(file, "%s%*s\n", TAKE_LABEL_MAX_TIME, TAKE_TIME_FIELD, "");
  std::fprintf(file, "%s %s\n", TAKE_LABEL_START_TC, take->startTimecode);
  std::fprintf(file, "%s %s\n", TAKE_LABEL_END_TC, take->endTimecode);
  std::fprintf(file, "%s %s\n", TAKE_LABEL_DOF_GROUPED, take->dofGrouped != 0 ? "TRUE" : "FALSE");
  std::fprintf(file, "%s %s\n", TAKE_LABEL_DOF_COUNTED, take->dofCounted != 0 ? "TRUE" : "FALSE");
  std::fprintf(file, "\n%s\n", TAKE_START_OF_DATA);
  if (takeTypeHasHeading(take->fileType)) std::fprintf(file, "%s\n\n", TAKE_ASCII_HEADING);
  return 1;
}

int takeWriteSample(TakeContext* take, int dof, int32_t count, float value, float time) {
  if (take == nullptr || take->file == nullptr) {
    nullFileMessage(__LINE__);
    return 0;
  }
  if (takeTypeHasRecords(take->fileType)) {
    writeSampleRecord(take, dof, count, value, time);
  } else {
    writeSampleLine(take, dof, count, value, time);
  }
  if (time < take->minTime) take->minTime = time;
  if (time > take->maxTime) take->maxTime = time;
  return 1;
}

int takeStop(TakeContext* take) {
  if (take == nullptr || take->recording == 0 || take->enabled != 1) return 0;
  for (int dof = 0; dof < take->numDofs; ++dof) {
    float value = 0.0f;
    float time = 0.0f;
    int32_t counter = 0;
    if (fastqGetLast(&take->takeQueues, dof, &value, &time, &counter)) {
      takeWriteSample(take, dof, counter, value, time);
    }
  }
  endNullFileMessages();
  const int closed = takeClose(take);
  freeTakeQueues(take);
  take->recording = 0;
  return closed;
}

int takeClose(TakeContext* take) {
  if (take == nullptr || take->file == nullptr) return 0;
  errno = 0;
  std::fprintf(take->file, "\n%s\n", TAKE_END_OF_DATA);
  // A failed write anywhere in the take leaves the stream's error flag set;
  // a stream that writes again fails again, so errno says what the system said.
  take->writeFailed = std::fflush(take->file) != 0 || std::ferror(take->file) ? 1 : 0;
  int why = errno != 0 ? errno : EIO;
  // What is on disk is not the take: leave it as it is rather than read it back.
  if (take->writeFailed == 0) {
    takePatchTimes(take);
    if (std::fflush(take->file) != 0 || std::ferror(take->file)) {
      take->writeFailed = 1;
      why = errno != 0 ? errno : EIO;
    }
  }
  if (std::fclose(take->file) != 0 && take->writeFailed == 0) {
    take->writeFailed = 1;
    why = errno;
  }
  take->file = nullptr;
  if (take->writeFailed != 0) {
    std::fprintf(stderr, "Error writing take file '%s': %s: the take is incomplete\n", take->takePath,
                 std::strerror(why));
    std::fflush(stderr);
    return 0;
  }
  return 1;
}

int takePatchTimes(TakeContext* take) {
  if (take == nullptr || take->file == nullptr) {
    nullFileMessage(__LINE__);
    return 0;
  }
  std::rewind(take->file);
  take->lineCount = 0;
  if (!findKeyword(take, TAKE_LABEL_MIN_TIME)) return 0;
  patchTime(take, take->minTime);
  if (!findKeyword(take, TAKE_LABEL_MAX_TIME)) return 0;
  patchTime(take, take->maxTime);
  return 1;
}

int takeReadLine(std::FILE* stream, char* buffer, int size, int32_t* lineCounter) {
  // Returns the next line that is neither a comment nor blank, while counting the skipped ones
  // too. A line longer than the buffer arrives in pieces, each counted and tested as a line.
  while (std::fgets(buffer, size, stream) != nullptr) {
    if (lineCounter != nullptr) ++*lineCounter;
    if (buffer[0] != '#' && lineHasWord(buffer)) return 1;
  }
  return 0;
}

int32_t takeSetCounter(TakeContext* take, int dof, int32_t value) {
  if (take == nullptr || take->takeQueues.heads == nullptr || dof < 0 || dof >= take->takeQueues.count) return -1;
  FastqHead& head = take->takeQueues.heads[dof];
  // A negative value means advance by one: 41 becomes 42, while a value of 10 sets 10. The sum is
  // made in 64 bits because adding to INT32_MAX would overflow.
  int64_t next = value < 0 ? static_cast<int64_t>(head.counter) + 1 : value;
  // The counter wraps like a 32-bit count: past the largest value it starts at 0.
  if (next < 0 || next > INT32_MAX) next = 0;
  head.counter = static_cast<int32_t>(next);
  return head.counter;
}

int takeSetCounters(TakeContext* take, int32_t value) {
  if (take == nullptr) return 0;
  // With a negative value each DOF advances from its own counter. The first failure ends the loop
  // and leaves earlier DOFs changed; after takeStop the heads are null while numDofs remains, so
  // the result is 0.
  for (int dof = 0; dof < take->numDofs; ++dof) {
    if (takeSetCounter(take, dof, value) < 0) return 0;
  }
  return 1;
}

