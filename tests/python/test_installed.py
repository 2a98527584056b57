"""The package as installed: its version is the project's, and it carries
its type information."""

import os
import pathlib
import re

import pytest

pellgif = pytest.importorskip("pellgif")

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("PELLGIF_SOURCE_DIR", HERE.parent.parent))


def test_version_is_the_projects():
    text = (SOURCE / "CMakeLists.txt").read_text()
    assert pellgif.__version__ == re.search(r"project\(Pellgif VERSION ([0-9.]+)", text).group(1)


def test_the_package_has_its_stubs_and_the_one_it_should_be():
    folder = pathlib.Path(pellgif.__file__).parent
    assert (folder / "py.typed").exists() and (folder / "__init__.pyi").exists()
    installed = os.environ.get("PELLGIF_INSTALLED")
    if installed:
        assert pathlib.Path(pellgif.__file__).resolve().is_relative_to(
            pathlib.Path(installed).resolve())
