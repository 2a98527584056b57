"""set: the fields it changes, as giflib reads them, and the bytes of the
pages it leaves alone; its notes and refusals."""
import re

import pytest

from gifbytes import page_bytes


def fields(images, **values):
    """Sets fields of giflib's line of the images numbered (every image for
    None)."""
    def change(lines):
        out = []
        for line in lines:
            m = re.match(r"image (\d+) ", line)
            if m and (images is None or int(m.group(1)) in images):
                for name, value in values.items():
                    line = re.sub(rf"{name} [0-9]+", f"{name} {value}", line, count=1)
            out.append(line)
        return out

    return change


def comment_before(image, text):
    def change(lines):
        at = next(k for k, line in enumerate(lines) if line.startswith(f"image {image} "))
        return lines[:at] + [f"comment {text.encode().hex()}"] + lines[at:]

    return change


def without(pattern):
    return lambda lines: [line for line in lines if not re.match(pattern, line)]


def loop(count):
    return lambda lines: [f"loop {count}" if line.startswith("loop ") else line for line in lines]


# description, set arguments, pages whose bytes stay, how giflib's view changes.
CASES = [
    ("delay of one page", "--page 2 --delay 70", [1, 3, 4], fields({2}, delay=7)),
    ("delay of every page, rounded", "--delay 125", [], fields(None, delay=13)),
    ("disposal of a range", "--page 2- --disposal 2", [1], fields({2, 3, 4}, disposal=2)),
    ("delay of the last page", "--page last --delay 0", [1, 2, 3], fields({4}, delay=0)),
    ("two fields of a list", "--page 1,3 --delay 40 --disposal 3", [2, 4],
     fields({1, 3}, delay=4, disposal=3)),
    ("loop count", "--loop 7", [], loop(7)),
    ("no loop", "--no-loop", [], without(r"loop ")),
    ("a comment", "--page 3 --comment hi", [1, 2, 4], comment_before(3, "hi")),
    ("no comment", "--page 1 --no-comment", [2, 3, 4], without(r"comment 6669727374$")),
    ("a comment of the last page", "--page 4 --comment z", [1, 2, 3], comment_before(4, "z")),
]


@pytest.mark.parametrize("what, args, kept, change", CASES, ids=[case[0] for case in CASES])
def test_set(run, giflib_dump, four_pages, tmp_path, what, args, kept, change):
    before = giflib_dump(four_pages)
    assert before is not None, "giflib does not read the file"
    path = tmp_path / "s.gif"
    path.write_bytes(four_pages.read_bytes())
    done = run("set", path, *args.split())
    assert done.returncode == 0, done.err
    after = giflib_dump(path)
    assert after is not None, "giflib does not read the result"
    assert after.splitlines() == change(before.splitlines())
    for page in kept:
        assert page_bytes(path.read_bytes(), page) == page_bytes(four_pages.read_bytes(), page), \
            f"the bytes of page {page} changed"


def test_delay_off_the_10_ms_steps(run, four_pages, tmp_path):
    path = tmp_path / "s.gif"
    path.write_bytes(four_pages.read_bytes())
    done = run("set", path, "--page", "1", "--delay", "34")
    assert done.returncode == 0, done.err
    assert "stored as 30 ms" in done.err, "no note of the rounding"
    rounded = path.read_bytes()
    # Page 2 shows page 1's comment: it has none of its own to remove.
    assert run("set", path, "--page", "2", "--no-comment").returncode == 1
    assert path.read_bytes() == rounded, "a refused set changed the file"
    assert rounded != four_pages.read_bytes(), "set --delay 34 did not change the file"


def test_refused_set_keeps_the_file(run, four_pages, tmp_path):
    path = tmp_path / "s.gif"
    path.write_bytes(four_pages.read_bytes())
    done = run("set", path, "--page", "1", "--delay", "10", "--max-pixels", "10")
    assert done.returncode == 1
    assert "max-pixels" in done.err
    with open(four_pages, "rb") as stdin:
        assert run("set", "-", "--delay", "10", stdin=stdin).returncode == 1
    assert path.read_bytes() == four_pages.read_bytes(), "a refused set changed the file"
