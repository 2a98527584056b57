#!/bin/sh
# Runs the pellgif tool on the generated example and on files it makes
# itself: info (text and JSON), option placement, errors, extract (PNG
# pixels read back with a small PNG decoder in Python), create/add/delete/
# comment round trips, refused --all patterns, and failed edits that must
# leave the original file as it was; set, page ranges, pipes and output
# names, judged by giflib.
# Usage: test_tool.sh PELLGIF EXAMPLE_DIR [GIFLIB_DUMP]
set -u
TOOL=$1
EXAMPLE=$2/example.gif
FRAMES=$2
DUMP=${3:-}
WORK=$(mktemp -d)
MOUNTED=
OTHER_USER=
cleanup() {
  [ -n "$MOUNTED" ] && umount "$MOUNTED"
  [ -n "$OTHER_USER" ] && userdel "$OTHER_USER" 2>/dev/null
  chmod -R u+w "$WORK" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
FAILED=0

fail() {
  echo "FAIL: $*" >&2
  FAILED=1
}
# expect_status WANT DESCRIPTION COMMAND...: WANT is 0 or "nonzero".
expect_status() {
  want=$1 what=$2
  shift 2
  "$@" >"$WORK/out" 2>"$WORK/err"
  got=$?
  if [ "$want" = 0 ] && [ $got -ne 0 ]; then
    fail "$what: exit $got, stderr: $(cat "$WORK/err")"
  elif [ "$want" = nonzero ] && [ $got -eq 0 ]; then
    fail "$what: exit 0, expected a failure"
  fi
}

# A PNG reader for the checks: prints "W H" then one RRGGBBAA per pixel.
cat >"$WORK/png.py" <<'EOF'
import struct, sys, zlib
def read(path):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
    at, idat, ihdr = 8, b'', None
    while at < len(data):
        n, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b'IHDR': ihdr = struct.unpack('>IIBBBBB', body)
        if kind == b'IDAT': idat += body
        at += 12 + n
    w, h, depth, colour, _, _, interlace = ihdr
    assert depth == 8 and colour == 6 and interlace == 0, 'expects 8-bit RGBA'
    raw, stride, rows, prev = zlib.decompress(idat), w * 4, [], bytearray(w * 4)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line)); prev = line
    return w, h, b''.join(rows)
if sys.argv[1] == 'pixel':  # png.py pixel FILE X Y -> RRGGBBAA
    w, h, px = read(sys.argv[2]); x, y = int(sys.argv[3]), int(sys.argv[4])
    print(px[(y * w + x) * 4:(y * w + x) * 4 + 4].hex())
elif sys.argv[1] == 'size':
    w, h, _ = read(sys.argv[2]); print(w, h)
elif sys.argv[1] == 'same':  # same pixels, and the colour count of the first
    a, b = read(sys.argv[2]), read(sys.argv[3])
    sys.exit(0 if a == b else 1)
EOF
png() { python3 "$WORK/png.py" "$@"; }
json() { python3 -c "import json,sys; d=json.loads(sys.stdin.readline()); $1"; }

# ---- info --------------------------------------------------------------
expect_status 0 "info text" "$TOOL" info "$EXAMPLE"
grep -q "3 pages" "$WORK/out" || fail "info text: no page count in: $(cat "$WORK/out")"
grep -q "Pellgif example" "$WORK/out" || fail "info text: no comment"

expect_status 0 "info --json" "$TOOL" info --json "$EXAMPLE"
json '
p = d["pages"]
assert d["screen"] == {"width": 8, "height": 8}, d["screen"]
assert d["loopCount"] == 0 and d["globalPalette"] is True and d["pageCount"] == 3, d
for page in p:
    for key in ("page", "width", "height", "bitsPerPixel", "compression", "interlaced", "text",
                "comment", "left", "top", "delay", "disposal", "transparentIndex"):
        assert key in page, key
assert [q["page"] for q in p] == [1, 2, 3]
assert (p[0]["delay"], p[0]["disposal"], p[0]["transparentIndex"]) == (500, 1, None), p[0]
assert (p[1]["left"], p[1]["top"], p[1]["width"], p[1]["transparentIndex"], p[1]["disposal"]) == (2, 2, 4, 3, 2), p[1]
assert p[2]["interlaced"] is True and p[2]["compression"] == "LZW-Interlaced", p[2]
assert p[0]["compression"] == "LZW-NonInterlaced" and p[0]["text"] is False
assert all(q["comment"] == "Pellgif example: three pages" for q in p)
' <"$WORK/out" || fail "info --json: wrong values: $(cat "$WORK/out")"
cp "$WORK/out" "$WORK/json_before"
expect_status 0 "info with the option after the file" "$TOOL" info "$EXAMPLE" --json
cmp -s "$WORK/out" "$WORK/json_before" || fail "info: option after the file gives other output"

expect_status nonzero "unknown option" "$TOOL" info --bogus "$EXAMPLE"
grep -q "unknown option --bogus" "$WORK/err" || fail "unknown option: message: $(cat "$WORK/err")"
expect_status nonzero "unknown subcommand" "$TOOL" frobnicate
expect_status nonzero "unreadable file" "$TOOL" info "$WORK/missing.gif"
grep -q "cannot read .*missing.gif" "$WORK/err" || fail "unreadable file: message: $(cat "$WORK/err")"
printf 'not a gif at all' >"$WORK/junk.gif"
expect_status nonzero "not a GIF" "$TOOL" info "$WORK/junk.gif"
grep -q "junk.gif: not a GIF" "$WORK/err" || fail "not a GIF: message: $(cat "$WORK/err")"

expect_status 0 "--help" "$TOOL" --help
for sub in info extract create add delete comment; do
  grep -q "pellgif $sub" "$WORK/out" || fail "--help does not describe $sub"
done
expect_status 0 "help add" "$TOOL" help add
grep -q -- "--replace" "$WORK/out" || fail "help add does not describe --replace"
expect_status 0 "add --help" "$TOOL" add --help

# JSON strings: a comment with quotes, a control byte and bytes that are
# not UTF-8 stays parseable.
printf 'GIF89a\001\000\001\000\000\000\000!\376\011a"b\\\001\377\376\303\251\000,\000\000\000\000\001\000\001\000\000\002\002\104\001\000;' >"$WORK/odd.gif"
expect_status 0 "info --json on an odd comment" "$TOOL" info --json "$WORK/odd.gif"
json 'c = d["pages"][0]["comment"]; assert c == "a\"b\\\x01\xff\xfe\xe9", repr(c)' <"$WORK/out" ||
  fail "odd comment: $(cat "$WORK/out")"

# ---- extract -------------------------------------------------------------
expect_status 0 "extract page 2" "$TOOL" extract "$EXAMPLE" --page 2 -o "$WORK/p2.png"
[ "$(png size "$WORK/p2.png")" = "4 4" ] || fail "extract page 2: size $(png size "$WORK/p2.png")"
[ "$(png pixel "$WORK/p2.png" 0 0)" = ff0000ff ] || fail "extract page 2: border not red"
[ "$(png pixel "$WORK/p2.png" 1 1)" = 00000000 ] || fail "extract page 2: centre not transparent"

expect_status 0 "extract --all" "$TOOL" extract -o "$WORK/all%d.png" --all "$EXAMPLE"
for n in 1 2 3; do [ -f "$WORK/all$n.png" ] || fail "extract --all: no page $n"; done
png same "$WORK/all2.png" "$WORK/p2.png" || fail "extract --all: page 2 differs"
# The interlaced page comes out in its true row order: bands of two rows.
[ "$(png pixel "$WORK/all3.png" 0 2)" = 555555ff ] || fail "extract interlaced: row 2"
[ "$(png pixel "$WORK/all3.png" 0 7)" = ffffffff ] || fail "extract interlaced: row 7"
for pattern in "p.png" "p%d%d.png" "p%s%d.png" "p%x.png" "p%%%d.png" "p%"; do
  expect_status nonzero "extract --all with pattern $pattern" "$TOOL" extract "$EXAMPLE" --all -o "$WORK/$pattern"
done

expect_status 0 "extract --coalesce --all" "$TOOL" extract "$EXAMPLE" --coalesce --all -o "$WORK/c%d.png"
[ "$(png size "$WORK/c2.png")" = "8 8" ] || fail "coalesce: not the screen size"
[ "$(png pixel "$WORK/c2.png" 2 2)" = ff0000ff ] || fail "coalesce: page 2 not drawn"
[ "$(png pixel "$WORK/c2.png" 3 3)" = 000000ff ] || fail "coalesce: transparent pixel hides page 1"
[ "$(png pixel "$WORK/c2.png" 0 1)" = ffffffff ] || fail "coalesce: page 1 lost outside page 2"
expect_status 0 "extract --coalesce --page 2" "$TOOL" extract "$EXAMPLE" --coalesce --page 2 -o "$WORK/one.png"
png same "$WORK/one.png" "$WORK/c2.png" || fail "coalesce page 2 alone differs from --all"

# ---- create, add, delete, comment ----------------------------------------
NEW="$WORK/new.gif"
TRUECOLOUR="$FRAMES/frame3.png"
if ! "$TOOL" --help | grep -q "quantised with libimagequant"; then
  # A build without a quantiser refuses true-colour frames, and says so.
  expect_status nonzero "true-colour frame without a quantiser" "$TOOL" create -o "$WORK/q.gif" "$TRUECOLOUR"
  grep -q "no quantiser" "$WORK/err" || fail "no quantiser: message: $(cat "$WORK/err")"
  TRUECOLOUR="$FRAMES/frame2.png"
fi
expect_status 0 "create" "$TOOL" create -o "$NEW" "$FRAMES/frame1.png" "$FRAMES/frame2.png" \
  --delay 120 --loop 3 --comment "hello there" "$TRUECOLOUR"
expect_status 0 "info of the created file" "$TOOL" info --json "$NEW"
json '
assert d["pageCount"] == 3 and d["loopCount"] == 3, d
assert [p["delay"] for p in d["pages"]] == [120, 120, 120]
assert d["pages"][0]["comment"] == "hello there"
assert d["pages"][0]["transparentIndex"] is not None and d["pages"][1]["transparentIndex"] is None
' <"$WORK/out" || fail "create: $(cat "$WORK/out")"
"$TOOL" extract "$NEW" --page 1 -o "$WORK/n1.png" && png same "$WORK/n1.png" "$FRAMES/frame1.png" ||
  fail "create: page 1 is not frame 1 exactly"
"$TOOL" extract "$NEW" --page 2 -o "$WORK/n2.png" && png same "$WORK/n2.png" "$FRAMES/frame2.png" ||
  fail "create: page 2 is not frame 2 exactly"
expect_status 0 "comment" "$TOOL" comment "$NEW"
[ "$(cat "$WORK/out")" = "hello there" ] || fail "comment: got '$(cat "$WORK/out")'"

expect_status 0 "add --at 1" "$TOOL" add "$NEW" "$FRAMES/frame2.png" --at 1 --delay 40
expect_status 0 "info after add" "$TOOL" info --json "$NEW"
json 'assert d["pageCount"] == 4 and d["pages"][0]["delay"] == 40, d' <"$WORK/out" || fail "add --at 1: $(cat "$WORK/out")"
"$TOOL" extract "$NEW" -o "$WORK/a1.png" && png same "$WORK/a1.png" "$FRAMES/frame2.png" || fail "add --at 1: page 1"
expect_status 0 "comment page 1 after insert" "$TOOL" comment "$NEW" --page 1
[ -s "$WORK/out" ] && fail "comment: the inserted page took the old first page's comment"
expect_status 0 "comment page 2 after insert" "$TOOL" comment --page 2 "$NEW"
[ "$(cat "$WORK/out")" = "hello there" ] || fail "comment page 2: got '$(cat "$WORK/out")'"

expect_status 0 "add --replace 3" "$TOOL" add "$NEW" "$FRAMES/frame1.png" --replace 3
"$TOOL" extract "$NEW" --page 3 -o "$WORK/r3.png" && png same "$WORK/r3.png" "$FRAMES/frame1.png" || fail "replace 3"
expect_status 0 "add at the end" "$TOOL" add "$NEW" "$TRUECOLOUR"
expect_status 0 "delete 1" "$TOOL" delete "$NEW" 1
expect_status 0 "info after delete" "$TOOL" info --json "$NEW"
json 'assert d["pageCount"] == 4, d' <"$WORK/out" || fail "delete: $(cat "$WORK/out")"
"$TOOL" extract "$NEW" -o "$WORK/d1.png" && png same "$WORK/d1.png" "$FRAMES/frame1.png" || fail "delete 1: page 1"
expect_status 0 "delete last" "$TOOL" delete "$NEW" last

expect_status 0 "create --global-palette --interlace" "$TOOL" create --global-palette --interlace \
  -o "$WORK/g.gif" "$FRAMES/frame1.png" "$FRAMES/frame2.png"
"$TOOL" extract "$WORK/g.gif" --page 2 -o "$WORK/g2.png" && png same "$WORK/g2.png" "$FRAMES/frame2.png" ||
  fail "global palette: page 2"

expect_status nonzero "create with a missing frame" "$TOOL" create -o "$WORK/none.gif" "$WORK/missing.png"
[ -e "$WORK/none.gif" ] && fail "create with a missing frame left a file"
expect_status nonzero "create without frames" "$TOOL" create -o "$WORK/none.gif"
expect_status nonzero "bad --delay" "$TOOL" create -o "$WORK/none.gif" --delay soon "$FRAMES/frame1.png"

# ---- failed edits leave the original as it was ----------------------------
cp "$NEW" "$WORK/keep.gif"
expect_status nonzero "add to a file that is not a GIF" "$TOOL" add "$WORK/junk.gif" "$FRAMES/frame1.png"
[ "$(cat "$WORK/junk.gif")" = "not a gif at all" ] || fail "add to a non-GIF changed it"
expect_status nonzero "replace a page that is not there" "$TOOL" add "$NEW" "$FRAMES/frame1.png" --replace 9
expect_status nonzero "delete a page that is not there" "$TOOL" delete "$NEW" 9
cmp -s "$NEW" "$WORK/keep.gif" || fail "a refused edit changed the file"
ls -a "$WORK" | grep -q pellgif- && fail "a working copy was left behind"
if [ "$(id -u)" != 0 ]; then
  mkdir "$WORK/ro" && cp "$NEW" "$WORK/ro/a.gif" && chmod a-w "$WORK/ro"
  expect_status nonzero "edit in a read-only folder" "$TOOL" delete "$WORK/ro/a.gif" 1
  cmp -s "$WORK/ro/a.gif" "$NEW" || fail "a failed edit in a read-only folder changed the file"
  chmod u+w "$WORK/ro"
fi

# ---- page numbers in files with text pages --------------------------------
# gif.py OUT PAGE...: iD is a 1x1 image with a delay of D hundredths, t a
# text page, l a 1x1 image with an 8-bit local table in a file whose
# screen descriptor says 1 bit and has no global table. The screen of
# 320x128 holds every frame added to it.
cat >"$WORK/gif.py" <<'PY'
import sys
pages = sys.argv[2:]
local = 'l' in pages
out = bytearray(b'GIF89a\x40\x01\x80\x00' + (b'\x00\x00\x00' if local else b'\x80\x00\x00\x00\x00\x00\xff\xff\xff'))
for page in pages:
    if page == 't':
        out += b'\x21\x01\x0c\x00\x00\x00\x00\x08\x00\x08\x00\x08\x08\x01\x00\x01A\x00'
    elif page == 'l':
        out += b'\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x87' + bytes(768)
        out += b'\x08\x03\x00\x00\x06\x00'  # codes Clear 256, 0, End 257 at 9 bits
    else:
        d = int(page[1:])
        out += bytes([0x21, 0xf9, 4, 0, d & 255, d >> 8, 0, 0])
        out += b'\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00'
out += b';'
open(sys.argv[1], 'wb').write(out)
PY
# The pages as info shows them: t for a text page, n for a page that is
# not 1x1 (the added frame), else the delay in hundredths.
pages_of() {
  "$TOOL" info --json "$1" | json 'print(" ".join("t" if p["text"] else "n" if p["width"] != 1 else str(p["delay"] // 10) for p in d["pages"]))'
}
# Each line: description | pages of the file | exit | pages after | command
# and arguments after the file name. Refused edits leave the file as it was.
E="$WORK/e.gif"
F1="$FRAMES/frame1.png"
# A frame that fits on the example's screen, which an added frame must.
SMALL="$WORK/small.png"
"$TOOL" extract "$EXAMPLE" --page 1 -o "$SMALL" || fail "extract a small frame"
while IFS='|' read -r what pages want after cmd; do
  python3 "$WORK/gif.py" "$E" $pages
  cp "$E" "$WORK/e_keep.gif"
  set -- $cmd
  sub=$1
  shift
  expect_status "$want" "$what" "$TOOL" "$sub" "$E" "$@"
  got=$(pages_of "$E")
  [ "$got" = "$after" ] || fail "$what: pages '$got', expected '$after'"
  if [ "$want" != 0 ]; then
    cmp -s "$E" "$WORK/e_keep.gif" || fail "$what: a refused edit changed the file"
    grep -q "not changed" "$WORK/err" || fail "$what: message: $(cat "$WORK/err")"
  fi
done <<EOF_CASES
delete the image after two images|i1 t i2 i3|0|1 t 2|delete 4
delete 'last'|i1 t i2 i3|0|1 t 2|delete last
delete an image that follows an image|i1 i2 t i3|0|1 t 3|delete 2
delete the first image before a text page|i1 t i2|0|t 2|delete 1
delete a text page|i1 t i2 i3|nonzero|1 t 2 3|delete 2
delete an image right after a text page|i1 t i2 i3|nonzero|1 t 2 3|delete 3
delete 'last' when it is a text page|i1 i2 t|nonzero|1 2 t|delete last
delete the only image beside a text page|t i1|nonzero|t 1|delete 2
replace the last image|i1 t i2 i3|0|1 t 2 n|add $F1 --replace 4
replace an image right after a text page|i1 t i2 i3|nonzero|1 t 2 3|add $F1 --replace 3
replace a text page|i1 t i2 i3|nonzero|1 t 2 3|add $F1 --replace 2
insert at a text page that follows an image|i1 t i2 i3|0|1 n t 2 3|add $F1 --at 2
insert at an image after an image|i1 t i2 i3|0|1 t 2 n 3|add $F1 --at 4
insert first|t i1 i2|0|n t 1 2|add $F1 --at 1
insert right after a text page|i1 t i2 i3|nonzero|1 t 2 3|add $F1 --at 3
add at the end after a text page|i1 i2 t|0|1 2 t n|add $F1
insert at the end after a text page|i1 i2 t|0|1 2 t n|add $F1 --at 4
insert into a file that ends with a text page|i1 i2 t|nonzero|1 2 t|add $F1 --at 1
replace in a file that ends with a text page|i1 i2 t|nonzero|1 2 t|add $F1 --replace 2
set the delay of an image after an image|i1 t i2 i3|0|1 t 2 5|set --page 4 --delay 50
set the delay of every image, one after a text page|i1 t i2 i3|nonzero|1 t 2 3|set --delay 50
set the delay of a text page|i1 t i2|nonzero|1 t 2|set --page 2 --delay 50
set a loop count in a file with a text page|i1 t i2|nonzero|1 t 2|set --loop 2
EOF_CASES
ls -a "$WORK" | grep -q pellgif- && fail "a working copy was left behind"

# A file whose screen descriptor says 1 bit but whose page has an 8-bit
# local table: an added frame keeps all its colours.
python3 "$WORK/gif.py" "$WORK/local.gif" l
expect_status 0 "add to a 1-bit screen" "$TOOL" add "$WORK/local.gif" "$F1"
"$TOOL" extract "$WORK/local.gif" --page 2 -o "$WORK/local2.png" && png same "$WORK/local2.png" "$F1" ||
  fail "add to a 1-bit screen: the frame lost colours"
# set on that page cannot write it in place at 1 bit: the file is written
# anew, and the page keeps its colours.
python3 "$WORK/gif.py" "$WORK/local.gif" l i2
"$TOOL" extract "$WORK/local.gif" -o "$WORK/local1.png" || fail "extract from a 1-bit screen"
expect_status 0 "set on a 1-bit screen" "$TOOL" set "$WORK/local.gif" --page 1 --delay 30
"$TOOL" extract "$WORK/local.gif" -o "$WORK/local1b.png" && png same "$WORK/local1.png" "$WORK/local1b.png" ||
  fail "set on a 1-bit screen: the page lost colours"

# ---- set, ranges, pipes, output names, trailing comments ------------------
# giflib is the judge: DUMP prints what it reads (loop, comments, and per
# image its fields and a hash of its pixels' colours).
# page_bytes FILE N: the bytes of image N's page (the blocks since the
# previous image, and the image), in hex.
cat >"$WORK/page_bytes.py" <<'PY'
import sys
b = open(sys.argv[1], 'rb').read()
at = 13 + (3 << ((b[10] & 7) + 1) if b[10] & 0x80 else 0)
pages, first = [], None
while at < len(b) and b[at] in (0x21, 0x2c):
    start = at
    if b[at] == 0x21:
        if first is None and not (not pages and b[at + 1] == 0xff):
            first = start
        at += 2
    else:
        first = start if first is None else first
        packed = b[at + 9]
        at += 10 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0) + 1
    while b[at]:
        at += b[at] + 1
    at += 1
    if b[start] == 0x2c:
        pages.append(b[first:at])
        first = None
print(pages[int(sys.argv[2]) - 1].hex())
PY
page_bytes() { python3 "$WORK/page_bytes.py" "$@"; }
# expect_code CODE DESCRIPTION COMMAND...: the exact exit status.
expect_code() {
  want=$1 what=$2
  shift 2
  "$@" >"$WORK/out" 2>"$WORK/err"
  got=$?
  [ $got -eq "$want" ] || fail "$what: exit $got instead of $want, stderr: $(cat "$WORK/err")"
}
if [ -n "$DUMP" ]; then
  # Four pages with a comment before the first, a loop count, and a
  # comment after the last image.
  M="$WORK/m.gif"
  "$TOOL" create -o "$WORK/m0.gif" --loop 2 --comment first --delay 100 "$F1" "$FRAMES/frame2.png" \
    "$F1" "$FRAMES/frame2.png" || fail "set: making the file"
  python3 -c "import sys; b = open(sys.argv[1], 'rb').read(); open(sys.argv[2], 'wb').write(b[:-1] + b'\x21\xfe\x07the end\x00;')" \
    "$WORK/m0.gif" "$M"
  "$DUMP" "$M" >"$WORK/m.dump" || fail "set: giflib does not read the file"
  # Each line: description | set arguments | pages whose bytes stay | how
  # giflib's view changes (a sed script).
  while IFS='|' read -r what args kept change; do
    cp "$M" "$WORK/s.gif"
    expect_code 0 "set $what" "$TOOL" set "$WORK/s.gif" $args
    "$DUMP" "$WORK/s.gif" >"$WORK/s.dump" || fail "set $what: giflib does not read the result"
    sed "$change" "$WORK/m.dump" >"$WORK/want.dump"
    diff "$WORK/want.dump" "$WORK/s.dump" >"$WORK/diff" || fail "set $what: giflib sees $(cat "$WORK/diff")"
    for page in $kept; do
      [ "$(page_bytes "$WORK/s.gif" "$page")" = "$(page_bytes "$M" "$page")" ] ||
        fail "set $what: the bytes of page $page changed"
    done
  done <<EOF_SET
delay of one page|--page 2 --delay 70|1 3 4|/^image 2 /s/delay [0-9]*/delay 7/
delay of every page, rounded|--delay 125|| s/delay [0-9]*/delay 13/
disposal of a range|--page 2- --disposal 2|1|/^image [234] /s/disposal [0-9]/disposal 2/
delay of the last page|--page last --delay 0|1 2 3|/^image 4 /s/delay [0-9]*/delay 0/
two fields of a list|--page 1,3 --delay 40 --disposal 3|2 4|/^image [13] /{s/delay [0-9]*/delay 4/;s/disposal [0-9]/disposal 3/}
loop count|--loop 7|| s/^loop .*/loop 7/
no loop|--no-loop||/^loop /d
a comment|--page 3 --comment hi|1 2 4|/^image 3 /i comment 6869
no comment|--page 1 --no-comment|2 3 4|/^comment 6669727374$/d
a comment of the last page|--page 4 --comment z|1 2 3|/^image 4 /i comment 7a
EOF_SET
  cp "$M" "$WORK/s.gif"
  expect_code 0 "set with a delay off the 10 ms steps" "$TOOL" set "$WORK/s.gif" --page 1 --delay 34
  grep -q "stored as 30 ms" "$WORK/err" || fail "set --delay 34: no note of the rounding: $(cat "$WORK/err")"
  expect_code 1 "set --no-comment of a page that shows an earlier one" "$TOOL" set "$WORK/s.gif" --page 2 --no-comment
  cmp -s "$WORK/s.gif" "$M" && fail "set --delay 34 did not change the file"
  cp "$M" "$WORK/s.gif"
  expect_code 1 "set beyond the pixel budget" "$TOOL" set "$WORK/s.gif" --page 1 --delay 10 --max-pixels 10
  grep -q "max-pixels" "$WORK/err" || fail "set beyond the pixel budget: message: $(cat "$WORK/err")"
  expect_code 1 "set on standard input" "$TOOL" set - --delay 10 <"$M"
  cmp -s "$WORK/s.gif" "$M" || fail "a refused set changed the file"

  # delete a range in one edit; extract a range; pipes; zero-padded names.
  cp "$M" "$WORK/d.gif"
  expect_code 0 "delete 2-3" "$TOOL" delete "$WORK/d.gif" 2-3
  "$DUMP" "$WORK/d.gif" | awk '/^image/ { print $NF }' >"$WORK/d.hashes"
  awk '/^image (1|4) / { print $NF }' "$WORK/m.dump" | diff - "$WORK/d.hashes" >/dev/null ||
    fail "delete 2-3: giflib sees other images"
  cp "$M" "$WORK/d.gif"
  expect_code 0 "delete 1,last" "$TOOL" delete "$WORK/d.gif" 1,last
  "$DUMP" "$WORK/d.gif" | awk '/^image/ { print $NF }' >"$WORK/d.hashes"
  awk '/^image (2|3) / { print $NF }' "$WORK/m.dump" | diff - "$WORK/d.hashes" >/dev/null ||
    fail "delete 1,last: giflib sees other images"
  expect_code 1 "delete every image" "$TOOL" delete "$M" 1-
  expect_code 0 "extract --page 2-3" "$TOOL" extract "$M" --page 2-3 -o "$WORK/r%03d.png"
  for page in 2 3; do
    "$TOOL" extract "$M" --page $page -o "$WORK/one.png" && png same "$WORK/one.png" "$WORK/r00$page.png" ||
      fail "extract --page 2-3: page $page"
  done
  [ -e "$WORK/r001.png" ] || [ -e "$WORK/r004.png" ] && fail "extract --page 2-3 wrote other pages"
  expect_code 0 "extract --all with %02d" "$TOOL" extract "$M" --all -o "$WORK/z%02d.png"
  [ -e "$WORK/z01.png" ] && [ -e "$WORK/z04.png" ] || fail "extract --all %02d: names $(ls "$WORK" | grep '^z')"
  "$TOOL" extract "$M" --page last -o - >"$WORK/pipe.png" && png same "$WORK/pipe.png" "$WORK/z04.png" ||
    fail "extract -o -"
  "$TOOL" create -o - "$F1:100" "$FRAMES/frame2.png:50" "$F1" --delay 30 >"$WORK/pipe.gif" ||
    fail "create -o -"
  "$DUMP" "$WORK/pipe.gif" | awk '/^image/ { printf "%s ", $5 }' | grep -qx "10 5 3 " ||
    fail "create FRAME:MS: delays $("$DUMP" "$WORK/pipe.gif" | awk '/^image/ { printf "%s ", $5 }')"
  "$TOOL" create -o "$WORK/file.gif" "$F1:100" "$FRAMES/frame2.png:50" "$F1" --delay 30 &&
    cmp -s "$WORK/file.gif" "$WORK/pipe.gif" || fail "create -o - differs from create to a file"

  # add then delete last gives the file back, its closing comment included
  # (with a frame that fits on both screens).
  for file in "$M" "${PELLGIF_CORPUS:-$(dirname "$0")/../../shared/corpus}/giflib/pic/fire.gif"; do
    [ -f "$file" ] || continue
    cp "$file" "$WORK/t.gif"
    expect_code 0 "add to $(basename "$file")" "$TOOL" add "$WORK/t.gif" "$SMALL"
    "$DUMP" "$WORK/t.gif" | tail -n 1 | grep -q '^comment' || fail "add: the closing comment of $(basename "$file") moved"
    expect_code 0 "delete last of $(basename "$file")" "$TOOL" delete "$WORK/t.gif" last
    cmp -s "$WORK/t.gif" "$file" || fail "add then delete last: $(basename "$file") is not given back"
  done
fi

# Malformed ranges and names are refused before any file is read.
while IFS='|' read -r what cmd; do
  expect_code 2 "$what" "$TOOL" $cmd
  [ -s "$WORK/err" ] || fail "$what: no message"
done <<EOF_USAGE
a malformed range in extract|extract $EXAMPLE --page 3-1 -o $WORK/x.png
a malformed range in delete|delete $EXAMPLE 0
a malformed range in set|set $EXAMPLE --page 1,,2 --delay 10
%s in OUT|extract $EXAMPLE --all -o $WORK/x%s.png
a second directive in OUT|extract $EXAMPLE --all -o $WORK/x%d%03d.png
several pages without a pattern|extract $EXAMPLE --page 1-2 -o $WORK/x.png
-o - with --all|extract $EXAMPLE --all -o -
-o - with a range of pages|extract $EXAMPLE --page 2- -o -
set with nothing to change|set $EXAMPLE --page 1
set --loop with --no-loop|set $EXAMPLE --loop 1 --no-loop
EOF_USAGE
expect_status 0 "--version" "$TOOL" --version
grep -qx "pellgif [0-9][0-9.]*" "$WORK/out" || fail "--version: $(cat "$WORK/out")"

# ---- GIF frames, GIF output and unoptimize, read back with giflib -----------
cat >"$WORK/giflib.py" <<'PY'
# giflib's reading of a GIF, through ctypes: one line per page with its
# position, size, GCE fields, the colour table it is drawn with (local,
# else global) and a digest of its indices. `giflib.py FILE [PAGE]`.
import ctypes, hashlib, sys
lib = ctypes.CDLL('libgif.so.7')
class Color(ctypes.Structure): _fields_ = [('r', ctypes.c_ubyte), ('g', ctypes.c_ubyte), ('b', ctypes.c_ubyte)]
class ColorMap(ctypes.Structure):
    _fields_ = [('count', ctypes.c_int), ('bits', ctypes.c_int), ('sort', ctypes.c_bool), ('colors', ctypes.POINTER(Color))]
class Desc(ctypes.Structure):
    _fields_ = [('left', ctypes.c_int), ('top', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('interlace', ctypes.c_bool), ('cmap', ctypes.POINTER(ColorMap))]
class Ext(ctypes.Structure): _fields_ = [('n', ctypes.c_int), ('bytes', ctypes.c_void_p), ('function', ctypes.c_int)]
class Saved(ctypes.Structure):
    _fields_ = [('desc', Desc), ('raster', ctypes.POINTER(ctypes.c_ubyte)), ('extCount', ctypes.c_int), ('exts', ctypes.POINTER(Ext))]
class Gif(ctypes.Structure):
    _fields_ = [('sw', ctypes.c_int), ('sh', ctypes.c_int), ('res', ctypes.c_int), ('bg', ctypes.c_int), ('aspect', ctypes.c_ubyte),
                ('cmap', ctypes.POINTER(ColorMap)), ('count', ctypes.c_int), ('image', Desc), ('saved', ctypes.POINTER(Saved)),
                ('extCount', ctypes.c_int), ('exts', ctypes.c_void_p), ('error', ctypes.c_int), ('user', ctypes.c_void_p), ('private', ctypes.c_void_p)]
class GCB(ctypes.Structure):
    _fields_ = [('disposal', ctypes.c_int), ('user', ctypes.c_bool), ('delay', ctypes.c_int), ('transparent', ctypes.c_int)]
lib.DGifOpenFileName.restype = ctypes.POINTER(Gif)
lib.DGifOpenFileName.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
err = ctypes.c_int()
gif = lib.DGifOpenFileName(sys.argv[1].encode(), ctypes.byref(err))
if not gif or lib.DGifSlurp(gif) != 1: sys.exit('giflib cannot read ' + sys.argv[1])
g = gif.contents
def table(cmap):
    if not cmap: return '-'
    m = cmap.contents
    return ''.join('%02x%02x%02x' % (m.colors[i].r, m.colors[i].g, m.colors[i].b) for i in range(m.count))
lines = []
for k in range(g.count):
    s = g.saved[k]; d = s.desc
    gcb = GCB(0, False, 0, -1)
    lib.DGifSavedExtensionToGCB(gif, k, ctypes.byref(gcb))
    raster = ctypes.string_at(s.raster, d.width * d.height)
    lines.append('%d,%d %dx%d%s disposal %d delay %d transparent %d table %s indices %s' % (
        d.left, d.top, d.width, d.height, ' interlaced' if d.interlace else '', gcb.disposal, gcb.delay, gcb.transparent,
        table(d.cmap or g.cmap), hashlib.sha1(raster).hexdigest()[:16]))
if len(sys.argv) > 2: print(lines[int(sys.argv[2]) - 1])
else: print('screen %dx%d pages %d' % (g.sw, g.sh, g.count)); print('\n'.join(lines))
PY
giflib() { python3 "$WORK/giflib.py" "$@"; }
# page_lines FILE: giflib's line of every page, without the screen line.
page_lines() { giflib "$1" | tail -n +2; }
CORPUS=${PELLGIF_CORPUS:-$(dirname "$0")/../../shared/corpus}
# A page with a local table of 256 colours on a screen of 1 bit.
python3 "$WORK/gif.py" "$WORK/lt.gif" l
SOURCES="$EXAMPLE $WORK/lt.gif"
for name in giflib/pic/welcome2.gif giflib/pic/fire.gif pillow/multiple_comments.gif; do
  [ -f "$CORPUS/$name" ] && SOURCES="$SOURCES $CORPUS/$name"
done
for src in $SOURCES; do
  s=$(basename "$src" .gif)
  page_lines "$src" >"$WORK/src.txt" || { fail "giflib cannot read $src"; continue; }
  n=$(wc -l <"$WORK/src.txt")
  # extract -o OUT.gif: each page alone, indices, palette and fields exact.
  expect_status 0 "$s: extract --all to GIF" "$TOOL" extract "$src" --all -o "$WORK/x%d.gif"
  for k in $(seq 1 "$n"); do
    [ "$(page_lines "$WORK/x$k.gif")" = "$(sed -n "${k}p" "$WORK/src.txt")" ] ||
      fail "$s: extract page $k to GIF: $(page_lines "$WORK/x$k.gif") instead of $(sed -n "${k}p" "$WORK/src.txt")"
  done
  # create and add take a GIF frame's pages as stored.
  expect_status 0 "$s: create from a GIF and a PNG" "$TOOL" create -o "$WORK/c.gif" "$src" "$F1"
  page_lines "$WORK/c.gif" | head -n "$n" | cmp -s - "$WORK/src.txt" || fail "$s: create changed the GIF frame's pages"
  "$TOOL" extract "$WORK/c.gif" --page $((n + 1)) -o "$WORK/c_last.png" && png same "$WORK/c_last.png" "$F1" ||
    fail "$s: create: the PNG after the GIF frame"
  python3 "$WORK/gif.py" "$WORK/base.gif" i1 i2
  expect_status 0 "$s: add a GIF at 2" "$TOOL" add "$WORK/base.gif" "$src" --at 2
  page_lines "$WORK/base.gif" >"$WORK/added.txt"
  python3 "$WORK/gif.py" "$WORK/base_keep.gif" i1 i2
  page_lines "$WORK/base_keep.gif" >"$WORK/base.txt"
  { sed -n 1p "$WORK/base.txt"; cat "$WORK/src.txt"; sed -n 2p "$WORK/base.txt"; } | cmp -s - "$WORK/added.txt" ||
    fail "$s: add --at 2 of a GIF: pages $(cat "$WORK/added.txt")"
  # unoptimize: every page the full frame that coalescing shows, read as
  # stored and coalesced again.
  expect_status 0 "$s: unoptimize" "$TOOL" unoptimize "$src" -o "$WORK/u.gif"
  "$TOOL" extract "$src" --all --coalesce -o "$WORK/want%d.png" || fail "$s: extract --coalesce"
  "$TOOL" extract "$WORK/u.gif" --all -o "$WORK/u%d.png" || fail "$s: extract the unoptimised pages"
  "$TOOL" extract "$WORK/u.gif" --all --coalesce -o "$WORK/uc%d.png" || fail "$s: coalesce the unoptimised pages"
  screen=$(giflib "$src" | sed -n 's/^screen \([0-9x]*\).*/\1/p')
  for k in $(seq 1 "$n"); do
    png same "$WORK/u$k.png" "$WORK/want$k.png" || fail "$s: unoptimised page $k is not coalesced frame $k"
    png same "$WORK/uc$k.png" "$WORK/want$k.png" || fail "$s: unoptimised frame $k does not play as frame $k"
  done
  page_lines "$WORK/u.gif" | grep -v "^0,0 $screen " && fail "$s: an unoptimised page is not the whole screen"
  [ "$(page_lines "$WORK/u.gif" | sed 's/.* delay \([0-9]*\).*/\1/')" = "$(sed 's/.* delay \([0-9]*\).*/\1/' "$WORK/src.txt")" ] ||
    fail "$s: unoptimize changed the delays"
  # create --coalesce gives the same frames; extract --coalesce to GIF one.
  expect_status 0 "$s: create --coalesce" "$TOOL" create --coalesce -o "$WORK/cc.gif" "$src"
  "$TOOL" extract "$WORK/cc.gif" --all -o "$WORK/cc%d.png" || fail "$s: extract from create --coalesce"
  for k in $(seq 1 "$n"); do
    png same "$WORK/cc$k.png" "$WORK/want$k.png" || fail "$s: create --coalesce page $k"
  done
  expect_status 0 "$s: extract --coalesce to GIF" "$TOOL" extract "$src" --coalesce --page "$n" -o "$WORK/xc.gif"
  "$TOOL" extract "$WORK/xc.gif" -o "$WORK/xc.png" && png same "$WORK/xc.png" "$WORK/want$n.png" ||
    fail "$s: extract --coalesce to GIF differs from the coalesced frame"
done
"$TOOL" info --json "$WORK/u.gif" >"$WORK/out" && "$TOOL" info --json "$src" >"$WORK/out2" &&
  [ "$(json 'print(d["loopCount"])' <"$WORK/out")" = "$(json 'print(d["loopCount"])' <"$WORK/out2")" ] ||
  fail "unoptimize: the loop count changed"

# unoptimize in place: the file is replaced only once the new one is whole.
cp "$EXAMPLE" "$WORK/self.gif"
expect_status 0 "unoptimize in place" "$TOOL" unoptimize "$WORK/self.gif" -o "$WORK/self.gif"
"$TOOL" extract "$EXAMPLE" --all --coalesce -o "$WORK/selfwant%d.png" &&
  "$TOOL" extract "$WORK/self.gif" --all -o "$WORK/self%d.png" &&
  (for k in 1 2 3; do png same "$WORK/self$k.png" "$WORK/selfwant$k.png" || exit 1; done) ||
  fail "unoptimize in place: the frames differ"

# A GIF page to a pipe is the same file as to a name.
mkfifo "$WORK/fifo.gif"
cat "$WORK/fifo.gif" >"$WORK/piped.gif" &
"$TOOL" extract "$EXAMPLE" --page 2 -o "$WORK/fifo.gif" 2>"$WORK/err" || fail "extract to a GIF pipe: $(cat "$WORK/err")"
wait
"$TOOL" extract "$EXAMPLE" --page 2 -o "$WORK/named.gif" && cmp -s "$WORK/piped.gif" "$WORK/named.gif" ||
  fail "extract to a GIF pipe: other bytes than to a file"
# Given options win over a GIF page's own delay and disposal; the rest stays.
expect_status 0 "create --delay from a GIF" "$TOOL" create --delay 70 --disposal 3 -o "$WORK/d.gif" "$EXAMPLE"
page_lines "$EXAMPLE" | sed 's/disposal [0-9]* delay [0-9]*/disposal 3 delay 7/' | cmp -s - "$(
  page_lines "$WORK/d.gif" >"$WORK/d.txt"
  echo "$WORK/d.txt"
)" || fail "create --delay from a GIF: $(cat "$WORK/d.txt")"
# Frames quantised in a pool give the bytes of one thread.
expect_status 0 "create --threads 1" "$TOOL" create --threads 1 -o "$WORK/t1.gif" "$TRUECOLOUR" "$F1" "$TRUECOLOUR" "$FRAMES/frame2.png" "$TRUECOLOUR"
expect_status 0 "create --threads 3" "$TOOL" create --threads 3 -o "$WORK/t3.gif" "$TRUECOLOUR" "$F1" "$TRUECOLOUR" "$FRAMES/frame2.png" "$TRUECOLOUR"
cmp -s "$WORK/t1.gif" "$WORK/t3.gif" || fail "create --threads 3 gives other bytes than one thread"
# Refused command lines and frames.
for args in "unoptimize $EXAMPLE" "unoptimize -o $WORK/none.gif" "create --threads 0 -o $WORK/none.gif $F1" \
  "add $NEW $F1 --threads many"; do
  expect_status nonzero "pellgif $args" "$TOOL" $args
  [ $got -eq 2 ] || fail "pellgif $args: exit $got instead of 2"
done
expect_status nonzero "unoptimize a file that is not a GIF" "$TOOL" unoptimize "$WORK/junk.gif" -o "$WORK/none.gif"
head -c 60 "$EXAMPLE" >"$WORK/cut.gif"
expect_status nonzero "create from a damaged GIF frame" "$TOOL" create -o "$WORK/none.gif" "$F1" "$WORK/cut.gif"
[ -e "$WORK/none.gif" ] && fail "a refused job left $WORK/none.gif"

# ---- extract never writes over its input ------------------------------------
cp "$EXAMPLE" "$WORK/f1.gif"
cp "$EXAMPLE" "$WORK/f1_keep.gif"
ln -s f1.gif "$WORK/f1_link.gif"
for out in "$WORK/f%d.gif" "$WORK/f1.gif" "$WORK/f1_link.gif"; do
  case $out in *%d*) all=--all ;; *) all= ;; esac
  expect_status nonzero "extract $all -o $(basename "$out") over the input" "$TOOL" extract "$WORK/f1.gif" $all -o "$out"
  cmp -s "$WORK/f1.gif" "$WORK/f1_keep.gif" || fail "extract -o $(basename "$out") changed the input"
  grep -q "input file" "$WORK/err" || fail "extract over the input: message: $(cat "$WORK/err")"
done
[ -e "$WORK/f2.gif" ] && fail "extract over the input wrote other pages first"

# ---- edits through a symbolic link ----------------------------------------
mkdir "$WORK/real"
cp "$EXAMPLE" "$WORK/real/a.gif"
ln -s real/a.gif "$WORK/link.gif"
expect_status 0 "delete through a link" "$TOOL" delete "$WORK/link.gif" 1
[ -L "$WORK/link.gif" ] || fail "delete through a link replaced the link"
"$TOOL" info --json "$WORK/real/a.gif" | json 'assert d["pageCount"] == 2, d' ||
  fail "delete through a link: the linked file was not edited"
ls -a "$WORK" "$WORK/real" | grep -q pellgif- && fail "delete through a link left a working copy"
ln -s missing.gif "$WORK/dangling.gif"
expect_status nonzero "create through a dangling link" "$TOOL" create -o "$WORK/dangling.gif" "$F1"
[ -e "$WORK/missing.gif" ] && fail "create through a dangling link made its target"

# ---- a signal during an edit removes the working copy -----------------------
# The edit runs on a file of many pages, so that it is still going when
# the working copy shows; the signal then ends it. A run that finishes
# before the copy is seen proves nothing and is skipped.
python3 "$WORK/gif.py" "$WORK/many.gif" $(seq -f i%g 1 1500)
cp "$WORK/many.gif" "$WORK/many_keep.gif"
mkdir "$WORK/sig"
python3 - "$TOOL" "$WORK/sig" "$WORK/many.gif" "$F1" <<'PY' || fail "a signal during an edit left a working copy or changed the file"
import os, shutil, signal, subprocess, sys
tool, folder, source, frame = sys.argv[1:5]
target = os.path.join(folder, 'a.gif')
failed = False
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
    shutil.copy(source, target)
    p = subprocess.Popen([tool, 'add', target, frame], stderr=subprocess.DEVNULL)
    seen = False
    while p.poll() is None and not seen:
        seen = any('pellgif-' in n for n in os.listdir(folder))
    if seen:
        p.send_signal(sig)
    code = p.wait()
    left = [n for n in os.listdir(folder) if 'pellgif-' in n]
    if not seen or code == 0:
        print('signal %d: the edit ended before it could be signalled' % sig)
        continue
    if left:
        print('signal %d left %s' % (sig, left), file=sys.stderr)
        failed = True
    if open(target, 'rb').read() != open(source, 'rb').read():
        print('signal %d changed the file' % sig, file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
PY

# ---- optimize and sheet ----------------------------------------------------
# Every level keeps the coalesced frames, the delays, the loop count and the
# comment, and is never larger than its input.
same_frames() {  # same_frames A.gif B.gif PAGES
  "$TOOL" extract "$1" --coalesce --all -o "$WORK/sa%d.png" &&
    "$TOOL" extract "$2" --coalesce --all -o "$WORK/sb%d.png" || return 1
  for page in $(seq 1 "$3"); do png same "$WORK/sa$page.png" "$WORK/sb$page.png" || return 1; done
}
timing() { "$TOOL" info --json "$1" | json 'print(d["loopCount"], [(p["delay"], p["comment"]) for p in d["pages"]])'; }
for level in 1 2 3; do
  expect_status 0 "optimize --level $level" "$TOOL" optimize "$EXAMPLE" -o "$WORK/opt.gif" --level $level
  same_frames "$EXAMPLE" "$WORK/opt.gif" 3 || fail "optimize --level $level: frames differ"
  [ "$(timing "$EXAMPLE")" = "$(timing "$WORK/opt.gif")" ] || fail "optimize --level $level: timing or comments differ"
  [ "$(stat -c %s "$WORK/opt.gif")" -le "$(stat -c %s "$EXAMPLE")" ] || fail "optimize --level $level: larger than its input"
done
cp "$NEW" "$WORK/inplace.gif"
expect_status 0 "optimize in place" "$TOOL" optimize "$WORK/inplace.gif" -o "$WORK/inplace.gif"
same_frames "$NEW" "$WORK/inplace.gif" 3 || fail "optimize in place: frames differ"
expect_status nonzero "optimize --level 4" "$TOOL" optimize "$EXAMPLE" -o "$WORK/opt.gif" --level 4
expect_status nonzero "optimize of a missing file" "$TOOL" optimize "$WORK/missing.gif" -o "$WORK/opt.gif"
printf 'GIF89a' >"$WORK/cut.gif"
printf 'kept' >"$WORK/kept.gif"
expect_status nonzero "optimize of a damaged file" "$TOOL" optimize "$WORK/cut.gif" -o "$WORK/kept.gif"
[ "$(cat "$WORK/kept.gif")" = kept ] || fail "a failed optimize changed its output"
expect_status 0 "create --optimize" "$TOOL" create --optimize -o "$WORK/copt.gif" "$FRAMES/frame1.png" \
  "$FRAMES/frame2.png" "$FRAMES/frame1.png" --delay 70 --loop 2 --comment "kept"
expect_status 0 "create" "$TOOL" create -o "$WORK/cplain.gif" "$FRAMES/frame1.png" "$FRAMES/frame2.png" \
  "$FRAMES/frame1.png" --delay 70 --loop 2 --comment "kept"
same_frames "$WORK/cplain.gif" "$WORK/copt.gif" 3 || fail "create --optimize: frames differ from create"
[ "$(timing "$WORK/cplain.gif")" = "$(timing "$WORK/copt.gif")" ] || fail "create --optimize: timing or comments differ"
expect_status nonzero "create --level without --optimize" "$TOOL" create --level 2 -o "$WORK/x.gif" "$FRAMES/frame1.png"
# The sheet: one PNG with a tile per frame; never written over its input.
expect_status 0 "sheet" "$TOOL" sheet "$EXAMPLE" -o "$WORK/sheet.png" --columns 3 --scale 2
[ "$(png size "$WORK/sheet.png")" = "368 72" ] || fail "sheet: size $(png size "$WORK/sheet.png")"
expect_status nonzero "sheet over its input" "$TOOL" sheet "$EXAMPLE" -o "$EXAMPLE"
expect_status nonzero "sheet --scale 0" "$TOOL" sheet "$EXAMPLE" -o "$WORK/sheet.png" --scale 0

# A full disk, at every amount of free space a small file system offers:
# an add either succeeds whole or fails and leaves the file as it was.
# Needs the right to mount one (root); skipped otherwise.
mkdir "$WORK/full"
if mount -t tmpfs -o size=32k tmpfs "$WORK/full" 2>/dev/null; then
  MOUNTED="$WORK/full"
  "$TOOL" create -o "$WORK/big.gif" "$TRUECOLOUR" "$TRUECOLOUR" "$TRUECOLOUR" || fail "full disk: create"
  for kilobytes in 0 4 8 12 16 20 24 28; do
    rm -f "$WORK/full/"* "$WORK/full/".[!.]* 2>/dev/null
    cp "$WORK/big.gif" "$WORK/full/a.gif"
    dd if=/dev/zero of="$WORK/full/fill" bs=1k count=$kilobytes 2>/dev/null
    if "$TOOL" add "$WORK/full/a.gif" "$TRUECOLOUR" 2>"$WORK/err"; then
      "$TOOL" info --json "$WORK/full/a.gif" >"$WORK/out" || fail "full disk ($kilobytes k filled): unreadable after success"
      json 'assert d["pageCount"] == 4, d' <"$WORK/out" || fail "full disk ($kilobytes k filled): page count"
    else
      cmp -s "$WORK/full/a.gif" "$WORK/big.gif" || fail "full disk ($kilobytes k filled): failed add changed the file"
      grep -q "pellgif: " "$WORK/err" || fail "full disk ($kilobytes k filled): no message"
    fi
    ls -a "$WORK/full" | grep -q pellgif- && fail "full disk ($kilobytes k filled): working copy left behind"
  done
  # A PNG that cannot be written whole leaves the one that was there.
  rm -f "$WORK/full/"* "$WORK/full/".[!.]* 2>/dev/null
  printf 'old' >"$WORK/full/out.png"
  dd if=/dev/zero of="$WORK/full/fill" bs=1k count=64 2>/dev/null
  expect_status nonzero "extract to a full disk" "$TOOL" extract "$WORK/big.gif" -o "$WORK/full/out.png"
  [ "$(cat "$WORK/full/out.png")" = old ] || fail "a failed extract changed the existing output"
  ls -a "$WORK/full" | grep -q pellgif- && fail "a failed extract left a working file behind"
  umount "$MOUNTED" && MOUNTED=
fi

# ---- hostile inputs --------------------------------------------------------
# Small files that declare huge images. Each is refused with a message
# naming the size and --max-pixels, exit 1, before anything is allocated
# for it (the address space is held to 1 GB where the build allows it) and
# without leaving any output.
H="$WORK/hostile"
mkdir "$H" "$H/out"
python3 "$(dirname "$0")/hostile_inputs.py" "$H"
cp "$EXAMPLE" "$H/edit.gif"
cp "$EXAMPLE" "$H/edit_keep.gif"
LIMIT="prlimit --as=1073741824"
# A sanitizer build reserves more address space than that at its start.
$LIMIT "$TOOL" --help >/dev/null 2>&1 || LIMIT=
while IFS='|' read -r what message cmd; do
  set -- $cmd
  expect_status nonzero "$what" timeout 60 $LIMIT "$TOOL" "$@"
  grep -Eq "$message" "$WORK/err" || fail "$what: message: $(cat "$WORK/err")"
  grep -q "bad_alloc\|terminate" "$WORK/err" && fail "$what: aborted: $(cat "$WORK/err")"
  [ -z "$(ls -A "$H/out")" ] || fail "$what: left $(ls -A "$H/out")"
  ls -a "$H" | grep -q pellgif- && fail "$what: left a working copy"
  rm -f "$H/out/"*
done <<EOF_CASES
65535x65535 screen and page, coalesced|screen is 65535x65535, 4294836225 pixels.*--max-pixels|extract --all --coalesce $H/screen.gif -o $H/out/s%d.png
65535x65535 page|page 1 is 65535x65535, 4294836225 pixels.*--max-pixels|extract $H/screen.gif -o $H/out/s.png
65535x65535 page on a 1x1 screen, coalesced|page 1 is 65535x65535|extract --coalesce $H/page.gif -o $H/out/p.png
1x1 page at 65534,65534|screen is 65535x65535|extract --coalesce --page 1 $H/offset.gif -o $H/out/o.png
17993x0 screen|17993x0 and has no pixels|extract --all --coalesce $H/flat.gif -o $H/out/f%d.png
100000 empty frames on a 20000x20000 screen|20000x20000, 400000000 pixels|extract --all --coalesce $H/empty.gif -o $H/out/e%d.png
30000x30000 page under a budget of 100 MP|page 1 is 30000x30000, 900000000 pixels, more than the budget of 100000000|extract --max-pixels 100000000 $H/p30000.gif -o $H/out/t.png
interlaced page of width 0|page 1 is 0x9 and has no pixels to write|extract --all $H/zerowide.gif -o $H/out/z%d.png
PNG of 65535x65535 in create|65535x65535, 4294836225 pixels.*--max-pixels|create -o $H/out/c.gif $H/bomb.png
PNG of 65535x65535 in add|65535x65535, 4294836225 pixels.*--max-pixels|add $H/edit.gif $H/bomb.png
EOF_CASES
cmp -s "$H/edit.gif" "$H/edit_keep.gif" || fail "a refused add changed the file"
# Within the budget, memory may still run out (here the address space is
# held below two copies of an 8000x8000 screen): a message and exit 1,
# never an abort, and no output.
if [ -n "$LIMIT" ]; then
  for cmd in "extract --coalesce --page 1" "extract --coalesce --all"; do
    expect_status nonzero "$cmd out of memory" prlimit --as=400000000 "$TOOL" $cmd "$H/tall.gif" -o "$H/out/m%d.png"
    grep -q "not enough memory" "$WORK/err" || fail "$cmd out of memory: message: $(cat "$WORK/err")"
    [ -z "$(ls -A "$H/out")" ] || fail "$cmd out of memory: left $(ls -A "$H/out")"
  done
fi
# Page 2 of the example is 4x4: 16 pixels fit a budget of 16, not of 15.
expect_status nonzero "--max-pixels 15" "$TOOL" extract --max-pixels 15 --page 2 "$EXAMPLE" -o "$H/out/b.png"
[ -e "$H/out/b.png" ] && fail "--max-pixels 15: wrote the page"
expect_status 0 "--max-pixels 16" "$TOOL" extract --max-pixels 16 --page 2 "$EXAMPLE" -o "$H/out/b.png"
expect_status nonzero "--max-pixels must be a number" "$TOOL" extract --max-pixels lots "$EXAMPLE" -o "$H/out/x.png"

# ---- outputs that are inputs -----------------------------------------------
cp "$F1" "$WORK/fr.png"
cp "$F1" "$WORK/fr_keep.png"
ln "$WORK/fr.png" "$WORK/fr_hard.png"
for out in fr.png fr_hard.png; do
  expect_status nonzero "create -o $out over its frame" "$TOOL" create -o "$WORK/$out" "$F1" "$WORK/fr.png"
  grep -q "input frame" "$WORK/err" || fail "create over its frame: message: $(cat "$WORK/err")"
  cmp -s "$WORK/fr.png" "$WORK/fr_keep.png" || fail "create -o $out destroyed its frame"
done
cp "$EXAMPLE" "$WORK/self.gif"
expect_status nonzero "add a file to itself" "$TOOL" add "$WORK/self.gif" "$WORK/self.gif"
grep -q "being edited" "$WORK/err" || fail "add to itself: message: $(cat "$WORK/err")"
cmp -s "$WORK/self.gif" "$EXAMPLE" || fail "add to itself changed the file"

# ---- pipes: read once, then like any file ------------------------------------
piped() {
  from=$1
  shift
  cat "$from" | "$@"
}
for name in - /dev/stdin; do
  expect_status 0 "info $name from a pipe" piped "$EXAMPLE" "$TOOL" info --json "$name"
  json 'assert d["pageCount"] == 3 and d["pages"][0]["comment"] == "Pellgif example: three pages", d' <"$WORK/out" ||
    fail "info $name from a pipe: $(cat "$WORK/out")"
done
expect_status 0 "comment from a pipe" piped "$EXAMPLE" "$TOOL" comment -
[ "$(cat "$WORK/out")" = "Pellgif example: three pages" ] || fail "comment from a pipe: '$(cat "$WORK/out")'"
mkfifo "$WORK/fifo"
cat "$EXAMPLE" >"$WORK/fifo" &
expect_status 0 "extract from a FIFO" "$TOOL" extract "$WORK/fifo" --coalesce --page 2 -o "$WORK/fifo2.png"
wait
png same "$WORK/fifo2.png" "$WORK/c2.png" || fail "extract from a FIFO: page 2 differs"
expect_status 0 "create from a piped frame" piped "$F1" "$TOOL" create -o "$WORK/piped.gif" -
"$TOOL" extract "$WORK/piped.gif" -o "$WORK/piped1.png" && png same "$WORK/piped1.png" "$F1" ||
  fail "create from a piped frame: page 1 is not the frame"
cp "$EXAMPLE" "$WORK/pipeadd.gif"
expect_status 0 "add a piped frame" piped "$SMALL" "$TOOL" add "$WORK/pipeadd.gif" -
"$TOOL" info --json "$WORK/pipeadd.gif" | json 'assert d["pageCount"] == 4, d' || fail "add a piped frame"
# A device that never ends is read no further than bytes that cannot begin
# an image.
expect_status nonzero "info of /dev/zero" timeout 20 "$TOOL" info /dev/zero
grep -q "/dev/zero: not a GIF" "$WORK/err" || fail "info of /dev/zero: $(cat "$WORK/err")"
expect_status nonzero "create from /dev/zero" timeout 20 "$TOOL" create -o "$WORK/zero.gif" /dev/zero
[ -e "$WORK/zero.gif" ] && fail "create from /dev/zero wrote a file"
expect_status nonzero "delete from standard input" piped "$EXAMPLE" "$TOOL" delete - 1
grep -q "not a regular file" "$WORK/err" || fail "edit of standard input: message: $(cat "$WORK/err")"

# Names that are not UTF-8 are read, created and edited all the same.
ODD="$WORK/$(printf 'odd\377')"
mkdir "$ODD"
expect_status 0 "create under a name that is not UTF-8" "$TOOL" create -o "$ODD/a.gif" "$F1" "$F1"
expect_status 0 "delete under a name that is not UTF-8" "$TOOL" delete "$ODD/a.gif" 1
expect_status 0 "info under a name that is not UTF-8" "$TOOL" info --json "$ODD/a.gif"
json 'assert d["pageCount"] == 1, d' <"$WORK/out" || fail "a name that is not UTF-8: $(cat "$WORK/out")"
ls -a "$ODD" | grep -q pellgif- && fail "a name that is not UTF-8: a working copy was left"

# ---- files without pixels -----------------------------------------------------
# A screen and no image is a GIF of no pages; coalesced, it shows its screen
# as one transparent frame.
printf 'GIF89a\001\000\001\000\360\001\000\000\000\000\377\377\377;' >"$WORK/nodata.gif"
expect_status 0 "info of a file without images" "$TOOL" info "$WORK/nodata.gif"
grep -q "0 pages, screen 1x1" "$WORK/out" || fail "no images: $(cat "$WORK/out")"
expect_status nonzero "extract page 1 of no pages" "$TOOL" extract "$WORK/nodata.gif" -o "$WORK/nd.png"
grep -q "no page 1 (the file has 0)" "$WORK/err" || fail "no images: message: $(cat "$WORK/err")"
# The gif-test-suite's expectations where ours agree, and, where they do
# not, why our reading stands.
SUITE="${PELLGIF_CORPUS:-$(dirname "$0")/../../shared/corpus}/gif-test-suite"
if [ -d "$SUITE" ]; then
  while IFS='|' read -r name pixel why; do
    rm -f "$WORK/suite.png"
    if [ "$pixel" = none ]; then
      expect_status nonzero "suite $name: no frame" "$TOOL" extract --coalesce "$SUITE/$name" -o "$WORK/suite.png"
      [ -e "$WORK/suite.png" ] && fail "suite $name: wrote a frame"
      continue
    fi
    expect_status 0 "suite $name ($why)" "$TOOL" extract --coalesce "$SUITE/$name" -o "$WORK/suite.png"
    [ "$(png pixel "$WORK/suite.png" 0 0)" = "$pixel" ] ||
      fail "suite $name ($why): pixel 0,0 is $(png pixel "$WORK/suite.png" 0 0)"
  done <<'EOF_SUITE'
no-data.gif|00000000|the screen with no image, as the suite expects
image-zero-width.gif|00000000|a page of no pixels cut short before its data, as the suite expects
image-zero-height.gif|00000000|as the suite expects
image-zero-size.gif|00000000|as the suite expects
zero-width.gif|none|a 0x1 screen has nothing to show, as the suite expects
zero-height.gif|none|a 1x0 screen, as the suite expects
zero-size.gif|none|a 0x0 screen, as the suite expects
invalid-code.gif|000000ff|the suite gives no frame; a code the table does not hold yet is read as the one about to be defined, so the page decodes
invalid-colors.gif|000000ff|the suite gives no frame; an index past the colour table is shown opaque black and the page stands
plain-text.gif|000000ff|the suite leaves the text page blank; we render it as a page of its own, in its foreground colour on its background
EOF_SUITE
fi

# image-rs's references: the first frame composited on the logical screen,
# outside the pages transparent (pages outside the screen, larger or
# smaller than it, disposal). Transparent pixels compare by alpha alone.
IMAGE_RS="${PELLGIF_CORPUS:-$(dirname "$0")/../../shared/corpus}/image-rs/image/tests"
if [ -d "$IMAGE_RS" ] && /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
  for reference in "$IMAGE_RS"/reference/gif/*/*.gif.png; do
    kind=$(basename "$(dirname "$reference")")
    source="$IMAGE_RS/images/gif/$kind/$(basename "$reference" .png)"
    expect_status 0 "image-rs $kind/$(basename "$source")" "$TOOL" extract --coalesce "$source" -o "$WORK/rs.png"
    /usr/bin/python3 - "$WORK/rs.png" "$reference" <<'PY' || fail "image-rs $kind/$(basename "$source"): the first frame differs"
import sys
from PIL import Image
ours, theirs = (Image.open(p).convert('RGBA') for p in sys.argv[1:3])
if ours.size != theirs.size:
    sys.exit('size %s, reference %s' % (ours.size, theirs.size))
bad = sum(1 for a, b in zip(ours.getdata(), theirs.getdata()) if a != b and (a[3] or b[3]))
sys.exit('%d pixels differ' % bad if bad else 0)
PY
  done
fi

# ---- permissions ---------------------------------------------------------------
# Edits as another user (made here, when we are root): a file that user may
# not write is refused and stays as it was; one they may write keeps its
# mode. As root, an edit keeps the owner, group and mode of the file.
if [ "$(id -u)" = 0 ] && command -v useradd >/dev/null && command -v setpriv >/dev/null &&
  useradd -M -N -s /bin/sh "pellgif-t$$" 2>/dev/null; then
  OTHER_USER="pellgif-t$$"
  as_other() { setpriv --reuid="$OTHER_USER" --regid="$(id -g "$OTHER_USER")" --clear-groups "$@"; }
  chmod 755 "$WORK"
  P="$WORK/perm"
  mkdir "$P" && chmod 777 "$P"
  cp "$SMALL" "$P/frame.png" && chmod 644 "$P/frame.png"
  if as_other "$TOOL" info "$EXAMPLE" >/dev/null 2>&1; then
    cp "$EXAMPLE" "$P/ro.gif" && chmod 444 "$P/ro.gif"
    for cmd in "delete $P/ro.gif 1" "add $P/ro.gif $P/frame.png"; do
      expect_status nonzero "as another user: $cmd on a 0444 file" as_other "$TOOL" $cmd
      grep -q "cannot edit.*Permission denied" "$WORK/err" || fail "read-only file: message: $(cat "$WORK/err")"
      cmp -s "$P/ro.gif" "$EXAMPLE" || fail "as another user: $cmd changed a 0444 file"
      [ "$(stat -c %U:%a "$P/ro.gif")" = root:444 ] || fail "as another user: the 0444 file's owner or mode changed"
    done
    cp "$EXAMPLE" "$P/rw.gif" && chmod 666 "$P/rw.gif"
    expect_status 0 "as another user: delete from a 0666 file" as_other "$TOOL" delete "$P/rw.gif" 1
    [ "$(stat -c %a "$P/rw.gif")" = 666 ] || fail "as another user: mode 666 became $(stat -c %a "$P/rw.gif")"
    grep -q "now belongs to you" "$WORK/err" || fail "as another user: no word of the new owner"
    cp "$EXAMPLE" "$P/theirs.gif" && chown "$OTHER_USER:daemon" "$P/theirs.gif" && chmod 4640 "$P/theirs.gif"
    expect_status 0 "as root: delete from another user's file" "$TOOL" delete "$P/theirs.gif" 1
    [ "$(stat -c %U:%G:%a "$P/theirs.gif")" = "$OTHER_USER:daemon:4640" ] ||
      fail "as root: owner, group or mode became $(stat -c %U:%G:%a "$P/theirs.gif")"
  else
    echo "skipped: another user cannot run $TOOL from here"
  fi
  ls -a "$P" | grep -q pellgif- && fail "permissions: a working copy was left behind"
else
  echo "skipped: edits as another user need root and useradd"
fi

# ---- a working copy left by a killed edit -----------------------------------
# SIGKILL leaves the working copy; the next edit of the file removes it and
# says so. A copy named for a process that still runs stays.
mkdir "$WORK/kill"
python3 - "$TOOL" "$WORK/kill" "$WORK/many.gif" "$F1" <<'PY' || fail "a killed edit's working copy"
import os, shutil, signal, subprocess, sys
tool, folder, source, frame = sys.argv[1:5]
target = os.path.join(folder, 'a.gif')
shutil.copy(source, target)
live = os.path.join(folder, '.a.gif.pellgif-%d-abcdef' % os.getpid())
open(live, 'w').close()
copies = lambda: sorted(n for n in os.listdir(folder) if 'pellgif-' in n and n != os.path.basename(live))
for attempt in range(5):
    p = subprocess.Popen([tool, 'add', target, frame], stderr=subprocess.DEVNULL)
    while p.poll() is None and not copies():
        pass
    p.send_signal(signal.SIGKILL)
    p.wait()
    if copies():
        break
else:
    print('skipped: the edit ended before it could be killed')
    sys.exit(0)
left = copies()
r = subprocess.run([tool, 'delete', target, '1'], capture_output=True, text=True)
ok = True
if r.returncode != 0:
    print('the next edit failed:', r.stderr, file=sys.stderr); ok = False
if copies():
    print('the next edit left', copies(), file=sys.stderr); ok = False
if 'removed' not in r.stderr or left[0] not in r.stderr:
    print('the next edit did not say it removed', left, ':', r.stderr, file=sys.stderr); ok = False
if not os.path.exists(live):
    print('the working copy of a running process was removed', file=sys.stderr); ok = False
sys.exit(0 if ok else 1)
PY

[ $FAILED -eq 0 ] && echo "tool tests passed"
exit $FAILED
