"""holap cubes as dask arrays, for work spread over many processes or machines.

    import holap.dask
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster):
        array = holap.dask.from_holap("/shared/cubes/sales.holap")
        print(array.sum().compute(), array[0:100, :, 3].compute())

Each block of the array is a group of whole chunks of the cube. The graph
holds only the file's name and shape: the worker that computes a block opens
the file itself and reads the block's chunks, so the file must lie at the
same path on every worker (shared storage on a real cluster).
"""

import math
import os

import dask.array as da
import numpy as np
from dask.base import tokenize

import holap

# Blocks aim at this many bytes of cells.
BLOCK_BYTES = 16 << 20


class CubeFile:
    """What a Dask task holds of a cube: its path, shape and dtype. Reading
    a part opens the file in the process that reads it."""

    def __init__(self, path, shape, dtype):
        self.path = path
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)

    @property
    def ndim(self):
        return len(self.shape)

    def __getitem__(self, key):
        # One thread: Dask already runs a task per worker thread.
        with holap.open(self.path) as cube:
            return cube._read(key, 1)


def block_shape(shape, chunks, item_size, block_bytes=BLOCK_BYTES):
    """The default block: whole chunks, grown along the last dimension first
    (to its full size), then the one before, while it stays within
    ``block_bytes``; at least one chunk."""
    target = max(1, block_bytes // item_size)
    block = list(chunks)
    for d in reversed(range(len(shape))):
        others = math.prod(block[:d] + block[d + 1:])
        along = math.ceil(shape[d] / chunks[d])
        multiple = max(1, min(along, target // (others * chunks[d])))
        block[d] = min(shape[d], multiple * chunks[d])
        if multiple < along:
            break
    return tuple(block)


def _blocks_for(blocks, shape, chunks, item_size):
    if blocks is None:
        return block_shape(shape, chunks, item_size)
    blocks = tuple(int(extent) for extent in blocks)
    if len(blocks) != len(shape) or min(blocks, default=1) < 1:
        raise holap.InputError(f"blocks must give one extent of at least 1 for each of the {len(shape)} dimensions")
    # Rounded up to whole chunks, so that no chunk is read by two tasks.
    return tuple(min(size, math.ceil(extent / chunk) * chunk)
                 for extent, chunk, size in zip(blocks, chunks, shape))


def from_holap(path, blocks=None, name=None):
    """The cube file at ``path`` as a dask.array of its dtype.

    ``blocks``: the extents of a block in cells, rounded up to whole chunks;
    by default about BLOCK_BYTES (16 MiB) of cells each (block_shape()).
    ``name``: the array's name in Dask's graphs; by default one made from
    the file's path, identity, size and time of change, so that the same
    unchanged file gives the same name. The path is made absolute here;
    workers on other machines need the file at that same path."""
    path = os.path.abspath(os.fspath(path))
    with holap.open(path) as cube:
        shape, chunks, dtype = cube.shape, cube.chunks, cube.dtype
    blocks = _blocks_for(blocks, shape, chunks, dtype.itemsize)
    if name is None:
        status = os.stat(path)
        name = "holap-" + tokenize(path, status.st_ino, status.st_size, status.st_mtime_ns, blocks)
    # The file's name travels inside every task (inline_array): no task of its
    # own whose result the workers would first have to fetch from each other.
    return da.from_array(CubeFile(path, shape, dtype), chunks=blocks, name=name, lock=False, asarray=True,
                         fancy=False, inline_array=True, meta=np.empty((0,) * len(shape), dtype))
