// What the fuzz targets share: cutting an input into parts, and a private
// scratch folder for the files a parser reads.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzsupport {

// The input's parts, cut at every NUL byte: each one is a C string.
inline std::vector<std::string> splitAtNul(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  return parts;
}

// The input up to its first NUL, as a C string.
inline std::string text(const uint8_t* data, size_t size) {
  const char* chars = reinterpret_cast<const char*>(data);
  return std::string(chars, strnlen(chars, size));
}

// Where the scratch folder goes: memory (/dev/shm) where there is one, since
// a target writes a file for every input; else $TMPDIR or /tmp.
inline std::string scratchBase() {
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && base[0] == '/' ? base : "/tmp";
}

// A folder of this process's own (mode 0700), made at start and removed
// with its files when the fuzzer ends normally.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = scratchBase() + "/zevfuzzXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("fuzz scratch folder");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes (replaces) a file in the folder and returns its path.
  std::string write(const std::string& name, const void* bytes, size_t size) {
    const std::string file = path_ + "/" + name;
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes, 1, size, out) != size || std::fclose(out) != 0) {
      std::perror(file.c_str());
      std::abort();
    }
    remember(file);
    return file;
  }

 private:
  void remember(const std::string& file) {
    for (const std::string& known : files_) {
      if (known == file) return;
    }
    files_.push_back(file);
  }
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace fuzzsupport
