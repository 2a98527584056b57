#!/usr/bin/python3
"""PSNR of one GIF's composited frames against another's (RGB over the
opaque pixels of the reference; a pixel whose transparency differs counts
as a full error). Frames are composited by Pillow. Usage:
gif_psnr.py REFERENCE.gif CANDIDATE.gif -- prints the PSNR in dB over all
frames together ("inf" when equal)."""
import math
import sys

import numpy
from PIL import Image, ImageSequence


def frames(path):
    with Image.open(path) as im:
        return [numpy.asarray(f.convert("RGBA"), dtype=numpy.int32) for f in ImageSequence.Iterator(im)]


def psnr(reference, candidate):
    a, b = frames(reference), frames(candidate)
    if len(a) != len(b):
        raise SystemExit("%d frames against %d" % (len(a), len(b)))
    total, count = 0.0, 0
    for x, y in zip(a, b):
        opaque_x, opaque_y = x[..., 3] >= 128, y[..., 3] >= 128
        both = opaque_x & opaque_y
        diff = (x[..., :3] - y[..., :3])[both]
        total += float((diff * diff).sum()) + float((opaque_x != opaque_y).sum()) * 3 * 255 * 255
        count += x.shape[0] * x.shape[1] * 3
    mse = total / count
    return math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse)


if __name__ == "__main__":
    print("%.2f" % psnr(sys.argv[1], sys.argv[2]))
