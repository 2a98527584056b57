"""optimize keeps the coalesced frames, the delays, the loop count and the
comments at every level and is never larger than its input; the contact
sheet is one PNG with a tile per frame."""
import pytest

import pngread


@pytest.mark.parametrize("level", [1, 2, 3])
def test_optimize_level(run_ok, example_dir, tmp_path, same_frames, timing, level):
    example = example_dir / "example.gif"
    out = tmp_path / "opt.gif"
    run_ok("optimize", example, "-o", out, "--level", level)
    assert same_frames(example, out, 3), "frames differ"
    assert timing(example) == timing(out), "timing or comments differ"
    assert out.stat().st_size <= example.stat().st_size, "larger than its input"


def test_optimize_in_place(run_ok, edited, tmp_path, same_frames):
    before = tmp_path / "before.gif"
    before.write_bytes(edited.read_bytes())
    run_ok("optimize", edited, "-o", edited)
    assert same_frames(before, edited, 3)


@pytest.mark.parametrize("what, args", [
    ("level 4", ["{example}", "--level", "4"]),
    ("a missing file", ["{tmp}/missing.gif"]),
])
def test_refused_optimize(run, example_dir, tmp_path, what, args):
    args = [a.format(example=example_dir / "example.gif", tmp=tmp_path) for a in args]
    assert run("optimize", *args, "-o", tmp_path / "opt.gif").returncode != 0, what
    assert not (tmp_path / "opt.gif").exists()


def test_failed_optimize_keeps_its_output(run, tmp_path):
    cut = tmp_path / "cut.gif"
    cut.write_bytes(b"GIF89a")
    kept = tmp_path / "kept.gif"
    kept.write_bytes(b"kept")
    assert run("optimize", cut, "-o", kept).returncode != 0
    assert kept.read_bytes() == b"kept"


def test_create_optimize(run_ok, example_dir, tmp_path, same_frames, timing):
    """create --optimize gives the frames, delays, loop and comment of a
    plain create."""
    f1, f2 = example_dir / "frame1.png", example_dir / "frame2.png"
    common = [f1, f2, f1, "--delay", "70", "--loop", "2", "--comment", "kept"]
    run_ok("create", "--optimize", "-o", tmp_path / "copt.gif", *common)
    run_ok("create", "-o", tmp_path / "cplain.gif", *common)
    assert same_frames(tmp_path / "cplain.gif", tmp_path / "copt.gif", 3)
    assert timing(tmp_path / "cplain.gif") == timing(tmp_path / "copt.gif")


def test_create_level_needs_optimize(run, example_dir, tmp_path):
    out = tmp_path / "x.gif"
    assert run("create", "--level", "2", "-o", out, example_dir / "frame1.png").returncode != 0
    assert not out.exists()


def test_sheet(run_ok, example_dir, tmp_path):
    out = tmp_path / "sheet.png"
    run_ok("sheet", example_dir / "example.gif", "-o", out, "--columns", "3", "--scale", "2")
    assert pngread.size(out) == (368, 72)


def test_sheet_over_its_input(run, example, example_dir):
    assert run("sheet", example, "-o", example).returncode != 0
    assert example.read_bytes() == (example_dir / "example.gif").read_bytes()


def test_sheet_scale_0(run, example_dir, tmp_path):
    out = tmp_path / "sheet.png"
    assert run("sheet", example_dir / "example.gif", "-o", out, "--scale", "0").returncode != 0
    assert not out.exists()
