"""write() and write_cells(): the integer dtypes they take, the values that
fit, and the cells given more than once."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import holap

# A cell given on three rows, (1, 2), and one given on two, (0, 0), among
# cells given once.
DUPLICATED = {
    "coordinates": [[1, 2], [0, 0], [3, 3], [1, 2], [2, 1], [0, 0], [1, 2]],
    "values": [5, 7, 9, 11, 13, 0, 20],
}


def read_back(path):
    with holap.open(path) as cube:
        return cube[...]


@pytest.mark.parametrize("policy, cell_1_2, cell_0_0", [("sum", 36, 7), ("last", 20, 0)])
def test_duplicates_are_resolved_by_the_policy(tmp_path, policy, cell_1_2, cell_0_0):
    path = tmp_path / "cube.holap"
    holap.write_cells(path, (4, 4), DUPLICATED["coordinates"], DUPLICATED["values"], cell_size=1,
                      on_duplicate=policy)
    expected = np.zeros((4, 4), np.uint8)
    expected[1, 2], expected[0, 0], expected[3, 3], expected[2, 1] = cell_1_2, cell_0_0, 9, 13
    np.testing.assert_array_equal(read_back(path), expected)


def test_duplicates_are_refused_by_default_naming_the_cell(tmp_path):
    path = tmp_path / "cube.holap"
    with pytest.raises(holap.InputError) as raised:
        holap.write_cells(path, (4, 4), DUPLICATED["coordinates"], DUPLICATED["values"])
    # (1, 2) repeats at row 3, before (0, 0) repeats at row 5.
    assert str(raised.value) == ('cell (1, 2) is given more than once (rows 0 and 3); pass on_duplicate="sum" to add '
                                 'the values given for a cell, or on_duplicate="last" to keep the last one')
    assert isinstance(raised.value, ValueError)
    assert not path.exists()


@pytest.mark.parametrize("cell_size, values, reaches", [
    (1, [200, 56], None),                     # 256 > 255
    (1, [200, 55], 255),                      # the greatest that fits
    (2, [65535, 1], None),
    (4, [2**31 - 1, 1], None),
    (4, [-2**31, -1], None),
    (4, [-2**31 + 1, -1], -2**31),
    (4, [2**31 - 1] * 3 + [-2**31] * 3, -3),  # only the total must fit
])
def test_a_sum_must_fit_the_cell(tmp_path, cell_size, values, reaches):
    path = tmp_path / "cube.holap"
    coordinates = [[2, 3]] * len(values) + [[0, 0]]
    if reaches is None:
        total = sum(values)
        with pytest.raises(holap.InputError, match=rf"the sum for cell \(2, 3\) reaches {total}, which does not fit "
                                                   rf"a cell of {cell_size} bytes? \("):
            holap.write_cells(path, (4, 4), coordinates, values + [1], cell_size=cell_size, on_duplicate="sum")
        assert not path.exists()
    else:
        holap.write_cells(path, (4, 4), coordinates, values + [1], cell_size=cell_size, on_duplicate="sum")
        assert int(read_back(path)[2, 3]) == reaches


def test_many_rows_sum_as_numpy_adds_them(tmp_path):
    # The complaint: a million transactions over a few thousand cells.
    rng = np.random.default_rng(5)
    shape = (60, 50, 40)
    coordinates = np.stack([rng.integers(0, size, 1_000_000) for size in shape], axis=1)
    values = rng.integers(-50, 51, 1_000_000)
    expected = np.zeros(shape, np.int64)
    np.add.at(expected, tuple(coordinates.T), values)
    path = tmp_path / "sum.holap"
    holap.write_cells(path, shape, coordinates, values, on_duplicate="sum")
    np.testing.assert_array_equal(read_back(path), expected)
    last = np.zeros(shape, np.int64)
    last[tuple(coordinates.T)] = values  # numpy's assignment keeps the last row of a cell
    holap.write_cells(path, shape, coordinates, values, on_duplicate="last")
    np.testing.assert_array_equal(read_back(path), last)


def test_duplicates_in_a_cube_of_more_than_2_to_the_32_cells(tmp_path):
    shape = (1 << 31) - 1, 1000
    path = tmp_path / "huge.holap"
    coordinates = [[(1 << 31) - 2, 999], [(1 << 31) - 2, 998], [3, 999], [(1 << 31) - 2, 999]]
    holap.write_cells(path, shape, coordinates, [1, 2, 3, 4], chunks=(1 << 21, 1000), on_duplicate="sum")
    with holap.open(path) as cube:
        np.testing.assert_array_equal(cube.get(coordinates), [5, 2, 3, 5])
    with pytest.raises(holap.InputError, match=r"cell \(2147483646, 999\) is given more than once \(rows 0 and 3\)"):
        holap.write_cells(path, shape, coordinates, [1, 2, 3, 4], chunks=(1 << 21, 1000))


def test_wide_cells_take_the_last_and_refuse_a_sum(tmp_path):
    values = np.array([b"abcdefg", b"hijklmn", b"opqrstu"], dtype="V7")
    path = tmp_path / "wide.holap"
    holap.write_cells(path, (4, 4), [[1, 2], [0, 0], [1, 2]], values, cell_size=7, on_duplicate="last")
    with holap.open(path) as cube:
        assert cube[1, 2].tobytes() == b"opqrstu" and cube[0, 0].tobytes() == b"hijklmn"
    with pytest.raises(holap.InputError, match="given more than once"):
        holap.write_cells(path, (4, 4), [[1, 2], [0, 0], [1, 2]], values, cell_size=7)
    with pytest.raises(holap.InputError, match="not numbers"):
        holap.write_cells(path, (4, 4), [[1, 2]], values[:1], cell_size=7, on_duplicate="sum")


@pytest.mark.parametrize("policy", ["first", "Sum", None, 1])
def test_unknown_policies_are_refused(tmp_path, policy):
    with pytest.raises(holap.InputError, match='on_duplicate is .*; it must be "error", "sum" or "last"'):
        holap.write_cells(tmp_path / "cube.holap", (4, 4), [[0, 0]], [1], on_duplicate=policy)


INTEGER_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", ">i8", ">u2", "bool"]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES)
@pytest.mark.parametrize("cell_size", [1, 2, 3, 4])
def test_any_integer_dtype_whose_values_fit(tmp_path, dtype, cell_size):
    low, high = (-(1 << 31), (1 << 31) - 1) if cell_size == 4 else (0, (1 << (8 * cell_size)) - 1)
    info = np.iinfo(dtype) if dtype != "bool" else None
    low, high = (0, 1) if info is None else (max(low, info.min), min(high, info.max))
    array = np.array([[low, high, 0], [1, 0, high]], dtype)
    expected = array.astype(holap.dtype_of(cell_size))
    path = tmp_path / "cube.holap"
    holap.write(path, array, cell_size=cell_size)
    np.testing.assert_array_equal(read_back(path), expected)
    holap.write_cells(path, (3, 4), [[0, 0], [2, 3], [1, 1]], np.array([low, high, 1], dtype), cell_size=cell_size)
    with holap.open(path) as cube:
        np.testing.assert_array_equal(cube.get([[0, 0], [2, 3], [1, 1]]), [low, high, 1])


@pytest.mark.parametrize("dtype, cell_size", [
    ("uint8", 1), ("bool", 1), ("uint16", 2), ("uint32", 3), ("int32", 4),  # the dtypes that name a cell size
    ("int8", 4), ("int16", 4), ("int64", 4), ("uint64", 4), ("<i8", 4), (">i4", 4), (">u2", 2),
])
def test_write_chooses_the_cell_size_by_the_dtype(tmp_path, dtype, cell_size):
    path = tmp_path / "cube.holap"
    holap.write(path, np.ones((3, 3), dtype))
    with holap.open(path) as cube:
        assert cube.cell_size == cell_size and cube.sum() == 9


# (dtype, cell size, a value that does not fit, the message's words)
NOT_FITTING = [
    ("int64", 4, 1 << 31, r"a cell of 4 bytes \(-2147483648 to 2147483647\)"),
    ("int64", 4, -(1 << 31) - 1, "a cell of 4 bytes"),
    ("uint64", 4, (1 << 64) - 1, "a cell of 4 bytes"),
    ("uint32", 4, 1 << 31, "a cell of 4 bytes"),
    ("int8", 1, -1, r"a cell of 1 byte \(0 to 255\)"),
    ("int32", 2, 65536, r"a cell of 2 bytes \(0 to 65535\)"),
    ("uint32", 3, 1 << 24, r"a cell of 3 bytes \(0 to 16777215\)"),
    ("int16", 3, -5, "a cell of 3 bytes"),
]


@pytest.mark.parametrize("dtype, cell_size, value, words", NOT_FITTING)
def test_values_that_do_not_fit_are_refused_with_the_first(tmp_path, dtype, cell_size, value, words):
    path = tmp_path / "cube.holap"
    array = np.ones((3, 4), dtype)
    array[1, 2] = array[2, 0] = value
    for layout in (array, np.asfortranarray(array)):  # coordinates, not positions in memory
        with pytest.raises(holap.InputError, match=rf"the value {value} at \(1, 2\) does not fit {words}"):
            holap.write(path, layout, cell_size=cell_size)
    coordinates = [[0, 0], [2, 1], [1, 1], [0, 3]]
    values = np.array([1, 2, value, value], dtype)
    with pytest.raises(holap.InputError, match=rf"row 2 \(cell \(1, 1\)\): the value {value} does not fit {words}"):
        holap.write_cells(path, (3, 4), coordinates, values, cell_size=cell_size)
    assert not path.exists()


@pytest.mark.parametrize("array, cell_size, message", [
    (np.ones((2, 2), np.float64), None, "arrays of float64 cannot be written: cells hold integers"),
    (np.ones((2, 2), np.float32), 4, "arrays of float32 cannot be written"),
    (np.ones((2, 2), "V6"), 4, "makes cells of 6 bytes, not 4"),
    (np.ones((2, 2), np.int64), 5, "cell_size is 5; integers make cells of 1 to 4 bytes"),
    (np.ones((2, 2), np.int64), 0, "cell_size is 0"),
])
def test_write_refuses_what_is_not_integers(tmp_path, array, cell_size, message):
    with pytest.raises(holap.InputError, match=message):
        holap.write(tmp_path / "cube.holap", array, cell_size=cell_size)
    assert os.listdir(tmp_path) == []


def test_write_cells_refuses_floats(tmp_path):
    with pytest.raises(holap.InputError, match="must be integers or bools, not float64"):
        holap.write_cells(tmp_path / "cube.holap", (3, 3), [[0, 0]], [1.0])


# Shapes whose chunks meet the edges of the cube in every way: chunks that
# divide a dimension, that do not, that are longer than it, of one cell.
DENSE_LAYOUTS = {
    "one dimension, a cut last chunk": ((1000,), (64,), np.int32),
    "chunks longer than the cube": ((5, 3), (8, 8), np.uint8),
    "edges in every dimension": ((13, 7, 10), (4, 3, 4), np.uint16),
    "chunks of one cell": ((6, 5), (1, 1), np.int32),
    "four dimensions, 3-byte cells": ((5, 6, 3, 7), (2, 4, 3, 3), np.uint32),
    "raw cells": ((9, 11), (4, 4), np.dtype("V5")),
    "chunks far longer than the cube": ((3, 9000), (4096, 4096), np.uint8),
    "8-byte integers in 4-byte cells": ((17, 9), (4, 8), np.int64),
    "the other byte order": ((12, 10), (5, 4), np.dtype(">i4")),
}

# Views of an array that lie in memory otherwise than row-major: the cells
# are read through their strides.
VIEWS = {
    "row-major": lambda a: a,
    "column-major": np.asfortranarray,
    "negative strides": lambda a: np.flip(np.flip(a).copy()),
    "every other cell": lambda a: np.repeat(a, 2, axis=-1)[..., ::2],
    "axes swapped": lambda a: np.ascontiguousarray(np.swapaxes(a, 0, -1)).swapaxes(0, -1),
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
@pytest.mark.parametrize("shape, chunks, dtype", DENSE_LAYOUTS.values(), ids=DENSE_LAYOUTS.keys())
def test_write_gives_back_every_cell_whatever_the_chunks(tmp_path, shape, chunks, dtype, view):
    rng = np.random.default_rng(len(shape) * 31 + chunks[0])
    dtype = np.dtype(dtype)
    if dtype.kind == "V":
        raw = rng.integers(0, 256, shape + (dtype.itemsize,), dtype=np.uint8)
        raw[rng.random(shape) < 0.4] = 0
        array = raw.view(dtype).reshape(shape)
        stored = int(np.count_nonzero(raw.any(axis=-1)))
    else:
        info = np.iinfo(dtype)
        low, high = (-(1 << 31), 1 << 31) if dtype.itemsize == 8 else (info.min, info.max)
        array = rng.integers(low, 1 << 24 if dtype == np.uint32 else high, shape).astype(dtype)
        array[rng.random(shape) < 0.4] = 0
        stored = int(np.count_nonzero(array))
    path = tmp_path / "dense.holap"
    layout = view(array)
    np.testing.assert_array_equal(layout, array)
    holap.write(path, layout, chunks=chunks)
    with holap.open(path) as cube:
        assert cube.chunks == chunks
        np.testing.assert_array_equal(cube[...], array.astype(holap.dtype_of(cube.cell_size)))
        summary = cube.info()["summary"]
        assert summary["storedCells"] == stored and summary["violations"] == 0


def test_the_file_is_the_same_whatever_the_threads(tmp_path):
    # Some 6 MiB of cells in regions of every kind of chunk (dense, mixed,
    # sparse, empty, cut by the edges), so that the chunks are encoded in
    # several ranges: the files of every thread count, and of the same cells
    # given one by one to write_cells, are the same bytes.
    rng = np.random.default_rng(24)
    shape, chunks = (1000, 1530), (32, 64)
    array = rng.integers(-(1 << 31), 1 << 31, shape, dtype=np.int64).astype(np.int32)
    density = np.select([np.arange(shape[0]) < 300, np.arange(shape[0]) < 600, np.arange(shape[0]) < 800],
                        [1.0, 0.3, 0.002], 0.0)
    array[rng.random(shape) >= density[:, None]] = 0
    expected = (tmp_path / "cells.holap")
    points = np.argwhere(array)
    holap.write_cells(expected, shape, points, array[tuple(points.T)], chunks=chunks)
    for threads in (1, 2, 3, 7, 0):
        path = tmp_path / f"threads-{threads}.holap"
        holap.write(path, array, chunks=chunks, threads=threads)
        assert path.read_bytes() == expected.read_bytes(), threads
    with holap.open(expected) as cube:
        summary = cube.info()["summary"]
        assert min(summary[kind] for kind in ("denseChunks", "mixedChunks", "sparseChunks")) > 0


@pytest.mark.parametrize("threads", [1, 4])
def test_a_value_that_does_not_fit_is_named_before_any_other_fault(tmp_path, threads):
    # The values are checked chunk by chunk as they are written: one in the
    # last chunk still stops the write, leaves nothing behind, and is
    # reported before faults in the path or the chunks.
    array = np.ones((600, 700), np.int64)
    array[599, 698] = array[599, 699] = 1 << 40
    message = rf"the value {1 << 40} at \(599, 698\) does not fit a cell of 4 bytes"
    with pytest.raises(holap.InputError, match=message):
        holap.write(tmp_path / "cube.holap", array, chunks=(16, 16), threads=threads)
    assert os.listdir(tmp_path) == []
    with pytest.raises(holap.InputError, match=message):
        holap.write(tmp_path / "no such folder" / "cube.holap", array, threads=threads)
    with pytest.raises(holap.InputError, match=message):
        holap.write(tmp_path / "cube.holap", array, chunks=(16, 0), threads=threads)
    with pytest.raises(holap.InputError, match="chunk extent 0"):
        holap.write(tmp_path / "cube.holap", np.ones((6, 7), np.int64), chunks=(16, 0), threads=threads)
    with pytest.raises(holap.FileError):
        holap.write(tmp_path / "no such folder" / "cube.holap", np.ones((6, 7), np.int64), threads=threads)


def test_threads_are_refused_below_zero(tmp_path):
    with pytest.raises(holap.InputError, match="threads must be 0"):
        holap.write(tmp_path / "cube.holap", np.ones((3, 3), np.int32), threads=-1)
    assert os.listdir(tmp_path) == []


def test_write_holds_no_copy_of_the_array(tmp_path):
    # The peak resident memory of a child that writes a 64 MiB int64 array
    # into 4-byte cells, above what it held with the array made: the cells
    # are cast chunk by chunk, so not even the 32 MiB of the array cast
    # into the cube's dtype is held at once; what is, is the encoded ranges
    # waiting for their turn and each thread's chunk.
    script = textwrap.dedent("""\
        import resource
        import numpy as np
        import holap
        array = np.arange(1, (8 << 20) + 1, dtype=np.int64).reshape(2048, 4096)
        array[::3] = 0
        holap.write({small!r}, array[:4])  # the code paths warmed up
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        holap.write({path!r}, array)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print((after - before) / array.nbytes)
        """).format(small=str(tmp_path / "small.holap"), path=str(tmp_path / "big.holap"))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) < 0.45, result.stdout
    with holap.open(tmp_path / "big.holap") as cube:
        assert cube.shape == (2048, 4096) and cube.count() == (2048 - 683) * 4096  # every third row zero


# Rows with cells given up to four times, and ranges of keys of a few rows
# each: write_cells then sorts and writes a range at a time.
@pytest.mark.parametrize("policy", ["sum", "last", "error"])
@pytest.mark.parametrize("rows_per_pass", [1, 5, 64])
def test_write_cells_a_range_of_keys_at_a_time_writes_what_one_pass_writes(tmp_path, monkeypatch, policy,
                                                                           rows_per_pass):
    rng = np.random.default_rng(rows_per_pass)
    shape, chunks = (37, 23), (8, 5)
    points = rng.integers(0, (37, 23), (300, 2))
    points[150:] = points[rng.integers(0, 150, 150)]  # every later row repeats an earlier cell
    values = rng.integers(-1000, 1000, 300)

    def written(name):
        path = tmp_path / name
        try:
            holap.write_cells(path, shape, points, values, chunks=chunks, on_duplicate=policy)
        except holap.InputError as error:
            assert not path.exists()
            return str(error)
        return read_back(path)

    whole = written("whole.holap")
    monkeypatch.setattr(holap, "_WRITE_CELLS_MEMORY", rows_per_pass * holap._BYTES_PER_ROW)
    in_ranges = written("ranges.holap")
    if policy == "error":
        assert in_ranges == whole and "is given more than once" in whole
    else:
        np.testing.assert_array_equal(in_ranges, whole)
        expected = np.zeros(shape, np.int64)
        if policy == "sum":
            np.add.at(expected, tuple(points.T), values)
        else:
            expected[tuple(points.T)] = values  # numpy keeps the last of repeated indices
        np.testing.assert_array_equal(whole, expected)


def test_write_cells_holds_no_more_than_its_budget(tmp_path):
    # The peak resident memory of a child writing 4M rows with a budget of
    # 16 MiB, above what it held before: within twice the budget, where a
    # sort of every row at once takes over ten times it.
    script = textwrap.dedent("""\
        import numpy as np
        import holap
        def status(field):
            with open("/proc/self/status") as file:
                return next(int(line.split()[1]) * 1024 for line in file if line.startswith(field + ":"))
        n = 4 << 20
        cells = np.arange(n, dtype=np.int64) * 3 % (1 << 24)
        points = np.stack([cells >> 12, cells & 4095], axis=1).astype(np.int32)
        values = (cells % 1000 + 1).astype(np.int32)
        del cells
        holap._WRITE_CELLS_MEMORY = 16 << 20
        holap.write_cells({small!r}, (4096, 4096), points[:10], values[:10])
        try:
            with open("/proc/self/clear_refs", "w") as file:
                file.write("5")  # the peak starts again from here
        except OSError:
            print("no reset")
            raise SystemExit
        before = status("VmRSS")
        holap.write_cells({path!r}, (4096, 4096), points, values)
        print((status("VmHWM") - before) / (16 << 20))
        """).format(small=str(tmp_path / "small.holap"), path=str(tmp_path / "big.holap"))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert result.returncode == 0, result.stderr
    if result.stdout == "no reset\n":
        pytest.skip("the peak resident memory cannot be reset here")
    assert float(result.stdout) < 2.0, result.stdout
    with holap.open(tmp_path / "big.holap") as cube:
        assert cube.count() == 4 << 20


# Coordinates and values of every integer width, byte order and layout, read
# where they lie.
CELL_ARRAYS = {
    "int64 rows, as np.argwhere gives them": lambda p, v: (p, v),
    "int8 and uint8": lambda p, v: (p.astype(np.int8), v.astype(np.uint8)),
    "uint16 and bool": lambda p, v: (p.astype(np.uint16), v != 0),
    "big-endian": lambda p, v: (p.astype(">i4"), v.astype(">i2")),
    "row-major int32": lambda p, v: (np.ascontiguousarray(p, np.int32), v.astype(np.int32)),
    "every other row": lambda p, v: (np.repeat(p, 2, axis=0)[::2], np.repeat(v, 2)[::2]),
    "reversed": lambda p, v: (p[::-1], v[::-1]),
}

# Rows in row-major order (chunk order once counted by chunk), shuffled,
# with every cell given twice, and chunks too many to count: past the rows
# that one thread keys and sorts alone, so that the parts meet.
ROW_ORDERS = {
    "row-major": ((300, 500), (16, 32), "order"),
    "shuffled": ((300, 500), (16, 32), "shuffle"),
    "each cell twice, shuffled": ((300, 500), (16, 32), "twice"),
    "chunks of one cell, shuffled": ((300, 500), (1, 1), "twice"),
}


@pytest.mark.parametrize("layout", CELL_ARRAYS.values(), ids=CELL_ARRAYS.keys())
def test_write_cells_reads_any_integers_in_place(tmp_path, layout):
    rng = np.random.default_rng(7)
    array = rng.integers(0, 100, (40, 60)).astype(np.int64)
    array[rng.random(array.shape) < 0.5] = 0
    points = np.argwhere(array)
    given_points, given_values = layout(points, array[tuple(points.T)])
    cells, dense = tmp_path / "cells.holap", tmp_path / "dense.holap"
    holap.write_cells(cells, array.shape, given_points, given_values, chunks=(8, 16), cell_size=1)
    expected = (array != 0) if given_values.dtype == bool else array
    holap.write(dense, expected.astype(np.uint8), chunks=(8, 16))
    assert cells.read_bytes() == dense.read_bytes()


@pytest.mark.parametrize("shape, chunks, order", ROW_ORDERS.values(), ids=ROW_ORDERS.keys())
@pytest.mark.parametrize("policy", ["last", "sum"])
def test_write_cells_of_rows_in_any_order_writes_what_write_does(tmp_path, shape, chunks, order, policy):
    rng = np.random.default_rng(11)
    array = rng.integers(-1000, 1000, shape).astype(np.int32)
    array[rng.random(shape) < 0.1] = 0
    points = np.argwhere(np.ones(shape, bool))
    values = array.reshape(-1).astype(np.int64)
    expected = array.astype(np.int64)
    if order == "twice":
        # The first rows all carry other values: "last" keeps the second, "sum" adds both.
        first = rng.integers(-1000, 1000, len(points))
        points, values = np.concatenate([points, points]), np.concatenate([first, values])
        if policy == "sum":
            expected = expected + first.reshape(shape)
    if order != "order":
        shuffled = rng.permutation(len(points))
        if order == "twice":
            # Every first row before every second, both shuffled: the sort must keep each cell's rows in order.
            half = len(points) // 2
            shuffled = np.concatenate([rng.permutation(half), rng.permutation(half) + half])
        points, values = points[shuffled], values[shuffled]
    cells, dense = tmp_path / "cells.holap", tmp_path / "dense.holap"
    holap.write_cells(cells, shape, points, values, chunks=chunks, on_duplicate=policy)
    holap.write(dense, expected.astype(np.int32), chunks=chunks)
    assert cells.read_bytes() == dense.read_bytes()
