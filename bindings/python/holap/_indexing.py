"""Indices and boxes, turned into inclusive low..high ranges of coordinates.

Two conventions, each where Python users expect it:

* an index (``cube[...]``) and a slice in a box are numpy's: a slice is
  half-open, ``start:stop`` takes ``start`` to ``stop - 1``, negative values
  count from the end and bounds past the end are clipped; an integer picks
  one coordinate and may be negative. An index's slice may have any step
  but 0 (a negative one walks backwards); a box is a range of cells, so its
  slices have a step of 1;
* a ``(lo, hi)`` pair in a box is the holap tool's ``lo:hi``: both ends are
  included, and both must lie inside the cube (0 to size - 1).
"""

import os
import operator

import numpy as np

from ._errors import ArgumentTypeError, CoordinateError, InputError


def integer(value, what):
    """An integer argument (a Python or numpy integer), never a bool and
    never a float or a string rounded or parsed into one: the one rule of
    every size, extent, coordinate, bound, dimension and count that the
    package takes. ArgumentTypeError (a TypeError) names ``what``."""
    if isinstance(value, (bool, np.bool_)):
        raise ArgumentTypeError(f"{what}: {value!r} is a bool, not an integer")
    try:
        return operator.index(value)
    except TypeError:
        raise ArgumentTypeError(f"{what}: {value!r} is not an integer") from None


def integer_array(values, what):
    """Refuses an array of ``what`` that does not hold integers (floats,
    bools, strings or objects), as integer() refuses one value; an empty
    array passes, whatever numpy made of it."""
    if values.size and values.dtype.kind not in "iu":
        raise ArgumentTypeError(f"{what} must be integers, not {values.dtype}")


def file_path(path, what="path"):
    """``path`` (a str, bytes or os.PathLike) as os.fspath gives it, refused
    when it holds a NUL byte: the C library would read the name only up to
    it, and open or write another file."""
    path = os.fspath(path)
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise InputError(f"{what}: {path!r} holds a NUL byte, which no file name can")
    return path


def _slice_indices(item, size, what):
    """start, stop and step of a slice over `size` coordinates, clipped as
    numpy clips (slice.indices)."""
    step = 1 if item.step is None else integer(item.step, what)
    if step == 0:
        raise CoordinateError(f"{what}: the step of a slice cannot be 0")
    start = None if item.start is None else integer(item.start, what)
    stop = None if item.stop is None else integer(item.stop, what)
    return slice(start, stop, step).indices(size)


def _slice_range(item, size, what):
    """The half-open range of a slice of a box, whose step must be 1."""
    if item.step is not None and integer(item.step, what) != 1:
        raise CoordinateError(f"{what}: the step is {item.step}; a box takes slices with a step of 1")
    begin, end, _ = _slice_indices(item, size, what)
    return begin, max(begin, end)


def _strided_range(item, size, what):
    """For a slice of an index: the half-open range that covers the
    coordinates it takes, and the slice that takes them from that range
    (None when it takes all of it, in order)."""
    start, stop, step = _slice_indices(item, size, what)
    count = len(range(start, stop, step))
    if count == 0:
        return (0, 0), None
    last = start + (count - 1) * step
    low, high = min(start, last), max(start, last)
    return (low, high + 1), None if step == 1 else slice(None, None, step)


def _index_range(value, size, what):
    """The one coordinate of an integer index, negative counting from the end."""
    index = integer(value, what)
    if not -size <= index < size:
        raise CoordinateError(f"{what}: index {index} is out of range for size {size}")
    return index % size


def index_ranges(key, shape):
    """For ``cube[key]``: per dimension the half-open range to read, the
    dimensions that stay in the result (those given by a slice), and the
    key that takes the result from the box read (None when it is all of it,
    as read)."""
    ndim = len(shape)
    key = key if isinstance(key, tuple) else (key,)
    ellipses = sum(1 for item in key if item is Ellipsis)
    if ellipses > 1:
        raise CoordinateError("an index can have only one ellipsis ('...')")
    if ellipses:
        at = next(i for i, item in enumerate(key) if item is Ellipsis)
        key = key[:at] + (slice(None),) * (ndim - len(key) + 1) + key[at + 1:]
    if len(key) > ndim:
        raise CoordinateError(f"too many indices: the cube has {ndim} dimensions, {len(key)} were given")
    key = key + (slice(None),) * (ndim - len(key))
    ranges, kept, strides, strided = [], [], [], False
    for d, (item, size) in enumerate(zip(key, shape)):
        what = f"dimension {d}"
        if isinstance(item, slice):
            covering, stride = _strided_range(item, size, what)
            ranges.append(covering)
            strides.append(stride or slice(None))
            kept.append(d)
            strided = strided or stride is not None
        else:
            index = _index_range(item, size, what)
            ranges.append((index, index + 1))
            strides.append(slice(None))
    return ranges, kept, tuple(strides) if strided else None


def _box_range(item, size, what):
    if isinstance(item, slice):
        return _slice_range(item, size, what)
    if isinstance(item, (tuple, list)):
        if len(item) != 2:
            raise CoordinateError(f"{what}: a range is a (lo, hi) pair, not {len(item)} values")
        low, high = integer(item[0], what), integer(item[1], what)
        if low > high:
            raise CoordinateError(f"{what}: the range ({low}, {high}) has its low end above its high end")
        if low < 0 or high >= size:
            raise CoordinateError(f"{what}: the range ({low}, {high}) leaves the cube (0 to {size - 1})")
        return low, high + 1
    if isinstance(item, (bool, np.bool_)) or not hasattr(type(item), "__index__"):
        raise ArgumentTypeError(f"{what}: {item!r} is not a slice, an index or a (lo, hi) pair")
    index = _index_range(item, size, what)
    return index, index + 1


def box_ranges(box, shape):
    """The half-open range of each dimension of a box (see the module's
    conventions); None means the whole cube."""
    if box is None:
        return [(0, size) for size in shape]
    if not isinstance(box, (tuple, list)):
        raise CoordinateError(f"a box is a tuple with one slice or (lo, hi) pair per dimension, not {box!r}")
    if len(box) != len(shape):
        raise CoordinateError(f"the box has {len(box)} ranges, the cube {len(shape)} dimensions")
    return [_box_range(item, size, f"box dimension {d}") for d, (item, size) in enumerate(zip(box, shape))]


def by_dimensions(by, ndim):
    """The grouping dimensions of ``by``: one index or a tuple of them,
    negative counting from the last dimension, each at most once."""
    if by is None:
        return None
    return _dimension_list(by, ndim, "by")


def axis_dimensions(axis, ndim):
    """The dimensions of numpy's ``axis``, those summed away: one index or a
    tuple of them, negative counting from the last dimension, each at most
    once."""
    return _dimension_list(axis, ndim, "axis")


def _dimension_list(items, ndim, name):
    """One dimension index or a tuple of them, as the argument ``name``
    gives them: negative ones count from the last dimension, each at most
    once."""
    items = items if isinstance(items, (tuple, list)) else (items,)
    dimensions = []
    for item in items:
        d = integer(item, name)
        if not -ndim <= d < ndim:
            raise InputError(f"{name}: the cube has no dimension {d} (it has {ndim})")
        d %= ndim
        if d in dimensions:
            raise InputError(f"{name}: dimension {d} is given twice")
        dimensions.append(d)
    return dimensions
