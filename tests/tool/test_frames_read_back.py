"""Frames in, the same frames out: random RGBA frame sequences made into a
GIF by `create` (and `create --optimize`, and again by `unoptimize` and
`create --coalesce`) show
exactly the frames given when giflib's reading is composited and when
Pillow plays them; frames of more than 256 colours keep their alpha and
come close in colour. Long animations stream through `unoptimize` and
`sheet` in bounded memory."""
import os
import random
import subprocess
import sys

import pytest

import giflib_view
from gifbytes import GifBytes

Image = pytest.importorskip("PIL.Image")


def make_frames(width, height, count, colours, holes=False, shrinking=False, soft_alpha=False,
                seed=1):
    """`count` RGBA frames (bytearrays): rectangles of new colours each
    frame, transparent rectangles punched in (`holes`), the opaque area
    shrinking frame by frame, alpha values 1 to 254 among the opaque."""
    rnd = random.Random(seed)
    palette = [bytes(rnd.randrange(256) for _ in range(3)) for _ in range(colours)]
    current = bytearray()
    for _ in range(width * height):
        current += rnd.choice(palette) + b"\xff"

    def rect():
        w, h = rnd.randint(1, width), rnd.randint(1, height)
        return rnd.randint(0, width - w), rnd.randint(0, height - h), w, h

    frames = []
    for k in range(count):
        if k:
            for _ in range(3):
                x0, y0, w, h = rect()
                for y in range(y0, y0 + h):
                    for x in range(x0, x0 + w):
                        at = (y * width + x) * 4
                        current[at:at + 4] = rnd.choice(palette) + b"\xff"
            if holes:
                x0, y0, w, h = rect()
                for y in range(y0, y0 + h):
                    for x in range(x0, x0 + w):
                        current[(y * width + x) * 4 + 3] = 0
        frame = bytearray(current)
        if shrinking:
            margin = k * min(width, height) // (2 * count + 1)
            for y in range(height):
                for x in range(width):
                    if not (margin <= x < width - margin and margin <= y < height - margin):
                        frame[(y * width + x) * 4 + 3] = 0
        if soft_alpha:
            for i in range(3, len(frame), 4):
                if frame[i] == 255:
                    frame[i] = rnd.randint(1, 255)
        frames.append(frame)
    return frames


def shown(frame):
    """The frame as a GIF can show it: alpha 0 transparent (0,0,0,0), any
    other alpha opaque."""
    out = bytearray(frame)
    for i in range(0, len(out), 4):
        if out[i + 3] == 0:
            out[i:i + 4] = b"\0\0\0\0"
        else:
            out[i + 3] = 255
    return bytes(out)


def pillow_frames(path):
    with Image.open(path) as image:
        out = []
        for k in range(image.n_frames):
            image.seek(k)
            out.append(shown(image.convert("RGBA").tobytes()))
        return out


def write_pngs(frames, width, height, folder):
    names = []
    for k, frame in enumerate(frames):
        name = folder / f"f{k}.png"
        Image.frombytes("RGBA", (width, height), bytes(frame)).save(name)
        names.append(name)
    return names


def colour_error(got, want):
    """(alpha equal, largest and mean colour difference over opaque pixels)."""
    alpha, worst, total, count = True, 0, 0, 0
    for i in range(0, len(want), 4):
        alpha = alpha and got[i + 3] == want[i + 3]
        if want[i + 3]:
            for c in range(3):
                d = abs(got[i + c] - want[i + c])
                worst, total, count = max(worst, d), total + d, count + 1
    return alpha, worst, total / max(count, 1)


CASES = [
    # id, width, height, frames, colours, holes, shrinking, soft alpha
    ("opaque", 21, 15, 6, 40, False, False, False),
    ("holes", 24, 13, 7, 60, True, False, False),
    ("shrinking", 18, 18, 6, 30, False, True, False),
    ("holes and shrinking", 17, 22, 7, 100, True, True, False),
    ("soft alpha", 14, 14, 5, 20, True, False, True),
    ("255 colours and holes", 32, 32, 4, 255, True, False, False),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_created_frames_read_back_as_given(run_ok, tmp_path, case):
    _, width, height, count, colours, holes, shrinking, soft = case
    frames = make_frames(width, height, count, colours, holes, shrinking, soft)
    want = [shown(f) for f in frames]
    pngs = write_pngs(frames, width, height, tmp_path)
    made = tmp_path / "made.gif"
    run_ok("create", "-o", made, "--delay", "70", *pngs)
    again = tmp_path / "again.gif"
    run_ok("unoptimize", made, "-o", again)
    coalesced = tmp_path / "coalesced.gif"
    run_ok("create", "--coalesce", "-o", coalesced, made)
    optimized = tmp_path / "optimized.gif"
    run_ok("create", "--optimize", "-o", optimized, *pngs)
    for gif in (made, again, coalesced, optimized):
        for reader, got in (("giflib", giflib_view.frames(gif)), ("Pillow", pillow_frames(gif))):
            assert len(got) == count, f"{gif.name} by {reader}"
            for k, (g, w) in enumerate(zip(got, want), 1):
                assert g == w, f"{gif.name} by {reader}: frame {k} differs"


def test_many_colours_keep_alpha_and_come_close(run, tmp_path):
    width, height = 64, 48
    frames = []
    for k in range(3):
        frame = bytearray()
        for y in range(height):
            for x in range(width):
                alpha = 0 if (x // 8 + y // 8 + k) % 4 == 0 else 255
                frame += bytes((x * 4, y * 5, (k * 60 + (x + y) % 7) % 256, alpha))
        frames.append(frame)
    pngs = write_pngs(frames, width, height, tmp_path)
    made = tmp_path / "made.gif"
    done = run("create", "-o", made, *pngs)
    assert done.returncode == 0, done.err
    assert "quantised" in done.err
    for reader, got in (("giflib", giflib_view.frames(made)), ("Pillow", pillow_frames(made))):
        for k, (g, f) in enumerate(zip(got, frames), 1):
            alpha, worst, mean = colour_error(g, shown(f))
            assert alpha, f"{reader}: frame {k} lost its alpha"
            # The quantiser dithers: a pixel may be off by more than the
            # palette's spacing, the frame on average is not.
            assert worst <= 48 and mean <= 4, f"{reader}: frame {k} is {worst} off, {mean} mean"


def test_explicit_disposal_keeps_whole_pages(run_ok, tmp_path):
    """--disposal N still writes every frame as a page of its own with N."""
    frames = make_frames(10, 8, 3, 12, holes=True)
    pngs = write_pngs(frames, 10, 8, tmp_path)
    made = tmp_path / "made.gif"
    run_ok("create", "-o", made, "--disposal", "3", *pngs)
    for line in giflib_view.pages(made):
        assert line.startswith("0,0 10x8 disposal 3 "), line


def long_animation(path, frames, width, height):
    """A small file of many large frames: a 1x1 page per frame on a large
    screen, each frame one pixel more."""
    g = GifBytes().header().screen(width, height, 0x81)
    g.color_table(2, [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]).loop(0)
    for k in range(frames):
        g.gce(flags=0x04, delay=2).image((k * 37) % width, (k * 53) % height, 1, 1)
        g.pixels(2, [1 + k % 3])
    g.trailer().write(path)


def peak_kilobytes(command):
    """Runs `command` in a child of its own and gives (exit status, the
    child's peak resident memory in KB, its stderr). Under AddressSanitizer
    freed memory waits in a small quarantine only, so that what is counted
    is what the tool holds."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
    probe = ("import resource, subprocess, sys\n"
             "done = subprocess.run(sys.argv[1:], capture_output=True)\n"
             "sys.stderr.buffer.write(done.stderr)\n"
             "print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    done = subprocess.run([sys.executable, "-c", probe, *map(str, command)], capture_output=True,
                          text=True, env=env)
    status, peak = done.stdout.split()
    return int(status), int(peak), done.stderr


def sanitized(tool):
    with open(tool, "rb") as binary:
        return b"__asan_" in binary.read()


@pytest.mark.parametrize("job", ["unoptimize", "sheet", "set"])
def test_long_animations_stream_in_bounded_memory(tool, tmp_path, job):
    # 150 frames of 1000x1000: 600 MB were they all held as RGBA, 150 MB
    # as indices.
    source = tmp_path / "long.gif"
    long_animation(source, 150, 1000, 1000)
    assert source.stat().st_size < 8000
    if job == "set":
        # Every page the whole screen, written anew with a new delay.
        subprocess.run([tool, "unoptimize", source, "-o", source], check=True)
        args = [tool, "set", source, "--delay", "70"]
    else:
        args = [tool, job, source, "-o", tmp_path / ("out.png" if job == "sheet" else "out.gif")]
    status, peak, err = peak_kilobytes(args)
    assert status == 0, err
    assert peak < 100_000, f"{job} peaked at {peak} KB"
    if not sanitized(tool):
        # Nor does it ask for more: an address space the frames would not fit.
        # (one heap: the C library reserves 64 MB of address space for each
        # thread's own heap, which says nothing of the memory used)
        limited = subprocess.run(["prlimit", f"--as={120 << 20}", *map(str, args)],
                                 capture_output=True, env=dict(os.environ, MALLOC_ARENA_MAX="1"))
        assert limited.returncode == 0, limited.stderr.decode()
    written = source if job == "set" else tmp_path / "out.gif"
    if job != "sheet":
        pages = giflib_view.pages(written)
        assert len(pages) == 150
        assert all(line.startswith("0,0 1000x1000 ") for line in pages)
        assert all(" delay 7 " in line for line in pages) or job != "set"
