"""create, add, delete and comment: a file made from the example's frames
and edited in turn, each step read back through info and extract."""
import pytest

import pngread
from conftest import corpus_path


@pytest.fixture
def frames(example_dir):
    return [example_dir / f"frame{n}.png" for n in (1, 2, 3)]


def extracted(run_ok, path, tmp_path, *page):
    out = tmp_path / "page.png"
    run_ok("extract", path, *(("--page", page[0]) if page else ()), "-o", out)
    return out


def test_truecolour_without_a_quantiser(run, quantiser, example_dir, tmp_path):
    """A build without a quantiser refuses true-colour frames, and says so."""
    if quantiser:
        pytest.skip("this build quantises true-colour frames")
    done = run("create", "-o", tmp_path / "q.gif", example_dir / "frame3.png")
    assert done.returncode != 0
    assert "no quantiser" in done.err


def test_create_then_edit(run_ok, info, frames, truecolour, tmp_path):
    f1, f2, _ = frames
    new = tmp_path / "new.gif"
    run_ok("create", "-o", new, f1, f2, "--delay", "120", "--loop", "3", "--comment", "hello there",
           truecolour)
    d = info(new)
    assert d["pageCount"] == 3 and d["loopCount"] == 3, d
    assert [p["delay"] for p in d["pages"]] == [120, 120, 120]
    assert d["pages"][0]["comment"] == "hello there"
    assert d["pages"][0]["transparentIndex"] is not None
    assert d["pages"][1]["transparentIndex"] is None
    assert pngread.same(extracted(run_ok, new, tmp_path, 1), f1), "page 1 is not frame 1 exactly"
    assert pngread.same(extracted(run_ok, new, tmp_path, 2), f2), "page 2 is not frame 2 exactly"
    assert run_ok("comment", new).out.rstrip("\n") == "hello there"

    # Insert at 1: the inserted page does not take the old first page's comment.
    run_ok("add", new, f2, "--at", "1", "--delay", "40")
    d = info(new)
    assert d["pageCount"] == 4 and d["pages"][0]["delay"] == 40, d
    assert pngread.same(extracted(run_ok, new, tmp_path), f2), "add --at 1: page 1"
    assert run_ok("comment", new, "--page", "1").stdout == b""
    assert run_ok("comment", "--page", "2", new).out.rstrip("\n") == "hello there"

    run_ok("add", new, f1, "--replace", "3")
    assert pngread.same(extracted(run_ok, new, tmp_path, 3), f1), "replace 3"
    run_ok("add", new, truecolour)
    run_ok("delete", new, "1")
    assert info(new)["pageCount"] == 4
    assert pngread.same(extracted(run_ok, new, tmp_path), f1), "delete 1: page 1"
    run_ok("delete", new, "last")
    assert info(new)["pageCount"] == 3


def test_global_palette_and_interlace(run_ok, frames, tmp_path):
    out = tmp_path / "g.gif"
    run_ok("create", "--global-palette", "--interlace", "-o", out, frames[0], frames[1])
    assert pngread.same(extracted(run_ok, out, tmp_path, 2), frames[1])


@pytest.mark.parametrize("what, args", [
    ("a missing frame", ["{tmp}/missing.png"]),
    ("no frames", []),
    ("a bad --delay", ["--delay", "soon", "{frame1}"]),
])
def test_refused_create(run, example_dir, tmp_path, what, args):
    out = tmp_path / "none.gif"
    args = [a.format(tmp=tmp_path, frame1=example_dir / "frame1.png") for a in args]
    assert run("create", "-o", out, *args).returncode != 0, what
    assert not out.exists(), f"create with {what} left a file"




@pytest.fixture(params=["four pages", "giflib/pic/fire.gif"])
def closing_comment(request, four_pages):
    """A file with a comment after its last image."""
    if request.param == "four pages":
        return four_pages
    path = corpus_path() / request.param
    if not path.is_file():
        pytest.skip(f"no {path}")
    return path


def test_add_then_delete_last_gives_the_file_back(run_ok, giflib_dump, closing_comment, small_frame,
                                                  tmp_path):
    """The closing comment stays last, and comes back in place."""
    path = tmp_path / "t.gif"
    path.write_bytes(closing_comment.read_bytes())
    run_ok("add", path, small_frame)
    assert giflib_dump(path).splitlines()[-1].startswith("comment"), "the closing comment moved"
    run_ok("delete", path, "last")
    assert path.read_bytes() == closing_comment.read_bytes(), "not given back"
