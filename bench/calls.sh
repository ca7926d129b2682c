#!/usr/bin/env bash
# The system calls per cycle of every process of each benchmark row, the
# product beside its raw baseline. Each side runs twice under strace -f
# (one trace file a process), for FEW and for MANY cycles; a process's
# calls per cycle are the difference of the two counts over the difference
# of the cycles, so start-up and ending count for nothing. Processes are
# named by the program they run and paired across the two runs in the
# order they were started. The stage row's product is one listener host
# and the broadcaster's (bench/stage_once.sh, whose shell's own calls do
# not grow with the cycles).
# Usage: bench/calls.sh [BUILD_DIR]   (default: build)
set -u
build="${1:-build}"
bin="$build/bin"
bench="$build/bench"
few=500
many=2500
if ! command -v strace >/dev/null; then
  echo "calls.sh: strace is not installed (make deps installs it)" >&2
  exit 2
fi
for program in "$bin/channel-host" "$bin/tracker" "$bin/local-rsh" "$bench/host_cycle_bench" "$bench/net_remote_bench" \
  "$bench/device_chain_bench" "$bench/stage_bench"; do
  if [ ! -x "$program" ]; then
    echo "calls.sh: no $program (build first)" >&2
    exit 2
  fi
done
work="$(mktemp -d "${TMPDIR:-/tmp}/bench-calls.XXXXXX")"
trap 'rm -rf "$work"' EXIT
status=0

# Traces one run of the command (@N@ in it replaced by the cycles) into $work/$1.
trace() {
  local dir="$work/$1" cycles="$2"
  shift 2
  mkdir -p "$dir"
  local words=()
  for word in "$@"; do words+=("${word//@N@/$cycles}"); done
  if ! strace -f -ff -o "$dir/t" "${words[@]}" >"$dir/out" 2>&1; then
    echo "calls.sh: failed: ${words[*]}" >&2
    tail -n 5 "$dir/out" >&2
    status=1
  fi
}

# One line a process, in the order started: NAME CALLS [SYSCALL=COUNT ...].
# A process is named by the last program it ran; a fork or thread that ran
# none by its starter's name with "(fork)".
count() {
  local dir="$work/$1"
  for file in $(cd "$dir" && ls t.* 2>/dev/null | sort -t. -k2 -n); do
    awk '
      /^execve\("/ { split($0, q, "\""); name = q[2]; sub(/.*\//, "", name) }
      /^[a-z_0-9]+\(/ { call = $0; sub(/\(.*/, "", call); calls[call]++; total++ }
      END {
        if (name == "") name = "(fork)";
        printf "%s %d", name, total;
        for (c in calls) printf " %s=%d", c, calls[c];
        printf "\n"
      }' "$dir/$file"
  done
}

# The per-cycle difference of two count lists, one line a process with its
# calls per cycle and the calls that make them (0.05 a cycle or more).
per_cycle() {
  awk -v cycles=$((many - few)) '
    FNR == 1 { file++ }
    { key = FNR; name[key] = $1; total[file, key] = $2
      for (i = 3; i <= NF; i++) { split($i, kv, "="); c[file, key, kv[1]] = kv[2]; seen[key, kv[1]] = 1 } }
    END {
      for (k = 1; k <= FNR; k++) {
        per = (total[2, k] - total[1, k]) / cycles
        if (per < 0.05) continue
        line = sprintf("    %-20s %6.2f calls/cycle:", name[k], per)
        for (sk in seen) {
          split(sk, parts, SUBSEP)
          if (parts[1] != k) continue
          d = (c[2, k, parts[2]] - c[1, k, parts[2]]) / cycles
          if (d >= 0.05) line = line sprintf(" %s %.2f", parts[2], d)
        }
        print line
      }
    }' "$1" "$2"
}

# A row: its name, then the product command and the baseline command, each
# a single string of words (no word holds a blank but the scripts, given
# with %20 for their blanks).
row() {
  local name="$1" product="$2" baseline="$3"
  echo "== $name"
  for side in product baseline; do
    local command="${!side}"
    local words=()
    for word in $command; do words+=("${word//%20/ }"); done
    trace "$side-few" "$few" "${words[@]}"
    trace "$side-many" "$many" "${words[@]}"
    count "$side-few" > "$work/$side-few.counts"
    count "$side-many" > "$work/$side-many.counts"
    echo "  $side:"
    per_cycle "$work/$side-few.counts" "$work/$side-many.counts"
    rm -rf "${work:?}/$side-few" "${work:?}/$side-many"
  done
}

for dofs in 6 1000; do
  row "host-paced cycle, $dofs DOFs" \
    "env HOSTBENCH_ROLE=kit HOSTBENCH_DOFS=$dofs OV_COM1=/dev/null $bin/channel-host --fast --quiet --dofs $dofs --script run%20@N@;%20exit $bench/host_cycle_bench" \
    "env HOSTBENCH_ROLE=raw HOSTBENCH_DOFS=$dofs HOSTBENCH_CYCLES=@N@ $bench/host_cycle_bench"
done
for dofs in 6 1000; do
  row "remote cycle, $dofs DOFs" \
    "env NETBENCH_ROLE=kit NETBENCH_DOFS=$dofs OV_DRIVER_RSH=$bin/local-rsh OV_DRIVER_ALLOW_LOCAL_SOCKETS=1 OV_COM1=/dev/null $bin/channel-host --fast --quiet --dofs $dofs --script run%20@N@;%20exit $bench/net_remote_bench -mode LOCAL_SERVER localhost 2000 DRIVER_NO_CUS_FILE tcp $bench/ net_remote_bench" \
    "env NETBENCH_ROLE=raw NETBENCH_DOFS=$dofs NETBENCH_CYCLES=@N@ $bench/net_remote_bench"
done
row "stage, 1 listener host" \
  "bash bench/stage_once.sh $build @N@" \
  "env STAGEBENCH_ROLE=raw STAGEBENCH_LISTENERS=1 STAGEBENCH_CYCLES=@N@ $bench/stage_bench"
row "whole chain with the device" \
  "$bin/channel-host --fast --quiet --sim --script run%20@N@;%20exit $bin/tracker" \
  "env DEVBENCH_ROLE=raw DEVBENCH_CYCLES=@N@ $bench/device_chain_bench"
exit "$status"
