"""Shared fixtures of the tool's tests: the tool, giflib's view of a file,
the generated example, and a runner. ctest passes the paths in the
environment; run by hand with
    PELLGIF_TOOL=build/tool/pellgif python3 -m pytest tests/tool
"""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

import pngread

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _path(variable, default):
    value = os.environ.get(variable)
    return pathlib.Path(value) if value else ROOT / default


@pytest.fixture(scope="session")
def tool():
    path = _path("PELLGIF_TOOL", "build/tool/pellgif")
    if not path.exists():
        pytest.skip(f"no tool at {path}")
    return str(path)


@pytest.fixture(scope="session")
def giflib_dump():
    """A function giving giflib's view of a file (see tool/giflib_dump.c), or
    None when giflib cannot read it."""
    path = _path("PELLGIF_GIFLIB_DUMP", "build/tool/pellgif_giflib_dump")
    if not path.exists():
        pytest.skip(f"no giflib dump at {path}")

    def dump(file):
        done = subprocess.run([str(path), str(file)], capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else None

    return dump


@pytest.fixture(scope="session")
def example_dir():
    """The build's example: example.gif (three pages, the second 4x4 at 2,2
    with a transparent centre, the third interlaced) and frame1-3.png."""
    path = _path("PELLGIF_EXAMPLE_DIR", "build/example")
    if not (path / "example.gif").exists():
        pytest.skip(f"no example at {path}")
    return path


def corpus_path():
    """The corpus of real files: PELLGIF_CORPUS, else ../shared/corpus beside
    the project."""
    return pathlib.Path(os.environ.get("PELLGIF_CORPUS") or ROOT.parent / "shared" / "corpus")


@pytest.fixture(scope="session")
def corpus():
    path = corpus_path()
    if not path.is_dir():
        pytest.skip(f"no corpus at {path}")
    return path


class Ran(subprocess.CompletedProcess):
    """A finished run: stdout and stderr as bytes, `out` and `err` as text."""

    @property
    def out(self):
        return self.stdout.decode(errors="replace")

    @property
    def err(self):
        return self.stderr.decode(errors="replace")


def run_tool(command, input=None, **kwargs):
    done = subprocess.run([*map(str, command)], input=input, capture_output=True, **kwargs)
    return Ran(done.args, done.returncode, done.stdout, done.stderr)


@pytest.fixture
def run(tool):
    """run(*args, input=None, **subprocess_options) -> Ran, the tool run with args."""

    def go(*args, input=None, **kwargs):
        return run_tool([tool, *args], input=input, **kwargs)

    return go


@pytest.fixture
def run_ok(run):
    """run_ok(*args) -> Ran: the tool run with args, which must succeed."""

    def go(*args, **kwargs):
        done = run(*args, **kwargs)
        assert done.returncode == 0, f"pellgif {' '.join(map(str, args))}: {done.err}"
        return done

    return go


@pytest.fixture
def info(run_ok):
    """info(path) -> the tool's `info --json` of the file, parsed."""
    return lambda path: json.loads(run_ok("info", "--json", path).stdout)


@pytest.fixture
def example(example_dir, tmp_path):
    """A copy of the example in the test's own folder, free to edit."""
    return pathlib.Path(shutil.copy(example_dir / "example.gif", tmp_path / "example.gif"))


@pytest.fixture
def small_frame(run_ok, example_dir, tmp_path):
    """A PNG frame of 8x8, the example's first page: it fits on the
    screens of the example and of the corpus files that frames are added
    to (a frame must fit on the screen of the file it is added to)."""
    path = tmp_path / "small.png"
    run_ok("extract", example_dir / "example.gif", "--page", "1", "-o", path)
    return path


@pytest.fixture
def four_pages(run_ok, example_dir, tmp_path):
    """Four pages (frame1, frame2, frame1, frame2) with a comment before the
    first, a loop count, and a comment after the last image."""
    made = tmp_path / "m0.gif"
    run_ok("create", "-o", made, "--loop", "2", "--comment", "first", "--delay", "100",
           example_dir / "frame1.png", example_dir / "frame2.png", example_dir / "frame1.png",
           example_dir / "frame2.png")
    path = tmp_path / "m.gif"
    path.write_bytes(made.read_bytes()[:-1] + b"\x21\xfe\x07the end\x00;")
    return path


@pytest.fixture
def edited(run_ok, example_dir, truecolour, tmp_path):
    """A file made by create and edited by add --at, add --replace, add,
    delete and delete last (the steps test_create_then_edit checks one by
    one): three pages of other palettes, delays and comments."""
    f1, f2 = example_dir / "frame1.png", example_dir / "frame2.png"
    path = tmp_path / "edited.gif"
    run_ok("create", "-o", path, f1, f2, "--delay", "120", "--loop", "3", "--comment",
           "hello there", truecolour)
    run_ok("add", path, f2, "--at", "1", "--delay", "40")
    run_ok("add", path, f1, "--replace", "3")
    run_ok("add", path, truecolour)
    run_ok("delete", path, "1")
    run_ok("delete", path, "last")
    return path


@pytest.fixture
def same_frames(run_ok, tmp_path):
    """same_frames(a, b, pages): whether the first `pages` coalesced frames of
    two files have the same pixels."""
    def same(a, b, pages):
        run_ok("extract", a, "--coalesce", "--all", "-o", tmp_path / "sa%d.png")
        run_ok("extract", b, "--coalesce", "--all", "-o", tmp_path / "sb%d.png")
        return all(pngread.same(tmp_path / f"sa{k}.png", tmp_path / f"sb{k}.png")
                   for k in range(1, pages + 1))

    return same


@pytest.fixture
def timing(info):
    """timing(path) -> the loop count and each page's delay and comment."""
    def of(path):
        d = info(path)
        return d["loopCount"], [(p["delay"], p["comment"]) for p in d["pages"]]

    return of


@pytest.fixture(scope="session")
def quantiser(tool):
    """Whether this build quantises true-colour frames (with libimagequant)."""
    done = run_tool([tool, "--help"])
    return "quantised with libimagequant" in done.out


@pytest.fixture(scope="session")
def truecolour(example_dir, quantiser):
    """A frame of more than 256 colours where the build can quantise it, else
    one it takes as it is."""
    return example_dir / ("frame3.png" if quantiser else "frame2.png")


def working_copies(*folders):
    """The working copies an edit left in the folders."""
    return [name for folder in folders for name in map(os.fsdecode, os.listdir(folder))
            if "pellgif-" in name]


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


needs_root = pytest.mark.skipif(not is_root(), reason="needs root")
not_root = pytest.mark.skipif(is_root(), reason="root is not refused by permissions")
