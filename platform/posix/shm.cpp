// Named shared memory over POSIX shared-memory objects "/NAME".
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ipc.h"

namespace {

// Shares memory between processes by name: opening first tries to create the object, falls back to
// an existing one, then maps it for reading and writing. Creator and opener end differently, since
// only the creator can get a descriptor back, to be closed apart from the view. Unmapping, closing
// that descriptor and removing the name are separate steps, and the memory lives until the name
// and every use of it are gone. The shared-memory calls leave the cause of a failure in errno, so
// clean-up on the way out saves and restores it.
constexpr size_t kMaxNameLength = 250;

bool validName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  return length > 0 && length <= kMaxNameLength && std::strchr(name, '/') == nullptr;
}

// Opens or creates the object; *created tells which. -1 on failure.
int openObject(const std::string& objectName, size_t size, bool* created) {
  // O_EXCL makes creation one atomic test, so of several processes racing for a name exactly one
  // gets created = true.
  int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    *created = true;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const int saved = errno;
      close(fd);
      // Taking the name away again keeps a later opener from finding an object that never got its
      // size.
      shm_unlink(objectName.c_str());
      errno = saved;
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) return -1;
  *created = false;
  fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Touching pages past the end of a smaller object would raise SIGBUS.
  struct stat info{};
  int failure = 0;
  if (fstat(fd, &info) != 0) {
    failure = errno;
  } else if (static_cast<uint64_t>(info.st_size) < size) {
    failure = EINVAL;
  }
  if (failure != 0) {
    close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

}  // namespace

void* platShmOpen(const char* name, size_t size, bool* created, int32_t* handle) {
  if (!validName(name) || size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string objectName = std::string("/") + name;
  bool made = false;
  const int fd = openObject(objectName, size, &made);
  if (fd < 0) return nullptr;
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    const int saved = errno;
    close(fd);
    if (made) shm_unlink(objectName.c_str());
    errno = saved;
    return nullptr;
  }
  // The mapping keeps the object alive; only the creator keeps its
  // descriptor, as the creator's handle of the mapping.
  if (!made) close(fd);
  if (created != nullptr) *created = made;
  // An opener gets -1, its descriptor being closed already; a creator that passes no handle
  // pointer has its own closed below.
  if (handle != nullptr) *handle = made ? fd : -1;
  if (made && handle == nullptr) close(fd);
  return view;
}

bool platShmCloseHandle(int32_t handle) {
  if (handle < 0) {
    errno = EBADF;
    return false;
  }
  return close(handle) == 0;
}

bool platShmUnlink(const char* name) {
  if (!validName(name)) {
    errno = EINVAL;
    return false;
  }
  return shm_unlink((std::string("/") + name).c_str()) == 0;
}

bool platShmUnmap(void* view, size_t size) {
  if (view == nullptr) {
    errno = EINVAL;
    return false;
  }
  return munmap(view, size) == 0;
}

std::vector<std::string> platShmNamesWith(const char* prefix) {
  // Linux keeps the objects as files of /dev/shm.
  std::vector<std::string> names;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return names;
  const size_t length = std::strlen(prefix);
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix, length) != 0) continue;
    struct stat info {};
    // Objects of other users are left out, as are entries that vanish between readdir and this
    // look.
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_uid == geteuid()) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  return names;
}

std::string platUnpredictableHex(size_t digits) {
  std::string bytes((digits + 1) / 2, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may give fewer bytes than asked for, so the loop goes on from got; a real failure
    // yields an empty string.
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  // Five digits, for example, need (5 + 1) / 2 = 3 bytes, which make six hex digits; the sixth is
  // cut here.
  text.resize(digits);
  return text;
}
