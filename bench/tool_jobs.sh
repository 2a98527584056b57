#!/bin/sh
# Times the tool's whole-file jobs against their peers with hyperfine, on
# the bench animations and on 100 true-colour frames made here:
#   unoptimize IN -o OUT          against gifsicle -U
#   create -o OUT 100 frames      against ImageMagick's convert, as it runs and
#                                 with -limit thread 1, on one core and on
#                                 the cores given as the second set
# Usage: bench/tool_jobs.sh PELLGIF [CORE [CORES]]   (default cores 6 and 5,6)
# The bench animations come from PELLGIF_BENCH_CORPUS or
# ../shared/bench-corpus beside the project; missing ones are skipped.
set -eu
TOOL=$(realpath "$1")
CORE=${2:-6}
CORES=${3:-5,6}
HERE=$(dirname "$(realpath "$0")")
BENCH=${PELLGIF_BENCH_CORPUS:-$HERE/../../shared/bench-corpus}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
CONVERT=/usr/bin/convert
[ -x "$CONVERT" ] || CONVERT=convert

for name in anim-400x300x100.gif tiny-frames-64x64x2000.gif; do
  [ -f "$BENCH/$name" ] || { echo "skipped: $BENCH/$name is absent"; continue; }
  taskset -c "$CORE" hyperfine -N --warmup 2 --runs 10 \
    -n "pellgif unoptimize $name" "$TOOL unoptimize $BENCH/$name -o $WORK/u.gif" \
    -n "gifsicle -U $name" "gifsicle -U $BENCH/$name -o $WORK/g.gif"
done

# 100 true-colour frames of 400x300: gradients, a moving disc and noise,
# some thousands of colours each, so that every frame is quantised.
mkdir "$WORK/frames"
/usr/bin/python3 - "$WORK/frames" <<'PY'
import sys
import numpy as np
from PIL import Image
rng = np.random.default_rng(7)
h, w = 300, 400
y, x = np.mgrid[0:h, 0:w]
for k in range(100):
    r = (x * 255 // w + k * 2) % 256
    g = (y * 255 // h + k) % 256
    b = ((x + y + k * 5) * 255 // (w + h)) % 256
    disc = (x - 50 - 3 * k) ** 2 + (y - 150) ** 2 < 40 ** 2
    rgb = np.stack([r, g, b], axis=-1).astype(np.int32)
    rgb[disc] = [250, 240 - k, 20 + k]
    rgb += rng.integers(-6, 7, size=rgb.shape)
    Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8)).save('%s/f%03d.png' % (sys.argv[1], k))
PY
FRAMES=$(ls "$WORK"/frames/f*.png | tr '\n' ' ')
for cores in "$CORE" "$CORES"; do
  taskset -c "$cores" hyperfine -N --warmup 1 --runs 5 \
    -n "pellgif create, 100 true-colour frames, cores $cores" "$TOOL create --delay 100 --loop 0 -o $WORK/c.gif $FRAMES" \
    -n "convert, 100 true-colour frames, cores $cores" "$CONVERT -delay 10 -loop 0 $FRAMES $WORK/m.gif" \
    -n "convert -limit thread 1, cores $cores" "$CONVERT -limit thread 1 -delay 10 -loop 0 $FRAMES $WORK/m1.gif"
done
