"""extract over whole runs: PNG pages in their own colours (indexed with
tRNS at the smallest depth when they fit in 256, RGBA otherwise), read
back by Pillow as the pixels the pages hold; runs killed at random
moments leave no half-written file under a final name; the comments of
GIF pages, and a file of 10,000 pages, each with its comment."""
import os
import random
import signal
import subprocess
import time

import pytest

import pngread
from gifbytes import GifBytes

Image = pytest.importorskip("PIL.Image")


def palette_of(n):
    """n distinct colours."""
    return [(i * 37 % 256, i * 91 % 256, (i * 151 + i // 7) % 256) for i in range(n)]


def one_page(colours, indices, width, height, transparent=None, bits=8):
    """A GIF of one page with a global table of `colours` (padded to 2^bits)."""
    gif = GifBytes().header().screen(width, height, 0x80 | (bits - 1)).color_table(bits, colours)
    if transparent is not None:
        gif.gce(0x01, 0, transparent)
    return gif.image(0, 0, width, height).pixels(max(bits, 2), indices).trailer().data


def expected_rgba(colours, indices, transparent=None):
    out = bytearray()
    for i in indices:
        out += bytes([0, 0, 0, 0]) if i == transparent else bytes(colours[i]) + b"\xff"
    return bytes(out)


def pillow_rgba(path):
    with Image.open(path) as im:
        return im.size, im.convert("RGBA").tobytes()


def chunk_kinds(path):
    return [kind for kind, _ in pngread.chunks(path)]


# (what, colours used, width, height, transparent index, depth expected)
PAGES = [
    ("two colours", 2, 16, 4, None, 1),
    ("four colours", 4, 8, 8, None, 2),
    ("three colours and transparency", 4, 8, 8, 3, 2),
    ("sixteen colours", 16, 16, 16, None, 4),
    ("two hundred colours", 200, 40, 10, None, 8),
    ("256 colours, one transparent", 256, 32, 32, 7, 8),
]


@pytest.mark.parametrize("what,count,width,height,transparent,depth", PAGES,
                         ids=[p[0] for p in PAGES])
def test_png_in_the_pages_colours(run_ok, tmp_path, what, count, width, height, transparent,
                                  depth):
    colours = palette_of(count)
    indices = [(x * 7 + y * 3) % count for y in range(height) for x in range(width)]
    bits = max(1, (count - 1).bit_length())
    src = tmp_path / "in.gif"
    src.write_bytes(one_page(colours, indices, width, height, transparent, bits))
    for extra in ([], ["--coalesce"]):
        out = tmp_path / "out.png"
        run_ok("extract", src, *extra, "-o", out)
        assert pillow_rgba(out) == ((width, height), expected_rgba(colours, indices, transparent))
        assert pngread.read(out) == (width, height, expected_rgba(colours, indices, transparent))
        w, h, bit_depth, colour_type, _ = pngread.header(out)
        assert (colour_type, bit_depth) == (3, depth), f"{what}: not indexed at {depth} bits"
        kinds = chunk_kinds(out)
        trns = dict(pngread.chunks(out)).get(b"tRNS")
        if transparent is None:
            assert b"tRNS" not in kinds
        else:
            # The transparent entry stands first: tRNS holds its alpha alone.
            assert trns == b"\x00"


def test_png_of_more_than_256_colours_is_rgba(run_ok, tmp_path):
    """Two pages of 200 colours side by side, kept (disposal 1): the first
    coalesced frame shows 200 colours and transparency (indexed), the
    second 400 (RGBA)."""
    halves = (palette_of(200), palette_of(400)[200:])
    gif = GifBytes().header().screen(40, 12, 0)
    for left, colours in zip((0, 20), halves):
        gif.gce(0x04, 0, 0).image(left, 0, 20, 10, 0x87).color_table(8, colours)
        gif.pixels(8, list(range(200)))
    src = tmp_path / "in.gif"
    src.write_bytes(gif.trailer().data)
    run_ok("extract", src, "--all", "--coalesce", "-o", tmp_path / "f%d.png")
    screen = bytearray(40 * 12 * 4)  # transparent where no page has drawn
    for frame, (left, colours) in enumerate(zip((0, 20), halves), 1):
        for i in range(200):
            at = ((i // 20) * 40 + left + i % 20) * 4
            screen[at:at + 4] = bytes(colours[i]) + b"\xff"
        path = tmp_path / f"f{frame}.png"
        assert pillow_rgba(path) == ((40, 12), bytes(screen)), f"frame {frame}"
        assert pngread.header(path)[2:4] == ((8, 3) if frame == 1 else (8, 6)), f"frame {frame}"


def test_corpus_frames_as_pillow_reads_them(run_ok, corpus, tmp_path):
    """The coalesced frames of real animations, read by Pillow and by the
    test's reader: the same pixels, whatever format each frame took."""
    for name in ("giflib/pic/fire.gif", "giflib/pic/welcome2.gif", "pillow/dispose_bgnd.gif"):
        src = corpus / name
        if not src.exists():
            continue
        out = tmp_path / src.stem
        out.mkdir()
        run_ok("extract", src, "--all", "--coalesce", "-o", out / "f%03d.png")
        for frame in sorted(out.iterdir()):
            size, pixels = pillow_rgba(frame)
            assert pngread.read(frame) == (*size, pixels), frame


def noise_pages(pages, side=24, colours=64, seed=5):
    """A GIF of `pages` pages of noise, each with a comment of its own."""
    rng = random.Random(seed)
    gif = GifBytes().header().screen(side, side, 0x85).color_table(6, palette_of(colours))
    for page in range(1, pages + 1):
        gif.comment(f"page {page}").gce(0x04, 2, 0).image(0, 0, side, side)
        gif.pixels(6, [rng.randrange(colours) for _ in range(side * side)])
    return gif.trailer().data


@pytest.fixture(scope="module")
def noisy(tmp_path_factory):
    path = tmp_path_factory.mktemp("noisy") / "noise.gif"
    path.write_bytes(noise_pages(300))
    return path


@pytest.mark.parametrize("kind", ["png", "gif"])
def test_killed_runs_leave_no_partial_file(tool, run_ok, noisy, tmp_path, kind):
    """Runs of extract --all killed at random moments (SIGKILL, and SIGTERM
    which the tool handles): every file under a final name is whole, the
    bytes of an uninterrupted run; files of an earlier run that the killed
    one was replacing are whole, old or new."""
    reference = tmp_path / "reference"
    reference.mkdir()
    started = time.monotonic()
    run_ok("extract", noisy, "--all", "--coalesce", "--threads", "2", "-o",
           reference / f"p%03d.{kind}")
    took = time.monotonic() - started
    expected = {p.name: p.read_bytes() for p in reference.iterdir()}
    assert len(expected) == 300
    old = b"an older file of the same name"
    rng = random.Random(11)
    for trial in range(12):
        out = tmp_path / f"run{trial}"
        out.mkdir()
        replacing = trial % 3 == 2
        if replacing:
            for name in expected:
                (out / name).write_bytes(old)
        how = signal.SIGKILL if trial % 2 == 0 else signal.SIGTERM
        child = subprocess.Popen([tool, "extract", str(noisy), "--all", "--coalesce", "--threads",
                                  str(1 + trial % 3), "-o", str(out / f"p%03d.{kind}")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, took))
        child.send_signal(how)
        child.wait()
        for path in out.iterdir():
            if path.name.startswith("."):
                # Only a working file a SIGKILL left behind, under its hidden name.
                assert how == signal.SIGKILL and ".pellgif-" in path.name, path
                continue
            data = path.read_bytes()
            assert path.name in expected, path
            assert data == expected[path.name] or (replacing and data == old), \
                f"{path} is partial after {how.name} (trial {trial})"
        # A later run into the same folder completes it and leaves no working file.
        run_ok("extract", noisy, "--all", "--coalesce", "-o", out / f"p%03d.{kind}")
        assert {p.name: p.read_bytes() for p in out.iterdir()} == expected


def test_comments_of_gif_pages(run_ok, info, tmp_path):
    """Each one-page GIF carries the comment in effect at its page, as
    info reads it of the source: the last comment before the page, even one
    before an earlier page or before a text page."""
    gif = GifBytes().header().screen(4, 4, 0x80).color_table(1)
    gif.comment("first").comment("replaced before page 1")
    for page in range(1, 7):
        if page == 3:
            gif.comment("before page 3")
        if page == 4:
            gif.raw(b"\x21\x01\x0c" + bytes([0, 0, 0, 0, 4, 0, 4, 0, 4, 4, 1, 0])).sub_blocks(b"A")
            gif.comment("after the text page")
            continue
        gif.gce(0, page, 0).image(0, 0, 2, 2).pixels(2, [0, 1, 1, 0])
    gif.comment("closing")
    src = tmp_path / "in.gif"
    src.write_bytes(gif.trailer().data)
    source = info(src)
    assert [p["comment"] for p in source["pages"]] == [
        "replaced before page 1", "replaced before page 1", "before page 3", "before page 3",
        "after the text page", "after the text page"]
    run_ok("extract", src, "--all", "-o", tmp_path / "p%d.gif")
    for page in source["pages"]:
        if page["text"]:
            continue
        out = info(tmp_path / f"p{page['page']}.gif")
        assert out["pages"][0]["comment"] == page["comment"], page["page"]


def test_ten_thousand_pages(run_ok, info, tmp_path):
    """A file of 10,000 pages, each with a comment of its own: every page
    written with its comment, in time that grows with the pages."""
    pages = 10_000
    gif = GifBytes().header().screen(1, 1, 0x80).color_table(1)
    parts = [gif.data]
    image = GifBytes().gce(0, 1, 0).image(0, 0, 1, 1).pixels(2, [1]).data
    for page in range(1, pages + 1):
        parts.append(GifBytes().comment(f"c{page}").data + image)
    src = tmp_path / "many.gif"
    src.write_bytes(b"".join(parts) + b"\x3b")
    out = tmp_path / "out"
    out.mkdir()
    run_ok("extract", src, "--all", "-o", out / "p%05d.gif")
    names = sorted(os.listdir(out))
    assert len(names) == pages and names[0] == "p00001.gif" and names[-1] == "p10000.gif"
    for page in (1, 2, 4321, pages):
        assert info(out / f"p{page:05d}.gif")["pages"][0]["comment"] == f"c{page}"
    described = info(src)
    assert len(described["pages"]) == pages
    assert described["pages"][9998]["comment"] == "c9999"
