"""The Python rows of the sweep: reads, writes and aggregates of the holap
package beside h5py and numpy, in one run on the same arrays, every answer
checked equal (a difference aborts the run). Not run by the tests.

    PYTHONPATH=build/bench/bindings/python /usr/bin/python3 bench/python/bench_sweep.py [--quick] [--rows FILE]

Measured (medians, warm page cache, ratio = holap / peer):
  - reads: the whole cube into numpy against numpy.fromfile of the same
    file, and a quarter box against h5py reading it, chunked the same way;
  - writes: holap.write of a dense array against h5py writing it chunked
    the same way, fsync included on both; write_cells of the same cells as
    sorted coordinates against holap.write;
  - aggregates: sum and count with by= on every dimension, by= on two, and
    axis=, against numpy on the array in memory (one thread: numpy's
    reductions are single-threaded), holap on one thread and at its default.

The rows are printed worst against their target first; --rows also writes
them tab-separated for holap-sweep --python-rows, which merges them into its
table."""

import argparse
import os
import statistics
import sys
import tempfile
import time

import h5py
import numpy as np

import holap

REPEATS = 5
ROWS = []


def median_seconds(run):
    run()  # warm-up: page cache, first-touch of the output
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def same(ours, theirs, what):
    if not np.array_equal(np.asarray(ours), np.asarray(theirs)):
        sys.exit(f"bench_sweep.py: holap and its peer differ on {what}")


def row(cube, work, threads, ours, peer, theirs, target, target_text):
    ROWS.append((cube, work, str(threads), ours, peer, theirs, target, target_text))


def fsynced(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_h5(path, array, chunks):
    with h5py.File(path, "w") as h5:
        h5.create_dataset("cube", data=array, chunks=tuple(chunks))
        h5.flush()
    fsynced(path)


def reads(name, folder, array, chunks):
    path = os.path.join(folder, "read.holap")
    h5_path = os.path.join(folder, "read.h5")
    holap.write(path, array, chunks=chunks)
    write_h5(h5_path, array, chunks)
    with holap.open(path) as cube:
        same(cube[:], array, f"{name}: the whole cube")
        ours = median_seconds(lambda: cube[:])
    theirs = median_seconds(lambda: np.fromfile(path, dtype=np.uint8))
    row(name, "whole cube into numpy", 0, ours, "numpy.fromfile(.holap)", theirs, 2.0, "<= 2")
    box = tuple(slice(0, max(1, n // 2)) if d < 2 else slice(None) for d, n in enumerate(array.shape))
    with holap.open(path) as cube, h5py.File(h5_path, "r") as h5:
        dataset = h5["cube"]
        same(cube[box], dataset[box], f"{name}: a quarter box")
        ours = median_seconds(lambda: cube[box])
        theirs = median_seconds(lambda: dataset[box])
    row(name, "a quarter box into numpy", 0, ours, "h5py, same chunks", theirs, 0.5, "<= 0.5")


def writes(name, folder, array, chunks):
    path = os.path.join(folder, "write.holap")
    h5_path = os.path.join(folder, "write.h5")
    # holap.write syncs the file before it renames it into place.
    ours = median_seconds(lambda: holap.write(path, array, chunks=chunks))
    theirs = median_seconds(lambda: write_h5(h5_path, array, chunks))
    with holap.open(path) as cube, h5py.File(h5_path, "r") as h5:
        same(cube[:], h5["cube"][:], f"{name}: the written cube")
    row(name, "holap.write", "-", ours, "h5py chunked, fsync", theirs, 1.0, "<= 1")
    coordinates = np.argwhere(array)  # row-major: already in order
    values = array[tuple(coordinates.T)]
    cells_path = os.path.join(folder, "cells.holap")
    cell_size = array.dtype.itemsize
    cells = median_seconds(lambda: holap.write_cells(cells_path, array.shape, coordinates, values,
                                                     chunks=chunks, cell_size=cell_size))
    with holap.open(cells_path) as cube:
        same(cube[:], array, f"{name}: write_cells")
    row(name, "write_cells of sorted cells", "-", cells, "holap.write", ours, 2.0, "<= 2")


def aggregates(name, folder, array, chunks):
    path = os.path.join(folder, "aggregate.holap")
    holap.write(path, array, chunks=chunks)
    dims = array.ndim
    wide = array.astype(np.int64)
    groupings = [(d,) for d in range(dims)]
    if dims >= 3:
        groupings.append((1, 2))
    with holap.open(path) as cube:
        plain = median_seconds(lambda: cube.sum(threads=1))
        same(cube.sum(threads=1), int(wide.sum()), f"{name}: the sum")
        for by in groupings:
            others = tuple(d for d in range(dims) if d not in by)
            label = ",".join(map(str, by))
            expected_sum = wide.sum(axis=others) if others else wide
            expected_count = np.count_nonzero(array, axis=others) if others else (array != 0).astype(np.int64)
            numpy_sum = median_seconds(lambda: array.sum(axis=others, dtype=np.int64))
            numpy_count = median_seconds(lambda: np.count_nonzero(array, axis=others))
            for threads in (1, 0):
                by_arg = by if len(by) > 1 else by[0]
                same(cube.sum(by=by_arg, threads=threads), expected_sum, f"{name}: sum(by={by})")
                same(cube.count(by=by_arg, threads=threads), expected_count, f"{name}: count(by={by})")
                ours = median_seconds(lambda: cube.sum(by=by_arg, threads=threads))
                row(name, f"sum(by={label})", threads, ours, "numpy sum in memory", numpy_sum, 1.5, "<= 1.5")
                ours_count = median_seconds(lambda: cube.count(by=by_arg, threads=threads))
                row(name, f"count(by={label})", threads, ours_count, "numpy count_nonzero", numpy_count, 1.5,
                    "<= 1.5")
                if threads == 1:
                    row(name, f"sum(by={label})", threads, ours, "holap plain sum", plain, 1.5, "<= 1.5")
        for axis in range(dims):
            same(cube.sum(axis=axis, threads=1), wide.sum(axis=axis), f"{name}: sum(axis={axis})")
            ours = median_seconds(lambda: cube.sum(axis=axis, threads=1))
            theirs = median_seconds(lambda: array.sum(axis=axis, dtype=np.int64))
            row(name, f"sum(axis={axis})", 1, ours, "numpy sum in memory", theirs, 1.5, "<= 1.5")


def main():
    global REPEATS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller arrays, fewer repetitions")
    parser.add_argument("--repeats", type=int, default=None, help="runs a median is taken of (5, quick 3)")
    parser.add_argument("--rows", default=None, help="also write the rows here, tab-separated")
    parser.add_argument("--folder", default=None, help="where the files go (default: a temporary folder)")
    arguments = parser.parse_args()
    REPEATS = arguments.repeats or (3 if arguments.quick else 5)
    folder = arguments.folder or tempfile.mkdtemp(prefix="holap-bench-sweep-")
    os.makedirs(folder, exist_ok=True)
    quick = arguments.quick
    rng = np.random.default_rng(42)

    def dense(shape, dtype=np.int32, top=1 << 20):
        return rng.integers(1, top, shape, dtype=dtype)  # no zero: every chunk dense

    def sparse(shape, density, dtype=np.int32, top=1 << 20):
        array = dense(shape, dtype, top)
        array[rng.random(shape) >= density] = 0
        return array

    edge = 128 if quick else 256
    side = 1024 if quick else 4096
    cases = [
        (f"Python {edge}^3 int32 dense", dense((edge,) * 3), None),
        (f"Python {edge}^3 int32 30%", sparse((edge,) * 3, 0.3), None),
        (f"Python {side}^2 int32 dense, {side}x1 chunks", dense((side, side)), (side, 1)),
        (f"Python {side}^2 1-byte 30%", sparse((side, side), 0.3, np.uint8, 256), None),
        ("Python 200x300x400 int32 dense" if not quick else "Python 100x150x200 int32 dense",
         dense((200, 300, 400) if not quick else (100, 150, 200)), None),
    ]
    print(f"bench_sweep.py: median of {REPEATS} runs; files in {folder}", flush=True)
    for name, array, chunks in cases:
        chunks = chunks or holap.default_chunks(array.shape, array.dtype.itemsize)
        print(f"== {name}: chunks {chunks}", flush=True)
        reads(name, folder, array, chunks)
        writes(name, folder, array, chunks)
        aggregates(name, folder, array, chunks)

    ROWS.sort(key=lambda r: (r[3] / r[5]) / r[6], reverse=True)
    header = ("cube", "work", "threads", "holap", "peer", "peer time", "ratio", "target", "met")
    lines = [header] + [(r[0], r[1], r[2], f"{r[3] * 1e3:.2f} ms", r[4], f"{r[5] * 1e3:.2f} ms",
                         f"{r[3] / r[5]:.3f}", r[7], "yes" if r[3] / r[5] <= r[6] else "NO") for r in ROWS]
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    print("\n== Every Python row, the worst against its target first (ratio = holap / peer)\n")
    for i, line in enumerate(lines):
        print("  ".join(cell.ljust(w) if c < 2 else cell.rjust(w) for c, (cell, w) in enumerate(zip(line, widths))))
        if i == 0:
            print("-" * (sum(widths) + 2 * (len(widths) - 1)))
    missed = sum(1 for r in ROWS if r[3] / r[5] > r[6])
    print(f"\n{len(ROWS)} rows, {missed} past their target")
    if arguments.rows:
        with open(arguments.rows, "w") as out:
            for r in ROWS:
                out.write("\t".join([r[0], r[1], r[2], repr(r[3]), r[4], repr(r[5]), repr(r[6]), r[7]]) + "\n")


if __name__ == "__main__":
    main()
