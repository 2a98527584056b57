"""A full disk, at every amount of free space a small file system offers: an
add either succeeds whole or fails and leaves the file as it was; a PNG that
cannot be written whole leaves the one that was there. Mounting the small
file system needs root."""
import json
import subprocess

import pytest

from conftest import needs_root, working_copies

pytestmark = needs_root


@pytest.fixture
def full(tmp_path):
    """A tmpfs of 32 KB, mounted for the test."""
    folder = tmp_path / "full"
    folder.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32k", "tmpfs", str(folder)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def fill(folder, kilobytes):
    """Writes up to `kilobytes` of zeros into the folder, as many as fit."""
    with open(folder / "fill", "wb", buffering=0) as f:
        for _ in range(kilobytes):
            try:
                f.write(bytes(1024))
            except OSError:
                break


@pytest.fixture
def big(run_ok, truecolour, tmp_path):
    path = tmp_path / "big.gif"
    run_ok("create", "-o", path, truecolour, truecolour, truecolour)
    return path


@pytest.mark.parametrize("kilobytes", [0, 4, 8, 12, 16, 20, 24, 28])
def test_add_to_a_full_disk(run, full, big, truecolour, kilobytes):
    target = full / "a.gif"
    target.write_bytes(big.read_bytes())
    fill(full, kilobytes)
    done = run("add", target, truecolour)
    if done.returncode == 0:
        described = run("info", "--json", target)
        assert described.returncode == 0, f"unreadable after success: {described.err}"
        assert json.loads(described.stdout)["pageCount"] == 4
    else:
        assert target.read_bytes() == big.read_bytes(), "a failed add changed the file"
        assert "pellgif: " in done.err, "no message"
    assert not working_copies(full), "working copy left behind"


def test_extract_to_a_full_disk(run, full, big):
    out = full / "out.png"
    out.write_bytes(b"old")
    fill(full, 64)
    assert run("extract", big, "-o", out).returncode != 0
    assert out.read_bytes() == b"old", "a failed extract changed the existing output"
    assert not working_copies(full), "a failed extract left a working file behind"
