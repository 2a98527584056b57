"""optimize --lossy and create --optimize --lossy: the frames' count, the
delays, the loop count and the comments stay exact, the file is no larger
than the lossless one, and giflib reads it; a lossiness outside 0..10000,
or --lossy without --optimize in create, is refused."""
import pytest


@pytest.mark.parametrize("level", [2, 3])
def test_optimize_lossy(run_ok, example_dir, tmp_path, timing, giflib_dump, level):
    example = example_dir / "example.gif"
    lossless, lossy = tmp_path / "lossless.gif", tmp_path / "lossy.gif"
    run_ok("optimize", example, "-o", lossless, "--level", level)
    run_ok("optimize", example, "-o", lossy, "--level", level, "--lossy", "200")
    assert timing(example) == timing(lossy), "timing or comments differ"
    assert lossy.stat().st_size <= lossless.stat().st_size
    assert giflib_dump(lossy) is not None, "giflib cannot read it"


def test_create_optimize_lossy(run_ok, example_dir, tmp_path, timing):
    f1, f2 = example_dir / "frame1.png", example_dir / "frame2.png"
    common = [f1, f2, "--delay", "70", "--loop", "2", "--comment", "kept"]
    run_ok("create", "--optimize", "--lossy", "80", "-o", tmp_path / "l.gif", *common)
    run_ok("create", "-o", tmp_path / "plain.gif", *common)
    assert timing(tmp_path / "plain.gif") == timing(tmp_path / "l.gif")


@pytest.mark.parametrize("args", [
    ["optimize", "{example}", "--lossy", "-1"],
    ["optimize", "{example}", "--lossy", "10001"],
    ["optimize", "{example}", "--lossy", "many"],
    ["create", "{frame}", "--lossy", "80"],
])
def test_refused_lossy(run, example_dir, tmp_path, args):
    args = [a.format(example=example_dir / "example.gif", frame=example_dir / "frame1.png")
            for a in args]
    out = tmp_path / "x.gif"
    assert run(*args, "-o", out).returncode != 0
    assert not out.exists()
