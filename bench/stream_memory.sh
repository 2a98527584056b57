#!/bin/sh
# Peak memory (max RSS, from /usr/bin/time) and time of `unoptimize` and
# `sheet` beside another build of the tool and gifsicle -U, each pinned to
# one core, on the same inputs: a 300-frame 800x500 screen recording (as
# `create --disposal 1` writes it, whole frames, and as gifsicle -O3 writes
# it, cropped),
# the bench animation, and a 4.6 KB file of 200 frames of 1000x1000.
# Usage: stream_memory.sh PELLGIF [OTHER_PELLGIF] [CORE] [BENCH_CORPUS]
set -eu
TOOL=$1
OTHER=${2:-}
CORE=${3:-9}
BENCH=${4:-${PELLGIF_BENCH_CORPUS:-$(dirname "$0")/../../shared/bench-corpus}}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

/usr/bin/python3 "$HERE/make_screen_recording.py" "$WORK/sr" 300
frames() { i=1; while [ "$i" -le "$1" ]; do echo "$WORK/$2$i.png"; i=$((i + 1)); done; }
# shellcheck disable=SC2046
"$TOOL" create -o "$WORK/screen-300.gif" --delay 40 --loop 0 --disposal 1 $(frames 300 sr/f)
gifsicle -O3 "$WORK/screen-300.gif" -o "$WORK/screen-300-O3.gif"
/usr/bin/python3 - "$WORK/long-200.gif" <<'EOF'
import struct, sys
out = bytearray(b"GIF89a" + struct.pack("<HHBBB", 1000, 1000, 0x81, 0, 0))
out += bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255])
out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
for k in range(200):
    out += b"\x21\xf9\x04\x04\x02\x00\x00\x00"
    out += b"\x2c" + struct.pack("<HHHHB", k * 37 % 1000, k * 53 % 1000, 1, 1, 0)
    # One pixel of index 1 + k % 3 at code size 2: Clear, the index, End.
    code = 4 | (1 + k % 3) << 3 | 5 << 6
    out += b"\x02\x02" + struct.pack("<H", code) + b"\x00"
out += b"\x3b"
open(sys.argv[1], "wb").write(out)
EOF

measure() {  # "KB s" of one command, pinned, or "failed"
  if /usr/bin/time -f "%M %e" -o "$WORK/t" taskset -c "$CORE" "$@" >/dev/null 2>&1; then
    cat "$WORK/t"
  else
    echo failed
  fi
}
printf '%-22s %-10s %18s %18s %18s\n' input job "this KB s" "other KB s" "gifsicle -U KB s"
for input in "$WORK/screen-300.gif" "$WORK/screen-300-O3.gif" "$BENCH/anim-400x300x100.gif" \
  "$WORK/long-200.gif"; do
  name=$(basename "$input")
  ours=$(measure "$TOOL" unoptimize "$input" -o "$WORK/u.gif")
  other=-
  [ -n "$OTHER" ] && other=$(measure "$OTHER" unoptimize "$input" -o "$WORK/v.gif")
  theirs=$(measure gifsicle -U "$input" -o "$WORK/g.gif")
  printf '%-22s %-10s %18s %18s %18s\n' "$name" unoptimize "$ours" "$other" "$theirs"
  ours=$(measure "$TOOL" sheet "$input" -o "$WORK/s.png")
  other=-
  [ -n "$OTHER" ] && other=$(measure "$OTHER" sheet "$input" -o "$WORK/t.png")
  printf '%-22s %-10s %18s %18s %18s\n' "$name" sheet "$ours" "$other" -
done
