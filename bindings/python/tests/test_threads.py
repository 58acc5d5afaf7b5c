"""Calls from several Python threads at once, the GIL released inside."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import holap


def test_reads_from_many_threads_agree_with_numpy(cubes):
    path, array = cubes[4]
    rng = np.random.default_rng(4)
    keys = [tuple(slice(int(a), int(a) + int(n)) for a, n in zip(rng.integers(0, 20, 3), rng.integers(1, 17, 3)))
            for _ in range(64)]
    with holap.open(path) as cube, ThreadPoolExecutor(8) as pool:
        slices = list(pool.map(lambda key: cube[key], keys))
        sums = list(pool.map(lambda key: cube.sum(key, by=0, threads=2), keys))
    for key, got, total in zip(keys, slices, sums):
        np.testing.assert_array_equal(got, array[key])
        np.testing.assert_array_equal(total, array[key].astype(np.int64).sum(axis=(1, 2)))


def test_each_thread_gets_its_own_reports(corrupt_cube, cubes):
    corrupt_path, _ = corrupt_cube
    sound_path, _ = cubes[4]

    def broken_read(_):
        with holap.open(corrupt_path) as cube, pytest.raises(holap.FileError) as raised:
            cube[:]
        return str(raised.value)

    def bad_get(_):
        with holap.open(sound_path) as cube, pytest.raises(holap.CoordinateError) as raised:
            cube.get([[0, 0, 99]])
        return str(raised.value)

    with ThreadPoolExecutor(8) as pool:
        broken = [pool.submit(broken_read, i) for i in range(20)]
        bad = [pool.submit(bad_get, i) for i in range(20)]
        for future in broken:
            message = future.result()
            assert "unreadable" in message and "outside" not in message
        for future in bad:
            message = future.result()
            assert message == "query 0 (one of 1 out of range): coordinate 99 of dimension 2 is outside 0 to 22"
