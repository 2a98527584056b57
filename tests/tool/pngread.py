"""A small PNG reader for the checks of the tool's output. It takes only
what the tool writes, 8-bit RGBA without interlace, so that a change of
format shows as a failure rather than being converted away."""
import struct
import zlib


def read(path):
    """(width, height, pixels): the pixels as RGBA bytes, row by row."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG"
    at, idat, ihdr = 8, b"", None
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        if kind == b"IDAT":
            idat += body
        at += 12 + n
    w, h, depth, colour, _, _, interlace = ihdr
    assert depth == 8 and colour == 6 and interlace == 0, f"{path}: not 8-bit RGBA"
    raw, stride, rows, prev = zlib.decompress(idat), w * 4, [], bytearray(w * 4)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, b"".join(rows)


def size(path):
    w, h, _ = read(path)
    return w, h


def pixel(path, x, y):
    """The pixel at x, y as hex RRGGBBAA."""
    w, _, px = read(path)
    return px[(y * w + x) * 4:(y * w + x) * 4 + 4].hex()


def same(a, b):
    """Whether two PNGs have the same size and pixels."""
    return read(a) == read(b)
