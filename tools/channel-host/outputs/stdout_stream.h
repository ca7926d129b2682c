// The standard output, as the outputs that write to it share it. A reader
// that went away (a closed pipe) ends the run like an interrupt; any other
// failure (a full disk) ends it too, and is reported at the end.
#pragma once

#include <string>

namespace chnhost {

class StdoutStream {
 public:
  // Writes and flushes the text.
  void write(const std::string& text);
  // A write failed: the run should end.
  bool failed() const { return failed_; }
  // The errno of a failure other than a closed pipe; 0 if none.
  int error() const { return error_; }

 private:
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace chnhost
