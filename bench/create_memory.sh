#!/bin/sh
# Peak memory (max RSS, from /usr/bin/time) and time of `create` from the
# 300 PNG frames of an 800x500 screen recording, each run pinned to one
# core: this build, another build, gifsicle making the same animation from
# the frames as one-page GIFs, and ImageMagick's convert from the PNGs.
# Usage: create_memory.sh PELLGIF [OTHER_PELLGIF] [CORE] [RUNS]
set -eu
TOOL=$1
OTHER=${2:-}
CORE=${3:-13}
RUNS=${4:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 "$HERE/make_screen_recording.py" "$WORK/sr" 300
PNGS=$(i=1; while [ "$i" -le 300 ]; do echo "$WORK/sr/f$i.png"; i=$((i + 1)); done)
for f in $PNGS; do "$TOOL" create -o "${f%.png}.gif" "$f"; done
GIFS=$(echo "$PNGS" | sed 's/\.png$/.gif/')

best() {  # "KB s": the smallest of RUNS runs of one command, pinned, or "failed"
  out=""
  r=0
  while [ "$r" -lt "$RUNS" ]; do
    if /usr/bin/time -f "%M %e" -o "$WORK/t" taskset -c "$CORE" "$@" >/dev/null 2>&1; then
      out="$out$(cat "$WORK/t")
"
    else
      echo failed
      return
    fi
    r=$((r + 1))
  done
  echo "$out" | awk 'NF { if (!m || $1 < m) m = $1; if (!s || $2 < s) s = $2 } END { print m, s }'
}
printf '%-34s %22s\n' job "max RSS KB, seconds"
# shellcheck disable=SC2086
for args in "" "--optimize" "--disposal 1" "--global-palette" "--resize 400x250" "--colors 32"; do
  printf '%-34s %22s\n' "this: create $args" "$(best "$TOOL" create -o "$WORK/a.gif" --delay 40 --loop 0 $args $PNGS)"
  [ -n "$OTHER" ] && printf '%-34s %22s\n' "other: create $args" \
    "$(best "$OTHER" create -o "$WORK/b.gif" --delay 40 --loop 0 $args $PNGS)"
done
printf '%-34s %22s\n' "gifsicle from GIF frames" "$(best gifsicle --delay 4 --loop $GIFS -o "$WORK/g.gif")"
printf '%-34s %22s\n' "gifsicle -O2 from GIF frames" "$(best gifsicle -O2 --delay 4 --loop $GIFS -o "$WORK/g.gif")"
printf '%-34s %22s\n' "convert from PNGs" "$(best /usr/bin/convert -delay 4 -loop 0 $PNGS "$WORK/c.gif")"
ls -l "$WORK"/a.gif "$WORK"/g.gif "$WORK"/c.gif 2>/dev/null | awk '{print $5, $9}'
