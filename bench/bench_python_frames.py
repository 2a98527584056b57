#!/usr/bin/python3
"""Reads every frame of each bench animation as RGBA arrays through
pellgif.frames and through Pillow (ImageSequence plus np.asarray) in the
same run, and prints the time of each and the ratio.

Usage (from a build folder, pinned to one core):
  PYTHONPATH=build/python taskset -c CORE /usr/bin/python3 bench/bench_python_frames.py \
      [--repeat N] [FILE...]
Files default to the animations of the bench corpus (PELLGIF_BENCH_CORPUS
or ../shared/bench-corpus beside the project).
"""

import argparse
import os
import sys
import time

import numpy as np
from PIL import Image, ImageSequence

import pellgif

ANIMATIONS = ["anim-400x300x100.gif", "tiny-frames-64x64x2000.gif"]


def with_pellgif(path):
    frames = 0
    checksum = 0
    for rgba, _ in pellgif.frames(path):
        frames += 1
        checksum += int(rgba[0, 0, 0])
    return frames, checksum


def with_pillow(path):
    frames = 0
    checksum = 0
    with Image.open(path) as image:
        for frame in ImageSequence.Iterator(image):
            rgba = np.asarray(frame.convert("RGBA"))
            frames += 1
            checksum += int(rgba[0, 0, 0])
    return frames, checksum


def best_of(repeat, function, path):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(path)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None or elapsed < best else best
    return best, result


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.environ.get("PELLGIF_BENCH_CORPUS",
                            os.path.join(here, "..", "..", "shared", "bench-corpus"))
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    files = args.files or [os.path.join(corpus, name) for name in ANIMATIONS]
    print("%-30s %7s %12s %12s %8s" % ("file", "frames", "pellgif s", "Pillow s", "ratio"))
    for path in files:
        if not os.path.exists(path):
            print("%s: missing, skipped" % path, file=sys.stderr)
            continue
        ours, (frames, _) = best_of(args.repeat, with_pellgif, path)
        theirs, (their_frames, _) = best_of(args.repeat, with_pillow, path)
        note = "" if frames == their_frames else "  (Pillow read %d frames)" % their_frames
        print("%-30s %7d %12.4f %12.4f %7.1fx%s"
              % (os.path.basename(path), frames, ours, theirs, theirs / ours, note))


if __name__ == "__main__":
    main()
