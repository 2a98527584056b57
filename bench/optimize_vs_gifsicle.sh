#!/bin/sh
# Sizes and times of `pellgif optimize` at levels 1 to 3 beside gifsicle's
# -O1 to -O3 on the same inputs, run one after the other in the same run:
# the bench animations, 100 and 2000 coalesced frames of tiny-frames
# rewritten whole by `pellgif create`, a 300-frame screen recording made
# by make_screen_recording.py, giflib's fire.gif and welcome2.gif, a
# 5-frame Pillow animation with local tables (make_pillow_animation.py)
# and, as one entry, every animation of the gif-test-suite (bytes summed,
# one timing for all). Times are hyperfine means, pinned to one core.
# Then --lossy 20/80/200 against gifsicle -O3 --lossy=N (bytes and PSNR
# against the input's composited frames, bench/gif_psnr.py), and
# optimize --level 2/3 on 1, 2 and 4 cores (--threads N, pinned to N cores).
# Usage: optimize_vs_gifsicle.sh PELLGIF [CORE] [BENCH_CORPUS] [CORPUS]
# CORE is one core (for the comparisons); the thread runs take CORE and
# the cores after it. RUNS (default 5) sets hyperfine's runs. SIZES_ONLY=1
# gives the bytes alone (one run each, no lossy or thread runs); PAGES=1
# adds, for fire.gif, welcome2.gif and the Pillow animation, both files
# page by page at each level (bench/gif_pages.py: rectangle, code size,
# transparent index, disposal, bytes).
set -eu
TOOL=$1
CORE=${2:-9}
BENCH=${3:-${PELLGIF_BENCH_CORPUS:-$(dirname "$0")/../../shared/bench-corpus}}
CORPUS=${4:-${PELLGIF_CORPUS:-$(dirname "$0")/../../shared/corpus}}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PY=/usr/bin/python3

"$TOOL" extract "$BENCH/tiny-frames-64x64x2000.gif" --coalesce --all -o "$WORK/t%d.png"
frames() { i=1; while [ "$i" -le "$1" ]; do echo "$WORK/$2$i.png"; i=$((i + 1)); done; }
# shellcheck disable=SC2046
"$TOOL" create -o "$WORK/tiny-100.gif" $(frames 100 t)
# shellcheck disable=SC2046
"$TOOL" create -o "$WORK/tiny-2000.gif" $(frames 2000 t)
$PY "$HERE/make_screen_recording.py" "$WORK/sr" 300
# shellcheck disable=SC2046
"$TOOL" create -o "$WORK/screen-300.gif" --delay 40 --loop 0 $(frames 300 sr/f)
$PY "$HERE/make_pillow_animation.py" "$WORK/pillow-5.gif"
# The gif-test-suite's animations: the files of more than one frame that
# both tools read.
mkdir -p "$WORK/suite"
for f in "$CORPUS"/gif-test-suite/*.gif; do
  n=$(gifsicle --info "$f" 2>/dev/null | sed -n '1s/.* \([0-9]*\) images*$/\1/p') || true
  if [ "${n:-0}" -ge 2 ] && "$TOOL" optimize "$f" -o "$WORK/check.gif" >/dev/null 2>&1; then
    cp "$f" "$WORK/suite/"
  fi
done
cat >"$WORK/suite.sh" <<SUITE
#!/bin/sh
# every suite animation through one command: \$1 is "ours LEVEL" or "gifsicle LEVEL"
mkdir -p "$WORK/suite-out"
for f in "$WORK"/suite/*.gif; do
  if [ "\$1" = ours ]; then "$TOOL" optimize "\$f" -o "$WORK/suite-out/\$(basename "\$f")" --level \$2 \${3:-}
  else gifsicle -O\$2 \${3:-} "\$f" -o "$WORK/suite-out/\$(basename "\$f")" 2>/dev/null; fi
done
SUITE
chmod +x "$WORK/suite.sh"
suiteBytes() { cat "$WORK"/suite-out/*.gif | wc -c; }

mean() {  # mean SECONDS of one command, pinned to CORES ($2, default CORE)
  if [ "${SIZES_ONLY:-0}" = 1 ]; then
    # shellcheck disable=SC2086
    taskset -c "${2:-$CORE}" $1 >/dev/null 2>&1
    echo 0
    return
  fi
  hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-json "$WORK/h.json" \
    "taskset -c ${2:-$CORE} $1" >/dev/null 2>&1
  $PY -c "import json; print('%.4f' % json.load(open('$WORK/h.json'))['results'][0]['mean'])"
}
ratio() { $PY -c "print('%.3f' % ($1 / $2 if $2 else 0))"; }

INPUTS="$BENCH/anim-400x300x100.gif $BENCH/tiny-frames-64x64x2000.gif $WORK/tiny-100.gif
  $WORK/tiny-2000.gif $WORK/screen-300.gif $CORPUS/giflib/pic/fire.gif
  $CORPUS/giflib/pic/welcome2.gif $WORK/pillow-5.gif"
echo "bytes ours/gifsicle (ratio), seconds ours/gifsicle (ratio); one core ($CORE)"
printf '%-26s %9s | %-40s | %-40s | %-40s\n' input bytes "level 1 vs -O1" "level 2 vs -O2" \
  "level 3 vs -O3"
: >"$WORK/ratios"
for input in $INPUTS suite; do
  if [ "$input" = suite ]; then
    line=$(printf '%-26s %9s |' "gif-test-suite ($(ls "$WORK/suite" | wc -l) files)" \
      "$(cat "$WORK"/suite/*.gif | wc -c)")
  else
    line=$(printf '%-26s %9s |' "$(basename "$input")" "$(stat -c %s "$input")")
  fi
  for level in 1 2 3; do
    if [ "$input" = suite ]; then
      ours=$(mean "$WORK/suite.sh ours $level"); oursize=$(suiteBytes)
      theirs=$(mean "$WORK/suite.sh gifsicle $level"); theirsize=$(suiteBytes)
    else
      ours=$(mean "$TOOL optimize $input -o $WORK/o.gif --level $level")
      oursize=$(stat -c %s "$WORK/o.gif")
      theirs=$(mean "gifsicle -O$level $input -o $WORK/g.gif")
      theirsize=$(stat -c %s "$WORK/g.gif")
    fi
    echo "$level $oursize $theirsize $ours $theirs" >>"$WORK/ratios"
    line="$line $(printf '%8s/%-8s %s %7s/%-7s %s' "$oursize" "$theirsize" \
      "$(ratio "$oursize" "$theirsize")" "$ours" "$theirs" "$(ratio "$ours" "$theirs")") |"
  done
  echo "$line"
done
$PY - "$WORK/ratios" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
for level in "123":
    r = [(int(a) / int(b), float(c) / float(d) if float(d) else 0.0)
         for l, a, b, c, d in rows if l == level]
    smaller = sum(1 for b, _ in r if b < 1)
    print("level %s: mean bytes ratio %.4f (%d of %d files smaller than gifsicle), "
          "mean time ratio %.2f, worst bytes ratio %.4f" % (level, sum(b for b, _ in r) / len(r),
          smaller, len(r), sum(t for _, t in r) / len(r), max(b for b, _ in r)))
# The goals: level 3 smaller than -O3 on every file and 2% smaller on
# average; level 2 no larger than -O2 on any file.
three = [int(a) / int(b) for l, a, b, _, _ in rows if l == "3"]
two = [int(a) / int(b) for l, a, b, _, _ in rows if l == "2"]
print("goal level 3 (every file smaller, mean <= 0.98): %s" %
      ("met" if max(three) < 1 and sum(three) / len(three) <= 0.98 else "NOT met"))
print("goal level 2 (no file larger): %s" % ("met" if max(two) <= 1 else "NOT met"))
PY

if [ "${PAGES:-0}" = 1 ]; then
  for input in $CORPUS/giflib/pic/fire.gif $CORPUS/giflib/pic/welcome2.gif $WORK/pillow-5.gif; do
    for level in 2 3; do
      echo
      echo "$(basename "$input") level $level against -O$level, page by page"
      "$TOOL" optimize "$input" -o "$WORK/po.gif" --level "$level" >/dev/null
      gifsicle -O"$level" "$input" -o "$WORK/pg.gif" 2>/dev/null
      $PY "$HERE/gif_pages.py" "$WORK/po.gif" "$WORK/pg.gif"
    done
  done
fi
[ "${SIZES_ONLY:-0}" = 1 ] && exit 0

echo
echo "lossy, level 3 against gifsicle -O3 --lossy=N: bytes, PSNR (dB) against the input frames"
printf '%-26s %4s | %-22s | %-22s\n' input N ours gifsicle
for input in $BENCH/anim-400x300x100.gif $WORK/screen-300.gif $CORPUS/giflib/pic/fire.gif \
  $CORPUS/giflib/pic/welcome2.gif $WORK/pillow-5.gif; do
  for n in 20 80 200; do
    "$TOOL" optimize "$input" -o "$WORK/lo.gif" --level 3 --lossy "$n"
    gifsicle -O3 --lossy="$n" "$input" -o "$WORK/lg.gif" 2>/dev/null
    printf '%-26s %4s | %9s %8s dB | %9s %8s dB\n' "$(basename "$input")" "$n" \
      "$(stat -c %s "$WORK/lo.gif")" "$($PY "$HERE/gif_psnr.py" "$input" "$WORK/lo.gif")" \
      "$(stat -c %s "$WORK/lg.gif")" "$($PY "$HERE/gif_psnr.py" "$input" "$WORK/lg.gif")"
  done
done

echo
echo "threads: optimize --threads N pinned to N cores from $CORE (seconds, speed-up over 1)"
for input in $BENCH/anim-400x300x100.gif $WORK/screen-300.gif; do
  for level in 2 3; do
    line=$(printf '%-26s level %s |' "$(basename "$input")" "$level")
    one=
    for n in 1 2 4; do
      t=$(mean "$TOOL optimize $input -o $WORK/t$n.gif --level $level --threads $n" \
        "$CORE-$((CORE + n - 1))")
      one=${one:-$t}
      line="$line $n: ${t}s ($(ratio "$one" "$t")x)"
    done
    cmp -s "$WORK/t1.gif" "$WORK/t2.gif" && cmp -s "$WORK/t1.gif" "$WORK/t4.gif" ||
      line="$line OUTPUTS DIFFER"
    echo "$line"
  done
done
