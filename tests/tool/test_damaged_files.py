"""Damaged files read as far as they go: a file cut inside page 2 of 3, and
one whose page 2 holds a corrupt LZW code (a code table that loops). The
commands that only read give every intact page with a warning naming the
damaged page and exit 1; with --tolerant they also give what the damaged
page has and exit 0. Edits keep refusing. What is given is checked
against giflib's view of the undamaged file, and against gifsicle, which
reads such files as far as they go too."""
import json
import re
import shutil
import subprocess

import pytest

import pngread
from gifbytes import GifBytes, lzw_codes, pack_codes

SIZE = 32
MIN_CODE = 4  # 16 colours; no page uses index 0, which is what a missing pixel gets


def indices(page):
    return [1 + (x * 3 + y * 5 + page * 7) % 15 for y in range(SIZE) for x in range(SIZE)]


def build(kind):
    """(bytes, offset of page 2, offset of page 3) of the intact file, or
    one cut inside page 2's data ("cut"), or one whose page 2 has a corrupt
    code 300 pixels in ("lzw")."""
    g = GifBytes().header().screen(SIZE, SIZE, 0x83).color_table(4).loop(0)
    starts = []
    for page in range(3):
        starts.append(len(g.data))
        g.gce(0, 10).image(0, 0, SIZE, SIZE)
        if kind == "lzw" and page == 1:
            # Clear, 19 (a code from the run before), then 18 twice: 18 and 19
            # become each other's prefix, and the third 18 never ends.
            codes = lzw_codes(MIN_CODE, indices(page)[:300])[:-1] + [16, 19, 18, 18, 18, 17]
            g.raw(bytes([MIN_CODE])).sub_blocks(pack_codes(MIN_CODE, codes), 32)
        else:
            g.pixels(MIN_CODE, indices(page), chunk=32)
    data = g.trailer().data
    if kind == "cut":
        data = data[:(starts[1] + starts[2]) // 2]
    return data, starts[1], starts[2]


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for kind in ("good", "cut", "lzw"):
        (tmp_path / f"{kind}.gif").write_bytes(build(kind)[0])
    return tmp_path


def warnings_of(stderr, name):
    return re.findall(rb"warning: " + name.encode() + rb": page (\d+): [^\n]*\((GIF_E_[A-Z]+)\)",
                      stderr)


def hashes(giflib_dump, path):
    """giflib's pixel hash of each image of `path`, or None."""
    view = giflib_dump(path)
    if view is None:
        return None
    return [line.split(" pixels ")[1] for line in view.splitlines() if line.startswith("image")]


def gifsicle_explode(path, folder):
    """gifsicle's frames of `path` (x.000, x.001, ...) and what it said."""
    if not shutil.which("gifsicle"):
        pytest.skip("no gifsicle")
    folder.mkdir()
    done = subprocess.run(["gifsicle", "--explode", str(path), "-o", str(folder / "x")],
                          capture_output=True)
    return sorted(folder.iterdir()), done


# ---- info ------------------------------------------------------------------

def test_info_gives_the_intact_pages_and_names_the_damaged_one(run, files):
    good = run("info", "--json", "good.gif")
    assert good.returncode == 0
    done = run("info", "--json", "cut.gif")
    assert done.returncode == 1
    assert warnings_of(done.stderr, "cut.gif") == [(b"2", b"GIF_E_READ")]
    ours, theirs = json.loads(done.stdout), json.loads(good.stdout)
    assert ours["pageCount"] == 1
    assert ours["pages"] == theirs["pages"][:1]
    assert ours["damage"]["page"] == 2 and ours["damage"]["status"] == "GIF_E_READ"
    assert theirs["damage"] is None

    tolerant = run("info", "--json", "--tolerant", "cut.gif")
    assert tolerant.returncode == 0
    assert warnings_of(tolerant.stderr, "cut.gif") == [(b"2", b"GIF_E_READ")]
    described = json.loads(tolerant.stdout)
    assert described["pageCount"] == 2
    assert described["pages"] == theirs["pages"][:2]
    assert described["damage"] == ours["damage"]


def test_info_as_text_says_the_same(run, files):
    done = run("info", "cut.gif")
    assert done.returncode == 1
    assert b"1 page," in done.stdout and b"page 2 of" not in done.stdout
    tolerant = run("info", "--tolerant", "cut.gif")
    assert tolerant.returncode == 0
    assert b"page 2 of 2" in tolerant.stdout


# ---- extract ---------------------------------------------------------------

# (file, options, pages written, exit status)
EXTRACT = [
    ("cut", [], [1], 1),
    ("cut", ["--tolerant"], [1, 2], 0),
    ("cut", ["--coalesce"], [1], 1),
    ("cut", ["--coalesce", "--tolerant"], [1, 2], 0),
    # Page 3 stands by itself; coalesced, it is drawn over the damaged page.
    ("lzw", [], [1, 3], 1),
    ("lzw", ["--tolerant"], [1, 2, 3], 0),
    ("lzw", ["--coalesce"], [1], 1),
    ("lzw", ["--coalesce", "--tolerant"], [1, 2, 3], 0),
]


@pytest.mark.parametrize("kind,options,written,status", EXTRACT,
                         ids=[f"{k} {' '.join(o)}" for k, o, _, _ in EXTRACT])
def test_extract_all_writes_every_intact_page(run, files, giflib_dump, kind, options, written,
                                              status):
    (files / "out").mkdir()
    done = run("extract", f"{kind}.gif", "--all", *options, "-o", "out/p%d.gif")
    assert done.returncode == status, done.stderr
    assert [m[0] for m in warnings_of(done.stderr, f"{kind}.gif")] == [b"2"]
    assert sorted(int(p.stem[1:]) for p in (files / "out").iterdir()) == written
    # Every intact page is giflib's page of the undamaged file; the pages
    # fill the screen, so coalesced frames are the pages themselves.
    good = hashes(giflib_dump, files / "good.gif")
    for page in written:
        if page != 2:
            assert hashes(giflib_dump, files / f"out/p{page}.gif") == [good[page - 1]], page


@pytest.mark.parametrize("kind", ["cut", "lzw"])
def test_intact_pages_are_gifsicles(run, files, giflib_dump, kind):
    frames, said = gifsicle_explode(files / f"{kind}.gif", files / "gifsicle")
    assert said.returncode == 1 and b"#1" in said.stderr  # gifsicle counts from 0
    (files / "out").mkdir()
    run("extract", f"{kind}.gif", "--all", "-o", "out/p%d.gif")
    for page, frame in enumerate(frames, 1):
        if page != 2:
            assert hashes(giflib_dump, files / f"out/p{page}.gif") == hashes(giflib_dump, frame)
    assert hashes(giflib_dump, files / f"{kind}.gif") is None  # giflib refuses the whole file


def decoded_rows(path):
    """The rows of page 2's PNG before the first pixel that has no data
    (index 0, black: page 2 never uses it), and the number of pixels with
    data."""
    width, _, data = pngread.read(path)
    assert width == SIZE
    pixels = [tuple(data[i:i + 3]) for i in range(0, len(data), 4)]
    have = [p != (0, 0, 0) for p in pixels]
    rows = 0
    while rows < SIZE and all(have[rows * SIZE:(rows + 1) * SIZE]):
        rows += 1
    return rows, sum(have), pixels


def gifsicle_decoded(files, kind):
    """How many pixels of page 2 gifsicle reads ("missing N pixels")."""
    _, said = gifsicle_explode(files / f"{kind}.gif", files / f"gifsicle-{kind}")
    missing = re.search(rb"#1: read error: missing (\d+) pixels", said.stderr)
    assert missing, said.stderr
    return SIZE * SIZE - int(missing.group(1))


@pytest.mark.parametrize("kind", ["cut", "lzw"])
def test_tolerant_gives_the_damaged_pages_rows_as_they_are(run, files, kind):
    assert run("extract", "good.gif", "--page", "2", "-o", "good2.png").returncode == 0
    done = run("extract", f"{kind}.gif", "--page", "2", "--tolerant", "-o", "ours2.png")
    assert done.returncode == 0, done.stderr
    rows, count, ours = decoded_rows(files / "ours2.png")
    _, _, good = decoded_rows(files / "good2.png")
    assert rows > 0
    # Whatever is given is the page's own pixels.
    assert ours[:rows * SIZE] == good[:rows * SIZE]
    assert count <= gifsicle_decoded(files, kind)


def pixels_in_the_bytes(data, page_start):
    """How many pixels the whole codes among the image data bytes that
    `data` holds of the page at `page_start` (after its control block and
    descriptor) decode to: a plain decoder's count to the last byte."""
    at = page_start + 8 + 10
    min_code = data[at]
    at += 1
    held = b""
    while at < len(data) and data[at]:
        held += data[at + 1:at + 1 + data[at]]
        at += 1 + data[at]
    clear, bits, width, position = 1 << min_code, int.from_bytes(held, "little"), min_code + 1, 0
    strings, next_code, previous, count = {}, clear + 2, None, 0

    def string(code):
        return strings[code] if code >= clear + 2 else [code]

    while position + width <= len(held) * 8:
        code = (bits >> position) & ((1 << width) - 1)
        position += width
        if code == clear:
            width, next_code, strings, previous = min_code + 1, clear + 2, {}, None
            continue
        if code == clear + 1:
            break
        if previous is None:
            current = string(code)
        else:
            current = string(code) if code < next_code else string(previous) + string(previous)[:1]
            strings[next_code] = string(previous) + current[:1]
            next_code += 1
            if next_code == 1 << width and width < 12:
                width += 1
        count += len(current)
        previous = code
    return count


def test_tolerant_decodes_a_cut_page_to_its_last_byte(run, files):
    data, second, _ = build("cut")
    run("extract", "cut.gif", "--page", "2", "--tolerant", "-o", "ours2.png")
    _, count, _ = decoded_rows(files / "ours2.png")
    assert count == pixels_in_the_bytes(data, second)


@pytest.mark.parametrize("kind", ["cut", "lzw"])
def test_the_warning_gives_the_byte_where_reading_stopped(run, files, kind):
    _, second, third = build(kind)
    done = run("extract", f"{kind}.gif", "--all", "-o", "p%d.png")
    offset = re.search(rb"page 2: [^\n]* at byte (\d+)", done.stderr)
    assert offset, done.stderr
    assert second < int(offset.group(1)) <= third


# ---- unoptimize and optimize -------------------------------------------------

# (command, file, options, frames written, exit status)
REWRITES = [
    (cmd, kind, options, frames, status)
    for cmd in ("unoptimize", "optimize")
    for kind, options, frames, status in [
        ("cut", [], 1, 1),
        ("cut", ["--tolerant"], 2, 0),
        ("lzw", [], 1, 1),
        ("lzw", ["--tolerant"], 3, 0),
    ]
]


@pytest.mark.parametrize("command,kind,options,frames,status", REWRITES,
                         ids=[f"{c} {k} {' '.join(o)}" for c, k, o, _, _ in REWRITES])
def test_rewrites_give_the_frames_before_the_damage(run, files, giflib_dump, command, kind,
                                                    options, frames, status):
    done = run(command, f"{kind}.gif", *options, "-o", "out.gif")
    assert done.returncode == status, done.stderr
    assert [m[0] for m in warnings_of(done.stderr, f"{kind}.gif")] == [b"2"]
    ours = hashes(giflib_dump, files / "out.gif")
    assert len(ours) == frames
    # Frame 2 of a tolerant read is the damaged page as far as it goes;
    # every other frame is the undamaged file's.
    run("unoptimize", "good.gif", "-o", "good-frames.gif")
    good = hashes(giflib_dump, files / "good-frames.gif")
    for frame in range(frames):
        if frame != 1:
            assert ours[frame] == good[frame], frame
    assert hashes(giflib_dump, files / f"{kind}.gif") is None


def test_optimize_in_place_of_a_damaged_file_only_with_tolerant(run, files):
    before = (files / "cut.gif").read_bytes()
    done = run("optimize", "cut.gif", "-o", "cut.gif")
    assert done.returncode == 1
    assert b"only with --tolerant" in done.stderr
    assert (files / "cut.gif").read_bytes() == before
    done = run("optimize", "cut.gif", "--tolerant", "-o", "cut.gif")
    assert done.returncode == 0, done.stderr
    assert run("info", "cut.gif").returncode == 0


def test_sheet_shows_the_frames_before_the_damage(run, files):
    done = run("sheet", "cut.gif", "-o", "sheet.png")
    assert done.returncode == 1
    assert (files / "sheet.png").exists()
    assert run("sheet", "cut.gif", "--tolerant", "-o", "sheet.png").returncode == 0


# ---- edits ---------------------------------------------------------------------

# (file, edit): each refuses, names the damaged page, and leaves the file.
EDITS = [
    ("cut", ["set", "--delay", "50"]),
    ("cut", ["delete", "1"]),
    ("cut", ["add", "good.gif"]),
    ("lzw", ["set", "--delay", "50"]),
]


@pytest.mark.parametrize("kind,edit", EDITS, ids=[f"{k} {' '.join(e)}" for k, e in EDITS])
def test_edits_of_a_damaged_file_refuse(run, files, kind, edit):
    before = (files / f"{kind}.gif").read_bytes()
    done = run(edit[0], f"{kind}.gif", *edit[1:])
    assert done.returncode == 1
    assert re.search(rb"page 2: [^\n]*\(GIF_E_[A-Z]+\)[^\n]*the file was not changed", done.stderr)
    assert (files / f"{kind}.gif").read_bytes() == before


# ---- real files cut short ----------------------------------------------------

def corpus_animations(corpus):
    """The corpus's GIFs, but the crashers (those giflib reads whole in 3
    pages or more are taken below)."""
    return sorted(p for p in corpus.rglob("*.gif") if "crashers" not in p.parts)


@pytest.mark.parametrize("share", [0.4, 0.75])
def test_real_files_cut_short_give_gifsicles_intact_frames(run, corpus, tmp_path, giflib_dump,
                                                           share):
    if not shutil.which("gifsicle"):
        pytest.skip("no gifsicle")
    checked = 0
    for number, source in enumerate(corpus_animations(corpus)):
        whole = hashes(giflib_dump, source)
        if whole is None or len(whole) < 3:
            continue
        folder = tmp_path / f"{number}-{source.stem}"
        folder.mkdir()
        # Only files whose pages we write as giflib reads them when whole
        # (pages without any colour table, say, are another matter).
        run("extract", source, "--all", "-o", folder / "whole%d.gif")
        if [hashes(giflib_dump, folder / f"whole{page}.gif") for page in range(1, len(whole) + 1)] \
                != [[h] for h in whole]:
            continue
        data = source.read_bytes()
        cut = folder / "cut.gif"
        cut.write_bytes(data[:int(len(data) * share)])
        frames, said = gifsicle_explode(cut, folder / "gifsicle")
        # gifsicle writes the damaged frame too, and says so.
        intact = frames[:-1] if b"read error" in said.stderr else frames
        done = run("extract", cut, "--all", "-o", folder / "p%d.gif")
        assert done.returncode == 1, (source, done.stderr)
        # A warning, or the failure when not even page 1 can be read.
        assert len(re.findall(rb": page \d+: [^\n]*\(GIF_E_[A-Z]+\)", done.stderr)) == 1, \
            (source, done.stderr)
        ours = sorted(folder.glob("p*.gif"), key=lambda p: int(p.stem[1:]))
        # A last page whose pixels are all there but whose data ends before
        # its terminator is whole for gifsicle and damaged for us.
        assert len(ours) in (len(intact), len(intact) - 1), source
        for page, (mine, theirs) in enumerate(zip(ours, intact)):
            assert hashes(giflib_dump, mine) == hashes(giflib_dump, theirs) == [whole[page]], \
                (source, page + 1)
        # Tolerant, the damaged page is there too where its descriptor could
        # be read (gifsicle gives a frame without pixels for one cut inside
        # it), and the pages before it are the same.
        tolerant = run("extract", cut, "--all", "--tolerant", "-o", folder / "t%d.gif")
        given = sorted(folder.glob("t*.gif"), key=lambda p: int(p.stem[1:]))
        assert tolerant.returncode == (0 if given else 1), (source, tolerant.stderr)
        assert len(ours) <= len(given) <= len(frames), source
        for mine, again in zip(ours, given):
            assert mine.read_bytes() == again.read_bytes(), source
        checked += 1
    if not checked:
        pytest.skip("no animation of the corpus that giflib reads")
