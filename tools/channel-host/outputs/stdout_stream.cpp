// Writing the standard output.
#include "tools/channel-host/outputs/stdout_stream.h"

#include <cerrno>
#include <cstdio>

namespace chnhost {

void StdoutStream::write(const std::string& text) {
  // fputs may only fill the buffer, so a full disk can first show at fflush.
  if (std::fputs(text.c_str(), stdout) != EOF && std::fflush(stdout) != EOF) return;
  if (errno != EPIPE && error_ == 0) error_ = errno;
  failed_ = true;
}

}  // namespace chnhost
