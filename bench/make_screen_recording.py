#!/usr/bin/python3
"""Writes the frames of a screen-recording-like animation as PNG files:
a desktop with a window of text that is mostly still, a cursor that
moves over it, a line being typed and a blinking caret. Usage:
make_screen_recording.py OUT_DIR [FRAMES] -- writes OUT_DIR/f1.png ..."""
import os
import struct
import sys
import zlib

import numpy as np

WIDTH, HEIGHT = 800, 500


def write_png(path, rgba):
    height, width, _ = rgba.shape
    raw = b"".join(b"\0" + rgba[y].tobytes() for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 1)))
        f.write(chunk(b"IEND", b""))


def colour(rgb):
    return np.array([*rgb, 255], dtype=np.uint8)


def main():
    out = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(3)
    desk = np.empty((HEIGHT, WIDTH, 4), dtype=np.uint8)
    desk[:] = colour((58, 110, 165))
    # A window: border, title bar, white page with lines of "words".
    desk[40:460, 60:740] = colour((200, 200, 200))
    desk[42:66, 62:738] = colour((40, 70, 140))
    desk[70:456, 64:736] = colour((255, 255, 255))
    ink = [colour((30, 30, 30)), colour((90, 90, 90)), colour((20, 80, 160))]
    for line in range(22):
        y, x = 80 + line * 16, 72
        while x < 700:
            w = int(rng.integers(12, 60))
            desk[y:y + 9, x:min(x + w, 728)] = ink[int(rng.integers(0, 3))]
            x += w + 6
    # A task bar with a clock.
    desk[476:500, :] = colour((30, 30, 30))
    arrow = [(r, c) for r in range(16) for c in range(r // 2 + 1)]
    for i in range(frames):
        frame = desk.copy()
        # The typed line grows by a word-like block every fourth frame.
        typed = min(640, (i // 4) * 7)
        frame[440:449, 72:72 + typed] = ink[0]
        if (i // 12) % 2 == 0:  # the caret blinks
            frame[438:451, 72 + typed:74 + typed] = colour((0, 0, 0))
        # The clock changes once a "second".
        frame[482:494, 740:790] = colour((30 + (i // 25) % 8 * 20, 200, 30))
        # The cursor glides along a curve.
        cx = int(400 + 300 * np.sin(i / 37.0))
        cy = int(250 + 150 * np.sin(i / 23.0))
        for r, c in arrow:
            if 0 <= cy + r < HEIGHT and 0 <= cx + c < WIDTH:
                edge = c == r // 2 or r == 15
                frame[cy + r, cx + c] = colour((0, 0, 0)) if edge else colour((255, 255, 255))
        write_png(os.path.join(out, "f%d.png" % (i + 1)), frame)


main()
