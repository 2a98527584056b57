"""pellgif transform: crop against Pillow's composited frames, colours
against gifsicle's, the fields the frame steps keep, the refusals of bad
arguments, bounded memory on a long animation, and create/add with
--resize and --colors."""
import os
import shutil
import subprocess

import pytest

from gifbytes import GifBytes, lzw_codes, pack_codes

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")
ImageSequence = pytest.importorskip("PIL.ImageSequence")



def _sanitized():
    """True for a tool built with the sanitizers (PELLGIF_SANITIZED, or
    AddressSanitizer's runtime in the binary): the slow sweeps and the
    address-space limit are left to the plain build."""
    if os.environ.get("PELLGIF_SANITIZED"):
        return True
    path = os.environ.get("PELLGIF_TOOL")
    try:
        with open(path, "rb") as f:
            return b"__asan_init" in f.read()
    except (OSError, TypeError):
        return False


SANITIZED = _sanitized()


def frames_of(path):
    """The composited frames as Pillow shows them, RGBA arrays, with
    transparent pixels as 0, 0, 0, 0."""
    out = []
    with Image.open(path) as im:
        for frame in ImageSequence.Iterator(im):
            a = np.array(frame.convert("RGBA"))
            a[a[..., 3] == 0] = 0
            out.append(a)
    return out


def coalesced(tool, path, folder):
    """The frames as the tool composites them (as browsers do: Pillow
    differs on some disposals), RGBA arrays as frames_of gives them."""
    folder.mkdir(exist_ok=True)
    for old in folder.glob("*.png"):
        old.unlink()
    subprocess.run([tool, "extract", str(path), "--all", "--coalesce", "-o",
                    str(folder / "f%05d.png")], check=True, capture_output=True)
    out = []
    for png in sorted(folder.glob("*.png")):
        with Image.open(png) as im:
            a = np.array(im.convert("RGBA"))
        a[a[..., 3] == 0] = 0
        out.append(a)
    return out


def psnr(frames_a, frames_b):
    error, count = 0.0, 0
    for a, b in zip(frames_a, frames_b):
        d = a[..., :3].astype(np.float64) - b[..., :3]
        error += float((d * d).sum())
        count += d.size
    mse = error / max(count, 1)
    return 99.0 if mse == 0 else 10 * np.log10(255.0**2 / mse)


def animation(path, frames=6, width=40, height=30):
    """An animation with a global table, pages at offsets, transparency,
    disposal 2 and 3, a local table, comments and a loop count."""
    gif = GifBytes().header().screen(width, height, 0xF3).color_table(4).loop(2).comment("hello")
    full = [(x * 3 + y) % 16 for y in range(height) for x in range(width)]
    # The first page has transparent pixels too: where a page is cleared
    # (disposal 2), Pillow then shows transparency as browsers do.
    gif.gce(0x05, 10, 5).image(0, 0, width, height).pixels(4, full)
    for k in range(1, frames):
        w, h = 9 + k, 7 + k % 3
        left, top = (k * 7) % (width - w), (k * 5) % (height - h)
        disposal = [1, 2, 3][k % 3]
        pixels = [(i + k) % 16 for i in range(w * h)]
        if k == 3:
            gif.comment("later")
        if k == 4:  # a local table of 4 colours
            gif.gce(disposal << 2, 10 + k).image(left, top, w, h, 0x81)
            gif.color_table(1 + 1, [(250, 0, 0), (0, 250, 0), (0, 0, 250), (9, 9, 9)])
            gif.pixels(2, [p % 4 for p in pixels])
        else:
            gif.gce(disposal << 2 | 1, 10 + k, 5).image(left, top, w, h).pixels(4, pixels)
    return gif.trailer().write(path)


def real_files(corpus):
    names = ["giflib/pic/fire.gif", "giflib/pic/welcome2.gif", "wuffs/gifplayer-muybridge.gif",
             "pillow/dispose_bgnd.gif", "pillow/dispose_prev.gif", "wuffs/animated-red-blue.gif"]
    found = [corpus / n for n in names if (corpus / n).exists()]
    # Under the sanitizers one real file stands for them all.
    return found[:1] if SANITIZED else found


def crop_boxes(width, height):
    return [(0, 0, width, height), (1, 2, width // 2, height // 3),
            (width // 3, height // 4, width - width // 3, height - height // 4),
            (width - 1, height - 1, 1, 1)]


def test_crop_equals_cropping_the_composited_frames(tool, run_ok, tmp_path, corpus):
    files = [animation(tmp_path / "made.gif")] + real_files(corpus)
    for source in files:
        frames = coalesced(tool, source, tmp_path / "in")
        # Where Pillow composites the input as browsers do, it checks the
        # output too.
        pillow = frames_of(source)
        with_pillow = len(pillow) == len(frames) and all(
            np.array_equal(a, b) for a, b in zip(pillow, frames))
        height, width = frames[0].shape[:2]
        for x, y, w, h in crop_boxes(width, height):
            # The crop alone works on the stored pages; with a frame
            # selection it takes the composited frames.
            for extra in ([], ["--frames", "1-"]):
                out = tmp_path / "out.gif"
                run_ok("transform", source, "-o", out, "--crop", f"{x},{y},{w}x{h}", *extra)
                got = coalesced(tool, out, tmp_path / "out")
                if with_pillow:
                    assert all(np.array_equal(a, b) for a, b in zip(frames_of(out), got))
                assert len(got) == len(frames), source
                for k, (a, b) in enumerate(zip(frames, got)):
                    assert b.shape == (h, w, 4)
                    assert np.array_equal(a[y:y + h, x:x + w], b), \
                        f"{source.name} crop {x},{y},{w}x{h} {extra} frame {k + 1}"


def count_colours(frame):
    opaque = frame[frame[..., 3] > 0][:, :3].astype(np.uint32)
    return len(np.unique(opaque[:, 0] << 16 | opaque[:, 1] << 8 | opaque[:, 2]))


@pytest.mark.skipif(shutil.which("gifsicle") is None, reason="no gifsicle")
def test_colours_are_at_most_n_and_no_worse_than_gifsicle(run_ok, tmp_path, corpus):
    files = real_files(corpus)
    bench = corpus.parent / "bench-corpus" / "anim-400x300x100.gif"
    if bench.exists() and not SANITIZED:
        files.append(bench)
    if not files:
        pytest.skip("no corpus animation")
    for source in files:
        reference = frames_of(source)
        for colors in (64,) if source == bench else (16, 64):
            ours, theirs = tmp_path / "ours.gif", tmp_path / "theirs.gif"
            subprocess.run(["gifsicle", "--colors", str(colors), str(source), "-o", str(theirs)],
                           check=True, capture_output=True)
            for extra in ([], ["--global-palette"]):
                run_ok("transform", source, "-o", ours, "--colors", str(colors), *extra)
                got = frames_of(ours)
                assert len(got) == len(reference)
                assert max(count_colours(f) for f in got) <= colors
                if extra:
                    shown = np.concatenate([f.reshape(-1, 4) for f in got])
                    assert count_colours(shown.reshape(1, -1, 4)) <= colors
                mine, peer = psnr(reference, got), psnr(reference, frames_of(theirs))
                assert mine >= peer - 0.5, f"{source.name} {colors} {extra}: {mine:.2f} < {peer:.2f}"
                # Transparency stays where it was.
                for a, b in zip(reference, got):
                    assert np.array_equal(a[..., 3] == 0, b[..., 3] == 0)
        # Dithering keeps the bound.
        run_ok("transform", source, "-o", ours, "--colors", "8", "--dither")
        assert max(count_colours(f) for f in frames_of(ours)) <= 8


def test_frames_reverse_and_speed_keep_delays_loop_and_comments(tool, run_ok, info, tmp_path):
    source = animation(tmp_path / "in.gif", frames=6)
    frames = coalesced(tool, source, tmp_path / "in")
    cases = [
        (["--reverse"], [6, 5, 4, 3, 2, 1], 1),
        (["--frames", "2-3,5", "--speed", "2"], [2, 3, 5], 2),
        (["--frames", "4-", "--reverse", "--speed", "0.5"], [6, 5, 4], 0.5),
        (["--frames", "last"], [6], 1),
    ]
    described = info(source)
    for args, shown, speed in cases:
        out = tmp_path / "out.gif"
        run_ok("transform", source, "-o", out, *args)
        got = coalesced(tool, out, tmp_path / "out")
        result = info(out)
        assert len(got) == len(shown), args
        assert result["loopCount"] == described["loopCount"] == 2
        for k, n in enumerate(shown):
            assert np.array_equal(got[k], frames[n - 1]), (args, k)
            delay = described["pages"][n - 1]["delay"]
            assert result["pages"][k]["delay"] == max(10, int(delay / speed + 5) // 10 * 10)
            assert result["pages"][k].get("comment") == described["pages"][n - 1].get("comment")


@pytest.mark.parametrize("args, words", [
    (["--crop", "30,20,20x20"], "outside the screen"),
    (["--crop", "0,0,0x5"], "--crop width"),
    (["--crop", "1,2"], "X,Y,WxH"),
    (["--resize", "0x10"], "--resize width"),
    (["--resize", "10"], "WxH"),
    (["--width", "0"], "--width"),
    (["--scale", "0"], "--scale"),
    (["--scale", "-2"], "--scale"),
    (["--resize", "10x10", "--scale", "2"], "one of"),
    (["--colors", "1"], "--colors"),
    (["--colors", "257"], "--colors"),
    (["--dither"], "--dither goes with --colors"),
    (["--global-palette"], "--global-palette goes with --colors"),
    (["--speed", "0"], "--speed"),
    (["--speed", "fast"], "--speed"),
    (["--level", "2"], "--level goes with --optimize"),
    (["--lossy", "80"], "--lossy goes with --optimize"),
    (["--frames", "3-1"], "--frames"),
    (["--frames", "9"], "--frames"),
    (["--filter", "cubic", "--scale", "2"], "--filter"),
    (["--filter", "box"], "--filter goes with"),
])
def test_bad_arguments_are_refused_and_write_nothing(run, tmp_path, args, words):
    source = animation(tmp_path / "in.gif")
    out = tmp_path / "out.gif"
    done = run("transform", source, "-o", out, *args)
    assert done.returncode in (1, 2), args
    assert words in done.err, done.err
    assert not out.exists()


def test_optimize_and_a_resize_size(tool, run_ok, info, tmp_path):
    source = animation(tmp_path / "in.gif")
    frames = frames_of(source)
    out = tmp_path / "out.gif"
    for args, size in [(["--width", "20"], (20, 15)), (["--height", "10"], (13, 10)),
                       (["--scale", "1.5"], (60, 45)), (["--resize", "7x50"], (7, 50))]:
        run_ok("transform", source, "-o", out, *args)
        described = info(out)
        assert (described["screen"]["width"], described["screen"]["height"]) == size
        assert described["pageCount"] == len(frames)
    plain, optimized = tmp_path / "plain.gif", tmp_path / "optimized.gif"
    run_ok("transform", source, "-o", plain, "--crop", "2,2,30x20", "--frames", "1-")
    run_ok("transform", source, "-o", optimized, "--crop", "2,2,30x20", "--optimize")
    assert all(np.array_equal(a, b) for a, b in zip(coalesced(tool, plain, tmp_path / "a"),
                                                    coalesced(tool, optimized, tmp_path / "b")))
    assert optimized.stat().st_size <= plain.stat().st_size
    lossy = tmp_path / "lossy.gif"
    run_ok("transform", source, "-o", lossy, "--crop", "2,2,30x20", "--optimize", "--lossy",
           "200")
    assert info(lossy)["pageCount"] == info(plain)["pageCount"]
    assert lossy.stat().st_size <= optimized.stat().st_size


@pytest.mark.skipif(SANITIZED or shutil.which("prlimit") is None,
                    reason="an address-space limit does not go with the sanitizers")
def test_a_long_animation_is_transformed_in_bounded_memory(tool, tmp_path):
    # 1200 frames of 320x320: 490 MB as coalesced RGBA, in a file of a few
    # hundred KB (a small page moving over the screen).
    width = height = 320
    frames = 1200
    gif = GifBytes().header().screen(width, height, 0xF3).color_table(4).loop(0)
    gif.gce(0x04, 4).image(0, 0, width, height).pixels(4, [(x // 40 + y // 40) % 16 for y in range(height) for x in range(width)])
    small = [(i * 5) % 16 for i in range(16 * 16)]
    data = bytes([4]) + GifBytes().sub_blocks(pack_codes(4, lzw_codes(4, small))).data
    for k in range(1, frames):
        gif.gce(0x04, 4).image((k * 13) % (width - 16), (k * 7) % (height - 16), 16, 16).raw(data)
    source = gif.trailer().write(tmp_path / "long.gif")
    limit = str(200 << 20)
    for args in (["--scale", "0.5", "--colors", "16"], ["--crop", "10,10,300x300", "--reverse"]):
        out = tmp_path / "out.gif"
        # (one heap: the C library reserves 64 MB of address space for each
        # thread's own heap, which says nothing of the memory used)
        done = subprocess.run(["prlimit", f"--as={limit}", tool, "transform", str(source), "-o",
                               str(out), *args], capture_output=True, text=True,
                              env=dict(os.environ, MALLOC_ARENA_MAX="1"))
        assert done.returncode == 0, done.stderr
        with Image.open(out) as im:
            assert im.n_frames == frames
    # The whole animation does not fit under the limit.
    assert width * height * 4 * frames > 2 * int(limit)


def test_create_and_add_resize_and_reduce_frames(run_ok, info, tmp_path):
    rng = np.random.default_rng(3)
    pngs = []
    for k in range(2):
        a = rng.integers(0, 256, (24, 32, 4), dtype=np.uint8)
        a[..., 3] = 255
        Image.fromarray(a, "RGBA").save(tmp_path / f"f{k}.png")
        pngs.append(tmp_path / f"f{k}.png")
    out = tmp_path / "made.gif"
    run_ok("create", "-o", out, "--resize", "16x12", "--colors", "32", *pngs)
    described = info(out)
    assert (described["screen"]["width"], described["screen"]["height"]) == (16, 12)
    assert all(count_colours(f) <= 32 for f in frames_of(out))
    run_ok("add", out, pngs[0], "--width", "16", "--colors", "8")
    got = frames_of(out)
    assert len(got) == 3 and count_colours(got[2]) <= 8
    # A GIF frame resized: its frames as a browser shows them.
    gif = animation(tmp_path / "in.gif")
    run_ok("create", "-o", out, "--scale", "0.5", gif)
    assert (info(out)["screen"]["width"], len(frames_of(out))) == (20, len(frames_of(gif)))
