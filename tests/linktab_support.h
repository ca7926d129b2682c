// Shared by the path-translation tests: stderr captured in-process, and a
// machine with C: a fixed drive rooted at a temporary folder, X: mapped to
// \\server\share and the link table in that folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ZEV/paths/pathsubst.h"
#include "tests/support/process.h"

namespace linktabtest {

// Sends fd 2 into a file until text() is called.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.file("stderr")) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    return testsupport::readFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  testsupport::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Pairs entriesOf(const LinkEntry* list) {
  Pairs out;
  for (; list != nullptr; list = list->next) out.emplace_back(list->ntString, list->unixString);
  return out;
}

inline Pairs rulesOf(const SubstRule* list) {
  Pairs out;
  for (; list != nullptr; list = list->next) out.emplace_back(list->pattern, list->replacement);
  return out;
}

// Takes a heap result of the module and frees it.
inline std::string take(char* text) {
  std::string out = text == nullptr ? "<null>" : text;
  std::free(text);
  return out;
}

class LinktabMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    drives_ = "C=" + root_.path() + ";X=\\\\server\\share";
    setenv("OV_DRIVES", drives_.c_str(), 1);
    setenv("OV_LOCATION", root_.path().c_str(), 1);
    unsetenv("OV_LINKTAB_DEBUG");
  }
  void TearDown() override {
    linktab_reset();
    linktab_set_debug(false);
    unsetenv("OV_DRIVES");
    unsetenv("OV_LOCATION");
    unsetenv("OV_LINKTAB_DEBUG");
  }
  void writeTable(const std::string& content) {
    testsupport::writeFile(root_.file("LinkTab.ini"), content);
  }
  // The whole start-up with the debug log captured.
  std::string initializeLogged() {
    setenv("OV_LINKTAB_DEBUG", "", 1);
    StderrCapture capture;
    OV_linktabInitialize();
    return capture.text();
  }

  // The drive table, then the link table read into *list with the debug log captured.
  std::string readLogged(LinkEntry** list) {
    build_drive_table();
    linktab_set_debug(true);
    StderrCapture capture;
    read_linktab(list);
    linktab_set_debug(false);
    return capture.text();
  }

  testsupport::TempDir root_;
  std::string drives_;
};

}  // namespace linktabtest
