"""Edits keep what they do not change: add --replace keeps the replaced
page's timing and comment, create keeps the loop count and comments of its
GIF frames, and add refuses a frame that does not fit on the file's
screen. Checked with giflib."""
import re
import struct
import zlib

import pytest
from gifbytes import GifBytes


def png(path, width, height, pixel):
    """An RGBA PNG whose pixel (x, y) is pixel(x, y) -> (r, g, b, a)."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width))
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    path.write_bytes(b"\x89PNG\r\n\x1a\n" +
                     chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return path


def opaque(x, y):
    return (200, 10 * x % 256, 10 * y % 256, 255)


def holed(x, y):
    return (0, 0, 0, 0) if x == y else (30, 60, 90, 255)


def parse(dump):
    """giflib's view: the loop count, and per image (delay, disposal,
    transparent, comments in front of it); the comments after the last
    image as the last entry's "after"."""
    loop, images, pending = None, [], []
    for line in dump.splitlines():
        if line.startswith("loop "):
            loop = int(line.split()[1])
        elif line.startswith("comment"):
            parts = line.split()
            pending.append(bytes.fromhex(parts[1]) if len(parts) > 1 else b"")
        elif line.startswith("image "):
            m = re.search(r"delay (\d+) disposal (\d+) transparent (\S+)", line)
            images.append({"delay": int(m.group(1)), "disposal": int(m.group(2)),
                           "transparent": m.group(3), "comments": pending})
            pending = []
    return loop, images, pending


def three_pages(path, width=8, height=8):
    """Delays 50, 60, 70 (hundredths), disposals 1, 2, 3, page 2 with a
    comment, the user input flag and a transparent index."""
    gif = GifBytes().header().screen(width, height, 0x81).color_table(2).loop(4)
    flags = [0x04, 0x08 | 0x02 | 0x01, 0x0C]
    for k in range(3):
        if k == 1:
            gif.comment("two")
        gif.gce(flags[k], 50 + 10 * k, 3).image(0, 0, width, height)
        gif.pixels(2, [(x + k) % 4 for x in range(width * height)])
    return gif.trailer().write(path)


def timed_gif(path, size=8):
    """A one-page GIF of its own delay (7), disposal (1) and transparency (1)."""
    gif = GifBytes().header().screen(size, size, 0x80).color_table(1)
    gif.gce(0x05, 7, 1).image(0, 0, size, size).pixels(2, [x % 2 for x in range(size * size)])
    return gif.trailer().write(path)


@pytest.fixture
def frames(tmp_path):
    return {"opaque.png": png(tmp_path / "opaque.png", 8, 8, opaque),
            "holed.png": png(tmp_path / "holed.png", 8, 8, holed),
            "timed.gif": timed_gif(tmp_path / "timed.gif")}


REPLACE_CASES = [
    # frame, options, page 2 afterwards: delay, disposal, transparent or not, its comments
    ("opaque.png", [], 60, 2, False, [b"two"]),
    ("holed.png", [], 60, 2, True, [b"two"]),
    ("timed.gif", [], 60, 2, True, [b"two"]),
    ("opaque.png", ["--delay", "300"], 30, 2, False, [b"two"]),
    ("opaque.png", ["--disposal", "0"], 60, 0, False, [b"two"]),
    ("timed.gif", ["--delay", "0", "--disposal", "3"], 0, 3, True, [b"two"]),
    ("opaque.png", ["--comment", "new"], 60, 2, False, [b"new"]),
]


@pytest.mark.parametrize("frame,options,delay,disposal,transparent,comments", REPLACE_CASES)
def test_replace_keeps_the_pages_settings(run, tmp_path, giflib_dump, frames, frame, options,
                                          delay, disposal, transparent, comments):
    path = three_pages(tmp_path / "anim.gif")
    loop, before, _ = parse(giflib_dump(path))
    done = run("add", path, frames[frame], "--replace", 2, *options)
    assert done.returncode == 0, done.stderr
    loop_after, after, _ = parse(giflib_dump(path))
    assert loop_after == loop == 4
    assert len(after) == 3
    page = after[1]
    assert (page["delay"], page["disposal"], page["comments"]) == (delay, disposal, comments)
    assert (page["transparent"] != "-") == transparent
    assert after[0] == before[0] and after[2] == before[2]
    # The user input flag goes with the timing.
    info = run("info", "--json", path)
    assert info.returncode == 0
    assert b'"userInput": true' in info.stdout or b'"userInput":true' in info.stdout


def animation(path, loop, comments, pages=3):
    """`pages` pages; comments maps a page (from 1) to the comment in front of it."""
    gif = GifBytes().header().screen(4, 4, 0x81).color_table(2)
    if loop is not None:
        gif.loop(loop)
    for k in range(1, pages + 1):
        if k in comments:
            gif.comment(comments[k])
        gif.gce(0, 10 * k, 0).image(0, 0, 4, 4).pixels(2, [(x * k) % 4 for x in range(16)])
    return gif.trailer().write(path)


def shown_comments(run, path, pages):
    """The comment `pellgif comment` shows at each page (None for none)."""
    out = []
    for page in range(1, pages + 1):
        done = run("comment", path, "--page", page)
        assert done.returncode == 0, done.stderr
        out.append(done.stdout.decode() or None)
    return out


@pytest.fixture
def inputs(tmp_path):
    return {
        "a.gif": animation(tmp_path / "a.gif", 3, {1: "A", 3: "B"}),
        "b.gif": animation(tmp_path / "b.gif", None, {1: "C"}, pages=2),
        "plain.gif": animation(tmp_path / "plain.gif", 0, {}, pages=2),
        "x.png": png(tmp_path / "x.png", 4, 4, opaque),
    }


CREATE_CASES = [
    # frames, options, loop count, the comment shown at each page
    (["a.gif", "b.gif"], [], 3, ["A", "A", "B", "C", "C"]),
    (["a.gif", "b.gif"], ["--loop", "0"], 0, ["A", "A", "B", "C", "C"]),
    (["a.gif", "b.gif"], ["--comment", "X"], 3, ["X", "A", "B", "C", "C"]),
    # A GIF frame of no comment after one of a comment shows that one: an
    # empty comment, which would end it, is refused by giflib.
    (["a.gif", "plain.gif"], [], 3, ["A", "A", "B", "B", "B"]),
    (["x.png", "b.gif", "a.gif"], [], None, [None, "C", "C", "A", "A", "B"]),
    (["plain.gif", "a.gif"], [], 0, [None, None, "A", "A", "B"]),
    (["a.gif", "x.png"], [], 3, ["A", "A", "B", "B"]),
    (["a.gif", "b.gif"], ["--coalesce"], 3, ["A", "A", "B", "C", "C"]),
    (["a.gif", "b.gif"], ["--optimize"], 3, ["A", "A", "B", "C", "C"]),
]


@pytest.mark.parametrize("names,options,loop,comments", CREATE_CASES)
def test_create_keeps_what_gif_frames_bring(run, tmp_path, giflib_dump, inputs, names, options,
                                            loop, comments):
    out = tmp_path / "out.gif"
    done = run("create", "-o", out, *options, *[inputs[name] for name in names])
    assert done.returncode == 0, done.stderr
    got_loop, images, _ = parse(giflib_dump(out))
    assert got_loop == loop
    assert len(images) == len(comments)
    assert shown_comments(run, out, len(comments)) == comments


def test_create_keeps_each_pages_comment_blocks(run, tmp_path, giflib_dump, inputs):
    out = tmp_path / "out.gif"
    done = run("create", "-o", out, inputs["a.gif"], inputs["b.gif"])
    assert done.returncode == 0, done.stderr
    _, images, after = parse(giflib_dump(out))
    assert [image["comments"] for image in images] == [[b"A"], [], [b"B"], [b"C"], []]
    assert after == []


FIT_CASES = [
    # frame made by the test, whether it fits the 30x60 screen
    ("big.png", False),
    ("wide.png", False),
    ("off.gif", False),
    ("full.png", True),
    ("inside.gif", True),
]


def fit_frame(tmp_path, name):
    if name == "big.png":
        return png(tmp_path / name, 64, 64, opaque)
    if name == "wide.png":
        return png(tmp_path / name, 31, 10, opaque)
    if name == "full.png":
        return png(tmp_path / name, 30, 60, opaque)
    left = 25 if name == "off.gif" else 20
    gif = GifBytes().header().screen(40, 60, 0x80).color_table(1)
    gif.image(left, 50, 10, 10).pixels(2, [x % 2 for x in range(100)])
    return gif.trailer().write(tmp_path / name)


@pytest.mark.parametrize("name,fits", FIT_CASES)
@pytest.mark.parametrize("placement", [[], ["--at", "1"], ["--replace", "2"]],
                         ids=["last", "at", "replace"])
def test_add_refuses_a_frame_larger_than_the_screen(run, tmp_path, giflib_dump, name, fits,
                                                    placement):
    path = three_pages(tmp_path / "anim.gif", 30, 60)
    content = path.read_bytes()
    done = run("add", path, fit_frame(tmp_path, name), *placement)
    if fits:
        assert done.returncode == 0, done.stderr
        assert len(parse(giflib_dump(path))[1]) == (3 if placement == ["--replace", "2"] else 4)
        return
    assert done.returncode == 1
    assert b"does not fit on the file's screen of 30x60" in done.stderr
    assert path.read_bytes() == content
