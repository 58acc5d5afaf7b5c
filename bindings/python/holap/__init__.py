"""holap: OLAP cubes in ".holap" files, read into and written from numpy.

    import holap
    with holap.open("sales.holap") as cube:
        block = cube[10:20, :, -1]        # a dense numpy array
        total = cube.sum(box=((0, 9), slice(None), slice(None)))
        per_day = cube.sum(by=0)          # one sum per coordinate of dimension 0
        per_day = cube.sum(axis=(1, 2))   # the same, numpy's way: the dimensions summed away
        total = np.sum(cube)              # numpy's reductions read no dense copy

    holap.write("copy.holap", block)      # atomic: the file appears complete or not at all
    holap.write_cells("sales.holap", (365, 100), rows, amounts, on_duplicate="sum")

By name, for a cube with a schema (holap build --dims/--measures, or
holap.from_pandas):

    cube = holap.from_pandas(df, dims=["region", "product", "month:month"],
                             measures=["units", "revenue:decimal(2)"], path="sales.holap")
    cube.dims, cube.coords["region"], cube.measures, cube.attrs
    cube.sum(measure="units", by="region")              # a pandas Series indexed by the regions
    cube.sum("revenue", by=("region", "month"), where={"month": slice("2024-01", "2024-06")})
    north = cube.sel(region="North", product=["SKU-1", "SKU-2"])   # reads as a cube does
    north.to_xarray(), north.to_pandas()

Cells read as numbers least significant byte first: 1- and 2-byte cells as
uint8 and uint16, 3-byte cells as uint32, 4-byte cells as int32; wider cells
are raw bytes (numpy's ``V{n}``). A cell that is not stored reads as zero.

Errors are exceptions: ``holap.Error``, with ``FileError`` (an OSError) for
files and ``CoordinateError`` (a ValueError and IndexError) for coordinates
and boxes, ``InputError`` (a ValueError) for other arguments (a path with a
NUL byte among them) and ``ArgumentTypeError`` (a TypeError) for a
non-integer (a float, a string, a bool) where an integer is asked for.
"""

import math
import os
from builtins import max as builtins_max, min as builtins_min

import numpy as np

from ._errors import ArgumentTypeError, CoordinateError, Error, FileError, InputError
from . import _holap
from ._indexing import axis_dimensions, box_ranges, by_dimensions, file_path, index_ranges, integer, integer_array
from ._frames import from_pandas
from ._named import Names
from ._views import CubeView, NamedReads

__all__ = ["ArgumentTypeError", "Cube", "CubeView", "CoordinateError", "Error", "FileError", "InputError",
           "default_chunks", "dtype_of", "from_pandas", "open", "write", "write_cells"]

# The default chunk aims at this many bytes of cells (the library's rule,
# holapDefaultChunks, which default_chunks() follows).
CHUNK_BYTES = 16 * 1024

# Reads of at least this many bytes share their chunks among threads.
_THREADED_READ_BYTES = 8 << 20

# A slice with a step reads the box it covers at most this many bytes at a
# time (or one chunk's extent along dimension 0, when that is more).
_STEPPED_SLAB_BYTES = 16 << 20

_INTEGER_DTYPES = {1: np.dtype("<u1"), 2: np.dtype("<u2"), 3: np.dtype("<u4"), 4: np.dtype("<i4")}
_CELL_SIZES = {np.dtype("<u1"): 1, np.dtype("<u2"): 2, np.dtype("<u4"): 3, np.dtype("<i4"): 4}


def dtype_of(cell_size):
    """The numpy dtype of cells of ``cell_size`` bytes."""
    return _INTEGER_DTYPES.get(cell_size) or np.dtype(f"V{cell_size}")


def _cells_as_values(raw, cell_size, dtype=None):
    """(n, cell_size) little-endian bytes as n values of ``dtype`` (by
    default dtype_of(cell_size))."""
    dtype = dtype_of(cell_size) if dtype is None else dtype
    if cell_size == 3:
        raw = np.concatenate([raw, np.zeros((len(raw), 1), np.uint8)], axis=1)
    return np.ascontiguousarray(raw).view(dtype).reshape(len(raw))


# At most this many threads share a read.
_MOST_READ_THREADS = 8


def _threads_for_read(nbytes):
    return min(os.cpu_count() or 1, _MOST_READ_THREADS) if nbytes >= _THREADED_READ_BYTES else 1


def _names_in(by):
    return any(isinstance(item, str) for item in (by if isinstance(by, (tuple, list)) else (by,)))


class Cube(NamedReads):
    """An open cube file. Use it as a context manager, or call close().

    Attributes: ``path``, ``shape``, ``chunks`` (the chunk extents), ``ndim``,
    ``cell_size`` (bytes per cell) and ``dtype``; and its names: ``dims``,
    ``coords``, ``measures`` and ``attrs`` (see NamedReads). A cube without
    a schema is named d0, d1, ... with index coordinates and one measure
    "value", the cell as ``dtype`` reads it.

    ``dtype`` is, for a cube whose file holds a schema, its one measure's
    dtype, or a structured dtype with a field per measure (a decimal as its
    scaled int64); for one without, the cell's integer type below.

    Indexing (``cube[...]``) takes integers, slices and one ellipsis,
    numpy-style (negative values count from the end, slice bounds are
    clipped, a slice's step may be any integer but 0, a negative one walking
    backwards), and returns a dense numpy array with zeros where nothing is
    stored: the same as numpy's ``cube[...][key]``. A slice with a step
    reads the box from its first to its last coordinate a slab at a time
    (the chunks of dimension 0 that it steps over are not read) and keeps
    every step-th cell.

    The aggregates (sum, count, min, max, stats) group by ``by=``, the
    dimensions kept, or numpy's way by ``axis=``, the dimensions summed
    away. np.sum, np.min, np.max, np.mean and np.count_nonzero take a cube
    and equal numpy's on ``cube[...]``, without reading it dense;
    np.asarray(cube) reads it whole.

    A ``box`` (of the aggregates and of cells()) is a tuple with one entry per
    dimension: a slice, which is half-open and clipped as in indexing; a
    ``(lo, hi)`` pair, which includes both ends as the holap tool's
    ``--box lo:hi`` does and must lie inside the cube; or an integer, which
    picks one coordinate. None is the whole cube.

    The file is mapped into memory. When another process truncates it or
    rewrites it while it is open (in place, at the same size too), the read
    that finds out, and every later read of this Cube, raises FileError
    "FILE changed while it was being read" (never a crash, never cells of
    the new file mixed with the old): holap takes the file's identity
    (device, inode, size, modification and change times) before the open
    reads it, and checks every read against it at its end. Open the file
    again to read what it holds now. Other cubes read at the same moment
    are not affected. A SIGBUS handler installed meanwhile
    (faulthandler.enable() among them) does not change that: every read puts
    holap's handler back first, which hands it any other SIGBUS. A file
    replaced by renaming another over it keeps being read as it was opened.
    """

    def __init__(self, path):
        self.path = file_path(path)
        # What to_dask() hands the workers: the file opened here, even when
        # the process has changed its folder since.
        self._absolute_path = os.path.abspath(self.path)
        self._cube = _holap._Cube(self.path)
        self.shape = self._cube.shape
        self.chunks = self._cube.chunks
        self.ndim = len(self.shape)
        self.cell_size = self._cube.cell_size
        self.dtype = dtype_of(self.cell_size)
        self._base, self._picks, self._kept = self, [None] * self.ndim, list(range(self.ndim))
        # A damaged schema does not stop the cube being read by integer
        # coordinates; every read by name raises its error.
        try:
            self._names_read = Names(self._cube.schema(), self.shape, self.cell_size, self.dtype)
        except FileError as damage:
            self._names_read = damage
        if self._names_stored:
            self.dtype = self._names_read.cell_dtype(self.dtype)

    @property
    def _names(self):
        if isinstance(self._names_read, Exception):
            raise self._names_read
        return self._names_read

    @property
    def _names_stored(self):
        return not isinstance(self._names_read, Exception) and self._names_read.stored

    def _measure_named(self, box):
        """Whether the first argument of an aggregate names a measure."""
        return isinstance(box, str) and not isinstance(self._names_read, Exception) and \
            any(measure[0] == box for measure in self._names_read.measures)

    def _by_name(self, by, measure, where, labels):
        """Whether an aggregate call goes by name: it names something, or
        the cube's cells are measures of a schema."""
        return self._names_stored or measure is not None or where is not None or bool(labels) or _names_in(by)

    def close(self):
        """Closes the file; closing again does nothing. A read that starts
        after close() was called, in any thread, raises FileError "PATH: the
        cube is closed" at once; close() waits only for the reads already
        running."""
        self._cube.close()

    @property
    def closed(self):
        return self._cube.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<holap.Cube {self.path!r} shape={self.shape} chunks={self.chunks} dtype={self.dtype} {state}>"

    def __len__(self):
        return self.shape[0]

    def info(self):
        """The header, page index and summary of the file, and for a file
        that holds a schema its "schema" (dimensions with their kinds,
        sizes, first and last names; measures with their types;
        attributes): the dict that ``holap info --json`` prints."""
        info = self._cube.info()
        if self._names_stored:
            info["schema"] = self._names.info()
        return info

    def __getitem__(self, key):
        return self._read(key, None)

    def _read(self, key, threads):
        """cube[key] read by `threads` threads (None: by its size)."""
        ranges, kept, strides = index_ranges(key, self.shape)
        out = self._read_box(ranges, threads) if strides is None else self._read_stepped(ranges, strides, threads)
        result = out.reshape([out.shape[d] for d in kept])
        return result if kept else result[()]

    def _read_box(self, ranges, threads):
        """The dense array of the box of half-open `ranges`."""
        # Every cell is written by the read: np.empty's memory comes without
        # the page faults of np.zeros's fresh zeroed pages.
        out = np.empty([end - begin for begin, end in ranges], self.dtype)
        if out.size:
            self._cube.read_into([begin for begin, _ in ranges], [end - 1 for _, end in ranges], out,
                                 threads or _threads_for_read(out.nbytes))
        return out

    def _read_stepped(self, ranges, strides, threads):
        """The cells that `strides` takes from the box of `ranges`. The box
        is read a slab of dimension 0 at a time, of at most
        _STEPPED_SLAB_BYTES unless one chunk's extent takes more, from the
        first coordinate of dimension 0 that the slab takes to its last:
        the chunks between two coordinates taken are never read, and the
        memory besides the result is one slab's."""
        (begin, end), step = ranges[0], strides[0].step or 1
        count = 0 if end == begin else (end - begin - 1) // abs(step) + 1
        along = begin + step * np.arange(count) if step > 0 else end - 1 + step * np.arange(count)
        rest = strides[1:]
        extents = [end - begin for begin, end in ranges[1:]]
        out = np.empty([count] + [len(range(*s.indices(e))) for s, e in zip(rest, extents)], self.dtype)
        if out.size == 0:
            return out
        plane_bytes = int(np.prod(extents, dtype=np.int64)) * self.dtype.itemsize
        # Where the coordinates taken pass into the next chunk of dimension 0.
        rows = np.append(np.flatnonzero(np.diff(along // self.chunks[0])) + 1, count)
        first = 0
        for k, row_end in enumerate(rows):
            following = rows[k + 1] if k + 1 < len(rows) else None
            if following is not None and (abs(int(along[following - 1]) - int(along[first])) + 1) * plane_bytes \
                    <= _STEPPED_SLAB_BYTES:
                continue  # the slab takes the next chunk's coordinates too
            low, high = sorted((int(along[first]), int(along[row_end - 1])))
            slab = self._read_box([(low, high + 1)] + ranges[1:], threads)
            out[first:row_end] = slab[(along[first:row_end] - low,) + rest]
            first = row_end
        return out

    def __array__(self, dtype=None, copy=None):
        """The whole cube as a dense array (np.asarray(cube)): cube[...]."""
        array = self[...]
        return array if dtype is None else array.astype(dtype, copy=False)

    def __array_function__(self, func, types, args, kwargs):
        """numpy's reductions of a cube (np.sum, np.min, np.max, np.mean,
        np.count_nonzero) computed by the cube's aggregates, without a dense
        copy; they equal numpy's on cube[...]. Other numpy functions raise
        TypeError: read the cells first (cube[...])."""
        reduce = _ARRAY_FUNCTIONS.get(func)
        if reduce is None:
            name = getattr(func, "__name__", repr(func))
            raise TypeError(f"numpy.{name} does not take a holap.Cube; read its cells first: "
                            f"numpy.{name}(cube[...])")
        if not args or args[0] is not self or any(isinstance(arg, Cube) for arg in args[1:]):
            raise TypeError(f"numpy.{func.__name__} takes a holap.Cube as its first argument only")
        return reduce(self, *args[1:], **kwargs)

    def get(self, coordinates, threads=0):
        """The cells at ``coordinates``, an (n, ndim) integer array (or one
        point of ndim integers), through the batch path: an (n,) array of the
        cube's dtype (or one value). Coordinates are cube coordinates, 0 to
        size - 1; a CoordinateError names the first one outside. A large
        batch is answered on ``threads`` threads, 0 (the default) for one
        per core; the answer is the same for every count."""
        threads = integer(threads, "threads")
        if threads < 0:
            raise InputError("threads must be 0 (chosen by holap) or more")
        points = np.asarray(coordinates)
        one = points.ndim == 1
        if one:
            points = points.reshape(1, -1)
        integer_array(points, "coordinates")
        if points.ndim != 2 or points.shape[1] != self.ndim:
            raise CoordinateError(f"coordinates must be an (n, {self.ndim}) array, not of shape {np.shape(coordinates)}")
        points = _as_int32_coordinates(points, self.shape)
        out = np.zeros(len(points), self.dtype)
        self._cube.get_cells(points, out, threads)
        return out[0] if one else out

    def _stored_blocks(self, ranges, blocks):
        """The grid coordinates, a (k, ndim) array in row-major order, of the
        blocks of ``blocks`` cells (whole chunks, or a whole dimension) that
        hold a stored chunk meeting the half-open ``ranges``; found through
        the file's map of entry starts, at a cost that follows the stored
        chunks rather than the grid. None when the file's entries are out of
        chunk order, which that map cannot follow."""
        block_chunks = [-(-extent // chunk) for extent, chunk in zip(blocks, self.chunks)]
        numbers = self._cube.stored_blocks([begin for begin, _ in ranges], [end - 1 for _, end in ranges],
                                           block_chunks)
        if numbers is None:
            return None
        along = [-(-size // extent) for size, extent in zip(self.shape, blocks)]
        return np.stack(np.unravel_index(numbers.astype(np.int64), along), axis=1).reshape(-1, self.ndim)

    def _aggregate(self, box, by, threads):
        """(count, sum, min, max) arrays shaped by the groups; `by` as
        by_dimensions() gives it."""
        if self._names_stored:
            if len(self._names.measures) > 1:
                raise InputError(f"the cube holds {len(self._names.measures)} measures: name one "
                                 f"(measure=\"{self._names.measures[0][0]}\")")
            return self._figures(0, self._boxed(box, self._picks), by or [], threads)
        ranges = box_ranges(box, self.shape)
        dimensions = by
        groups = [ranges[d][1] - ranges[d][0] for d in dimensions or []]
        if math.prod(groups) > _holap.MAX_GROUPS:
            # Refused before anything is allocated: every group's figures
            # are held in memory at once.
            raise InputError(f"by: the box has more than {_holap.MAX_GROUPS} groups")
        threads = integer(threads, "threads")
        if threads < 0:
            raise InputError("threads must be 0 (chosen by holap) or more")
        if any(begin == end for begin, end in ranges):
            return tuple(np.zeros(groups, np.int64) for _ in range(4))
        totals = self._cube.aggregate([begin for begin, _ in ranges], [end - 1 for _, end in ranges],
                                      dimensions or [], threads)
        return tuple(array.reshape(groups) for array in totals)

    def _grouping(self, by, axis):
        """The dimensions kept, from ``by`` or from ``axis`` (the dimensions
        summed away); None when everything is summed into one value."""
        if axis is None:
            return by_dimensions(by, self.ndim)
        if by is not None:
            raise InputError("give by= (the dimensions kept) or axis= (the dimensions summed away), not both")
        away = axis_dimensions(axis, self.ndim)
        kept = [d for d in range(self.ndim) if d not in away]
        return kept if kept else None

    @staticmethod
    def _result(array, count, by, none_when_empty=False):
        """The groups' array with ``by``, else the one value (None for an
        extremum of a box without a stored non-zero cell)."""
        if by is not None:
            return array
        if none_when_empty and count[()] == 0:
            return None
        return int(array[()])

    def sum(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """The sum of the stored cells in ``box`` (see the class for boxes):
        an int; with ``by`` (a dimension or a tuple of them) an int64 array
        over the box's coordinates along those dimensions, in that order
        (entry i along dimension d is coordinate lo_d + i). ``axis`` (a
        dimension or a tuple of them, negative counting from the last) is
        numpy's: the dimensions summed away, the others kept in order, so
        ``cube.sum(axis=a)`` equals ``cube[...].sum(axis=a)`` as int64;
        axis=() keeps every dimension. Give ``by`` or ``axis``, not both;
        neither sums the whole box into one int. ``threads``: 0 lets holap
        choose, n uses at most n threads. 8-byte cells are summed as signed
        64-bit numbers, and a sum past 64 bits raises Error rather than
        wrap; cells of 5 to 7 or more than 8 bytes are not numbers and raise
        Error.

        By name (NamedReads.sum): ``measure`` (a measure's name, which may
        also come first: ``cube.sum("units", by="region")``), ``where`` (a
        dict of dimension names and the names they keep) and ``by`` with
        dimension names give a pandas Series by labels; ``labels=False``
        numpy arrays. A cube whose file holds a schema reads its first
        measure when none is named."""
        if self._measure_named(box):  # cube.sum("units", by="region")
            box, measure = None, box
        if self._by_name(by, measure, where, labels):
            return self._aggregate_by_name("sum", measure, by, where, labels, threads, box, axis)
        by = self._grouping(by, axis)
        count, total, _, _ = self._aggregate(box, by, threads)
        return self._result(total, count, by)

    def count(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """The number of stored non-zero cells in ``box``; ``by``, ``axis``
        and ``threads`` as for sum()."""
        if self._measure_named(box):  # cube.count("units", by="region")
            box, measure = None, box
        if self._by_name(by, measure, where, labels):
            return self._aggregate_by_name("count", measure, by, where, labels, threads, box, axis)
        by = self._grouping(by, axis)
        if by is None and not self._names_stored:
            return self._count(box, threads)
        count, _, _, _ = self._aggregate(box, by, threads)
        return self._result(count, count, by)

    def _count(self, box, threads):
        """The box's stored non-zero cells through the count-only path:
        nothing is summed, so it answers where the sum would pass 64 bits."""
        ranges = box_ranges(box, self.shape)
        threads = integer(threads, "threads")
        if threads < 0:
            raise InputError("threads must be 0 (chosen by holap) or more")
        if any(begin == end for begin, end in ranges):
            return 0
        return self._cube.count([begin for begin, _ in ranges], [end - 1 for _, end in ranges], threads)

    def min(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """The least stored non-zero cell in ``box``, None when there is none;
        with ``by`` or ``axis`` an int64 array, 0 for a group without one
        (stats() tells them apart by its count). Cells that are not stored
        take no part: np.min(cube) is numpy's minimum over the dense cells,
        zeros included. As sum() otherwise."""
        if self._measure_named(box):  # cube.min("units", by="region")
            box, measure = None, box
        if self._by_name(by, measure, where, labels):
            return self._aggregate_by_name("min", measure, by, where, labels, threads, box, axis)
        by = self._grouping(by, axis)
        count, _, least, _ = self._aggregate(box, by, threads)
        return self._result(least, count, by, none_when_empty=True)

    def max(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """The greatest stored non-zero cell in ``box``; as min() (and
        np.max(cube) as np.min(cube))."""
        if self._measure_named(box):  # cube.max("units", by="region")
            box, measure = None, box
        if self._by_name(by, measure, where, labels):
            return self._aggregate_by_name("max", measure, by, where, labels, threads, box, axis)
        by = self._grouping(by, axis)
        count, _, _, greatest = self._aggregate(box, by, threads)
        return self._result(greatest, count, by, none_when_empty=True)

    def stats(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """count, sum, min and max of ``box`` at once, as a dict: of ints
        (min and max None for a box without a stored non-zero cell), or with
        ``by`` or ``axis`` of arrays, as the single aggregates give them."""
        if self._measure_named(box):  # cube.stats("units", by="region")
            box, measure = None, box
        if self._by_name(by, measure, where, labels):
            return self._aggregate_by_name("stats", measure, by, where, labels, threads, box, axis)
        by = self._grouping(by, axis)
        count, total, least, greatest = self._aggregate(box, by, threads)
        return {
            "count": self._result(count, count, by),
            "sum": self._result(total, count, by),
            "min": self._result(least, count, by, none_when_empty=True),
            "max": self._result(greatest, count, by, none_when_empty=True),
        }

    def cells(self, box=None):
        """The stored non-zero cells in ``box``, in chunk order (ascending
        chunk number, then the order inside the chunk): ``(coordinates,
        values)``, an (n, ndim) int32 array and an (n,) array of the cube's
        dtype."""
        ranges = box_ranges(box, self.shape)
        if any(begin == end for begin, end in ranges):
            return np.zeros((0, self.ndim), np.int32), np.zeros(0, self.dtype)
        coordinates, raw = self._cube.cells([begin for begin, _ in ranges], [end - 1 for _, end in ranges])
        return coordinates, _cells_as_values(raw, self.cell_size, self.dtype)

    def to_dask(self, blocks=None, measure=None):
        """This cube as a dask.array of the file opened, at its absolute
        path as it was when the cube was opened (a later os.chdir does not
        move it), and of the version opened: once another file lies at that
        path, its tasks fail with FileError "PATH changed while it was being
        read"; with ``measure`` (a name) the array of that measure, as
        to_xarray() gives it; see holap.dask.from_holap."""
        from . import dask as holap_dask

        return holap_dask.array_of(self._absolute_path, self, blocks, measure=measure)


def _refuse_arguments(name, **arguments):
    for argument, value in arguments.items():
        if value is not None:
            raise TypeError(f"numpy.{name} of a holap.Cube does not take {argument}=")


def _dense_reduction(cube, what, axis, keepdims):
    """numpy's reduction `what` of cube[...] over ``axis``, from the
    aggregates of the stored cells: a group of g cells of which c are
    stored holds g - c zeros, which count for min and max."""
    kept = cube._grouping(None, axis)
    count, total, least, greatest = cube._aggregate(None, kept, 0)
    cells = np.prod(cube.shape, dtype=np.int64) // np.prod([cube.shape[d] for d in kept or []], dtype=np.int64)
    if what == "sum":
        result = total
    elif what == "count":
        result = count
    elif what == "mean":
        result = total / cells
    else:
        with_zeros = count < cells
        if what == "max":
            result = np.where(with_zeros, np.maximum(greatest, 0), greatest)
        else:
            result = np.where(with_zeros, np.minimum(least, 0), least)
        result = result.astype(cube.dtype)
    if keepdims:
        return result.reshape([cube.shape[d] if kept is not None and d in kept else 1 for d in range(cube.ndim)])
    return result if kept is not None else result[()]


def _np_sum(cube, axis=None, dtype=None, out=None, keepdims=False, initial=None, where=None):
    _refuse_arguments("sum", out=out, initial=initial, where=where)
    result = _dense_reduction(cube, "sum", axis, keepdims)
    return result if dtype is None else np.asarray(result).astype(dtype)[()]


def _np_mean(cube, axis=None, dtype=None, out=None, keepdims=False, where=None):
    _refuse_arguments("mean", out=out, where=where)
    result = _dense_reduction(cube, "mean", axis, keepdims)
    return result if dtype is None else np.asarray(result).astype(dtype)[()]


def _np_max(cube, axis=None, out=None, keepdims=False, initial=None, where=None):
    _refuse_arguments("max", out=out, initial=initial, where=where)
    return _dense_reduction(cube, "max", axis, keepdims)


def _np_min(cube, axis=None, out=None, keepdims=False, initial=None, where=None):
    _refuse_arguments("min", out=out, initial=initial, where=where)
    return _dense_reduction(cube, "min", axis, keepdims)


def _np_count_nonzero(cube, axis=None, keepdims=False):
    result = _dense_reduction(cube, "count", axis, keepdims)
    return int(result) if np.ndim(result) == 0 else result


# np.max and np.amax (and min) are one function in some numpy versions,
# two in others.
_ARRAY_FUNCTIONS = {np.sum: _np_sum, np.mean: _np_mean, np.max: _np_max, np.amax: _np_max, np.min: _np_min,
                    np.amin: _np_min, np.count_nonzero: _np_count_nonzero}


def open(path):
    """Opens the cube file at ``path`` (read-only) as a Cube."""
    return Cube(path)


def default_chunks(shape, cell_size):
    """The chunk extents that write() and write_cells() choose, and the holap
    tool's build when it is given no --chunks: about CHUNK_BYTES (16 KiB) of
    cells per chunk, the extents as even as the shape allows. Dimensions are
    taken from the shortest up; the ideal extent of each is the n-th root of
    the cells still to place among the n dimensions left. A dimension no
    longer than that is taken whole; else it gets the divisor of its size
    nearest the ideal within a factor of sqrt(2), so that no chunk sticks out
    past its end, or else the power of two nearest the ideal (ties to the
    smaller). The rule is the library's (holapDefaultChunks)."""
    shape = _shape_of(shape)
    cell_size = integer(cell_size, "cell_size")
    if not 1 <= cell_size <= _INT32.max:
        raise InputError(f"invalid cube shape: cellSize is {cell_size}; it must be 1 to {1 << 26}")
    return _holap.default_chunks(list(shape), cell_size)


_INT32 = np.iinfo(np.int32)


def _refuse_beyond_int32(points, shape):
    """Refuses the first integer coordinate beyond 32 bits: out of range of
    every cube."""
    if points.size and (points.min() < _INT32.min or points.max() > _INT32.max):
        row, d = np.argwhere((points < _INT32.min) | (points > _INT32.max))[0]
        raise CoordinateError(f"query {row}: coordinate {points[row, d]} of dimension {d} is outside "
                              f"0 to {shape[d] - 1}")


def _as_int32_coordinates(points, shape):
    """Integer coordinates as a C-contiguous int32 array."""
    _refuse_beyond_int32(points, shape)
    return np.ascontiguousarray(points, dtype=np.int32)


def _shape_of(shape):
    try:
        shape = tuple(shape)
    except TypeError:
        raise ArgumentTypeError(f"shape: {shape!r} is not a sequence of sizes") from None
    shape = tuple(integer(size, f"shape: dimension {d}") for d, size in enumerate(shape))
    for d, size in enumerate(shape):
        if not 1 <= size <= _INT32.max:
            raise InputError(f"dimension {d} has size {size}; sizes must be 1 to {_INT32.max}")
    return shape


def _chunks_for(chunks, shape, cell_size):
    if chunks is None:
        return list(default_chunks(shape, cell_size))
    try:
        chunks = list(chunks)
    except TypeError:
        raise ArgumentTypeError(f"chunks: {chunks!r} is not a sequence of extents") from None
    chunks = [integer(extent, f"chunks: dimension {d}") for d, extent in enumerate(chunks)]
    if len(chunks) != len(shape):
        raise InputError(f"chunks gives {len(chunks)} extents for a cube of {len(shape)} dimensions")
    for d, extent in enumerate(chunks):
        if not 1 <= extent <= _INT32.max:
            raise InputError(f"dimension {d} has chunk extent {extent}; extents must be 1 to {_INT32.max}")
    return chunks


def _is_raw(dtype):
    return dtype.kind == "V" and dtype.fields is None


def _cell_size_of(dtype, cell_size):
    """The cell size of write(): ``cell_size``, or when None the one that
    the dtype names (uint8 and bool: 1 byte, uint16: 2, uint32: 3, int32: 4,
    V{n}: n), else 4."""
    if cell_size is not None:
        cell_size = integer(cell_size, "cell_size")
    if _is_raw(dtype):
        if cell_size is not None and cell_size != dtype.itemsize:
            raise InputError(f"an array of {dtype} makes cells of {dtype.itemsize} bytes, not {cell_size}")
        return dtype.itemsize
    if dtype.kind not in "iub":
        raise InputError(f"arrays of {dtype} cannot be written: cells hold integers; give an integer or bool "
                         f"array (or V{{n}} for cells of n raw bytes)")
    if cell_size is None:
        return 1 if dtype.kind == "b" else _CELL_SIZES.get(dtype.newbyteorder("<"), 4)
    if not 1 <= cell_size <= 4:
        raise InputError(f"cell_size is {cell_size}; integers make cells of 1 to 4 bytes (V{{n}} arrays wider ones)")
    return cell_size


def _cell_bounds(cell_size):
    """The least and greatest integer that a cell of 1 to 4 bytes holds."""
    return (-(1 << 31), (1 << 31) - 1) if cell_size == 4 else (0, (1 << (8 * cell_size)) - 1)


def _cell_words(cell_size):
    """The words "a cell of 2 bytes (0 to 65535)", as the holap tool says them."""
    low, high = _cell_bounds(cell_size)
    return f"a cell of {cell_size} byte{'' if cell_size == 1 else 's'} ({low} to {high})"


def _first_outside(values, cell_size):
    """The flat (row-major) index of the first value that does not fit the
    cell, or None; the whole array is compared only when its least or
    greatest value does not fit."""
    if values.size == 0 or values.dtype.kind == "b":
        return None
    low, high = _cell_bounds(cell_size)
    if values.min() >= low and values.max() <= high:
        return None
    return int(np.flatnonzero((values < low) | (values > high))[0])


def write(path, array, chunks=None, cell_size=None, threads=0):
    """Writes the dense array ``array`` as a cube file at ``path``, replacing
    any file there. Zero cells are not stored; the file appears only
    complete.

    The array is of integers or bools, whose values must fit the cells, or
    of V{n} (cells of n raw bytes); any strides and byte order, read in
    place: the cells are cast chunk by chunk, never into a copy of the
    array. ``cell_size`` (1 to 4 bytes for integers) is, when None, the one
    that the dtype names: uint8 and bool 1 byte, uint16 2, uint32 3 (values
    below 2**24), int32 4, V{n} n; any other integer dtype 4. A value that
    does not fit (0 to 255, 65535 or 2**24 - 1 for 1 to 3 bytes, any int32
    for 4) raises InputError naming the first one and its coordinates;
    floats raise InputError. ``chunks``: the chunk extents, default_chunks()
    when None. ``threads``: 0 lets holap choose, n encodes on at most n
    threads; the file is the same whatever their number."""
    path = file_path(path)
    array = np.asarray(array)
    if array.ndim == 0:
        raise InputError("a cube needs at least one dimension")
    cell_size = _cell_size_of(array.dtype, cell_size)
    shape = _shape_of(array.shape)
    threads = integer(threads, "threads")
    if threads < 0:
        raise InputError("threads must be 0 (chosen by holap) or more")

    def not_fitting():
        """The InputError of the first value that does not fit, or None."""
        outside = None if _is_raw(array.dtype) else _first_outside(array, cell_size)
        if outside is None:
            return None
        at = tuple(int(c) for c in np.unravel_index(outside, array.shape))
        return InputError(f"the value {array[at]} at {at} does not fit {_cell_words(cell_size)}")

    # The values are checked as they are cast, chunk by chunk; a value that
    # does not fit is named before any other fault, as if checked first.
    try:
        fits = _holap.write_dense(path, list(shape), _chunks_for(chunks, shape, cell_size), cell_size, array,
                                  threads)
    except Error:
        refused = not_fitting()
        if refused is not None:
            raise refused from None
        raise
    if not fits:
        raise not_fitting()


_DUPLICATE_POLICIES = ("error", "sum", "last")


def _cell_text(point):
    return "(" + ", ".join(str(int(c)) for c in point) + ")"


def _cell_values(values, points, cell_size, check_fit=True):
    """The values of cells of 1 to 4 bytes, n integers or bools (as given:
    no copy), each checked to fit; an (n, cell_size) uint8 array is taken
    as the cells' little-endian bytes (and decoded to int64)."""
    if values.ndim == 2 and values.dtype == np.uint8 and values.shape[1] == cell_size:
        wide = np.zeros((len(values), 4), np.uint8)
        wide[:, :cell_size] = values
        decoded = wide.view("<u4").reshape(-1)
        return (decoded.view("<i4") if cell_size == 4 else decoded).astype(np.int64)
    values = values.reshape(-1)
    if values.size and values.dtype.kind not in "iub":
        raise InputError(f"values of {cell_size}-byte cells must be integers or bools, not {values.dtype}")
    if len(values) != len(points):
        raise InputError(f"{len(values)} values given for {len(points)} coordinates")
    outside = _first_outside(values, cell_size) if check_fit else None
    if outside is not None:
        raise InputError(f"row {outside} (cell {_cell_text(points[outside])}): the value {values[outside]} "
                         f"does not fit {_cell_words(cell_size)}")
    return values


def _raw_values(values, cell_size):
    """The values of cells of more than 4 bytes as (n, cell_size) bytes."""
    if values.ndim == 2 and values.dtype == np.uint8 and values.shape[1] == cell_size:
        return np.ascontiguousarray(values)
    if values.dtype.kind not in "VS" or values.dtype.itemsize != cell_size:
        raise InputError(f"values of {cell_size}-byte cells must be V{cell_size} or an (n, {cell_size}) "
                         f"uint8 array, not {values.dtype}")
    return np.ascontiguousarray(values.reshape(-1)).view(np.uint8).reshape(-1, cell_size)


def _check_inside(points, shape):
    """Refuses the first row with a coordinate outside the cube."""
    if points.size == 0:
        return
    sizes = np.asarray(shape, np.int64)
    if points.min() >= 0 and (points.max(axis=0) < sizes).all():
        return
    row, d = np.argwhere((points < 0) | (points >= sizes))[0]
    raise CoordinateError(f"cell {row}: coordinate {points[row, d]} of dimension {d} is outside "
                          f"0 to {shape[d] - 1}")


# What write_cells may hold at once besides its arguments, in bytes (None:
# the build's budget, _holap.BUILD_MEMORY, as `holap build` takes by
# default), and what it may hold for each row of a pass: the row's key,
# and while the rows are sorted, its number and both again (sorted by
# chunk), or as a pair, twice (sorted by comparison).
_WRITE_CELLS_MEMORY = None
_BYTES_PER_ROW = 48


def _refuse_duplicate(points, second, first):
    raise InputError(f"cell {_cell_text(points[second])} is given more than once (rows {first} and "
                     f"{second}); pass on_duplicate=\"sum\" to add the values given for a cell, or "
                     f"on_duplicate=\"last\" to keep the last one")


def write_cells(path, shape, coordinates, values, chunks=None, cell_size=4, on_duplicate="error"):
    """Writes a cube of ``shape`` holding the cells at ``coordinates`` (an
    (n, ndim) integer array) with ``values`` (n integers or bools that fit
    cell_size bytes: 0 to 255, 65535 or 2**24 - 1 for 1 to 3 bytes, any
    int32 for 4; for wider cells V{cell_size} values or an (n, cell_size)
    uint8 array). A value that does not fit raises InputError naming its row,
    its cell and itself. Zero cells are not stored. ``chunks`` as for
    write().

    A cell given on more than one row is resolved by ``on_duplicate``, as
    ``holap build --on-duplicate`` does: "error" (the default) raises
    InputError naming the cell and its first two rows; "sum" writes the sum
    of its values, which must fit the cell (cells of 1 to 4 bytes only);
    "last" writes the value of its last row."""
    if on_duplicate not in _DUPLICATE_POLICIES:
        raise InputError(f"on_duplicate is {on_duplicate!r}; it must be \"error\", \"sum\" or \"last\"")
    path = file_path(path)
    shape = _shape_of(shape)
    cell_size = integer(cell_size, "cell_size")
    if cell_size < 1:
        raise InputError(f"cell_size is {cell_size}; it must be at least 1")
    if on_duplicate == "sum" and cell_size > 4:
        raise InputError(f"cells of {cell_size} bytes are not numbers: on_duplicate=\"sum\" needs cells of 1 to 4 bytes")
    chunks = _chunks_for(chunks, shape, cell_size)
    _holap.check_shape(list(shape), chunks, cell_size)
    points = np.asarray(coordinates)
    if points.size == 0:
        points = points.reshape(0, len(shape))
    integer_array(points, "coordinates")
    if points.ndim != 2 or points.shape[1] != len(shape):
        raise CoordinateError(f"coordinates must be an (n, {len(shape)}) array, not of shape {points.shape}")
    values = np.asarray(values)
    # The coordinates are checked inside the cube and the values to fit as
    # they are read; what is refused is named here, in the order checked.
    given = values
    values = _cell_values(values, points, cell_size, False) if cell_size <= 4 else _raw_values(values, cell_size)
    if len(values) != len(points):
        raise InputError(f"{len(values)} values given for {len(points)} coordinates")
    if len(points) == 0:
        points = points.astype(np.int64)
        values = values.astype(np.int64) if cell_size <= 4 else values
    # The rows go to the writer in the order the file holds the cells, sorted
    # only when they do not come so, a range of keys at a time: what is held
    # at once stays within the budget however many rows there are. A cell's
    # rows all fall in one range.
    memory = _WRITE_CELLS_MEMORY or _holap.BUILD_MEMORY
    rows_per_pass = builtins_max(1, memory // _BYTES_PER_ROW)
    refused = _holap.write_cells(path, list(shape), chunks, cell_size, points, values, on_duplicate, rows_per_pass)
    if refused is None:
        return
    _refuse_beyond_int32(points, shape)
    _check_inside(points, shape)
    if cell_size <= 4:
        _cell_values(given, points, cell_size)
    if refused[0] == "duplicate":
        _refuse_duplicate(points, refused[1], refused[2])
    assert refused[0] == "sum", refused  # the coordinates and values are refused above
    raise InputError(f"the sum for cell {_cell_text(points[refused[1]])} reaches {refused[2]}, "
                     f"which does not fit {_cell_words(cell_size)}")


def __getattr__(name):
    # holap.dask is imported on first use, so that importing holap does not
    # import Dask.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module 'holap' has no attribute {name!r}")
