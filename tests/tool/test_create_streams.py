"""`create` and `add` read their frames one at a time: hundreds of PNG
frames (or the coalesced frames of a long GIF) that would need several
times the memory allowed were they held together go through every way of
writing them (planned, optimised, resized, fewer colours, one palette,
--disposal) under an address-space limit and a peak-memory check, and the
file made shows the frames given."""
import os
import shutil
import struct
import subprocess
import zlib

import pytest

from test_frames_read_back import long_animation, peak_kilobytes, sanitized

Image = pytest.importorskip("PIL.Image")
np = pytest.importorskip("numpy")

# Under the sanitizers fewer frames (the plain build checks the limits on
# all of them), so that the cases take seconds there too.
SANITIZED = bool(os.environ.get("PELLGIF_SANITIZED"))
FRAMES, WIDTH, HEIGHT = (80 if SANITIZED else 320), 640, 480
HELD = FRAMES * WIDTH * HEIGHT * 4  # 393 MB of RGBA in the plain build
LIMIT = 160 << 20  # the address space allowed (thread arenas vary)
# The passes that read every frame twice take seconds in the plain build
# and too long under the sanitizers, where the small cases cover them.
SLOW = pytest.mark.skipif(SANITIZED,
                          reason="two passes over 320 frames: the plain build's")


def write_png(path, rgba):
    height, width, _ = rgba.shape
    raw = b"".join(b"\0" + rgba[y].tobytes() for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))

    path.write_bytes(b"\x89PNG\r\n\x1a\n" +
                     chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def frame(k):
    """Frame k: a still background, a block moving over it, and in every
    tenth frame a patch of 300 colours (so that it is quantised)."""
    a = np.empty((HEIGHT, WIDTH, 4), np.uint8)
    a[:] = (40, 90, 160, 255)
    a[50:350, 60:580] = (250, 250, 250, 255)
    x, y = (k * 7) % (WIDTH - 40), (k * 3) % (HEIGHT - 30)
    a[y:y + 30, x:x + 40] = (200, 30 + k % 50, 30, 255)
    if k % 10 == 5:
        a[10:25, 10:30, 0] = np.arange(300).reshape(15, 20) % 256
        a[10:25, 10:30, 1] = np.arange(300).reshape(15, 20) // 256 * 100
    return a


@pytest.fixture(scope="module")
def pngs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("frames")
    names = []
    for k in range(FRAMES):
        names.append(folder / f"f{k}.png")
        write_png(names[-1], frame(k))
    return names


def within_limits(tool, args, again=lambda: None):
    """Runs the tool with `args` on two threads under the peak-memory check
    and, outside the sanitizers, again (after `again`) on one thread under
    the address-space limit (each thread's malloc arena reserves address
    space of its own, as many as the threads happen to make); gives its
    stderr."""
    status, peak, err = peak_kilobytes([tool, *map(str, args), "--threads", "2"])
    assert status == 0, err
    # The sanitizers' shadow memory and redzones come on top.
    assert peak < (160_000 if sanitized(tool) else 100_000), f"peaked at {peak} KB"
    if not sanitized(tool) and shutil.which("prlimit"):
        again()
        limited = subprocess.run(["prlimit", f"--as={LIMIT}", tool, *map(str, args), "--threads",
                                  "1"],
                                 capture_output=True, text=True)
        assert limited.returncode == 0, limited.stderr
    return err


def shown(path, indices):
    """The frames `indices` of the GIF as Pillow composites them (RGB)."""
    out = {}
    with Image.open(path) as im:
        assert im.n_frames == FRAMES
        for k in indices:
            im.seek(k)
            out[k] = np.asarray(im.convert("RGB"))
    return out


@pytest.mark.parametrize("options, exact", [
    ([], True),
    (["--optimize"], True),
    pytest.param(["--disposal", "1"], True, marks=SLOW),
    pytest.param(["--global-palette"], False, marks=SLOW),
    (["--colors", "16"], False),
    (["--resize", "320x240"], False),
])
def test_hundreds_of_png_frames_stream(tool, tmp_path, pngs, options, exact):
    assert SANITIZED or HELD > 2 * LIMIT
    out = tmp_path / "out.gif"
    err = within_limits(tool, ["create", "-o", out, "--delay", "40", *options, *pngs])
    if not {"--colors", "--global-palette", "--resize"} & set(options):
        # The frames with a patch of 300 colours, named as such.
        assert "frames 6, 16, 26" in err and "quantised to 256" in err, err
    frames = shown(out, [0, 1, FRAMES // 2, FRAMES - 1])
    for k, got in frames.items():
        want = frame(k)[..., :3]
        if "--resize" in options:
            assert got.shape == (240, 320, 3)
        elif exact:
            assert np.array_equal(got, want), f"frame {k}"
        else:
            assert got.shape == want.shape
            assert np.abs(got.astype(int) - want).mean() < 8, f"frame {k}"


@pytest.mark.parametrize("options", [["--coalesce"], ["--coalesce", "--optimize"],
                                     ["--scale", "0.5", "--colors", "4"]])
def test_a_long_gif_frame_streams(tool, tmp_path, options):
    # 150 coalesced frames of 1000x1000 from a file of a few KB: 600 MB held.
    source = tmp_path / "long.gif"
    long_animation(source, 150, 1000, 1000)
    out = tmp_path / "out.gif"
    within_limits(tool, ["create", "-o", out, *options, source])
    with Image.open(out) as im:
        assert im.n_frames == 150
        im.seek(149)
        assert im.size == ((500, 500) if "--scale" in options else (1000, 1000))


@pytest.mark.parametrize("options", [["--coalesce"], ["--coalesce", "--at", "1"],
                                     ["--coalesce", "--disposal", "1"]])
def test_add_streams_the_pages_of_a_long_gif(tool, tmp_path, options):
    source = tmp_path / "long.gif"
    long_animation(source, 150, 1000, 1000)
    edited = tmp_path / "edited.gif"
    long_animation(edited, 2, 1000, 1000)
    before = edited.read_bytes()
    within_limits(tool, ["add", edited, source, *options],
                  lambda: edited.write_bytes(before))
    with Image.open(edited) as im:
        assert im.n_frames == 152


def test_a_frame_that_fails_midway_leaves_nothing(tool, tmp_path, pngs):
    # The survey reads headers only: a frame whose pixels are cut is found
    # when its turn comes, after frames were written, and nothing stays.
    cut = tmp_path / "cut.png"
    cut.write_bytes(pngs[1].read_bytes()[:-200])
    out = tmp_path / "out.gif"
    out.write_bytes(b"kept")
    for options in ([], ["--disposal", "1"], ["--optimize"], ["--global-palette"]):
        done = subprocess.run([tool, "create", "-o", out, *options, *pngs[:40], cut, pngs[0]],
                              capture_output=True, text=True)
        assert done.returncode == 1
        assert done.stderr.count("pellgif:") == 1 and str(cut) in done.stderr, done.stderr
        assert out.read_bytes() == b"kept"
    edited = tmp_path / "edited.gif"
    long_animation(edited, 2, 1000, 1000)
    before = edited.read_bytes()
    done = subprocess.run([tool, "add", edited, cut], capture_output=True, text=True)
    assert done.returncode == 1 and done.stderr.count("pellgif:") == 1, done.stderr
    assert edited.read_bytes() == before
