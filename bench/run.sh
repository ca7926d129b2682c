#!/usr/bin/env bash
# Runs every benchmark of a build and collects their rows.
# Usage: bench/run.sh [--quick] BUILD_DIR   (default: build)
# Each BUILD_DIR/bench/*_bench appends TSV rows "name ours baseline unit ratio"
# to the file given as its argument (bench/bench_rows.h); the summary goes to
# BUILD_DIR/bench/summary.tsv and is printed as a table. --quick runs each
# benchmark briefly: a check that every row is measured, not a measurement.
#
# The run fails when a benchmark fails or runs past its time, writes a row
# whose figures are zero or not numbers, writes no row, or prints anything
# on stderr (itself or a program it started). Its stderr is kept in
# BUILD_DIR/bench/NAME.stderr, at most 64 KiB: a program that floods it is
# cut off there (a write past the end ends it) instead of filling the disk.
set -u
quick=""
if [ "${1:-}" = "--quick" ]; then
  quick="--quick"
  shift
fi
build="${1:-build}"
dir="$build/bench"
if [ ! -d "$dir" ]; then
  echo "run.sh: no benchmarks in $dir (build first)" >&2
  exit 2
fi
stderr_limit=65536
if [ -n "$quick" ]; then time_limit=120; else time_limit=900; fi
summary="$dir/summary.tsv"
printf 'name\tours\tbaseline\tunit\tratio\n' > "$summary"
fifo="$(mktemp -u "${TMPDIR:-/tmp}/bench-stderr.XXXXXX")"
mkfifo "$fifo" || exit 2
trap 'rm -f "$fifo"' EXIT

fail() {
  echo "run.sh: $name: $*" >&2
  status=1
}

# Runs one benchmark with its stderr through the bounded reader; sets rc.
run_bounded() {
  local bench="$1" errfile="$2"
  head -c "$stderr_limit" < "$fifo" > "$errfile" &
  local reader=$!
  timeout -k 10 "$time_limit" "$bench" $quick "$summary" 2> "$fifo"
  rc=$?
  # A program the benchmark left behind may still hold the stream open.
  for _ in $(seq 50); do
    kill -0 "$reader" 2>/dev/null || break
    sleep 0.1
  done
  kill "$reader" 2>/dev/null
  wait "$reader" 2>/dev/null
}

# The rows a benchmark appended: five fields, positive numbers for ours,
# baseline and ratio (as written, so 0.00 is zero).
check_rows() {
  local first="$1"
  local rows
  rows="$(tail -n +"$first" "$summary")"
  if [ -z "$rows" ]; then
    fail "wrote no row"
    return
  fi
  printf '%s\n' "$rows" | awk -F '\t' -v bench="$name" '
    function figure(x) { return x ~ /^[0-9]+(\.[0-9]+)?$/ && x + 0 > 0 }
    NF != 5 || !figure($2) || !figure($3) || !figure($5) {
      printf "run.sh: %s: bad row: %s\n", bench, $0 > "/dev/stderr"; bad = 1
    }
    END { exit bad }' || status=1
}

status=0
found=0
for bench in "$dir"/*_bench; do
  [ -x "$bench" ] || continue
  found=1
  name="$(basename "$bench")"
  errfile="$dir/$name.stderr"
  echo "== $name"
  first=$(($(wc -l < "$summary") + 1))
  run_bounded "$bench" "$errfile"
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    fail "did not end within $time_limit s"
  elif [ "$rc" != 0 ]; then
    fail "failed (exit status $rc)"
  fi
  if [ -s "$errfile" ]; then
    if [ "$(wc -c < "$errfile")" -ge "$stderr_limit" ]; then
      fail "printed $stderr_limit bytes or more on stderr (cut off); the first lines:"
    else
      fail "printed on stderr:"
    fi
    head -n 20 "$errfile" | cut -c 1-200 >&2
  fi
  check_rows "$first"
done
if [ "$found" = 0 ]; then
  echo "run.sh: no *_bench programs in $dir" >&2
  exit 2
fi
echo
echo "== summary ($summary)"
if command -v column >/dev/null 2>&1; then
  column -t -s $'\t' "$summary"
else
  cat "$summary"
fi
if [ "$status" != 0 ]; then
  echo "run.sh: benchmarks failed" >&2
fi
exit "$status"
