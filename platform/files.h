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
// The paths of the files in the temporary folder whose names begin with prefix.
std::vector<std::string> platTempFilesWith(const char* prefix);
