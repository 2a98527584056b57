"""Every failure is said: `-o -` is standard output for every command with
one output (or refused with exit 2), a write to standard output that fails
is exit 1 with a message, every quantisation is noted with the pages it
changed, and a damaged file read with --tolerant is named with its page.
No case leaves a file named "-" or a half-written file behind."""
import os
import re
import struct
import subprocess
import zlib

import pytest

from gifbytes import GifBytes


def png_bytes(width, height, rgba_of):
    """An 8-bit RGBA PNG whose pixel (x, y) is rgba_of(x, y)."""
    rows = b"".join(b"\0" + b"".join(bytes(rgba_of(x, y)) for x in range(width))
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def three_pages(width=8, height=8):
    g = GifBytes().header().screen(width, height, 0x81).color_table(2).loop(0)
    for i in range(3):
        g.gce(0, 10).image(0, 0, width, height).pixels(
            2, [(x + y + i) % 4 for y in range(height) for x in range(width)])
    return g.trailer()


def many_colours(page_colours):
    """A GIF whose pages each hold `page_colours` colours of their own (local
    tables), the second page over part of the first: coalesced, frame 2
    shows the colours of both."""
    g = GifBytes().header().screen(32, 16, 0)
    g.gce(0, 10).image(0, 0, 32, 16, 0x87)
    g.color_table(8, [(i, 255 - i, (i * 7) % 256) for i in range(256)])
    g.pixels(8, [i % page_colours for i in range(512)])  # each colour twice
    g.gce(0, 10).image(0, 0, 8, 8, 0x87)
    g.color_table(8, [(255 - i, 128, i) for i in range(256)])
    g.pixels(8, [i % 64 for i in range(64)])
    return g.trailer()


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A folder of inputs, run from (so that a stray "-" would land in it),
    with its own TMPDIR (so that a temporary file left behind is seen)."""
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setenv("TMPDIR", str(temporary))
    monkeypatch.chdir(tmp_path)
    three_pages().write(tmp_path / "anim.gif")
    many_colours(256).write(tmp_path / "colours.gif")
    (tmp_path / "frame.png").write_bytes(png_bytes(4, 4, lambda x, y: (x * 60, y * 60, 0, 255)))
    return tmp_path


def leftovers(folder):
    """Files that no case may leave: a file named "-", temporary files."""
    names = [p.name for p in folder.iterdir()] + [p.name for p in (folder / "tmp").iterdir()]
    return [n for n in names if n == "-" or n.startswith((".", "pellgif-"))]


def quantises(run):
    return b"quantised with libimagequant" in run("help").stdout


# (arguments, what standard output starts with)
ONE_OUTPUT = [
    (["optimize", "anim.gif", "-o", "-"], b"GIF89a"),
    (["optimize", "anim.gif", "--level", "3", "-o", "-"], b"GIF89a"),
    (["create", "--optimize", "-o", "-", "anim.gif"], b"GIF89a"),
    (["create", "-o", "-", "anim.gif", "frame.png"], b"GIF89a"),
    (["unoptimize", "anim.gif", "-o", "-"], b"GIF89a"),
    (["sheet", "anim.gif", "-o", "-"], b"\x89PNG"),
    (["extract", "anim.gif", "--page", "2", "-o", "-"], b"\x89PNG"),
    (["extract", "anim.gif", "--coalesce", "-o", "-"], b"\x89PNG"),
]


@pytest.mark.parametrize("args,magic", ONE_OUTPUT, ids=[" ".join(a) for a, _ in ONE_OUTPUT])
def test_dash_is_standard_output(run, work, args, magic):
    done = run(*args)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(magic)
    assert leftovers(work) == []


def test_gif_to_standard_output_reads_back_as_its_input(run, work, giflib_dump):
    for args in (["optimize", "anim.gif", "-o", "-"], ["create", "--optimize", "-o", "-", "anim.gif"],
                 ["unoptimize", "anim.gif", "-o", "-"]):
        done = run(*args)
        (work / "out.gif").write_bytes(done.stdout)
        theirs = [line.split(" pixels ")[1] for line in giflib_dump(work / "anim.gif").splitlines()
                  if line.startswith("image")]
        ours = [line.split(" pixels ")[1] for line in giflib_dump(work / "out.gif").splitlines()
                if line.startswith("image")]
        assert ours == theirs, args


# (arguments, words of the message): refused with exit 2, nothing written.
REFUSED = [
    (["extract", "anim.gif", "--all", "-o", "-"], b"single page"),
    (["extract", "anim.gif", "--page", "1-2", "-o", "-"], b"single page"),
]


@pytest.mark.parametrize("args,words", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_dash_refused_where_there_are_several_outputs(run, work, args, words):
    done = run(*args)
    assert done.returncode == 2
    assert words in done.stderr
    assert done.stdout == b""
    assert leftovers(work) == []


# Each writes to standard output; /dev/full takes nothing.
TO_STANDARD_OUTPUT = [
    ["info", "anim.gif"],
    ["info", "--json", "anim.gif"],
    ["info", "anim.gif", "anim.gif", "anim.gif"],
    ["comment", "commented.gif"],
    ["--version"],
    ["help"],
    ["help", "info"],
    ["info", "--help"],
    ["optimize", "anim.gif", "-o", "-"],
    ["create", "--optimize", "-o", "-", "anim.gif"],
    ["create", "-o", "-", "frame.png"],
    ["unoptimize", "anim.gif", "-o", "-"],
    ["sheet", "anim.gif", "-o", "-"],
    ["extract", "anim.gif", "-o", "-"],
]


@pytest.mark.parametrize("args", TO_STANDARD_OUTPUT, ids=" ".join)
def test_a_failed_write_to_standard_output_is_said(tool, work, args):
    (GifBytes().header().screen(1, 1, 0x80).color_table(1).comment("a comment")
     .image(0, 0, 1, 1).pixels(2, [0]).trailer().write(work / "commented.gif"))
    with open("/dev/full", "wb") as full:
        done = subprocess.run([tool, *args], stdout=full, stderr=subprocess.PIPE)
    assert done.returncode == 1, done.stderr
    assert b"cannot write to standard output" in done.stderr
    assert leftovers(work) == []


def test_a_closed_standard_output_is_said(tool, work):
    done = subprocess.run([tool, "info", "anim.gif"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1))
    assert done.returncode == 1
    assert b"cannot write to standard output" in done.stderr


# (arguments, the frames the note names, by their place among the frames
# read): each quantises, and says so.
QUANTISING = [
    (["unoptimize", "colours.gif", "-o", "out.gif"], b"frame 2 "),
    (["create", "--coalesce", "-o", "out.gif", "colours.gif"], b"frame 2 "),
    (["create", "--global-palette", "-o", "out.gif", "colours.gif"], b"frames 1-2 "),
    (["create", "--global-palette", "-o", "out.gif", "wide1.png", "wide2.png"], b"frames 1-2 "),
    (["create", "-o", "out.gif", "frame.png", "wide3.png", "frame.png", "wide3.png", "wide3.png"],
     b"frames 2 and 4-5 "),
    (["add", "colours.gif", "wide4.png"], b"frame 1 "),
]


@pytest.mark.parametrize("args,pages", QUANTISING, ids=[" ".join(a) for a, _ in QUANTISING])
def test_every_quantisation_names_its_pages(run, work, args, pages):
    if not quantises(run):
        pytest.skip("this build has no quantiser")
    # 200 colours each, other ones in each frame; 1024 in the third.
    (work / "wide1.png").write_bytes(png_bytes(20, 10, lambda x, y: (x * 10 + y, 0, 0, 255)))
    (work / "wide2.png").write_bytes(png_bytes(20, 10, lambda x, y: (0, x * 10 + y, 0, 255)))
    (work / "wide3.png").write_bytes(png_bytes(32, 32, lambda x, y: (x * 8, y * 8, (x ^ y) * 8, 255)))
    # 512 colours on the 32x16 screen of colours.gif.
    (work / "wide4.png").write_bytes(png_bytes(32, 16, lambda x, y: (x * 8, y * 16, 7, 255)))
    done = run(*args)
    assert done.returncode == 0, done.stderr
    notes = [line for line in done.stderr.splitlines() if b"quantised" in line]
    assert len(notes) == 1, done.stderr
    assert pages in notes[0]
    assert leftovers(work) == []


def test_frames_that_fit_are_not_noted(run, work):
    for args in (["unoptimize", "anim.gif", "-o", "out.gif"],
                 ["create", "--global-palette", "-o", "out.gif", "anim.gif", "frame.png"],
                 ["create", "--coalesce", "-o", "out.gif", "anim.gif"]):
        done = run(*args)
        assert done.returncode == 0, done.stderr
        assert b"quantised" not in done.stderr, args


def cut_in_page_2(folder):
    g = GifBytes().header().screen(32, 32, 0x83).color_table(4)
    starts = []
    for i in range(3):
        starts.append(len(g.data))
        g.gce(0, 10).image(0, 0, 32, 32).pixels(
            4, [1 + (x * 3 + y + i) % 15 for y in range(32) for x in range(32)], chunk=32)
    data = g.trailer().data
    path = folder / "cut.gif"
    path.write_bytes(data[:(starts[1] + starts[2]) // 2])
    return path


WARNING = re.compile(rb"warning: cut\.gif: page 2: [^\n]*\(GIF_E_[A-Z]+\)( at byte \d+)?")

# (arguments): read with --tolerant, the damaged file still gets its
# warning, and the exit status is 0.
TOLERANT = [
    ["info", "--tolerant", "cut.gif"],
    ["info", "--tolerant", "--json", "cut.gif"],
    ["extract", "--tolerant", "--all", "cut.gif", "-o", "p%d.png"],
    ["extract", "--tolerant", "--all", "--coalesce", "cut.gif", "-o", "p%d.png"],
    ["unoptimize", "--tolerant", "cut.gif", "-o", "out.gif"],
    ["optimize", "--tolerant", "cut.gif", "-o", "out.gif"],
    ["sheet", "--tolerant", "cut.gif", "-o", "out.png"],
]


@pytest.mark.parametrize("args", TOLERANT, ids=" ".join)
def test_tolerant_reads_say_which_page_was_damaged(run, work, args):
    cut_in_page_2(work)
    done = run(*args)
    assert done.returncode == 0, done.stderr
    warnings = WARNING.findall(done.stderr)
    assert len(warnings) == 1, done.stderr
    assert leftovers(work) == []
