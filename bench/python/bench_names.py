"""Benchmarks of the holap Python package by name, on a sales table of
labels and months with two measures, in one run on the same data, answers
checked equal. Not run by the tests.

    PYTHONPATH=build/release/bindings/python /usr/bin/python3 bench/python/bench_names.py

Measured (medians of --repeats runs, warm page cache):
  1. Cube.to_xarray() of the whole cube against reading the cube into numpy
     (Cube[...]): the target is at most 2 times;
  2. the aggregates by label (sum by region, sum by month where region = X,
     sum by region and month) against pandas' groupby on the DataFrame that
     the cube was made from, for reference;
  3. holap.from_pandas() of the rows, for reference.
"""

import argparse
import os
import statistics
import tempfile
import time
from decimal import Decimal

import numpy as np
import pandas as pd

import holap


def median_seconds(run, repeats):
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(name, ours, theirs, peer, target):
    print(f"{name}: holap {ours * 1e3:.2f} ms, {peer} {theirs * 1e3:.2f} ms, ratio {ours / theirs:.2f} ({target})")


def sales(rows, rng):
    regions = np.array(["North", "South", "East", "West", "Central", "Coast", "Hills", "Islands"])
    months = pd.date_range("2020-01-01", periods=60, freq="MS")
    return pd.DataFrame({
        "region": regions[rng.integers(0, len(regions), rows)],
        "product": np.char.add("SKU-", rng.integers(0, 500, rows).astype(str)),
        "month": months[rng.integers(0, len(months), rows)],
        "units": rng.integers(1, 100, rows).astype(np.int32),
        "revenue": rng.integers(1, 10**6, rows) / 100,  # cents: floats of at most 2 places
    })


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--folder", default=None, help="where the cube goes (default: a temporary folder)")
    arguments = parser.parse_args()
    folder = arguments.folder or tempfile.mkdtemp(prefix="holap-bench-names-")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "sales.holap")
    frame = sales(arguments.rows, np.random.default_rng(21))
    repeats = arguments.repeats

    def build():
        holap.from_pandas(frame, dims=["region", "product", "month:month"],
                          measures=["units", "revenue:decimal(2)"], on_duplicate="sum", path=path).close()

    start = time.perf_counter()
    build()
    print(f"{len(frame)} rows; from_pandas {time.perf_counter() - start:.2f} s; "
          f"{os.path.getsize(path) / 2**20:.1f} MiB; median of {repeats} runs")

    with holap.open(path) as cube:
        print(f"cube {dict(zip(cube.dims, cube.shape))}, {cube.count()} cells stored")
        # 1. to_xarray against the cells into numpy
        dataset = cube.to_xarray()
        cells = cube[...]
        assert np.array_equal(dataset["units"].values, cells["units"])
        to_numpy = median_seconds(lambda: cube[...], repeats)
        to_xarray = median_seconds(cube.to_xarray, repeats)
        report("to_xarray() of the whole cube", to_xarray, to_numpy, "Cube[...] into numpy", "target <= 2")

        # 2. the aggregates by label against pandas on the rows
        cents = (frame["revenue"] * 100).round().astype(np.int64)
        queries = [
            ("sum by region", lambda: cube.sum(measure="units", by="region"),
             lambda: frame.groupby("region")["units"].sum()),
            ("sum by month where region = North",
             lambda: cube.sum(measure="units", by="month", where={"region": "North"}),
             lambda: frame[frame["region"] == "North"].groupby("month")["units"].sum()),
            ("sum by region, month", lambda: cube.sum(measure="units", by=("region", "month")),
             lambda: frame.groupby(["region", "month"])["units"].sum()),
        ]
        for name, ours, theirs in queries:
            assert list(ours()) == list(theirs()), name
            report(name, median_seconds(ours, repeats), median_seconds(theirs, repeats), "pandas groupby",
                   "for reference")
        revenue = cube.sum(measure="revenue", by="region")
        expected = cents.groupby(frame["region"]).sum()
        assert [value for value in revenue] == [Decimal(int(v)).scaleb(-2) for v in expected]

    # 3. from_pandas
    report("from_pandas of the rows", median_seconds(build, max(1, repeats // 3)),
           median_seconds(lambda: frame.groupby(["region", "product", "month"]).sum(), max(1, repeats // 3)),
           "pandas groupby of the same cells", "for reference")


if __name__ == "__main__":
    main()
