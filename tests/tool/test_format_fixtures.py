"""Files whose reading went wrong before: a transparent index at or beyond
the palette, a page at x = 40000, and a comment after the last page. Each
goes through info --json, extract (coalesced, and one page as a GIF),
optimize, unoptimize and set, checked against giflib's reading of the
same bytes and against the frames a browser shows."""
import codecs
import json

import pytest

import pngread
from format_fixtures import (BLUE, CLEAR, FIXTURES, RED, Fixture, Page,
                             closing_comment)

# ---- readers of what the tool and giflib write -------------------------------

def read_png(path):
    """(width, height, [rgba tuples]) of a PNG the tool wrote."""
    w, h, data = pngread.read(path)
    return w, h, [tuple(data[i:i + 4]) for i in range(0, len(data), 4)]


def fnv(pixels):
    """giflib_dump's hash of a page's pixels (transparent ones as zeros)."""
    h = 1469598103934665603
    for p in pixels:
        for byte in (p if p[3] else CLEAR):
            h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


# info --json writes bytes that are not UTF-8 as the character of the same
# value.
codecs.register_error("format_fixtures.bytechar",
                      lambda e: (chr(e.object[e.start]), e.start + 1))


def giflib_view(dump, path):
    """giflib's pages (dicts) and the comments after the last of them."""
    text = dump(path)
    assert text is not None, "giflib cannot read %s" % path
    pages, after = [], []
    for line in text.splitlines():
        words = line.split()
        if words[0] == "image":
            size, left, top = words[2].split("+")
            pages.append({"size": size, "left": int(left), "top": int(top),
                          "delay": int(words[4]), "transparent": words[8],
                          "pixels": words[12]})
            after = []
        elif words[0] == "comment":
            data = bytes.fromhex(words[1]) if len(words) > 1 else b""
            after.append(data.decode("utf-8", "format_fixtures.bytechar"))
    return pages, after


def described(run, path):
    done = run("info", "--json", path)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def coalesced(run, path, tmp_path, stem):
    done = run("extract", path, "--coalesce", "--all", "-o", tmp_path / (stem + "%d.png"))
    assert done.returncode == 0, done.stderr
    count = described(run, path)["pageCount"]
    return [read_png(tmp_path / ("%s%d.png" % (stem, n)))[2] for n in range(1, count + 1)]


@pytest.fixture(params=FIXTURES, ids=lambda f: f.__name__)
def fixture(request, tmp_path):
    f = request.param()
    path = tmp_path / (f.name + ".gif")
    path.write_bytes(f.data)
    return f, path


# ---- the checks --------------------------------------------------------------

def test_info_agrees_with_giflib(run, giflib_dump, fixture):
    f, path = fixture
    pages, after = giflib_view(giflib_dump, path)
    d = described(run, path)
    assert d["pageCount"] == len(f.pages) == len(pages)
    for want, got, page in zip(pages, d["pages"], f.pages):
        assert (got["left"], got["top"]) == (want["left"], want["top"]) == (page.left, page.top)
        shown = "-" if got["transparentIndex"] is None else str(got["transparentIndex"])
        assert shown == want["transparent"]
        assert got["delay"] == want["delay"] * 10
    assert d["closingComment"] == f.closing == (after[-1] if after else None)
    # A comment before the first page is no closing comment.
    assert d["pages"][0]["comment"] != f.closing or f.closing is None
    text = run("info", path)
    assert text.returncode == 0
    assert (b"closing comment:" in text.stdout) == (f.closing is not None)


def test_pages_decode_as_giflib_decodes_them(run, giflib_dump, fixture, tmp_path):
    f, path = fixture
    pages, _ = giflib_view(giflib_dump, path)
    for n, (want, page) in enumerate(zip(pages, f.pages), start=1):
        assert fnv([page.rgba(i) for i in page.indices]) == want["pixels"], "page %d" % n
        # One page written as a GIF of its own keeps its index and pixels.
        one = tmp_path / ("%s-page%d.gif" % (f.name, n))
        done = run("extract", path, "--page", n, "-o", one)
        assert done.returncode == 0, done.stderr
        (got,), _ = giflib_view(giflib_dump, one)
        assert got["pixels"] == want["pixels"]
        assert got["transparent"] == want["transparent"]
        assert (got["left"], got["top"]) == (want["left"], want["top"])


def test_coalesced_frames_are_what_a_browser_shows(run, fixture, tmp_path):
    f, path = fixture
    assert coalesced(run, path, tmp_path, "c") == f.frames()


def test_optimize_keeps_every_frame_and_the_closing_comment(run, giflib_dump, fixture, tmp_path):
    f, path = fixture
    out = tmp_path / "optimized.gif"
    done = run("optimize", path, "-o", out)
    assert done.returncode == 0, done.stderr
    _, after = giflib_view(giflib_dump, out)
    assert (after[-1] if after else None) == f.closing
    assert described(run, out)["closingComment"] == f.closing
    assert coalesced(run, out, tmp_path, "o") == f.frames()


def test_unoptimize_writes_every_frame_and_the_closing_comment(run, giflib_dump, fixture,
                                                             tmp_path):
    f, path = fixture
    out = tmp_path / "unoptimized.gif"
    done = run("unoptimize", path, "-o", out)
    assert done.returncode == 0, done.stderr
    pages, after = giflib_view(giflib_dump, out)
    assert (after[-1] if after else None) == f.closing
    assert [p["pixels"] for p in pages] == [fnv(frame) for frame in f.frames()]


def test_set_edits_such_files(run, giflib_dump, fixture):
    f, path = fixture
    done = run("set", path, "--delay", 70)
    assert done.returncode == 0, done.stderr
    pages, after = giflib_view(giflib_dump, path)
    assert [p["delay"] for p in pages] == [7] * len(f.pages)
    assert [(p["left"], p["top"]) for p in pages] == [(p.left, p.top) for p in f.pages]
    assert (after[-1] if after else None) == f.closing
    assert described(run, path)["closingComment"] == f.closing


def test_a_pixel_past_the_palette_is_opaque_black(run, tmp_path):
    # Code size 2 over a table of 2: index 2 is transparent, index 3 is
    # drawn opaque black, index 0 keeps its colour.
    page = Page(0, 0, 4, 1, [0, 1, 2, 3], [RED, BLUE], transparent=2)
    f = Fixture("past", (4, 1), 1, [page], 2)
    path = tmp_path / "past.gif"
    path.write_bytes(f.data)
    assert coalesced(run, path, tmp_path, "p") == [[RED + (255,), BLUE + (255,), CLEAR,
                                                   (0, 0, 0, 255)]]


def test_the_closing_comment_is_read_set_and_removed(run, giflib_dump, tmp_path):
    f = closing_comment()
    path = tmp_path / "c.gif"
    path.write_bytes(f.data)
    done = run("comment", path, "--closing")
    assert (done.returncode, done.stdout) == (0, f.closing.encode())
    # The page's comment is the one before it.
    assert run("comment", path, "--page", 2).stdout == b"first"
    long_text = "x" * 600
    for text in ("new words", long_text, None):
        args = ("--set", text) if text is not None else ("--remove",)
        done = run("comment", path, "--closing", *args)
        assert done.returncode == 0, done.stderr
        pages, after = giflib_view(giflib_dump, path)
        # giflib_dump shows a comment's first sub-block.
        assert (after[-1] if after else None) == (text[:255] if text else None)
        assert described(run, path)["closingComment"] == text
        assert [p["pixels"] for p in pages] == [fnv([p.rgba(i) for i in p.indices])
                                                for p in f.pages]
    assert run("comment", path, "--closing").stdout == b""
    # set --no-comment without --page removes the closing comment with the
    # first page's own.
    path.write_bytes(f.data)
    done = run("set", path, "--no-comment")
    assert done.returncode == 0, done.stderr
    d = described(run, path)
    assert d["closingComment"] is None
    assert [p["comment"] for p in d["pages"]] == [None, None]
    # With --page it is left alone.
    path.write_bytes(f.data)
    assert run("set", path, "--page", 1, "--no-comment").returncode == 0
    assert described(run, path)["closingComment"] == f.closing
    for bad in (("--set", "x"), ("--remove",), ("--closing", "--page", "1")):
        assert run("comment", path, *bad).returncode == 2


def test_closing_comments_of_the_corpus_are_the_ones_giflib_reads(run, giflib_dump, corpus,
                                                                  tmp_path):
    compared = 0
    for path in sorted(corpus.rglob("*.gif")):
        if path.stat().st_size > 1 << 21 or "crashers" in path.parts:
            continue
        text = giflib_dump(path)
        done = run("info", "--json", path)
        if text is None or done.returncode != 0:
            continue
        _, after = giflib_view(giflib_dump, path)
        closing = json.loads(done.stdout)["closingComment"]
        # giflib_dump shows each comment's first sub-block; empty ones not at all.
        if after and after[-1]:
            assert closing is not None and closing.startswith(after[-1]), path
        else:
            assert closing is None, path
        compared += 1
    assert compared > 0
    fire = corpus / "giflib" / "pic" / "fire.gif"
    if fire.exists():
        d = described(run, fire)
        assert d["closingComment"]
        assert d["closingComment"] not in [p["comment"] for p in d["pages"]]
        for command in ("optimize", "unoptimize"):
            out = tmp_path / (command + ".gif")
            assert run(command, fire, "-o", out).returncode == 0
            assert described(run, out)["closingComment"] == d["closingComment"]
