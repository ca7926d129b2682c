// Reader of the driver description file.
#include "driver/drvfile.h"

#include <cctype>
#include <cstring>
#include <string>

#include "ZEV/zev.h"
#include "platform/platform.h"

namespace {


constexpr const char* DRV_HEADER_KEYWORD = "CHANNEL_DRIVER";

bool isBlank(int c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads the next word of at most DRV_MAX_WORD characters into word (which
// holds DRV_MAX_WORD + 1). The character after the word stays in the file,
// so a comment word that ends its line still has its newline to skip to.
bool readWord(std::FILE* file, char* word) {
  int c = std::fgetc(file);
  while (c != EOF && isBlank(c)) c = std::fgetc(file);
  if (c == EOF) return false;
  size_t length = 0;
  while (c != EOF && !isBlank(c) && length < DRV_MAX_WORD) {
    word[length++] = static_cast<char>(c);
    c = std::fgetc(file);
  }
  if (c != EOF) std::ungetc(c, file);
  word[length] = '\0';
  return true;
}

void skipQuotedText(std::FILE* file) {
  int c = std::fgetc(file);
  while (c != EOF && c != '"') c = std::fgetc(file);
}

void applyCommentAndQuoteRules(std::FILE* file, const char* word) {
  if (word[0] == '#') {
    drvSkipLine(file);
  } else if (word[0] == '"') {
    skipQuotedText(file);
  }
}

bool isNumberStart(int c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool endsWithExe(const char* name, size_t length) {
  if (length < 4) return false;
  const char* suffix = name + length - 4;
  const char* exe = ".exe";
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(suffix[i])) != exe[i]) return false;
  }
  return true;
}

}  // namespace

bool drvFileName(const char* programPath, char* out, size_t size) {
  std::string name = programPath;
  const size_t lastSeparator = name.find_last_of("/\\");
  const size_t componentStart = lastSeparator == std::string::npos ? 0 : lastSeparator + 1;
  if (endsWithExe(name.c_str() + componentStart, name.size() - componentStart)) {
    name.resize(name.size() - 4);
  }
  name += ".drv";
  if (name.size() + 1 > size) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

int drvLoad(const char* programPath) {
  std::FILE* file = drvOpen(programPath);
  if (file == nullptr) return 0;
  std::fclose(file);
  return 1;
}

std::FILE* drvOpen(const char* programPath) {
  char name[4096];
  // A name too long to hold cannot name a readable file.
  if (!drvFileName(programPath, name, sizeof name) || platAccess(name, 4) != 0) {
    ov_commSetError(ERROR_DRV_NOT_READABLE, ERROR_FLAGS_SYSTEM);
    return nullptr;
  }
  std::FILE* file = platFopen(name, "rb");
  if (file == nullptr) {
    ov_commSetError(ERROR_DRV_OPEN, ERROR_FLAGS_SYSTEM);
    return nullptr;
  }
  const char* const keywords[] = {DRV_HEADER_KEYWORD};
  if (drvNextKeyword(file, 1, keywords) != 0) {
    ov_commSetError(ERROR_DRV_NO_HEADER, ERROR_FLAGS_CONTENT);
    std::fclose(file);
    return nullptr;
  }
  float version = 0.0f;
  if (drvReadNumber(file, &version) == 0) {
    ov_commSetError(ERROR_DRV_NO_NUMBER, ERROR_FLAGS_CONTENT);
    std::fclose(file);
    return nullptr;
  }
  return file;
}

int drvNextKeyword(std::FILE* file, int count, const char* const* keywords) {
  char word[DRV_MAX_WORD + 1];
  while (readWord(file, word)) {
    int found = -1;
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(word, keywords[i]) == 0) found = i;
    }
    if (found >= 0) return found;
    applyCommentAndQuoteRules(file, word);
  }
  return -1;
}

int drvReadNumber(std::FILE* file, float* value) {
  int c = std::fgetc(file);
  while (c != EOF && !isNumberStart(c)) c = std::fgetc(file);
  if (c == EOF) return 0;
  std::ungetc(c, file);
  float number = 0.0f;
  // A start character without a number after it (a lone '-') still counts
  // as found; the value is then 0.
  if (std::fscanf(file, "%f", &number) != 1) number = 0.0f;
  if (value != nullptr) *value = number;
  return 1;
}

void drvSkipLine(std::FILE* file) {
  int c = std::fgetc(file);
  while (c != EOF && c != '\n') c = std::fgetc(file);
}
