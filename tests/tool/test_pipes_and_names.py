"""Pipes and FIFOs, read once and then like any file; standard output as
OUT; devices; names that are not UTF-8."""
import json
import os
import threading

import pytest

import pngread
from conftest import working_copies


def feed_fifo(path, data):
    """Makes a FIFO at path and writes data into it from a thread."""
    os.mkfifo(path)

    def write():
        with open(path, "wb") as f:
            f.write(data)

    writer = threading.Thread(target=write)
    writer.start()
    return writer


def drain_fifo(path):
    """Makes a FIFO at path and reads it whole from a thread; join() it,
    then the bytes are in .data."""
    os.mkfifo(path)

    class Reader(threading.Thread):
        def run(self):
            with open(path, "rb") as f:
                self.data = f.read()

    reader = Reader()
    reader.start()
    return reader


@pytest.mark.parametrize("name", ["-", "/dev/stdin"])
def test_info_from_a_pipe(run_ok, example_dir, name):
    d = json.loads(run_ok("info", "--json", name,
                          input=(example_dir / "example.gif").read_bytes()).stdout)
    assert d["pageCount"] == 3 and d["pages"][0]["comment"] == "Pellgif example: three pages", d


def test_comment_from_a_pipe(run_ok, example_dir):
    out = run_ok("comment", "-", input=(example_dir / "example.gif").read_bytes()).out
    assert out.rstrip("\n") == "Pellgif example: three pages"


def test_extract_from_a_fifo(run_ok, example_dir, tmp_path):
    example = example_dir / "example.gif"
    writer = feed_fifo(tmp_path / "fifo", example.read_bytes())
    try:
        run_ok("extract", tmp_path / "fifo", "--coalesce", "--page", "2",
               "-o", tmp_path / "fifo2.png", timeout=60)
    finally:
        writer.join(timeout=60)
    run_ok("extract", example, "--coalesce", "--page", "2", "-o", tmp_path / "c2.png")
    assert pngread.same(tmp_path / "fifo2.png", tmp_path / "c2.png")


def test_create_from_a_piped_frame(run_ok, example_dir, tmp_path):
    f1 = example_dir / "frame1.png"
    run_ok("create", "-o", tmp_path / "piped.gif", "-", input=f1.read_bytes())
    run_ok("extract", tmp_path / "piped.gif", "-o", tmp_path / "piped1.png")
    assert pngread.same(tmp_path / "piped1.png", f1), "page 1 is not the frame"


def test_add_a_piped_frame(run_ok, info, example, small_frame):
    run_ok("add", example, "-", input=small_frame.read_bytes())
    assert info(example)["pageCount"] == 4


def test_info_of_dev_zero(run):
    """A device that never ends is read no further than bytes that cannot
    begin an image."""
    done = run("info", "/dev/zero", timeout=20)
    assert done.returncode != 0
    assert "/dev/zero: not a GIF" in done.err


def test_create_from_dev_zero(run, tmp_path):
    out = tmp_path / "zero.gif"
    assert run("create", "-o", out, "/dev/zero", timeout=20).returncode != 0
    assert not out.exists(), "wrote a file"


def test_delete_from_standard_input(run, example_dir):
    done = run("delete", "-", "1", input=(example_dir / "example.gif").read_bytes())
    assert done.returncode != 0
    assert "not a regular file" in done.err


def test_extract_to_standard_output(run_ok, four_pages, tmp_path):
    png = run_ok("extract", four_pages, "--page", "last", "-o", "-").stdout
    (tmp_path / "pipe.png").write_bytes(png)
    run_ok("extract", four_pages, "--page", "4", "-o", tmp_path / "file.png")
    assert pngread.same(tmp_path / "pipe.png", tmp_path / "file.png")


def test_create_to_standard_output(run_ok, giflib_dump, example_dir, tmp_path):
    """FRAME:MS gives a frame its own delay; the others take --delay."""
    f1, f2 = example_dir / "frame1.png", example_dir / "frame2.png"
    frames = [f"{f1}:100", f"{f2}:50", f1, "--delay", "30"]
    piped = run_ok("create", "-o", "-", *frames).stdout
    (tmp_path / "pipe.gif").write_bytes(piped)
    delays = [line.split()[4] for line in giflib_dump(tmp_path / "pipe.gif").splitlines()
              if line.startswith("image ")]
    assert delays == ["10", "5", "3"]
    run_ok("create", "-o", tmp_path / "file.gif", *frames)
    assert (tmp_path / "file.gif").read_bytes() == piped, "differs from create to a file"


def test_gif_page_to_a_fifo(run_ok, example_dir, tmp_path):
    """A GIF page to a pipe is the same file as to a name."""
    example = example_dir / "example.gif"
    reader = drain_fifo(tmp_path / "fifo.gif")
    try:
        run_ok("extract", example, "--page", "2", "-o", tmp_path / "fifo.gif", timeout=60)
    finally:
        reader.join(timeout=60)
    run_ok("extract", example, "--page", "2", "-o", tmp_path / "named.gif")
    assert reader.data == (tmp_path / "named.gif").read_bytes()


def test_names_that_are_not_utf8(run_ok, info, example_dir, tmp_path):
    """Names that are not UTF-8 are read, created and edited all the same."""
    folder = os.path.join(os.fsencode(tmp_path), b"odd\xff")
    os.mkdir(folder)
    target = os.path.join(folder, b"a.gif")
    f1 = example_dir / "frame1.png"
    run_ok("create", "-o", os.fsdecode(target), f1, f1)
    run_ok("delete", os.fsdecode(target), "1")
    assert info(os.fsdecode(target))["pageCount"] == 1
    assert not working_copies(folder)
