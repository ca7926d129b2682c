// Take writing speed against plain formatted and binary writes of the same
// bytes, and the memory a long take holds in its sample queues.
// Usage: take_write_bench [--quick] OUT.tsv  (bench/bench_rows.h)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "bench/bench_rows.h"
#include "ZEV/take/chn_take.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/take/libfastq.h"
#include "platform/platform.h"

namespace {

constexpr int kSamples = 1000000;
constexpr int kQuickSamples = 50000;
constexpr int kDofs = 6;

// The samples each write measurement writes.
int sampleCount = kSamples;

float sampleTime(int i) { return static_cast<float>(i) / 60.0f; }
float sampleValue(int i) { return static_cast<float>(i % 1000) * 0.125f; }

double perSecond(int64_t startNs, int count) {
  const double seconds = static_cast<double>(platMonotonicNs() - startNs) / 1e9;
  return seconds > 0.0 ? count / seconds : 0.0;
}

// Samples per second through the recorder: a started take, every sample
// written with takeWriteSample, then the stop (end marker and header patch).
double takeRate(const std::filesystem::path& dir, int number, int32_t type) {
  TakeContext* take = takeCreate("take_write_bench");
  if (take == nullptr) return 0.0;
  const std::string record = (dir / "bench.0000").string();
  takeSetRecord(take, 1, "bench", "bench", record.c_str());
  char numbered[32];
  std::snprintf(numbered, sizeof numbered, "bench.%04d", number);
  std::filesystem::create_directory(dir / numbered);
  take->request.takeNumber = number;
  take->request.takeFileType = type;
  hostLink.dofCount = kDofs;
  takeStart(take, kDofs);
  const int64_t start = platMonotonicNs();
  for (int i = 0; i < sampleCount; ++i) takeWriteSample(take, i % kDofs, i / kDofs, sampleValue(i), sampleTime(i));
  takeStop(take);
  const double rate = perSecond(start, sampleCount);
  std::free(take);
  return rate;
}

double fprintfRate(const std::filesystem::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return 0.0;
  const int64_t start = platMonotonicNs();
  for (int i = 0; i < sampleCount; ++i) {
    std::fprintf(out, "%12.6f %4d %10d %12g\n", static_cast<double>(sampleTime(i)), i % kDofs, i / kDofs,
                 static_cast<double>(sampleValue(i)));
  }
  std::fclose(out);
  return perSecond(start, sampleCount);
}

double fwriteRate(const std::filesystem::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return 0.0;
  const int64_t start = platMonotonicNs();
  for (int i = 0; i < sampleCount; ++i) {
    unsigned char record[16] = {};
    put16be(record, static_cast<uint16_t>(i % kDofs));
    put32be(record + 4, static_cast<uint32_t>(i / kDofs));
    putFloatBe(record + 8, sampleValue(i));
    putFloatBe(record + 12, sampleTime(i));
    std::fwrite(record, 1, sizeof record, out);
  }
  std::fclose(out);
  return perSecond(start, sampleCount);
}

// Bytes a take's queues hold after one hour at 60 Hz: one block per DOF at
// the first sample and one more each time a block fills.
double queueBytesPerHour(int dofs) {
  const double samples = 60.0 * 3600.0;
  const double blocks = static_cast<double>(static_cast<int64_t>(samples) / FASTQ_BLOCK_SAMPLES + 1);
  return dofs * (blocks * sizeof(FastqBlock) + sizeof(FastqHead));
}

// The same, measured: an hour of samples appended to real queues, blocks counted.
double measuredQueueBytesPerHour(int dofs) {
  FastqSet queues;
  if (!fastqSetAllocate(&queues, dofs)) return 0.0;
  for (int i = 0; i < 60 * 3600; ++i) {
    for (int dof = 0; dof < dofs; ++dof) fastqAppend(&queues, dof, 1.0f, sampleTime(i));
  }
  double bytes = dofs * static_cast<double>(sizeof(FastqHead));
  for (int dof = 0; dof < dofs; ++dof) {
    for (const FastqBlock* block = queues.heads[dof].first; block != nullptr; block = block->next) {
      bytes += sizeof(FastqBlock);
    }
  }
  fastqSetFree(&queues);
  return bytes;
}

// What the samples themselves need: value, time and counter.
double rawBytesPerHour(int dofs) { return dofs * 60.0 * 3600.0 * sizeof(FastqSample); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> planned = {
      "take text samples", "take binary samples", "take queue memory per hour 6 DOFs",
      "take queue memory per hour 1000 DOFs", "take queue memory measured 6 DOFs"};
  return benchrows::benchMain(argc, argv, planned, [&](benchrows::BenchTable& table, bool quick) {
    if (quick) sampleCount = kQuickSamples;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("take_write_bench." + std::to_string(platGetPid()));
    std::filesystem::create_directories(dir);
    table.row(planned[0], takeRate(dir, 1, OV_TAKE_FILE_ASCII), fprintfRate(dir / "plain.txt"), "samples/s");
    table.row(planned[1], takeRate(dir, 2, OV_TAKE_FILE_BINARY), fwriteRate(dir / "plain.bin"), "samples/s");
    const double mb = 1024.0 * 1024.0;
    table.row(planned[2], queueBytesPerHour(6) / mb, rawBytesPerHour(6) / mb, "MiB");
    table.row(planned[3], queueBytesPerHour(1000) / mb, rawBytesPerHour(1000) / mb, "MiB");
    table.row(planned[4], measuredQueueBytesPerHour(6) / mb, queueBytesPerHour(6) / mb, "MiB");
    hostLink.dofCount = 0;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
}
