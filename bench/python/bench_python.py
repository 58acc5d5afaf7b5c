"""Benchmarks of the holap Python package against numpy, h5py and itself
through Dask, all in one run on the same data. Not run by the tests.

    PYTHONPATH=build/release/bindings/python /usr/bin/python3 bench/python/bench_python.py

Measured (medians of --repeats runs, warm page cache):
  1. the whole dense cube into numpy: Cube[:] against numpy.fromfile over
     the same .holap file (and over a raw dump of the array);
  2. a box slice of a quarter of the cube: Cube[box] against h5py reading
     the same box of the same data, chunked the same way;
  3. Cube.sum() through Dask on a LocalCluster of 4 worker processes against
     Cube.sum(threads=4): holap.dask.sum(path), one holap box aggregate per
     block on the workers and one combine, and for reference the sum of
     the dask.array of to_dask(), whose blocks are read into numpy and
     summed there. Beside them, what the same cluster spends on a trivial
     graph of the same shape, four tasks and a combine.
"""

import argparse
import itertools
import logging
import os
import statistics
import tempfile
import time

import numpy as np

import holap
import holap.dask


def median_seconds(run, repeats):
    run()  # warm-up: page cache, imports, worker start-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(name, ours, theirs, peer, target):
    print(f"{name}: holap {ours * 1e3:.2f} ms, {peer} {theirs * 1e3:.2f} ms, ratio {ours / theirs:.2f} ({target})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256, help="edge of the cube (default 256)")
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--folder", default=None, help="where the files go (default: a temporary folder)")
    arguments = parser.parse_args()
    folder = arguments.folder or tempfile.mkdtemp(prefix="holap-bench-python-")
    os.makedirs(folder, exist_ok=True)
    size, repeats = arguments.size, arguments.repeats
    shape = (size, size, size)
    chunks = holap.default_chunks(shape, 4)

    rng = np.random.default_rng(42)
    array = rng.integers(1, 1 << 20, shape, dtype=np.int32)  # no zero: every chunk dense
    cube_path = os.path.join(folder, "dense.holap")
    raw_path = os.path.join(folder, "dense.raw")
    h5_path = os.path.join(folder, "dense.h5")
    holap.write(cube_path, array, chunks=chunks)
    array.tofile(raw_path)
    print(f"cube {shape} int32, chunks {chunks}, {os.path.getsize(cube_path) / 2**20:.1f} MiB; "
          f"median of {repeats} runs; files in {folder}")

    # 1. The whole cube.
    with holap.open(cube_path) as cube:
        assert np.array_equal(cube[:], array)
        whole = median_seconds(lambda: cube[:], repeats)
    from_cube_file = median_seconds(lambda: np.fromfile(cube_path, dtype=np.uint8), repeats)
    from_raw_file = median_seconds(lambda: np.fromfile(raw_path, dtype=np.int32), repeats)
    report("whole cube into numpy", whole, from_cube_file, "numpy.fromfile(.holap)", "target <= 2")
    report("whole cube into numpy", whole, from_raw_file, "numpy.fromfile(raw array)", "for reference")
    with holap.open(cube_path) as cube:
        def one_thread():
            out = np.empty(shape, np.int32)
            cube._cube.read_into([0] * 3, [size - 1] * 3, out, 1)
        single = median_seconds(one_thread, repeats)
    report("whole cube into numpy, one thread", single, from_cube_file, "numpy.fromfile(.holap)", "for reference")

    # 2. A quarter of the cube.
    import h5py

    with h5py.File(h5_path, "w") as h5:
        h5.create_dataset("cube", data=array, chunks=chunks)
    half = size // 2
    box = (slice(0, half), slice(0, half), slice(None))
    with holap.open(cube_path) as cube, h5py.File(h5_path, "r") as h5:
        dataset = h5["cube"]
        assert np.array_equal(cube[box], dataset[box])
        ours = median_seconds(lambda: cube[box], repeats)
        theirs = median_seconds(lambda: dataset[box], repeats)
    report("quarter-cube box slice", ours, theirs, "h5py", "target <= 0.5")

    # 3. The sum through Dask.
    from distributed import Client, LocalCluster
    import dask.array as da

    with holap.open(cube_path) as cube:
        expected = cube.sum(threads=4)
        threaded = median_seconds(lambda: cube.sum(threads=4), repeats)
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        # Each run under names of its own: the scheduler must not answer
        # from, or trip over, the keys of the run before.
        runs = itertools.count()

        def aggregate_sum():
            return client.compute(holap.dask.sum(cube_path, name=f"holap-bench-sum-{next(runs)}")).result()

        def array_sum():
            array = holap.dask.from_holap(cube_path, name=f"holap-bench-array-{next(runs)}")
            return client.compute(array.sum()).result()

        def trivial_sum():
            return client.compute((da.ones(4, chunks=1) + next(runs)).sum()).result()

        assert aggregate_sum() == expected and array_sum() == expected
        through_aggregates = median_seconds(aggregate_sum, repeats)
        through_array = median_seconds(array_sum, repeats)
        trivial = median_seconds(trivial_sum, repeats)
        dask_array = holap.dask.from_holap(cube_path)
        print(f"dask blocks: {dask_array.numblocks} of {dask_array.chunksize}")
        print(f"a sum over 4 one-cell blocks on the same cluster: {trivial * 1e3:.2f} ms "
              f"(ratio {trivial / threaded:.2f} to Cube.sum(threads=4))")
    report("Cube.sum() by holap.dask.sum", through_aggregates, threaded, "Cube.sum(threads=4)",
           "Dask on 4 workers, target <= 3")
    report("Cube.sum() by to_dask().sum()", through_array, threaded, "Cube.sum(threads=4)", "for reference")

if __name__ == "__main__":
    main()
