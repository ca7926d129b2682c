#!/usr/bin/env bash
# Demo: the tracker driver under channel-host, fed by tracker-sim, for a few
# seconds: live DOF values (a table in place on a terminal, one now and then
# otherwise, and a live view in the browser), a recorded take, EXIT, the
# closing summary, and the take exported for other tools (BVH and glTF).
# Usage: tools/demo.sh BIN_DIR   (default build/bin)
set -euo pipefail

bin="${1:-build/bin}"
here="$(cd "$(dirname "$0")" && pwd)"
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

# The live view in the browser: the first of ports 8600-8609 that nobody
# listens on (DEMO_WEB_PORT picks another first), else one the system picks.
web=0
for port in ${DEMO_WEB_PORT:-} 8600 8601 8602 8603 8604 8605 8606 8607 8608 8609; do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    web=$port
    break
  fi
done

# The stage's set-up is in demo.profile, the example of a profile.
host=("$bin/channel-host" --profile "$here/demo.profile" --web "$web")
steps="run 1s; take-start walk 1 ascii 2s; take-stop 5"
driver=("$bin/tracker" -record "$out/walk.0000/walk")
if [ -t 0 ] && [ -t 1 ]; then
  # On a terminal it runs until Return or Ctrl+C, so the browser's address
  # can be opened. Started in the background (which ignores Ctrl+C), it is
  # sent SIGTERM, which it takes as Ctrl+C; the typed keys are not echoed
  # into its table.
  echo "== channel-host running tracker with tracker-sim until Return or Ctrl+C"
  [ "$web" != 0 ] && echo "== live view in the browser: http://127.0.0.1:$web/"
  "${host[@]}" --script "$steps; run 1000000000s" "${driver[@]}" &
  run=$!
  stty_saved="$(stty -g)"
  trap 'stty "$stty_saved"' EXIT
  trap 'kill -TERM "$run" 2>/dev/null || true' INT
  stty -echo
  while kill -0 "$run" 2>/dev/null; do
    if read -r -t 1 _; then kill -TERM "$run" 2>/dev/null || true; fi
  done
  status=0
  wait "$run" || status=$?
  stty "$stty_saved"
  trap - INT
  [ "$status" = 0 ] || exit "$status"
else
  echo "== channel-host running tracker with tracker-sim (about 4 s)"
  [ "$web" != 0 ] && echo "== live view in the browser while it runs: http://127.0.0.1:$web/"
  "${host[@]}" --script "$steps; run 1s; exit" "${driver[@]}"
fi

# ---- the recorded take
take="$out/walk.0001/walk"
if [ -x "$bin/take-tool" ] && [ -f "$take" ]; then
  echo
  echo "== the take: take-tool summary $take"
  "$bin/take-tool" summary "$take"
  "$bin/take-tool" plot "$take" "$out/walk.svg"
  echo
  echo "== the take for other tools: take-tool bvh and take-tool gltf"
  "$bin/take-tool" bvh "$take" "$out/walk.bvh"
  "$bin/take-tool" gltf "$take" "$out/walk.gltf"
  echo "== BVH written to $out/walk.bvh, glTF written to $out/walk.gltf"
  echo "   open them in Blender with the settings that keep the pose (BVH: forward Y, up Z):"
  echo "   blender --python $here/take-tool/blender_import.py -- $out/walk.bvh $out/walk.gltf"
  echo "   or by hand: File > Import > Motion Capture (.bvh) with Forward Y and Up Z,"
  echo "   File > Import > glTF 2.0 as it is; the glTF opens in any glTF viewer too"
else
  echo "demo: no take-tool or no take file; take left in $out" >&2
fi
