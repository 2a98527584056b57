"""imread, imwrite and immeta as imageio users call them, from every kind
of source and to every kind of destination: against the conformance
suite's expected frames and Pillow's, and through write() and back."""

import configparser
import io
import os
import pathlib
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

# Every kind of source, each made from the file at `path`.
SOURCES = {
    "str": lambda path: str(path),
    "bytes path": lambda path: os.fsencode(path),
    "PathLike": lambda path: pathlib.Path(path),
    "bytes": lambda path: pathlib.Path(path).read_bytes(),
    "bytearray": lambda path: bytearray(pathlib.Path(path).read_bytes()),
    "memoryview": lambda path: memoryview(pathlib.Path(path).read_bytes()),
    "BytesIO": lambda path: io.BytesIO(pathlib.Path(path).read_bytes()),
    "open file": lambda path: open(path, "rb"),
}


def pillow_frames(source):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with Image.open(source) as image:
            return [np.asarray(f.convert("RGBA")) for f in ImageSequence.Iterator(image)]


def suite_animations():
    """(name, gif, frames [N, H, W, 4], delays) of the suite's files where
    each expected frame is one page and every frame has its pixels."""
    if not SUITE.is_dir():
        return []
    cases = []
    for conf in sorted(SUITE.glob("*.conf")):
        parser = configparser.ConfigParser()
        parser.read(conf)
        config = parser["config"]
        names = [n.strip() for n in config["frames"].split(",") if n.strip()]
        if not names or not all(parser[n].get("pixels") for n in names):
            continue
        gif = SUITE / config["input"]
        try:
            if pellgif.info(gif)["pageCount"] != len(names):
                continue
        except pellgif.Error:
            continue
        shape = (int(config["height"]), int(config["width"]), 4)
        frames = np.stack([np.fromfile(SUITE / parser[n]["pixels"], np.uint8).reshape(shape)
                           for n in names])
        delays = [int(parser[n].get("delay", "0")) * 10 for n in names]
        cases.append((gif.name, gif, frames, delays))
    return cases


@pytest.mark.skipif(not SUITE.is_dir(), reason="no conformance suite")
@pytest.mark.parametrize("kind", ["str", "bytes", "BytesIO"])
def test_imread_gives_the_suites_frames(kind):
    cases = suite_animations()
    assert len(cases) > 40
    for name, gif, expected, delays in cases:
        got = pellgif.imread(SOURCES[kind](gif))
        assert got.dtype == np.uint8 and got.shape == expected.shape, name
        assert np.array_equal(got, expected), name
        last = pellgif.imread(SOURCES[kind](gif), index=-1)
        assert np.array_equal(last, expected[-1]), name
        meta = pellgif.immeta(SOURCES[kind](gif), index=len(delays) - 1)
        assert meta["n_images"] == len(delays) and meta["shape"] == expected.shape[1:], name


@pytest.fixture
def animation(tmp_path):
    """Three 5x4 frames: opaque, one with a transparent pixel, opaque again;
    delays that the file rounds."""
    rng = np.random.default_rng(3)
    colours = np.array([[255, 0, 0, 255], [0, 255, 0, 255], [0, 0, 255, 255], [9, 9, 9, 255]],
                       np.uint8)
    frames = colours[rng.integers(0, 4, (3, 4, 5))]
    frames[1, 0, 0] = 0
    path = tmp_path / "anim.gif"
    pellgif.imwrite(path, frames, duration=[15, 5, 104], loop=3, comment="made here")
    return path, frames


@pytest.mark.parametrize("kind", sorted(SOURCES))
def test_every_source_reads_the_same(animation, kind):
    path, frames = animation
    source = SOURCES[kind](path)
    try:
        got = pellgif.imread(source)
    finally:
        if hasattr(source, "close"):
            source.close()
    assert np.array_equal(got, frames)
    for call in (pellgif.info, pellgif.immeta, pellgif.comment,
                 lambda s: [m for _, m in pellgif.frames(s)], lambda s: pellgif.read(s, 2)[2]):
        assert call(SOURCES[kind](path)) is not None


def test_imwrite_then_imread_gives_the_frames_back_with_their_meta(animation):
    path, frames = animation
    assert np.array_equal(pellgif.imread(path), frames)
    assert np.array_equal(pellgif.imread(path, index=1), frames[1])
    assert np.array_equal(pellgif.imread(path, index=...), frames)
    theirs = np.stack(pillow_frames(path))
    # Pillow clears a disposed rectangle to the background colour, where a
    # browser leaves it transparent: compare the opaque pixels.
    opaque = frames[..., 3] == 255
    assert np.array_equal(theirs[opaque], frames[opaque])
    meta = pellgif.immeta(path)
    assert (meta["duration"], meta["loop"], meta["comment"], meta["n_images"]) == \
        (20, 3, "made here", 3)
    assert [pellgif.immeta(path, i)["duration"] for i in range(3)] == [20, 10, 100]
    assert meta["shape"] == (4, 5, 4) and meta["version"] == "GIF89a"
    with pytest.raises(IndexError):
        pellgif.imread(path, index=3)
    with pytest.raises(IndexError):
        pellgif.immeta(path, index=-4)


@pytest.mark.parametrize("kind", ["path", "BytesIO", "open file"])
def test_every_destination_gets_the_same_bytes(tmp_path, animation, kind):
    _, frames = animation
    reference = tmp_path / "reference.gif"
    pellgif.imwrite(reference, frames, duration=50)
    if kind == "path":
        target = tmp_path / "out.gif"
        pellgif.imwrite(target, frames, duration=50)
        data = target.read_bytes()
    elif kind == "BytesIO":
        out = io.BytesIO(b"head")
        out.seek(4)
        pellgif.imwrite(out, frames, duration=50)
        assert out.getvalue()[:4] == b"head"
        data = out.getvalue()[4:]
    else:
        with open(tmp_path / "out.gif", "wb") as out:
            pellgif.imwrite(out, frames, duration=50)
        data = (tmp_path / "out.gif").read_bytes()
    assert data == reference.read_bytes()


def test_a_file_like_source_is_read_from_where_it_stands(animation):
    path, frames = animation
    stream = io.BytesIO(b"skip" + path.read_bytes())
    stream.seek(4)
    assert np.array_equal(pellgif.imread(stream), frames)


def test_private_files_of_bytes_sources_do_not_stay(animation, tmp_path):
    path, _ = animation
    data = path.read_bytes()
    fds = set(os.listdir("/proc/self/fd"))
    pellgif.imread(data)
    pellgif.info(io.BytesIO(data))
    with pytest.raises(pellgif.Error):
        pellgif.imread(data[:30])
    iterator = pellgif.frames(data)
    next(iterator)
    iterator.close()
    with pellgif.frames(data) as more:
        next(more)
    del iterator, more
    assert set(os.listdir("/proc/self/fd")) == fds


@pytest.mark.parametrize("given,stored", [(0, 0), (4, 0), (5, 10), (15, 20), (14.9, 10),
                                          (104, 100), (655350, 655350)])
def test_delays_are_rounded_to_the_nearest_10_ms(tmp_path, given, stored):
    path = tmp_path / "d.gif"
    pellgif.write(path, [np.zeros((1, 1, 4), np.uint8)], delay=given)
    assert pellgif.info(path)["pages"][0]["delay"] == stored


@pytest.mark.parametrize("delay", [-1, -0.4, [10, -5]])
def test_negative_delays_are_refused(tmp_path, delay):
    path = tmp_path / "d.gif"
    with pytest.raises(ValueError, match="delay"):
        pellgif.write(path, [np.zeros((1, 1, 4), np.uint8)] * 2, delay=delay)
    assert not path.exists()


def test_disposal_per_frame_and_pairs_from_frames(tmp_path, animation):
    path, frames = animation
    out = tmp_path / "disposed.gif"
    pellgif.write(out, list(frames), disposal=[1, 3, 0])
    assert [p["disposal"] for p in pellgif.info(out)["pages"]] == [1, 3, 0]
    # (rgba, meta) pairs as frames() gives them, written again: the same
    # frames and delays.
    again = tmp_path / "again.gif"
    pellgif.write(again, list(pellgif.frames(path)))
    assert np.array_equal(pellgif.imread(again), frames)
    assert [p["delay"] for p in pellgif.info(again)["pages"]] == [20, 10, 100]
    pages = tmp_path / "pages.gif"
    pellgif.write(pages, list(pellgif.frames(path, coalesce=False)))
    assert np.array_equal(pellgif.imread(pages), frames)
