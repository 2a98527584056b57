#!/bin/sh
# Checks the installed package of a build: installs it into a temporary
# prefix, then checks that
#   - the public headers (gif.h, kernel.h, gdi.h), the testing aid
#     (kernel_testing.h), both libraries, the pkg-config file and the
#     CMake package are where a consumer looks, and the tool (when built)
#     with its manual page;
#   - kernel.h declares none of the testing aid's calls;
#   - libpellgif.so exports only the filter's flt... functions, and
#     libpellkern.so only the functions its installed headers declare;
#   - neither library needs more than the C and C++ standard libraries
#     (and the filter the kernel), nor keeps a path of the build tree;
#   - a C program built with pkg-config and a C++ program built with
#     find_package(Pellgif) compile, link, load and get GIF_E_NULLARG
#     from fltInfo(NULL);
#   - the README's C and C++ examples, built through pkg-config (and the
#     C++ one through find_package(Pellgif) as well), run without
#     LD_LIBRARY_PATH on a two-page GIF and print what they should;
#   - libpellgif++.so exports the pellgif namespace and nothing else (none
#     of the standard library's instantiations);
#   - the installed tool stands on the shared libpellgif++ (it needs it and
#     holds no copy of its code) and runs from the prefix without
#     LD_LIBRARY_PATH.
# Usage: tests/packaging/check.sh BUILD_DIR
set -eu

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pellgif-packaging-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
prefix="$work/prefix"
failures=0

problem() {
  echo "packaging: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; echo "packaging: cmake --install failed" >&2; exit 1; }

# The library folder as this platform's install layout names it.
pc=$(find "$prefix" -name pellgif.pc -path '*/pkgconfig/*' | head -n 1)
if [ -z "$pc" ]; then
  echo "packaging: no pkgconfig/pellgif.pc installed" >&2
  exit 1
fi
libdir=$(dirname "$(dirname "$pc")")

for header in gif.h kernel.h gdi.h kernel_testing.h; do
  [ -f "$prefix/include/pellgif/$header" ] || problem "include/pellgif/$header not installed"
done
for library in libpellgif.so libpellkern.so; do
  [ -e "$libdir/$library" ] || problem "$library not installed in $libdir"
done
[ -f "$libdir/cmake/Pellgif/PellgifConfig.cmake" ] ||
  problem "cmake/Pellgif/PellgifConfig.cmake not installed"
[ -f "$libdir/cmake/Pellgif/PellgifConfigVersion.cmake" ] ||
  problem "cmake/Pellgif/PellgifConfigVersion.cmake not installed"
# The tool and its manual page, when the build has the tool.
if [ -e "$prefix/bin/pellgif" ]; then
  [ -f "$prefix/share/man/man1/pellgif.1" ] || problem "share/man/man1/pellgif.1 not installed"
  "$prefix/bin/pellgif" --version | grep -q '^pellgif [0-9]' ||
    problem "the installed pellgif does not print its version"
fi
[ "$failures" -eq 0 ] || { echo "packaging: $failures problem(s)" >&2; exit 1; }
if grep -nE 'kern(Fault|Counters|LiveCount|OpenFileCount)' "$prefix/include/pellgif/kernel.h" >&2; then
  problem "kernel.h declares testing calls; they belong in kernel_testing.h"
fi

# Exported symbols. The kernel may export what kernel.h, gdi.h and
# kernel_testing.h declare.
exported() { nm -D --defined-only "$1" | awk '{ print $NF }' | sort -u; }
exported "$libdir/libpellgif.so" | grep -v '^flt' >"$work/filter-extra" || true
if [ -s "$work/filter-extra" ]; then
  problem "libpellgif.so exports more than flt... functions:"
  sed 's/^/  /' "$work/filter-extra" >&2
fi
for want in fltInfo fltLoad fltSave fltComment fltDeletePage fltFreeData; do
  exported "$libdir/libpellgif.so" | grep -qx "$want" || problem "libpellgif.so lacks $want"
done
grep -hv '^[[:space:]]*#' "$prefix/include/pellgif/kernel.h" "$prefix/include/pellgif/gdi.h" \
  "$prefix/include/pellgif/kernel_testing.h" |
  tr '\n' ' ' | tr ';' '\n' | grep 'PELLKERN_API' | sed -e 's/.*PELLKERN_API//' -e 's/(.*//' -e 's/.*[ *]//' |
  sort -u >"$work/kernel-declared"
[ -s "$work/kernel-declared" ] || problem "no kernel functions found in the kernel's headers"
exported "$libdir/libpellkern.so" | grep -vxF -f "$work/kernel-declared" >"$work/kernel-extra" ||
  true
if [ -s "$work/kernel-extra" ]; then
  problem "libpellkern.so exports what its headers do not declare:"
  sed 's/^/  /' "$work/kernel-extra" >&2
fi

# Dynamic dependencies and run paths.
for library in libpellgif.so libpellkern.so; do
  readelf -d "$libdir/$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$work/needed"
  while read -r needed; do
    case "$needed" in
      libc.so.* | libstdc++.so.* | libm.so.* | libgcc_s.so.* | ld-linux*.so.*) ;;
      libpellkern.so.*) [ "$library" = libpellgif.so ] || problem "$library needs $needed" ;;
      *) problem "$library needs $needed" ;;
    esac
  done <"$work/needed"
  if readelf -d "$libdir/$library" | grep -E '\((RPATH|RUNPATH)\)' | grep -qF "$build"; then
    problem "$library keeps a run path into the build tree"
  fi
done

# A C consumer through pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cflags=$(pkg-config --cflags pellgif) || { problem "pkg-config --cflags pellgif failed"; cflags=""; }
libs=$(pkg-config --libs pellgif) || { problem "pkg-config --libs pellgif failed"; libs=""; }
# shellcheck disable=SC2086 # pkg-config gives several words
if cc -std=c99 -Wall -Wextra -Werror -pedantic $cflags "$here/consumer/consumer.c" $libs \
  -o "$work/c-consumer"; then
  LD_LIBRARY_PATH="$libdir" "$work/c-consumer" || problem "the C consumer failed"
else
  problem "the C consumer did not build with pkg-config"
fi

# The headers as C++ as well, and a C++ consumer through find_package.
# shellcheck disable=SC2086
printf '#include <pellgif/gif.h>\n#include <pellgif/kernel.h>\n#include <pellgif/gdi.h>\n#include <pellgif/kernel_testing.h>\n' |
  c++ -std=c++20 -Wall -Wextra -Werror -pedantic $cflags -x c++ -fsyntax-only - ||
  problem "the public headers do not compile as C++"
if cmake -S "$here/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer-build" >>"$work/consumer.log" 2>&1; then
  LD_LIBRARY_PATH="$libdir" "$work/consumer-build/consumer" || problem "the C++ consumer failed"
else
  cat "$work/consumer.log" >&2
  problem "the C++ consumer did not build with find_package(Pellgif)"
fi

# The README's examples: the code block after each "packaging check:"
# marker, built as the README says and run with the run path the package
# gives them, on a two-page GIF (1x1, delays 10 and 20 hundredths, the
# comment "hello").
readme="$here/../../README.md"
example() {
  awk -v name="$1" '
    $0 == "<!-- packaging check: " name " -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme" >"$work/$1"
  [ -s "$work/$1" ] || problem "README has no example $1"
}
example example.c
example example.cpp
[ -f "$prefix/include/pellgif/pellgif.hpp" ] || problem "include/pellgif/pellgif.hpp not installed"
[ -e "$libdir/libpellgif++.so" ] || problem "libpellgif++.so not installed in $libdir"
nm -D --defined-only "$libdir/libpellgif++.so" | awk '{ print $NF }' | c++filt |
  grep -v -e '^pellgif::' -e '^typeinfo for pellgif::' -e '^typeinfo name for pellgif::' \
    -e '^vtable for pellgif::' >"$work/cxx-extra" || true
if [ -s "$work/cxx-extra" ]; then
  problem "libpellgif++.so exports more than the pellgif namespace:"
  sed 's/^/  /' "$work/cxx-extra" >&2
fi
# The tool, when built, links the shared C++ library as any program would:
# it needs libpellgif++, and none of the library's code is inside it.
if [ -e "$prefix/bin/pellgif" ]; then
  readelf -d "$prefix/bin/pellgif" | grep -q 'NEEDED.*\[libpellgif++\.so\.' ||
    problem "the installed pellgif does not link libpellgif++.so"
  # Inline code of the header (weak symbols) may stand in the tool; the
  # functions the library exports may not.
  nm -DC --defined-only "$libdir/libpellgif++.so" | awk '$2 == "T"' | cut -d' ' -f3- |
    sort -u >"$work/cxx-functions"
  nm -C --defined-only "$prefix/bin/pellgif" | awk '$2 == "T"' | cut -d' ' -f3- | sort -u |
    comm -12 - "$work/cxx-functions" >"$work/tool-copies"
  if [ -s "$work/tool-copies" ]; then
    problem "the installed pellgif holds its own copy of the C++ library's code:"
    sed 's/^/  /' "$work/tool-copies" | head -n 20 >&2
  fi
fi
page='\041\371\004\000%b\000\000\000\054\000\000\000\000\001\000\001\000\000\002\002\104\001\000'
# shellcheck disable=SC2059 # the format is the GIF's bytes
printf "GIF89a\001\000\001\000\200\000\000\000\000\000\377\377\377\041\376\005hello\000$page$page\073" \
  '\012' '\024' >"$work/two-pages.gif"
cat >"$work/expected" <<'END'
2 pages
page 1: 1x1, delay 100 ms
page 2: 1x1, delay 200 ms
comment: hello
END
run_example() { # DESCRIPTION PROGRAM
  if ! env -u LD_LIBRARY_PATH "$2" "$work/two-pages.gif" >"$2.out"; then
    problem "the README's $1 failed to run"
  elif ! cmp -s "$work/expected" "$2.out"; then
    problem "the README's $1 printed:"
    sed 's/^/  /' "$2.out" >&2
  fi
}
# shellcheck disable=SC2046 # pkg-config gives several words
if cc -std=c99 -Wall -Wextra -Werror -pedantic "$work/example.c" -o "$work/example-c" \
  $(pkg-config --cflags --libs pellgif); then
  run_example "C example (pkg-config)" "$work/example-c"
else
  problem "the README's C example did not build with pkg-config pellgif"
fi
# shellcheck disable=SC2046
if c++ -std=c++20 -Wall -Wextra -Werror -pedantic "$work/example.cpp" -o "$work/example-cpp" \
  $(pkg-config --cflags --libs pellgif++); then
  run_example "C++ example (pkg-config)" "$work/example-cpp"
else
  problem "the README's C++ example did not build with pkg-config pellgif++"
fi
if cmake -S "$here/example" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLE_SOURCE="$work/example.cpp" >"$work/example.log" 2>&1 &&
  cmake --build "$work/example-build" >>"$work/example.log" 2>&1; then
  run_example "C++ example (find_package)" "$work/example-build/pages"
else
  cat "$work/example.log" >&2
  problem "the README's C++ example did not build with find_package(Pellgif)"
fi

# The installed tool reads the same file from the prefix.
if [ -e "$prefix/bin/pellgif" ]; then
  if env -u LD_LIBRARY_PATH "$prefix/bin/pellgif" info "$work/two-pages.gif" >"$work/tool-info"; then
    grep -q 'hello' "$work/tool-info" || problem "the installed pellgif's info lacks the comment"
  else
    problem "the installed pellgif does not run from the prefix"
  fi
fi

# The Python module, when it was built: installed, it imports from the
# prefix and reads the same file.
site=$(find "$prefix" -path '*/pellgif/__init__.py' | head -n 1)
if [ -n "$site" ] && /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
  env -u LD_LIBRARY_PATH PYTHONPATH="$(dirname "$(dirname "$site")")" /usr/bin/python3 -c '
import sys, pellgif
info = pellgif.info(sys.argv[1])
assert [p["delay"] for p in info["pages"]] == [100, 200], info
assert pellgif.comment(sys.argv[1]) == "hello"
assert pellgif.__file__.startswith(sys.argv[2]), pellgif.__file__
import os
folder = os.path.dirname(pellgif.__file__)
assert pellgif.__version__ and all(os.path.exists(os.path.join(folder, name))
                                   for name in ("py.typed", "__init__.pyi", "_sources.py"))
' "$work/two-pages.gif" "$prefix" || problem "the installed Python module does not work"
fi

if [ "$failures" -ne 0 ]; then
  echo "packaging: $failures problem(s)" >&2
  exit 1
fi
echo "packaging: OK"
