"""Arguments the package refuses before any file is touched: paths with a
NUL byte, and numbers that are not integers where integers are asked for."""

import pathlib

import numpy as np
import pytest

import holap


@pytest.fixture(scope="module")
def small_cube(tmp_path_factory):
    array = np.arange(1, 6 * 5 + 1, dtype=np.int32).reshape(6, 5)
    path = tmp_path_factory.mktemp("inputs") / "small.holap"
    holap.write(path, array, chunks=(2, 2))
    return path, array


def _dask(function):
    def call(path):
        dask = pytest.importorskip("dask")  # noqa: F841
        import holap.dask

        return getattr(holap.dask, function)(path)
    return call


ONE_CELL = (np.array([[0, 0]]), np.array([7]))

NUL_PATH_CALLS = {
    "open": holap.open,
    "write": lambda path: holap.write(path, np.ones((2, 2), np.int32)),
    "write_cells": lambda path: holap.write_cells(path, (2, 2), *ONE_CELL),
    "dask.from_holap": _dask("from_holap"),
    "dask.sum": _dask("sum"),
}


@pytest.mark.parametrize("call", NUL_PATH_CALLS.values(), ids=NUL_PATH_CALLS.keys())
@pytest.mark.parametrize("form", [str, lambda text: text.encode(), pathlib.Path], ids=["str", "bytes", "Path"])
def test_a_nul_byte_in_a_path_is_a_value_error_and_touches_no_file(tmp_path, small_cube, call, form):
    source, _ = small_cube
    # The name up to the NUL is a cube that exists (what a read would find)
    # or a file that a write would make.
    (tmp_path / "a.holap").write_bytes(source.read_bytes())
    before = (tmp_path / "a.holap").read_bytes()
    with pytest.raises(ValueError, match=r"path: .* holds a NUL byte") as raised:
        call(form(str(tmp_path / "a.holap") + "\0x"))
    assert isinstance(raised.value, holap.InputError)
    assert (tmp_path / "a.holap").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.holap"]


def _write(**changes):
    arguments = {"array": np.ones((4, 4), np.int32), "chunks": None, "cell_size": None}
    arguments.update(changes)
    return lambda cube, tmp_path: holap.write(tmp_path / "w.holap", **arguments)


def _write_cells(**changes):
    arguments = {"shape": (4, 4), "coordinates": [[0, 1], [2, 3]], "values": [5, 6], "chunks": None,
                 "cell_size": 4}
    arguments.update(changes)
    return lambda cube, tmp_path: holap.write_cells(tmp_path / "w.holap", **arguments)


def _on_cube(method, *args, **kwargs):
    return lambda cube, tmp_path: getattr(cube, method)(*args, **kwargs)


def _index(key):
    return lambda cube, tmp_path: cube[key]


def _dask_from_holap(**kwargs):
    def call(cube, tmp_path):
        pytest.importorskip("dask")
        import holap.dask

        return holap.dask.from_holap(cube.path, **kwargs)
    return call


NOT_INTEGERS = [
    ("write_cells shape float", _write_cells(shape=(10.7, 4)), r"shape: dimension 0: 10\.7 is not an integer"),
    ("write_cells shape str", _write_cells(shape=("3", 4)), r"shape: dimension 0: '3' is not an integer"),
    ("write_cells shape bool", _write_cells(shape=(4, True)), r"shape: dimension 1: True is a bool"),
    ("write_cells shape numpy float", _write_cells(shape=(np.float64(4), 4)), "is not an integer"),
    ("write_cells shape scalar", _write_cells(shape=4.0), "shape: 4.0 is not a sequence of sizes"),
    ("write chunks float", _write(chunks=(2.5, 2)), r"chunks: dimension 0: 2\.5 is not an integer"),
    ("write chunks str", _write(chunks=(2, "2")), "chunks: dimension 1: '2' is not an integer"),
    ("write chunks bool", _write(chunks=(True, 2)), "chunks: dimension 0: True is a bool"),
    ("write chunks scalar", _write(chunks=2), "chunks: 2 is not a sequence of extents"),
    ("write cell_size float", _write(cell_size=2.0), r"cell_size: 2\.0 is not an integer"),
    ("write cell_size str", _write(cell_size="4"), "cell_size: '4' is not an integer"),
    ("write cell_size bool", _write(cell_size=True), "cell_size: True is a bool"),
    ("write_cells cell_size float", _write_cells(cell_size=4.0), "cell_size: 4.0 is not an integer"),
    ("write_cells chunks float", _write_cells(chunks=(2, 2.0)), "chunks: dimension 1"),
    ("write_cells coordinates float", _write_cells(coordinates=[[0.5, 1], [2, 3]]),
     "coordinates must be integers, not float64"),
    ("write_cells coordinates str", _write_cells(coordinates=[["0", "1"], ["2", "3"]]),
     "coordinates must be integers, not <U1"),
    ("write_cells coordinates bool", _write_cells(coordinates=[[True, False], [False, True]]),
     "coordinates must be integers, not bool"),
    ("default_chunks shape", lambda cube, tmp_path: holap.default_chunks((8.5, 8), 4), "shape: dimension 0"),
    ("default_chunks cell_size", lambda cube, tmp_path: holap.default_chunks((8, 8), 4.0), "cell_size: 4.0"),
    ("get float", _on_cube("get", (1.0, 2)), "coordinates must be integers, not float64"),
    ("get str", _on_cube("get", [["1", "2"]]), "coordinates must be integers, not <U1"),
    ("box bound float", _on_cube("sum", ((0, 2.5), slice(None))), r"box dimension 0: 2\.5 is not an integer"),
    ("box bound str", _on_cube("sum", (("0", 2), slice(None))), "box dimension 0: '0' is not an integer"),
    ("box bound bool", _on_cube("count", ((0, True), slice(None))), "box dimension 0: True is a bool"),
    ("box slice float", _on_cube("sum", (slice(0.5, 3), slice(None))), "box dimension 0: 0.5"),
    ("box item float", _on_cube("sum", (1.5, slice(None))), "box dimension 0: 1.5 is not a slice, an index"),
    ("box item str", _on_cube("cells", (slice(None), "x")), "box dimension 1: 'x' is not a slice, an index"),
    ("box item bool", _on_cube("sum", (True, slice(None))), "box dimension 0: True is not a slice, an index"),
    ("by float", _on_cube("sum", by=1.0), r"by: 1\.0 is not an integer"),
    # A str names a dimension (an unknown one is an InputError); bytes do not.
    ("by bytes", _on_cube("sum", by=b"a"), "by: b'a' is not an integer"),
    ("by bool", _on_cube("stats", by=(True,)), "by: True is a bool"),
    ("axis float", _on_cube("max", axis=1.0), r"axis: 1\.0 is not an integer"),
    ("threads float", _on_cube("sum", threads=1.5), r"threads: 1\.5 is not an integer"),
    ("threads str", _on_cube("min", threads="2"), "threads: '2' is not an integer"),
    ("threads bool", _on_cube("sum", threads=True), "threads: True is a bool"),
    ("index float", _index(1.5), r"dimension 0: 1\.5 is not an integer"),
    ("index bool", _index(True), "dimension 0: True is a bool"),
    ("index slice float", _index((slice(None), slice(0, 2.5))), r"dimension 1: 2\.5 is not an integer"),
    ("index step float", _index(slice(None, None, 2.0)), r"dimension 0: 2\.0 is not an integer"),
    ("dask blocks float", _dask_from_holap(blocks=(2.5, 2)), r"blocks: dimension 0: 2\.5 is not an integer"),
    ("dask blocks bool", _dask_from_holap(blocks=(2, True)), "blocks: dimension 1: True is a bool"),
]


@pytest.mark.parametrize("call, message", [case[1:] for case in NOT_INTEGERS], ids=[case[0] for case in NOT_INTEGERS])
def test_a_non_integer_where_an_integer_is_asked_for_is_a_type_error(small_cube, tmp_path, call, message):
    path, _ = small_cube
    with holap.open(path) as cube, pytest.raises(TypeError, match=message) as raised:
        call(cube, tmp_path)
    assert isinstance(raised.value, holap.ArgumentTypeError) and isinstance(raised.value, holap.Error)
    assert not isinstance(raised.value, ValueError)
    assert not (tmp_path / "w.holap").exists()


def test_numpy_integers_and_integral_arrays_are_integers(small_cube, tmp_path):
    path, array = small_cube
    shape = np.array([6, 5], np.int64)
    holap.write_cells(tmp_path / "c.holap", shape, np.array([[1, 2], [5, 4]], np.uint16), np.array([3, 4]),
                      chunks=(np.int32(2), np.uint8(3)), cell_size=np.int8(2))
    with holap.open(tmp_path / "c.holap") as cube:
        assert cube.shape == (6, 5) and cube.chunks == (2, 3) and cube.cell_size == 2
        assert all(type(size) is int for size in cube.shape)
        assert cube.get(np.array([[1, 2], [5, 4]], np.int8)).tolist() == [3, 4]
    assert holap.default_chunks(shape, np.int64(4)) == holap.default_chunks((6, 5), 4)
    with holap.open(path) as cube:
        assert cube.sum(box=((np.int64(1), np.uint32(3)), slice(np.int16(0), None)), by=np.int64(1),
                        threads=np.int32(2)).tolist() == array[1:4].sum(axis=0).tolist()
        assert cube.max(axis=(np.uint8(0),)).tolist() == array.max(axis=0).tolist()
        np.testing.assert_array_equal(cube[np.int64(2), np.uint8(1)::np.int32(2)], array[2, 1::2])
