#!/usr/bin/env bash
# Runs every fuzz target of a build, one after another, each for FUZZ_SECONDS
# (default 60) from its seed corpus fuzz/corpus/<name>/. What a target adds
# to its corpus stays in <build>/fuzz-corpus/<name>/, what it finds in
# <build>/fuzz-artifacts/<name>/. Fails when any target found a crash, a
# leak, an overrun, undefined behaviour, a time-out or runaway memory.
# Optional beside a target: fuzz/<name>.options (more libFuzzer flags, one
# line) and fuzz/<name>.dict (a dictionary).
set -uo pipefail
build=${1:?usage: run.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-60}
source_dir=$(cd "$(dirname "$0")" && pwd)

shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi

failed=()
for bin in "${targets[@]}"; do
  name=$(basename "$bin" _fuzz)
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  flags=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -close_fd_mask=3
         -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ -f "$source_dir/$name.options" ]; then
    read -r -a more < "$source_dir/$name.options"
    flags+=("${more[@]}")
  fi
  if [ -f "$source_dir/$name.dict" ]; then flags+=(-dict="$source_dir/$name.dict"); fi
  echo "fuzz $name: ${seconds}s"
  # A watchdog beside libFuzzer's own limits, so nothing can hang the run.
  if timeout -k 10 $((seconds + 300)) "$bin" "${flags[@]}" "$corpus" "$source_dir/corpus/$name" \
      > "$log" 2>&1; then
    awk -v name="$name" '/^stat::number_of_executed_units/ { print "  " name ": " $2 " inputs run" }' "$log"
  else
    echo "fuzz $name FAILED (log $log, inputs in $artifacts/):"
    grep -E 'ERROR: |runtime error:|^ +#[0-9]+ |SUMMARY:|Test unit written' "$log" | head -30
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, nothing found"
