"""Edits that are interrupted. A signal that ends an edit removes its working
copy and leaves the file as it was (or, when it comes in the moment after
the new file took the old one's place, the whole edit); SIGKILL leaves the
working copy, and the next edit of the file removes it and says so. The
edits run on a file of many pages, so that they are still going when the
working copy shows; a run that finishes before the copy is seen proves
nothing and is skipped."""
import os
import signal
import subprocess

import pytest

from gifbytes import pages_gif


@pytest.fixture(scope="module")
def many():
    return pages_gif(*(f"i{k}" for k in range(1, 1501)))


@pytest.fixture(scope="module")
def added(tool, many, example_dir, tmp_path_factory):
    """The bytes of the edit the signals interrupt, run to its end."""
    path = tmp_path_factory.mktemp("added") / "a.gif"
    path.write_bytes(many)
    subprocess.run([tool, "add", str(path), str(example_dir / "frame1.png")], check=True,
                   capture_output=True)
    return path.read_bytes()


def copies(folder, but=()):
    return sorted(n for n in os.listdir(folder) if "pellgif-" in n and n not in but)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                                 signal.SIGPIPE], ids=lambda s: s.name)
def test_signal_during_an_edit(tool, many, added, example_dir, tmp_path, sig):
    target = tmp_path / "a.gif"
    target.write_bytes(many)
    p = subprocess.Popen([tool, "add", str(target), str(example_dir / "frame1.png")],
                         stderr=subprocess.DEVNULL)
    seen = False
    while p.poll() is None and not seen:
        seen = bool(copies(tmp_path))
    if seen:
        p.send_signal(sig)
    code = p.wait()
    if not seen or code == 0:
        pytest.skip(f"the edit ended before it could be signalled ({sig.name})")
    assert not copies(tmp_path), f"{sig.name} left a working copy"
    assert target.read_bytes() in (many, added), f"{sig.name} left a part of the edit"


def test_working_copy_of_a_killed_edit(tool, many, example_dir, tmp_path):
    """A copy named for a process that still runs stays."""
    target = tmp_path / "a.gif"
    target.write_bytes(many)
    live = f".a.gif.pellgif-{os.getpid()}-abcdef"
    (tmp_path / live).touch()
    for _ in range(5):
        p = subprocess.Popen([tool, "add", str(target), str(example_dir / "frame1.png")],
                             stderr=subprocess.DEVNULL)
        while p.poll() is None and not copies(tmp_path, [live]):
            pass
        p.send_signal(signal.SIGKILL)
        p.wait()
        if copies(tmp_path, [live]):
            break
    else:
        pytest.skip("the edit ended before it could be killed")
    left = copies(tmp_path, [live])
    r = subprocess.run([tool, "delete", str(target), "1"], capture_output=True, text=True)
    assert r.returncode == 0, f"the next edit failed: {r.stderr}"
    assert not copies(tmp_path, [live]), "the next edit left a working copy"
    assert "removed" in r.stderr and left[0] in r.stderr, \
        f"the next edit did not say it removed {left}: {r.stderr}"
    assert (tmp_path / live).exists(), "the working copy of a running process was removed"
