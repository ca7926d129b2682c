#!/usr/bin/env bash
# Demo: the tracker driver under channel-host, fed by tracker-sim, for a few
# seconds: live DOF values (a table in place on a terminal, one now and then
# otherwise), a recorded take, EXIT, and the closing summary.
# Usage: tools/demo.sh BIN_DIR   (default build/bin)
set -euo pipefail

bin="${1:-build/bin}"
for program in channel-host tracker tracker-sim; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing (build first: make build)" >&2
    exit 2
  fi
done

# The take lands here and stays for a look afterwards.
out="$(cd "$bin/.." && pwd)/demo"
rm -rf "$out"
mkdir -p "$out/walk.0001"

echo "== channel-host running tracker with tracker-sim (about 4 s)"
"$bin/channel-host" --rate 60 --sim --names x,y,z,angle1,angle2,angle3 \
  --script "run 1s; take-start walk 1 ascii 2s; take-stop 5; run 1s; exit" \
  "$bin/tracker" -record "$out/walk.0000/walk"

# ---- the recorded take
take="$out/walk.0001/walk"
if [ -x "$bin/take-tool" ] && [ -f "$take" ]; then
  echo
  echo "== the take: take-tool summary $take"
  "$bin/take-tool" summary "$take"
  "$bin/take-tool" plot "$take" "$out/walk.svg"
  echo "== plot written to $out/walk.svg"
else
  echo "demo: no take-tool or no take file; take left in $out" >&2
fi
