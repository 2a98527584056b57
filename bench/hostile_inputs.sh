#!/bin/sh
# Time and peak memory of each hostile input (tool/hostile_inputs.py)
# through pellgif, gifsicle and ImageMagick's convert on the same file, one
# run each, pinned to one core. Each program is held to a 4 GB address
# space so that a run away allocation ends instead of swapping.
# Usage: bench/hostile_inputs.sh PELLGIF [CORE]
set -u
TOOL=$1
CORE=${2:-0}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 "$(dirname "$0")/../tool/hostile_inputs.py" "$WORK"
mkdir "$WORK/out"

# measure NAME COMMAND...: "NAME  exit E  S s  R MB".
measure() {
  name=$1
  shift
  rm -rf "$WORK/out" && mkdir "$WORK/out"
  /usr/bin/time -f '%e %M' -o "$WORK/time" \
    taskset -c "$CORE" prlimit --as=4294967296 timeout 120 "$@" >/dev/null 2>&1
  code=$?
  set -- $(tail -1 "$WORK/time")
  printf '  %-9s exit %-3s %6s s %8.1f MB\n' "$name" "$code" "$1" "$(echo "$2 / 1024" | bc -l)"
}

for f in screen offset page flat empty p30000 zerowide; do
  echo "$f.gif (coalesced frames)"
  measure pellgif "$TOOL" extract --all --coalesce "$WORK/$f.gif" -o "$WORK/out/p%d.png"
  measure gifsicle gifsicle --unoptimize --explode "$WORK/$f.gif" -o "$WORK/out/g"
  measure convert convert "$WORK/$f.gif" -coalesce "$WORK/out/c%d.png"
done
echo "p30000.gif under a budget of 100 MP"
measure pellgif "$TOOL" extract --max-pixels 100000000 "$WORK/p30000.gif" -o "$WORK/out/p.png"
measure convert convert -limit area 100MP "$WORK/p30000.gif" "$WORK/out/c.png"
echo "bomb.png (a PNG that declares 65535x65535) into a GIF"
measure pellgif "$TOOL" create -o "$WORK/out/p.gif" "$WORK/bomb.png"
measure convert convert "$WORK/bomb.png" "$WORK/out/c.gif"
