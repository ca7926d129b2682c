// Files and paths: NT-form paths, the drive map from OV_DRIVES, temporary
// files.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"

namespace {

// One letter's result from lookUpDrive. The type decides whether root may be used: an entry whose
// root is neither a UNC name nor an existing directory still fills root but leaves the type at
// PLAT_DRIVE_NONE.
struct Drive {
  int type = PLAT_DRIVE_NONE;
  std::string root;  // the directory, or the connection name as written
};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// \\server\share or //server/share, with a non-empty server and share.
bool isUncName(const std::string& root) {
  // The shortest name that passes has five characters, as in //a/b.
  if (root.size() < 5 || !isSeparator(root[0]) || !isSeparator(root[1])) return false;
  const size_t serverEnd = root.find_first_of("/\\", 2);
  // An end at index 2 means that the server part is empty, as in ///b.
  if (serverEnd == std::string::npos || serverEnd == 2) return false;
  return serverEnd + 1 < root.size() && !isSeparator(root[serverEnd + 1]);
}

bool isDirectory(const std::string& path) {
  // stat follows links, so a drive root may be a link to a directory.
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entry for a letter in OV_DRIVES ("L=ROOT;..."); the first entry of a
// letter counts. Read on every call, so the map follows the environment.
Drive lookUpDrive(char letter) {
  Drive drive;
  const char* map = std::getenv("OV_DRIVES");
  // The casts to unsigned char matter here and below: the ctype functions are undefined for
  // negative char values.
  if (map == nullptr || !std::isalpha(static_cast<unsigned char>(letter))) return drive;
  const char wanted = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const std::string text(map);
  size_t start = 0;
  // The last entry sets end to the text's size, so start becomes size + 1 and the loop stops. With
  // a trailing ';' there is one more pass over an empty entry, which the size test below rejects.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    // At least three characters means a non-empty root. "C=" is passed over, so a later "C=/srv"
    // still counts.
    if (entry.size() >= 3 && entry[1] == '=' &&
        std::toupper(static_cast<unsigned char>(entry[0])) == wanted) {
      drive.root = entry.substr(2);
      if (isUncName(drive.root)) {
        drive.type = PLAT_DRIVE_REMOTE;
      } else if (isDirectory(drive.root)) {
        drive.type = PLAT_DRIVE_FIXED;
      }
      // The search ends at the first match even when its root is unusable; a later entry for the
      // same letter is not tried.
      return drive;
    }
    start = end + 1;
  }
  return drive;
}

// Copies all of the text or nothing. The terminating NUL needs a place too, so four characters
// need a size of 5, and a size of 0 always fails.
bool copyOut(const std::string& text, char* out, size_t size) {
  if (out == nullptr || text.size() >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

bool hasDriveLetter(const char* path) {
  return std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// The part of a drive path after "X:", in slash form, made absolute below
// the drive's root. As on the original system ".." at the root stays there,
// so a path on a drive never leaves the folder that the drive maps to.
std::string stayBelowRoot(const std::string& rest) {
  std::string out;
  // The number of named steps that a ".." may still take back. The ".." is kept in the result
  // rather than folded: "/a/../../b" counts 1, then 0, drops the second ".." and gives "/a/../b".
  int depth = 0;
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) continue;
      --depth;
    } else {
      ++depth;
    }
    out += "/" + part;
  }
  // A bare "X:" becomes "/", and a trailing slash is kept. Testing out first also keeps back()
  // from being called on an empty rest.
  if (out.empty() || rest.back() == '/') out += "/";
  return out;
}

// The native form of a path, or false with errno set.
bool nativePath(const char* path, std::string* native) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::string rest = path;
  std::string root;
  if (hasDriveLetter(path)) {
    const Drive drive = lookUpDrive(path[0]);
    // A remote drive has no local directory to put in front of the path, so it fails just like an
    // unknown letter.
    if (drive.type != PLAT_DRIVE_FIXED) {
      errno = ENOENT;
      return false;
    }
    // Trailing slashes are cut because stayBelowRoot returns a text that starts with one: "/srv/"
    // and "X:\a" give "/srv/a".
    root = drive.root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    rest = rest.substr(2);
  }
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // A fixed drive's root is an existing directory and so never empty; an empty root therefore
  // means a path without a drive letter. Such a path only has its backslashes turned and may stay
  // relative.
  if (!root.empty()) {
    rest = stayBelowRoot(rest);
    // The rest already starts with a slash, so keeping this root would give "//a" instead of "/a".
    if (root == "/") root.clear();
  }
  *native = root + rest;
  return true;
}

}  // namespace

bool platNativePath(const char* path, char* out, size_t size) {
  std::string native;
  return nativePath(path, &native) && copyOut(native, out, size);
}

std::FILE* platFopen(const char* path, const char* mode) {
  std::string native;
  if (!nativePath(path, &native)) return nullptr;
  return std::fopen(native.c_str(), mode);
}

namespace {

void refuseForeign(PlatWriteRefusal* refusal, bool folder, uid_t owner) {
  // The name is looked up before errno is set, since the lookup may change errno.
  if (refusal != nullptr) *refusal = PlatWriteRefusal{true, folder, platUserName(owner)};
  errno = EPERM;
}

// Root counts as an acceptable owner of a folder, so that writing into system folders is possible.
// acceptExisting is stricter and takes regular files of the effective user only.
bool ownedHere(uid_t owner) { return owner == geteuid() || owner == 0; }

// The folder part of a native path and the name at its last step.
void splitLastStep(const std::string& native, std::string* folder, std::string* name) {
  // "a/b" gives "a" and "b", "b" gives "." and "b", "/b" gives "/" and "b". A path that ends in a
  // slash gives an empty name.
  const size_t slash = native.rfind('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
  *name = slash == std::string::npos ? native : native.substr(slash + 1);
}

// An existing file opened without following a link: refused (and closed)
// unless it is this user's regular file with one name, or a device or pipe.
int acceptExisting(int fd, PlatWriteRefusal* refusal) {
  // On -1 the descriptor is still open, and platFopenWrite closes it.
  struct stat info {};
  if (fstat(fd, &info) != 0) return -1;
  // Devices and pipes have no contents to cut off, so they are returned before the owner, link
  // count and truncation steps.
  if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) return fd;
  if (!S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else if (info.st_uid != geteuid()) {
    refuseForeign(refusal, false, info.st_uid);
  } else if (info.st_nlink != 1) {
    // Truncation comes last, and the open did not ask for it, so a refused file keeps its
    // contents.
    errno = EMLINK;  // another name for it may be someone else's file
  } else if (ftruncate(fd, 0) == 0) {
    return fd;
  }
  return -1;
}

}  // namespace

std::FILE* platFopenWrite(const char* path, bool readBack, PlatWriteRefusal* refusal) {
  std::string native;
  if (path == nullptr || !nativePath(path, &native)) return nullptr;
  std::string folder;
  std::string name;
  splitLastStep(native, &folder, &name);
  // A path that names a folder has no file name at its last step; a trailing slash shows up here
  // as an empty name.
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return nullptr;
  }
  // The folder is held open so that the owner check and both openat calls concern the same
  // directory, even if its path is renamed in between.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return nullptr;
  struct stat folderInfo {};
  int fd = -1;
  if (fstat(dir, &folderInfo) != 0) {
    // errno says why
  } else if (!ownedHere(folderInfo.st_uid)) {
    refuseForeign(refusal, true, folderInfo.st_uid);
  } else {
    const int access = (readBack ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC;
    // With O_EXCL a success means that the file is new and needs no checks. Whatever already has
    // the name, even a dangling link, gives EEXIST and goes through acceptExisting; there
    // O_NOFOLLOW makes a link fail with ELOOP.
    fd = openat(dir, name.c_str(), access | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
      // A pipe waits here for its reader, as fopen would.
      const int existing = openat(dir, name.c_str(), access);
      fd = existing >= 0 ? acceptExisting(existing, refusal) : -1;
      if (fd < 0 && existing >= 0) {
        const int why = errno;
        close(existing);
        errno = why;
      }
    }
  }
  // close may overwrite errno, which still holds the reason for a failure above.
  const int why = errno;
  close(dir);
  errno = why;
  if (fd < 0) return nullptr;
  // The stream takes over the descriptor, so it is closed by hand only when fdopen fails. fdopen
  // does not truncate for "wb"; the file is already new or emptied.
  std::FILE* file = fdopen(fd, readBack ? "wb+" : "wb");
  if (file == nullptr) {
    const int failed = errno;
    close(fd);
    errno = failed;
  }
  return file;
}

// Succeeds both when it makes the folder and when this user already has one there, so it can be
// called again. Only the last step is made; the parent must exist.
bool platMakeOwnFolder(const char* path, PlatWriteRefusal* refusal) {
  std::string native;
  if (path == nullptr || !nativePath(path, &native)) return false;
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  std::string folder;
  std::string name;
  splitLastStep(native, &folder, &name);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool made = mkdirat(dir, name.c_str(), 0777) == 0;
  if (!made && errno == EEXIST) {
    struct stat info {};
    // The entry itself is examined, not what a link points to, so a link to a folder is refused
    // with ELOOP.
    if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // errno says why
    } else if (!S_ISDIR(info.st_mode)) {
      errno = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
    } else if (info.st_uid != geteuid()) {
      refuseForeign(refusal, true, info.st_uid);
    } else {
      made = true;
    }
  }
  const int why = errno;
  close(dir);
  errno = why;
  return made;
}

// Unless the refusal names a foreign owner, the text comes from errno, so call this before
// anything else can change it. The writers fill the refusal only for a foreign owner; a reused one
// would still report the earlier refusal.
std::string platWriteFailure(const PlatWriteRefusal& refusal) {
  if (refusal.foreign) return std::string(refusal.folder ? "the folder" : "the file") + " belongs to user " + refusal.owner;
  return std::strerror(errno);
}

std::string platUserName(uint32_t uid) {
  char buffer[4096];
  passwd entry {};
  passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    // The name lies in the local buffer and is copied into the returned string before that buffer
    // goes away.
    return found->pw_name;
  }
  // A user without an entry, or a failed lookup, is shown by number.
  return std::to_string(uid);
}

bool platUserId(const char* name, uint32_t* uid) {
  char buffer[4096];
  passwd entry {};
  passwd* found = nullptr;
  const int failed = getpwnam_r(name, &entry, buffer, sizeof buffer, &found);
  if (failed != 0 || found == nullptr) {
    // getpwnam_r returns its error number, and it returns 0 with a null result when there is no
    // such user; that case becomes ENOENT.
    errno = failed != 0 ? failed : ENOENT;
    return false;
  }
  *uid = static_cast<uint32_t>(found->pw_uid);
  return true;
}

uint32_t platOwnUserId() { return static_cast<uint32_t>(geteuid()); }

// Takes 0 for existence, 2 for writing, 4 for reading and 6 for both; other modes fail before the
// path is looked at.
int platAccess(const char* path, int mode) {
  int how = 0;
  switch (mode) {
    case 0: how = F_OK; break;
    case 2: how = W_OK; break;
    case 4: how = R_OK; break;
    case 6: how = R_OK | W_OK; break;
    default: errno = EINVAL; return -1;
  }
  std::string native;
  if (!nativePath(path, &native)) return -1;
  return access(native.c_str(), how) == 0 ? 0 : -1;
}

int platRemove(const char* path) {
  std::string native;
  if (!nativePath(path, &native)) return -1;
  return std::remove(native.c_str());
}

bool platProgramPath(const char* argv0, char* out, size_t size) {
  if (argv0 != nullptr && std::strchr(argv0, '/') != nullptr) {
    // A name with a slash is handed back as given, so it may be relative to the current folder.
    return copyOut(argv0, out, size);
  }
  // Found through PATH: the executable's own path is beside its files.
  char own[4096];
  // readlink adds no NUL, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", own, sizeof own - 1);
  if (n < 0) return false;
  own[n] = '\0';
  return copyOut(own, out, size);
}

int platDriveType(char letter) { return lookUpDrive(letter).type; }

bool platDriveUniversalName(char letter, char* out, size_t size) {
  const Drive drive = lookUpDrive(letter);
  // Only a remote drive has such a name. It is returned as written in OV_DRIVES, with its
  // separators unchanged.
  if (drive.type != PLAT_DRIVE_REMOTE) {
    errno = ENOENT;
    return false;
  }
  return copyOut(drive.root, out, size);
}

namespace {

// $TMPDIR when it is an absolute path, else /tmp; with its '/'.
std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, so name is never empty when back() is
  // called.
  std::string name = (dir != nullptr && dir[0] == '/') ? dir : "/tmp";
  if (name.back() != '/') name += '/';
  return name;
}

}  // namespace

bool platMakeTempFile(char* out, size_t size) { return platMakeTempFileNamed("zev", out, size); }

bool platMakeTempFileNamed(const char* stem, char* out, size_t size) {
  for (const char* c = stem; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) == 0 && std::strchr(".-_", *c) == nullptr) {
      errno = EINVAL;  // a name part, never a path
      return false;
    }
  }
  std::string name = tempFolder() + stem + "XXXXXX";
  // The size is checked first because mkstemp replaces the six X in out itself. "/tmp/zevXXXXXX"
  // has 14 characters and needs a size of 15.
  if (name.size() >= size || out == nullptr) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, name.c_str(), name.size() + 1);
  const int fd = mkstemp(out);  // mode 0600
  if (fd < 0) return false;
  // The empty file stays on disk and keeps the name taken after the descriptor is closed.
  close(fd);
  return true;
}

// Looks in the folder where platMakeTempFileNamed creates its files, as long as TMPDIR has not
// changed. A folder that cannot be opened gives an empty list, and the order is that of readdir.
std::vector<std::string> platTempFilesWith(const char* prefix) {
  std::vector<std::string> paths;
  const std::string folder = tempFolder();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return paths;
  const size_t length = std::strlen(prefix);
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix, length) != 0) continue;
    struct stat info {};
    // Another user's entries are left out, and a link is judged by its own owner rather than its
    // target's. An entry that vanished since readdir is skipped.
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_uid == geteuid()) {
      paths.push_back(folder + entry->d_name);
    }
  }
  closedir(dir);
  return paths;
}

bool platFileSize(const char* path, int64_t* size) {
  if (size == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::string native;
  if (!nativePath(path, &native)) return false;
  struct stat status {};
  // A link gives the size of its target. On failure the caller's size stays untouched.
  if (stat(native.c_str(), &status) != 0) return false;
  *size = static_cast<int64_t>(status.st_size);
  return true;
}
