#!/bin/sh
# Sizes and times of `pellgif optimize` at levels 1 to 3 beside gifsicle's
# -O1 to -O3 on the same inputs: the two bench animations, 100 and 2000
# coalesced frames of tiny-frames rewritten whole by `pellgif create`, and
# a 300-frame screen recording made by make_screen_recording.py. Times are
# hyperfine means, pinned to one core.
# Usage: optimize_vs_gifsicle.sh PELLGIF [CORE] [BENCH_CORPUS]
set -eu
TOOL=$1
CORE=${2:-9}
BENCH=${3:-${PELLGIF_BENCH_CORPUS:-$(dirname "$0")/../../shared/bench-corpus}}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

"$TOOL" extract "$BENCH/tiny-frames-64x64x2000.gif" --coalesce --all -o "$WORK/t%d.png"
frames() { i=1; while [ "$i" -le "$1" ]; do echo "$WORK/$2$i.png"; i=$((i + 1)); done; }
# shellcheck disable=SC2046
"$TOOL" create -o "$WORK/tiny-100.gif" $(frames 100 t)
# shellcheck disable=SC2046
"$TOOL" create -o "$WORK/tiny-2000.gif" $(frames 2000 t)
/usr/bin/python3 "$HERE/make_screen_recording.py" "$WORK/sr" 300
# shellcheck disable=SC2046
"$TOOL" create -o "$WORK/screen-300.gif" --delay 40 --loop 0 $(frames 300 sr/f)

mean() {  # mean SECONDS of one command, pinned
  hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-json "$WORK/h.json" "taskset -c $CORE $1" \
    >/dev/null 2>&1
  /usr/bin/python3 -c "import json; print('%.3f' % json.load(open('$WORK/h.json'))['results'][0]['mean'])"
}
printf '%-28s %10s | %-22s %-22s %-22s\n' input bytes "level/-O1 bytes s" "level/-O2 bytes s" \
  "level/-O3 bytes s"
for input in "$BENCH/anim-400x300x100.gif" "$BENCH/tiny-frames-64x64x2000.gif" "$WORK/tiny-100.gif" \
  "$WORK/tiny-2000.gif" "$WORK/screen-300.gif"; do
  line=$(printf '%-28s %10s |' "$(basename "$input")" "$(stat -c %s "$input")")
  for level in 1 2 3; do
    ours=$(mean "$TOOL optimize $input -o $WORK/o.gif --level $level")
    oursize=$(stat -c %s "$WORK/o.gif")
    theirs=$(mean "gifsicle -O$level $input -o $WORK/g.gif")
    theirsize=$(stat -c %s "$WORK/g.gif")
    line="$line $oursize/$theirsize ${ours}/${theirs}s |"
  done
  echo "$line"
done
