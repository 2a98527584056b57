"""Shared fixtures of the tool's tests: the tool, giflib's view of a file,
the generated example, and a runner. ctest passes the paths in the
environment; run by hand with
    PELLGIF_TOOL=build/tool/pellgif python3 -m pytest tests/tool
"""
import os
import pathlib
import subprocess

import pytest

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
    path = _path("PELLGIF_EXAMPLE_DIR", "build/example")
    if not (path / "example.gif").exists():
        pytest.skip(f"no example at {path}")
    return path


@pytest.fixture(scope="session")
def corpus():
    path = pathlib.Path(os.environ.get("PELLGIF_CORPUS") or ROOT.parent / "shared" / "corpus")
    if not path.is_dir():
        pytest.skip(f"no corpus at {path}")
    return path


@pytest.fixture
def run(tool):
    """run(*args, input=None) -> CompletedProcess (bytes), the tool run with args."""

    def go(*args, input=None, **kwargs):
        return subprocess.run([tool, *map(str, args)], input=input, capture_output=True, **kwargs)

    return go


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


needs_root = pytest.mark.skipif(not is_root(), reason="needs root")
not_root = pytest.mark.skipif(is_root(), reason="root is not refused by permissions")
