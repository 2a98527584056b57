"""Page numbers of edits in files with text pages: which pages an edit may
touch, and the pages it leaves. Refused edits leave the file as it was."""
import pytest

import pngread
from conftest import working_copies
from gifbytes import pages_gif

# description, pages of the file, succeeds, pages after, command and
# arguments after the file name ({f1} is a frame of the example). Pages:
# iD an image of D hundredths, t a text page; after an edit, n is the added
# frame and a number the delay of a 1x1 image.
CASES = [
    ("delete the image after two images", "i1 t i2 i3", True, "1 t 2", "delete 4"),
    ("delete 'last'", "i1 t i2 i3", True, "1 t 2", "delete last"),
    ("delete an image that follows an image", "i1 i2 t i3", True, "1 t 3", "delete 2"),
    ("delete the first image before a text page", "i1 t i2", True, "t 2", "delete 1"),
    ("delete a text page", "i1 t i2 i3", False, "1 t 2 3", "delete 2"),
    ("delete an image right after a text page", "i1 t i2 i3", False, "1 t 2 3", "delete 3"),
    ("delete 'last' when it is a text page", "i1 i2 t", False, "1 2 t", "delete last"),
    ("delete the only image beside a text page", "t i1", False, "t 1", "delete 2"),
    ("replace the last image", "i1 t i2 i3", True, "1 t 2 n", "add {f1} --replace 4"),
    ("replace an image right after a text page", "i1 t i2 i3", False, "1 t 2 3",
     "add {f1} --replace 3"),
    ("replace a text page", "i1 t i2 i3", False, "1 t 2 3", "add {f1} --replace 2"),
    ("insert at a text page that follows an image", "i1 t i2 i3", True, "1 n t 2 3",
     "add {f1} --at 2"),
    ("insert at an image after an image", "i1 t i2 i3", True, "1 t 2 n 3", "add {f1} --at 4"),
    ("insert first", "t i1 i2", True, "n t 1 2", "add {f1} --at 1"),
    ("insert right after a text page", "i1 t i2 i3", False, "1 t 2 3", "add {f1} --at 3"),
    ("add at the end after a text page", "i1 i2 t", True, "1 2 t n", "add {f1}"),
    ("insert at the end after a text page", "i1 i2 t", True, "1 2 t n", "add {f1} --at 4"),
    ("insert into a file that ends with a text page", "i1 i2 t", False, "1 2 t",
     "add {f1} --at 1"),
    ("replace in a file that ends with a text page", "i1 i2 t", False, "1 2 t",
     "add {f1} --replace 2"),
    ("set the delay of an image after an image", "i1 t i2 i3", True, "1 t 2 5",
     "set --page 4 --delay 50"),
    ("set the delay of every image, one after a text page", "i1 t i2 i3", False, "1 t 2 3",
     "set --delay 50"),
    ("set the delay of a text page", "i1 t i2", False, "1 t 2", "set --page 2 --delay 50"),
    ("set a loop count in a file with a text page", "i1 t i2", False, "1 t 2", "set --loop 2"),
]


def pages_of(d):
    """The pages as info shows them: t for a text page, n for a page that is
    not 1x1 (the added frame), else the delay in hundredths."""
    return " ".join("t" if p["text"] else "n" if p["width"] != 1 else str(p["delay"] // 10)
                    for p in d["pages"])


@pytest.mark.parametrize("what, pages, succeeds, after, command", CASES,
                         ids=[case[0] for case in CASES])
def test_edit_beside_text_pages(run, info, example_dir, tmp_path, what, pages, succeeds, after,
                                command):
    path = tmp_path / "e.gif"
    path.write_bytes(pages_gif(*pages.split()))
    kept = path.read_bytes()
    sub, *args = command.format(f1=example_dir / "frame1.png").split()
    done = run(sub, path, *args)
    assert (done.returncode == 0) == succeeds, f"exit {done.returncode}: {done.err}"
    assert pages_of(info(path)) == after
    if not succeeds:
        assert path.read_bytes() == kept, "a refused edit changed the file"
        assert "not changed" in done.err
    assert not working_copies(tmp_path), "a working copy was left behind"


def test_add_to_a_1_bit_screen(run_ok, example_dir, tmp_path):
    """A file whose screen descriptor says 1 bit but whose page has an 8-bit
    local table: an added frame keeps all its colours."""
    path = tmp_path / "local.gif"
    path.write_bytes(pages_gif("l"))
    f1 = example_dir / "frame1.png"
    run_ok("add", path, f1)
    run_ok("extract", path, "--page", "2", "-o", tmp_path / "local2.png")
    assert pngread.same(tmp_path / "local2.png", f1), "the frame lost colours"


def test_set_on_a_1_bit_screen(run_ok, tmp_path):
    """set on that page cannot write it in place at 1 bit: the file is
    written anew, and the page keeps its colours."""
    path = tmp_path / "local.gif"
    path.write_bytes(pages_gif("l", "i2"))
    run_ok("extract", path, "-o", tmp_path / "before.png")
    run_ok("set", path, "--page", "1", "--delay", "30")
    run_ok("extract", path, "-o", tmp_path / "after.png")
    assert pngread.same(tmp_path / "before.png", tmp_path / "after.png"), "the page lost colours"
