"""optimize() and transform() from Python, from and to every kind of
source, checked by what imread gives back; resize() and quantize() of
arrays."""

import io
import os
import pathlib

import pytest

np = pytest.importorskip("numpy")
pellgif = pytest.importorskip("pellgif")

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("PELLGIF_SOURCE_DIR", HERE.parent.parent))
CORPUS = pathlib.Path(os.environ.get("PELLGIF_CORPUS", SOURCE.parent / "shared" / "corpus"))


@pytest.fixture
def animation(tmp_path):
    """Five 24x16 frames over a still background, written as whole pages
    (no optimization), and their frames."""
    rng = np.random.default_rng(5)
    background = np.concatenate([rng.integers(0, 4, (16, 24, 3)) * 60,
                                 np.full((16, 24, 1), 255)], axis=2).astype(np.uint8)
    frames = np.stack([background] * 5)
    for n in range(5):
        frames[n, 4:8, 3 * n:3 * n + 4] = (255, 255, 0, 255)
    path = tmp_path / "anim.gif"
    indexed = []
    for frame in frames:
        colours, inverse = np.unique(frame.reshape(-1, 4), axis=0, return_inverse=True)
        indexed.append((inverse.reshape(16, 24).astype(np.uint8), colours[:, :3], {"delay": 80}))
    pellgif.write(path, indexed, loop=0)
    return path, frames


@pytest.mark.parametrize("src_kind,dst_kind", [("path", "path"), ("bytes", "BytesIO"),
                                               ("BytesIO", "path")])
def test_optimize_keeps_the_frames_in_fewer_bytes(tmp_path, animation, src_kind, dst_kind):
    path, frames = animation
    src = {"path": path, "bytes": path.read_bytes(),
           "BytesIO": io.BytesIO(path.read_bytes())}[src_kind]
    dst = tmp_path / "small.gif" if dst_kind == "path" else io.BytesIO()
    pellgif.optimize(src, dst, level=2, threads=2)
    data = dst.read_bytes() if dst_kind == "path" else dst.getvalue()
    assert len(data) < path.stat().st_size
    assert np.array_equal(pellgif.imread(data), frames)
    assert [p["delay"] for p in pellgif.info(data)["pages"]] == [80] * 5
    assert pellgif.info(data)["loopCount"] == 0


def test_optimize_refuses_bad_arguments_and_keeps_the_input(tmp_path, animation):
    path, _ = animation
    before = path.read_bytes()
    for call, kind in ((lambda: pellgif.optimize(path, tmp_path / "o.gif", level=4), ValueError),
                       (lambda: pellgif.optimize(path, path), pellgif.Error),
                       (lambda: pellgif.optimize(tmp_path / "none.gif", tmp_path / "o.gif"),
                        FileNotFoundError),
                       (lambda: pellgif.transform(path, tmp_path / "o.gif", crop=(0, 0, 99, 9)),
                        pellgif.Error)):
        with pytest.raises(kind):
            call()
    assert path.read_bytes() == before


# (transform's arguments, what it does to the frames and to the delays)
TRANSFORMS = [
    ({"reverse": True}, lambda f: f[::-1], [80] * 5),
    ({"frames": [1, 3]}, lambda f: f[[0, 2]], [80] * 2),
    ({"crop": (2, 3, 10, 6)}, lambda f: f[:, 3:9, 2:12], [80] * 5),
    ({"speed": 2.0}, lambda f: f, [40] * 5),
]


@pytest.mark.parametrize("options,frames_of,delays", TRANSFORMS,
                         ids=["reverse", "frames", "crop", "speed"])
def test_transform(tmp_path, animation, options, frames_of, delays):
    path, frames = animation
    out = io.BytesIO()
    pellgif.transform(path, out, **options)
    assert np.array_equal(pellgif.imread(out.getvalue()), frames_of(frames))
    assert [p["delay"] for p in pellgif.info(out.getvalue())["pages"]] == delays


def test_transform_resizes_and_reduces_colours(tmp_path, animation):
    path, frames = animation
    out = tmp_path / "small.gif"
    pellgif.transform(path, out, width=12, colors=4)
    got = pellgif.imread(out)
    assert got.shape == (5, 8, 12, 4)
    assert len(np.unique(got[0].reshape(-1, 4), axis=0)) <= 4


def test_resize_and_quantize_arrays(animation):
    _, frames = animation
    half = pellgif.resize(frames[0], 12)
    assert half.shape == (8, 12, 4) and half.dtype == np.uint8
    assert pellgif.resize(frames[0], height=32).shape == (32, 48, 4)
    indices, palette, transparent = pellgif.quantize(frames[0])
    assert transparent is None and len(palette) <= 256
    assert np.array_equal(palette[indices], frames[0][..., :3])  # few colours: exact
    rgba = frames[0].copy()
    rgba[0, 0, 3] = 0
    indices, palette, transparent = pellgif.quantize(rgba, colors=3, dither=True)
    assert transparent is not None and indices[0, 0] == transparent and len(palette) <= 3
    with pytest.raises(ValueError):
        pellgif.quantize(rgba, colors=1)
    with pytest.raises(ValueError):
        pellgif.resize(rgba, filter="nearest")


def test_reading_on_threads_gives_the_same_frames(animation):
    path, frames = animation
    assert np.array_equal(pellgif.imread(path, threads=1), frames)
    if not pellgif.features["read_threads"]:
        with pytest.raises(ValueError, match="one thread"):
            pellgif.imread(path, threads=3)
        return
    for threads in (0, 3):
        assert np.array_equal(pellgif.imread(path, threads=threads), frames)
        assert np.array_equal(np.stack([f for f, _ in pellgif.frames(path, threads=threads)]),
                              frames)


def test_lossy_optimize_stays_near_the_frames(tmp_path, animation):
    path, frames = animation
    out = tmp_path / "lossy.gif"
    if not pellgif.features["lossy"]:
        with pytest.raises(ValueError, match="losslessly"):
            pellgif.optimize(path, out, lossy=80)
        assert not out.exists()
        return
    pellgif.optimize(path, out, lossy=80)
    got = pellgif.imread(out).astype(int)
    assert got.shape == frames.shape
    assert np.array_equal(got[..., 3], frames[..., 3])
    assert np.sqrt(((got[..., :3] - frames[..., :3]) ** 2).sum(axis=3)).max() <= 80 / 4 + 1


def _lzw_data_bytes(data, page):
    """The offsets of page `page`'s LZW bytes (sub-block lengths left out)."""
    at = 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 0)
    met = 0
    while data[at] != 0x3B:
        kind = data[at]
        if kind == 0x21:
            at += 2
        else:
            flags = data[at + 9]
            at += 10 + (3 << ((flags & 7) + 1) if flags & 0x80 else 0) + 1  # and the code size
            met += 1
        offsets = []
        while data[at]:
            offsets.extend(range(at + 1, at + 1 + data[at]))
            at += 1 + data[at]
        at += 1
        if kind == 0x2C and met == page:
            return offsets
    raise AssertionError("no page %d" % page)


def test_imread_on_threads_of_a_large_and_a_damaged_file(tmp_path):
    """Frames enough for the decoding threads and an array of several
    megabytes; then the same file with bytes spoiled in its later pages:
    the same frames, or the same error, for any number of threads."""
    rng = np.random.default_rng(11)
    palette = rng.integers(0, 256, (256, 3)).astype(np.uint8)
    pages = [(rng.integers(0, 256, (200, 240)).astype(np.uint8), palette, {"delay": 40})
             for _ in range(36)]
    path = tmp_path / "large.gif"
    pellgif.write(path, pages, loop=0)
    alone = pellgif.imread(path, threads=1)
    assert alone.shape == (36, 200, 240, 4)
    assert np.array_equal(alone[7, :, :, :3], palette[pages[7][0]])
    for threads in (None, 0, 3):
        assert np.array_equal(pellgif.imread(path, threads=threads), alone)
    data = bytearray(path.read_bytes())
    for at in _lzw_data_bytes(data, page=30)[10:200]:
        data[at] = 0xFF
    spoiled = tmp_path / "spoiled.gif"
    spoiled.write_bytes(bytes(data))

    def outcome(threads):
        try:
            return ("frames", pellgif.imread(spoiled, threads=threads).tobytes())
        except pellgif.Error as error:
            return ("error", error.status, str(error))

    expected = outcome(1)
    assert expected != ("frames", alone.tobytes())
    for threads in (0, 3):
        assert outcome(threads) == expected
