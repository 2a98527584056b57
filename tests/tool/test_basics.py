"""The tool starts, describes a file it is given, and refuses what it cannot use."""
from gifbytes import GifBytes


def test_version_and_help(run):
    assert run("--version").returncode == 0
    assert run("help").returncode == 0


def test_info_of_a_built_file(run, tmp_path, giflib_dump):
    path = (GifBytes().header().screen(2, 2, 0x80).color_table(1).comment("hi")
            .image(0, 0, 2, 2).pixels(2, [0, 1, 1, 0]).trailer().write(tmp_path / "a.gif"))
    assert giflib_dump(path) is not None
    done = run("info", path)
    assert done.returncode == 0, done.stderr
    assert b"hi" in done.stdout


def test_missing_file(run, tmp_path):
    done = run("info", tmp_path / "none.gif")
    assert done.returncode != 0
    assert done.stderr
