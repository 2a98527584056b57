"""Two edits of one file at once: each holds the file's lock from its first
read to the rename, so that neither loses the other's change; a second
edit waits, or with --no-wait fails and says so."""
import fcntl
import os
import re
import subprocess
import time

import pytest
from gifbytes import GifBytes

SIDE = 48


def animation(path, pages, seed=0):
    """`pages` pages of SIDE x SIDE, each of its own pixels, 100 ms each."""
    gif = GifBytes().header().screen(SIDE, SIDE, 0x83).color_table(4).loop(0)
    for k in range(pages):
        gif.gce(0, 10).image(0, 0, SIDE, SIDE)
        gif.pixels(4, [(x * 7 + (x // SIDE) * (k + seed + 3)) % 16 for x in range(SIDE * SIDE)])
    return gif.trailer().write(path)


def frame(path):
    """A one-page GIF of its own colours, to be added."""
    gif = GifBytes().header().screen(SIDE, SIDE, 0x81).color_table(2, [(9, 8, 7), (200, 100, 50)])
    gif.gce(0, 25).image(0, 0, SIDE, SIDE).pixels(2, [(x // 5) % 4 for x in range(SIDE * SIDE)])
    return gif.trailer().write(path)


def images(dump):
    return [line for line in dump.splitlines() if line.startswith("image ")]


def fields(line):
    """(delay, pixels hash) of a giflib image line."""
    match = re.search(r"delay (\d+) .* pixels (\w+)", line)
    return int(match.group(1)), match.group(2)


def start(tool, *args):
    return subprocess.Popen([tool, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(process):
    out, err = process.communicate(timeout=120)
    return process.returncode, err.decode()


class Held:
    """The lock an edit takes, held by the test on the file `path` names."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def wait_for_message(process, seconds=20):
    """Reads stderr of `process` until its first line (the note that it
    waits) or the time runs out."""
    deadline = time.monotonic() + seconds
    os.set_blocking(process.stderr.fileno(), False)
    seen = b""
    while time.monotonic() < deadline and b"\n" not in seen:
        chunk = process.stderr.read()
        if chunk:
            seen += chunk
        elif process.poll() is not None:
            break
        else:
            time.sleep(0.02)
    os.set_blocking(process.stderr.fileno(), True)
    return seen.decode()


def test_add_beside_set_keeps_both(tool, tmp_path, giflib_dump):
    added = frame(tmp_path / "frame.gif")
    added_pixels = fields(images(giflib_dump(added))[0])[1]
    original = animation(tmp_path / "original.gif", 6)
    before = images(giflib_dump(original))
    path = tmp_path / "anim.gif"
    for round_ in range(20):
        path.write_bytes(original.read_bytes())
        a = start(tool, "add", path, added)
        b = start(tool, "set", path, "--page", 3, "--delay", 990)
        (a_status, a_err), (b_status, b_err) = finish(a), finish(b)
        assert (a_status, b_status) == (0, 0), (round_, a_err, b_err)
        after = images(giflib_dump(path))
        assert len(after) == 7, (round_, a_err, b_err)
        assert fields(after[2]) == (99, fields(before[2])[1]), round_
        assert fields(after[6]) == (25, added_pixels), round_
        for k in (0, 1, 3, 4, 5):
            assert fields(after[k]) == fields(before[k]), (round_, k)


def test_four_edits_at_once(tool, tmp_path, giflib_dump):
    """Two sets, a delete and an optimize in place at once: every change
    is there (optimize keeps the delays and the frames)."""
    original = animation(tmp_path / "original.gif", 8)
    path = tmp_path / "anim.gif"
    for round_ in range(10):
        path.write_bytes(original.read_bytes())
        edits = [start(tool, "set", path, "--page", 2, "--delay", 500),
                 start(tool, "delete", path, "last"),
                 start(tool, "set", path, "--page", 1, "--delay", 300),
                 start(tool, "optimize", path, "-o", path, "--level", 1, "--threads", 1)]
        results = [finish(p) for p in edits]
        assert all(status == 0 for status, _ in results), (round_, results)
        delays = [fields(line)[0] for line in images(giflib_dump(path))]
        assert delays == [30, 50, 10, 10, 10, 10, 10], (round_, results)


@pytest.mark.parametrize("command", [
    ["set", "{f}", "--delay", "50"],
    ["delete", "{f}", "1"],
    ["add", "{f}", "{frame}"],
    ["optimize", "{f}", "-o", "{f}"],
    ["unoptimize", "{f}", "-o", "{f}"],
    ["comment", "{f}", "--closing", "--set", "closing words"],
], ids=lambda c: c[0])
def test_no_wait_fails_while_another_edit_holds_it(run, tmp_path, command):
    path = animation(tmp_path / "anim.gif", 3)
    added = frame(tmp_path / "frame.gif")
    content = path.read_bytes()
    held = Held(path)
    try:
        done = run(*[part.format(f=path, frame=added) for part in command], "--no-wait",
                   timeout=60)
    finally:
        held.release()
    assert done.returncode == 1, done.stderr
    assert b"being edited by another process" in done.stderr
    assert str(path).encode() in done.stderr
    assert path.read_bytes() == content
    assert sorted(p.name for p in tmp_path.iterdir()) == ["anim.gif", "frame.gif"]


def test_an_edit_waits_says_so_and_then_works(tool, tmp_path, giflib_dump):
    path = animation(tmp_path / "anim.gif", 3)
    held = Held(path)
    edit = start(tool, "set", path, "--delay", 50)
    try:
        note = wait_for_message(edit)
        assert "waiting" in note and str(path) in note, note
        time.sleep(0.3)
        assert edit.poll() is None, "the edit went on while another held the file"
    finally:
        held.release()
    status, err = finish(edit)
    assert status == 0, err
    assert [fields(line)[0] for line in images(giflib_dump(path))] == [5, 5, 5]


def test_an_edit_that_waited_locks_the_file_that_took_the_name(tool, tmp_path, giflib_dump):
    """The edit waits on the file that had the name; another edit renames
    its own file over the name and holds that one. The waiting edit must
    then wait for the new file, and edit what it holds once it is free."""
    path = animation(tmp_path / "anim.gif", 3)
    first, second = Held(path), None
    edit = start(tool, "set", path, "--delay", 50)
    try:
        assert "waiting" in wait_for_message(edit)
        replacement = animation(tmp_path / "next.gif", 4, seed=5)
        second = Held(replacement)
        os.rename(replacement, path)
        first.release()
        time.sleep(0.5)
        assert edit.poll() is None, "the edit went on while the new file was held"
        expected = [fields(line)[1] for line in images(giflib_dump(path))]
    finally:
        first.release()
        if second:
            second.release()
    status, err = finish(edit)
    assert status == 0, err
    after = [fields(line) for line in images(giflib_dump(path))]
    assert after == [(5, pixels) for pixels in expected]


def test_a_lock_through_a_symbolic_link_is_the_files(run, tmp_path):
    path = animation(tmp_path / "anim.gif", 2)
    link = tmp_path / "link.gif"
    link.symlink_to(path.name)
    held = Held(path)
    try:
        done = run("set", link, "--delay", 50, "--no-wait", timeout=60)
    finally:
        held.release()
    assert done.returncode == 1
    assert b"being edited" in done.stderr
    done = run("set", link, "--delay", 50, "--no-wait", timeout=60)
    assert done.returncode == 0, done.stderr
    assert link.is_symlink()
