#!/usr/bin/env bash
# The process tests once more on a slow machine: the tests are dealt out to a
# few slots, each slot confined to one core that it shares with a busy
# process of this run's own (`yes`), and each slot runs its tests one at a
# time. A test that only passes when its processes get the CPU at once fails
# here. The slots run side by side, so the pass takes about the serial time of
# the process tests divided by the slot count, times the slow-down.
#
#   tests/pressure.sh [BUILD_DIR]      (make test-pressure)
#   PRESSURE_SLOTS=N                   slots, default: the cores this run may use, at most 4
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f "$build/CTestTestfile.cmake" ]] || { echo "pressure: no tests in $build (build first)" >&2; exit 2; }
command -v taskset >/dev/null || { echo "pressure: needs taskset (util-linux)" >&2; exit 2; }

# The cores this process may run on, one per line.
allowedCpus() {
  local list range
  list=$(taskset -pc $$ | sed 's/.*: //')
  for range in ${list//,/ }; do
    if [[ $range == *-* ]]; then seq "${range%-*}" "${range#*-}"; else echo "$range"; fi
  done
}
mapfile -t cpus < <(allowedCpus)
slots=${PRESSURE_SLOTS:-$(( ${#cpus[@]} < 4 ? ${#cpus[@]} : 4 ))}
if ! [[ $slots =~ ^[1-9][0-9]*$ ]]; then echo "pressure: PRESSURE_SLOTS must be a positive number" >&2; exit 2; fi
out="$build/pressure"
rm -rf "$out"
mkdir -p "$out"

# What the last full run took per test, to deal the tests out evenly; kept
# aside so the slots' own runs leave the normal run's figures as they were.
costs="$build/Testing/Temporary/CTestCostData.txt"
[[ -f "$costs" ]] && cp "$costs" "$out/costs.before"

competitors=()
slotPids=()
finish() {
  local pid
  for pid in "${slotPids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${competitors[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -f "$out/costs.before" ]]; then cp "$out/costs.before" "$costs"; fi
}
trap finish EXIT
trap 'exit 130' INT TERM

# "number name" for each process test.
ctest --test-dir "$build" -N -L process | sed -n 's/^ *Test *#\([0-9]*\): \(.*\)$/\1 \2/p' >"$out/tests"
total=$(wc -l <"$out/tests")
[[ $total -gt 0 ]] || { echo "pressure: no process tests found in $build" >&2; exit 1; }

# Longest first, each to the slot with the least so far; the tests that
# build in the build tree (Layers.*) stay in one slot, as they share it.
awk -v slots="$slots" -v costs="$out/costs.before" '
  BEGIN { while ((getline line < costs) > 0) { split(line, f, " "); if (f[3] != "") cost[f[1]] = f[3] } }
  { n[NR] = $1; name[NR] = $2; c[NR] = ($2 in cost) ? cost[$2] + 0.01 : 1 }
  END {
    for (i = 1; i <= NR; i++) order[i] = i
    for (i = 2; i <= NR; i++) { k = order[i]; for (j = i - 1; j >= 1 && c[order[j]] < c[k]; j--) order[j + 1] = order[j]; order[j + 1] = k }
    layers = -1
    for (i = 1; i <= NR; i++) {
      k = order[i]
      if (name[k] ~ /^Layers\./ && layers >= 0) s = layers
      else { s = 0; for (j = 1; j < slots; j++) if (load[j] < load[s]) s = j }
      if (name[k] ~ /^Layers\./) layers = s
      load[s] += c[k]; list[s] = list[s] "," n[k]
    }
    for (s = 0; s < slots; s++) printf "%d 0,0,0%s\n", s, list[s]
  }' "$out/tests" >"$out/slots"

start=$(date +%s)
echo "pressure: $total process tests in $slots slots, each on one core beside a busy process"
while read -r slot numbers; do
  [[ $numbers == "0,0,0" ]] && continue
  cpu=${cpus[$((slot % ${#cpus[@]}))]}
  taskset -c "$cpu" yes >/dev/null &
  competitors+=($!)
  # Each slot in its own process group, so an interrupted run ends it whole.
  setsid taskset -c "$cpu" ctest --test-dir "$build" -I "$numbers" -j1 --output-on-failure \
    >"$out/slot-$slot.log" 2>&1 &
  slotPids+=($!)
  echo "pressure: slot $slot on core $cpu: $(tr ',' '\n' <<<"${numbers#0,0,0,}" | wc -l) tests"
done <"$out/slots"

failed=0
for i in "${!slotPids[@]}"; do
  if ! wait "${slotPids[$i]}"; then failed=1; fi
done
slotPids=()
elapsed=$(( $(date +%s) - start ))
for log in "$out"/slot-*.log; do
  if grep -q "tests failed out of" "$log" && ! grep -q " 0 tests failed out of" "$log"; then
    echo "pressure: failed in ${log##*/}:" >&2
    # Each failed test's output, then the list.
    awk '/\*\*\*[A-Z]/ { show = 1 } /^ *Start +[0-9]+:/ { show = 0 } show' "$log" >&2
    sed -n '/The following tests FAILED:/,$p' "$log" >&2
  fi
done
echo "pressure: $total tests in ${elapsed} s"
if [[ $failed -ne 0 ]]; then
  echo "pressure: tests failed under pressure; their output is in $out/slot-*.log" >&2
  exit 1
fi
