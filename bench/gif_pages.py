#!/usr/bin/env python3
"""Two GIF files page by page: each image's rectangle, minimum code size,
transparent index, disposal and bytes (local table and image data), and
the difference, to find where one optimizer's pages beat the other's.
Usage: gif_pages.py OURS THEIRS"""
import sys


def pages(path):
    data = open(path, "rb").read()
    at = 13 + ((3 << ((data[10] & 7) + 1)) if data[10] & 0x80 else 0)
    out, control = [], None
    while at < len(data) and data[at] != 0x3B:
        if data[at] == 0x21:
            label, at = data[at + 1], at + 2
            if label == 0xF9:
                control = data[at + 1:at + 5]
            while data[at]:
                at += data[at] + 1
            at += 1
        elif data[at] == 0x2C:
            left, top, width, height = (int.from_bytes(data[at + 1 + 2 * i:at + 3 + 2 * i], "little")
                                        for i in range(4))
            packed, at = data[at + 9], at + 10
            table = (3 << ((packed & 7) + 1)) if packed & 0x80 else 0
            at += table
            code_size, start = data[at], at + 1
            at = start
            while data[at]:
                at += data[at] + 1
            at += 1
            disposal = (control[0] >> 2) & 7 if control else 0
            transparent = control[3] if control and control[0] & 1 else None
            out.append(dict(rect="%dx%d@%d,%d" % (width, height, left, top), m=code_size,
                            t=transparent, d=disposal, bytes=table + at - start))
            control = None
        else:
            break
    return len(data), out


def main():
    (ours_size, ours), (theirs_size, theirs) = pages(sys.argv[1]), pages(sys.argv[2])
    print("%s %d bytes | %s %d bytes" % (sys.argv[1], ours_size, sys.argv[2], theirs_size))
    for i, (a, b) in enumerate(zip(ours, theirs)):
        print("%3d %-14s m%d t%-4s d%d %6d | %-14s m%d t%-4s d%d %6d | %+d" % (
            i + 1, a["rect"], a["m"], a["t"], a["d"], a["bytes"],
            b["rect"], b["m"], b["t"], b["d"], b["bytes"], a["bytes"] - b["bytes"]))
    if len(ours) != len(theirs):
        print("pages: %d against %d" % (len(ours), len(theirs)))


if __name__ == "__main__":
    main()
