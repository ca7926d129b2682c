#!/usr/bin/env bash
# Runs every benchmark of a build and collects their rows.
# Usage: bench/run.sh BUILD_DIR   (default: build)
# Each build/bench/*_bench appends TSV rows "name ours baseline unit ratio"
# to the file given as its argument; the summary goes to
# BUILD_DIR/bench/summary.tsv and is printed as a table.
set -u
build="${1:-build}"
dir="$build/bench"
if [ ! -d "$dir" ]; then
  echo "run.sh: no benchmarks in $dir (build first)" >&2
  exit 2
fi
summary="$dir/summary.tsv"
printf 'name\tours\tbaseline\tunit\tratio\n' > "$summary"
status=0
found=0
for bench in "$dir"/*_bench; do
  [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  if ! "$bench" "$summary"; then
    echo "run.sh: $(basename "$bench") failed" >&2
    status=1
  fi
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
exit "$status"
