#!/bin/sh
# Times the tool's edits of files of many pages, to show that they grow
# with the page count and no faster:
#   set FILE --delay 50            every page's delay (the file written anew)
#   set FILE --page 2- --delay 50  every page but the first (changed in place)
#   delete FILE 2-N                every page but the first, in one edit
# on generated files of 10,000, 50,000 and 100,000 one-pixel pages, each
# run on a fresh copy; prints the best of RUNS runs and the time per page.
# Usage: bench/edit_many_pages.sh PELLGIF [CORE [RUNS [COUNTS [JOBS]]]]
#   (default core 12, 3 runs, counts "10000 50000 100000", jobs
#   "set set-2- delete")
set -eu
TOOL=$(realpath "$1")
CORE=${2:-12}
RUNS=${3:-3}
COUNTS=${4:-"10000 50000 100000"}
JOBS=${5:-"set set-2- delete"}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

for n in $COUNTS; do
  /usr/bin/python3 - "$n" "$WORK/p$n.gif" <<'PY'
import struct, sys
n, out = int(sys.argv[1]), sys.argv[2]
head = b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0x80, 0, 0) + bytes([0, 0, 0, 255, 255, 255])
head += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
# A delay of 100 ms, then a 1x1 image of index 1 (clear, 1, end at 3 bits).
page = b"\x21\xf9\x04\x00\x0a\x00\x00\x00" + b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0)
page += b"\x02\x02\x4c\x01\x00"
with open(out, "wb") as f:
    f.write(head + page * n + b"\x3b")
PY
  for job in $JOBS; do
    best=""
    i=0
    while [ "$i" -lt "$RUNS" ]; do
      cp "$WORK/p$n.gif" "$WORK/e.gif"
      start=$(date +%s%N)
      case $job in
        set) taskset -c "$CORE" "$TOOL" set "$WORK/e.gif" --delay 50 ;;
        set-2-) taskset -c "$CORE" "$TOOL" set "$WORK/e.gif" --page 2- --delay 50 ;;
        delete) taskset -c "$CORE" "$TOOL" delete "$WORK/e.gif" "2-$n" ;;
      esac
      took=$(( $(date +%s%N) - start ))
      if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
      i=$((i + 1))
    done
    awk -v job="$job" -v n="$n" -v ns="$best" \
      'BEGIN { printf "%-7s %7d pages  %8.3f s  %7.2f us/page\n", job, n, ns / 1e9, ns / 1e3 / n }'
  done
done
