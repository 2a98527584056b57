"""GIF frames into create and add, GIF pages out of extract, and unoptimize,
read back with giflib: indices, palettes and fields as stored."""
import re

import pytest

import giflib_view
import pngread
from conftest import corpus_path
from gifbytes import pages_gif

CORPUS_SOURCES = ["giflib/pic/welcome2.gif", "giflib/pic/fire.gif", "pillow/multiple_comments.gif"]


@pytest.fixture(params=["example", "local table"] + CORPUS_SOURCES)
def source(request, example_dir, tmp_path):
    """A GIF to take frames from: the example, a page with a local table of
    256 colours on a screen of 1 bit, and files of the corpus."""
    if request.param == "example":
        return example_dir / "example.gif"
    if request.param == "local table":
        path = tmp_path / "lt.gif"
        path.write_bytes(pages_gif("l"))
        return path
    path = corpus_path() / request.param
    if not path.is_file():
        pytest.skip(f"no {path}")
    return path


def delays(lines):
    return [re.search(r" delay (\d+)", line).group(1) for line in lines]


def coalesced(run_ok, path, folder, name):
    """The coalesced frames of a file, as PNG paths."""
    folder.mkdir(exist_ok=True)
    run_ok("extract", path, "--all", "--coalesce", "-o", folder / f"{name}%d.png")
    return sorted(folder.glob(f"{name}*.png"), key=lambda p: int(p.stem[len(name):]))


def test_extract_pages_to_gif(run_ok, source, tmp_path):
    """Each page alone: indices, palette and fields exact."""
    lines = giflib_view.pages(source)
    run_ok("extract", source, "--all", "-o", tmp_path / "x%d.gif")
    for k, line in enumerate(lines, 1):
        assert giflib_view.pages(tmp_path / f"x{k}.gif") == [line], f"page {k}"


def test_create_and_add_take_gif_pages_as_stored(run_ok, source, example_dir, tmp_path):
    lines = giflib_view.pages(source)
    n = len(lines)
    f1 = example_dir / "frame1.png"
    run_ok("create", "-o", tmp_path / "c.gif", source, f1)
    assert giflib_view.pages(tmp_path / "c.gif")[:n] == lines, "create changed the GIF's pages"
    run_ok("extract", tmp_path / "c.gif", "--page", n + 1, "-o", tmp_path / "c_last.png")
    assert pngread.same(tmp_path / "c_last.png", f1), "the PNG after the GIF frame"

    base = tmp_path / "base.gif"
    base.write_bytes(pages_gif("i1", "i2"))
    base_lines = giflib_view.pages(base)
    run_ok("add", base, source, "--at", "2")
    assert giflib_view.pages(base) == [base_lines[0], *lines, base_lines[1]]


def test_unoptimize(run_ok, info, source, tmp_path):
    """Every page the full frame that coalescing shows, read as stored and
    coalesced again; delays and loop count kept."""
    screen, lines = giflib_view.read(source)
    want = coalesced(run_ok, source, tmp_path / "want", "want")
    assert len(want) == len(lines)
    out = tmp_path / "u.gif"
    run_ok("unoptimize", source, "-o", out)
    run_ok("extract", out, "--all", "-o", tmp_path / "u%d.png")
    again = coalesced(run_ok, out, tmp_path / "again", "uc")
    for k, frame in enumerate(want, 1):
        assert pngread.same(tmp_path / f"u{k}.png", frame), f"page {k} is not coalesced frame {k}"
        assert pngread.same(again[k - 1], frame), f"frame {k} does not play as frame {k}"
    out_lines = giflib_view.pages(out)
    assert all(line.startswith(f"0,0 {screen} ") for line in out_lines), \
        "a page is not the whole screen"
    assert delays(out_lines) == delays(lines), "unoptimize changed the delays"
    assert info(out)["loopCount"] == info(source)["loopCount"], "the loop count changed"


def test_coalesced_to_gif(run_ok, source, tmp_path):
    """create --coalesce gives the coalesced frames; so does extract
    --coalesce to a GIF, one frame."""
    want = coalesced(run_ok, source, tmp_path / "want", "want")
    run_ok("create", "--coalesce", "-o", tmp_path / "cc.gif", source)
    run_ok("extract", tmp_path / "cc.gif", "--all", "-o", tmp_path / "cc%d.png")
    for k, frame in enumerate(want, 1):
        assert pngread.same(tmp_path / f"cc{k}.png", frame), f"create --coalesce page {k}"
    n = len(want)
    run_ok("extract", source, "--coalesce", "--page", n, "-o", tmp_path / "xc.gif")
    run_ok("extract", tmp_path / "xc.gif", "-o", tmp_path / "xc.png")
    assert pngread.same(tmp_path / "xc.png", want[-1])


def test_unoptimize_in_place(run_ok, example, tmp_path):
    """The file is replaced only once the new one is whole."""
    want = coalesced(run_ok, example, tmp_path / "want", "want")
    run_ok("unoptimize", example, "-o", example)
    run_ok("extract", example, "--all", "-o", tmp_path / "self%d.png")
    for k, frame in enumerate(want, 1):
        assert pngread.same(tmp_path / f"self{k}.png", frame), f"frame {k}"


def test_options_win_over_a_gif_pages_own(run_ok, example_dir, tmp_path):
    """Given options win over a GIF page's own delay and disposal; the rest
    stays."""
    example = example_dir / "example.gif"
    run_ok("create", "--delay", "70", "--disposal", "3", "-o", tmp_path / "d.gif", example)
    want = [re.sub(r"disposal [0-9]* delay [0-9]*", "disposal 3 delay 7", line, count=1)
            for line in giflib_view.pages(example)]
    assert giflib_view.pages(tmp_path / "d.gif") == want


def test_threads_give_the_bytes_of_one(run_ok, example_dir, truecolour, tmp_path):
    """Frames quantised in a pool give the bytes of one thread."""
    frames = [truecolour, example_dir / "frame1.png", truecolour, example_dir / "frame2.png",
              truecolour]
    run_ok("create", "--threads", "1", "-o", tmp_path / "t1.gif", *frames)
    run_ok("create", "--threads", "3", "-o", tmp_path / "t3.gif", *frames)
    assert (tmp_path / "t1.gif").read_bytes() == (tmp_path / "t3.gif").read_bytes()


@pytest.mark.parametrize("args", [
    "unoptimize {example}",
    "unoptimize -o {tmp}/none.gif",
    "create --threads 0 -o {tmp}/none.gif {frame1}",
    "add {example} {frame1} --threads many",
])
def test_refused_command_lines(run, example, example_dir, tmp_path, args):
    kept = example.read_bytes()
    args = args.format(example=example, tmp=tmp_path, frame1=example_dir / "frame1.png")
    done = run(*args.split())
    assert done.returncode == 2, done.err
    assert example.read_bytes() == kept
    assert not (tmp_path / "none.gif").exists()
