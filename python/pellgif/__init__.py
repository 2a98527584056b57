"""Read and write GIF files with Pellgif.

    info(path) -> dict                      the keys of `pellgif info --json`
    read(path, page=1) -> (indices, palette, meta)
    frames(path, coalesce=True)             iterates over (rgba, meta)
    write(path, frames, delay=0, loop=None, comment=None)
    delete_page(path, page)
    comment(path, page=1) -> str or None

Pages are numbered from 1, text pages included, as `info` lists them; a
page number of 0 or below raises ValueError.
Arrays are NumPy uint8: indices [h, w], palette [n, 3] (red, green, blue),
rgba [h, w, 4]. Delays are in milliseconds. Paths are str, bytes or
os.PathLike. Failures raise pellgif.Error, whose `status` is the library's
status code and `message` says what failed.
"""

import codecs
import os

from . import _pellgif

__all__ = ["Error", "TOO_LARGE", "info", "read", "frames", "write", "delete_page", "comment"]

# The status of an image larger than the pixel budget of a read; the other
# statuses are the library's GIF_E_ codes (Error.status_name names them).
TOO_LARGE = -1000


class Error(Exception):
    """A failure of the library: `status` is its status code (negative,
    such as -310 for a page that does not exist), `message` the text."""

    def __init__(self, status, message):
        super().__init__(status, message)
        self.status = status
        self.message = message

    @property
    def status_name(self):
        return _pellgif.status_name(self.status)

    def __str__(self):
        return self.message


_pellgif.Error = Error


# Comment bytes as text, as `pellgif info --json` shows them: UTF-8 where
# the bytes are UTF-8, and each other byte as the character of the same
# value.
def _byte_as_char(error):
    bad = error.object[error.start:error.end]
    return "".join(chr(b) for b in bad), error.end


codecs.register_error("pellgif.bytechar", _byte_as_char)


def _text(comment):
    return None if comment is None else comment.decode("utf-8", "pellgif.bytechar")


def _path(path):
    path = os.fspath(path)
    return os.fsdecode(path) if isinstance(path, bytes) else path


def _page(page, name="page"):
    """A page number: from 1, as every page is numbered."""
    if isinstance(page, bool) or not isinstance(page, int):
        raise TypeError("%s must be an int, not %s" % (name, type(page).__name__))
    if not 1 <= page <= 2**31 - 1:
        raise ValueError("%s must be a page number from 1, not %d" % (name, page))
    return page


def _whole(value, name):
    """`value` as an int of any size; the extension checks its range."""
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError("%s must be a whole number, not %r" % (name, value)) from None


def info(path, tolerant=False):
    """Describes every page: a dict with the keys of `pellgif info --json`
    (file, screen, loopCount, globalPalette, backgroundIndex when there is
    a global palette, pageCount, closingComment, pages, damage). A damaged file raises
    Error unless `tolerant`, so `damage` is None."""
    out = _pellgif.info(_path(path), bool(tolerant))
    out["closingComment"] = _text(out["closingComment"])
    for page in out["pages"]:
        page["comment"] = _text(page["comment"])
    return out


def _budget(max_pixels):
    if max_pixels is None:
        return None
    if isinstance(max_pixels, bool) or not isinstance(max_pixels, int) or max_pixels < 0:
        raise ValueError("max_pixels must be a number of pixels, 0 for no limit")
    return max_pixels


def read(path, page=1, tolerant=False, max_pixels=None):
    """Page `page` as (indices ndarray[h, w], palette ndarray[n, 3], meta),
    meta holding page, width, height, left, top, delay (ms), disposal,
    transparentIndex (or None; as the file holds it, also at or beyond the
    palette's colours, when only pixels of that index are transparent) and
    userInput. A page of more than
    `max_pixels` pixels (2**28 unless given; 0 for no limit) raises Error
    with status TOO_LARGE before anything is allocated."""
    return _pellgif.read(_path(path), _page(page), bool(tolerant), _budget(max_pixels))


def frames(path, coalesce=True, tolerant=False, max_pixels=None):
    """Iterates over (rgba ndarray[H, W, 4], meta) for each page. With
    coalesce, each frame is the logical screen as a browser shows it after
    the page is drawn (transparent where nothing has been drawn); without,
    each page by itself. meta and max_pixels are as for read() (with
    coalesce the budget holds for the screen as well)."""
    return _pellgif.frames(_path(path), bool(coalesce), bool(tolerant), _budget(max_pixels))


def _uint8(array, what):
    import numpy as np

    array = np.asarray(array)
    if array.dtype != np.uint8:
        if array.dtype.kind not in "iub":
            raise TypeError("%s must hold integers 0 to 255, not %s" % (what, array.dtype))
        if array.size and (array.min() < 0 or array.max() > 255):
            raise ValueError("%s must hold integers 0 to 255" % what)
        array = array.astype(np.uint8)
    return np.ascontiguousarray(array)


def _frame(item, delay):
    """One frame as the extension takes it."""
    if isinstance(item, (tuple, list)):
        if len(item) not in (2, 3):
            raise ValueError("an indexed frame is (indices, palette) or (indices, palette, meta)")
        indices = _uint8(item[0], "indices")
        palette = _uint8(item[1], "palette")
        meta = dict(item[2]) if len(item) == 3 else {}
        if indices.ndim != 2:
            raise ValueError("indices must be an array [h, w], not of shape %s" % (indices.shape,))
        if palette.ndim != 2 or palette.shape[1] != 3 or not 1 <= palette.shape[0] <= 256:
            raise ValueError("palette must be an array [n, 3] with n from 1 to 256, not of shape %s"
                             % (palette.shape,))
        transparent = meta.get("transparentIndex")
        return ("indexed", indices, palette, _whole(meta.get("left", 0), "left"),
                _whole(meta.get("top", 0), "top"), _whole(meta.get("delay", delay), "delay"),
                _whole(meta.get("disposal", 0), "disposal"),
                None if transparent is None else _whole(transparent, "transparentIndex"))
    rgba = _uint8(item, "an RGBA frame")
    if rgba.ndim != 3 or rgba.shape[2] not in (3, 4):
        raise ValueError("an RGBA frame must be an array [h, w, 4] (or [h, w, 3]), not of shape %s"
                         % (rgba.shape,))
    if rgba.shape[2] == 3:
        import numpy as np

        rgba = np.concatenate([rgba, np.full(rgba.shape[:2] + (1,), 255, np.uint8)], axis=2)
    return ("rgba", rgba, delay)


def write(path, frames, delay=0, loop=None, comment=None):
    """Writes a new GIF file (over any file of that name) from `frames`:
    RGBA arrays [h, w, 4] (or RGB [h, w, 3]), indexed with their exact
    colours when at most 256 (alpha 0 transparent) and quantised
    otherwise; or (indices, palette) pairs, optionally with a third item,
    a meta dict as read() gives it (left, top, delay, disposal,
    transparentIndex). `delay` is in milliseconds (0 to 655350, kept in
    10 ms steps), one number for every frame or one per frame; `loop` adds
    a looping block (0 loops forever); `comment` (str or bytes) goes before
    the first page. A delay, disposal (0 to 7), position (0 to 65535) or
    transparent index (0 to 255) out of range raises ValueError naming it
    and its frame."""
    frames = list(frames)
    if not frames:
        raise ValueError("write needs at least one frame")
    if isinstance(delay, (int, float)):
        delays = [_whole(delay, "delay")] * len(frames)
    else:
        delays = [_whole(d, "delay") for d in delay]
        if len(delays) != len(frames):
            raise ValueError("%d delays for %d frames" % (len(delays), len(frames)))
    if loop is not None and not 0 <= _whole(loop, "loop") <= 65535:
        raise ValueError("loop must be from 0 to 65535")
    if isinstance(comment, str):
        comment = comment.encode("utf-8")
    elif comment is not None:
        comment = bytes(comment)
    items = [_frame(item, d) for item, d in zip(frames, delays)]
    _pellgif.write(_path(path), items, None if loop is None else int(loop), comment)


def delete_page(path, page):
    """Deletes page `page` in place."""
    _pellgif.delete_page(_path(path), _page(page))


def comment(path, page=1):
    """The comment in effect at page `page`, as text (see info), or None."""
    return _text(_pellgif.comment(_path(path), _page(page)))
