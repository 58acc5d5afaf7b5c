"""Calls from several Python threads at once, the GIL released inside."""

import os
import subprocess
import sys
import textwrap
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


def test_close_under_32_readers_waits_only_for_the_reads_running(tmp_path):
    # The readers never stop reading on their own, each read spread over
    # threads as a large one is. close() must return while they loop, and
    # every read that starts after close() was called fails as closed (not
    # one succeeds while close waits). In a child, so that a close that never
    # returns fails the test by its time limit rather than hanging the run.
    path = str(tmp_path / "busy.holap")
    holap.write(path, np.arange(1, 64 * 128 * 64 + 1, dtype=np.int32).reshape(64, 128, 64), chunks=(16, 16, 16))
    script = textwrap.dedent("""\
        import threading
        import numpy as np
        import holap
        cube = holap.open({path!r})
        expected = cube[:]
        closing = threading.Event()
        stop = threading.Event()
        reads = [0] * 32
        refused = [[] for _ in range(32)]
        late = []  # reads started after close() was called that did not fail
        def read(i):
            while not stop.is_set():
                after_close = closing.is_set()
                try:
                    right = np.array_equal(cube._read((slice(None),), 4), expected)
                    if after_close or not right:
                        late.append((i, right))
                except holap.FileError as error:
                    refused[i].append(str(error))
                reads[i] += 1
        threads = [threading.Thread(target=read, args=(i,)) for i in range(32)]
        for thread in threads:
            thread.start()
        while min(reads) < 2:
            pass
        closing.set()
        cube.close()
        seen = list(reads)
        while min(r - s for r, s in zip(reads, seen)) < 2:
            pass  # the readers still loop after close() returned
        stop.set()
        for thread in threads:
            thread.join()
        messages = set(message for errors in refused for message in errors)
        print(late, all(refused), messages == {{{path!r} + ": the cube is closed"}}, cube.closed)
        """).format(path=path)
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                            env=environment)
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    assert result.stdout == "[] True True True\n", result.stdout


@pytest.mark.parametrize("cell_size", [1, 4, 6])
def test_get_on_many_threads_gives_every_cell(cubes, cell_size):
    # Batches large enough to be shared out among the threads, with every
    # cell asked for several times.
    path, array = cubes[cell_size]
    rng = np.random.default_rng(cell_size)
    points = np.stack([rng.integers(0, size, 100_000) for size in array.shape], axis=1)
    expected = array[tuple(points.T)]
    with holap.open(path) as cube:
        for threads in (0, 1, 3):
            np.testing.assert_array_equal(cube.get(points, threads=threads), expected)
        points[70_001] = (0, 29, 0)
        with pytest.raises(holap.CoordinateError, match="query 70001 .*coordinate 29 of dimension 1"):
            cube.get(points, threads=4)
        with pytest.raises(holap.InputError, match="threads must be 0"):
            cube.get(points[:3], threads=-1)
