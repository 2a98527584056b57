#!/usr/bin/python3
"""Reads every frame of each bench file into one array (N, H, W, 4) as
imageio users do: pellgif.imread, Pillow (ImageSequence plus np.asarray
of each frame in RGBA, stacked) and imageio (mimread, stacked, when it is
installed), in the same run, on the same bytes; prints the best time of
each and the ratios.

Usage (pinned to one core):
  PYTHONPATH=build/python taskset -c CORE /usr/bin/python3 bench/bench_python_imread.py \\
      [--repeat N] [FILE...]
Files default to every GIF of the bench corpus (PELLGIF_BENCH_CORPUS or
../shared/bench-corpus beside the project).
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np
from PIL import Image, ImageSequence

import pellgif

try:
    import imageio
except ImportError:
    imageio = None


def with_pellgif(path):
    return pellgif.imread(path)


def with_pillow(path):
    with Image.open(path) as image:
        return np.stack([np.asarray(f.convert("RGBA")) for f in ImageSequence.Iterator(image)])


def with_imageio(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.stack([np.asarray(f) for f in imageio.mimread(path, memtest=False)])


def best_of(repeat, function, path):
    best, result = None, None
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
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    files = args.files or sorted(os.path.join(corpus, n) for n in os.listdir(corpus)
                                 if n.endswith(".gif"))
    peers = [("Pillow", with_pillow)] + ([("imageio", with_imageio)] if imageio else [])
    print("%-28s %7s %11s" % ("file", "frames", "pellgif s") +
          "".join(" %11s %8s" % (name + " s", "ratio") for name, _ in peers))
    for path in files:
        ours, frames = best_of(args.repeat, with_pellgif, path)
        line = "%-28s %7d %11.4f" % (os.path.basename(path), len(frames), ours)
        for name, function in peers:
            theirs, _ = best_of(args.repeat, function, path)
            line += " %11.4f %7.1fx" % (theirs, theirs / ours)
        print(line, flush=True)
    if imageio:
        print("imageio", imageio.__version__, "(on Pillow)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
