"""Each kind of bad input raises the documented class (pellgif.Error and
the built-in that fits), leaves the file as it was, and pickles."""

import io
import os
import pathlib
import pickle

import pytest

np = pytest.importorskip("numpy")
pellgif = pytest.importorskip("pellgif")

FRAME = np.zeros((2, 2, 4), np.uint8)
not_root = pytest.mark.skipif(os.geteuid() == 0, reason="root reads and writes every file")


@pytest.fixture
def files(tmp_path):
    good = tmp_path / "good.gif"
    pellgif.write(good, [FRAME, FRAME + 255], delay=100)
    cut = tmp_path / "cut.gif"
    cut.write_bytes(good.read_bytes()[:40])
    not_gif = tmp_path / "not.gif"
    not_gif.write_bytes(b"PNG 1234567890")
    folder = tmp_path / "folder.gif"
    folder.mkdir()
    locked = tmp_path / "locked.gif"
    locked.write_bytes(good.read_bytes())
    locked.chmod(0o000)
    readonly = tmp_path / "readonly.gif"
    readonly.write_bytes(good.read_bytes())
    readonly.chmod(0o444)
    shut = tmp_path / "shut"
    shut.mkdir()
    shut.chmod(0o555)
    yield {"good": good, "cut": cut, "not": not_gif, "folder": folder, "locked": locked,
           "readonly": readonly, "missing": tmp_path / "missing.gif",
           "no folder": tmp_path / "no" / "out.gif", "shut": shut / "out.gif"}
    locked.chmod(0o644)
    shut.chmod(0o755)


# (call on the files, the class it raises, the built-in it is as well,
# the status, the file it must leave unchanged)
CASES = [
    ("info missing", lambda f: pellgif.info(f["missing"]), pellgif.NotFoundError,
     FileNotFoundError, -10, None),
    ("imread missing", lambda f: pellgif.imread(f["missing"]), pellgif.NotFoundError,
     FileNotFoundError, -10, None),
    ("frames missing", lambda f: pellgif.frames(f["missing"]), pellgif.NotFoundError,
     FileNotFoundError, -10, None),
    ("delete in missing", lambda f: pellgif.delete_page(f["missing"], 1), pellgif.NotFoundError,
     FileNotFoundError, -10, None),
    ("write into no folder", lambda f: pellgif.imwrite(f["no folder"], FRAME),
     pellgif.NotFoundError, FileNotFoundError, -14, None),
    ("read a folder", lambda f: pellgif.read(f["folder"]), pellgif.IsAFolderError,
     IsADirectoryError, -10, None),
    ("write over a folder", lambda f: pellgif.write(f["folder"], [FRAME]), pellgif.IsAFolderError,
     IsADirectoryError, -14, None),
    ("not a GIF", lambda f: pellgif.imread(f["not"]), pellgif.Error, None, -9, "not"),
    ("cut short", lambda f: pellgif.imread(f["cut"]), pellgif.Error, None, -7, "cut"),
    ("cut short bytes", lambda f: pellgif.imread(f["cut"].read_bytes()), pellgif.Error, None, -7,
     "cut"),
    ("no such page", lambda f: pellgif.read(f["good"], 3), pellgif.Error, None, -310, "good"),
    ("delete the only image left", lambda f: (pellgif.delete_page(f["good"], 1),
                                              pellgif.delete_page(f["good"], 1)),
     pellgif.Error, None, -310, None),
    ("negative delay", lambda f: pellgif.write(f["good"], [FRAME], delay=-10),
     pellgif.ArgumentError, ValueError, -9, "good"),
    ("set a negative delay", lambda f: pellgif.set_delay(f["good"], -10), pellgif.ArgumentError,
     ValueError, -9, "good"),
    ("disposal 8", lambda f: pellgif.write(f["good"], [FRAME], disposal=8),
     pellgif.ArgumentError, ValueError, -9, "good"),
    ("loop past 16 bits", lambda f: pellgif.set_loop(f["good"], 65536), pellgif.ArgumentError,
     ValueError, -9, "good"),
    ("page 0", lambda f: pellgif.set_delay(f["good"], 10, pages=[0]), pellgif.ArgumentError,
     ValueError, -9, "good"),
    ("frame of 2 axes", lambda f: pellgif.write(f["good"], [np.zeros((2, 2), np.uint8)]),
     pellgif.ArgumentError, ValueError, -9, "good"),
    ("index past the last", lambda f: pellgif.imread(f["good"], index=2), IndexError, None, None,
     "good"),
]
NOT_ROOT_CASES = [
    ("read a locked file", lambda f: pellgif.info(f["locked"]), pellgif.PermissionDeniedError,
     PermissionError, -10, None),
    ("edit a read-only file", lambda f: pellgif.delete_page(f["readonly"], 1),
     pellgif.PermissionDeniedError, PermissionError, -14, "readonly"),
    ("set in a read-only file", lambda f: pellgif.set_delay(f["readonly"], 50),
     pellgif.PermissionDeniedError, PermissionError, -14, "readonly"),
    ("write into a shut folder", lambda f: pellgif.imwrite(f["shut"], FRAME),
     pellgif.PermissionDeniedError, PermissionError, -14, None),
]


def check_case(files, call, kind, builtin, status, unchanged):
    before = files[unchanged].read_bytes() if unchanged else None
    with pytest.raises(kind) as raised:
        call(files)
    error = raised.value
    if builtin is not None:
        assert isinstance(error, builtin)
    if status is not None:
        assert isinstance(error, pellgif.Error) and error.status == status
        assert error.status_name in error.message or isinstance(error, pellgif.ArgumentError)
    if isinstance(error, OSError) and isinstance(error, pellgif.Error):
        assert error.filename and error.errno is not None
    if unchanged:
        assert files[unchanged].read_bytes() == before
    return error


@pytest.mark.parametrize("name,call,kind,builtin,status,unchanged", CASES, ids=[c[0] for c in CASES])
def test_bad_input_raises_its_class(files, name, call, kind, builtin, status, unchanged):
    check_case(files, call, kind, builtin, status, unchanged)


@not_root
@pytest.mark.parametrize("name,call,kind,builtin,status,unchanged", NOT_ROOT_CASES,
                         ids=[c[0] for c in NOT_ROOT_CASES])
def test_files_out_of_reach_raise_permission_errors(files, name, call, kind, builtin, status,
                                                    unchanged):
    check_case(files, call, kind, builtin, status, unchanged)


def test_wrong_kinds_of_source_are_type_errors(files):
    with open(files["good"], "r", encoding="latin-1") as text:
        for call in (lambda: pellgif.imread(12), lambda: pellgif.imread(text),
                     lambda: pellgif.imwrite(io.StringIO(), FRAME),
                     lambda: pellgif.delete_page(io.BytesIO(files["good"].read_bytes()), 1),
                     lambda: pellgif.imread(files["good"], index="1")):
            with pytest.raises(TypeError):
                call()


# Bytes are data when they start with the signature, hold a control byte
# or are empty; a damaged file's bytes then fail as the file would.
@pytest.mark.parametrize("data,status", [(b"", -7), (b"GIF89a", -7),
                                         (b"\x89PNG\r\n\x1a\n" + bytes(32), -9),
                                         (bytes(range(256)) * 20, -9)])
def test_bytes_that_are_data_fail_as_data(data, status):
    with pytest.raises(pellgif.Error) as raised:
        pellgif.imread(data)
    assert raised.value.status == status and not isinstance(raised.value, OSError)


def test_a_path_that_is_not_utf8_is_named_as_given(tmp_path, files):
    name = os.fsencode(tmp_path) + b"/caf\xe9.gif"
    with pytest.raises(pellgif.NotFoundError) as raised:
        pellgif.imread(name)
    assert raised.value.filename == os.fsdecode(name)
    assert os.fsdecode(name) in raised.value.message


def test_messages_name_the_source_as_the_caller_gave_it(files):
    with pytest.raises(pellgif.Error) as raised:
        pellgif.imread(io.BytesIO(files["cut"].read_bytes()))
    assert raised.value.message.startswith("<stream>: ") and "/proc/" not in raised.value.message
    with open(files["cut"], "rb") as f, pytest.raises(pellgif.Error) as raised:
        list(pellgif.frames(f))
    assert raised.value.message.startswith("<%s>: " % f.name)


@pytest.mark.parametrize("error", [
    pellgif.Error(-7, "cut short"),
    pellgif.Error(-310, "no page", "x.gif"),
    pellgif.NotFoundError(-10, "x.gif: GIF_E_OPEN", "x.gif"),
    pellgif.PermissionDeniedError(-14, "y.gif: GIF_E_CREATE", "y.gif"),
    pellgif.IsAFolderError(-10, "d: GIF_E_OPEN", "d"),
    pellgif.ArgumentError("frame 1: delay must be", -9),
], ids=lambda e: type(e).__name__)
def test_errors_pickle_with_their_status(error):
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error)
    assert (again.status, again.message, str(again), again.filename) == \
        (error.status, error.message, str(error), error.filename)
    if isinstance(error, OSError):
        assert again.errno == error.errno


def test_raised_errors_pickle_too(files):
    with pytest.raises(pellgif.NotFoundError) as raised:
        pellgif.imread(files["missing"])
    again = pickle.loads(pickle.dumps(raised.value))
    assert isinstance(again, FileNotFoundError) and again.status == -10
    assert again.filename == str(files["missing"])
    assert pathlib.Path(again.filename).name == "missing.gif"
