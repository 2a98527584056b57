"""optimize --level 1 and 2 stream the frames: a long animation whose
frames differ in every row (so that no row is shared with the frame
before) is optimised in an address space its frames would not fit, with a
global table and with local tables, and the output is the same for any
number of threads."""
import os
import shutil
import subprocess
import sys

import pytest

import giflib_view
from gifbytes import GifBytes


def column_animation(path, frames, width, height, local):
    """A column of the screen's height moving right, one frame per page;
    with `local`, each page a table of its own with a colour no other page
    has (more than 256 colours in all)."""
    g = GifBytes().header().screen(width, height, 0x81)
    g.color_table(2, [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]).loop(0)
    for k in range(frames):
        g.gce(flags=0x04, delay=3)
        if local:
            g.image((k * 7) % width, 0, 1, height, 0x81)
            g.color_table(2, [(k % 256, 255 - k % 256, (k * 7 + k // 256) % 256),
                              (0, 0, 0), (9, 9, 9), (1, 2, 3)])
            g.pixels(2, [0] * height)
        else:
            g.image((k * 7) % width, 0, 1, height)
            g.pixels(2, [1 + k % 3] * height)
    g.trailer().write(path)


def sanitized(tool):
    with open(tool, "rb") as binary:
        return b"__asan_" in binary.read()


def peak_kilobytes(command):
    """(exit status, the child's peak resident memory in KB, its stderr)."""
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


@pytest.mark.parametrize("local", [False, True], ids=["global table", "local tables"])
@pytest.mark.parametrize("level", [1, 2])
def test_long_animations_optimise_in_bounded_memory(tool, tmp_path, level, local):
    # 300 frames of 600x600 are 432 MB as RGBA, every row of every frame
    # its own.
    frames = 300
    source = tmp_path / "long.gif"
    column_animation(source, frames, 600, 600, local)
    out = tmp_path / "out.gif"
    args = [tool, "optimize", source, "-o", out, "--level", str(level), "--threads", "1"]
    status, peak, err = peak_kilobytes(args)
    assert status == 0, err
    assert peak < 100_000, f"level {level} peaked at {peak} KB"
    pages = giflib_view.pages(out)
    assert len(pages) == frames
    if not sanitized(tool) and shutil.which("prlimit"):
        # Nor does it ask for more, on more threads too.
        for threads in (1, 3):
            again = tmp_path / f"again{threads}.gif"
            limited = subprocess.run(
                ["prlimit", f"--as={160 << 20}", tool, "optimize", source, "-o", again, "--level",
                 str(level), "--threads", str(threads)], capture_output=True)
            assert limited.returncode == 0, limited.stderr.decode()
            assert again.read_bytes() == out.read_bytes()
