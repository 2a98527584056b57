#!/usr/bin/python3
"""Lossy size at equal quality: `pellgif optimize --level 3 --lossy N` over
a sweep of N, beside `gifsicle -O3 --lossy=N` at N = 20, 80 and 200, on the
same inputs, pinned to one core. For each input it prints our bytes/PSNR
curve, gifsicle's points, and our bytes interpolated (linearly in log
bytes) at each of gifsicle's PSNRs, with the ratio to gifsicle's bytes.
PSNR is against the input's composited frames (bench/gif_psnr.py).

Usage: lossy_curve.py PELLGIF [CORE] [--sweep N,N,...] [--only NAME]
The inputs: the bench animation, giflib's fire.gif, a 5-frame Pillow
animation (make_pillow_animation.py) and a 300-frame screen recording
(make_screen_recording.py, written by `pellgif create`)."""
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gif_psnr  # noqa: E402

import numpy  # noqa: E402

SWEEP = [10, 20, 30, 45, 60, 80, 100, 130, 160, 200, 250, 300, 400, 600]
GIFSICLE = [20, 80, 200]


def corpus(var, name):
    return os.environ.get(var) or os.path.join(HERE, "..", "..", "shared", name)


def reference_psnr(ref_frames, path):
    b = gif_psnr.frames(path)
    if len(b) != len(ref_frames):
        raise SystemExit("%s: %d frames against %d" % (path, len(b), len(ref_frames)))
    total, count = 0.0, 0
    for x, y in zip(ref_frames, b):
        ox, oy = x[..., 3] >= 128, y[..., 3] >= 128
        both = ox & oy
        diff = (x[..., :3] - y[..., :3])[both]
        total += float((diff * diff).sum()) + float((ox != oy).sum()) * 3 * 255 * 255
        count += x.shape[0] * x.shape[1] * 3
    mse = total / count
    return math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse)


def interpolate(curve, psnr):
    """Our bytes at `psnr` from the (bytes, psnr) curve, or None outside it
    (lossless: our smallest lossless file)."""
    if not math.isfinite(psnr):
        lossless = [b for b, p in curve if not math.isfinite(p)]
        return min(lossless) if lossless else None
    pts = sorted((p, math.log(b)) for b, p in curve if math.isfinite(p))
    for (p0, b0), (p1, b1) in zip(pts, pts[1:]):
        if p0 <= psnr <= p1:
            t = 0 if p1 == p0 else (psnr - p0) / (p1 - p0)
            return math.exp(b0 + t * (b1 - b0))
    return None


def main():
    args = sys.argv[1:]
    tool = args.pop(0)
    core = "1"
    sweep, only = SWEEP, None
    while args:
        a = args.pop(0)
        if a == "--sweep":
            sweep = [int(x) for x in args.pop(0).split(",")]
        elif a == "--only":
            only = args.pop(0)
        else:
            core = a
    bench = corpus("PELLGIF_BENCH_CORPUS", "bench-corpus")
    corp = corpus("PELLGIF_CORPUS", "corpus")
    work = tempfile.mkdtemp()
    inputs = [("anim-400x300x100", os.path.join(bench, "anim-400x300x100.gif")),
              ("fire", os.path.join(corp, "giflib", "pic", "fire.gif"))]
    pillow = os.path.join(work, "pillow-5.gif")
    subprocess.run([sys.executable, os.path.join(HERE, "make_pillow_animation.py"), pillow], check=True)
    inputs.append(("pillow-5", pillow))
    if only is None or only == "screen-300":
        sr = os.path.join(work, "sr")
        subprocess.run([sys.executable, os.path.join(HERE, "make_screen_recording.py"), sr, "300"],
                       check=True)
        screen = os.path.join(work, "screen-300.gif")
        subprocess.run([tool, "create", "-o", screen, "--delay", "40", "--loop", "0"] +
                       [os.path.join(sr, "f%d.png" % i) for i in range(1, 301)], check=True)
        inputs.append(("screen-300", screen))
    pin = ["taskset", "-c", core]
    ratios = []
    for name, path in inputs:
        if only and name != only:
            continue
        ref = gif_psnr.frames(path)
        out = os.path.join(work, "o.gif")
        curve = []
        print("%s (%d bytes)" % (name, os.path.getsize(path)))
        for n in sweep:
            subprocess.run(pin + [tool, "optimize", path, "-o", out, "--level", "3", "--lossy", str(n)],
                           check=True)
            b, p = os.path.getsize(out), reference_psnr(ref, out)
            curve.append((b, p))
            print("  ours N=%-4d %10d B %7.2f dB" % (n, b, p))
        for n in GIFSICLE:
            subprocess.run(pin + ["gifsicle", "-O3", "--lossy=%d" % n, path, "-o", out],
                           check=True, stderr=subprocess.DEVNULL)
            b, p = os.path.getsize(out), reference_psnr(ref, out)
            at = interpolate(curve, p)
            if at is None:
                print("  gifsicle N=%-4d %10d B %7.2f dB  (outside our curve)" % (n, b, p))
            else:
                ratios.append(at / b)
                print("  gifsicle N=%-4d %10d B %7.2f dB  ours at that PSNR %10.0f B  ratio %.3f"
                      % (n, b, p, at, at / b))
    if ratios:
        print("ratio ours/gifsicle at equal PSNR: mean %.3f, worst %.3f" %
              (sum(ratios) / len(ratios), max(ratios)))
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
