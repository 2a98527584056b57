"""Builds the extension `pellgif._pellgif` with the project's own CMake
build and puts it, with the three shared libraries it needs (libpellgif++,
libpellgif, libpellkern), inside the package: each finds the others beside
itself through a run path of $ORIGIN, so the installed package needs
nothing outside its folder.

The CMake build goes into setuptools' temporary folder under build-python/
(not build/, the project's own build folder). CMAKE_BUILD_PARALLEL_LEVEL
sets its jobs (default: the machine's cores, at most 8); PELLGIF_CMAKE_ARGS
adds options to its configure step."""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
LIBRARIES = ("libpellgif++.so.0", "libpellgif.so.0", "libpellkern.so.0")


# setuptools wants the folder of its egg-info to exist.
(HERE / "build-python").mkdir(exist_ok=True)


def project_version():
    text = (HERE / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*Pellgif\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("no project version in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(HERE), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DPELLGIF_PYTHON=ON", "-DPELLGIF_PYTHON_BUNDLE=ON",
            "-DPELLGIF_TESTS=OFF", "-DPELLGIF_BENCH=OFF", "-DPELLGIF_TOOL=OFF",
            "-DPELLGIF_FUZZ=OFF", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON",
        ] + shlex.split(os.environ.get("PELLGIF_CMAKE_ARGS", ""))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 8))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "pellgif_python", "-j", jobs],
                       check=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        built = sorted((build / "python" / "pellgif").glob("_pellgif*.so"))
        if len(built) != 1:
            raise RuntimeError("the CMake build made no single extension: %s" % built)
        shutil.copyfile(built[0], target)
        # The libraries under their sonames, as the loader asks for them
        # (a wheel holds no symbolic links).
        for name in LIBRARIES:
            found = list(build.rglob(name))
            if not found:
                raise RuntimeError("the CMake build made no %s" % name)
            shutil.copyfile(found[0].resolve(), target.parent / name)


setup(
    version=project_version(),
    packages=["pellgif"],
    package_dir={"": "python"},
    package_data={"pellgif": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("pellgif._pellgif", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
    zip_safe=False,
)
