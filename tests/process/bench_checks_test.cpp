// The benchmarks' own checks: the row writer refuses rows that measured
// nothing, and bench/run.sh fails a benchmark that failed, wrote a bad row
// or none, or printed on stderr, and cuts a flood of stderr short.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "tests/support/process.h"

namespace {

using benchrows::BenchTable;

// Checks benchmark results at two levels: the BenchTable row writer inside this process, and the
// bench/run.sh script as a child process. The first part feeds rows to a table planned with the
// names "a" and "b", then compares the result of finish() and the stderr text. The second writes
// small shell scripts into a temporary build folder, runs run.sh over them, and compares exit
// code, stderr and the files left behind. In both tables of cases an empty message stands for
// success.
struct TableCase {
  const char* what;
  std::function<void(BenchTable&)> rows;
  std::string complaint;  // empty: the table passes
};

TEST(BenchRows, RowsThatMeasuredNothingFailTheBenchmark) {
  // The whole stderr text is compared, so each bad case is built to raise exactly one complaint.
  // The figure 0.004 is refused because two decimals would print it as 0.00.
  const std::vector<TableCase> cases = {
      {"all planned rows", [](BenchTable& t) { t.row("a", 2.0, 1.0, "Hz"); t.row("b", 0.5, 1.0, "Hz"); }, ""},
      {"a missing row", [](BenchTable& t) { t.row("a", 2.0, 1.0, "Hz"); }, "benchmark: row \"b\" is missing\n"},
      {"a row twice",
       [](BenchTable& t) { t.row("a", 2.0, 1.0, "Hz"); t.row("a", 2.0, 1.0, "Hz"); t.row("b", 1.0, 1.0, "Hz"); },
       "benchmark: row \"a\" came twice\n"},
      {"an unplanned row",
       [](BenchTable& t) { t.row("a", 2.0, 1.0, "Hz"); t.row("b", 1.0, 1.0, "Hz"); t.row("c", 1.0, 1.0, "Hz"); },
       "benchmark: row \"c\" was not planned\n"},
      {"zero", [](BenchTable& t) { t.row("a", 0.0, 1.0, "Hz"); t.row("b", 1.0, 1.0, "Hz"); },
       "benchmark: row \"a\" has a figure that is zero or not a number\n"},
      {"zero as printed", [](BenchTable& t) { t.row("a", 0.004, 1.0, "Hz"); t.row("b", 1.0, 1.0, "Hz"); },
       "benchmark: row \"a\" has a figure that is zero or not a number\n"},
      {"no baseline", [](BenchTable& t) { t.row("a", 1.0, 0.0, "Hz"); t.row("b", 1.0, 1.0, "Hz"); },
       "benchmark: row \"a\" has a figure that is zero or not a number\n"},
      {"not a number", [](BenchTable& t) { t.row("a", std::nan(""), 1.0, "Hz"); t.row("b", 1.0, 1.0, "Hz"); },
       "benchmark: row \"a\" has a figure that is zero or not a number\n"},
      {"infinite", [](BenchTable& t) { t.row("a", 1.0, INFINITY, "Hz"); t.row("b", 1.0, 1.0, "Hz"); },
       "benchmark: row \"a\" has a figure that is zero or not a number\n"},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    std::FILE* tsv = std::fopen(dir.file("rows.tsv").c_str(), "w");
    ASSERT_NE(tsv, nullptr);
    // The names given here are the plan: each must arrive exactly once, and no others may.
    BenchTable table(tsv, {"a", "b"});
    ::testing::internal::CaptureStderr();
    // The capture covers both the rows and finish(), since a missing row can be known only at the
    // end.
    c.rows(table);
    const int code = table.finish();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::fclose(tsv);
    EXPECT_EQ(code, c.complaint.empty() ? 0 : 1);
    EXPECT_EQ(err, c.complaint);
  }
  // The file holds the rows as written, one TSV line each.
  testsupport::TempDir dir;
  std::FILE* tsv = std::fopen(dir.file("rows.tsv").c_str(), "w");
  ASSERT_NE(tsv, nullptr);
  BenchTable table(tsv, {"cycle, 6 DOFs"});
  table.row("cycle, 6 DOFs", 1234.5678, 1000.0, "cycles/s");
  // The stream is closed first so the text is flushed before it is read back. finish() therefore
  // has to work without touching the file.
  std::fclose(tsv);
  EXPECT_EQ(table.finish(), 0);
  // Figures are rounded to two decimals and the ratio to four: 1234.5678 / 1000 = 1.2345678,
  // written as 1.2346.
  EXPECT_EQ(testsupport::readFile(dir.file("rows.tsv")), "cycle, 6 DOFs\t1234.57\t1000.00\tcycles/s\t1.2346\n");
}

// A build folder with stand-in benchmarks (shell scripts) for run.sh.
struct FakeBench {
  const char* name;
  std::string script;  // bash, with $out the rows file
};

// Writes each script into the build's bench folder and runs run.sh on that build. The caller keeps
// the TempDir, so it can read the output files afterwards.
testsupport::RunResult runBenches(const testsupport::TempDir& build, const std::vector<FakeBench>& benches) {
  const std::string dir = build.file("bench");
  std::filesystem::create_directory(dir);
  for (const FakeBench& b : benches) {
    const std::string path = dir + "/" + b.name;
    // "${@: -1}" is bash for the last argument, so the scripts expect the rows file's path in that
    // position.
    testsupport::writeFile(path, "#!/bin/bash\nout=\"${@: -1}\"\n" + b.script + "\n");
    // A newly written file has no execute permission, which the script needs to be started as a
    // program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  testsupport::RunOptions options;
  options.timeoutMs = 60000;
  return testsupport::runProgram({"/bin/bash", std::string(ZEV_SOURCE_DIR) + "/bench/run.sh", "--quick", build.path()},
                                 options);
}

// The doubled backslashes leave \t and \n for the shell's printf to expand. The row is appended
// with >>, so rows already in the file are kept.
const std::string kGoodRow = "printf 'good row\\t2.00\\t1.00\\tHz\\t2.0000\\n' >> \"$out\"";

TEST(BenchRun, EachKindOfFailureFailsTheRunAndNamesTheBenchmark) {
  // The failed and noisy benchmarks also write a good row, which shows that a valid row does not
  // excuse a bad exit status or output on stderr.
  const std::vector<std::pair<FakeBench, std::string>> cases = {
      {{"ok_bench", kGoodRow}, ""},
      {{"zero_bench", "printf 'zero row\\t0.00\\t1.00\\tHz\\t0.0000\\n' >> \"$out\""},
       "run.sh: zero_bench: bad row: zero row\t0.00\t1.00\tHz\t0.0000\n"},
      {{"nan_bench", "printf 'nan row\\tnan\\t1.00\\tHz\\tnan\\n' >> \"$out\""},
       "run.sh: nan_bench: bad row: nan row\tnan\t1.00\tHz\tnan\n"},
      {{"short_bench", "printf 'short row\\t1.00\\n' >> \"$out\""}, "run.sh: short_bench: bad row: short row\t1.00\n"},
      {{"none_bench", "exit 0"}, "run.sh: none_bench: wrote no row\n"},
      {{"failed_bench", kGoodRow + "; exit 3"}, "run.sh: failed_bench: failed (exit status 3)\n"},
      {{"noisy_bench", kGoodRow + "; echo 'uspsema: Bad file descriptor' >&2"},
       "run.sh: noisy_bench: printed on stderr:\nuspsema: Bad file descriptor\n"},
  };
  for (const auto& [bench, message] : cases) {
    SCOPED_TRACE(bench.name);
    // A new build folder for each case keeps one case's rows and scripts out of the next.
    testsupport::TempDir build;
    const testsupport::RunResult r = runBenches(build, {bench});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, message.empty() ? 0 : 1) << r.err;
    if (message.empty()) {
      EXPECT_EQ(r.err, "") << r.err;
      EXPECT_EQ(testsupport::readFile(build.file("bench/summary.tsv")),
                "name\tours\tbaseline\tunit\tratio\ngood row\t2.00\t1.00\tHz\t2.0000\n");
    } else {
      // An exact match: the benchmark's own complaint, then the closing line, and nothing else.
      EXPECT_EQ(r.err, message + "run.sh: benchmarks failed\n");
    }
  }
}

// A benchmark that floods stderr is cut off at 64 KiB: the flood ends (its
// writes fail), the run fails at once and the kept stderr stays small.
TEST(BenchRun, AFloodOfStderrIsCutOffAndFailsFast) {
  testsupport::TempDir build;
  // yes never stops by itself, so the script gets past it only once its writes fail. The good row
  // that follows leaves the flood as the only reason for failure.
  const testsupport::RunResult r =
      runBenches(build, {{"flood_bench", "yes 'uspsema: Bad file descriptor' >&2; " + kGoodRow},
                         {"ok_bench", kGoodRow}});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.err.rfind("run.sh: flood_bench: printed 65536 bytes or more on stderr (cut off); the first lines:\n"
                        "uspsema: Bad file descriptor\n",
                        0),
            0u)
      << r.err.substr(0, 300);
  // The kept file is cut at exactly 64 * 1024 bytes, not merely somewhere near the limit.
  EXPECT_EQ(testsupport::readFile(build.file("bench/flood_bench.stderr")).size(), 65536u);
  // The excerpt shown must end with a complete line, even though the byte limit may fall in the
  // middle of one.
  EXPECT_TRUE(r.err.ends_with("uspsema: Bad file descriptor\nrun.sh: benchmarks failed\n")) << r.err;
  // The next benchmark still runs.
  EXPECT_NE(r.out.find("== ok_bench"), std::string::npos) << r.out;
}

}  // namespace
