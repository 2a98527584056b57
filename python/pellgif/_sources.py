"""Where a call's GIF comes from or goes to: a path, or bytes and file-like
objects, which go through a private file that the library reads by name
(an anonymous memory file where the system has them, else a temporary
file), removed on every path."""

import io
import os

# bytes are a path unless they look like a file's content: they start with
# the GIF signature, or hold a control byte (NUL, which no path holds, or
# another below 0x20, which names do not), or are empty (no name) or longer
# than any path.
_PATH_MAX = 4096
_CONTROL = bytes(range(32))


def is_path(src):
    if isinstance(src, str) or hasattr(src, "__fspath__"):
        return True
    if isinstance(src, bytes):
        return not (src.startswith(b"GIF") or not src or len(src) > _PATH_MAX
                    or len(src.translate(None, _CONTROL)) != len(src))
    return False


def as_path(path):
    path = os.fspath(path)
    return os.fsdecode(path) if isinstance(path, bytes) else path


class Private:
    """A private file holding `data` (bytes-like) or empty, named by
    `.path` until close(). `.shown` is what messages call it."""

    def __init__(self, data=None, shown="<bytes>"):
        self.shown = shown
        self.fd = -1
        self.path = None
        self._memory = False
        try:
            self.fd = os.memfd_create("pellgif", os.MFD_CLOEXEC)
            self._memory = True
            self.path = "/proc/self/fd/%d" % self.fd
            if not os.path.exists(self.path):
                raise OSError("no /proc")
        except (AttributeError, OSError):
            if self.fd >= 0:
                os.close(self.fd)
            self._memory = False
            import tempfile  # only where there are no memory files

            self.fd, self.path = tempfile.mkstemp(prefix="pellgif-", suffix=".gif")
        try:
            if data is not None:
                view = memoryview(data).cast("B")
                while view:
                    view = view[os.write(self.fd, view):]
        except BaseException:
            self.close()
            raise

    def read(self):
        """What the library wrote into the file."""
        with open(self.path, "rb") as f:
            return f.read()

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.path is not None and not self._memory:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
        self.path = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # the interpreter is shutting down
            pass


def _name_of(stream, fallback):
    name = getattr(stream, "name", None)
    return "<%s>" % name if isinstance(name, str) else fallback


def open_source(src):
    """(path, private file or None, shown name) of a GIF to read."""
    if is_path(src):
        path = as_path(src)
        return path, None, path
    if isinstance(src, (bytes, bytearray, memoryview)):
        private = Private(src)
        return private.path, private, private.shown
    if hasattr(src, "read"):
        data = src.read()
        if isinstance(data, str):
            raise TypeError("a file-like source must be opened in binary mode")
        private = Private(data, _name_of(src, "<stream>"))
        return private.path, private, private.shown
    raise TypeError("a source is a path (str, bytes, os.PathLike), bytes-like data or a binary "
                    "file-like object, not %s" % type(src).__name__)


def open_destination(dst):
    """(path, private file or None, shown name) of a GIF to write; a
    private file's bytes go to `dst` by finish()."""
    if is_path(dst):
        path = as_path(dst)
        return path, None, path
    if isinstance(dst, io.TextIOBase):
        raise TypeError("a file-like destination must be opened in binary mode")
    if hasattr(dst, "write"):
        private = Private(shown=_name_of(dst, "<stream>"))
        return private.path, private, private.shown
    raise TypeError("a destination is a path (str, bytes, os.PathLike) or a binary file-like "
                    "object, not %s" % type(dst).__name__)


def finish(dst, private):
    """Hands the written bytes to a file-like destination."""
    if private is not None:
        dst.write(private.read())
