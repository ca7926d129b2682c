// What every benchmark shares: its command line and the one writer of its
// rows. A row is "name ours baseline unit ratio", tab-separated, appended
// to the file that bench/run.sh collects, and a line of the table on stdout.
// A benchmark plans its rows up front; it fails when one of them did not
// come, came twice, or carries a figure that is zero or not a number, so
// a benchmark that measured nothing cannot pass for one that did.
//
// Usage of every benchmark: NAME [--quick] OUT.tsv
//   --quick  a short pass: the figures show that it works, not how fast
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchrows {

class BenchTable {
 public:
  BenchTable(std::FILE* tsv, const std::vector<std::string>& planned) : tsv_(tsv) {
    for (const std::string& name : planned) written_[name] = 0;
  }

  void row(const std::string& name, double ours, double baseline, const char* unit) {
    const double ratio = baseline > 0.0 ? ours / baseline : 0.0;
    std::fprintf(tsv_, "%s\t%.2f\t%.2f\t%s\t%.4f\n", name.c_str(), ours, baseline, unit, ratio);
    std::printf("%-44s %14.2f %14.2f %-10s %.4f\n", name.c_str(), ours, baseline, unit, ratio);
    std::fflush(tsv_);
    std::fflush(stdout);
    if (!written_.contains(name)) {
      problem("row \"" + name + "\" was not planned");
    } else if (++written_[name] > 1) {
      problem("row \"" + name + "\" came twice");
    }
    // What the file shows is what counts: a figure printed as 0.00 is zero.
    if (!figure(ours) || !figure(baseline) || !(std::round(ratio * 1e4) > 0.0)) {
      problem("row \"" + name + "\" has a figure that is zero or not a number");
    }
  }

  // 0 when every planned row came once with its figures, else 1.
  int finish() {
    for (const auto& [name, count] : written_) {
      if (count == 0) problem("row \"" + name + "\" is missing");
    }
    return failed_ ? 1 : 0;
  }

 private:
  static bool figure(double value) { return std::isfinite(value) && std::round(value * 100.0) > 0.0; }
  void problem(const std::string& what) {
    std::fprintf(stderr, "benchmark: %s\n", what.c_str());
    failed_ = true;
  }

  std::FILE* tsv_;
  std::map<std::string, int> written_;
  bool failed_ = false;
};

// While this lives, whatever is written on stderr (the kit's connection
// lines, a driver's start-up lines, by this process or one it starts
// meanwhile) goes to /dev/null: a benchmark prints nothing there.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// Reads the command line, opens the rows file and runs the benchmark with
// its table; returns the program's exit code (2 for a bad command line).
inline int benchMain(int argc, char** argv, const std::vector<std::string>& planned,
                     const std::function<void(BenchTable&, bool quick)>& run) {
  const bool quick = argc == 3 && std::strcmp(argv[1], "--quick") == 0;
  if (argc != 2 && !quick) {
    std::fprintf(stderr, "usage: %s [--quick] OUT.tsv\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  std::FILE* tsv = std::fopen(path, "ae");
  if (tsv == nullptr) {
    std::perror(path);
    return 1;
  }
  BenchTable table(tsv, planned);
  std::printf("%-44s %14s %14s %-10s %s\n", "", "ours", "baseline", "unit", "ratio");
  run(table, quick);
  const int code = table.finish();
  if (std::fclose(tsv) != 0) {
    std::perror(path);
    return 1;
  }
  return code;
}

}  // namespace benchrows
