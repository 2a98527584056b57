"""Tests of the Python module: read() against Pillow's indices and palette
over the corpus, frames() against the conformance suite's expected frames
and against Pillow, the round trip through write(), info() against the
tool's JSON, edits and comments, and errors as pellgif.Error."""

import configparser
import json
import os
import pathlib
import subprocess
import sys
import warnings

import pytest

np = pytest.importorskip("numpy")
pellgif = pytest.importorskip("pellgif")
Image = pytest.importorskip("PIL.Image")
ImageSequence = pytest.importorskip("PIL.ImageSequence")

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("PELLGIF_SOURCE_DIR", HERE.parent.parent))
CORPUS = pathlib.Path(os.environ.get("PELLGIF_CORPUS", SOURCE.parent / "shared" / "corpus"))
SUITE = CORPUS / "gif-test-suite"

needs_corpus = pytest.mark.skipif(not CORPUS.is_dir(), reason="no corpus at %s" % CORPUS)


def corpus_files():
    """The corpus GIFs that are meant to decode (not the crashers)."""
    if not CORPUS.is_dir():
        return []
    return sorted(p for p in CORPUS.rglob("*.gif") if "crashers" not in p.parts)


def pillow_frames(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with Image.open(path) as image:
            return [np.asarray(frame.convert("RGBA")) for frame in ImageSequence.Iterator(image)]


def clear_transparent(rgba):
    """Transparent pixels compare equal whatever colour they carry."""
    return np.where(rgba[..., 3:] == 0, 0, rgba)


@needs_corpus
def test_read_matches_pillow_indices_and_palette():
    compared = 0
    for path in corpus_files():
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                image = Image.open(path)
                image.load()
        except Exception:
            continue  # Pillow refuses it; nothing to compare
        if image.mode not in ("P", "L"):
            continue
        indices, palette, meta = pellgif.read(path)
        assert indices.dtype == np.uint8 and palette.dtype == np.uint8
        assert indices.shape == (meta["height"], meta["width"]), path
        # Pillow puts the first page on the screen; compare its rectangle.
        theirs = np.asarray(image)[meta["top"]:meta["top"] + meta["height"],
                                   meta["left"]:meta["left"] + meta["width"]]
        assert theirs.shape == indices.shape, path
        assert np.array_equal(theirs, indices), "%s: indices differ" % path
        if image.mode == "P":
            their_palette = np.array(image.getpalette(), np.uint8).reshape(-1, 3)
            used = np.unique(indices)
            used = used[used < len(palette)]
            assert np.array_equal(their_palette[used], palette[used]), "%s: palette differs" % path
        compared += 1
    assert compared > 100


def suite_cases():
    """(name, gif, expected frames) of the conformance suite where each
    expected frame is one page: the suite merges pages without a delay into
    one frame, which a page-by-page reader does not."""
    if not SUITE.is_dir():
        return []
    cases = []
    for conf in sorted(SUITE.glob("*.conf")):
        parser = configparser.ConfigParser()
        parser.read(conf)
        config = parser["config"]
        names = [n.strip() for n in config["frames"].split(",") if n.strip()]
        width, height = int(config["width"]), int(config["height"])
        gif = SUITE / config["input"]
        if not names:
            continue
        try:
            pages = pellgif.info(gif)["pageCount"]
        except pellgif.Error:
            continue
        if pages != len(names):
            continue
        expected = []
        for name in names:
            pixels = parser[name].get("pixels")
            expected.append(np.fromfile(SUITE / pixels, np.uint8).reshape(height, width, 4)
                            if pixels else None)
        cases.append((gif.name, gif, expected))
    return cases


# Files where Pillow's frames are not the suite's expected frames: Pillow
# paints the screen outside the first page, and the area a page disposes
# of, with the opaque background colour where a browser leaves it
# transparent, and leaves pixels the image data does not reach in the
# background colour too.
PILLOW_WRONG = {
    "dispose-restore-background.gif",
    "image-inside-bg.gif",
    "image-outside-bg.gif",
    "image-overlap-bg.gif",
    "missing-pixels.gif",
    "transparent.gif",
}


@pytest.mark.skipif(not SUITE.is_dir(), reason="no conformance suite")
def test_frames_match_suite_and_pillow_where_pillow_is_right():
    cases = suite_cases()
    assert len(cases) > 50
    pillow_wrong = set()
    for name, gif, expected in cases:
        ours = [rgba for rgba, _ in pellgif.frames(gif)]
        assert len(ours) == len(expected), name
        for number, (got, want) in enumerate(zip(ours, expected), 1):
            if want is not None:
                assert got.shape == want.shape and np.array_equal(got, want), \
                    "%s frame %d differs from the suite's" % (name, number)
        theirs = pillow_frames(gif)
        if len(theirs) != len(expected) or any(
                w is not None and not np.array_equal(t, w) for t, w in zip(theirs, expected)):
            pillow_wrong.add(name)
    assert pillow_wrong == PILLOW_WRONG


# Corpus files (beyond the suite) where Pillow composes otherwise: it
# grows the screen to hold pages that reach past it, and paints the
# screen's background colour where a browser leaves the screen transparent.
PILLOW_GROWS_SCREEN = {
    "oob.gif", "issue_1455_oversized.gif", "frame-out-of-bounds.gif",
}
PILLOW_PAINTS_BACKGROUND = {
    "border_touching_layers.gif", "issue_1455_undersized.gif", "dispose_bgnd.gif",
    "dispose_bgnd_rgba.gif", "background-color.gif", "metadata-empty.gif", "metadata-full.gif",
    "multiple-loop-counts.gif", "small-frame-interlaced.gif",
}


@needs_corpus
def test_frames_match_pillow_over_the_corpus():
    compared = 0
    differs = set()
    for path in corpus_files():
        if SUITE in path.parents:
            continue
        try:
            theirs = pillow_frames(path)
        except Exception:
            continue
        try:
            ours = list(pellgif.frames(path))
        except pellgif.Error:
            continue  # refused as broken (cut short, bad data); see test_errors
        assert len(ours) == len(theirs), path
        for (rgba, meta), their in zip(ours, theirs):
            assert rgba.dtype == np.uint8 and rgba.ndim == 3 and rgba.shape[2] == 4
            if rgba.shape != their.shape or not np.array_equal(clear_transparent(rgba),
                                                               clear_transparent(their)):
                differs.add(path.name)
        compared += 1
    assert compared > 80
    assert differs == PILLOW_GROWS_SCREEN | PILLOW_PAINTS_BACKGROUND


def test_frames_of_pages_by_themselves(tmp_path):
    # A 4x2 screen with a 2x1 page at 2,1: coalesced, it lies on the
    # screen; without coalescing it is its own size.
    path = tmp_path / "two.gif"
    base = np.zeros((2, 4, 4), np.uint8)
    base[..., 0] = 200
    base[..., 3] = 255
    small = (np.array([[1, 0]], np.uint8), np.array([[0, 0, 0], [0, 0, 255]], np.uint8),
             {"left": 2, "top": 1})
    pellgif.write(path, [base, small])
    frames = list(pellgif.frames(path))
    assert [f.shape for f, _ in frames] == [(2, 4, 4), (2, 4, 4)]
    assert frames[1][0][1, 2].tolist() == [0, 0, 255, 255]
    assert frames[1][0][1, 3].tolist() == [0, 0, 0, 255]
    assert frames[1][0][0, 0].tolist() == [200, 0, 0, 255]
    pages = list(pellgif.frames(path, coalesce=False))
    assert pages[1][0].shape == (1, 2, 4)
    assert pages[1][1]["left"] == 2 and pages[1][1]["top"] == 1


def test_write_round_trip(tmp_path):
    rng = np.random.default_rng(7)
    # Exact: 5 colours and a transparent pixel.
    colours = np.array([[255, 0, 0], [0, 255, 0], [0, 0, 255], [9, 9, 9], [250, 250, 250]],
                       np.uint8)
    exact = np.concatenate([colours[rng.integers(0, 5, (12, 10))],
                            np.full((12, 10, 1), 255, np.uint8)], axis=2)
    exact[0, 0] = [0, 0, 0, 0]
    # Needs quantising: a smooth ramp of 60x60 colours.
    y, x = np.mgrid[0:60, 0:60]
    ramp = np.stack([x * 4, y * 4, (x + y) * 2, np.full_like(x, 255)], axis=2).astype(np.uint8)
    indexed = (rng.integers(0, 4, (3, 5)).astype(np.uint8),
               np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]], np.uint8))
    path = tmp_path / "out.gif"
    pellgif.write(path, [exact, ramp, indexed], delay=[100, 250, 30], loop=0,
                  comment="h\u00e9llo")

    info = pellgif.info(path)
    assert info["pageCount"] == 3
    assert info["loopCount"] == 0
    assert info["screen"] == {"width": 60, "height": 60}
    assert [p["delay"] for p in info["pages"]] == [100, 250, 30]
    assert pellgif.comment(path) == "h\u00e9llo"

    frames = [rgba for rgba, _ in pellgif.frames(path, coalesce=False)]
    assert np.array_equal(frames[0], np.where(exact[..., 3:] == 0, 0, exact))
    assert frames[1][..., 3].min() == 255
    assert np.abs(frames[1].astype(int) - ramp.astype(int)).max() <= 40
    indices, palette, meta = pellgif.read(path, page=3)
    assert np.array_equal(indices, indexed[0])
    assert np.array_equal(palette[:4], indexed[1])
    assert meta["delay"] == 30 and meta["transparentIndex"] is None

    # What read() gives, written again, is the same page.
    again = tmp_path / "again.gif"
    pellgif.write(os.fsencode(again), [pellgif.read(path, 1)])
    assert np.array_equal(pellgif.read(again)[0], pellgif.read(path, 1)[0])
    assert pellgif.read(again)[2]["transparentIndex"] == pellgif.read(path, 1)[2]["transparentIndex"]


def test_info_has_the_tool_json(tmp_path):
    tool = pathlib.Path(os.environ.get("PELLGIF_TOOL", ""))
    if not tool.is_file():
        pytest.skip("no pellgif tool (PELLGIF_TOOL)")
    files = [p for p in corpus_files() if p.name in (
        "fire.gif", "multiple_comments.gif", "invalid-utf8-comment.gif", "plain-text.gif",
        "welcome2.gif")]
    if not files:
        path = tmp_path / "one.gif"
        pellgif.write(path, [np.zeros((2, 2, 4), np.uint8)], comment=b"\xff ok")
        files = [path]
    for path in files:
        out = subprocess.run([str(tool), "info", "--json", str(path)], check=True,
                             capture_output=True).stdout
        assert pellgif.info(str(path)) == json.loads(out), path


def test_edits_and_comments(tmp_path):
    path = tmp_path / "edit.gif"
    frames = [np.full((2, 2, 4), (v, 0, 0, 255), np.uint8) for v in (10, 20, 30)]
    pellgif.write(str(path), frames, comment=b"\x01\xffraw")
    assert pellgif.comment(path) == "\x01\xffraw"
    assert pellgif.comment(path, page=3) == "\x01\xffraw"
    pellgif.delete_page(path, 2)
    assert [int(f[0, 0, 0]) for f, _ in pellgif.frames(path)] == [10, 30]
    with pytest.raises(pellgif.Error) as raised:
        pellgif.delete_page(path, 3)
    assert raised.value.status == -310


# Run in a child process: opening a named pipe blocks until a writer
# opens it too. Each call waits in the library in another thread, while
# the main thread opens the writing end (without blocking) for as long as
# that call runs; it gets to run only if the call let go of the GIL. Held,
# the call waits for a writer that never comes and the child never ends.
GIL_CHECK = """
import errno, os, sys, threading, time
import pellgif
calls = [pellgif.info, lambda path: list(pellgif.frames(path)), pellgif.read, pellgif.imread,
         lambda path: pellgif.optimize(path, path + ".out"), pellgif.sheet]
for number, call in enumerate(calls):
    pipe = os.path.join(sys.argv[1], "pipe%d.gif" % number)
    os.mkfifo(pipe)
    outcome = []
    def run():
        try:
            outcome.append(call(pipe))
        except pellgif.Error as error:
            outcome.append(error.status)
    thread = threading.Thread(target=run)
    thread.start()
    while thread.is_alive():
        try:
            writer = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:  # no reader yet
                raise
        else:
            os.write(writer, b"GIF89a")
            os.close(writer)
        time.sleep(0.001)
    thread.join()
    print(outcome[0])
"""


def test_the_gil_is_released_while_the_library_works(tmp_path):
    try:
        child = subprocess.run([sys.executable, "-c", GIL_CHECK, str(tmp_path)], timeout=60,
                               capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        pytest.fail("a call held the GIL while it waited in the library")
    assert child.returncode == 0, child.stderr
    # Six bytes are no GIF: each call fails cleanly once it has read them.
    statuses = [int(word) for word in child.stdout.split()]
    assert len(statuses) == 6 and all(status < 0 for status in statuses), child.stdout


def test_frames_fail_at_the_page_that_fails(tmp_path):
    # Two 2x2 pages; the second one's minimum code size (12) is past what
    # its data can hold, so it fails when it is read, after the first frame.
    screen = bytes.fromhex("02000200800000" "000000ffffff")
    page = bytes.fromhex("2c000000000200020000")
    data = bytes.fromhex("02845100")  # sub-blocks after the minimum code size
    path = tmp_path / "second-broken.gif"
    path.write_bytes(b"GIF89a" + screen + page + b"\x02" + data + page + b"\x0c" + data + b";")
    frames = pellgif.frames(path)
    rgba, meta = next(frames)
    assert meta["page"] == 1 and rgba.shape == (2, 2, 4)
    for step in (lambda: next(frames), lambda: list(pellgif.frames(path))):
        with pytest.raises(pellgif.Error) as raised:
            step()
        assert raised.value.status == -7 and "page 2" in raised.value.message


def test_errors(tmp_path):
    missing = tmp_path / "missing.gif"
    not_gif = tmp_path / "not.gif"
    not_gif.write_bytes(b"PNG 1234567890")
    good = tmp_path / "good.gif"
    # A stored page of 4x4 pixels, as given.
    pellgif.write(good, [(np.zeros((4, 4), np.uint8), np.zeros((1, 3), np.uint8))])
    cut = tmp_path / "cut.gif"
    cut.write_bytes(good.read_bytes()[:20])
    cases = [
        (lambda: pellgif.info(missing), -10),
        (lambda: pellgif.read(missing), -10),
        (lambda: list(pellgif.frames(missing)), -10),
        (lambda: pellgif.info(not_gif), -9),
        (lambda: pellgif.read(good, page=2), -310),
        (lambda: pellgif.read(cut), -7),
        (lambda: pellgif.read(good, max_pixels=15), pellgif.TOO_LARGE),
        (lambda: list(pellgif.frames(good, max_pixels=15)), pellgif.TOO_LARGE),
        (lambda: pellgif.write(tmp_path / "no" / "dir.gif", [np.zeros((1, 1, 4), np.uint8)]), -14),
    ]
    for call, status in cases:
        with pytest.raises(pellgif.Error) as raised:
            call()
        assert raised.value.status == status
        assert raised.value.status_name in raised.value.message
        assert isinstance(raised.value, Exception)
    bad_arguments = [
        (lambda: pellgif.write(good, []), ValueError),
        (lambda: pellgif.write(good, [np.zeros((2, 2), np.uint8)]), ValueError),
        (lambda: pellgif.write(good, [np.zeros((2, 2, 4), np.float32)]), TypeError),
        (lambda: pellgif.write(good, [(np.zeros((2, 2), np.uint8), np.zeros((300, 3), np.uint8))]),
         ValueError),
        (lambda: pellgif.write(good, [np.zeros((2, 2, 4), np.uint8)], delay=[1, 2]), ValueError),
        (lambda: pellgif.read(good, page="1"), TypeError),
        (lambda: pellgif.read(good, max_pixels=-1), ValueError),
    ]
    before = good.read_bytes()
    for call, kind in bad_arguments:
        with pytest.raises(kind):
            call()
    assert good.read_bytes() == before
    # An Error can be made and raised by Python code too.
    error = pellgif.Error(-7, "cut short")
    assert (error.status, error.message, str(error)) == (-7, "cut short", "cut short")
