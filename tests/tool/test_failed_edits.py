"""Edits that are refused or fail leave the original as it was, and no
working copy behind; outputs that are inputs are refused; edits through
symbolic links edit the linked file."""
import os
import shutil

import pytest

from conftest import working_copies


def test_add_to_a_file_that_is_not_a_gif(run, example_dir, tmp_path):
    junk = tmp_path / "junk.gif"
    junk.write_bytes(b"not a gif at all")
    assert run("add", junk, example_dir / "frame1.png").returncode != 0
    assert junk.read_bytes() == b"not a gif at all"


@pytest.mark.parametrize("args", [["add", "{new}", "{frame1}", "--replace", "9"],
                                  ["delete", "{new}", "9"]],
                         ids=["replace a page that is not there",
                              "delete a page that is not there"])
def test_page_that_is_not_there(run, edited, example_dir, tmp_path, args):
    kept = edited.read_bytes()
    args = [a.format(new=edited, frame1=example_dir / "frame1.png") for a in args]
    assert run(*args).returncode != 0
    assert edited.read_bytes() == kept, "a refused edit changed the file"
    assert not working_copies(tmp_path), "a working copy was left behind"


@pytest.mark.parametrize("out", ["fr.png", "fr_hard.png"])
def test_create_over_its_frame(run, example_dir, tmp_path, out):
    frame = tmp_path / "fr.png"
    shutil.copy(example_dir / "frame1.png", frame)
    os.link(frame, tmp_path / "fr_hard.png")
    kept = frame.read_bytes()
    done = run("create", "-o", tmp_path / out, example_dir / "frame1.png", frame)
    assert done.returncode != 0
    assert "input frame" in done.err
    assert frame.read_bytes() == kept, f"create -o {out} destroyed its frame"


def test_add_a_file_to_itself(run, example, example_dir):
    done = run("add", example, example)
    assert done.returncode != 0
    assert "being edited" in done.err
    assert example.read_bytes() == (example_dir / "example.gif").read_bytes()


def test_delete_through_a_link(run_ok, info, example_dir, tmp_path):
    (tmp_path / "real").mkdir()
    shutil.copy(example_dir / "example.gif", tmp_path / "real" / "a.gif")
    link = tmp_path / "link.gif"
    os.symlink("real/a.gif", link)
    run_ok("delete", link, "1")
    assert link.is_symlink(), "delete through a link replaced the link"
    assert info(tmp_path / "real" / "a.gif")["pageCount"] == 2, "the linked file was not edited"
    assert not working_copies(tmp_path, tmp_path / "real")


def test_create_through_a_dangling_link(run, example_dir, tmp_path):
    os.symlink("missing.gif", tmp_path / "dangling.gif")
    done = run("create", "-o", tmp_path / "dangling.gif", example_dir / "frame1.png")
    assert done.returncode != 0
    assert not (tmp_path / "missing.gif").exists(), "made the link's target"


def test_create_from_a_damaged_gif_frame(run, example_dir, tmp_path):
    cut = tmp_path / "cut.gif"
    cut.write_bytes((example_dir / "example.gif").read_bytes()[:60])
    out = tmp_path / "none.gif"
    assert run("create", "-o", out, example_dir / "frame1.png", cut).returncode != 0
    assert not out.exists()


def test_unoptimize_a_file_that_is_not_a_gif(run, tmp_path):
    junk = tmp_path / "junk.gif"
    junk.write_bytes(b"not a gif at all")
    out = tmp_path / "none.gif"
    assert run("unoptimize", junk, "-o", out).returncode != 0
    assert not out.exists()
