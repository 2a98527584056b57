#!/usr/bin/python3
"""Resize to half size, crop and 64 colours: pellgif transform beside
gifsicle and ImageMagick on the same bytes, each pinned to one core.

Usage: transform_vs_peers.py PELLGIF [CORE] [FILE...]

Without FILEs: the animations of the bench corpus (PELLGIF_BENCH_CORPUS,
else ../shared/bench-corpus beside the project) and a 300-frame screen
recording made by make_screen_recording.py, both as `create` writes it
(pages of what changed) and as whole frames (`create --disposal 1`). For
each job and tool it prints the time (the fastest of PELLGIF_BENCH_RUNS
runs, 3 by default, wall clock), the peak memory (max RSS), the output
bytes and the PSNR of the output's composited frames against a
reference: Pillow's Lanczos resize of the input's composited frames for
the resize, the input's frames (cropped) for the crop and the colours.
With PELLGIF_BEFORE set to another build of the tool, that build runs
beside this one; with PELLGIF_CALLGRIND=1 the instructions of pellgif and
gifsicle are counted too (valgrind --tool=callgrind), which do not
depend on the load of the machine.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageSequence

HERE = pathlib.Path(__file__).resolve().parent
CONVERT = "/usr/bin/convert"  # ImageMagick itself


def frames_of(path):
    out = []
    with Image.open(path) as im:
        for frame in ImageSequence.Iterator(im):
            a = np.array(frame.convert("RGBA"))
            a[a[..., 3] == 0] = 0
            out.append(a)
    return out


def psnr(reference, frames):
    if len(reference) != len(frames):
        return float("nan")
    error, count = 0.0, 0
    for a, b in zip(reference, frames):
        if a.shape != b.shape:
            return float("nan")
        d = a[..., :3].astype(np.float64) - b[..., :3]
        error += float((d * d).sum())
        count += d.size
    mse = error / count
    return 99.0 if mse == 0 else 10 * np.log10(255.0**2 / mse)


def run(command, core, runs=1):
    """Wall time (the fastest of `runs`) and max RSS (KB) of pinned runs.
    GNU time measures the RSS: the rusage of a child forked from this
    (large) interpreter would count the interpreter's pages too."""
    best, peak = float("inf"), 0
    for _ in range(runs):
        with tempfile.NamedTemporaryFile("r") as rss:
            start = time.perf_counter()
            done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, "taskset", "-c",
                                   str(core), *map(str, command)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
            elapsed = time.perf_counter() - start
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(map(str, command))}: {done.stderr.decode()[-300:]}")
            best = min(best, elapsed)
            peak = max(peak, int(rss.read().split()[-1]))
    return best, peak


def instructions(command):
    """Instructions of one run under callgrind, in millions."""
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           *map(str, command)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in done.stderr.decode().splitlines():
        if "Collected" in line:
            return int(line.split()[-1]) / 1e6
    return float("nan")


def screen_recording(pellgif, folder):
    frames = folder / "frames"
    frames.mkdir()
    subprocess.run([sys.executable, str(HERE / "make_screen_recording.py"), str(frames), "300"],
                   check=True)
    out = folder / "screen-recording-800x500x300.gif"
    whole = folder / "screen-recording-whole-800x500x300.gif"
    names = sorted(frames.glob("*.png"), key=lambda p: int(p.stem.lstrip("f")))
    subprocess.run([pellgif, "create", "-o", str(out), "--delay", "100", *map(str, names)],
                   check=True, capture_output=True)
    subprocess.run([pellgif, "create", "-o", str(whole), "--delay", "100", "--disposal", "1",
                    *map(str, names)], check=True, capture_output=True)
    return [out, whole]


def jobs(width, height):
    half = (max(1, width // 2), max(1, height // 2))
    cx, cy, cw, ch = width // 4, height // 4, max(1, width // 2), max(1, height // 2)
    return {
        f"resize to {half[0]}x{half[1]}": {
            "pellgif": ["transform", "{in}", "-o", "{out}", "--resize", f"{half[0]}x{half[1]}"],
            "gifsicle": ["--resize", f"{half[0]}x{half[1]}", "{in}", "-o", "{out}"],
            "convert": ["{in}", "-coalesce", "-resize", f"{half[0]}x{half[1]}!", "{out}"],
            "reference": ("resize", half),
        },
        f"crop {cx},{cy},{cw}x{ch}": {
            "pellgif": ["transform", "{in}", "-o", "{out}", "--crop", f"{cx},{cy},{cw}x{ch}"],
            "gifsicle": ["--crop", f"{cx},{cy}+{cw}x{ch}", "{in}", "-o", "{out}"],
            "convert": ["{in}", "-coalesce", "-crop", f"{cw}x{ch}+{cx}+{cy}", "+repage", "{out}"],
            "reference": ("crop", (cx, cy, cw, ch)),
        },
        "64 colours": {
            "pellgif": ["transform", "{in}", "-o", "{out}", "--colors", "64"],
            "gifsicle": ["--colors", "64", "{in}", "-o", "{out}"],
            "convert": ["{in}", "-coalesce", "+dither", "-colors", "64", "{out}"],
            "reference": ("colours", None),
        },
    }


def reference_for(kind, value, frames):
    if kind == "resize":
        out = []
        for f in frames:
            im = Image.fromarray(f, "RGBA").resize(value, Image.LANCZOS)
            a = np.array(im)
            a[a[..., 3] == 0] = 0
            out.append(a)
        return out
    if kind == "crop":
        x, y, w, h = value
        return [f[y:y + h, x:x + w] for f in frames]
    return frames


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    pellgif = sys.argv[1]
    core = sys.argv[2] if len(sys.argv) > 2 else "0"
    runs = int(os.environ.get("PELLGIF_BENCH_RUNS", "3"))
    count = os.environ.get("PELLGIF_CALLGRIND") == "1"
    tools = {"pellgif": pellgif, "before": os.environ.get("PELLGIF_BEFORE"),
             "gifsicle": shutil.which("gifsicle"),
             "convert": CONVERT if os.path.exists(CONVERT) else None}
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        files = [pathlib.Path(f) for f in sys.argv[3:]]
        if not files:
            bench = pathlib.Path(os.environ.get("PELLGIF_BENCH_CORPUS") or
                                 HERE.parent.parent / "shared" / "bench-corpus")
            files = [bench / "anim-400x300x100.gif", bench / "tiny-frames-64x64x2000.gif"]
            files = [f for f in files if f.exists()] + screen_recording(pellgif, scratch)
        print(f"pinned to core {core}; fastest of {runs} runs; PSNR in dB against the reference\n")
        print("| file | job | tool | time s | ratio to pellgif | instructions M | max RSS MB | bytes "
              "| PSNR dB |")
        print("|---|---|---|---:|---:|---:|---:|---:|---:|")
        for source in files:
            frames = frames_of(source)
            height, width = frames[0].shape[:2]
            for job, recipe in jobs(width, height).items():
                reference = reference_for(*recipe["reference"], frames)
                ours_time = None
                for name, binary in tools.items():
                    if not binary:
                        continue
                    out = scratch / f"{name}.gif"
                    recipe_of = "pellgif" if name == "before" else name
                    command = [binary] + [a.replace("{in}", str(source)).replace("{out}", str(out))
                                          for a in recipe[recipe_of]]
                    try:
                        # ImageMagick is timed once: it takes seconds to minutes.
                        seconds, rss = run(command, core, 1 if name == "convert" else runs)
                    except RuntimeError as e:
                        print(f"| {source.name} | {job} | {name} | failed: {e} | | | | | |")
                        continue
                    counted = instructions(command) if count and name != "convert" else float("nan")
                    if name == "pellgif":
                        ours_time = seconds
                    quality = psnr(reference, frames_of(out))
                    ratio = seconds / ours_time if ours_time else float("nan")
                    print(f"| {source.name} | {job} | {name} | {seconds:.3f} | {ratio:.2f} | "
                          f"{counted:.0f} | {rss / 1024:.1f} | {out.stat().st_size} | {quality:.2f} |",
                          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
