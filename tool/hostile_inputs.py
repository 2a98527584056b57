#!/usr/bin/env python3
# Writes small files that declare huge images into the folder given: the
# hostile inputs of the tool's tests and of bench/hostile_inputs.sh.
#   screen.gif    a 65535x65535 screen and page
#   offset.gif    a 1x1 page at 65534,65534 on a 65535x65535 screen
#   page.gif      a 65535x65535 page on a 1x1 screen
#   flat.gif      a 17993x0 screen with a 17993x100 page
#   empty.gif     100,000 empty (0x0) pages on a 20000x20000 screen
#   p30000.gif    a 30000x30000 screen and page
#   zerowide.gif  an interlaced page of width 0
#   tall.gif      two 1x1 pages on an 8000x8000 screen (within the budget)
#   bomb.png      a PNG that declares 65535x65535
import struct, sys, zlib
folder = sys.argv[1]
def gif(width, height, body):
    return (b'GIF89a' + struct.pack('<HH', width, height) + b'\x80\x00\x00\x00\x00\x00\xff\xff\xff'
            + body + b';')
def image(left, top, width, height, data=b'\x02\x02\x44\x01\x00'):
    return b'\x2c' + struct.pack('<HHHH', left, top, width, height) + b'\x00' + data
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
files = {
    'screen.gif': gif(65535, 65535, image(0, 0, 65535, 65535)),
    'offset.gif': gif(65535, 65535, image(65534, 65534, 1, 1)),
    'page.gif': gif(1, 1, image(0, 0, 65535, 65535)),
    'flat.gif': gif(17993, 0, image(0, 0, 17993, 100)),
    'empty.gif': gif(20000, 20000, image(0, 0, 0, 0, b'\x02\x00') * 100000),
    'p30000.gif': gif(30000, 30000, image(0, 0, 30000, 30000)),
    'tall.gif': gif(8000, 8000, image(0, 0, 1, 1) * 2),
    'zerowide.gif': gif(4, 9, b'\x2c' + struct.pack('<HHHH', 0, 0, 0, 9) + b'\x40\x02\x02\x44\x01\x00'),
    'bomb.png': b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 65535, 65535, 8, 6, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(bytes(1000))) + chunk(b'IEND', b''),
}
for name, data in files.items():
    open(folder + '/' + name, 'wb').write(data)
