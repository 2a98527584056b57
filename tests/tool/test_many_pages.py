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


def blocks(path):
    """The delay of each image, the comments and whether a looping block
    stands in front of the first image, by a walk over the file's blocks of
    the test's own (giflib reads 100,000 images in time that grows with
    their square under the sanitizers)."""
    data = path.read_bytes()
    assert data[:3] == b"GIF"
    at = 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 0)
    delays, comments, loop, delay = [], [], False, 0

    def sub_blocks(at):
        joined = b""
        while data[at]:
            joined += data[at + 1:at + 1 + data[at]]
            at += 1 + data[at]
        return joined, at + 1

    while data[at] != 0x3B:
        if data[at] == 0x21:
            label = data[at + 1]
            body, at = sub_blocks(at + 2)
            if label == 0xF9:
                delay = struct.unpack("<H", body[1:3])[0]
            elif label == 0xFE:
                comments.append(body)
            elif label == 0xFF and body.startswith(b"NETSCAPE2.0") and not delays:
                loop = True
        else:
            assert data[at] == 0x2C
            packed = data[at + 9]
            at += 10 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0) + 1
            _, at = sub_blocks(at)
            delays.append(delay)
            delay = 0
    assert at == len(data) - 1
    return delays, comments, loop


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
def test_set_on_many_pages(run, copy, args, expected):
    done = run("set", copy, *args, timeout=300)
    assert done.returncode == 0, done.stderr
    delays, comments, loop = blocks(copy)
    assert delays == expected()
    # The comments stay where they stood, the closing one too.
    assert comments == [b"third", b"end"]
    assert loop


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
    delays, comments, loop = blocks(copy)
    assert delays == [delay_of(page) for page in kept]
    # Page 3's comment goes with it; the closing comment stays.
    assert comments == ([b"third"] if 3 in kept else []) + [b"end"]
    assert loop
    # What is left is few pages: giflib reads it as the walk does.
    if len(kept) < 1000:
        dump = giflib_dump(copy)
        assert dump is not None
        assert [int(d) for d in re.findall(r"^image \d+ \S+ delay (\d+)", dump, re.M)] == delays
