#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them in turn.
#
#   bash scripts/fuzz.sh [seconds-per-target]   (default 20)
#
# Each target starts from its committed seed corpus (fuzz/corpus/<target>/)
# and from what earlier runs found (build/fuzz/corpus/<target>/, kept between
# runs). An input that crashes, leaks, trips a sanitizer, or runs longer than
# 5 seconds fails the run; it is saved as build/fuzz/artifacts/<target>-*.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

seconds=${1:-20}
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHOLAP_BUILD_FUZZ=ON -DHOLAP_BUILD_TESTS=OFF >/dev/null

targets=()
for source in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  echo "fuzz: $target for ${seconds}s" >&2
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$build/$target.log" 2>&1 || {
    echo "fuzz: $target failed; see $build/$target.log" >&2
    tail -n 60 "$build/$target.log" >&2
    exit 1
  }
  grep -E '^#[0-9]+.*(DONE|cov:)' "$build/$target.log" | tail -n 1 >&2 || true
done
