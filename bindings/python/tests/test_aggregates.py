"""Batch get, the aggregates and cells() against numpy on the same data."""

import numpy as np
import pytest

import holap
from conftest import CHUNKS, SHAPE, as_bytes

NUMERIC = [1, 2, 3, 4]


def expected_totals(array, axes):
    """count, sum, min, max of the non-zero cells, reduced over `axes`; the
    extrema of a group without such a cell are 0."""
    values = array.astype(np.int64)
    present = values != 0
    count = present.sum(axis=axes)
    total = values.sum(axis=axes)
    least = np.where(present, values, np.iinfo(np.int64).max).min(axis=axes)
    greatest = np.where(present, values, np.iinfo(np.int64).min).max(axis=axes)
    return count, total, np.where(count > 0, least, 0), np.where(count > 0, greatest, 0)


BOXES = [
    (None, (slice(None),) * 3),
    ((slice(3, 30), slice(-10, None), slice(0, 8)), (slice(3, 30), slice(-10, None), slice(0, 8))),
    (((3, 29), (19, 28), (0, 7)), (slice(3, 30), slice(19, 29), slice(0, 8))),  # pairs include both ends
    ((5, (0, 28), slice(None)), (slice(5, 6), slice(None), slice(None))),
    (((36, 36), (28, 28), (22, 22)), (slice(36, 37), slice(28, 29), slice(22, 23))),  # the last cell
]


@pytest.mark.parametrize("cell_size", NUMERIC)
@pytest.mark.parametrize("box, region", BOXES, ids=lambda b: repr(b)[:40])
def test_aggregates_match_numpy(cubes, cell_size, box, region):
    path, array = cubes[cell_size]
    count, total, least, greatest = expected_totals(array[region], None)
    with holap.open(path) as cube:
        assert cube.sum(box) == total
        assert cube.count(box) == count
        assert cube.min(box) == (least if count else None)
        assert cube.max(box) == (greatest if count else None)
        assert cube.stats(box) == {"count": count, "sum": total, "min": cube.min(box), "max": cube.max(box)}
        assert isinstance(cube.sum(box), int)


@pytest.mark.parametrize("cell_size", NUMERIC)
@pytest.mark.parametrize("by, axes", [(0, (1, 2)), (-1, (0, 1)), ((2, 0), (1,)), ((0, 1, 2), ())])
@pytest.mark.parametrize("threads", [1, 3, 0])
def test_aggregates_by_groups_match_numpy(cubes, cell_size, by, axes, threads):
    path, array = cubes[cell_size]
    region = (slice(2, 35), slice(None), slice(1, -1))
    box = ((2, 34), slice(None), slice(1, -1))
    part = array[region]
    count, total, least, greatest = expected_totals(part, axes)
    if by == (2, 0):  # groups in the order that `by` names the dimensions
        count, total, least, greatest = (a.T for a in (count, total, least, greatest))
    with holap.open(path) as cube:
        stats = cube.stats(box, by=by, threads=threads)
        for name, expected in [("count", count), ("sum", total), ("min", least), ("max", greatest)]:
            assert stats[name].dtype == np.int64
            np.testing.assert_array_equal(stats[name], expected, err_msg=name)
        np.testing.assert_array_equal(cube.sum(box, by=by, threads=threads), total)
        np.testing.assert_array_equal(cube.count(box, by=by), count)
        np.testing.assert_array_equal(cube.min(box, by=by), least)
        np.testing.assert_array_equal(cube.max(box, by=by), greatest)


def _by_of(axis, ndim):
    """The dimensions that numpy's `axis` keeps."""
    away = {a % ndim for a in ((axis,) if isinstance(axis, int) else axis)}
    return tuple(d for d in range(ndim) if d not in away)


# (shape, chunks, axis): numpy's axis, one or a tuple, negative ones, all of
# them and none.
AXIS_CASES = [
    ((37, 29, 23), (8, 8, 8), 0),
    ((37, 29, 23), (8, 8, 8), -1),
    ((37, 29, 23), (8, 8, 8), (0, 2)),
    ((37, 29, 23), (8, 8, 8), (-1, 0)),
    ((37, 29, 23), (8, 8, 8), (2, 1, 0)),
    ((37, 29, 23), (8, 8, 8), ()),
    ((500,), (64,), 0),
    ((500,), (64,), -1),
    ((6, 5, 4, 3), (2, 3, 2, 2), (1, 3)),
    ((6, 5, 4, 3), (2, 3, 2, 2), (-4, -2, -1)),
]


def _axis_cube(tmp_path, shape, chunks, cell_size=4, seed=3):
    from conftest import random_cube

    array = random_cube(np.random.default_rng(seed), cell_size, shape, chunks)
    path = tmp_path / "axis.holap"
    holap.write(path, array, chunks=chunks)
    return path, array


@pytest.mark.parametrize("shape, chunks, axis", AXIS_CASES, ids=repr)
def test_axis_is_numpys(tmp_path, shape, chunks, axis):
    path, array = _axis_cube(tmp_path, shape, chunks)
    dense = array.astype(np.int64)
    count, total, least, greatest = expected_totals(array, axis)
    with holap.open(path) as cube:
        got = cube.sum(axis=axis)
        np.testing.assert_array_equal(got, dense.sum(axis=axis))
        assert np.shape(got) == np.shape(dense.sum(axis=axis))
        stats = cube.stats(axis=axis)
        # min and max over the stored cells, as by= gives them; the same
        # groups as by= of the dimensions kept.
        by = _by_of(axis, len(shape))
        for name, expected in [("count", count), ("sum", total), ("min", least), ("max", greatest)]:
            np.testing.assert_array_equal(stats[name], expected, err_msg=name)
            np.testing.assert_array_equal(getattr(cube, name)(axis=axis), expected, err_msg=name)
            if by:
                np.testing.assert_array_equal(stats[name], cube.stats(by=by)[name], err_msg=name)


def test_axis_with_a_box_and_every_axis(cubes):
    path, array = cubes[4]
    with holap.open(path) as cube:
        box = ((2, 30), slice(3, None), 5)
        np.testing.assert_array_equal(cube.sum(box, axis=(0, -1)), array[2:31, 3:, 5:6].astype(np.int64).sum(axis=(0, 2)))
        # Summed over every dimension, one number, as with neither by nor axis.
        assert cube.sum(axis=(0, 1, 2)) == cube.sum() == int(array.astype(np.int64).sum())
        assert cube.max(axis=(2, 0, 1)) == cube.max()
        assert cube.min(((3, 3), (4, 4), (0, 0)), axis=(0, 1, 2)) in (None, array[3, 4, 0])


@pytest.mark.parametrize("arguments, message", [
    ({"axis": 0, "by": 1}, "not both"),
    ({"axis": 3}, "no dimension 3"),
    ({"axis": (0, -3)}, "given twice"),
])
def test_bad_axis(cubes, arguments, message):
    path, _ = cubes[4]
    with holap.open(path) as cube, pytest.raises(holap.InputError, match=message):
        cube.sum(**arguments)


@pytest.mark.parametrize("cell_size", NUMERIC)
@pytest.mark.parametrize("axis", [None, 0, 1, -1, (0, 2), ()])
def test_numpy_reductions_of_a_cube_are_numpys(cubes, cell_size, axis):
    path, array = cubes[cell_size]
    with holap.open(path) as cube:
        for function in (np.sum, np.max, np.min, np.amax, np.amin, np.mean, np.count_nonzero):
            got, expected = function(cube, axis=axis), function(array, axis=axis)
            assert np.shape(got) == np.shape(expected), function
            np.testing.assert_array_equal(got, expected, err_msg=function.__name__)
            if function in (np.max, np.min):
                assert np.asarray(got).dtype == array.dtype
        np.testing.assert_array_equal(np.sum(cube, axis=axis, keepdims=True), np.sum(array, axis=axis, keepdims=True))


def test_numpy_min_and_max_count_the_cells_not_stored(tmp_path):
    # Every cell of row 0 is stored and negative; row 1 has one stored cell.
    array = np.zeros((2, 3), np.int32)
    array[0] = [-5, -2, -9]
    array[1, 1] = -4
    holap.write(tmp_path / "signs.holap", array)
    with holap.open(tmp_path / "signs.holap") as cube:
        np.testing.assert_array_equal(np.max(cube, axis=1), [-2, 0])
        np.testing.assert_array_equal(cube.max(axis=1), [-2, -4])  # over the stored cells
        assert np.max(cube) == 0 and cube.max() == -2
        assert np.min(cube) == -9 and np.sum(cube) == -20


def test_numpy_functions_without_a_reduction_are_refused(cubes):
    path, array = cubes[1]
    with holap.open(path) as cube:
        with pytest.raises(TypeError, match=r"numpy.cumsum does not take a holap.Cube.*cube\[\.\.\.\]"):
            np.cumsum(cube)
        with pytest.raises(TypeError, match="does not take out="):
            np.sum(cube, out=np.zeros(()))
        np.testing.assert_array_equal(np.asarray(cube), array)  # an explicit dense read


@pytest.mark.parametrize("threads", [1, 2, 5, 64, 0])
def test_thread_counts_give_the_same_answer(cubes, threads):
    path, array = cubes[4]
    with holap.open(path) as cube:
        assert cube.stats(threads=threads) == cube.stats(threads=1)
        assert cube.sum(threads=threads) == array.astype(np.int64).sum()


def test_empty_boxes(cubes):
    path, _ = cubes[4]
    with holap.open(path) as cube:
        box = (slice(5, 5), slice(None), slice(None))
        assert cube.stats(box) == {"count": 0, "sum": 0, "min": None, "max": None}
        assert cube.sum(box, by=(0, 1)).shape == (0, 29)
        assert cube.cells(box)[0].shape == (0, 3)
        # A box with no stored non-zero cell: extrema None, groups 0.
        empty_corner = None
        for corner in np.ndindex(5, 4, 3):
            box = tuple((c * 8, min(c * 8 + 7, s - 1)) for c, s in zip(corner, SHAPE))
            if cube.count(box) == 0:
                empty_corner = box
                break
        assert empty_corner is not None
        assert cube.min(empty_corner) is None and cube.max(empty_corner) is None
        assert not cube.max(empty_corner, by=0).any()


@pytest.mark.parametrize("cell_size", [1, 3, 4, 6])
def test_batch_get_matches_numpy(cubes, cell_size):
    path, array = cubes[cell_size]
    rng = np.random.default_rng(2)
    points = np.stack([rng.integers(0, size, 2000) for size in SHAPE], axis=1)
    points[1000:1100] = points[0]  # repeated queries
    with holap.open(path) as cube:
        got = cube.get(points)
        assert got.dtype == array.dtype and got.shape == (2000,)
        np.testing.assert_array_equal(as_bytes(got), as_bytes(array[tuple(points.T)]))
        assert as_bytes(cube.get([36, 28, 22])).tobytes() == as_bytes(array[36, 28, 22]).tobytes()
        assert cube.get(np.zeros((0, 3), np.int64)).shape == (0,)
        got = cube.get(points.astype(np.uint16))
        np.testing.assert_array_equal(as_bytes(got), as_bytes(array[tuple(points.T)]))


def chunk_order(coordinates):
    """Sort keys of cells: chunk number, then in-chunk offset."""
    grid = [-(-s // e) for s, e in zip(SHAPE, CHUNKS)]
    chunk = np.ravel_multi_index(tuple((coordinates // CHUNKS).T), grid)
    offset = np.ravel_multi_index(tuple((coordinates % CHUNKS).T), CHUNKS)
    return chunk * np.prod(CHUNKS) + offset


@pytest.mark.parametrize("cell_size", [1, 2, 3, 4, 6])
@pytest.mark.parametrize("box, region", [BOXES[0], BOXES[2]], ids=["whole", "pairs"])
def test_cells_are_the_stored_cells_in_chunk_order(cubes, cell_size, box, region):
    path, array = cubes[cell_size]
    with holap.open(path) as cube:
        coordinates, values = cube.cells(box)
    assert coordinates.dtype == np.int32 and values.dtype == array.dtype
    inside = np.zeros(array.shape, bool)
    inside[region] = True
    expected = np.argwhere((as_bytes(array) != 0).reshape(array.shape + (-1,)).any(-1) & inside)
    expected = expected[np.argsort(chunk_order(expected), kind="stable")]
    np.testing.assert_array_equal(coordinates, expected)
    np.testing.assert_array_equal(as_bytes(values), as_bytes(array[tuple(expected.T)]))


def test_slice_and_pair_boxes_agree(cubes):
    path, _ = cubes[2]
    with holap.open(path) as cube:
        assert cube.sum((slice(4, 20), slice(0, 29), slice(-5, None))) == cube.sum(((4, 19), (0, 28), (18, 22)))
        assert cube.sum([slice(None), 3, -1]) == cube.sum((slice(None), (3, 3), (22, 22)))


def test_wide_cells_are_not_numbers(cubes):
    path, _ = cubes[6]
    with holap.open(path) as cube, pytest.raises(holap.Error, match="6 bytes") as raised:
        cube.sum()
    assert not isinstance(raised.value, holap.FileError)  # the query's fault, not the file's


def test_by_over_the_group_limit_is_refused_before_allocating(tmp_path):
    # 4097 * 4096 groups, a row past the limit, on a file of 2 cells: refused
    # at once with the library's words, not gigabytes of zeros.
    path = str(tmp_path / "wide.holap")
    holap.write_cells(path, (4097, 4096, 2), [[0, 0, 0], [4096, 4095, 1]], [3, 4])
    assert holap._holap.MAX_GROUPS == 1 << 24
    with holap.open(path) as cube:
        for by in ((0, 1), (1, 0, 2)):
            with pytest.raises(holap.InputError, match="by: the box has more than 16777216 groups"):
                cube.sum(by=by)
        with pytest.raises(holap.InputError, match="more than 16777216 groups"):
            cube.stats(axis=2)
        # A box within the limit still groups.
        assert cube.sum(((4096, 4096), (0, 4095), (0, 1)), by=(1, 2))[4095, 1] == 4
        assert cube.sum(by=2).tolist() == [3, 4]


def _eight_byte_cube(tmp_path, values, chunks):
    """A cube of 8-byte cells holding the int64 `values` (written as raw cells)."""
    path = tmp_path / "wide8.holap"
    holap.write(path, np.ascontiguousarray(values, np.int64).view("V8").reshape(values.shape), chunks=chunks)
    return path


@pytest.mark.parametrize("density", [0.05, 0.6, 1.0])
def test_eight_byte_cells_are_signed_64_bit_numbers(tmp_path, density):
    rng = np.random.default_rng(int(density * 100))
    shape, chunks = (23, 17, 11), (4, 8, 5)
    values = rng.integers(-2**50, 2**50, shape, dtype=np.int64)
    values[rng.random(shape) >= density] = 0
    path = _eight_byte_cube(tmp_path, values, chunks)
    region = (slice(1, 22), slice(None), slice(3, 11))
    box = ((1, 21), slice(None), (3, 10))
    with holap.open(path) as cube:
        count, total, least, greatest = expected_totals(values[region], None)
        assert (cube.sum(box), cube.count(box)) == (total, count)
        assert (cube.min(box), cube.max(box)) == (least, greatest)
        for by, axes in [(0, (1, 2)), (-1, (0, 1)), ((2, 0), (1,))]:
            count, total, least, greatest = expected_totals(values[region], axes)
            if by == (2, 0):
                count, total, least, greatest = (a.T for a in (count, total, least, greatest))
            for threads in (1, 0):
                stats = cube.stats(box, by=by, threads=threads)
                for name, expected in [("count", count), ("sum", total), ("min", least), ("max", greatest)]:
                    np.testing.assert_array_equal(stats[name], expected, err_msg=name)
        np.testing.assert_array_equal(cube.sum(axis=1), values.sum(axis=1))


def test_a_sum_of_eight_byte_cells_past_64_bits_raises_rather_than_wraps(tmp_path):
    # Each row's sum is past 64 bits, one above, one below; the whole cube's
    # and each column's fit.
    values = np.array([[2**62, 2**62, 1], [-2**63, -1, -5]], np.int64)
    path = _eight_byte_cube(tmp_path, values, (2, 2))
    with holap.open(path) as cube:
        for box in [(0, slice(None)), (1, slice(None))]:
            with pytest.raises(holap.Error, match="does not fit in 64 bits") as raised:
                cube.sum(box)
            assert not isinstance(raised.value, holap.FileError)  # the query's fault, not the file's
        with pytest.raises(holap.Error, match="64 bits"):
            cube.sum(by=0)
        assert cube.sum() == -5
        np.testing.assert_array_equal(cube.sum(by=1, threads=2), [2**62 - 2**63, 2**62 - 1, -4])
        assert (cube.min(), cube.max()) == (-2**63, 2**62)


def test_count_answers_where_the_sum_would_pass_64_bits(tmp_path):
    # count() of a whole box reads no sums, so the rows whose sum raises
    # above are counted; zero cells stay uncounted.
    values = np.array([[2**62, 2**62, 1, 0], [-2**63, -1, 0, -5]], np.int64)
    path = _eight_byte_cube(tmp_path, values, (2, 3))
    with holap.open(path) as cube:
        with pytest.raises(holap.Error, match="64 bits"):
            cube.sum((0, slice(None)))
        for threads in (1, 2, 0):
            assert cube.count((0, slice(None)), threads=threads) == 3
            assert cube.count((1, slice(None)), threads=threads) == 3
            assert cube.count(threads=threads) == 6
        assert cube.count((slice(None), slice(1, 3))) == 3
        assert cube.count((slice(None), slice(2, 2))) == 0  # an empty box
        np.testing.assert_array_equal(cube.count(by=1), [2, 2, 1, 1])  # each column's sum fits
        with pytest.raises(holap.InputError, match="threads"):
            cube.count(threads=-1)
