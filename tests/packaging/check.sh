#!/bin/sh
# Checks the installed package of a build: installs it into a temporary
# prefix, then checks that
#   - the public headers (gif.h, kernel.h, gdi.h), both libraries, the
#     pkg-config file and the CMake package are where a consumer looks;
#   - libpellgif.so exports only the filter's flt... functions, and
#     libpellkern.so only the functions its public headers declare;
#   - neither library needs more than the C and C++ standard libraries
#     (and the filter the kernel), nor keeps a path of the build tree;
#   - a C program built with pkg-config and a C++ program built with
#     find_package(Pellgif) compile, link, load and get GIF_E_NULLARG
#     from fltInfo(NULL).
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

for header in gif.h kernel.h gdi.h; do
  [ -f "$prefix/include/pellgif/$header" ] || problem "include/pellgif/$header not installed"
done
for library in libpellgif.so libpellkern.so; do
  [ -e "$libdir/$library" ] || problem "$library not installed in $libdir"
done
[ -f "$libdir/cmake/Pellgif/PellgifConfig.cmake" ] ||
  problem "cmake/Pellgif/PellgifConfig.cmake not installed"
[ -f "$libdir/cmake/Pellgif/PellgifConfigVersion.cmake" ] ||
  problem "cmake/Pellgif/PellgifConfigVersion.cmake not installed"
[ "$failures" -eq 0 ] || { echo "packaging: $failures problem(s)" >&2; exit 1; }

# Exported symbols. The kernel may export what kernel.h and gdi.h declare.
exported() { nm -D --defined-only "$1" | awk '{ print $NF }' | sort -u; }
exported "$libdir/libpellgif.so" | grep -v '^flt' >"$work/filter-extra" || true
if [ -s "$work/filter-extra" ]; then
  problem "libpellgif.so exports more than flt... functions:"
  sed 's/^/  /' "$work/filter-extra" >&2
fi
for want in fltInfo fltLoad fltSave fltComment fltDeletePage fltFreeData; do
  exported "$libdir/libpellgif.so" | grep -qx "$want" || problem "libpellgif.so lacks $want"
done
grep -hv '^[[:space:]]*#' "$prefix/include/pellgif/kernel.h" "$prefix/include/pellgif/gdi.h" |
  tr '\n' ' ' | tr ';' '\n' | grep 'PELLKERN_API' | sed -e 's/.*PELLKERN_API//' -e 's/(.*//' -e 's/.*[ *]//' |
  sort -u >"$work/kernel-declared"
[ -s "$work/kernel-declared" ] || problem "no kernel functions found in kernel.h and gdi.h"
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
printf '#include <pellgif/gif.h>\n#include <pellgif/kernel.h>\n#include <pellgif/gdi.h>\n' |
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

if [ "$failures" -ne 0 ]; then
  echo "packaging: $failures problem(s)" >&2
  exit 1
fi
echo "packaging: OK"
