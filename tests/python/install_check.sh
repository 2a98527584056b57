#!/bin/sh
# The Python package as a user installs it: the project's files (as a
# fresh clone has them) copied to a temporary folder, installed with
# `pip install --no-build-isolation` into a virtual environment of
# /usr/bin/python3 that sees the system's NumPy, imported from outside the
# source tree, and the Python tests run against that install; then
# `python3 -m build --no-isolation --wheel` makes a wheel holding the
# libraries. Offline: pip looks at no index.
#   tests/python/install_check.sh SOURCE_DIR
set -eu

source_dir=$(cd "$1" && pwd)
python=${PELLGIF_INSTALL_PYTHON:-/usr/bin/python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellgif-install-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

mkdir "$work/src"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -co --exclude-standard -z) |
    (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$work/src"
else
  tar -C "$source_dir" --exclude='./build*' --exclude=./dist -cf - . | tar -xf - -C "$work/src"
fi

"$python" -m venv --system-site-packages "$work/venv"
started=$(date +%s)
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index --no-cache-dir \
  "$work/src"
echo "install_check: pip install took $(($(date +%s) - started)) s"

cd "$work"
unset PYTHONPATH
"$work/venv/bin/python" - "$work/venv" <<'PY'
import os, sys
import pellgif
assert os.path.realpath(pellgif.__file__).startswith(os.path.realpath(sys.argv[1])), pellgif.__file__
folder = os.path.dirname(pellgif.__file__)
for name in ("py.typed", "__init__.pyi", "libpellgif++.so.0", "libpellgif.so.0", "libpellkern.so.0"):
    assert os.path.exists(os.path.join(folder, name)), name
print("install_check: pellgif", pellgif.__version__, "from", folder)
PY
PELLGIF_SOURCE_DIR=$source_dir PELLGIF_INSTALLED=$work/venv \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$source_dir/tests/python"

started=$(date +%s)
(cd "$work/src" && "$python" -m build --no-isolation --wheel --outdir "$work/dist" >/dev/null)
wheel=$(ls "$work"/dist/pellgif-*.whl)
"$python" - "$wheel" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for name in ("pellgif/py.typed", "pellgif/__init__.pyi", "pellgif/libpellgif++.so.0"):
    assert name in names, name
assert any(n.startswith("pellgif/_pellgif.") and n.endswith(".so") for n in names), names
PY
echo "install_check: wheel $(basename "$wheel"), $(wc -c <"$wheel") bytes, in $(($(date +%s) - started)) s"
