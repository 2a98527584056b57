#!/usr/bin/python3
"""Writes a 5-frame animation with Pillow, each frame with a palette of its
own (so that Pillow writes local colour tables): a gradient that shifts hue
with a shape moving over it. Usage: make_pillow_animation.py OUT.gif"""
import sys

from PIL import Image, ImageDraw

WIDTH, HEIGHT = 240, 160


def frame(k):
    im = Image.new("RGB", (WIDTH, HEIGHT))
    draw = ImageDraw.Draw(im)
    for y in range(HEIGHT):
        for x in range(0, WIDTH, 4):
            draw.rectangle([x, y, x + 3, y], fill=((x + k * 40) % 256, (y * 3 + k * 25) % 256, (x + y + k * 60) % 256))
    draw.ellipse([20 + k * 35, 30 + k * 10, 90 + k * 35, 100 + k * 10], fill=(250, 240 - k * 30, 20 + k * 40))
    draw.text((10, 140), "frame %d" % (k + 1), fill=(255, 255, 255))
    return im.quantize(colors=200 - k * 20, method=Image.Quantize.MEDIANCUT)


frames = [frame(k) for k in range(5)]
frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=100, loop=0,
               optimize=False)
