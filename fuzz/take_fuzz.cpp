// take-tool's readers over any bytes: the checking reader of takes and
// buffered-data files, and the recovery reader of a take cut short. What the
// recovery makes of a take (its closed copy) must read back as a whole take
// with the samples it kept.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/takeread/takefile.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& problem) {
  std::fprintf(stderr, "take_fuzz: %s: %s\n", what, problem.c_str());
  std::abort();
}

// Every sample's DOF has its column.
void checkColumns(const takeread::TakeFile& file) {
  for (const takeread::Sample& sample : file.samples) {
    const std::size_t column = takeread::dofColumn(file, sample.dof);
    if (column >= file.dofs.size() || file.dofs[column] != sample.dof) broken("sample without a column", "");
  }
}

void checkSalvage(const takeread::Salvage& salvage) {
  checkColumns(salvage.file);
  std::string problem;
  const auto reread = takeread::readTakeFile(salvage.closed, problem);
  if (!reread) broken("the closed copy does not read back", problem);
  if (reread->samples.size() != salvage.file.samples.size()) broken("the closed copy lost samples", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  takeread::fileKindOf(bytes);
  std::string problem;
  if (const auto file = takeread::readTakeFile(bytes, problem)) {
    checkColumns(*file);
    takeread::keyName(*file);
  }
  if (const auto salvage = takeread::salvageTake(bytes, problem)) checkSalvage(*salvage);
  return 0;
}
