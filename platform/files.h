// Files and paths: NT-form paths and the drive map, the program's own
// path, temporary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Paths may be in NT form: '\' becomes '/', and a leading drive letter "X:"
// becomes that drive's root from OV_DRIVES ("L=ROOT;..."). A drive the map
// does not give cannot be opened (errno ENOENT).
bool platNativePath(const char* path, char* out, size_t size);
std::FILE* platFopen(const char* path, const char* mode);
// Why platFopenWrite or platMakeOwnFolder refused a path besides errno: the
// folder or the file belongs to another user (errno EPERM), named in owner.
struct PlatWriteRefusal {
  bool foreign = false;
  bool folder = false;  // the folder, not the file, is another user's
  std::string owner;
};
// Opens a file (NT form allowed) to write from its start, as fopen's "wb"
// ("wb+" with readBack), so that it cannot be turned against its writer:
// the folder is opened and checked through its descriptor (it belongs to
// this user or to root), a new file is made with O_EXCL, a link at the last
// step is never followed, and an existing regular file is emptied only when
// it is this user's own with one name. A device or a pipe is written as it
// is. *refusal may be null.
std::FILE* platFopenWrite(const char* path, bool readBack, PlatWriteRefusal* refusal);
// Makes the last folder of path (parents must exist), or accepts one that is
// already there when it is this user's own folder, never a link or another
// user's (errno EPERM, *refusal names the owner).
bool platMakeOwnFolder(const char* path, PlatWriteRefusal* refusal);
// What the system said about a failed platFopenWrite or platMakeOwnFolder:
// "the folder belongs to user eve", or errno's text.
std::string platWriteFailure(const PlatWriteRefusal& refusal);
// The login name of a user id, or the number as text when it has none.
std::string platUserName(uint32_t uid);
// The user id of a login name; false (errno ENOENT) when there is none.
bool platUserId(const char* name, uint32_t* uid);
// The user this process acts as (its effective user id).
uint32_t platOwnUserId();
// _access: mode 0 exists, 2 writable, 4 readable, 6 both; 0 or -1.
int platAccess(const char* path, int mode);
int platRemove(const char* path);
// The size in bytes of the file a path names (NT form allowed).
bool platFileSize(const char* path, int64_t* size);
// The program path that the description file is found beside: argv0 when it
// names a directory, else the executable's own path.
bool platProgramPath(const char* argv0, char* out, size_t size);

// ---- drives
enum PlatDriveType : int { PLAT_DRIVE_NONE = 0, PLAT_DRIVE_FIXED = 1, PLAT_DRIVE_REMOTE = 2 };
// The drive map from OV_DRIVES: a local directory is a fixed drive; a root in
// UNC form (\\server\share or //server/share) a network drive.
int platDriveType(char letter);
// The connection name of a network drive (as written in OV_DRIVES).
bool platDriveUniversalName(char letter, char* out, size_t size);

// ---- temporary files
// Creates a new temporary file (mode 0600) and puts its path in out.
bool platMakeTempFile(char* out, size_t size);
// The same, with a name that begins with stem (letters, digits, '.', '-', '_').
bool platMakeTempFileNamed(const char* stem, char* out, size_t size);
// The paths of this user's own files in the temporary folder whose names
// begin with prefix; others' files there are never listed.
std::vector<std::string> platTempFilesWith(const char* prefix);
