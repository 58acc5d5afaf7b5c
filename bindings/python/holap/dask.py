"""holap cubes as dask arrays, for work spread over many processes or machines.

    import holap.dask
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster):
        array = holap.dask.from_holap("/shared/cubes/sales.holap")
        print(array.sum().compute(), array[0:100, :, 3].compute())

Each block of the array is a group of whole chunks of the cube. The graph
holds only the file's absolute path, shape and identity: the worker that
computes a block opens the file itself and reads the block's chunks, so the
file must lie at the same path on every worker (shared storage on a real
cluster).

A graph is of one version of the file: the identity that holap took when it
opened the file to make the graph (device, inode, size, modification and
change times). A task whose file is no longer that version, because the
cube was replaced (by rename, as holap.write and holap build do) or
rewritten in place since, fails with holap.FileError "PATH changed while it
was being read" rather than read another version, or another shape; make
the graph again to read the new file.

Aggregates need not read any block into numpy: ``holap.dask.sum(path)``
(and ``count``, ``min``, ``max``, ``stats``) is a graph of one holap box
aggregate per block, each computed on a worker over the block's chunks, and
one task that combines them; compute it as any dask.delayed value:

        total = holap.dask.sum("/shared/cubes/sales.holap").compute()

Each process keeps the cubes that it opened here open for its later tasks
and graphs (open_cube(), at most OPEN_CUBES of them), by path and identity;
a file that changed is opened again, and a cube whose read failed on its
file is forgotten.
"""

import builtins
import collections
import math
import os
import threading

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

import holap
from holap._indexing import box_ranges, file_path, integer

# This module's sum, min and max are Dask aggregates; Python's are named
# builtins.sum, builtins.min and builtins.max throughout.

# Cubes that one process keeps open for the tasks that read them.
OPEN_CUBES = 8

_open_cubes = collections.OrderedDict()  # (path, file identity) -> holap.Cube
_open_cubes_lock = threading.Lock()


def _identity(path):
    """The identity of the file at ``path`` now, as holap takes it at an open."""
    status = os.stat(path)
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)


def file_identity(cube):
    """The identity of the file that holap.Cube ``cube`` opened, taken before
    the open read its first byte: (st_dev, st_ino, st_size, st_mtime_ns,
    st_ctime_ns)."""
    return tuple(cube._cube.identity)


def _changed(path):
    return holap.FileError(f"{path} changed while it was being read", None, path)


def open_cube(path, identity=None):
    """The cube at ``path`` opened in this process, shared with the other
    tasks of the process that read it: opening costs a pass over the file's
    data pages, more than many a block's read. The cube is not to be closed
    by the caller; it closes when the process forgets it.

    Without ``identity``, the file at ``path`` now: a kept cube whose file
    has changed since is not it. With ``identity`` (file_identity() of a cube
    of the file), that version of the file: a kept cube of it, or the file
    at ``path`` opened now if it still is that version; otherwise
    holap.FileError "PATH changed while it was being read"."""
    pinned = identity is not None
    if pinned:
        identity = tuple(identity)
    else:
        try:
            identity = _identity(path)
        except OSError:
            return holap.open(path)  # which says, as holap does, what is wrong with it
    key = (path, identity)
    with _open_cubes_lock:
        cube = _open_cubes.get(key)
        if cube is not None and not cube.closed:
            _open_cubes.move_to_end(key)
            return cube
    cube = holap.open(path)
    if file_identity(cube) != identity:
        if pinned:
            cube.close()
            raise _changed(path)
        return cube  # changed while it was opened: good for this task only
    with _open_cubes_lock:
        # Forgotten, not closed: a task of another thread may still be
        # reading it, and the last reference closes it.
        for known in [known for known in _open_cubes if known[0] == path]:
            del _open_cubes[known]
        _open_cubes[key] = cube
        while len(_open_cubes) > OPEN_CUBES:
            _open_cubes.popitem(last=False)
    return cube


def _forget(cube):
    """Drops ``cube`` from the kept cubes, so that no later task reads it."""
    with _open_cubes_lock:
        for key in [key for key, kept in _open_cubes.items() if kept is cube]:
            del _open_cubes[key]


def _read_pinned(path, identity, read):
    """read(cube) of the cube at ``path`` of ``identity`` (open_cube()); a
    cube whose read fails on its file (it changed, or faulted) is forgotten."""
    cube = open_cube(path, identity)
    try:
        return read(cube)
    except holap.FileError:
        _forget(cube)
        raise


# Blocks aim at this many bytes of cells.
BLOCK_BYTES = 16 << 20


class CubeFile:
    """What a Dask task holds of a cube: its path, shape, dtype, file
    identity (file_identity(); None: whatever file is at the path) and the
    number of the measure read (None: the cells as the cube's dtype).
    Reading a part opens the file in the process that reads it, and fails
    with holap.FileError "PATH changed while it was being read" when it is
    not of that identity."""

    def __init__(self, path, shape, dtype, identity=None, measure=None):
        self.path = path
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.identity = None if identity is None else tuple(identity)
        self.measure = measure

    @property
    def ndim(self):
        return len(self.shape)

    def __getitem__(self, key):
        # One thread: Dask already runs a task per worker thread.
        return _read_pinned(self.path, self.identity, lambda cube: self._cells(cube, key))

    def _cells(self, cube, key):
        cells = cube._read(key, 1)
        return cells if self.measure is None else cube._measure_array(np.asarray(cells), self.measure)

    def totals(self, low, high):
        """(count, sum, min, max) of the stored non-zero cells in the box
        low..high (both ends included), by one thread."""
        return _read_pinned(self.path, self.identity,
                            lambda cube: cube._aggregate(tuple(zip(low, high)), None, 1))


def block_shape(shape, chunks, item_size, block_bytes=BLOCK_BYTES):
    """The default block: whole chunks, grown along the last dimension first
    (to its full size), then the one before, while it stays within
    ``block_bytes``; at least one chunk."""
    target = builtins.max(1, block_bytes // item_size)
    block = list(chunks)
    for d in reversed(range(len(shape))):
        others = math.prod(block[:d] + block[d + 1:])
        along = math.ceil(shape[d] / chunks[d])
        multiple = builtins.max(1, builtins.min(along, target // (others * chunks[d])))
        block[d] = builtins.min(shape[d], multiple * chunks[d])
        if multiple < along:
            break
    return tuple(block)


def _blocks_for(blocks, shape, chunks, item_size):
    if blocks is None:
        return block_shape(shape, chunks, item_size)
    try:
        blocks = tuple(blocks)
    except TypeError:
        raise holap.ArgumentTypeError(f"blocks: {blocks!r} is not a sequence of extents") from None
    blocks = tuple(integer(extent, f"blocks: dimension {d}") for d, extent in enumerate(blocks))
    if len(blocks) != len(shape) or builtins.min(blocks, default=1) < 1:
        raise holap.InputError(f"blocks must give one extent of at least 1 for each of the {len(shape)} dimensions")
    # Rounded up to whole chunks, so that no chunk is read by two tasks.
    return tuple(builtins.min(size, math.ceil(extent / chunk) * chunk)
                 for extent, chunk, size in zip(blocks, chunks, shape))


def from_holap(path, blocks=None, name=None, measure=None):
    """The cube file at ``path`` as a dask.array of its dtype, or with
    ``measure`` (a measure's name) of that measure's values as
    Cube.to_xarray() gives them (a decimal as float64).

    ``blocks``: the extents of a block in cells, rounded up to whole chunks;
    by default about BLOCK_BYTES (16 MiB) of cells each (block_shape()).
    ``name``: the array's name in Dask's graphs; by default one made from
    the file's path, identity, size and time of change, so that the same
    unchanged file gives the same name. The path is made absolute here;
    workers on other machines need the file at that same path."""
    path = os.path.abspath(file_path(path))
    return array_of(path, open_cube(path), blocks, name, measure)


def array_of(path, cube, blocks=None, name=None, measure=None):
    """The version of the file that holap.Cube ``cube`` opened, which lies
    at the absolute ``path``, as from_holap() gives it: its tasks fail with
    holap.FileError "PATH changed while it was being read" once the file at
    ``path`` is another one."""
    shape, chunks, dtype, identity = cube.shape, cube.chunks, cube.dtype, file_identity(cube)
    blocks = _blocks_for(blocks, shape, chunks, dtype.itemsize)
    index = None if measure is None else cube._names.measure(measure)
    if index is not None:
        dtype = cube._measure_array(np.zeros(0, cube.dtype), index).dtype
    if name is None:
        name = "holap-" + tokenize(path, identity, blocks, index)
    # The file's name travels inside every task (inline_array): no task of its
    # own whose result the workers would first have to fetch from each other.
    return da.from_array(CubeFile(path, shape, dtype, identity, index), chunks=blocks, name=name, lock=False,
                         asarray=True, fancy=False, inline_array=True, meta=np.empty((0,) * len(shape), dtype))


# ---- aggregates, one holap box query per block ----


def _block_totals(file, low, high):
    """(count, sum, min, max) of the stored non-zero cells of the CubeFile
    ``file`` in the box low..high (both ends included), by one thread."""
    count, total, least, greatest = file.totals(low, high)
    return int(count), int(total), int(least), int(greatest)


_INT64 = np.iinfo(np.int64)


def _combined(parts, figure):
    """The blocks' totals as Cube.stats() gives them (``figure`` None), or
    one of its figures."""
    stored = [part for part in parts if part[0]]
    total = builtins.sum(part[1] for part in parts)
    if not _INT64.min <= total <= _INT64.max:
        raise holap.Error("the sum of the box does not fit in 64 bits")
    figures = {
        "count": builtins.sum(part[0] for part in parts),
        "sum": total,
        "min": builtins.min(part[2] for part in stored) if stored else None,
        "max": builtins.max(part[3] for part in stored) if stored else None,
    }
    return figures if figure is None else figures[figure]


def _block_boxes(shape, blocks, ranges):
    """The inclusive (low, high) of each block of the grid of ``blocks``
    that meets the half-open ``ranges``, clipped to them."""
    spans = []
    for (begin, end), extent in zip(ranges, blocks):
        spans.append([(builtins.max(begin, start), builtins.min(end, start + extent) - 1)
                      for start in range(begin - begin % extent, end, extent)])
    boxes = [((), ())]
    for span in spans:
        boxes = [(low + (lo,), high + (hi,)) for low, high in boxes for lo, hi in span]
    return boxes


def _stored_block_boxes(cube, blocks, ranges):
    """The boxes of _block_boxes() that hold a stored chunk, in the same
    order: the blocks that hold none add nothing to an aggregate, and a
    cube of few stored chunks in a vast grid makes a graph of few tasks."""
    held = cube._stored_blocks(ranges, blocks)
    if held is None:
        return _block_boxes(cube.shape, blocks, ranges)
    return [(tuple(builtins.max(begin, int(b) * extent) for b, extent, (begin, _) in zip(block, blocks, ranges)),
             tuple(builtins.min(end, (int(b) + 1) * extent) - 1 for b, extent, (_, end) in zip(block, blocks, ranges)))
            for block in held]


# ---- aggregates by name, one typed measure read per block ----


def _kept(cube, picks):
    return [np.arange(size, dtype=np.int64) if p is None else p for p, size in zip(picks, cube.shape)]


def _named_block(path, identity, index, picks, grouped, low, high):
    """The figures of measure ``index`` over the block low..high of the
    selection ``picks``, laid out over the whole selection's groups (0
    counts where the block has none); integer figures as Python ints, so
    that the blocks add up exactly. Of the file's version ``identity``."""
    return _read_pinned(path, identity, lambda cube: _named_block_of(cube, index, picks, grouped, low, high))


def _named_block_of(cube, index, picks, grouped, low, high):
    kept = _kept(cube, picks)
    inside = [c[(c >= lo) & (c <= hi)] for c, lo, hi in zip(kept, low, high)]
    figures = cube._figures(index, inside, grouped or [], 1)
    shape = [len(kept[d]) for d in grouped or []]
    at = np.ix_(*[np.searchsorted(kept[d], inside[d]) for d in grouped]) if grouped else ()
    out = []
    for number, values in enumerate(figures):
        whole = np.zeros(shape, np.float64 if values.dtype.kind == "f" else object)
        if whole.dtype == object:
            whole[...] = 0
        whole[at] = values
        out.append(whole.astype(np.int64) if number == 0 else whole)
    return out


def _narrowed(values):
    """Python ints as int64 when they all fit, as the cube's figures come."""
    if values.dtype != object or not all(_INT64.min <= int(v) <= _INT64.max for v in values.reshape(-1)):
        return values
    return values.astype(np.int64)


def _named_combined(parts, path, identity, index, picks, grouped, labels, figure):
    cube = open_cube(path, identity)
    if not parts:  # nothing selected: every group empty
        kept = _kept(cube, picks)
        empty = [np.zeros(0, np.int64)] * len(picks)
        zeros = cube._figures(index, empty, grouped or [], 1)
        parts = [[np.zeros([len(kept[d]) for d in grouped or []], values.dtype) for values in zeros]]
    count, total, least, greatest = parts[0]
    for part_count, part_total, part_least, part_greatest in parts[1:]:
        stored, before = part_count > 0, count > 0
        total = total + part_total
        least = np.where(stored & (~before | (part_least < least)), part_least, least)
        greatest = np.where(stored & (~before | (part_greatest > greatest)), part_greatest, greatest)
        count = count + part_count
    figures = {"count": count, "sum": _narrowed(np.asarray(total)), "min": _narrowed(np.asarray(least)),
               "max": _narrowed(np.asarray(greatest))}
    return cube._finish(figure, figures, index, picks, grouped, labels)


def _named_aggregate(path, box, blocks, name, figure, measure, by, where, labels):
    path = os.path.abspath(file_path(path))
    cube = open_cube(path)
    identity = file_identity(cube)
    index, picks, grouped, labels = cube._plan(measure, by, where, labels, box, None)
    kept = _kept(cube, picks)
    blocks = _blocks_for(blocks, cube.shape, cube.chunks, cube.dtype.itemsize)
    parts = []
    if all(len(c) for c in kept):
        ranges = [(int(c[0]), int(c[-1]) + 1) for c in kept]
        parts = [(low, high) for low, high in _stored_block_boxes(cube, blocks, ranges)
                 if all(((c >= lo) & (c <= hi)).any() for c, lo, hi in zip(kept, low, high))]
    if name is None:
        name = "holap-" + (figure or "stats") + "-" + tokenize(path, identity, index,
                                                                [None if p is None else p.tolist() for p in picks],
                                                                grouped, labels, blocks)
    graph = {(name + "-block", i): (_named_block, path, identity, index, picks, grouped, low, high)
             for i, (low, high) in enumerate(parts)}
    graph[name] = (_named_combined, [(name + "-block", i) for i in range(len(parts))], path, identity, index, picks,
                   grouped, labels, figure or "stats")
    return Delayed(name, HighLevelGraph.from_collections(name, graph, dependencies=()))


def _aggregate(path, box, blocks, name, figure, measure=None, by=None, where=None, labels=None):
    path = os.path.abspath(file_path(path))
    cube = open_cube(path)
    if cube._names_stored or any(argument is not None for argument in (measure, by, where, labels)):
        return _named_aggregate(path, box, blocks, name, figure, measure, by, where, labels)
    shape, chunks, cell_size, item_size = cube.shape, cube.chunks, cube.cell_size, cube.dtype.itemsize
    if cell_size > 4:
        raise holap.Error(f"cells of {cell_size} bytes are not numbers: aggregates take cells of 1 to 4 bytes")
    ranges = box_ranges(box, shape)
    blocks = _blocks_for(blocks, shape, chunks, item_size)
    file = CubeFile(path, shape, cube.dtype, file_identity(cube))
    if name is None:
        name = "holap-" + (figure or "stats") + "-" + tokenize(path, file.identity, ranges, blocks)
    parts = [] if any(begin == end for begin, end in ranges) else _stored_block_boxes(cube, blocks, ranges)
    graph = {(name + "-block", i): (_block_totals, file, low, high) for i, (low, high) in enumerate(parts)}
    graph[name] = (_combined, [(name + "-block", i) for i in range(len(parts))], figure)
    return Delayed(name, HighLevelGraph.from_collections(name, graph, dependencies=()))


def stats(path, box=None, blocks=None, name=None, *, measure=None, by=None, where=None, labels=None):
    """count, sum, min and max of the stored non-zero cells of ``box`` of the
    cube file at ``path``, as Cube.stats() gives them (a dict of ints, min
    and max None when no cell is stored), as a dask.delayed value.

    The graph holds one task per block (``blocks`` as for from_holap()) that
    meets the box and holds a stored chunk of it (the file's map of entry
    starts tells which, however vast the grid): a holap box aggregate over
    the block's part of the box,
    computed by one thread in the worker that runs it, without reading the
    block into memory; and one task that combines them. ``box`` as for
    Cube.sum(); ``name`` as for from_holap().

    By name: ``measure``, ``by`` and ``where`` (and ``labels``) as
    Cube.stats() takes them, with the same answer (a pandas DataFrame or
    Series by labels); each block's task is a typed measure read of the
    block's part of the selection, laid out over the selection's groups,
    and the last task adds them up exactly. A cube whose file holds a
    schema is always read so."""
    return _aggregate(path, box, blocks, name, None, measure, by, where, labels)


def sum(path, box=None, blocks=None, name=None, *, measure=None, by=None, where=None, labels=None):
    """The sum of the stored cells of ``box``, as Cube.sum() gives it, as a
    dask.delayed value; see stats()."""
    return _aggregate(path, box, blocks, name, "sum", measure, by, where, labels)


def count(path, box=None, blocks=None, name=None, *, measure=None, by=None, where=None, labels=None):
    """The number of stored non-zero cells of ``box``; see sum()."""
    return _aggregate(path, box, blocks, name, "count", measure, by, where, labels)


def min(path, box=None, blocks=None, name=None, *, measure=None, by=None, where=None, labels=None):
    """The least stored non-zero cell of ``box``, None when there is none;
    see sum()."""
    return _aggregate(path, box, blocks, name, "min", measure, by, where, labels)


def mean(path, box=None, blocks=None, name=None, *, measure=None, by=None, where=None, labels=None):
    """The mean of a measure over the stored cells, as Cube.mean() gives
    it, as a dask.delayed value; see stats()."""
    return _named_aggregate(path, box, blocks, name, "mean", measure, by, where, labels)


def max(path, box=None, blocks=None, name=None, *, measure=None, by=None, where=None, labels=None):
    """The greatest stored non-zero cell of ``box``; see min()."""
    return _aggregate(path, box, blocks, name, "max", measure, by, where, labels)
