"""giflib's reading of a GIF, through ctypes: one line per page with its
position, size, GCE fields, the colour table it is drawn with (local, else
global) and a digest of its indices. Where tool/giflib_dump.c compares the
colours a file shows, this compares what it stores."""
import ctypes
import hashlib


class _Color(ctypes.Structure):
    _fields_ = [("r", ctypes.c_ubyte), ("g", ctypes.c_ubyte), ("b", ctypes.c_ubyte)]


class _ColorMap(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int), ("bits", ctypes.c_int), ("sort", ctypes.c_bool),
                ("colors", ctypes.POINTER(_Color))]


class _Desc(ctypes.Structure):
    _fields_ = [("left", ctypes.c_int), ("top", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("interlace", ctypes.c_bool),
                ("cmap", ctypes.POINTER(_ColorMap))]


class _Ext(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("bytes", ctypes.c_void_p), ("function", ctypes.c_int)]


class _Saved(ctypes.Structure):
    _fields_ = [("desc", _Desc), ("raster", ctypes.POINTER(ctypes.c_ubyte)),
                ("extCount", ctypes.c_int), ("exts", ctypes.POINTER(_Ext))]


class _Gif(ctypes.Structure):
    _fields_ = [("sw", ctypes.c_int), ("sh", ctypes.c_int), ("res", ctypes.c_int),
                ("bg", ctypes.c_int), ("aspect", ctypes.c_ubyte),
                ("cmap", ctypes.POINTER(_ColorMap)), ("count", ctypes.c_int), ("image", _Desc),
                ("saved", ctypes.POINTER(_Saved)), ("extCount", ctypes.c_int),
                ("exts", ctypes.c_void_p), ("error", ctypes.c_int), ("user", ctypes.c_void_p),
                ("private", ctypes.c_void_p)]


class _GCB(ctypes.Structure):
    _fields_ = [("disposal", ctypes.c_int), ("user", ctypes.c_bool), ("delay", ctypes.c_int),
                ("transparent", ctypes.c_int)]


_lib = None


def _giflib():
    global _lib
    if _lib is None:
        lib = ctypes.CDLL("libgif.so.7")
        lib.DGifOpenFileName.restype = ctypes.POINTER(_Gif)
        lib.DGifOpenFileName.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
        lib.DGifCloseFile.argtypes = [ctypes.POINTER(_Gif), ctypes.POINTER(ctypes.c_int)]
        _lib = lib
    return _lib


def _table(cmap):
    if not cmap:
        return "-"
    m = cmap.contents
    return "".join("%02x%02x%02x" % (m.colors[i].r, m.colors[i].g, m.colors[i].b)
                   for i in range(m.count))


def read(path):
    """(screen, lines): the screen as "WxH" and one line per page; raises
    AssertionError when giflib cannot read the file."""
    lib = _giflib()
    err = ctypes.c_int()
    gif = lib.DGifOpenFileName(str(path).encode(), ctypes.byref(err))
    assert gif, f"giflib cannot open {path}"
    try:
        assert lib.DGifSlurp(gif) == 1, f"giflib cannot read {path}"
        g = gif.contents
        lines = []
        for k in range(g.count):
            s = g.saved[k]
            d = s.desc
            gcb = _GCB(0, False, 0, -1)
            lib.DGifSavedExtensionToGCB(gif, k, ctypes.byref(gcb))
            raster = ctypes.string_at(s.raster, d.width * d.height)
            lines.append("%d,%d %dx%d%s disposal %d delay %d transparent %d table %s indices %s" % (
                d.left, d.top, d.width, d.height, " interlaced" if d.interlace else "",
                gcb.disposal, gcb.delay, gcb.transparent, _table(d.cmap or g.cmap),
                hashlib.sha1(raster).hexdigest()[:16]))
        return "%dx%d" % (g.sw, g.sh), lines
    finally:
        lib.DGifCloseFile(gif, ctypes.byref(err))


def pages(path):
    """giflib's line of every page."""
    return read(path)[1]


def frames(path):
    """The frames giflib's reading of `path` shows, composited as a browser
    does: each page drawn over the screen left by the one before (its
    transparent index left alone), then disposed of (2 clears its
    rectangle to transparent, 3 restores what was there). Each frame is
    bytes of RGBA, rows top-down, transparent pixels 0,0,0,0."""
    lib = _giflib()
    err = ctypes.c_int()
    gif = lib.DGifOpenFileName(str(path).encode(), ctypes.byref(err))
    assert gif, f"giflib cannot open {path}"
    try:
        assert lib.DGifSlurp(gif) == 1, f"giflib cannot read {path}"
        g = gif.contents
        width, height = g.sw, g.sh
        screen = bytearray(width * height * 4)
        out = []
        for k in range(g.count):
            s = g.saved[k]
            d = s.desc
            gcb = _GCB(0, False, 0, -1)
            lib.DGifSavedExtensionToGCB(gif, k, ctypes.byref(gcb))
            cmap = (d.cmap or g.cmap).contents
            colours = [bytes((cmap.colors[i].r, cmap.colors[i].g, cmap.colors[i].b, 255))
                       for i in range(cmap.count)]
            raster = ctypes.string_at(s.raster, d.width * d.height)
            before = bytes(screen)
            for y in range(d.height):
                sy = d.top + y
                if sy >= height:
                    break
                for x in range(d.width):
                    sx = d.left + x
                    index = raster[y * d.width + x]
                    if sx >= width or index == gcb.transparent:
                        continue
                    at = (sy * width + sx) * 4
                    screen[at:at + 4] = colours[index] if index < len(colours) else b"\0\0\0\xff"
            out.append(bytes(screen))
            if gcb.disposal in (2, 3):
                for y in range(d.top, min(height, d.top + d.height)):
                    a = (y * width + d.left) * 4
                    b = (y * width + min(width, d.left + d.width)) * 4
                    screen[a:b] = bytes(b - a) if gcb.disposal == 2 else before[a:b]
        return out
    finally:
        lib.DGifCloseFile(gif, ctypes.byref(err))
