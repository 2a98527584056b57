"""Read, write and edit GIF files with Pellgif.

As imageio and Pillow users know it:

    imread(src, index=None) -> ndarray      (N, H, W, 4) coalesced frames, or
                                            (H, W, 4) for one index (from 0)
    imwrite(dst, frames, duration=None, loop=0, disposal=None, comment=None)
    immeta(src, index=None) -> dict         duration, loop, comment, ...

The library's own calls:

    info(src) -> dict                       the keys of `pellgif info --json`
    read(src, page=1) -> (indices, palette, meta)
    frames(src, coalesce=True)              iterates over (rgba, meta)
    write(dst, frames, delay=0, loop=None, comment=None, disposal=None)
    comment(src, page=1) -> str or None

Edits of a file in place (paths only):

    add_page(path, frame), insert_page(path, at, frame),
    replace_page(path, page, frame), delete_page(path, page)
    set_fields(path, pages=None, delay=, disposal=, loop=, comment=)
    set_delay, set_disposal, set_loop, set_comment

Whole files, from a source to a destination:

    optimize(src, dst, level=2, threads=1, lossy=0)   the same frames in fewer bytes
    transform(src, dst, frames=, crop=, width=, height=, scale=, colors=,
              dither=, reverse=, speed=, ...)

Images: resize(rgba, width, height), quantize(rgba, colors) -> (indices,
palette, transparent index); sheet(src, columns=0, scale=0.0) -> rgba, the
contact sheet of `pellgif sheet`.

Sources are paths (str, bytes, os.PathLike), bytes-like data (bytes that
start with "GIF" or hold a byte below 0x20, bytearray, memoryview) or
binary file-like objects (read from where they stand); destinations are
paths or binary file-like objects (written where they stand). Pages are numbered from 1, text pages included,
as `info` lists them; imread's and immeta's `index` counts frames from 0,
as imageio does. Arrays are NumPy uint8: indices [h, w], palette [n, 3]
(red, green, blue), rgba [h, w, 4]. Delays are in milliseconds, stored in
10 ms steps (rounded to the nearest). Every call releases the GIL while the
library works.

Failures raise pellgif.Error (its `status` is the library's status code,
`message` says what failed); a file that cannot be opened raises a subclass
that is also the built-in error that fits (FileNotFoundError,
PermissionError, IsADirectoryError, through OSError), and an argument out
of range one that is also a ValueError. Errors pickle with their status.
"""

import codecs
import contextlib
import errno as _errno
import math
import os

from . import _pellgif, _sources

__version__ = _pellgif.__version__
# What this build offers beyond the first version's calls: "read_threads"
# (frames() and imread() decode on threads), "lossy" (optimize(lossy=N)).
features = dict(_pellgif.features)

__all__ = [
    "__version__", "Error", "OpenError", "NotFoundError", "PermissionDeniedError",
    "IsAFolderError", "ArgumentError", "TOO_LARGE", "imread", "imwrite", "immeta", "info",
    "read", "frames", "write", "comment", "add_page", "insert_page", "replace_page",
    "delete_page", "set_fields", "set_delay", "set_disposal", "set_loop", "set_comment",
    "optimize", "transform", "resize", "quantize", "sheet", "status_name", "features",
]

# The status of an image larger than the pixel budget of a read; the other
# statuses are the library's GIF_E_ codes (Error.status_name names them).
TOO_LARGE = -1000
_E_FORMAT = -9
_E_OPEN = -10
_E_CREATE = -14


class Error(Exception):
    """A failure of the library: `status` is its status code (negative,
    such as -310 for a page that does not exist), `message` the text."""

    def __init__(self, status, message, filename=None):
        super().__init__(status, message)
        self.status = status
        self.message = message
        if filename is not None or not isinstance(self, OSError):
            self.filename = filename

    @property
    def status_name(self):
        return _pellgif.status_name(self.status)

    def __str__(self):
        return self.message

    def __reduce__(self):
        return (type(self), (self.status, self.message, self.filename), None)


class OpenError(Error, OSError):
    """A file that cannot be opened (GIF_E_OPEN) or created (GIF_E_CREATE)."""

    _errno = None

    def __init__(self, status, message, filename=None):
        Error.__init__(self, status, message, filename)
        self.errno = self._errno
        self.strerror = message
        self.filename = filename


class NotFoundError(OpenError, FileNotFoundError):
    """The file, or the folder it should go into, does not exist."""

    _errno = _errno.ENOENT


class PermissionDeniedError(OpenError, PermissionError):
    """The file (or its folder) may not be read or written."""

    _errno = _errno.EACCES


class IsAFolderError(OpenError, IsADirectoryError):
    """The name is a folder's."""

    _errno = _errno.EISDIR


class ArgumentError(Error, ValueError):
    """An argument the file cannot hold, or out of its range."""

    def __init__(self, message, status=_E_FORMAT, filename=None):
        Error.__init__(self, status, message, filename)

    def __reduce__(self):
        return (type(self), (self.message, self.status, self.filename), None)


def status_name(status):
    """The name of a status code, such as "GIF_E_NOPAGE"."""
    return _pellgif.status_name(status)


def _make_error(status, message):
    """The library's failure; its message is bytes, names of files as the
    system holds them."""
    return Error(status, os.fsdecode(message))


_pellgif.make_error = _make_error


def _open_error(error, path, writing):
    """The subclass of OpenError that says why `path` could not be opened."""
    kind = OpenError
    if os.path.isdir(path):
        kind = IsAFolderError
    elif not os.path.lexists(path):
        folder = os.path.dirname(os.path.abspath(path))
        if error.status == _E_OPEN or not os.path.isdir(folder):
            kind = NotFoundError
        elif not os.access(folder, os.W_OK | os.X_OK):
            kind = PermissionDeniedError
    elif not os.access(path, os.R_OK | (os.W_OK if writing or error.status == _E_CREATE else 0)):
        kind = PermissionDeniedError
    return kind(error.status, error.message, path)


@contextlib.contextmanager
def _errors(path, shown, writing=False, output=None):
    """Errors of the call on `path` as the caller knows it: named `shown`,
    and of the class that fits. A call that also writes `output` (path,
    shown) takes its GIF_E_CREATE as that file's."""
    try:
        yield
    except Error as error:
        if type(error) is not Error:
            raise
        message = error.message
        names = [(path, shown)] + ([output] if output else [])
        for name, caller in names:
            if name and caller != name:
                message = message.replace(name, caller)
        if error.status == _E_CREATE and output:
            path, shown, writing = output[0], output[1], True
        if error.status in (_E_OPEN, _E_CREATE) and path and shown == path:
            raise _open_error(Error(error.status, message), path, writing) from None
        raise Error(error.status, message) from None
    except ValueError as error:
        if isinstance(error, Error):
            raise
        raise ArgumentError(str(error)) from None


@contextlib.contextmanager
def _source(src):
    path, private, shown = _sources.open_source(src)
    try:
        with _errors(path, shown):
            yield os.fsencode(path)
    finally:
        if private is not None:
            private.close()


def _shown(src):
    """What messages and info() call a source."""
    if _sources.is_path(src):
        return _sources.as_path(src)
    name = getattr(src, "name", None)
    return "<%s>" % name if isinstance(name, str) else "<stream>" if hasattr(src, "read") \
        else "<bytes>"


@contextlib.contextmanager
def _destination(dst):
    path, private, shown = _sources.open_destination(dst)
    try:
        with _errors(path, shown, writing=True):
            yield os.fsencode(path)
        _sources.finish(dst, private)
    finally:
        if private is not None:
            private.close()


@contextlib.contextmanager
def _edited(path):
    if not _sources.is_path(path):
        raise TypeError("edits change a file in place: give its path, not %s"
                        % type(path).__name__)
    path = _sources.as_path(path)
    with _errors(path, path, writing=True):
        yield os.fsencode(path)


# Comment bytes as text, as `pellgif info --json` shows them: UTF-8 where
# the bytes are UTF-8, and each other byte as the character of the same
# value.
def _byte_as_char(error):
    bad = error.object[error.start:error.end]
    return "".join(chr(b) for b in bad), error.end


codecs.register_error("pellgif.bytechar", _byte_as_char)


def _text(comment):
    return None if comment is None else comment.decode("utf-8", "pellgif.bytechar")


def _comment_bytes(comment):
    if comment is None:
        return None
    if isinstance(comment, str):
        return comment.encode("utf-8")
    return bytes(comment)


def _page(page, name="page"):
    """A page number: from 1, as every page is numbered."""
    if isinstance(page, bool) or not isinstance(page, int):
        raise TypeError("%s must be an int, not %s" % (name, type(page).__name__))
    if not 1 <= page <= 2**31 - 1:
        raise ArgumentError("%s must be a page number from 1, not %d" % (name, page))
    return page


def _whole(value, name):
    """`value` as an int of any size; the extension checks its range."""
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        raise ArgumentError("%s must be a whole number, not %r" % (name, value)) from None


def _delay(value):
    """A delay in ms as a whole number (the extension checks the range and
    rounds whole numbers to the nearest 10 ms step); a float goes to its
    nearest step here, and below 0 stays below 0, to be refused."""
    if isinstance(value, float) and math.isfinite(value):
        return math.floor(value / 10 + 0.5) * 10 if value >= 0 else math.floor(value)
    return _whole(value, "delay")


def _budget(max_pixels):
    if max_pixels is None:
        return None
    if isinstance(max_pixels, bool) or not isinstance(max_pixels, int) or max_pixels < 0:
        raise ArgumentError("max_pixels must be a number of pixels, 0 for no limit")
    return max_pixels


# ---- reading -------------------------------------------------------------


def info(src, tolerant=False):
    """Describes every page: a dict with the keys of `pellgif info --json`
    (file, screen, loopCount, globalPalette, backgroundIndex when there is
    a global palette, pageCount, closingComment, pages, damage). A damaged
    file raises Error unless `tolerant`, so `damage` is None."""
    with _source(src) as path:
        out = _pellgif.info(path, bool(tolerant))
    out["file"] = _shown(src)
    out["closingComment"] = _text(out["closingComment"])
    for page in out["pages"]:
        page["comment"] = _text(page["comment"])
    return out


def read(src, page=1, tolerant=False, max_pixels=None):
    """Page `page` as (indices ndarray[h, w], palette ndarray[n, 3], meta),
    meta holding page, width, height, left, top, delay (ms), disposal,
    transparentIndex (or None; as the file holds it, also at or beyond the
    palette's colours, when only pixels of that index are transparent) and
    userInput. A page of more than `max_pixels` pixels (2**28 unless given;
    0 for no limit) raises Error with status TOO_LARGE before anything is
    allocated."""
    page, budget = _page(page), _budget(max_pixels)
    with _source(src) as path:
        return _pellgif.read(path, page, bool(tolerant), budget)


def _threads(threads):
    if threads is None:
        return None
    return _count(threads, "threads", 0, 1024)


def frames(src, coalesce=True, tolerant=False, max_pixels=None, threads=None):
    """Iterates over (rgba ndarray[H, W, 4], meta) for each page. With
    coalesce, each frame is the logical screen as a browser shows it after
    the page is drawn (transparent where nothing has been drawn); without,
    each page by itself. meta and max_pixels are as for read() (with
    coalesce the budget holds for the screen as well). Threads may share
    the iterator: each frame goes to one of them, in order. close(), or a
    `with` block, releases the file before the iterator is collected.
    `threads` decode pages ahead of the frame being drawn where the
    library offers it (`features["read_threads"]`; 0: one per core; None:
    the library's default); the frames are the same for any number."""
    budget, threads = _budget(max_pixels), _threads(threads)
    path, private, shown = _sources.open_source(src)
    try:
        with _errors(path, shown):
            return _pellgif.frames(os.fsencode(path), bool(coalesce), bool(tolerant), budget,
                                   private, shown, threads)
    except BaseException:
        if private is not None:
            private.close()
        raise


def _index(index):
    if index is None or index is Ellipsis:  # every frame, as imageio's index=...
        return None
    if isinstance(index, bool) or not isinstance(index, int):
        raise TypeError("index must be an int or None, not %s" % type(index).__name__)
    return index


def imread(src, index=None, max_pixels=None, threads=None):
    """The coalesced frames as one array (N, H, W, 4) of uint8, RGBA; with
    `index` (from 0, below 0 from the end) that frame alone, (H, W, 4).
    Each frame is the logical screen as a browser shows it (transparent
    where nothing has been drawn). `threads` as for frames()."""
    index, budget, threads = _index(index), _budget(max_pixels), _threads(threads)
    with _source(src) as path:
        return _pellgif.read_frames(path, index, budget, threads)


def immeta(src, index=None):
    """What the file says of itself and of frame `index` (from 0; the
    first when None), as imageio's immeta gives it: `duration` (ms),
    `loop` (0 forever, None without a looping block), `disposal`,
    `transparency` (the transparent index or None), `comment` (the one in
    effect, text or None), `background` (the background index, None without
    a global palette), `n_images`, `shape` (H, W, 4 of the screen),
    `version` ("GIF87a" or "GIF89a") and `closing_comment`."""
    index = _index(index)
    with _source(src) as path:
        out = _pellgif.info(path, False)
        with open(path, "rb") as f:
            signature = f.read(6)
    pages = out["pages"]
    count = len(pages)
    at = 0 if index is None else index + count if index < 0 else index
    if pages and not 0 <= at < count:
        raise IndexError("frame index %d out of range for %d frames" % (index, count))
    page = pages[at] if pages else {}
    return {
        "version": signature.decode("latin-1"),
        "duration": page.get("delay", 0),
        "loop": out["loopCount"],
        "disposal": page.get("disposal", 0),
        "transparency": page.get("transparentIndex"),
        "comment": _text(page.get("comment")),
        "background": out.get("backgroundIndex"),
        "n_images": count,
        "shape": (out["screen"]["height"], out["screen"]["width"], 4),
        "closing_comment": _text(out["closingComment"]),
    }


def comment(src, page=1):
    """The comment in effect at page `page`, as text (see info), or None."""
    page = _page(page)
    with _source(src) as path:
        return _text(_pellgif.comment(path, page))


# ---- writing -------------------------------------------------------------


def _uint8(array, what):
    import numpy as np

    array = np.asarray(array)
    if array.dtype != np.uint8:
        if array.dtype.kind not in "iub":
            raise TypeError("%s must hold integers 0 to 255, not %s" % (what, array.dtype))
        if array.size and (array.min() < 0 or array.max() > 255):
            raise ArgumentError("%s must hold integers 0 to 255" % what)
        array = array.astype(np.uint8)
    return np.ascontiguousarray(array)


def _is_meta(item):
    return hasattr(item, "keys") and hasattr(item, "get")


def _rgba(item):
    import numpy as np

    rgba = _uint8(item, "an RGBA frame")
    if rgba.ndim != 3 or rgba.shape[2] not in (3, 4):
        raise ArgumentError("an RGBA frame must be an array [h, w, 4] (or [h, w, 3]), not of "
                            "shape %s" % (rgba.shape,))
    if rgba.shape[2] == 3:
        rgba = np.concatenate([rgba, np.full(rgba.shape[:2] + (1,), 255, np.uint8)], axis=2)
    return rgba


def _frame(item, delay, disposal):
    """One frame as the extension takes it: (pixels, palette or None, left,
    top, delay, disposal, transparent index or None, user input). The
    frame's own meta wins over `delay` and `disposal`; `disposal` None
    leaves it to write()."""
    if isinstance(item, (tuple, list)) and len(item) == 2 and _is_meta(item[1]):
        # (rgba, meta), as frames() gives it: its delay and disposal, and its
        # position when it is the page by itself (not the whole screen).
        rgba, meta = _rgba(item[0]), item[1]
        placed = (meta.get("width"), meta.get("height")) == (rgba.shape[1], rgba.shape[0])
        if not placed:  # the whole screen: the stored page's disposal is not its own
            return [rgba, None, 0, 0, _delay(meta.get("delay", delay)), disposal, None,
                    bool(meta.get("userInput", False))]
        return [rgba, None, _whole(meta.get("left", 0), "left"), _whole(meta.get("top", 0), "top"),
                _delay(meta.get("delay", delay)), meta.get("disposal", disposal), None,
                bool(meta.get("userInput", False)), False]
    if isinstance(item, (tuple, list)):
        if len(item) not in (2, 3):
            raise ArgumentError("an indexed frame is (indices, palette) or (indices, palette, "
                                "meta), and an RGBA frame with its meta (rgba, meta)")
        indices = _uint8(item[0], "indices")
        palette = _uint8(item[1], "palette")
        meta = dict(item[2]) if len(item) == 3 else {}
        if indices.ndim != 2:
            raise ArgumentError("indices must be an array [h, w], not of shape %s"
                                % (indices.shape,))
        if palette.ndim != 2 or palette.shape[1] != 3 or not 1 <= palette.shape[0] <= 256:
            raise ArgumentError("palette must be an array [n, 3] with n from 1 to 256, not of "
                                "shape %s" % (palette.shape,))
        transparent = meta.get("transparentIndex")
        return [indices, palette, _whole(meta.get("left", 0), "left"),
                _whole(meta.get("top", 0), "top"), _delay(meta.get("delay", delay)),
                _whole(meta.get("disposal", 0 if disposal is None else disposal), "disposal"),
                None if transparent is None else _whole(transparent, "transparentIndex"),
                bool(meta.get("userInput", False))]
    return [_rgba(item), None, 0, 0, _delay(delay), disposal, None, False]


def _per_frame(value, count, name):
    """`value` for each of `count` frames: one for all, or one each."""
    if value is None or isinstance(value, (int, float)):
        return [value] * count
    values = list(value)
    if len(values) != count:
        raise ArgumentError("%d %ss for %d frames" % (len(values), name, count))
    return values


def _frames_list(frames):
    import numpy as np

    if isinstance(frames, np.ndarray):
        if frames.ndim == 3:
            return [frames]
        if frames.ndim != 4:
            raise ArgumentError("frames must be an array (N, H, W, 4) or (N, H, W, 3), not of "
                                "shape %s" % (frames.shape,))
    return list(frames)


def _items(frames, delay, disposal):
    """The frames as the extension takes them, and whether they are all
    whole screens of one size (RGBA frames without a position or a
    disposal of their own), which the frame pipeline writes."""
    frames = _frames_list(frames)
    if not frames:
        raise ArgumentError("write needs at least one frame")
    delays = _per_frame(delay, len(frames), "delay")
    disposals = _per_frame(disposal, len(frames), "disposal")
    items = [_frame(item, 0 if d is None else d, p)
             for item, d, p in zip(frames, delays, disposals)]
    rgba = [item for item in items if item[1] is None]
    screens = len(rgba) == len(items) and all(
        len(item) == 8 and item[5] is None and item[0].shape == items[0][0].shape
        for item in items)
    # Otherwise, RGBA pages whose disposal is left open are each cleared
    # after they are shown when any has transparent pixels, so that those
    # pixels show what they hold (nothing) rather than the page before.
    cleared = any(not item[0][..., 3].all() for item in rgba if item[5] is None)
    for item in rgba:
        item[5] = _whole(item[5], "disposal") if item[5] is not None else (2 if cleared else 0)
    return [tuple(item[:8]) for item in items], screens


def _loop(loop):
    if loop is not None and not 0 <= _whole(loop, "loop") <= 65535:
        raise ArgumentError("loop must be from 0 to 65535")
    return None if loop is None else int(loop)


def write(dst, frames, delay=0, loop=None, comment=None, disposal=None):
    """Writes a new GIF file (over any file of that name) from `frames`:
    RGBA arrays [h, w, 4] (or RGB [h, w, 3]), indexed with their exact
    colours when at most 256 (alpha 0 transparent) and quantised
    otherwise; (rgba, meta) pairs as frames() gives them; or (indices,
    palette) pairs, optionally with a third item, a meta dict as read()
    gives it (left, top, delay, disposal, transparentIndex). `delay` is in
    milliseconds (0 to 655350, rounded to the nearest 10 ms step), one
    number for every frame or one per frame, and so is `disposal` (0 to 7;
    a frame's meta wins over both).
    RGBA frames of one size without a disposal are whole screens, as a
    browser shows them: each page is planned (the rectangle that changed,
    the disposal of the page before, the transparent index, the table) so
    that reading the file gives back exactly those frames. Other frames are
    pages as given, RGBA ones at 0,0 (or where their meta places a page by
    itself), cleared after they are shown when any has transparent pixels
    and no disposal is given.
    `loop` adds a looping block (0 loops forever); `comment` (str or bytes)
    goes before the first page. A value out of range raises ValueError
    (ArgumentError) naming it and its frame, and nothing is written."""
    items, screens = _items(frames, delay, disposal)
    loop, comment = _loop(loop), _comment_bytes(comment)
    with _destination(dst) as path:
        _pellgif.write(path, items, loop, comment, screens)


def imwrite(dst, frames, duration=None, loop=0, disposal=None, comment=None):
    """Writes `frames` (an array (N, H, W, 4) or (N, H, W, 3), one frame
    (H, W, 4), or a list of frames as write() takes them) as an animation:
    `duration` in milliseconds (one for all, or one per frame), `loop` 0
    (the default) loops forever, None writes no looping block."""
    write(dst, frames, delay=0 if duration is None else duration, loop=loop, comment=comment,
          disposal=disposal)


# ---- edits in place ------------------------------------------------------


def _one(frame):
    """A page for an edit: disposal 0 unless the frame's meta gives one."""
    return _items([frame], 0, 0)[0][0]


def add_page(path, frame, comment=None, interlace=False):
    """Adds `frame` (as write() takes one) after the last page."""
    item = _one(frame)
    with _edited(path) as name:
        _pellgif.edit_page(name, "add", 0, item, _comment_bytes(comment), bool(interlace))


def insert_page(path, at, frame, comment=None, interlace=False):
    """Inserts `frame` so that it becomes page `at` (1 to the page count
    plus 1)."""
    at, item = _page(at, "at"), _one(frame)
    with _edited(path) as name:
        _pellgif.edit_page(name, "insert", at, item, _comment_bytes(comment), bool(interlace))


def replace_page(path, page, frame, comment=None, interlace=False):
    """Puts `frame` in place of page `page`. The new page takes over the
    old one's delay, disposal and user input flag unless the frame's meta
    gives them, and its comment unless `comment` gives one, so that every
    page shows the comment it showed."""
    page = _page(page)
    meta = frame[-1] if isinstance(frame, (tuple, list)) and _is_meta(frame[-1]) else {}
    with _edited(path) as name:
        old = _pellgif.info(name, False)["pages"]
        if page > len(old):
            _pellgif.edit_page(name, "replace", page, _one(frame), None, False)  # raises
        item = list(_one(frame))
        was = old[page - 1]
        if "delay" not in meta:
            item[4] = was["delay"]
        if "disposal" not in meta:
            item[5] = was["disposal"]
        if "userInput" not in meta:
            item[7] = was["userInput"]
        text = _comment_bytes(comment)
        if text is None:  # the old page's own comment, where it has one
            shown = _pellgif.comment(name, page)
            if shown is not None and (page == 1 or shown != _pellgif.comment(name, page - 1)):
                text = shown
        _pellgif.edit_page(name, "replace", page, tuple(item), text, bool(interlace))


def delete_page(path, page):
    """Deletes page `page` in place."""
    page = _page(page)
    with _edited(path) as name:
        _pellgif.delete_page(name, page)


_KEEP = object()


def set_fields(path, pages=None, delay=None, disposal=None, loop=_KEEP, comment=_KEEP):
    """Changes the fields it is given and nothing else, writing the file
    anew with every page's pixels and palette: `delay` (ms, rounded to the
    nearest 10 ms) and `disposal` (0 to 7) of the pages `pages` (page
    numbers from 1; None: every page), `loop` (0 forever, None removes the
    looping block) and `comment` (str or bytes, or None to remove it) of
    the first page of `pages`. The comments after the last page stay. A
    file with blocks that writing it again would lose (text pages,
    application extensions) is refused with Error, the file unchanged."""
    numbers = [] if pages is None else [_page(p) for p in ([pages] if isinstance(pages, int)
                                                           else pages)]
    if delay is not None:
        delay = _delay(delay)
        if not 0 <= delay <= 655350:
            raise ArgumentError("delay must be a whole number from 0 to 655350, not %d" % delay)
    if disposal is not None and not 0 <= _whole(disposal, "disposal") <= 7:
        raise ArgumentError("disposal must be from 0 to 7, not %r" % disposal)
    change_loop = loop is not _KEEP
    change_comment = comment is not _KEEP
    loop = _loop(loop) if change_loop else None
    text = _comment_bytes(comment) if change_comment else None
    with _edited(path) as name:
        _pellgif.set_fields(name, numbers, delay, None if disposal is None else int(disposal),
                            change_loop, loop, change_comment, text)


def set_delay(path, delay, pages=None):
    """The delay (ms) of the pages `pages` (every page when None)."""
    set_fields(path, pages, delay=delay)


def set_disposal(path, disposal, pages=None):
    """The disposal (0 to 7) of the pages `pages` (every page when None)."""
    set_fields(path, pages, disposal=disposal)


def set_loop(path, loop):
    """The loop count (0 forever); None removes the looping block."""
    set_fields(path, loop=loop)


def set_comment(path, comment, page=1):
    """The comment of page `page` (str or bytes); None removes it."""
    set_fields(path, [page], comment=comment)


# ---- whole-file jobs and image helpers -----------------------------------


@contextlib.contextmanager
def _job(src, dst):
    """(input path, output path) of a job from `src` to `dst`, either of
    them bytes or file-like through a private file."""
    path, private, shown = _sources.open_source(src)
    out = None
    try:
        out, out_private, out_shown = _sources.open_destination(dst)
        try:
            with _errors(path, shown, output=(out, out_shown)):
                yield os.fsencode(path), os.fsencode(out)
            _sources.finish(dst, out_private)
        finally:
            if out_private is not None:
                out_private.close()
    finally:
        if private is not None:
            private.close()


def _count(value, name, low, high):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ArgumentError("%s must be a whole number from %d to %d, not %r"
                            % (name, low, high, value))
    return value


def optimize(src, dst, level=2, threads=1, lossy=0):
    """Writes the animation `src` to `dst` in fewer bytes, with the same
    frames (as a browser shows them), delays, loop count and comments:
    level 1 crops each page to what changed, 2 (the default) also makes
    unchanged pixels transparent where that encodes shorter and picks each
    page's disposal, 3 tries more. The plans are made on `threads` threads
    (the result is the same for any number). When nothing is smaller,
    `dst` gets a copy of `src`. `dst` must not be `src`. `lossy` (on
    gifsicle's scale: 20 light, 80 usual, 200 strong; 0 lossless) lets
    pixels take nearby colours for fewer bytes, where the library offers
    it (`features["lossy"]`)."""
    level, threads = _count(level, "level", 1, 3), _count(threads, "threads", 1, 1024)
    lossy = _count(lossy, "lossy", 0, 10000)
    with _job(src, dst) as (path, out):
        _pellgif.optimize(path, out, level, threads, lossy)


def transform(src, dst, frames=None, crop=None, width=0, height=0, scale=0.0, filter="auto",
              colors=0, dither=False, shared_palette=False, reverse=False, speed=1.0):
    """Writes the animation `src` to `dst` transformed, in this order: the
    `frames` kept (page numbers from 1, increasing), `crop` (x, y, width,
    height of the screen), a resize to `width` x `height` (one of them 0
    keeps the aspect) or by `scale`, with `filter` "auto", "lanczos",
    "mitchell" or "box", at most `colors` colours (2 to 256; 0 keeps them)
    per frame or in one table with `shared_palette`, with Floyd-Steinberg
    `dither`ing, `reverse`d, and played `speed` times as fast. Delays, the
    loop count and the comments stay."""
    numbers = [] if frames is None else [_page(n, "frames") for n in frames]
    if crop is not None:
        crop = [_whole(v, "crop") for v in crop]
        if len(crop) != 4:
            raise ArgumentError("crop is (x, y, width, height)")
    width, height = _count(width, "width", 0, 65535), _count(height, "height", 0, 65535)
    colors = _count(colors, "colors", 0, 256)
    if colors == 1:
        raise ArgumentError("colors must be from 2 to 256, or 0 to keep them")
    scale, speed = float(scale), float(speed)
    if not (scale >= 0 and math.isfinite(scale)) or not (speed > 0 and math.isfinite(speed)):
        raise ArgumentError("scale must be 0 or above and speed above 0")
    with _job(src, dst) as (path, out):
        _pellgif.transform(path, out, numbers, crop, width, height, scale, str(filter), colors,
                           bool(dither), bool(shared_palette), bool(reverse), speed)


def _title_name(src):
    """The file name a sheet's title gives for `src`."""
    if _sources.is_path(src):
        return os.path.basename(_sources.as_path(src))
    name = getattr(src, "name", None)
    if isinstance(name, str) and hasattr(src, "read"):
        return os.path.basename(name)
    return _shown(src)


def sheet(src, columns=0, scale=0.0, threads=0):
    """The contact sheet of `src` as `pellgif sheet` draws it, an RGBA
    array (H, W, 4): every frame as a browser shows it in a grid, each
    with its page number, delay and disposal under it, transparent areas
    over a light checkerboard, under a title naming the file; past 200
    pages every k-th page. `columns` frames per row (1 to 200; 0: chosen
    to fit a screen), `scale` the frames' scale (0.01 to 16; 0: fit),
    `threads` as for frames(). A damaged file raises Error."""
    columns = _count(columns, "columns", 0, 200)
    try:
        scale = float(scale)
    except (TypeError, ValueError):
        raise ArgumentError("scale must be a number, not %r" % (scale,)) from None
    if not (scale == 0 or 0.01 <= scale <= 16):
        raise ArgumentError("scale must be 0 or from 0.01 to 16, not %r" % (scale,))
    threads = _threads(threads)
    name = _title_name(src)
    with _source(src) as path:
        return _pellgif.sheet(path, os.fsencode(name), columns, scale, threads)


def resize(rgba, width=0, height=0, filter="auto"):
    """An RGBA image (H, W, 4) resampled to `width` x `height` (one of them
    0 keeps the aspect) on premultiplied alpha, so that transparent pixels
    lend no colour; alpha as the filter gives it."""
    image = _rgba(rgba)
    width, height = _count(width, "width", 0, 65535), _count(height, "height", 0, 65535)
    if width == 0 and height == 0:
        raise ArgumentError("resize needs a width or a height")
    if width == 0:
        width = max(1, round(image.shape[1] * height / max(image.shape[0], 1)))
    if height == 0:
        height = max(1, round(image.shape[0] * width / max(image.shape[1], 1)))
    with _errors(None, None):
        return _pellgif.resize(image, width, height, str(filter))


def quantize(rgba, colors=256, dither=False):
    """An RGBA image (H, W, 4) as (indices [H, W], palette [n, 3],
    transparent index or None) of at most `colors` colours (2 to 256, the
    transparent slot among them): exact when they fit, else the library's
    own palette, with Floyd-Steinberg `dither`ing when asked."""
    image = _rgba(rgba)
    colors = _count(colors, "colors", 2, 256)
    with _errors(None, None):
        return _pellgif.quantize(image, colors, bool(dither))
