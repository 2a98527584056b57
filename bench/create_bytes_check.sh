#!/bin/sh
# Runs a table of `create` and `add` command lines with two builds of the
# tool on the same inputs and compares what they make: the output bytes,
# the exit status and the messages. Prints one line per case and the
# number that differ. Usage: create_bytes_check.sh OLD_PELLGIF NEW_PELLGIF
#   [CORPUS] [BENCH_CORPUS]
set -u
OLD=$1
NEW=$2
CORPUS=${3:-${PELLGIF_CORPUS:-$(dirname "$0")/../../shared/corpus}}
BENCH=${4:-${PELLGIF_BENCH_CORPUS:-$(dirname "$0")/../../shared/bench-corpus}}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
IN=$WORK/in
mkdir -p "$IN"

/usr/bin/python3 "$HERE/make_screen_recording.py" "$IN/sr" 40 >/dev/null
/usr/bin/python3 - "$IN" <<'EOF'
import sys
import numpy as np
from PIL import Image
out = sys.argv[1]
rng = np.random.default_rng(7)
# Few colours, with holes that open and close, frames of different sizes.
for k in range(6):
    h, w = 30 + 4 * (k % 3), 40 + 6 * (k % 2)
    a = np.zeros((h, w, 4), np.uint8)
    a[..., :3] = rng.integers(0, 4, (h, w, 3)) * 80
    a[..., 3] = 255
    a[k * 3:k * 3 + 8, 5:20, 3] = 0
    Image.fromarray(a, "RGBA").save(f"{out}/few{k}.png")
# A large frame of few colours: a screen that the frames added fit on.
a = np.zeros((320, 420, 4), np.uint8)
a[..., 0] = (np.arange(420) // 30 * 20)[None, :]
a[..., 3] = 255
Image.fromarray(a, "RGBA").save(f"{out}/big.png")
# Truecolour frames (quantised), one with transparency.
for k in range(4):
    a = rng.integers(0, 256, (48, 64, 4), dtype=np.uint8)
    a[..., 3] = 255
    if k == 2:
        a[10:30, 10:30, 3] = 0
    Image.fromarray(a, "RGBA").save(f"{out}/true{k}.png")
# Frames whose colours fit one by one but not all together.
for k in range(3):
    a = np.zeros((32, 32, 4), np.uint8)
    v = np.arange(32 * 32) % 200
    a[..., 0] = (v.reshape(32, 32) + 50 * k) % 256
    a[..., 1] = k * 40
    a[..., 3] = 255
    Image.fromarray(a, "RGBA").save(f"{out}/band{k}.png")
EOF
head -c 3000 "$IN/sr/f1.png" >"$IN/cut.png"
head -c 20000 "$BENCH/anim-400x300x100.gif" >"$IN/cut.gif"
TEXT=$(ls "$CORPUS"/gif-test-suite/plain-text*.gif 2>/dev/null | tr "\n" " ")
SR=$(for i in $(seq 1 40); do echo "$IN/sr/f$i.png"; done | tr "\n" " ")
FEW=$(for i in 0 1 2 3 4 5; do echo "$IN/few$i.png"; done | tr "\n" " ")
TRUE=$(for i in 0 1 2 3; do echo "$IN/true$i.png"; done | tr "\n" " ")
BAND=$(for i in 0 1 2; do echo "$IN/band$i.png"; done | tr "\n" " ")
ANIM=$BENCH/anim-400x300x100.gif
TINY=$BENCH/tiny-frames-64x64x2000.gif
GIFS=""
for f in "$CORPUS"/pillow/*.gif "$CORPUS"/gif-test-suite/*.gif; do
  case $f in *bomb*) continue ;; esac
  [ -f "$f" ] && GIFS="$GIFS $f"
done
GIFS=$(echo $GIFS | tr ' ' '\n' | head -12 | tr '\n' ' ')

# One case per line: a name, then the arguments after "create -o OUT".
cat >"$WORK/cases" <<EOF
sr-plain|--delay 40 --loop 0 $SR
sr-optimize|--delay 40 --optimize $SR
sr-optimize-1|--optimize --level 1 $SR
sr-optimize-3|--optimize --level 3 $SR
sr-disposal1|--delay 40 --disposal 1 $SR
sr-disposal2-optimize|--disposal 2 --optimize $SR
sr-resize|--resize 400x250 $SR
sr-scale-colors|--scale 0.5 --colors 16 $SR
sr-global|--global-palette $SR
sr-interlace|--interlace --comment hello $SR
few|$FEW
few-delays|--delay 30 $IN/few0.png:100 $IN/few1.png $IN/few2.png:20 $IN/few3.png
few-disposal|--disposal 1 $FEW
few-global|--global-palette $FEW
few-global-disposal|--global-palette --disposal 2 $FEW
few-optimize|--optimize $FEW
few-optimize-lossy|--optimize --lossy 60 $FEW
sr-optimize-lossy|--optimize --lossy 40 $SR
sr-optimize-interlace|--optimize --interlace $SR
true-global-optimize|--global-palette --optimize $TRUE
sr-global-optimize|--global-palette --optimize --level 1 $SR
few-colors|--colors 4 $FEW
true|$TRUE
true-threads1|--threads 1 $TRUE
true-global|--global-palette $TRUE
true-global-disposal|--global-palette --disposal 1 $TRUE
true-disposal|--disposal 3 $TRUE
true-optimize|--optimize $TRUE
true-colors|--colors 8 --optimize $TRUE
band-global|--global-palette $BAND
band-global-disposal|--global-palette --disposal 0 $BAND
band-colors|--colors 64 --disposal 1 $BAND
gifs-stored|$GIFS
gifs-coalesce|--coalesce $GIFS
gifs-stored-optimize|--optimize $GIFS
gifs-coalesce-optimize|--coalesce --optimize $GIFS
gifs-global|--global-palette $GIFS
gifs-delay|--delay 70 --disposal 2 $GIFS
mixed|$IN/few0.png $CORPUS/pillow/$(ls "$CORPUS"/pillow | grep gif | head -1) $IN/true1.png
mixed-coalesce|--coalesce $IN/few0.png $ANIM $IN/true1.png
mixed-loop|--loop 3 $IN/few0.png $IN/true1.png $ANIM
anim-stored|$ANIM
anim-coalesce|--coalesce $ANIM
anim-coalesce-optimize|--coalesce --optimize $ANIM
anim-resize|--scale 0.5 $ANIM
tiny-stored|$TINY
tiny-colors|--colors 8 $TINY
missing|$IN/few0.png $IN/none.png
not-png|$IN/few0.png $HERE/create_bytes_check.sh
too-large|--max-pixels 100 $IN/few0.png
corrupt-png|$IN/few0.png $IN/cut.png $IN/few1.png
corrupt-png-disposal|--disposal 1 $IN/few0.png $IN/cut.png
corrupt-gif|$IN/few0.png $IN/cut.gif
corrupt-gif-coalesce|--coalesce $IN/few0.png $IN/cut.gif
text-pages|$TEXT
text-pages-coalesce|--coalesce $TEXT
EOF

differ=0
total=0
while IFS='|' read -r name args; do
  total=$((total + 1))
  # shellcheck disable=SC2086
  "$OLD" create -o "$WORK/old.gif" $args >"$WORK/old.out" 2>"$WORK/old.err"
  old=$?
  # shellcheck disable=SC2086
  "$NEW" create -o "$WORK/new.gif" $args >"$WORK/new.out" 2>"$WORK/new.err"
  new=$?
  verdict="same ($old)"
  if [ "$old" != "$new" ]; then
    verdict="exit $old / $new"
  elif [ -f "$WORK/old.gif" ] && ! cmp -s "$WORK/old.gif" "$WORK/new.gif"; then
    verdict="bytes differ ($(stat -c %s "$WORK/old.gif") / $(stat -c %s "$WORK/new.gif"))"
  elif ! cmp -s "$WORK/old.err" "$WORK/new.err"; then
    verdict="messages differ"
  fi
  [ "$verdict" = "same ($old)" ] || differ=$((differ + 1))
  printf '%-26s %s\n' "create $name" "$verdict"
  [ "$verdict" = "same ($old)" ] || diff "$WORK/old.err" "$WORK/new.err" | head -6
  rm -f "$WORK/old.gif" "$WORK/new.gif"
done <"$WORK/cases"

# add: a FILE and a FRAME, with options.
"$OLD" create -o "$WORK/base.gif" --loop 0 --delay 50 "$IN/big.png" $FEW >/dev/null 2>&1
cat >"$WORK/adds" <<EOF
png-end|$IN/few1.png
png-at|$IN/few2.png --at 2
png-replace|$IN/few3.png --replace 3
true-end|$IN/true0.png --delay 20
gif-stored|$(echo $GIFS | cut -d' ' -f1)
gif-coalesce|$(echo $GIFS | cut -d' ' -f2) --coalesce
gif-coalesce-at|$(echo $GIFS | cut -d' ' -f3) --coalesce --at 2
gif-replace|$(echo $GIFS | cut -d' ' -f4) --replace 1
gif-colors|$(echo $GIFS | cut -d' ' -f5) --colors 4 --at 3
anim-scale|$ANIM --scale 0.1
anim-coalesce-disposal|$ANIM --coalesce --disposal 1 --width 40
too-big|$IN/sr/f1.png
anim-stored|$ANIM
anim-coalesce|$ANIM --coalesce
tiny-end|$TINY
corrupt-gif|$IN/cut.gif
corrupt-gif-coalesce|$IN/cut.gif --coalesce
EOF
while IFS='|' read -r name args; do
  total=$((total + 1))
  cp "$WORK/base.gif" "$WORK/old.gif"
  cp "$WORK/base.gif" "$WORK/new.gif"
  # shellcheck disable=SC2086
  "$OLD" add "$WORK/old.gif" $args >"$WORK/old.out" 2>"$WORK/old.err"
  old=$?
  # shellcheck disable=SC2086
  "$NEW" add "$WORK/new.gif" $args >"$WORK/new.out" 2>"$WORK/new.err"
  new=$?
  sed -i "s#$WORK/old.gif#FILE#g" "$WORK/old.err"
  sed -i "s#$WORK/new.gif#FILE#g" "$WORK/new.err"
  verdict="same ($old)"
  if [ "$old" != "$new" ]; then
    verdict="exit $old / $new"
  elif ! cmp -s "$WORK/old.gif" "$WORK/new.gif"; then
    verdict="bytes differ"
  elif ! cmp -s "$WORK/old.err" "$WORK/new.err"; then
    verdict="messages differ"
  fi
  [ "$verdict" = "same ($old)" ] || differ=$((differ + 1))
  printf '%-26s %s\n' "add $name" "$verdict"
  [ "$verdict" = "same ($old)" ] || diff "$WORK/old.err" "$WORK/new.err" | head -6
done <"$WORK/adds"
echo "$differ of $total cases differ"
[ "$differ" = 0 ]
