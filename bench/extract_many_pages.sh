#!/bin/sh
# Times info and extract over files of many pages, to show that their time
# per page stays the same as the page count grows:
#   info FILE                      every page described, as text
#   info --json FILE               the same as JSON
#   extract FILE --all -o p%d.gif  every page as a one-page GIF with its comment
#   extract FILE --all -o p%d.png  every page as a PNG
# on generated files of 1,000, 10,000 and 100,000 8x8 pages, each with a
# comment of its own in front of it (so that every page's comment differs
# from the one before); prints the best of RUNS runs and the time per page.
# Usage: bench/extract_many_pages.sh PELLGIF [CORE [RUNS [COUNTS [JOBS]]]]
#   (default core 12, 3 runs, counts "1000 10000 100000", jobs
#   "info json gif png")
set -eu
TOOL=$(realpath "$1")
CORE=${2:-12}
RUNS=${3:-3}
COUNTS=${4:-"1000 10000 100000"}
JOBS=${5:-"info json gif png"}
HERE=$(dirname "$(realpath "$0")")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

for n in $COUNTS; do
  /usr/bin/python3 - "$n" "$WORK/p$n.gif" "$HERE/../tests/tool" <<'PY'
import struct, sys
n, out = int(sys.argv[1]), sys.argv[2]
sys.path.insert(0, sys.argv[3])
from gifbytes import GifBytes
head = b"GIF89a" + struct.pack("<HHBBB", 8, 8, 0x81, 0, 0) + bytes(range(12))
head += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
# An 8x8 image of a diagonal stripe pattern in the four colours.
image = GifBytes().image(0, 0, 8, 8).pixels(2, [(x + y) % 4 for y in range(8) for x in range(8)]).data
parts = [head]
for page in range(1, n + 1):
    text = b"page %d" % page
    parts.append(b"\x21\xfe" + bytes([len(text)]) + text + b"\x00")
    parts.append(b"\x21\xf9\x04\x00\x0a\x00\x00\x00" + image)
parts.append(b"\x3b")
with open(out, "wb") as f:
    f.write(b"".join(parts))
PY
  "$TOOL" info "$WORK/p$n.gif" > /dev/null
  for job in $JOBS; do
    best=""
    i=0
    while [ "$i" -lt "$RUNS" ]; do
      rm -rf "$WORK/out"
      mkdir "$WORK/out"
      start=$(date +%s%N)
      case $job in
        info) taskset -c "$CORE" "$TOOL" info "$WORK/p$n.gif" > /dev/null ;;
        json) taskset -c "$CORE" "$TOOL" info --json "$WORK/p$n.gif" > /dev/null ;;
        gif) taskset -c "$CORE" "$TOOL" extract "$WORK/p$n.gif" --all -o "$WORK/out/p%d.gif" ;;
        png) taskset -c "$CORE" "$TOOL" extract "$WORK/p$n.gif" --all -o "$WORK/out/p%d.png" ;;
      esac
      took=$(( $(date +%s%N) - start ))
      if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
      i=$((i + 1))
    done
    awk -v job="$job" -v n="$n" -v ns="$best" \
      'BEGIN { printf "%-5s %7d pages  %8.3f s  %7.2f us/page\n", job, n, ns / 1e9, ns / 1e3 / n }'
  done
done
