"""Shared fixtures: random cubes whose chunks take every encoding, and the
holap command-line tool."""

import os
import pathlib
import shutil
import struct
import subprocess

import numpy as np
import pytest

import holap

# Worker processes (Dask) import holap from where this process found it.
_PACKAGE_PARENT = str(pathlib.Path(holap.__file__).resolve().parent.parent)
if _PACKAGE_PARENT not in os.environ.get("PYTHONPATH", "").split(os.pathsep):
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [_PACKAGE_PARENT, os.environ.get("PYTHONPATH")]))

CELL_SIZES = [1, 2, 3, 4, 6]

# An odd shape over 8-cell chunks: edge chunks in every dimension.
SHAPE = (37, 29, 23)
CHUNKS = (8, 8, 8)


def random_values(rng, count, cell_size):
    """`count` non-zero values of the dtype of `cell_size`-byte cells."""
    if cell_size == 4:
        values = rng.integers(-(1 << 31), 1 << 31, count, dtype=np.int64)
        values[values == 0] = 1
        return values.astype(np.int32)
    if cell_size <= 3:
        return rng.integers(1, 1 << (8 * cell_size), count, dtype=np.int64).astype(holap.dtype_of(cell_size))
    raw = rng.integers(0, 256, (count, cell_size), dtype=np.uint8)
    raw[:, 0] |= 1
    return raw.view(f"V{cell_size}").reshape(count)


def random_cube(rng, cell_size, shape=SHAPE, chunks=CHUNKS):
    """A dense array whose chunks are, at random, empty, full (stored dense),
    a product of some values per dimension plus strays (mixed) or a few cells
    (sparse)."""
    array = np.zeros(shape, holap.dtype_of(cell_size))
    grid = [range(0, size, extent) for size, extent in zip(shape, chunks)]
    kinds = ["empty", "dense", "mixed", "sparse"]
    for number, corner in enumerate(np.stack(np.meshgrid(*grid, indexing="ij"), -1).reshape(-1, len(shape))):
        region = tuple(slice(c, min(c + e, s)) for c, e, s in zip(corner, chunks, shape))
        block = array[region]
        kind = kinds[number % 4] if number < 8 else kinds[rng.integers(0, 4)]
        if kind == "dense":
            block[...] = random_values(rng, block.size, cell_size).reshape(block.shape)
        elif kind == "mixed":
            picks = [rng.choice(n, size=max(1, n // 2), replace=False) for n in block.shape]
            core = np.ix_(*picks)
            block[core] = random_values(rng, block[core].size, cell_size).reshape(block[core].shape)
            for _ in range(2):
                spot = tuple(rng.integers(0, n) for n in block.shape)
                block[spot] = random_values(rng, 1, cell_size)[0]
        elif kind == "sparse":
            for _ in range(3):
                spot = tuple(rng.integers(0, n) for n in block.shape)
                block[spot] = random_values(rng, 1, cell_size)[0]
    return array


def as_bytes(array):
    """Arrays of any cell dtype compared byte by byte."""
    array = np.ascontiguousarray(array)
    if array.dtype.kind != "V":
        return array
    return array.view(np.uint8).reshape(array.shape + (array.dtype.itemsize,))


@pytest.fixture(scope="session")
def tool():
    """The holap command-line tool of the same build."""
    path = os.environ.get("HOLAP_TOOL") or str(pathlib.Path(holap.__file__).resolve().parents[3] / "tools" / "holap")
    if not os.access(path, os.X_OK):
        pytest.fail(f"the holap tool is not at {path}; set HOLAP_TOOL")
    return path


@pytest.fixture
def run_tool(tool):
    def run(*arguments, stdin=None):
        return subprocess.run([tool, *map(str, arguments)], input=stdin, capture_output=True, text=True, timeout=60)

    return run


@pytest.fixture(scope="session")
def cubes(tmp_path_factory):
    """For each cell size: (path, array) of a random cube written by holap.write."""
    folder = tmp_path_factory.mktemp("cubes")
    rng = np.random.default_rng(14)
    made = {}
    for cell_size in CELL_SIZES:
        array = random_cube(rng, cell_size)
        path = folder / f"cells{cell_size}.holap"
        holap.write(path, array, chunks=CHUNKS)
        made[cell_size] = (str(path), array)
    return made


@pytest.fixture
def corrupt_cube(cubes, tmp_path):
    """A copy of the 4-byte cube whose first entry has encoding 7."""
    source, array = cubes[4]
    path = tmp_path / "corrupt.holap"
    shutil.copy(source, path)
    data = bytearray(path.read_bytes())
    first_entry = struct.unpack_from("<i", data, 4096 + 4)[0]
    data[4096 + first_entry + 8] = 7
    path.write_bytes(bytes(data))
    return str(path), array
