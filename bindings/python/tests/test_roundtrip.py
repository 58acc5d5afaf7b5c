"""Round trips between numpy, the writer and the holap command-line tool."""

import json
import math
import os

import numpy as np
import pytest

import holap
from conftest import SHAPE, as_bytes, random_cube


def tool_value(text, cell_size):
    """A value as `holap get` prints it, as the cube's dtype reads it."""
    if cell_size > 4:
        return bytes.fromhex(text.replace(" ", ""))
    return int(text)


def cell_value(value, cell_size):
    return bytes(np.asarray(value).tobytes()) if cell_size > 4 else int(value)


@pytest.mark.parametrize("cell_size", [1, 2, 3, 4, 6])
def test_write_then_holap_get_gives_the_array(cubes, run_tool, cell_size):
    path, array = cubes[cell_size]
    rng = np.random.default_rng(7)
    points = np.stack([rng.integers(0, size, 300) for size in SHAPE], axis=1)
    points = np.concatenate([points, np.argwhere(array != np.zeros((), array.dtype))[:300]])
    result = run_tool("get", path, stdin="".join(f"{a},{b},{c}\n" for a, b, c in points))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(points)
    for (a, b, c), line in zip(points, lines):
        assert tool_value(line, cell_size) == cell_value(array[a, b, c], cell_size), (a, b, c)


def test_holap_build_then_open_gives_the_array(tmp_path, run_tool):
    rng = np.random.default_rng(11)
    shape = (12, 9, 30)
    expected = np.zeros(shape, np.int32)
    rows = []
    for _ in range(400):
        point = tuple(int(rng.integers(0, size)) for size in shape)
        if expected[point]:
            continue
        value = int(rng.integers(-50000, 50000)) or 1
        expected[point] = value
        rows.append(f"{point[0]} {point[1]} {point[2]} {value}\n")
    rows_file = tmp_path / "rows.txt"
    rows_file.write_text("".join(rows))
    built = tmp_path / "built.holap"
    result = run_tool("build", "--dims", "12,9,30", "--chunks", "4,3,8", "--cell-size", "4", rows_file, built)
    assert result.returncode == 0, result.stderr
    with holap.open(built) as cube:
        assert cube.chunks == (4, 3, 8)
        np.testing.assert_array_equal(cube[:], expected)
        # cells() gives the dump's rows, in the dump's order.
        coordinates, values = cube.cells()
    dumped = run_tool("dump", built).stdout.splitlines()
    assert dumped == [" ".join(map(str, c)) + f" {v}" for c, v in zip(coordinates.tolist(), values.tolist())]


@pytest.mark.parametrize("cell_size", [1, 2, 3, 4])
def test_write_cells_round_trip(tmp_path, cell_size):
    rng = np.random.default_rng(cell_size)
    shape = (50, 40)
    coordinates = np.stack([rng.integers(0, 50, 600), rng.integers(0, 40, 600)], axis=1)
    top = 1 << (8 * cell_size) if cell_size < 4 else 1 << 31
    low = 0 if cell_size < 4 else -top
    values = rng.integers(low, top, 600)
    values[::10] = 0  # zero cells are not stored
    expected = np.zeros(shape, holap.dtype_of(cell_size))
    for (a, b), v in zip(coordinates, values):
        expected[a, b] = v  # a cell given twice keeps its last value
    path = tmp_path / "cells.holap"
    holap.write_cells(path, shape, coordinates, values, cell_size=cell_size, on_duplicate="last")
    with holap.open(path) as cube:
        assert cube.chunks == holap.default_chunks(shape, cell_size)
        np.testing.assert_array_equal(cube[:], expected)
        assert cube.count() == np.count_nonzero(expected)


def test_write_cells_of_wide_cells(tmp_path):
    values = np.array([b"abcdefg", b"\x00\x00\x00\x00\x00\x00\x01"], dtype="V7")
    path = tmp_path / "wide.holap"
    holap.write_cells(path, (4, 4), [[1, 2], [3, 0]], values, cell_size=7)
    with holap.open(path) as cube:
        assert cube.dtype == np.dtype("V7")
        assert cube[1, 2].tobytes() == b"abcdefg" and cube[3, 0].tobytes() == values[1].tobytes()
        assert cube[0, 0].tobytes() == bytes(7)


def test_info_is_the_tools_json(cubes, run_tool):
    path, _ = cubes[4]
    with holap.open(path) as cube:
        info = cube.info()
    assert info == json.loads(run_tool("info", "--json", path).stdout)


@pytest.mark.parametrize("shape, cell_size, chunks", [
    ((256, 256, 256), 4, (16, 16, 16)),
    ((1000, 1000), 4, (50, 100)),       # divisors of 1000 rather than 64, which leaves an edge chunk
    ((100, 3), 4, (100, 3)),           # a short dimension is taken whole
    ((1 << 20,), 1, (16384,)),
    ((7, 7, 7), 2, (7, 7, 7)),          # a small cube is one chunk
    ((512, 512), 16, (32, 32)),
    ((32,) * 5, 4, (4, 8, 4, 8, 4)),   # divisors of 32, not 5 or 6 that stick out
    ((97, 97), 4, (64, 64)),           # a prime size: the nearest power of two
    ((10, 50, 31), 4, (10, 25, 16)),   # 31 has no divisor near 20: 16
    ((200, 300, 400), 4, (20, 15, 16)),
    ((8192, 8192), 1, (128, 128)),
    ((20, 1000), 4, (20, 200)),        # 20 is near enough its ideal of 16 to be taken whole
])
def test_default_chunks(shape, cell_size, chunks):
    assert holap.default_chunks(shape, cell_size) == chunks
    extents = 1
    for extent in chunks:
        extents *= extent
    assert extents * cell_size <= 2 * 16384 or extents == 1


def _default_chunks_restated(shape, cell_size):
    # The rule written out again on its own: the library must choose the
    # same extents for every shape.
    reach = 2 ** 0.5
    left = max(1.0, 16384 / cell_size)
    extents = [1] * len(shape)
    for placed, d in enumerate(sorted(range(len(shape)), key=lambda d: shape[d])):
        ideal = left ** (1.0 / (len(shape) - placed))
        size = shape[d]

        def distance(extent):
            return extent / ideal if extent >= ideal else ideal / extent

        if size <= ideal:
            extent = size
        else:
            divisors = [e for e in range(max(1, math.ceil(ideal / reach)), min(size, math.floor(ideal * reach)) + 1)
                        if size % e == 0]
            if divisors:
                extent = min(divisors, key=lambda e: (distance(e), e))
            else:
                below = 1 << (math.floor(ideal).bit_length() - 1)
                extent = min(size, min((below, 2 * below), key=lambda e: (distance(e), e)))
        extents[d] = max(1, extent)
        left = max(1.0, left / extents[d])
    return tuple(extents)


def test_default_chunks_are_the_rule_restated():
    rng = np.random.default_rng(7)
    for _ in range(20000):
        n = int(rng.integers(1, 9))
        top = int(rng.choice([10, 300, 70_000, 2**31 - 1]))
        shape = tuple(int(size) for size in rng.integers(1, top, n, endpoint=True))
        cell_size = int(rng.choice([1, 2, 3, 4, 5, 7, 16, 1000, 16384, 20000]))
        assert holap.default_chunks(shape, cell_size) == _default_chunks_restated(shape, cell_size), (shape, cell_size)


@pytest.mark.parametrize("shape, cell_size", [((), 4), ((10, 0), 4), ((10,), 0), ((10,), 1 << 27), ((10,), 1 << 40)])
def test_default_chunks_of_a_shape_no_cube_has(shape, cell_size):
    with pytest.raises(holap.InputError):
        holap.default_chunks(shape, cell_size)


def test_write_without_chunks_uses_the_default(tmp_path):
    array = np.arange(300 * 200, dtype=np.int32).reshape(300, 200)
    holap.write(tmp_path / "a.holap", array)
    with holap.open(tmp_path / "a.holap") as cube:
        assert cube.chunks == holap.default_chunks(array.shape, 4) == (75, 50)
        np.testing.assert_array_equal(cube[:], array)


def test_write_takes_any_layout_and_byte_order(tmp_path):
    array = np.arange(24, dtype=">u2").reshape(2, 3, 4).transpose(2, 0, 1)
    holap.write(tmp_path / "a.holap", array, chunks=(2, 2, 2))
    with holap.open(tmp_path / "a.holap") as cube:
        np.testing.assert_array_equal(cube[:], array)
        assert cube.dtype == np.uint16


def test_failed_write_leaves_the_old_file(tmp_path):
    path = tmp_path / "keep.holap"
    holap.write(path, np.ones((4, 4), np.uint8))
    before = path.read_bytes()
    with pytest.raises(holap.InputError, match="does not fit a cell of 3 bytes"):
        holap.write(path, np.full((4, 4), 1 << 24, np.uint32))
    with pytest.raises(holap.InputError, match="cannot be written"):
        holap.write(path, np.zeros((4, 4), np.float64))
    with pytest.raises(holap.InputError, match="chunk extent"):
        holap.write(path, np.ones((4, 4), np.uint8), chunks=(0, 2))
    with pytest.raises(holap.InputError, match="does not fit a cell of 2 bytes"):
        holap.write_cells(path, (4, 4), [[0, 0]], [70000], cell_size=2)
    with pytest.raises(holap.CoordinateError, match="outside 0 to 3"):
        holap.write_cells(path, (4, 4), [[0, 4]], [1], cell_size=2)
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["keep.holap"]


def test_write_to_a_missing_folder_is_a_file_error(tmp_path):
    with pytest.raises(holap.FileError) as raised:
        holap.write(tmp_path / "no" / "such.holap", np.ones(3, np.uint8))
    assert isinstance(raised.value, OSError)
    assert "such.holap" in str(raised.value)


def test_random_cube_round_trips_through_write(tmp_path):
    array = random_cube(np.random.default_rng(5), 4, shape=(20, 17, 9), chunks=(4, 4, 4))
    holap.write(tmp_path / "r.holap", array, chunks=(4, 4, 4))
    with holap.open(tmp_path / "r.holap") as cube:
        np.testing.assert_array_equal(as_bytes(cube[:]), as_bytes(array))
