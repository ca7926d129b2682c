#!/usr/bin/env bash
# Demo of the network modes on this machine, four hosts at once, for a few
# seconds:
#   - the tracker as a BROAD_LOCAL broadcaster under one channel-host, fed
#     by tracker-sim: its host gets the values, and so does every listener;
#   - two LISTEN drivers, each under a channel-host of its own, that feed
#     the broadcaster's values into their hosts;
#   - a LOCAL_SERVER under a fourth channel-host whose remote half (the
#     tracker as REMOTE_CLIENT, reading a tracker-sim of its own) is started
#     through local-rsh, the stand-in remote shell.
# Every host writes one CSV row per cycle; at the end the rows are compared:
# each host's values must be, cycle for cycle, a run of the broadcaster's
# host's values (the remote half's simulator gives the same sequence as the
# broadcaster's). Ends by itself in about ten seconds and ends whatever it
# started, also on Ctrl+C.
# Usage: tools/demo-network.sh BIN_DIR   (default build/bin)
# The broadcaster takes the first free port from $DEMO_NETWORK_PORT (default
# 26300) on; the files go to $DEMO_NETWORK_OUT (default BIN_DIR/../demo-network).
# Exit code: 0 when every host ran in order and got the same values, 1 when
# not, 2 when a program is missing, 130 after Ctrl+C.
set -uo pipefail

bin="${1:-build/bin}"
for program in channel-host tracker tracker-sim local-rsh; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo-network: $bin/$program is missing (build first: make build)" >&2
    exit 2
  fi
done
bin="$(cd "$bin" && pwd)"

# The hosts' rows and logs land here (or in $DEMO_NETWORK_OUT) and stay for
# a look afterwards.
out="${DEMO_NETWORK_OUT:-$(cd "$bin/.." && pwd)/demo-network}"
hosts=(broadcaster listener1 listener2 remote)
mkdir -p "$out" || exit 2
for name in "${hosts[@]}"; do rm -f "$out/$name.csv" "$out/$name.log" "$out/$name.rows"; done
declare -A pid_of=()
port_first="${DEMO_NETWORK_PORT:-26300}"
port_tries=10

# ---- starting and ending the hosts

start_host() {
  local name="$1"
  shift
  "$@" > "$out/$name.csv" 2> "$out/$name.log" &
  pid_of[$name]=$!
}

# Each channel-host ends its driver (and the remote half) in order on
# SIGTERM; one that has not gone after five seconds is killed.
end_hosts() {
  local name
  for name in "${!pid_of[@]}"; do kill -TERM "${pid_of[$name]}" 2>/dev/null; done
  for _ in $(seq 50); do
    local running=0
    for name in "${!pid_of[@]}"; do kill -0 "${pid_of[$name]}" 2>/dev/null && running=1; done
    [ "$running" = 0 ] && break
    sleep 0.1
  done
  for name in "${!pid_of[@]}"; do kill -KILL "${pid_of[$name]}" 2>/dev/null; done
  wait 2>/dev/null
  pid_of=()
}

trap 'end_hosts' EXIT
trap 'echo; echo "demo-network: interrupted; every host ended" >&2; end_hosts; exit 130' INT TERM HUP

# Waits up to ten seconds for a host's log to show text; false when the
# host ended or the time ran out first.
wait_for_log() {
  local name="$1" text="$2"
  for _ in $(seq 100); do
    grep -qF "$text" "$out/$name.log" 2>/dev/null && return 0
    kill -0 "${pid_of[$name]}" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The broadcaster's host first, on the first port of the range that is free.
start_broadcaster() {
  local port
  for ((port = port_first; port < port_first + port_tries; port++)); do
    # Its driver's end takes a second or more: the broadcaster pauses a
    # second after telling its listeners EXIT.
    start_host broadcaster "$bin/channel-host" --sim --csv --timeout 10000 --script "run 7s; exit" \
      "$bin/tracker" -mode BROAD_LOCAL "$port"
    if wait_for_log broadcaster "Broadcasting on PORT : $port"; then
      broadcast_port="$port"
      return 0
    fi
    # Only a port taken already is worth the next one: taken at the bind,
    # or by another that bound it too and began to listen first.
    kill -0 "${pid_of[broadcaster]}" 2>/dev/null && break
    wait "${pid_of[broadcaster]}" 2>/dev/null
    unset 'pid_of[broadcaster]'
    grep -qE "Server socket bind failed|Broadcast listen failed: Address already in use" "$out/broadcaster.log" || break
  done
  echo "demo-network: the broadcaster did not start; its host wrote:" >&2
  sed 's/^/  /' "$out/broadcaster.log" >&2
  return 1
}

echo "== demo-network: four channel-hosts on this machine, about 8 s (files in $out)"
start_broadcaster || exit 1
echo "   broadcaster: tracker -mode BROAD_LOCAL $broadcast_port, under channel-host --sim (7 s)"
# A listener reads no device; /dev/null keeps its host from naming one.
for name in listener1 listener2; do
  OV_COM1=/dev/null start_host "$name" "$bin/channel-host" --csv --timeout 10000 --script "run 4s; exit" \
    "$bin/tracker" -mode LISTEN localhost "$broadcast_port"
  echo "   $name  : tracker -mode LISTEN localhost $broadcast_port, under channel-host (4 s)"
done
OV_DRIVER_RSH="$bin/local-rsh" start_host remote "$bin/channel-host" --sim --csv --timeout 15000 \
  --script "run 4s; exit" "$bin/tracker" -mode LOCAL_SERVER localhost 2000 DRIVER_NO_CUS_FILE tcp "$bin/" tracker
echo "   remote     : tracker -mode LOCAL_SERVER localhost ..., its REMOTE_CLIENT half through local-rsh (4 s)"

# ---- the hosts' ends

status=0
for name in "${hosts[@]}"; do
  wait "${pid_of[$name]}"
  code=$?
  unset "pid_of[$name]"
  cycles="$(grep -m1 '^  cycles' "$out/$name.log" | sed 's/.*: //')"
  echo "   $name ended with code $code after ${cycles:-no} cycles"
  if [ "$code" != 0 ]; then
    status=1
    sed 's/^/     /' "$out/$name.log" >&2
  fi
done
[ "$status" = 0 ] || { echo "demo-network: a host did not end in order" >&2; exit 1; }

# ---- the comparison

# The six values of each cycle in which the driver wrote all of them, one
# line each: "CYCLE V0 V1 V2 V3 V4 V5" (the values as the host printed them).
full_rows() {
  awk -F, 'NR > 1 && $5 == 1 && $8 == 1 && $11 == 1 && $14 == 1 && $17 == 1 && $20 == 1 {
    print $1, $3, $6, $9, $12, $15, $18 }' "$1"
}

for name in "${hosts[@]}"; do full_rows "$out/$name.csv" > "$out/$name.rows"; done

# Where a host's rows run, in order and unchanged, within the broadcaster's
# host's rows: "FIRST LAST" (the broadcaster host's cycles), or nothing.
matching_run() {
  awk '
    NR == FNR { key[NR] = substr($0, index($0, " ")); cyc[NR] = $1; n = NR; next }
    { mine[++m] = substr($0, index($0, " ")) }
    END {
      if (m == 0) exit
      for (s = 1; s + m - 1 <= n; s++) {
        ok = 1
        for (i = 1; i <= m && ok; i++) if (key[s + i - 1] != mine[i]) ok = 0
        if (ok) { print cyc[s], cyc[s + m - 1]; exit }
      }
    }' "$out/broadcaster.rows" "$1"
}

echo
echo "== what each host got: its cycles with all six DOFs written, against the broadcaster's host"
agreed=0
declare -A offset_of=()
for name in listener1 listener2 remote; do
  count="$(wc -l < "$out/$name.rows")"
  run="$(matching_run "$out/$name.rows")"
  if [ "$count" -gt 0 ] && [ -n "$run" ]; then
    echo "   $name: $count cycles, the same values as the broadcaster's host in its cycles ${run/ /-}"
    [ "$name" = remote ] && echo "     (the remote half reads a tracker-sim of its own, which sends the same sequence)"
    offset_of[$name]="${run%% *}"
    agreed=$((agreed + 1))
  else
    echo "   $name: $count cycles, NOT the broadcaster's host's values"
  fi
done

# DOF 0 at every host, side by side, for the first cycles that all four got.
show_side_by_side() {
  local start=0 name k line
  for name in listener1 listener2 remote; do
    [ "${offset_of[$name]}" -gt "$start" ] && start="${offset_of[$name]}"
  done
  echo
  echo "   DOF 0 at each host, from the broadcaster host's cycle $start on:"
  printf '   %-8s %-14s %-14s %-14s %s\n' cycle broadcaster listener1 listener2 remote
  for k in 0 1 2 3 4; do
    local values=("$(awk -v c=$((start + k)) '$1 == c { print $2 }' "$out/broadcaster.rows")")
    for name in listener1 listener2 remote; do
      line=$((start + k - offset_of[$name] + 1))
      values+=("$(sed -n "${line}p" "$out/$name.rows" | cut -d' ' -f2)")
    done
    printf '   %-8s %-14s %-14s %-14s %s\n' $((start + k)) "${values[@]}"
  done
}

if [ "$agreed" != 3 ]; then
  echo "demo-network: the hosts did not all get the same values" >&2
  exit 1
fi
show_side_by_side
echo
echo "demo-network: the same values arrived at all four hosts"
