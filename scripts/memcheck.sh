#!/usr/bin/env bash
# Runs scripted sessions of the query console (the release build's
# holap-console) under valgrind's memcheck: a session of queries over every
# encoding and out-of-range coordinates, one whose query fails, one whose
# input ends early, and one without the cube. Each must end with the exit
# status the console gives for it, print the expected values, and show no
# memory error and nothing definitely or indirectly lost.
#
#   bash scripts/memcheck.sh [release-build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target holap-console holap >/dev/null
console="$build/holap-console"

work=$(mktemp -d /tmp/holap-memcheck-XXXXXX)
trap 'rm -rf "$work"' EXIT
${CXX:-c++} -std=c++17 -O1 -Iinclude -Isrc -Itests -o "$work/consoleCube" \
  scripts/memcheck/consoleCube.cpp tests/support/cubeFixture.cpp "$build/libholap.a"
mkdir -p "$work/cubes" "$work/broken" "$work/empty" "$work/logs"
"$work/consoleCube" "$work/cubes"
"$work/consoleCube" --broken "$work/broken"

failures=0

# session NAME CUBE_DIR EXPECTED_STATUS INPUT [EXPECTED_VALUE_LINES]
session() {
  local name=$1 cubes=$2 expected=$3 input=$4 values=${5-}
  local log="$work/$name.valgrind" out="$work/$name.out" status=0
  printf '%s' "$input" | HOLAP_CUBE_DIR="$cubes" HOLAP_LOG_DIR="$work/logs" \
    valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --error-exitcode=1 --log-file="$log" "$console" >"$out" 2>&1 || status=$?
  local problem=""
  if ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    problem="memory errors or leaks"
  elif [ "$status" -ne "$expected" ]; then
    problem="exit status $status, expected $expected"
  elif [ -n "$values" ] && [ "$(grep -o 'Cell Value: .*' "$out")" != "$values" ]; then
    problem="unexpected values"
  fi
  if [ -n "$problem" ]; then
    echo "memcheck: $name: $problem" >&2
    cat "$log" >&2
    tail -n 40 "$out" >&2
    failures=$((failures + 1))
  else
    echo "memcheck: $name: clean" >&2
  fi
}

blank='Cell Value:      '
session queries "$work/cubes" 0 \
  "1 2 Y 0 4 y 1 4 Y 3 4 Y 0 6 Y 1 6 Y 5 5 Y 7 5 Y 5 6 Y 9 6 Y 10 0 Y -3 2 Y abc 2 N" \
  "$(printf 'Cell Value: %5d\n' 15 101 111; echo "$blank"; printf 'Cell Value: %5d\n' -5 203 406 412 123456
     echo "$blank"; echo "$blank"; echo "$blank"; printf 'Cell Value: %5d' 12)"
session out-of-range-first "$work/cubes" 0 "7 7 Y 1 2 Y -1 0 n" \
  "$(echo "$blank"; printf 'Cell Value: %5d\n' 15 15)"
session failed-query "$work/broken" 25 "1 2 Y 5 6 Y 0 0 n" "$(printf 'Cell Value: %5d' 15)"
session input-ends "$work/cubes" 0 "1 2 Y 3"
session cube-not-found "$work/empty" 25 ""

if [ "$failures" -ne 0 ]; then
  echo "memcheck: $failures session(s) failed" >&2
  exit 1
fi
