#!/bin/sh
# Coalesced RGBA frames on 1, 2, 4 and 8 cores: bench_frames_threads (the
# frame reader with as many decoding threads as cores, and giflib's
# DGifSlurp with the same compositing) and Pillow (seek to every frame,
# convert to RGBA, into a NumPy array), each run pinned with taskset to the
# cores it may use, on the 100-frame bench animation and a 300-frame screen
# recording made by make_screen_recording.py and `pellgif create` (whole
# frames, and as `create` optimises them).
# More GIFs may be named in PELLGIF_FRAMES_FILES (separated by ':').
# Usage: frames_threads.sh BUILD_DIR [FIRST_CORE] [BENCH_CORPUS]
set -eu
BUILD=$1
FIRST=${2:-4}
BENCH=${3:-${PELLGIF_BENCH_CORPUS:-$(dirname "$0")/../../shared/bench-corpus}}
HERE=$(cd "$(dirname "$0")" && pwd)
MORE=${PELLGIF_FRAMES_FILES:-}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

/usr/bin/python3 "$HERE/make_screen_recording.py" "$WORK/sr" 300
frames() { i=1; while [ "$i" -le "$1" ]; do echo "$WORK/$2$i.png"; i=$((i + 1)); done; }
# shellcheck disable=SC2046
"$BUILD/tool/pellgif" create -o "$WORK/screen-300.gif" --delay 40 --loop 0 $(frames 300 sr/f)
# The same recording with every frame a whole page (as screen recorders
# that do not optimise write it).
# shellcheck disable=SC2046
"$BUILD/tool/pellgif" create -o "$WORK/screen-300-whole.gif" --disposal 1 --delay 40 --loop 0 \
  $(frames 300 sr/f)

# Pillow's frames of a file: the best of 3, in milliseconds.
cat >"$WORK/pillow.py" <<'PY'
import sys, time
import numpy as np
from PIL import Image, ImageSequence
best = None
for _ in range(3):
    start = time.perf_counter()
    with Image.open(sys.argv[1]) as image:
        for frame in ImageSequence.Iterator(image):
            np.asarray(frame.convert("RGBA"))
    elapsed = time.perf_counter() - start
    best = elapsed if best is None or elapsed < best else best
print("%.1f" % (best * 1000))
PY

for cores in 1 2 4 8; do
  last=$((FIRST + cores - 1))
  echo "== $cores core(s): taskset -c $FIRST-$last"
  PELLGIF_BENCH_CORPUS=$BENCH PELLGIF_FRAMES_FILES="$WORK/screen-300-whole.gif:$WORK/screen-300.gif${MORE:+:$MORE}" \
    taskset -c "$FIRST-$last" "$BUILD/bench/bench_frames_threads" \
    --benchmark_filter="frames/(threads:$cores|giflib)/[^t]" \
    --benchmark_min_time="${MIN_TIME:-1}" 2>/dev/null | grep '^frames/'
  for file in "$BENCH/anim-400x300x100.gif" "$WORK/screen-300-whole.gif" "$WORK/screen-300.gif" $(echo "$MORE" | tr ':' ' '); do
    printf 'frames/pillow/%s %s ms\n' "$(basename "$file")" \
      "$(taskset -c "$FIRST-$last" /usr/bin/python3 "$WORK/pillow.py" "$file")"
  done
done
