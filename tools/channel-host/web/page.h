// The live view's page, embedded into the program at build time from the
// files beside this header (see embed.cmake).
#pragma once

#include <cstddef>
#include <span>

namespace chnhost {

struct WebPageFile {
  const char* name;  // "index.html"
  const unsigned char* data;
  size_t size;
};

std::span<const WebPageFile> webPageFiles();

}  // namespace chnhost
