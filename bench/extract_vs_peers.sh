#!/bin/sh
# extract --all --coalesce against its peers on the bench animations, with
# hyperfine, every command pinned to the same core:
#   pellgif extract IN --all --coalesce -o p%04d.gif   against gifsicle --explode -U
#   pellgif extract IN --all --coalesce -o p%04d.png   against convert -coalesce
# (ImageMagick's convert to GIF and to PNG as well), then the bytes of the
# PNG frames of pellgif and of convert, and the system calls per output
# file of pellgif (and of BEFORE, another pellgif, when given) and of
# gifsicle, counted by strace -c -f. ImageMagick is slow on many frames:
# it runs CONVERT_RUNS times (default 1).
# Usage: bench/extract_vs_peers.sh PELLGIF [CORE [RUNS [BEFORE]]]
#   (default core 6, 10 runs)
# The bench animations come from PELLGIF_BENCH_CORPUS or
# ../shared/bench-corpus beside the project; missing ones are skipped.
set -eu
TOOL=$(realpath "$1")
CORE=${2:-6}
RUNS=${3:-10}
BEFORE=${4:-}
CONVERT_RUNS=${CONVERT_RUNS:-1}
HERE=$(dirname "$(realpath "$0")")
BENCH=${PELLGIF_BENCH_CORPUS:-$HERE/../../shared/bench-corpus}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
CONVERT=/usr/bin/convert
[ -x "$CONVERT" ] || CONVERT=convert
cat > "$WORK/fresh" <<EOF
#!/bin/sh
rm -rf "$WORK/out" && mkdir "$WORK/out"
EOF
chmod +x "$WORK/fresh"
O=$WORK/out

for name in anim-400x300x100.gif tiny-frames-64x64x2000.gif; do
  IN=$BENCH/$name
  [ -f "$IN" ] || { echo "skipped: $IN is absent"; continue; }
  set -- -n "pellgif extract to GIF, $name" "$TOOL extract $IN --all --coalesce -o $O/p%04d.gif" \
    -n "gifsicle --explode -U, $name" "gifsicle --explode -U $IN -o $O/g" \
    -n "pellgif extract to PNG, $name" "$TOOL extract $IN --all --coalesce -o $O/p%04d.png"
  if [ -n "$BEFORE" ]; then
    set -- "$@" -n "before: extract to GIF, $name" "$BEFORE extract $IN --all --coalesce -o $O/p%04d.gif" \
      -n "before: extract to PNG, $name" "$BEFORE extract $IN --all --coalesce -o $O/p%04d.png"
  fi
  taskset -c "$CORE" hyperfine -N --warmup 1 --runs "$RUNS" --prepare "$WORK/fresh" "$@"
  taskset -c "$CORE" hyperfine -N --runs "$CONVERT_RUNS" --prepare "$WORK/fresh" \
    -n "convert -coalesce to GIF, $name" "$CONVERT $IN -coalesce $O/c%04d.gif" \
    -n "convert -coalesce to PNG, $name" "$CONVERT $IN -coalesce $O/c%04d.png"

  "$WORK/fresh"
  "$TOOL" extract "$IN" --all --coalesce -o "$O/p%04d.png"
  "$CONVERT" "$IN" -coalesce "$O/c%04d.png"
  ours=$(cat "$O"/p*.png | wc -c)
  theirs=$(cat "$O"/c*.png | wc -c)
  frames=$(ls "$O" | grep -c '^p')
  awk -v n="$name" -v a="$ours" -v b="$theirs" \
    'BEGIN { printf "PNG bytes, %s: pellgif %d, convert %d (%.2fx)\n", n, a, b, a / b }'

  for who in pellgif before pellgif-png before-png gifsicle; do
    case $who in
      pellgif) run="$TOOL extract $IN --all --coalesce --threads 1 -o $O/p%04d.gif" ;;
      before) [ -n "$BEFORE" ] || continue
        run="$BEFORE extract $IN --all --coalesce -o $O/p%04d.gif" ;;
      pellgif-png) run="$TOOL extract $IN --all --coalesce --threads 1 -o $O/p%04d.png" ;;
      before-png) [ -n "$BEFORE" ] || continue
        run="$BEFORE extract $IN --all --coalesce -o $O/p%04d.png" ;;
      gifsicle) run="gifsicle --explode -U $IN -o $O/g" ;;
    esac
    "$WORK/fresh"
    # shellcheck disable=SC2086
    strace -c -f -o "$WORK/calls" $run
    calls=$(awk '$NF == "total" { print $4 }' "$WORK/calls")
    awk -v w="$who" -v n="$name" -v c="$calls" -v f="$frames" \
      'BEGIN { printf "system calls, %s, %s: %d, %.1f per output file\n", w, n, c, c / f }'
  done
done
