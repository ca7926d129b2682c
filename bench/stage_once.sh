#!/usr/bin/env bash
# One stage for bench/calls.sh: a LISTEN tracker under its own channel-host,
# then a BROAD_LOCAL kit driver (stage_bench in its driver role) under
# channel-host for CYCLES cycles; the listener, which would go on trying to
# reconnect, is ended with the broadcaster.
# Usage: bench/stage_once.sh BUILD_DIR CYCLES
set -u
build="$1"
cycles="$2"
port="$(STAGEBENCH_ROLE=port "$build/bench/stage_bench")" || exit 1
"$build/bin/channel-host" --fast --quiet --script "run 3600s; exit" "$build/bin/tracker" -mode LISTEN 127.0.0.1 "$port" \
  >/dev/null 2>&1 &
listener=$!
STAGEBENCH_ROLE=kit OV_COM1=/dev/null "$build/bin/channel-host" --fast --quiet --script "run $cycles; exit" \
  "$build/bench/stage_bench" -mode BROAD_LOCAL "$port" >/dev/null 2>&1
status=$?
kill -KILL "$listener"
wait "$listener" 2>/dev/null
exit "$status"
