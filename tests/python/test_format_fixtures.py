"""read(), frames() and info() on files whose reading once went wrong: a
transparent index at or beyond the palette, a page at x = 40000, a comment
after the last page (the fixtures the tool's tests use), checked against
what the fixtures hold and against Pillow's frames of the same bytes."""

import os
import pathlib
import sys
import warnings

import pytest

np = pytest.importorskip("numpy")
pellgif = pytest.importorskip("pellgif")
Image = pytest.importorskip("PIL.Image")
ImageSequence = pytest.importorskip("PIL.ImageSequence")

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("PELLGIF_SOURCE_DIR", HERE.parent.parent))
sys.path.insert(0, str(SOURCE / "tests" / "tool"))
import format_fixtures  # noqa: E402


@pytest.fixture(params=format_fixtures.FIXTURES, ids=lambda f: f.__name__)
def fixture(request, tmp_path):
    f = request.param()
    path = tmp_path / (f.name + ".gif")
    path.write_bytes(f.data)
    return f, str(path)


def as_array(frame, screen):
    return np.array(frame, dtype=np.uint8).reshape(screen[1], screen[0], 4)


def test_read_gives_the_indices_position_and_transparent_index_of_the_file(fixture):
    f, path = fixture
    for n, page in enumerate(f.pages, start=1):
        indices, palette, meta = pellgif.read(path, n)
        assert indices.shape == (page.height, page.width)
        assert indices.flatten().tolist() == page.indices
        assert (meta["left"], meta["top"]) == (page.left, page.top)
        assert meta["transparentIndex"] == page.transparent
        assert [tuple(c) for c in palette[:len(page.palette)]] == page.palette


def test_frames_are_what_the_fixture_and_pillow_show(fixture):
    f, path = fixture
    want = [as_array(frame, f.screen) for frame in f.frames()]
    got = [rgba for rgba, _ in pellgif.frames(path)]
    assert len(got) == len(want)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with Image.open(path) as image:
            pillow = [np.asarray(frame.convert("RGBA")) for frame in ImageSequence.Iterator(image)]
    for n, (ours, model, peer) in enumerate(zip(got, want, pillow), start=1):
        assert np.array_equal(ours, model), "frame %d" % n
        # Where a page drew: Pillow fills what no page drew with the
        # background colour, browsers leave it clear.
        drawn = ours[..., 3] != 0
        assert np.array_equal(ours[drawn], peer[drawn]), "frame %d against Pillow" % n
    # Each page by itself, on its own rectangle.
    for n, (rgba, meta) in enumerate(pellgif.frames(path, coalesce=False), start=1):
        page = f.pages[n - 1]
        assert (meta["left"], meta["top"]) == (page.left, page.top)
        assert [tuple(p) for p in rgba.reshape(-1, 4)] == [page.rgba(i) for i in page.indices]


def test_info_gives_the_closing_comment(fixture):
    f, path = fixture
    d = pellgif.info(path)
    keys = list(d)
    assert keys.index("closingComment") == keys.index("pageCount") + 1
    assert d["closingComment"] == f.closing
    assert [p["left"] for p in d["pages"]] == [p.left for p in f.pages]
    assert [p["transparentIndex"] for p in d["pages"]] == [p.transparent for p in f.pages]
