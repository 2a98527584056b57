"""A small PNG reader for the checks of the tool's output. It takes only
what the tool writes, 8-bit RGBA or an indexed PNG (a palette with tRNS,
1, 2, 4 or 8 bits per pixel), without interlace, so that any other format
shows as a failure rather than being converted away; pixels come back as
RGBA either way."""
import struct
import zlib


def chunks(path):
    """The PNG's chunks as (kind, body), in file order."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG"
    at, out = 8, []
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        out.append((kind, data[at + 8:at + 8 + n]))
        at += 12 + n
    return out


def header(path):
    """(width, height, bit depth, colour type, interlace) of the IHDR."""
    w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", dict(chunks(path))[b"IHDR"])
    return w, h, depth, colour, interlace


def read(path):
    """(width, height, pixels): the pixels as RGBA bytes, row by row."""
    found = chunks(path)
    w, h, depth, colour, interlace = header(path)
    assert interlace == 0 and ((depth == 8 and colour == 6) or
                               (colour == 3 and depth in (1, 2, 4, 8))), \
        f"{path}: neither 8-bit RGBA nor indexed"
    idat = b"".join(body for kind, body in found if kind == b"IDAT")
    bpp = 4 if colour == 6 else 1  # bytes a filter looks back
    stride = w * 4 if colour == 6 else (w * depth + 7) // 8
    raw, rows, prev = zlib.decompress(idat), [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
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
    if colour == 6:
        return w, h, b"".join(rows)
    kinds = dict(found)
    plte, trns = kinds[b"PLTE"], kinds.get(b"tRNS", b"")
    entries = len(plte) // 3
    assert entries <= 1 << depth and len(trns) <= entries, f"{path}: palette and tRNS out of range"
    colours = [plte[3 * i:3 * i + 3] + bytes([trns[i] if i < len(trns) else 255])
               for i in range(entries)]
    out = bytearray()
    per_byte, mask = 8 // depth, (1 << depth) - 1
    for line in rows:
        for x in range(w):
            index = (line[x // per_byte] >> (8 - depth * (x % per_byte + 1))) & mask
            assert index < entries, f"{path}: index {index} beyond the palette"
            out += colours[index]
    return w, h, bytes(out)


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
