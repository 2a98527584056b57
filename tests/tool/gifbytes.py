"""GIF byte streams built block by block for the tool's tests, so that each
fixture shows exactly the bytes it is about:

    GifBytes().header().screen(2, 2, 0x80).color_table(1).image(0, 0, 2, 2)
        .pixels(2, [0, 1, 1, 0]).trailer().data
"""
import struct


def lzw_codes(min_code_size, pixels):
    """Clear, the codes of a plain LZW encoding of `pixels`, End."""
    clear = 1 << min_code_size
    table = {bytes([i]): i for i in range(clear)}
    codes, next_code, current = [clear], clear + 2, b""
    for p in pixels:
        candidate = current + bytes([p])
        if candidate in table:
            current = candidate
            continue
        codes.append(table[current])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
        else:
            codes.append(clear)
            table = {bytes([i]): i for i in range(clear)}
            next_code = clear + 2
        current = bytes([p])
    if current:
        codes.append(table[current])
    codes.append(clear + 1)
    return codes


def pack_codes(min_code_size, codes):
    """Codes packed LSB-first at the widths a decoder reads them."""
    clear = 1 << min_code_size
    width, next_code, out, acc, bits, first = min_code_size + 1, clear + 2, bytearray(), 0, 0, True
    for code in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
        if code == clear:
            width, next_code, first = min_code_size + 1, clear + 2, True
            continue
        if code == clear + 1:
            break
        if first:
            first = False
            continue
        if next_code < 4096:
            next_code += 1
            if next_code == (1 << width) and width < 12:
                width += 1
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


class GifBytes:
    def __init__(self):
        self.data = b""

    def raw(self, data):
        self.data += bytes(data)
        return self

    def header(self, version="89a"):
        return self.raw(b"GIF" + version.encode())

    def screen(self, width, height, flags=0, background=0, aspect=0):
        return self.raw(struct.pack("<HHBBB", width, height, flags, background, aspect))

    def color_table(self, bits, colors=None):
        """2^bits entries; entry i is (i*37, i*91, i*151) mod 256 unless given
        as a list of (r, g, b)."""
        colors = list(colors or [])
        out = b""
        for i in range(1 << bits):
            rgb = colors[i] if i < len(colors) else (i * 37 % 256, i * 91 % 256, i * 151 % 256)
            out += bytes(rgb)
        return self.raw(out)

    def sub_blocks(self, data, chunk=255, terminate=True):
        out = b""
        for at in range(0, len(data), chunk):
            piece = data[at:at + chunk]
            out += bytes([len(piece)]) + piece
        return self.raw(out + (b"\0" if terminate else b""))

    def gce(self, flags=0, delay=0, transparent=0):
        return self.raw(b"\x21\xf9\x04" + struct.pack("<BHB", flags, delay, transparent) + b"\0")

    def comment(self, text):
        data = text.encode() if isinstance(text, str) else bytes(text)
        return self.raw(b"\x21\xfe").sub_blocks(data)

    def loop(self, count=0):
        return self.raw(b"\x21\xff\x0bNETSCAPE2.0\x03\x01" + struct.pack("<H", count) + b"\0")

    def image(self, left, top, width, height, flags=0):
        return self.raw(b"\x2c" + struct.pack("<HHHHB", left, top, width, height, flags))

    def pixels(self, min_code_size, indices, chunk=255):
        """Minimum code size, the LZW data of `indices` as sub-blocks, terminator."""
        self.raw(bytes([min_code_size]))
        return self.sub_blocks(pack_codes(min_code_size, lzw_codes(min_code_size, indices)), chunk)

    def trailer(self):
        return self.raw(b"\x3b")

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.data)
        return path


def pages_gif(*pages):
    """A file of the pages named: "iD" a 1x1 image with a delay of D
    hundredths, "t" a text page, "l" a 1x1 image with an 8-bit local table in
    a file whose screen descriptor says 1 bit and has no global table. The
    screen of 320x128 holds every frame the tests add to it."""
    local = "l" in pages
    gif = GifBytes().header().screen(320, 128, 0 if local else 0x80)
    if not local:
        gif.color_table(1, [(0, 0, 0), (255, 255, 255)])
    for page in pages:
        if page == "t":
            gif.raw(b"\x21\x01\x0c" + struct.pack("<HHHHBBBB", 0, 0, 8, 8, 8, 8, 1, 0))
            gif.sub_blocks(b"A")
        elif page == "l":
            gif.image(0, 0, 1, 1, 0x87).raw(bytes(768))
            gif.raw(b"\x08\x03\x00\x00\x06\x00")  # Clear 256, 0, End 257 at 9 bits
        else:
            gif.gce(0, int(page[1:]), 0).image(0, 0, 1, 1)
            gif.raw(b"\x02\x02\x44\x01\x00")
    return gif.trailer().data


def page_bytes(data, n):
    """The bytes of image n's page (from 1): the blocks since the previous
    image, and the image; a looping block at the very start is the file's,
    not the first page's."""
    b = bytes(data)
    at = 13 + (3 << ((b[10] & 7) + 1) if b[10] & 0x80 else 0)
    pages, first = [], None
    while at < len(b) and b[at] in (0x21, 0x2C):
        start = at
        if b[at] == 0x21:
            if first is None and not (not pages and b[at + 1] == 0xFF):
                first = start
            at += 2
        else:
            first = start if first is None else first
            packed = b[at + 9]
            at += 10 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0) + 1
        while b[at]:
            at += b[at] + 1
        at += 1
        if b[start] == 0x2C:
            pages.append(b[first:at])
            first = None
    return pages[n - 1]
