"""A Dask graph is of one version of its cube file: a file replaced (by
rename, with another shape too) or rewritten in place between the graph and
its computation, or between two of its tasks, gives the answer of the
version the graph was made of, or fails with "FILE changed while it was
being read"; never a mix of the two. On the threaded scheduler, one worker,
so that the moments are fixed."""

import os

import numpy as np
import pytest

import holap

dask = pytest.importorskip("dask")
import holap.dask  # noqa: E402  (after the check that Dask is there)
from dask.callbacks import Callback  # noqa: E402

SHAPE = (32, 24, 16)
CHUNKS = (8, 8, 8)
BLOCKS = (8, 24, 16)  # four blocks along dimension 0


@pytest.fixture
def versions(tmp_path):
    """The cube file (first version) and the bytes of a second version of
    the same length, every cell non-zero so that every chunk is dense."""
    first = np.arange(1, np.prod(SHAPE) + 1, dtype=np.int32).reshape(SHAPE)
    second = first * 2
    path = str(tmp_path / "cube.holap")
    holap.write(tmp_path / "second.holap", second, chunks=CHUNKS)
    second_bytes = (tmp_path / "second.holap").read_bytes()
    holap.write(path, first, chunks=CHUNKS)
    assert os.path.getsize(path) == len(second_bytes)
    # An old modification time, so that a rewrite within one clock tick shows.
    old = os.stat(path).st_mtime_ns - 10**9
    os.utime(path, ns=(old, old))
    return path, first, second_bytes


def rename_over(path, _):
    holap.write(path, np.full(SHAPE, 5, np.int32), chunks=CHUNKS)


def rename_over_another_shape(path, _):
    holap.write(path, np.full((12, 10), 7, np.int32))


def copy_over_in_place(path, second_bytes):
    with open(path, "r+b") as file:  # truncated, then written whole, as cp does
        file.truncate(0)
        file.write(second_bytes)


def overwrite_at_the_same_length(path, second_bytes):
    with open(path, "r+b") as file:
        file.seek(4096)
        file.write(second_bytes[4096:])


CHANGES = {
    "renamed over": rename_over,
    "renamed over by another shape": rename_over_another_shape,
    "copied over in place": copy_over_in_place,
    "overwritten at the same length": overwrite_at_the_same_length,
}
RENAMES = {"renamed over", "renamed over by another shape"}

# The graphs, each made of the first version.
GRAPHS = {
    "array sum": lambda path: holap.dask.from_holap(path, blocks=BLOCKS).sum(),
    "array slice": lambda path: holap.dask.from_holap(path, blocks=BLOCKS)[:, 3, ::5],
    "aggregate sum": lambda path: holap.dask.sum(path, blocks=BLOCKS),
    "aggregate stats": lambda path: holap.dask.stats(path, blocks=BLOCKS),
}
FIRST_ANSWERS = {
    "array sum": lambda first: first.astype(np.int64).sum(),
    "array slice": lambda first: first[:, 3, ::5],
    "aggregate sum": lambda first: int(first.astype(np.int64).sum()),
    "aggregate stats": lambda first: {"count": first.size, "sum": int(first.astype(np.int64).sum()),
                                      "min": 1, "max": first.size},
}


class AfterFirstTask(Callback):
    """Makes `change` once the graph's first task has run."""

    def __init__(self, change):
        super().__init__()
        self.change = change
        self.done = False

    def _posttask(self, key, result, graph, state, worker_id):
        if not self.done:
            self.done = True
            self.change()


def compute(graph, change, moment):
    """The graph computed on one thread, the file changed at `moment`."""
    if moment == "before the computation":
        change()
        return dask.compute(graph, scheduler="threads", num_workers=1)[0]
    if moment == "before the computation, in a process that had not opened it":
        change()
        holap.dask._open_cubes.clear()
        return dask.compute(graph, scheduler="threads", num_workers=1)[0]
    with AfterFirstTask(change):
        return dask.compute(graph, scheduler="threads", num_workers=1)[0]


MOMENTS = ["before the computation", "before the computation, in a process that had not opened it",
           "after the first task"]


def expected_outcome(change_name, moment):
    # A cube replaced by rename is read whole by the process that kept it
    # open; one that must open the path now finds another file. A rewrite in
    # place is never read.
    if change_name in RENAMES and moment != "before the computation, in a process that had not opened it":
        return "first"
    return "changed"


@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("change_name", CHANGES)
@pytest.mark.parametrize("graph_name", GRAPHS)
def test_a_graph_gives_its_own_version_or_the_changed_error(versions, graph_name, change_name, moment):
    path, first, second_bytes = versions
    holap.dask._open_cubes.clear()
    graph = GRAPHS[graph_name](path)
    change = lambda: CHANGES[change_name](path, second_bytes)  # noqa: E731
    if expected_outcome(change_name, moment) == "first":
        result = compute(graph, change, moment)
        np.testing.assert_equal(result, FIRST_ANSWERS[graph_name](first))
    else:
        with pytest.raises(holap.FileError) as raised:
            compute(graph, change, moment)
        assert str(raised.value) == f"{path} changed while it was being read"
        assert raised.value.filename == path


def test_a_cube_whose_file_changed_is_forgotten_and_a_new_graph_reads_the_new_file(versions):
    path, first, second_bytes = versions
    holap.dask._open_cubes.clear()
    graph = holap.dask.sum(path, blocks=BLOCKS)
    kept = holap.dask.open_cube(path)
    copy_over_in_place(path, second_bytes)
    with pytest.raises(holap.FileError, match="changed while it was being read"):
        dask.compute(graph, scheduler="threads", num_workers=1)
    assert all(cube is not kept for cube in holap.dask._open_cubes.values())
    again = holap.dask.sum(path, blocks=BLOCKS)
    assert dask.compute(again, scheduler="threads")[0] == 2 * int(first.astype(np.int64).sum())


def test_a_cube_to_dask_is_of_the_version_opened(versions):
    path, first, _ = versions
    holap.dask._open_cubes.clear()
    with holap.open(path) as cube:
        rename_over(path, None)
        array = cube.to_dask(blocks=BLOCKS)  # after the rename: still of the file opened
        assert array.shape == SHAPE
        with pytest.raises(holap.FileError, match="changed while it was being read"):
            dask.compute(array.sum(), scheduler="threads", num_workers=1)
    np.testing.assert_equal(holap.dask.from_holap(path).sum().compute(scheduler="threads"), 5 * first.size)
