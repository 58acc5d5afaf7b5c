#!/usr/bin/env bash
# Builds the project, makes the sample cube "experiment.holap" from the rows
# in data/experiment.txt, and opens the query console on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null

mkdir -p sample/logs
build/release/tools/holap build --dims 12,12,10 --chunks 4,4,4 --cell-size 4 \
  data/experiment.txt sample/experiment.holap
build/release/tools/holap check sample/experiment.holap

HOLAP_CUBE_DIR="$PWD/sample" HOLAP_LOG_DIR="$PWD/sample/logs" exec build/release/holap-console
