#!/usr/bin/env bash
# Installs a build into a temporary prefix and builds programs outside the
# tree against it: the C and the C++ consumer, once through
# find_package(holap) and once through pkg-config, and once more through
# add_subdirectory of the sources; and the C consumer alone against the
# static library, from a project of C only and through pkg-config --static. Each program writes a cube, reads a cell
# and sums a box. Also checks what the install holds: the libraries, the
# public headers and nothing internal, the package files, the console, and
# a shared library that exports exactly the functions its headers declare.
#
#   bash tests/install/run.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
build=${1:-build/release}
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$jobs" --target holap holap_shared holap-console >/dev/null

work=$(mktemp -d /tmp/holap-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0

pass() { echo "install: $1: ok" >&2; }
fail() {
  echo "install: $1: FAILED" >&2
  [ -f "$work/log" ] && tail -n 40 "$work/log" >&2
  failures=$((failures + 1))
}
# step NAME COMMAND...: runs the command with its output in $work/log.
step() {
  local name=$1
  shift
  if "$@" >"$work/log" 2>&1; then pass "$name"; else fail "$name"; fi
}

step "cmake --install" cmake --install "$build" --prefix "$prefix"
libdir=$(cd "$prefix" && ls -d lib*/ | head -n 1)
libdir=${libdir%/}

# The layout: libraries, headers, package files, programs; nothing internal.
layout_fault=""
for file in "$libdir/libholap.a" "$libdir/libholap.so" "$libdir/cmake/holap/holapConfig.cmake" \
  "$libdir/cmake/holap/holapConfigVersion.cmake" "$libdir/cmake/holap/holapTargets.cmake" \
  "$libdir/pkgconfig/holap.pc" include/holap/holap.h include/holap/version.h bin/holap-console; do
  [ -e "$prefix/$file" ] || layout_fault+=" missing $file;"
done
for header in "$prefix"/include/holap/*.h; do
  # An installed header may include only the standard library and its siblings.
  bad=$(grep -E '^#include' "$header" | grep -vE '<(stdint|stddef)\.h>|"holap/[a-z]+\.h"' || true)
  [ -z "$bad" ] || layout_fault+=" $(basename "$header") includes $bad;"
done
extra=$(cd "$prefix" && find . -name 'faultInjection*' -o -name '*holap_testing*' -o -name 'utils.h' | head -n 3)
[ -z "$extra" ] || layout_fault+=" internal files installed: $extra;"
if [ -z "$layout_fault" ]; then pass "installed layout"; else echo "$layout_fault" >"$work/log"; fail "installed layout"; fi

# The shared library exports the functions the headers declare, no more.
declared=$(perl -0pe 's{/\*.*?\*/}{}gs' "$prefix"/include/holap/*.h |
  grep -oE '[ *]holap[A-Z][A-Za-z0-9]*\(' | tr -d ' *(' | sort -u)
exported=$(nm -D --defined-only "$prefix/$libdir/libholap.so" | awk '$2 == "T" { print $3 }' | sort -u)
if [ "$declared" = "$exported" ] && [ -n "$declared" ]; then
  pass "exports match the headers"
else
  diff <(echo "$declared") <(echo "$exported") >"$work/log" || true
  fail "exports match the headers (< declared, > exported)"
fi

# consumer NAME: runs the built programs in $work/NAME.
run_consumers() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/cubes"
  for program in consumer-c consumer-cxx; do
    step "$name: $program runs" "$dir/$program" "$dir/cubes"
    [ -s "$work/log" ] && sed 's/^/  /' "$work/log" >&2
  done
}

# find_package: the C program against the shared library, the C++ one
# against the static library.
if cmake -S tests/install -B "$work/find_package" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/log" 2>&1 && cmake --build "$work/find_package" -j "$jobs" >>"$work/log" 2>&1; then
  pass "find_package: build"
  run_consumers find_package
else
  fail "find_package: build"
fi

# A project of C alone (project(... C)) linking holap::holap_static, found
# through CMAKE_PREFIX_PATH in the environment: the C compiler links it, so
# the archive brings the C++ runtime itself.
if CMAKE_PREFIX_PATH="$prefix" cmake -S tests/install/c-only -B "$work/c-only" -DCMAKE_BUILD_TYPE=Release \
  >"$work/log" 2>&1 && cmake --build "$work/c-only" -j "$jobs" >>"$work/log" 2>&1; then
  pass "find_package, C only: build"
  mkdir -p "$work/c-only/cubes"
  step "find_package, C only: consumer-c-static runs" "$work/c-only/consumer-c-static" "$work/c-only/cubes"
  [ -s "$work/log" ] && sed 's/^/  /' "$work/log" >&2
else
  fail "find_package, C only: build"
fi

# pkg-config: both programs against the shared library, found through the
# rpath that the flags' library directory gives.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
mkdir -p "$work/pkg-config"
if [ "$(pkg-config --modversion holap 2>/dev/null)" = "$(sed -n 's/^#define HOLAP_VERSION "\(.*\)"$/\1/p' \
  "$prefix/include/holap/version.h")" ]; then
  pass "pkg-config: version"
else
  fail "pkg-config: version"
fi
rpath="-Wl,-rpath,$(pkg-config --variable=libdir holap)"
# shellcheck disable=SC2046
if ${CC:-cc} -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/pkg-config/consumer-c" tests/install/consumer.c \
  $(pkg-config --cflags --libs holap) "$rpath" >"$work/log" 2>&1 &&
  ${CXX:-c++} -std=c++17 -Wall -Wextra -Werror -pedantic -o "$work/pkg-config/consumer-cxx" \
    tests/install/consumer.cpp $(pkg-config --cflags --libs holap) "$rpath" >>"$work/log" 2>&1; then
  pass "pkg-config: build"
  run_consumers pkg-config
else
  fail "pkg-config: build"
fi

# Without the rpath the shared library is found through LD_LIBRARY_PATH.
# shellcheck disable=SC2046
if ${CC:-cc} -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/pkg-config/consumer-c-norpath" \
  tests/install/consumer.c $(pkg-config --cflags --libs holap) >"$work/log" 2>&1; then
  mkdir -p "$work/pkg-config/norpath"
  if "$work/pkg-config/consumer-c-norpath" "$work/pkg-config/norpath" >"$work/log" 2>&1; then
    echo "it ran without LD_LIBRARY_PATH, so the test shows nothing" >"$work/log"
    fail "pkg-config: LD_LIBRARY_PATH"
  else
    step "pkg-config: LD_LIBRARY_PATH" env LD_LIBRARY_PATH="$prefix/$libdir" \
      "$work/pkg-config/consumer-c-norpath" "$work/pkg-config/norpath"
  fi
else
  fail "pkg-config: LD_LIBRARY_PATH"
fi

# pkg-config --static: the C program, compiled and linked by the C compiler,
# against the static library alone. With both libraries in one folder -lholap
# takes the shared one, so this prefix holds the archive only.
static_prefix=$work/static-prefix
cp -a "$prefix" "$static_prefix"
rm -f "$static_prefix/$libdir"/libholap.so*
mkdir -p "$work/pkg-config-static/cubes"
# shellcheck disable=SC2046
if PKG_CONFIG_PATH="$static_prefix/$libdir/pkgconfig" ${CC:-cc} -std=c99 -Wall -Wextra -Werror -pedantic \
  -o "$work/pkg-config-static/consumer-c" tests/install/consumer.c \
  $(PKG_CONFIG_PATH="$static_prefix/$libdir/pkgconfig" pkg-config --static --cflags --libs holap) >"$work/log" 2>&1; then
  pass "pkg-config --static: build"
  if readelf -d "$work/pkg-config-static/consumer-c" | grep -q 'NEEDED.*libholap'; then
    readelf -d "$work/pkg-config-static/consumer-c" >"$work/log"
    fail "pkg-config --static: no libholap.so needed"
  else
    pass "pkg-config --static: no libholap.so needed"
  fi
  step "pkg-config --static: consumer-c runs" "$work/pkg-config-static/consumer-c" "$work/pkg-config-static/cubes"
  [ -s "$work/log" ] && sed 's/^/  /' "$work/log" >&2
else
  fail "pkg-config --static: build"
fi

# add_subdirectory: the same programs with holap's sources inside their own
# build, which builds only the libraries they link.
if cmake -S tests/install -B "$work/add_subdirectory" -DHOLAP_SOURCE_DIR="$source_dir" \
  -DCMAKE_BUILD_TYPE=Release >"$work/log" 2>&1 &&
  cmake --build "$work/add_subdirectory" -j "$jobs" >>"$work/log" 2>&1; then
  pass "add_subdirectory: build"
  run_consumers add_subdirectory
else
  fail "add_subdirectory: build"
fi

if [ "$failures" -ne 0 ]; then
  echo "install: FAILED ($failures step(s))" >&2
  exit 1
fi
echo "install: passed" >&2
