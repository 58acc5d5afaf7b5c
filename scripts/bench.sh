#!/usr/bin/env bash
# Builds the benchmarks (Release, in build/bench) and runs them. The
# benchmarks' own dependencies (SQLite, HDF5, Google Benchmark from Debian;
# DuckDB's libduckdb.so from npm, into build/bench/duckdb) are installed
# here, never by the main build or the tests.
#
#   bash scripts/bench.sh            every benchmark, the 10^8-cell growth step included
#   bash scripts/bench.sh --quick    smaller runs: growth up to 10^7 cells, fewer repetitions
#   bash scripts/bench.sh --sweep    the sweep alone (holap-sweep with the Python rows)
#
# The sweep needs numpy and h5py for its Python rows (Debian's python3-numpy
# and python3-h5py); without them it runs the C++ rows alone.
#
# Results are printed and also kept in build/bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
sweep_only=0
for argument in "$@"; do
  case "$argument" in
    --quick) quick=1 ;;
    --sweep) sweep_only=1 ;;
    *) echo "bench.sh: unknown argument $argument" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh libsqlite3-dev libhdf5-dev libbenchmark-dev
command -v npm >/dev/null || bash scripts/setup.sh npm

# DuckDB, the peer of the box queries, loaded by the benchmarks at run time.
duckdb_version=1.5.6-r.1
duckdb_dir=build/bench/duckdb
if [ ! -f "$duckdb_dir/node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so" ]; then
  mkdir -p "$duckdb_dir"
  npm install --prefix "$duckdb_dir" --no-audit --no-fund --loglevel=error \
    "@duckdb/node-api@$duckdb_version" >/dev/null
fi

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DHOLAP_BUILD_BENCH=ON -DHOLAP_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)"

bin=build/bench/bench
results=build/bench/results
mkdir -p "$results"

if [ "$quick" -eq 1 ]; then
  compare_args=(--repetitions 3)
  growth_args=(--max-cells 10000000)
  bench_args=(--benchmark_min_time=0.1)
  sweep_args=(--quick)
else
  compare_args=()
  growth_args=()
  bench_args=()
  sweep_args=()
fi

# The sweep: the Python rows first, merged into holap-sweep's one table.
run_sweep() {
  local python_rows=()
  if /usr/bin/python3 -c 'import numpy, h5py' 2>/dev/null; then
    PYTHONPATH=build/bench/bindings/python /usr/bin/python3 bench/python/bench_sweep.py "${sweep_args[@]}" \
      --rows "$results/sweep-python.tsv" | tee "$results/sweep-python.txt"
    python_rows=(--python-rows "$results/sweep-python.tsv")
  else
    echo "bench.sh: no numpy or h5py for /usr/bin/python3: the sweep runs without its Python rows" >&2
  fi
  "$bin/holap-sweep" "${sweep_args[@]}" "${python_rows[@]}" | tee "$results/holap-sweep.txt"
}

{
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "date: $(date -u +%Y-%m-%dT%H:%MZ)"
} | tee "$results/machine.txt"

if [ "$sweep_only" -eq 1 ]; then
  run_sweep
  exit 0
fi

"$bin/holap-bench" "${bench_args[@]}" | tee "$results/holap-bench.txt"
"$bin/holap-compare" "${compare_args[@]}" | tee "$results/holap-compare.txt"
"$bin/holap-box" "${compare_args[@]}" | tee "$results/holap-box.txt"
"$bin/holap-get-bench" | tee "$results/holap-get-bench.txt"
"$bin/holap-growth" "${growth_args[@]}" | tee "$results/holap-growth.txt"
"$bin/holap-sales-bench" | tee "$results/holap-sales-bench.txt"
run_sweep
