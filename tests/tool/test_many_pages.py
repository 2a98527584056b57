"""Edits of a file of 100,000 pages: set and delete of ranges of every size
give the file they should (their time grows with the pages: see
bench/edit_many_pages.sh)."""
import re
import struct

import pytest

PAGES = 100_000


def delay_of(page):
    """Each page's own delay, in hundredths, so that pages can be told apart."""
    return page % 60_000 + 1


def many_pages(path, pages=PAGES):
    """1x1 pages of index 1 with delays delay_of(1), delay_of(2), ...; a
    looping block, a comment in front of page 3 and one that closes the
    file."""
    head = b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0x80, 0, 0) + bytes([0, 0, 0, 255, 255, 255])
    head += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    image = b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x4c\x01\x00"
    body = []
    for page in range(1, pages + 1):
        if page == 3:
            body.append(b"\x21\xfe\x05third\x00")
        body.append(b"\x21\xf9\x04\x00" + struct.pack("<H", delay_of(page)) + b"\x00\x00" + image)
    path.write_bytes(head + b"".join(body) + b"\x21\xfe\x03end\x00\x3b")
    return path


def delays(dump):
    return [int(d) for d in re.findall(r"^image \d+ \S+ delay (\d+)", dump, re.M)]


def comments(dump):
    return [bytes.fromhex(c) for c in re.findall(r"^comment (\w+)", dump, re.M)]


@pytest.fixture(scope="module")
def original(tmp_path_factory):
    return many_pages(tmp_path_factory.mktemp("many") / "original.gif")


@pytest.fixture
def copy(original, tmp_path):
    path = tmp_path / "anim.gif"
    path.write_bytes(original.read_bytes())
    return path


def every_delay():
    return [delay_of(page) for page in range(1, PAGES + 1)]


SET_CASES = [
    # arguments, the delays afterwards
    (["--delay", "50"], lambda: [5] * PAGES),
    (["--page", "2-", "--delay", "30"], lambda: [delay_of(1)] + [3] * (PAGES - 1)),
    (["--page", "1-50000", "--delay", "70"], lambda: [7] * 50_000 + every_delay()[50_000:]),
    (["--page", "99999,last", "--delay", "20"], lambda: every_delay()[:-2] + [2, 2]),
]


@pytest.mark.parametrize("args,expected", SET_CASES, ids=lambda c: " ".join(c) if isinstance(c, list) else "")
def test_set_on_many_pages(run, copy, giflib_dump, args, expected):
    done = run("set", copy, *args, timeout=300)
    assert done.returncode == 0, done.stderr
    dump = giflib_dump(copy)
    assert dump is not None
    assert delays(dump) == expected()
    # The comments stay where they stood, the closing one too.
    assert comments(dump) == [b"third", b"end"]


DELETE_CASES = [
    # range, the pages kept
    (f"2-{PAGES}", [1]),
    ("1-99999", [PAGES]),
    ("2-50000", [1] + list(range(50_001, PAGES + 1))),
    ("1,3,5-99990,last", [2, 4] + list(range(99_991, PAGES))),
]


@pytest.mark.parametrize("pages,kept", DELETE_CASES, ids=lambda c: c if isinstance(c, str) else "")
def test_delete_on_many_pages(run, copy, giflib_dump, pages, kept):
    done = run("delete", copy, pages, timeout=300)
    assert done.returncode == 0, done.stderr
    dump = giflib_dump(copy)
    assert dump is not None
    assert delays(dump) == [delay_of(page) for page in kept]
    # Page 3's comment goes with it; the closing comment stays.
    assert comments(dump) == ([b"third"] if 3 in kept else []) + [b"end"]
    assert "loop 0" in dump
