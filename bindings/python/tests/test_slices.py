"""Cube[...] against the numpy array the cube was written from."""

import numpy as np
import pytest

import holap
from conftest import CELL_SIZES, CHUNKS, SHAPE, as_bytes, random_cube, random_values


@pytest.mark.parametrize("cell_size", CELL_SIZES)
def test_written_cube_holds_every_encoding_and_reads_back_whole(cubes, cell_size):
    path, array = cubes[cell_size]
    with holap.open(path) as cube:
        assert (cube.shape, cube.chunks, cube.ndim, cube.cell_size) == (SHAPE, CHUNKS, 3, cell_size)
        assert cube.dtype == array.dtype
        summary = cube.info()["summary"]
        assert min(summary["denseChunks"], summary["mixedChunks"], summary["sparseChunks"],
                   summary["notStoredChunks"]) > 0, summary
        whole = cube[:]
        assert whole.dtype == array.dtype and whole.shape == array.shape
        np.testing.assert_array_equal(as_bytes(whole), as_bytes(array))
        np.testing.assert_array_equal(as_bytes(cube[...]), as_bytes(array))


KEYS = [
    (slice(3, -2), -5, slice(7, 9)),      # negative stop and index
    (slice(32, None), slice(24, None), slice(16, None)),  # the edge chunks only
    (slice(-100, 100),),                  # bounds past the ends are clipped
    (Ellipsis, 5),
    (0, Ellipsis, slice(-3, None)),
    (-1, -1, -1),                         # one cell: a scalar
    (slice(7, 9), slice(7, 9), slice(7, 9)),  # across chunk boundaries
    (np.int64(4), slice(None), np.int32(-2)),
    12,
]


@pytest.mark.parametrize("cell_size", CELL_SIZES)
@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_slices_match_numpy(cubes, cell_size, key):
    path, array = cubes[cell_size]
    with holap.open(path) as cube:
        got, expected = cube[key], array[key]
        assert np.shape(got) == np.shape(expected)
        np.testing.assert_array_equal(as_bytes(got), as_bytes(expected))


STEPPED_KEYS = [
    slice(None, None, 2),
    (slice(1, None, 3), slice(None, None, 8), slice(2, 21, 5)),  # steps from within a chunk to a chunk's width
    (slice(-30, -1, 7), 4, slice(None, None, 100)),               # a step past the end takes the first only
    (slice(-100, 100, 9), slice(5, 6, 4)),                         # clipped bounds
    (slice(None, None, -1),),                                      # backwards
    (slice(30, 2, -4), slice(-1, None, -6), slice(20, -30, -3)),
    (slice(None, 3, -1), slice(None), slice(10, 10, 2)),           # an empty slice with a step
    (slice(3, 30, 2), slice(7, 3, -1), -1),
    (Ellipsis, slice(None, None, 11)),
]


@pytest.mark.parametrize("cell_size", CELL_SIZES)
@pytest.mark.parametrize("key", STEPPED_KEYS, ids=repr)
@pytest.mark.parametrize("slab_bytes", [None, 1], ids=["one-slab", "slab-per-chunk-row"])
def test_stepped_slices_match_numpy(cubes, monkeypatch, cell_size, key, slab_bytes):
    if slab_bytes is not None:
        monkeypatch.setattr(holap, "_STEPPED_SLAB_BYTES", slab_bytes)
    path, array = cubes[cell_size]
    with holap.open(path) as cube:
        got, expected = cube[key], array[key]
        assert got.shape == expected.shape and got.dtype == expected.dtype
        owner = got
        while isinstance(owner.base, np.ndarray):
            owner = owner.base
        assert got.flags.c_contiguous and owner.nbytes == got.nbytes  # not a view that keeps the box read
        np.testing.assert_array_equal(as_bytes(got), as_bytes(expected))


def test_a_step_over_a_chunk_does_not_read_it(corrupt_cube):
    # The corrupt chunk lies at coordinates 0 to 7 of dimension 0.
    path, array = corrupt_cube
    with holap.open(path) as cube:
        np.testing.assert_array_equal(cube[8::8], array[8::8])
        np.testing.assert_array_equal(cube[:7:-9, ::3], array[:7:-9, ::3])
        with pytest.raises(holap.FileError, match="unreadable"):
            cube[::8]


def test_random_stepped_slices_match_numpy(cubes):
    path, array = cubes[2]
    rng = np.random.default_rng(7)
    with holap.open(path) as cube:
        for _ in range(60):
            key = []
            for size in SHAPE:
                start, stop = (int(v) if rng.random() < 0.8 else None for v in rng.integers(-size - 3, size + 4, 2))
                step = int(rng.choice([-7, -3, -2, -1, 1, 2, 3, 5, 9]))
                key.append(slice(start, stop, step))
            key = tuple(key)
            np.testing.assert_array_equal(cube[key], array[key], err_msg=repr(key))


@pytest.mark.parametrize("cell_size", CELL_SIZES)
def test_random_slices_match_numpy(cubes, cell_size):
    path, array = cubes[cell_size]
    rng = np.random.default_rng(cell_size)
    with holap.open(path) as cube:
        for _ in range(40):
            key = []
            for size in SHAPE:
                a, b = sorted(rng.integers(-size, size + 1, 2))
                key.append(int(rng.integers(-size, size)) if rng.random() < 0.2 else slice(int(a), int(b)))
            key = tuple(key)
            np.testing.assert_array_equal(as_bytes(cube[key]), as_bytes(array[key]), err_msg=repr(key))


@pytest.mark.parametrize("key", [slice(5, 5), slice(10, 3), (slice(None), slice(-1, 0)), (1, 2, slice(23, None))],
                         ids=repr)
def test_empty_slices_are_empty_arrays(cubes, key):
    path, array = cubes[4]
    with holap.open(path) as cube:
        got = cube[key]
        assert got.shape == array[key].shape and got.size == 0 and got.dtype == array.dtype


def test_large_reads_shared_among_threads_match(tmp_path):
    # Big enough that the read is split among threads.
    rng = np.random.default_rng(3)
    array = rng.integers(-1000, 1000, (160, 128, 128), dtype=np.int32)
    array[:, :, 100:] = 0
    path = tmp_path / "big.holap"
    holap.write(path, array)
    with holap.open(path) as cube:
        np.testing.assert_array_equal(cube[:], array)
        np.testing.assert_array_equal(cube[1:-1, 5:, -40:], array[1:-1, 5:, -40:])


@pytest.mark.parametrize("shape, chunks", [((1000,), (64,)), ((3, 4, 5, 6, 7), (2, 3, 2, 4, 3)), ((1, 1), (1, 1))])
def test_other_dimension_counts(tmp_path, shape, chunks):
    rng = np.random.default_rng(len(shape))
    array = rng.integers(0, 3, shape).astype(np.uint16)
    path = tmp_path / "cube.holap"
    holap.write(path, array, chunks=chunks)
    with holap.open(path) as cube:
        np.testing.assert_array_equal(cube[:], array)
        key = tuple(slice(1, None) if size > 1 else 0 for size in shape)
        np.testing.assert_array_equal(cube[key], array[key])


def test_close_and_context_manager(cubes):
    path, array = cubes[2]
    cube = holap.open(path)
    assert not cube.closed
    with cube:
        assert cube[0, 0, 0] == array[0, 0, 0]
    assert cube.closed
    cube.close()  # a second close does nothing
    with pytest.raises(holap.FileError, match="closed"):
        cube[0]


@pytest.mark.parametrize("cell_size", CELL_SIZES)
def test_a_read_writes_every_byte_of_its_array(cubes, cell_size):
    # Reads fill an array from np.empty: whatever it held must not show.
    path, array = cubes[cell_size]
    with holap.open(path) as cube:
        out = np.empty(array.shape, array.dtype)
        out.view(np.uint8)[...] = 0xA5
        cube._cube.read_into([0, 0, 0], [s - 1 for s in array.shape], out, 3)
        np.testing.assert_array_equal(as_bytes(out), as_bytes(array))


@pytest.mark.parametrize("cell_size", [1, 2, 3, 4, 8, 12, 20])
def test_thirty_percent_cubes_with_absent_rows_read_back(tmp_path, cell_size):
    # 30% of the cells at random, whole planes zeroed along the last two
    # dimensions: mixed chunks whose cores skip values, with many sparse
    # entries beside them, among the other encodings; read whole, through
    # boxes that cut chunks, and stepped. Cells wider than 8 bytes cross
    # page ends inside cores and entries alike.
    rng = np.random.default_rng(cell_size)
    shape, chunks = (45, 38, 27), (16, 16, 9)
    array = random_cube(rng, cell_size, shape, chunks)
    spots = rng.random(shape) < 0.3
    array[spots] = random_values(rng, int(spots.sum()), cell_size)
    array[:, rng.choice(shape[1], 6, replace=False), :] = np.zeros((), array.dtype)
    array[:, :, rng.choice(shape[2], 4, replace=False)] = np.zeros((), array.dtype)
    path = tmp_path / "thirty.holap"
    holap.write(path, array, chunks=chunks)
    with holap.open(path) as cube:
        assert cube.info()["summary"]["mixedChunks"] > 0
        for key in [(slice(None),) * 3, (slice(3, 40), slice(5, 33), slice(2, 25)), (7, slice(15, 17), slice(None)),
                    (slice(None, None, 3), slice(1, None, 5), slice(None, None, -2)), (slice(44, 0, -7), 20, 8)]:
            np.testing.assert_array_equal(as_bytes(cube[key]), as_bytes(array[key]), err_msg=repr(key))
