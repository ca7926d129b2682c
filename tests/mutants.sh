#!/usr/bin/env bash
# Faults the tests must catch: each mutant is a one-line change of real logic
# on a path that matters, applied alone to a copy of the tree, which is built
# for the targets the mutant touches; then the test named for it runs and must
# fail. The working tree is never changed.
#
#   tests/mutants.sh [NAME...]      (make mutants): every mutant, or the named ones
#
# The copy lives in build/mutants/tree with its own build, kept between runs
# so a run rebuilds only what changed. Each mutant's anchor must occur exactly
# once in its file: a run fails loudly when the code has moved away from it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scratch="$root/build/mutants/tree"
jobs=${MUTANT_JOBS:-$(nproc)}

# name | file | anchor | replacement | targets to build | test program | its filter
mutants=(
  # The take gets the current sample instead of the previous one: it loses its
  # first sample and holds its last twice.
  "take-sample-order|ZEV/hostlink/dofs.cpp|takeWriteSample(takeState.takeContext, dof, counter, lastValue, lastTime);|takeWriteSample(takeState.takeContext, dof, counter, value, sampleTime(rec));|take_file_test|take_file_test|TakeTest.TextTakesOfEveryTextTypeAreWrittenExactly"
  # A frame's count read without its sign: a batch announcing fewer than no
  # frames is refused as too large instead of applying nothing.
  "batch-count-sign|ZEV/net/frame.cpp|*count = getInt32(frame.msgCount);|*count = static_cast<int32_t>(get32be(frame.msgCount) & 0x7fffffffu);|net_transport_test|net_transport_test|TransportTest.EmptyAndOversizedBatchCountsReadNothingMore"
  # The tracker's fourth and fifth words taken in their order, not crosswise.
  "tracker-word-order|driver/scaling.cpp|dofs[3] = trackerScale(words[4], angle);|dofs[3] = trackerScale(words[3], angle);|driver_scaling_test|driver_scaling_test|DriverScaling.WordsFourAndFiveGoCrosswise"
  # The listener waits for the broadcaster's cycle before it sends its PING.
  "listener-ping-order|ZEV/net/listen.cpp|if (driverSendMsg(NET_ONE_FRAME, nullptr, 0) != 0) {|if (driverRecvMsgWithin(netLink.deadlineMs, NET_ONE_FRAME, nullptr, nullptr, 0) != 0) {|tracker channel-host net_broadcast_process_test|net_broadcast_process_test|ListenerUnderHost.EachCycleOfTheBroadcasterReachesTheHostOnceAndExactly"
  # A newcomer's PING deadline compared the wrong way: dropped within it, kept past it.
  "deadline-comparison|ZEV/net/broadcast.cpp|platMonotonicNs() - node->joinedNs > netLink.deadlineMs * NS_PER_MS|platMonotonicNs() - node->joinedNs < netLink.deadlineMs * NS_PER_MS|tracker tracker-sim channel-host net_broadcast_process_test|net_broadcast_process_test|TrackerWithTestListeners.ANewcomerWithoutAPingHoldsNobodyAndIsDroppedAtTheDeadline"
  # The pose turned about x, y, z instead of z, y, x.
  "pose-rotation-order|tools/pose/pose.cpp|rotationOf(values[3], values[4], values[5])|rotationOf(values[5], values[4], values[3])|pose_convention_test|pose_convention_test|PoseConvention.*"
  # The glTF export's positions left z up.
  "export-axis-turn|tools/take-tool/gltf.cpp|const pose::Vector t = pose::yUpVector(p.position);|const pose::Vector t = p.position;|take-tool taketool_export_test|taketool_export_test|TakeToolGltf.*"
)

# A mutant's field; no field holds a "|".
field() { local IFS='|'; local -a f; read -r -a f <<<"$1"; printf '%s' "${f[$2]}"; }

wanted=("$@")
selected() {
  [[ ${#wanted[@]} -eq 0 ]] && return 0
  local w
  for w in "${wanted[@]}"; do [[ $w == "$1" ]] && return 0; done
  return 1
}

# The tree's files into the copy: only those whose bytes differ are written,
# so the copy's build redoes only what changed; files gone from the tree go.
syncCopy() {
  mkdir -p "$scratch"
  local list="$root/build/mutants/files"
  git ls-files --cached --others --exclude-standard | while read -r f; do [[ -f $f ]] && echo "$f"; done | sort >"$list"
  while read -r f; do
    if ! cmp -s "$f" "$scratch/$f"; then
      mkdir -p "$scratch/$(dirname "$f")"
      cp "$f" "$scratch/$f"
    fi
  done <"$list"
  (cd "$scratch" && find . -path ./build -prune -o -type f -print | sed 's|^\./||' | sort) |
    comm -23 - "$list" | while read -r f; do rm -f "$scratch/$f"; done
}

# Counts the anchor's occurrences in a file.
occurrences() {
  local text anchor=$2 n=0
  text=$(<"$1")
  while [[ $text == *"$anchor"* ]]; do
    text=${text#*"$anchor"}
    n=$((n + 1))
  done
  echo "$n"
}

applied=""
restore() {
  if [[ -n $applied ]]; then
    cp "$root/$applied" "$scratch/$applied"
    touch "$scratch/$applied"
    applied=""
  fi
}
trap restore EXIT
trap 'echo "mutants: interrupted" >&2; exit 130' INT TERM

names=" "
for m in "${mutants[@]}"; do names+="$(field "$m" 0) "; done
for w in "${wanted[@]}"; do
  [[ $names == *" $w "* ]] || { echo "mutants: no mutant \"$w\" (there are:$names)" >&2; exit 2; }
done

# Every anchor first, so a moved one fails the run before anything is built.
bad=0
for m in "${mutants[@]}"; do
  name=$(field "$m" 0)
  selected "$name" || continue
  file=$(field "$m" 1)
  anchor=$(field "$m" 2)
  n=$(occurrences "$file" "$anchor")
  if [[ $n -ne 1 ]]; then
    echo "mutants: $name: its anchor occurs $n times in $file (must be once): re-anchor it in tests/mutants.sh" >&2
    bad=1
  fi
done
[[ $bad -eq 0 ]] || exit 1

start=$(date +%s)
syncCopy
(cd "$scratch" && cmake --preset default >/dev/null)

# Builds a mutant's targets in the copy; prints the log's end on failure.
buildTargets() {
  local log="$root/build/mutants/build.log" target args=()
  for target in $1; do args+=(--target "$target"); done
  if ! cmake --build "$scratch/build" -j "$jobs" "${args[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    return 1
  fi
}
# Runs a test program of the copy's build; its output goes to the log.
runTest() {
  timeout 300 "$scratch/build/tests/$1" --gtest_filter="$2" --gtest_brief=1 >"$3" 2>&1
}

survivors=()
for m in "${mutants[@]}"; do
  name=$(field "$m" 0)
  selected "$name" || continue
  file=$(field "$m" 1)
  anchor=$(field "$m" 2)
  replacement=$(field "$m" 3)
  targets=$(field "$m" 4)
  program=$(field "$m" 5)
  filter=$(field "$m" 6)
  log="$root/build/mutants/$name.log"
  # The test passes on the tree as it is, so its failure below is the mutant's.
  buildTargets "$targets" || { echo "mutants: $name: the unchanged copy does not build" >&2; exit 1; }
  runTest "$program" "$filter" "$log" || {
    tail -n 30 "$log" >&2
    echo "mutants: $name: $program --gtest_filter=$filter fails without the mutant" >&2
    exit 1
  }
  if ! grep -qE '^\[==========\] [1-9][0-9]* tests? from' "$log"; then
    echo "mutants: $name: $program --gtest_filter=$filter runs no test: name its test anew in tests/mutants.sh" >&2
    exit 1
  fi
  text=$(<"$scratch/$file")
  applied=$file
  printf '%s\n' "${text/"$anchor"/"$replacement"}" >"$scratch/$file"
  buildTargets "$targets" || { restore; echo "mutants: $name: the mutant does not build" >&2; exit 1; }
  if runTest "$program" "$filter" "$log"; then
    echo "mutants: $name SURVIVED: $program --gtest_filter=$filter passes with $file changed" >&2
    survivors+=("$name")
  else
    echo "mutants: $name killed by $program ($(grep -c '^\[  FAILED  \] [A-Za-z]' "$log" || true) failing)"
  fi
  restore
done
echo "mutants: done in $(( $(date +%s) - start )) s"
if [[ ${#survivors[@]} -ne 0 ]]; then
  echo "mutants: survived: ${survivors[*]}" >&2
  exit 1
fi
