#!/usr/bin/env bash
# Builds and runs every test: a normal build, then one with AddressSanitizer
# and UndefinedBehaviorSanitizer (leak checking on), which fails on any report;
# then a short run of each fuzz target and the console's memory check. The
# sources' formatting and the direction of their includes are checked first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/format.sh --check
/usr/bin/python3 scripts/check_layers.py

jobs=$(nproc)
passed=0
# CI sets HOLAP_WERROR=ON: a compiler warning then fails the build.
werror="-DHOLAP_WERROR=${HOLAP_WERROR:-OFF}"

# Runs one build's tests and counts them; any failure stops the script.
run_tests() {
  local log
  log=$(mktemp)
  ctest --test-dir "$1" --output-on-failure -j "$jobs" | tee "$log"
  passed=$((passed + $(grep -oE 'out of [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+')))
  rm -f "$log"
}

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" >/dev/null
cmake --build build/release -j "$jobs"
run_tests build/release
bash tests/install/run.sh build/release

# The Python package's tests, on the release build, by the system's Python.
# pytest's exit status 5 (no test collected) means the package's tests are
# not set up: a failure, not a pass.
python_log=$(mktemp)
python_status=0
PYTHONPATH=build/release/bindings/python HOLAP_TOOL=build/release/tools/holap PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -m pytest -q bindings/python/tests tests/walkthrough tests/layers | tee "$python_log" || python_status=$?
if [ "$python_status" -eq 5 ]; then
  echo "test.sh: pytest collected no Python tests" >&2
  exit 1
fi
[ "$python_status" -eq 0 ] || exit "$python_status"
passed=$((passed + $(grep -oE '[0-9]+ passed' "$python_log" | tail -n 1 | grep -oE '[0-9]+')))
rm -f "$python_log"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DHOLAP_SANITIZE=ON "$werror" >/dev/null
cmake --build build/sanitize -j "$jobs"
run_tests build/sanitize

bash scripts/fuzz.sh
bash scripts/memcheck.sh build/release

echo "tests: $passed passed, 0 failed"
