#!/usr/bin/env bash
# The soak run: every way the driver hands values to a host, at once, for a
# while, each value checked end to end against the record the simulator sent,
# and every long-lived process's memory compared between the end of a warm-up
# and the end; meanwhile the broadcaster is killed and started again, and in
# rounds a listener's host is stopped and resumed and a connecter stays silent.
# See tools/soak/README.md.
#
#   soak.sh [--seconds N] [BIN_DIR]      (N defaults to $SOAK_SECONDS, else 600)
set -uo pipefail

usage() {
  echo "usage: soak.sh [--seconds N] [BIN_DIR]" >&2
  exit 2
}

SECONDS_WANTED=${SOAK_SECONDS:-600}
BIN=build/bin
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) [[ $# -ge 2 ]] || usage; SECONDS_WANTED=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) BIN=$1; shift ;;
  esac
done
[[ $SECONDS_WANTED =~ ^[0-9]+$ ]] || usage
if (( SECONDS_WANTED < 30 )); then
  echo "soak: at least 30 seconds (a warm-up, then the run)" >&2
  exit 2
fi
BIN=$(cd "$BIN" && pwd) || exit 2
for program in channel-host tracker tracker-sim take-tool local-rsh soak-check; do
  [[ -x $BIN/$program ]] || { echo "soak: $BIN/$program is missing: make build first" >&2; exit 2; }
done

RUN_LENGTH=$SECONDS_WANTED
# Memory is compared from the end of the warm-up to the end of the run.
WARM_UP=$(( RUN_LENGTH / 5 < 60 ? RUN_LENGTH / 5 : 60 ))
# The long-lived parts run a little past the end sample, so it finds them all.
PAST_END=8
# A long-lived process may grow by this much after the warm-up, in kB.
GROWTH_LIMIT_KB=256
LISTENER_SLOTS=(3 5 8)  # each slot's listeners stay this many seconds, then the next comes
# The broadcaster is killed once, within the warm-up, and started again
# DOWN_FOR seconds later: the one that follows lives to the end, so its
# memory is compared too. After the warm-up the faults come in rounds of a
# minute (one round of the rest when that is shorter): at a quarter of a
# round listener.stopped's host is stopped for STOP_FOR seconds, at three
# fifths a silent connecter stays SILENT_FOR seconds. Each is over, and its
# listener back, well before the next.
DOWN_FOR=3
RESTART_AT=$(( WARM_UP / 2 - DOWN_FOR > 4 ? WARM_UP / 2 - DOWN_FOR : 4 ))
FAULT_PERIOD=$(( RUN_LENGTH - WARM_UP < 60 ? RUN_LENGTH - WARM_UP : 60 ))
ROUNDS=$(( (RUN_LENGTH - WARM_UP) / FAULT_PERIOD ))
STOP_FOR=3
SILENT_FOR=3
# Listeners that come and go keep this far clear of a restart (seconds
# before it, and after the new broadcaster starts).
RESTART_CLEAR_BEFORE=2
RESTART_CLEAR_AFTER=4

WORK=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX") || exit 3
# Every program the soak starts, and what they start (the remote half too,
# which its server launches detached), carries this in its environment.
export SOAK_RUN="soak.$$.${RANDOM}"
STARTED=$(date +%s)
declare -a FAILURES=()
declare -a SLOT_PIDS=()
INTERRUPTED=0
STOPPED_HOST=""  # listener.stopped's host while it is stopped
STOPS=0
SILENTS=0
RESTARTS=0

say() { printf 'soak: %s\n' "$*"; }
fail() { FAILURES+=("$*"); say "FAILED: $*"; }
elapsed() { echo $(( $(date +%s) - STARTED )); }

# The processes of this run, by the mark in their environment (read with
# builtins only, so the search finds no process of its own).
run_pids() {
  local dir entries entry
  for dir in /proc/[0-9]*; do
    mapfile -d '' -t entries 2>/dev/null < "$dir/environ" || continue
    for entry in "${entries[@]}"; do
      [[ $entry == "SOAK_RUN=$SOAK_RUN" ]] && { echo "${dir#/proc/}"; break; }
    done
  done
}

vmrss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# The part a process belongs to: the host it descends from; a remote half,
# which its server launches detached, by its mode.
declare -A PART_OF_HOST=()
part_of() {
  local pid=$1 stat rest i
  for (( i = 0; i < 8 && pid > 1; i++ )); do
    [[ -n ${PART_OF_HOST[$pid]:-} ]] && { echo "${PART_OF_HOST[$pid]}"; return; }
    read -r stat 2>/dev/null < "/proc/$pid/stat" || break
    rest=${stat##*) }
    read -r _ pid _ <<< "$rest"
  done
}

# "part: program", e.g. "remote: tracker-sim"; one that descends from no
# host of the soak's own (a remote half) is named by its mode.
describe() {
  local words part i
  mapfile -d '' -t words 2>/dev/null < "/proc/$1/cmdline" || return
  [[ ${#words[@]} -gt 0 ]] || return
  part=$(part_of "$1")
  for (( i = 0; i + 1 < ${#words[@]}; i++ )); do
    [[ -z $part && ${words[i]} == -mode ]] && part=${words[i+1]}
  done
  echo "${part:-?}: ${words[0]##*/}"
}

# One line per process: pid, VmRSS in kB, what it is.
memory_sample() {
  local pid kb
  for pid in $(run_pids); do
    kb=$(vmrss_kb "$pid")
    [[ -n $kb ]] && printf '%s %s %s\n' "$pid" "$kb" "$(describe "$pid")"
  done
}

# Ends what is left: channel-hosts first with SIGINT (they end their drivers
# and simulators in order), then anything still there after a bounded wait.
end_everything() {
  local pid i comm
  [[ -n $STOPPED_HOST ]] && kill -CONT "$STOPPED_HOST" 2>/dev/null
  for pid in "${SLOT_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in $(run_pids); do
    read -r comm 2>/dev/null < "/proc/$pid/comm" && [[ $comm == channel-host ]] && kill -INT "$pid" 2>/dev/null
  done
  for (( i = 0; i < 100; i++ )); do
    [[ -z $(run_pids) ]] && return 0
    sleep 0.1
  done
  for pid in $(run_pids); do kill -KILL "$pid" 2>/dev/null; done
  return 1
}

on_interrupt() {
  INTERRUPTED=1
  say "interrupted: ending every process of the run"
  end_everything
  say "work folder kept: $WORK"
  exit 130
}
trap on_interrupt INT TERM HUP

# A channel-host whose CSV goes through a FIFO into its checker; the host's
# pid goes into the variable VAR. Arguments: VAR NAME, then the checker's
# options up to "--", then channel-host's arguments.
start_checked_host() {
  local var=$1 name=$2 check_args=()
  shift 2
  while [[ $1 != -- ]]; do check_args+=("$1"); shift; done
  shift
  mkfifo "$WORK/$name.csv"
  "$BIN/soak-check" stream "$name" "${check_args[@]}" < "$WORK/$name.csv" > "$WORK/$name.result" 2> "$WORK/$name.check.err" &
  local checker=$!
  "$BIN/channel-host" --csv "$@" > "$WORK/$name.csv" 2> "$WORK/$name.err" &
  printf -v "$var" '%s' "$!"
  PART_OF_HOST[$!]=$name
  PART_OF_HOST[$checker]=$name
}

# ---- the host-paced tracker: buffering, flushes and takes in a loop

TAKE_TYPES=(ascii binary compress1 compress2)
LOOP_SECONDS=7  # a loop's steps take a little under this at 60 cycles a second
LOOPS=$(( RUN_LENGTH / LOOP_SECONDS ))
paced_script() {
  local i
  for (( i = 1; i <= LOOPS; i++ )); do
    mkdir -p "$WORK/takes/soak.$(printf %04d "$i")"
    echo "run 1s; buffer 1s; stop 10; buffer 30; flush; run 1s"
    echo "take-start soak $i ${TAKE_TYPES[(i - 1) % 4]} 2s; take-stop 5; idle 10; run 1s"
  done
  echo "run $(( RUN_LENGTH - LOOPS * LOOP_SECONDS + PAST_END ))s; exit"
}

# ---- the remote driver: its two halves over loopback

# Five seconds a loop at the host's 60 cycles a second.
remote_script() {
  local i
  for (( i = 0; i < RUN_LENGTH / 5; i++ )); do echo "run 3s; stop 30; idle 30; run 1s"; done
  echo "run $(( RUN_LENGTH % 5 + PAST_END ))s; exit"
}

# A port nobody listens on yet, for the broadcaster: from a random place in
# 26400-26999, so that soaks run side by side seldom want the same one while
# a broadcaster of theirs is down. The ports in use are read from the
# kernel's tables: a test connection would count as a listener at another
# soak's broadcaster.
PORT_FIRST=26400
PORT_COUNT=600
free_port() {
  local used=" " address state port i start
  while read -r _ address _ state _; do
    [[ $state == 0A ]] && used+="$(( 16#${address##*:} )) "
  done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  start=$(( RANDOM % PORT_COUNT ))
  for (( i = 0; i < PORT_COUNT; i++ )); do
    port=$(( PORT_FIRST + (start + i) % PORT_COUNT ))
    [[ $used == *" $port "* ]] || { echo "$port"; return 0; }
  done
  return 1
}

# Waits (bounded) until FILE holds TEXT; false when it never came.
wait_for_line() {
  local i
  for (( i = 0; i < 100; i++ )); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# When round K's faults come, in seconds from the start.
stop_at() { echo $(( WARM_UP + $1 * FAULT_PERIOD + FAULT_PERIOD / 4 )); }
silent_at() { echo $(( WARM_UP + $1 * FAULT_PERIOD + FAULT_PERIOD * 3 / 5 )); }

# Seconds until a listener that would stay STAY seconds from now is clear of
# the restart (0: now). The listeners that come and go are checked with no
# gap allowed, so they keep out of its way.
restart_clear_in() {
  local stay=$1 now from to
  now=$(elapsed)
  from=$(( RESTART_AT - RESTART_CLEAR_BEFORE ))
  to=$(( RESTART_AT + DOWN_FOR + RESTART_CLEAR_AFTER ))
  if (( now + stay + 2 > from && now < to )); then echo $(( to - now )); else echo 0; fi
}

# One slot of listeners that come and go: each stays SECONDS under its own
# host, then the next one comes, until the run's end is near.
listener_slot() {
  local slot=$1 stay=$2 n=0 name code clear
  while (( $(elapsed) + stay + 2 < RUN_LENGTH + PAST_END )); do
    clear=$(restart_clear_in "$stay")
    if (( clear > 0 )); then sleep "$clear"; continue; fi
    n=$(( n + 1 ))
    name="listener.$slot.$n"
    "$BIN/channel-host" --csv --script "run ${stay}s; exit" "$BIN/tracker" -mode LISTEN localhost "$PORT" \
      2> "$WORK/$name.err" | "$BIN/soak-check" stream "$name" --late-join >> "$WORK/listeners.result" \
      2>> "$WORK/listeners.check.err"
    code=${PIPESTATUS[0]}
    [[ $code == 0 ]] || echo "$name: channel-host ended with code $code" >> "$WORK/listeners.hostfaults"
    sleep 1
  done
}

"$BIN/soak-check" words "$WORK/rows.txt" || { say "cannot write the replay rows"; exit 3; }
SIM="--sim=--replay $WORK/rows.txt"
paced_script > "$WORK/paced.script"
remote_script > "$WORK/remote.script"
PORT=$(free_port) || { say "no free port in $PORT_FIRST-$(( PORT_FIRST + PORT_COUNT - 1 ))"; exit 3; }

say "$RUN_LENGTH s (warm-up $WARM_UP s), work folder $WORK"
start_checked_host PACED paced --buffer-file "$WORK/buffer.txt" --flushes "$LOOPS" \
  --takes "$WORK/takes/soak.0000/soak" --take-count "$LOOPS" -- \
  "$SIM" --buffered all --buffer-file "$WORK/buffer.txt" --script-file "$WORK/paced.script" \
  "$BIN/tracker" -record "$WORK/takes/soak.0000/soak"
OV_DRIVER_ALLOW_LOCAL_SOCKETS=1 OV_DRIVER_RSH="$BIN/local-rsh" start_checked_host REMOTE remote -- \
  "$SIM" --script-file "$WORK/remote.script" \
  "$BIN/tracker" -mode LOCAL_SERVER localhost 2000 DRIVER_NO_CUS_FILE tcp "$BIN/" tracker
# The broadcaster outlives its listeners; the soak ends the last one with
# Ctrl+C, and its script bounds it should the soak itself be killed. The
# restarted one is a host of its own, broadcaster.2; the first is killed, so
# its last row may be cut short.
BROADCASTER="" BROADCASTER_NAME=""
BROADCASTER_SINCE=""
declare -a BROADCASTERS=()
start_broadcaster() {
  local killed=()
  BROADCASTER_NAME=broadcaster
  (( RESTARTS > 0 )) && BROADCASTER_NAME="broadcaster.$(( RESTARTS + 1 ))"
  BROADCASTERS+=("$BROADCASTER_NAME")
  (( RESTARTS == 0 )) && killed=(--killed)
  BROADCASTER_SINCE=$(date +%s.%N)
  start_checked_host BROADCASTER "$BROADCASTER_NAME" "${killed[@]}" -- \
    "$SIM" --script "run $(( RUN_LENGTH + PAST_END + 60 - $(elapsed) ))s; exit" "$BIN/tracker" -mode BROAD_LOCAL "$PORT"
  wait_for_line "$WORK/$BROADCASTER_NAME.err" "Broadcasting on PORT : $PORT" && return 0
  fail "$BROADCASTER_NAME did not start (see $WORK/$BROADCASTER_NAME.err)"
  return 1
}

# The processes PID started, and theirs, found by the run's mark.
descendants_of() {
  local pid stat rest parent
  for pid in $(run_pids); do
    read -r stat 2>/dev/null < "/proc/$pid/stat" || continue
    rest=${stat##*) }
    read -r _ parent _ <<< "$rest"
    [[ $parent == "$1" ]] && { echo "$pid"; descendants_of "$pid"; }
  done
}

# The broadcaster's host, its driver and its simulator killed at once, once
# both long-lived listeners are served (bounded), so the restart leaves each
# its gap even on a slow start; the others keep clear of it till then.
kill_broadcaster() {
  local victims code i
  for (( i = 0; i < 100; i++ )); do
    (( $(grep -c "Broadcaster got a new connection" "$WORK/$BROADCASTER_NAME.err") >= 2 )) && break
    sleep 0.1
  done
  sleep 0.5
  mapfile -t victims < <(descendants_of "$BROADCASTER")
  victims+=("$BROADCASTER")
  kill -KILL "${victims[@]}" 2>/dev/null
  { wait "$BROADCASTER"; } 2>/dev/null  # the shell's own line about the kill
  code=$?
  [[ $code == 137 ]] || fail "$BROADCASTER_NAME: channel-host ended with code $code before it was killed"
  printf '%s %s %s killed\n' "$BROADCASTER_NAME" "$BROADCASTER_SINCE" "$(date +%s.%N)" >> "$WORK/broadcasters.lived"
  RESTARTS=$(( RESTARTS + 1 ))
}

fault() {
  case $1 in
    memory) memory_sample > "$WORK/memory.start" ;;
    stop) STOPPED_HOST=$STOPPED; kill -STOP "$STOPPED_HOST"; STOPS=$(( STOPS + 1 )) ;;
    resume) kill -CONT "$STOPPED_HOST"; STOPPED_HOST="" ;;
    # A plain TCP client that connects and never sends.
    silent) (exec 3<>"/dev/tcp/127.0.0.1/$PORT" && sleep "$SILENT_FOR") 2>/dev/null &
            SILENTS=$(( SILENTS + 1 )) ;;
    kill) kill_broadcaster ;;
    start) start_broadcaster ;;
  esac
}

# The run's events in order of time: the restart, the warm-up's memory
# sample and every round's faults.
events() {
  local k
  echo "$RESTART_AT kill"
  echo "$(( RESTART_AT + DOWN_FOR )) start"
  echo "$WARM_UP memory"
  for (( k = 0; k < ROUNDS; k++ )); do
    echo "$(stop_at "$k") stop"
    echo "$(( $(stop_at "$k") + STOP_FOR )) resume"
    echo "$(silent_at "$k") silent"
  done
}

LISTENER="" STOPPED=""
if start_broadcaster; then
  start_checked_host LISTENER listener.0 --late-join --restarts 1 -- \
    --script "run $(( RUN_LENGTH + PAST_END - 2 ))s; exit" "$BIN/tracker" -mode LISTEN localhost "$PORT"
  start_checked_host STOPPED listener.stopped --late-join --gaps "$ROUNDS" --restarts 1 -- \
    --script "run $(( RUN_LENGTH + PAST_END - 2 ))s; exit" "$BIN/tracker" -mode LISTEN localhost "$PORT"
  for slot in "${!LISTENER_SLOTS[@]}"; do
    listener_slot "$(( slot + 1 ))" "${LISTENER_SLOTS[slot]}" &
    SLOT_PIDS+=($!)
  done
  events | sort -n -s -k1,1 > "$WORK/events"
else
  echo "$WARM_UP memory" > "$WORK/events"
fi
while read -r at what <&4; do
  while (( $(elapsed) < at )); do sleep 0.2; done
  fault "$what"
done 4< "$WORK/events"
while (( $(elapsed) < RUN_LENGTH )); do sleep 1; done
memory_sample > "$WORK/memory.end"
say "end of the run at $(elapsed) s: waiting for every part to end by itself"

# Every part ends by itself; the broadcaster once its listeners have gone.
host_code() {
  wait "$2"
  local code=$?
  [[ $code == 0 ]] || fail "$1: channel-host ended with code $code (see $WORK/$1.err)"
}
for pid in "${SLOT_PIDS[@]}"; do wait "$pid"; done
SLOT_PIDS=()
host_code paced "$PACED"
host_code remote "$REMOTE"
[[ -n $LISTENER ]] && host_code listener.0 "$LISTENER"
[[ -n $STOPPED ]] && host_code listener.stopped "$STOPPED"
kill -INT "$BROADCASTER" 2>/dev/null
host_code "$BROADCASTER_NAME" "$BROADCASTER"
printf '%s %s %s ended\n' "$BROADCASTER_NAME" "$BROADCASTER_SINCE" "$(date +%s.%N)" >> "$WORK/broadcasters.lived"
wait  # the checkers
if ! end_everything; then fail "processes of the run were still there 10 s after its end"; fi

# ---- the figures

for result in "$WORK"/*.result; do
  while read -r line; do
    [[ $line == *": ok" ]] || fail "check: $line"
  done < "$result"
  [[ -s $result ]] || fail "$(basename "$result" .result): its checker printed nothing (see ${result%.result}.check.err)"
done
[[ -s $WORK/listeners.hostfaults ]] && while read -r line; do fail "$line"; done < "$WORK/listeners.hostfaults"

# A count on a checker's line: field_of FILE WORD.
field_of() { awk -v k="$2" '{ for (i = 2; i < NF; i += 2) if ($i == k) print $(i + 1) }' "$1" 2>/dev/null; }
# Lines matching TEXT in every broadcaster's log.
broadcasters_said() {
  local name n=0
  for name in "${BROADCASTERS[@]}"; do n=$(( n + $(grep -c "$1" "$WORK/$name.err") )); done
  echo "$n"
}

echo
echo "soak results ($(elapsed) s in all)"
for name in paced remote "${BROADCASTERS[@]}" listener.0 listener.stopped; do
  sed 's/^/  /' "$WORK/$name.result" 2>/dev/null
done
echo "  faults           : the broadcaster killed at $RESTART_AT s and started ${DOWN_FOR} s later ($RESTARTS x);" \
  "listener.stopped's host stopped for ${STOP_FOR} s $STOPS x; $SILENTS silent connecter(s), ${SILENT_FOR} s each"
grep -h "allowed at" "$WORK"/listener.*.check.err 2>/dev/null | sed 's/^soak-check: /  allowed          : /'
# Each broadcaster's host's rate, the drops' waits and the Ctrl+C's end included.
while read -r name since until how; do
  cycles=$(field_of "$WORK/$name.result" cycles)
  awk -v n="$name" -v c="${cycles:-0}" -v s="$since" -v u="$until" -v h="$how" \
    'BEGIN { printf "  %-16s : %d cycles in %.1f s until it was %s (%.1f cycles/s)\n", n, c, u - s, h, c / (u - s) }'
done < <(cat "$WORK/broadcasters.lived" 2>/dev/null)

# The faults' listeners show exactly the gaps their faults leave, and
# nothing else gets one (the listeners that come and go keep clear of the
# restart and are allowed none).
expect_gaps() {
  local got
  got="$(field_of "$WORK/$1.result" gaps) $(field_of "$WORK/$1.result" restarts)"
  [[ $got == "$2 $3" ]] || fail "$1: gaps and restarts $got, expected $2 $3"
}
[[ -n $LISTENER ]] && expect_gaps listener.0 0 "$RESTARTS"
[[ -n $STOPPED ]] && expect_gaps listener.stopped "$STOPS" "$RESTARTS"
SERVED=$(grep -c ': ok$' "$WORK/listeners.result" 2>/dev/null)
SERVED=${SERVED:-0}
[[ -n $LISTENER ]] && SERVED=$(( SERVED + 2 ))
(( SERVED > 2 )) || fail "listeners served: $SERVED"
# Each listener connects once, and once more after each gap; each silent
# connecter once. Any other reconnection would mean a connection lost.
LISTENERS_STARTED=$(( $(wc -l < "$WORK/listeners.result" 2>/dev/null || echo 0) + 2 ))
RECONNECTIONS=$(cat "$WORK"/listener*.result 2>/dev/null | awk '
  { for (i = 2; i < NF; i += 2) if ($i == "gaps" || $i == "restarts") n += $(i + 1) } END { print n + 0 }')
CONNECTIONS=$(broadcasters_said "Broadcaster got a new connection")
(( CONNECTIONS == LISTENERS_STARTED + RECONNECTIONS + SILENTS )) ||
  fail "the broadcasters took $CONNECTIONS connections: $LISTENERS_STARTED listeners, $RECONNECTIONS reconnections after gaps, $SILENTS silent connecters"
# Only the stopped host's listener and the silent connecters miss a PING.
# The driver's drop lines only: the host's summary counts the drops by reason too.
DROPPED=$(broadcasters_said "Broadcaster dropped .*: no PING within")
(( DROPPED == STOPS + SILENTS )) || fail "the broadcasters dropped $DROPPED peers for a missing PING, expected $(( STOPS + SILENTS ))"
cat "$WORK"/*.result | awk -v served="$SERVED" -v connections="$CONNECTIONS" '
  { for (i = 2; i < NF; i += 2) sum[$i] += $(i + 1) }
  END {
    printf "  cycles done      : %d\n", sum["cycles"]
    printf "  values checked   : %d (buffered samples %d, take samples %d)\n", sum["values"], sum["buffered"], sum["take-samples"]
    printf "  listeners served : %d (%d connections: one each, one more after each gap, and the silent connecters)\n", served, connections
    printf "  gaps allowed     : %d (%d cycles without values, %d records passed over), restarts %d (%d cycles without values)\n", sum["gaps"], sum["gap-cycles"], sum["gap-rows"], sum["restarts"], sum["restart-cycles"]
    printf "  lost %d, repeated %d, foreign %d, unwritten %d, file faults %d\n", sum["lost"], sum["repeated"], sum["foreign"], sum["unwritten"], sum["file-faults"]
  }'

TAKES=("$WORK"/takes/soak.*/soak)
if [[ -e ${TAKES[0]} ]] && "$BIN/take-tool" validate "${TAKES[@]}" > "$WORK/validate.out" 2>&1; then
  echo "  takes validated  : $(grep -c ': ok$' "$WORK/validate.out") of $LOOPS (take-tool validate)"
  [[ $(grep -c ': ok$' "$WORK/validate.out") == "$LOOPS" ]] || fail "take-tool validated $(grep -c ': ok$' "$WORK/validate.out") takes of $LOOPS"
else
  fail "take-tool validate: $(tail -1 "$WORK/validate.out" 2>/dev/null)"
fi

echo "  memory (VmRSS kB, at $WARM_UP s and at $RUN_LENGTH s; a process may grow by at most $GROWTH_LIMIT_KB kB):"
while read -r pid start what; do
  end=$(awk -v p="$pid" '$1 == p { print $2 }' "$WORK/memory.end")
  [[ -n $end ]] || continue
  printf '    %-32s pid %-7s %7s -> %7s\n' "$what" "$pid" "$start" "$end"
  (( end - start <= GROWTH_LIMIT_KB )) || fail "$what (pid $pid) grew from $start kB to $end kB"
done < "$WORK/memory.start"
(( $(wc -l < "$WORK/memory.start") > 0 )) || fail "no process found for the memory sample"

if (( ${#FAILURES[@]} > 0 )); then
  echo "soak FAILED (${#FAILURES[@]}):"
  printf '  %s\n' "${FAILURES[@]}"
  echo "work folder kept: $WORK"
  exit 1
fi
rm -rf "$WORK"
echo "soak passed"
