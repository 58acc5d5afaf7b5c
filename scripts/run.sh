#!/usr/bin/env bash
# Builds the project, makes the sample cube "experiment.holap" from the rows
# in data/experiment.txt, and opens the query console on it. Each step says
# what it does on standard error; the build's own lines go to
# build/run-build.log, whose end is shown if the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*" >&2; }

# Says what it installs, when anything is missing.
bash scripts/setup.sh

say "building holap (about a minute on a fresh clone)…"
mkdir -p build
log=build/run-build.log
build() {
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build/release -j "$(nproc)"
}
# On a terminal the build's share done ("[ 42%]" in its lines) is redrawn on
# one line while the lines themselves go to the log.
show_share() {
  local line
  while IFS= read -r line; do
    if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
      printf '\rrun.sh: building holap: %3d%%\033[K' "${BASH_REMATCH[1]}" >&2
    fi
  done
  printf '\r\033[K' >&2
}
status=0
if [ -t 2 ]; then
  build 2>&1 | tee "$log" | show_share || status=$?
else
  build >"$log" 2>&1 || status=$?
fi
if [ "$status" -ne 0 ]; then
  say "the build failed; the end of $log:"
  tail -n 40 "$log" >&2
  exit 1
fi

say "making sample/experiment.holap from data/experiment.txt"
mkdir -p sample/logs
build/release/tools/holap build --dims 12,12,10 --chunks 4,4,4 --cell-size 4 \
  data/experiment.txt sample/experiment.holap
build/release/tools/holap check sample/experiment.holap

say "opening the query console (answer anything but Y to quit)"
HOLAP_CUBE_DIR="$PWD/sample" HOLAP_LOG_DIR="$PWD/sample/logs" exec build/release/holap-console
