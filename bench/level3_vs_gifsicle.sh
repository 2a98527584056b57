#!/bin/sh
# Time and bytes of `pellgif optimize --level 3` beside `gifsicle -O3` on
# the same inputs, pinned to one core, one after the other in the same
# run: the bench animations, giflib's fire.gif and welcome2.gif, a 5-frame
# Pillow animation with local tables (make_pillow_animation.py), a
# 300-frame screen recording (make_screen_recording.py, written by
# `pellgif create`) and each animation of the gif-test-suite (the files
# of more than one frame that both tools read). With BEFORE (another
# build's tool), its level 3 is timed beside as well. Times are hyperfine
# means (RUNS runs, default 5, after one warm-up).
# Usage: level3_vs_gifsicle.sh PELLGIF [CORE] [BEFORE]
set -eu
TOOL=$1
CORE=${2:-3}
BEFORE=${3:-}
BENCH=${PELLGIF_BENCH_CORPUS:-$(dirname "$0")/../../shared/bench-corpus}
CORPUS=${PELLGIF_CORPUS:-$(dirname "$0")/../../shared/corpus}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PY=/usr/bin/python3

$PY "$HERE/make_screen_recording.py" "$WORK/sr" 300
i=1
frames=
while [ "$i" -le 300 ]; do
  frames="$frames $WORK/sr/f$i.png"
  i=$((i + 1))
done
# shellcheck disable=SC2086
"$TOOL" create -o "$WORK/screen-300.gif" --delay 40 --loop 0 $frames
$PY "$HERE/make_pillow_animation.py" "$WORK/pillow-5.gif"
INPUTS="$BENCH/anim-400x300x100.gif $BENCH/tiny-frames-64x64x2000.gif
  $CORPUS/giflib/pic/fire.gif $CORPUS/giflib/pic/welcome2.gif $WORK/pillow-5.gif
  $WORK/screen-300.gif"
for f in "$CORPUS"/gif-test-suite/*.gif; do
  n=$(gifsicle --info "$f" 2>/dev/null | sed -n '1s/.* \([0-9]*\) images*$/\1/p') || true
  if [ "${n:-0}" -ge 2 ] && "$TOOL" optimize "$f" -o "$WORK/check.gif" >/dev/null 2>&1; then
    INPUTS="$INPUTS $f"
  fi
done

mean() {  # mean seconds of one command, pinned to CORE
  hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-json "$WORK/h.json" \
    "taskset -c $CORE $1" >/dev/null 2>&1
  $PY -c "import json; print('%.4f' % json.load(open('$WORK/h.json'))['results'][0]['mean'])"
}
ratio() { $PY -c "print('%.2f' % ($1 / $2))"; }

echo "level 3 against gifsicle -O3, core $CORE: seconds and bytes (ours / gifsicle's)"
printf '%-34s %9s %9s %6s %10s %10s %7s' input ours gifsicle ratio bytes gifsicle ratio
[ -n "$BEFORE" ] && printf ' %9s %6s' before ratio
echo
: >"$WORK/ratios"
for input in $INPUTS; do
  ours=$(mean "$TOOL optimize $input -o $WORK/o.gif --level 3")
  theirs=$(mean "gifsicle -O3 $input -o $WORK/g.gif")
  line=$(printf '%-34s %9s %9s %6s %10s %10s %7s' "$(basename "$input")" "$ours" "$theirs" \
    "$(ratio "$ours" "$theirs")" "$(stat -c %s "$WORK/o.gif")" "$(stat -c %s "$WORK/g.gif")" \
    "$($PY -c "print('%.4f' % ($(stat -c %s "$WORK/o.gif") / $(stat -c %s "$WORK/g.gif")))")")
  if [ -n "$BEFORE" ]; then
    before=$(mean "$BEFORE optimize $input -o $WORK/b.gif --level 3")
    line="$line $(printf ' %9s %6s' "$before" "$(ratio "$before" "$theirs")")"
  fi
  echo "$line"
  echo "$ours $theirs" >>"$WORK/ratios"
done
$PY - "$WORK/ratios" <<'PY'
import sys
r = [float(a) / float(b) for a, b in (line.split() for line in open(sys.argv[1]))]
print("time ratio: worst %.2f, mean %.2f, %d of %d files within 3x" %
      (max(r), sum(r) / len(r), sum(1 for x in r if x <= 3), len(r)))
PY
