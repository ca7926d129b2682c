#!/bin/bash
# Draws the link graph of the kit's libraries from the built archives and
# fails when it has a cycle. Arguments: NAME=ARCHIVE ..., each a static
# library. An arrow A -> B means A's objects leave a symbol undefined that
# B defines (strongly: inline and template copies do not count). The arrows
# go to stdout as "A -> B (N symbols)"; a cycle is named on stderr, exit 1.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 NAME=ARCHIVE NAME=ARCHIVE..." >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=()
for pair in "$@"; do
  name=${pair%%=*}
  archive=${pair#*=}
  if [ ! -f "$archive" ]; then
    echo "$name: no archive $archive" >&2
    exit 2
  fi
  names+=("$name")
  nm --defined-only "$archive" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ {print $3}' | sort -u >"$work/$name.defined"
  nm --undefined-only "$archive" | awk 'NF == 2 && $1 == "U" {print $2}' | sort -u >"$work/$name.undefined"
done

: >"$work/edges"
for from in "${names[@]}"; do
  for to in "${names[@]}"; do
    [ "$from" = "$to" ] && continue
    count=$(comm -12 "$work/$from.undefined" "$work/$to.defined" | wc -l)
    if [ "$count" -gt 0 ]; then
      if [ "$count" -eq 1 ]; then unit=symbol; else unit=symbols; fi
      echo "$from -> $to ($count $unit)"
      echo "$from $to" >>"$work/edges"
    fi
  done
  # Every library stands in the order, with or without arrows.
  echo "$from $from" >>"$work/edges"
done

if ! tsort "$work/edges" >/dev/null 2>"$work/loop"; then
  echo "the kit's libraries link in a cycle:" >&2
  grep -v "input contains a loop" "$work/loop" | sed 's/^tsort: /  /' >&2
  exit 1
fi
echo "no cycle"
