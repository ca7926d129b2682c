// Files and paths: NT-form paths, the drive map, temporary files.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

bool platNativePath(const char* path, char* out, size_t size) {
  (void)path; (void)out; (void)size;
  errno = ENOSYS;
  return false;
}
std::FILE* platFopen(const char* path, const char* mode) { return std::fopen(path, mode); }
int platAccess(const char* path, int mode) { (void)mode; return access(path, F_OK); }
int platRemove(const char* path) { return std::remove(path); }
bool platProgramPath(const char* argv0, char* out, size_t size) {
  std::snprintf(out, size, "%s", argv0);
  return true;
}
int platDriveType(char letter) { (void)letter; return PLAT_DRIVE_NONE; }
bool platDriveUniversalName(char letter, char* out, size_t size) {
  (void)letter; (void)out; (void)size;
  return false;
}
bool platMakeTempFile(char* out, size_t size) { (void)out; (void)size; return false; }
