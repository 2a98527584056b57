"""sheet(): the contact sheet as an array, the same pixels the tool's
`pellgif sheet` writes as a PNG for the same file, and failures raised as
the package's errors."""

import os
import pathlib
import subprocess

import pytest

np = pytest.importorskip("numpy")
pellgif = pytest.importorskip("pellgif")

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("PELLGIF_SOURCE_DIR", HERE.parent.parent))
CORPUS = pathlib.Path(os.environ.get("PELLGIF_CORPUS", SOURCE.parent / "shared" / "corpus"))


@pytest.fixture
def animation(tmp_path):
    """Seven 40x24 frames, a square moving over stripes, with a hole of
    transparent pixels in the last ones (so the checkerboard shows)."""
    frames = np.zeros((7, 24, 40, 4), np.uint8)
    frames[..., 3] = 255
    frames[:, :, ::4, :3] = (200, 30, 30)
    for n in range(7):
        frames[n, 6:14, 4 * n:4 * n + 8, :3] = (20, 180, 240)
    frames[4:, 16:22, 2:20] = 0
    path = tmp_path / "moving.gif"
    pellgif.write(path, frames, delay=70, loop=0)
    return path


def tool_sheet(tmp_path, gif, *options):
    from PIL import Image

    tool = pathlib.Path(os.environ.get("PELLGIF_TOOL", ""))
    if not tool.is_file():
        pytest.skip("no pellgif tool (PELLGIF_TOOL)")
    out = tmp_path / "sheet.png"
    subprocess.run([str(tool), "sheet", str(gif), "-o", str(out), *options], check=True,
                   capture_output=True)
    with Image.open(out) as image:
        return np.asarray(image.convert("RGBA"))


@pytest.mark.parametrize("kwargs,options", [
    ({}, ()),
    ({"columns": 3}, ("--columns", "3")),
    ({"scale": 2.5, "threads": 2}, ("--scale", "2.5")),
    ({"columns": 2, "scale": 0.5, "threads": 1}, ("--columns", "2", "--scale", "0.5")),
])
def test_sheet_is_the_tools(tmp_path, animation, kwargs, options):
    want = tool_sheet(tmp_path, animation, *options)
    for src in (animation, str(animation)):
        got = pellgif.sheet(src, **kwargs)
        assert got.dtype == np.uint8 and got.shape == want.shape
        assert np.array_equal(got, want)
    # A file-like source by its name: the same title, so the same pixels.
    with open(animation, "rb") as stream:
        assert np.array_equal(pellgif.sheet(stream, **kwargs), want)
    # Bytes have no name: only the title line differs.
    data = pellgif.sheet(animation.read_bytes(), **kwargs)
    assert np.array_equal(data[24:], want[24:])


def test_sheet_of_corpus_files_is_the_tools(tmp_path):
    files = sorted(p for p in CORPUS.rglob("*.gif") if p.name in (
        "fire.gif", "welcome2.gif", "plain-text.gif", "treescap-interlaced.gif"))
    if not files:
        pytest.skip("no corpus beside the project")
    for path in files:
        assert np.array_equal(pellgif.sheet(path), tool_sheet(tmp_path, path)), path


def second_page_broken(tmp_path):
    # Two 2x2 pages; the second one's minimum code size (12) is past what
    # its data can hold.
    screen = bytes.fromhex("02000200800000" "000000ffffff")
    page = bytes.fromhex("2c000000000200020000")
    data = bytes.fromhex("02845100")
    path = tmp_path / "second-broken.gif"
    path.write_bytes(b"GIF89a" + screen + page + b"\x02" + data + page + b"\x0c" + data + b";")
    return path


@pytest.mark.parametrize("make,kwargs,error,status,words", [
    (lambda t: t / "missing.gif", {}, pellgif.NotFoundError, -10, "missing.gif"),
    (lambda t: t, {}, pellgif.Error, None, None),
    (lambda t: b"GIF89a", {}, pellgif.Error, None, "<bytes>"),
    (lambda t: b"PNG 1234567890\x00", {}, pellgif.Error, -9, "<bytes>"),
    (second_page_broken, {}, pellgif.Error, -7, "page 2"),
    (second_page_broken, {"columns": 201}, pellgif.ArgumentError, None, "columns"),
    (second_page_broken, {"scale": 17}, pellgif.ArgumentError, None, "scale"),
    (second_page_broken, {"scale": float("nan")}, ValueError, None, "scale"),
    (second_page_broken, {"threads": -1}, ValueError, None, "threads"),
])
def test_bad_sources_raise(tmp_path, make, kwargs, error, status, words):
    with pytest.raises(error) as raised:
        pellgif.sheet(make(tmp_path), **kwargs)
    assert isinstance(raised.value, pellgif.Error)
    assert raised.value.status < 0
    if status is not None:
        assert raised.value.status == status
    if words is not None:
        assert words in raised.value.message
    # A private file's name never shows.
    assert "/proc/self/fd" not in raised.value.message
