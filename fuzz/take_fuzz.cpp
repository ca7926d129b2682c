// take-tool's readers over any bytes: the checking reader of takes and
// buffered-data files, and the recovery reader of a take cut short. What the
// recovery makes of a take (its closed copy) must read back as a whole take
// with the samples it kept. A file that reads is also made into the BVH and
// glTF animations, from the first six DOFs it has, as take-tool does.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tools/take-tool/animation.h"
#include "tools/take-tool/export.h"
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

// The animations of the file's first six DOFs (repeated when it has fewer);
// every frame has six values and the files are written whole.
void checkExports(const takeread::TakeFile& file) {
  if (file.dofs.empty()) return;
  pose::DofChoice dofs{};
  for (std::size_t i = 0; i < dofs.size(); ++i) dofs[i] = file.dofs[i % file.dofs.size()];
  std::string problem;
  const auto animation = taketool::animationOf(file, dofs, problem);
  if (!animation) {
    if (problem.empty()) broken("no animation and no problem", "");
    return;
  }
  if (animation->frames.size() < 2) broken("an animation of fewer than two frames", "");
  const taketool::ExportNames names{file.driver, file.scene};
  // The BVH file at the take's rate: every frame's time on the grid, none
  // further than half a frame from the frame it took.
  std::string rateProblem;
  const auto rate = taketool::bvhTimingProblem(*animation).empty() ? taketool::nominalRate(*animation, rateProblem)
                                                                     : std::nullopt;
  if (rate && !(*rate >= 1.0 && *rate <= taketool::kMostFps)) broken("a frame rate out of range", "");
  if (rate && taketool::resampleProblem(*animation, *rate).empty()) {
    taketool::Resampling report;
    const taketool::Animation fixed = taketool::resampled(*animation, *rate, report);
    if (fixed.frames.empty() || report.mostMoved > 0.5 / *rate + 1e-9) broken("a resampled frame moved too far", "");
    std::ostringstream bvh;
    taketool::writeBvh(fixed, names, 0.01, *rate, bvh);
    if (bvh.str().find("Frames: " + std::to_string(fixed.frames.size()) + "\n") == std::string::npos) {
      broken("the BVH file lacks its frame count", "");
    }
  }
  std::size_t leftOut = 0;
  const taketool::Animation keys = taketool::gltfFrames(*animation, leftOut);
  if (keys.frames.size() + leftOut != animation->frames.size()) broken("frames lost for glTF", "");
  if (taketool::gltfTimingProblem(keys).empty()) {
    std::ostringstream gltf;
    taketool::writeGltf(keys, names, 1.0, gltf);
    if (!gltf.str().ends_with("}\n")) broken("the glTF file is not whole", "");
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
    checkExports(*file);
  }
  if (const auto salvage = takeread::salvageTake(bytes, problem)) checkSalvage(*salvage);
  return 0;
}
