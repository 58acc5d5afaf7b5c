"""holap: OLAP cubes in ".holap" files, read into and written from numpy.

    import holap
    with holap.open("sales.holap") as cube:
        block = cube[10:20, :, -1]        # a dense numpy array
        total = cube.sum(box=((0, 9), slice(None), slice(None)))
        per_day = cube.sum(by=0)          # one sum per coordinate of dimension 0

    holap.write("copy.holap", block)      # atomic: the file appears complete or not at all

Cells read as numbers least significant byte first: 1- and 2-byte cells as
uint8 and uint16, 3-byte cells as uint32, 4-byte cells as int32; wider cells
are raw bytes (numpy's ``V{n}``). A cell that is not stored reads as zero.

Errors are exceptions: ``holap.Error``, with ``FileError`` (an OSError) for
files and ``CoordinateError`` (a ValueError and IndexError) for coordinates
and boxes, ``InputError`` (a ValueError) for other arguments.
"""

import os

import numpy as np

from ._errors import CoordinateError, Error, FileError, InputError
from . import _holap
from ._indexing import box_ranges, by_dimensions, index_ranges

__all__ = ["Cube", "CoordinateError", "Error", "FileError", "InputError", "default_chunks", "dtype_of",
           "open", "write", "write_cells"]

# The default chunk aims at this many bytes of cells (the library's rule,
# holapDefaultChunks, which default_chunks() follows).
CHUNK_BYTES = 16 * 1024

# Reads of at least this many bytes share their chunks among threads.
_THREADED_READ_BYTES = 8 << 20

_INTEGER_DTYPES = {1: np.dtype("<u1"), 2: np.dtype("<u2"), 3: np.dtype("<u4"), 4: np.dtype("<i4")}
_CELL_SIZES = {np.dtype("<u1"): 1, np.dtype("<u2"): 2, np.dtype("<u4"): 3, np.dtype("<i4"): 4}


def dtype_of(cell_size):
    """The numpy dtype of cells of ``cell_size`` bytes."""
    return _INTEGER_DTYPES.get(cell_size) or np.dtype(f"V{cell_size}")


def _cells_as_values(raw, cell_size):
    """(n, cell_size) little-endian bytes as n values of dtype_of(cell_size)."""
    if cell_size == 3:
        raw = np.concatenate([raw, np.zeros((len(raw), 1), np.uint8)], axis=1)
    return np.ascontiguousarray(raw).view(dtype_of(cell_size)).reshape(len(raw))


# At most this many threads share a read.
_MOST_READ_THREADS = 8


def _threads_for_read(nbytes):
    return min(os.cpu_count() or 1, _MOST_READ_THREADS) if nbytes >= _THREADED_READ_BYTES else 1


class Cube:
    """An open cube file. Use it as a context manager, or call close().

    Attributes: ``path``, ``shape``, ``chunks`` (the chunk extents), ``ndim``,
    ``cell_size`` (bytes per cell) and ``dtype``.

    Indexing (``cube[...]``) takes integers, slices with a step of 1 and one
    ellipsis, numpy-style (negative values count from the end), and returns
    a dense numpy array with zeros where nothing is stored.

    A ``box`` (of the aggregates and of cells()) is a tuple with one entry per
    dimension: a slice, which is half-open and clipped as in indexing; a
    ``(lo, hi)`` pair, which includes both ends as the holap tool's
    ``--box lo:hi`` does and must lie inside the cube; or an integer, which
    picks one coordinate. None is the whole cube.

    The file is mapped into memory. When another process truncates it or
    rewrites it while it is open, the read that finds out, and every later
    read of this Cube, raises FileError "FILE changed while it was being
    read" (never a crash, never cells of the new file mixed with the old);
    open the file again to read what it holds now. A file replaced by
    renaming another over it keeps being read as it was opened.
    """

    def __init__(self, path):
        self.path = os.fspath(path)
        self._cube = _holap._Cube(self.path)
        self.shape = self._cube.shape
        self.chunks = self._cube.chunks
        self.ndim = len(self.shape)
        self.cell_size = self._cube.cell_size
        self.dtype = dtype_of(self.cell_size)

    def close(self):
        """Closes the file; closing again does nothing."""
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
        """The header, page index and summary of the file: the dict that
        ``holap info --json`` prints."""
        return self._cube.info()

    def __getitem__(self, key):
        return self._read(key, None)

    def _read(self, key, threads):
        """cube[key] read by `threads` threads (None: by its size)."""
        ranges, kept = index_ranges(key, self.shape)
        extents = [end - begin for begin, end in ranges]
        # Every cell is written by the read: np.empty's memory comes without
        # the page faults of np.zeros's fresh zeroed pages.
        out = np.empty(extents, self.dtype)
        if out.size:
            self._cube.read_into([begin for begin, _ in ranges], [end - 1 for _, end in ranges], out,
                                 threads or _threads_for_read(out.nbytes))
        result = out.reshape([extents[d] for d in kept])
        return result if kept else result[()]

    def get(self, coordinates):
        """The cells at ``coordinates``, an (n, ndim) integer array (or one
        point of ndim integers), through the batch path: an (n,) array of the
        cube's dtype (or one value). Coordinates are cube coordinates, 0 to
        size - 1; a CoordinateError names the first one outside."""
        points = np.asarray(coordinates)
        one = points.ndim == 1
        if one:
            points = points.reshape(1, -1)
        if points.size and (points.dtype.kind not in "iu"):
            raise CoordinateError(f"coordinates must be integers, not {points.dtype}")
        if points.ndim != 2 or points.shape[1] != self.ndim:
            raise CoordinateError(f"coordinates must be an (n, {self.ndim}) array, not of shape {np.shape(coordinates)}")
        points = _as_int32_coordinates(points, self.shape)
        out = np.zeros(len(points), self.dtype)
        self._cube.get_cells(points, out)
        return out[0] if one else out

    def _aggregate(self, box, by, threads):
        """(count, sum, min, max) arrays shaped by the groups."""
        ranges = box_ranges(box, self.shape)
        dimensions = by_dimensions(by, self.ndim)
        groups = [ranges[d][1] - ranges[d][0] for d in dimensions or []]
        threads = int(threads)
        if threads < 0:
            raise InputError("threads must be 0 (chosen by holap) or more")
        if any(begin == end for begin, end in ranges):
            return tuple(np.zeros(groups, np.int64) for _ in range(4))
        totals = self._cube.aggregate([begin for begin, _ in ranges], [end - 1 for _, end in ranges],
                                      dimensions or [], threads)
        return tuple(array.reshape(groups) for array in totals)

    @staticmethod
    def _result(array, count, by, none_when_empty=False):
        """The groups' array with ``by``, else the one value (None for an
        extremum of a box without a stored non-zero cell)."""
        if by is not None:
            return array
        if none_when_empty and count[()] == 0:
            return None
        return int(array[()])

    def sum(self, box=None, by=None, threads=0):
        """The sum of the stored cells in ``box`` (see the class for boxes):
        an int; with ``by`` (a dimension or a tuple of them) an int64 array
        over the box's coordinates along those dimensions, in that order
        (entry i along dimension d is coordinate lo_d + i). ``threads``: 0
        lets holap choose, n uses at most n threads. Cells of more than 4
        bytes are not numbers and raise Error."""
        count, total, _, _ = self._aggregate(box, by, threads)
        return self._result(total, count, by)

    def count(self, box=None, by=None, threads=0):
        """The number of stored non-zero cells in ``box``; as sum()."""
        count, _, _, _ = self._aggregate(box, by, threads)
        return self._result(count, count, by)

    def min(self, box=None, by=None, threads=0):
        """The least stored non-zero cell in ``box``, None when there is none;
        with ``by`` an int64 array, 0 for a group without one (stats() tells
        them apart by its count). As sum() otherwise."""
        count, _, least, _ = self._aggregate(box, by, threads)
        return self._result(least, count, by, none_when_empty=True)

    def max(self, box=None, by=None, threads=0):
        """The greatest stored non-zero cell in ``box``; as min()."""
        count, _, _, greatest = self._aggregate(box, by, threads)
        return self._result(greatest, count, by, none_when_empty=True)

    def stats(self, box=None, by=None, threads=0):
        """count, sum, min and max of ``box`` at once, as a dict: of ints
        (min and max None for a box without a stored non-zero cell), or with
        ``by`` of arrays, as the single aggregates give them."""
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
        return coordinates, _cells_as_values(raw, self.cell_size)

    def to_dask(self, blocks=None):
        """This cube as a dask.array; see holap.dask.from_holap."""
        from . import dask as holap_dask

        return holap_dask.from_holap(self.path, blocks)


def open(path):
    """Opens the cube file at ``path`` (read-only) as a Cube."""
    return Cube(path)


def default_chunks(shape, cell_size):
    """The chunk extents that write() and write_cells() choose, and the holap
    tool's build when it is given no --chunks: about CHUNK_BYTES (16 KiB) of
    cells per chunk, the extents as even as the shape allows. Dimensions are
    taken from the shortest up; each gets the n-th root of the cells still to
    place among the n dimensions left, rounded, or its whole size when it is
    shorter. The rule is the library's (holapDefaultChunks)."""
    shape = _shape_of(shape)
    cell_size = int(cell_size)
    if not 1 <= cell_size <= _INT32.max:
        raise InputError(f"invalid cube shape: cellSize is {cell_size}; it must be 1 to {1 << 26}")
    return _holap.default_chunks(list(shape), cell_size)


_INT32 = np.iinfo(np.int32)


def _as_int32_coordinates(points, shape):
    """Integer coordinates as a C-contiguous int32 array; a value beyond 32
    bits is out of range of every cube."""
    if points.size and (points.min() < _INT32.min or points.max() > _INT32.max):
        row, d = np.argwhere((points < _INT32.min) | (points > _INT32.max))[0]
        raise CoordinateError(f"query {row}: coordinate {points[row, d]} of dimension {d} is outside "
                              f"0 to {shape[d] - 1}")
    return np.ascontiguousarray(points, dtype=np.int32)


def _shape_of(shape):
    shape = tuple(shape)
    for d, size in enumerate(shape):
        size = int(size)
        if not 1 <= size <= _INT32.max:
            raise InputError(f"dimension {d} has size {size}; sizes must be 1 to {_INT32.max}")
    return tuple(int(size) for size in shape)


def _chunks_for(chunks, shape, cell_size):
    if chunks is None:
        return list(default_chunks(shape, cell_size))
    chunks = [int(extent) for extent in chunks]
    if len(chunks) != len(shape):
        raise InputError(f"chunks gives {len(chunks)} extents for a cube of {len(shape)} dimensions")
    for d, extent in enumerate(chunks):
        if not 1 <= extent <= _INT32.max:
            raise InputError(f"dimension {d} has chunk extent {extent}; extents must be 1 to {_INT32.max}")
    return chunks


def _cell_size_of(dtype):
    if dtype.kind == "V" and dtype.fields is None:
        return dtype.itemsize
    cell_size = _CELL_SIZES.get(dtype.newbyteorder("<") if dtype.byteorder == ">" else dtype)
    if cell_size is None:
        raise InputError(f"arrays of {dtype} cannot be written: use uint8, uint16, uint32 (3-byte cells, "
                         f"values below 2**24), int32 or V{{n}} (n-byte cells)")
    return cell_size


def write(path, array, chunks=None):
    """Writes the dense array ``array`` as a cube file at ``path``, replacing
    any file there; its dtype gives the cell size (uint8: 1 byte, uint16: 2,
    uint32: 3, whose values must be below 2**24, int32: 4, V{n}: n). Zero
    cells are not stored. ``chunks``: the chunk extents, default_chunks()
    when None. The file appears only complete."""
    array = np.asarray(array)
    if array.ndim == 0:
        raise InputError("a cube needs at least one dimension")
    cell_size = _cell_size_of(array.dtype)
    shape = _shape_of(array.shape)
    data = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<") if array.dtype.kind != "V" else None)
    _holap.write_dense(os.fspath(path), list(shape), _chunks_for(chunks, shape, cell_size), cell_size, data)


def _value_bytes(values, count, cell_size):
    """The values as (count, cell_size) little-endian bytes."""
    values = np.asarray(values)
    if values.ndim == 2 and values.dtype == np.uint8 and values.shape[1] == cell_size:
        raw = values
    elif cell_size > 4:
        if values.dtype.kind not in "VS" or values.dtype.itemsize != cell_size:
            raise InputError(f"values of {cell_size}-byte cells must be V{cell_size} or an (n, {cell_size}) "
                             f"uint8 array, not {values.dtype}")
        raw = np.ascontiguousarray(values.reshape(-1)).view(np.uint8).reshape(-1, cell_size)
    else:
        values = values.reshape(-1)
        if values.size and values.dtype.kind not in "iu":
            raise InputError(f"values of {cell_size}-byte cells must be integers, not {values.dtype}")
        low, high = (-(1 << 31), (1 << 31) - 1) if cell_size == 4 else (0, (1 << (8 * cell_size)) - 1)
        if values.size:
            outside = np.flatnonzero((values < low) | (values > high))
            if outside.size:
                i = outside[0]
                raise InputError(f"cell {i}: the value {values[i]} does not fit a cell of {cell_size} bytes "
                                 f"({low} to {high})")
        wide = values.astype("<i8")
        raw = wide.view(np.uint8).reshape(-1, 8)[:, :cell_size]
    if len(raw) != count:
        raise InputError(f"{len(raw)} values given for {count} coordinates")
    return np.ascontiguousarray(raw)


def write_cells(path, shape, coordinates, values, chunks=None, cell_size=4):
    """Writes a cube of ``shape`` holding the cells at ``coordinates`` (an
    (n, ndim) integer array) with ``values`` (n numbers that fit cell_size
    bytes: 0 to 255, 65535 or 2**24 - 1 for 1 to 3 bytes, any int32 for 4;
    for wider cells V{cell_size} values or an (n, cell_size) uint8 array).
    A cell given twice keeps its last value; zero cells are not stored.
    ``chunks`` as for write()."""
    shape = _shape_of(shape)
    cell_size = int(cell_size)
    if cell_size < 1:
        raise InputError(f"cell_size is {cell_size}; it must be at least 1")
    points = np.asarray(coordinates)
    if points.size == 0:
        points = points.reshape(0, len(shape))
    if points.size and points.dtype.kind not in "iu":
        raise CoordinateError(f"coordinates must be integers, not {points.dtype}")
    if points.ndim != 2 or points.shape[1] != len(shape):
        raise CoordinateError(f"coordinates must be an (n, {len(shape)}) array, not of shape {points.shape}")
    points = _as_int32_coordinates(points, shape)
    raw = _value_bytes(values, len(points), cell_size)
    _holap.write_cells(os.fspath(path), list(shape), _chunks_for(chunks, shape, cell_size), cell_size, points, raw)


def __getattr__(name):
    # holap.dask is imported on first use, so that importing holap does not
    # import Dask.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module 'holap' has no attribute {name!r}")
