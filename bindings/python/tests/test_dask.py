"""Dask arrays over a cube, computed by worker processes of a LocalCluster."""

import logging
import os

import numpy as np
import pytest

import holap

distributed = pytest.importorskip("distributed")
import holap.dask  # noqa: E402  (after the check that Dask is there)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=logging.ERROR)
    with cluster, distributed.Client(cluster, timeout=60) as client:
        yield client


@pytest.fixture(scope="module")
def cube_file(tmp_path_factory):
    rng = np.random.default_rng(9)
    array = rng.integers(-1000, 1000, (64, 48, 40), dtype=np.int32)
    array[rng.random(array.shape) < 0.6] = 0
    array[40:, :, :] = 0
    path = tmp_path_factory.mktemp("dask") / "cube.holap"
    holap.write(path, array, chunks=(8, 8, 8))
    return str(path), array


def worker_pids(client):
    return set(client.run(os.getpid).values())


def test_blocks_are_groups_of_chunks(cube_file):
    path, _ = cube_file
    with holap.open(path) as cube:
        array = cube.to_dask(blocks=(20, 48, 40))
        assert array.chunks == ((24, 24, 16), (48,), (40,))  # rounded up to whole chunks
        assert array.dtype == cube.dtype and array.shape == cube.shape
    assert holap.dask.block_shape((256, 256, 256), (16, 16, 16), 4) == (64, 256, 256)


def test_sum_box_sum_and_slice_on_workers_equal_the_local_answers(client, cube_file):
    path, local = cube_file
    assert os.getpid() not in worker_pids(client)
    array = holap.dask.from_holap(path, blocks=(16, 16, 40))
    with holap.open(path) as cube:
        assert client.compute(array.sum()).result() == cube.sum()
        box = (slice(5, 50), slice(-20, None), slice(3, 33))
        assert client.compute(array[box].sum()).result() == cube.sum(box)
        key = (slice(10, 30), slice(-5, None), 3)
        np.testing.assert_array_equal(client.compute(array[key]).result(), cube[key])
        np.testing.assert_array_equal(client.compute(array.max(axis=0)).result(), local.max(axis=0))


def test_default_blocks_on_workers(client, cube_file):
    path, local = cube_file
    with holap.open(path) as cube:
        array = cube.to_dask()
    np.testing.assert_array_equal(client.compute(array).result(), local)


def test_missing_file_fails_on_the_worker_with_its_message(client, cube_file, tmp_path):
    path, _ = cube_file
    moved = tmp_path / "moved.holap"
    moved.write_bytes(open(path, "rb").read())
    array = holap.dask.from_holap(moved)
    moved.unlink()
    with pytest.raises(holap.FileError, match="No such file"):
        client.compute(array.sum()).result()


BOXES = [None, (slice(5, 50), slice(-20, None), slice(3, 33)), ((40, 63), slice(None), slice(None)),
         (slice(0, 0), slice(None), slice(None))]


@pytest.mark.parametrize("box", BOXES, ids=["whole", "box", "no-cell-stored", "empty"])
def test_aggregates_of_per_block_holap_queries_equal_the_local_ones(client, cube_file, box):
    path, _ = cube_file
    with holap.open(path) as cube:
        expected = cube.stats(box)
    blocks = (16, 16, 24)
    assert client.compute(holap.dask.stats(path, box, blocks=blocks)).result() == expected
    for figure in ("sum", "count", "min", "max"):
        delayed = getattr(holap.dask, figure)(path, box, blocks=blocks)
        assert client.compute(delayed).result() == expected[figure], figure


def test_an_aggregate_is_one_task_per_block_and_one_combine(cube_file):
    path, _ = cube_file
    graph = dict(holap.dask.sum(path, blocks=(16, 48, 40)).__dask_graph__())
    assert len(graph) == 3 + 1  # the block of 48 to 63 holds no stored chunk
    box = (slice(20, 40), slice(None), (0, 0))
    graph = dict(holap.dask.sum(path, box, blocks=(16, 48, 40)).__dask_graph__())
    assert len(graph) == 2 + 1  # only the blocks that meet the box
    blocks = sorted(task[2:] for key, task in graph.items() if isinstance(key, tuple))
    assert blocks == [((20, 0, 0), (31, 47, 0)), ((32, 0, 0), (39, 47, 0))]


def test_an_aggregate_has_tasks_for_the_stored_chunks_only(client, tmp_path):
    # Two cells in a grid of 2**20 chunks: a task per block of the grid
    # would be a graph of 2**20 tasks.
    path = str(tmp_path / "vast.holap")
    shape, chunks = (1 << 20, 1 << 10), (1, 1 << 10)
    holap.write_cells(path, shape, [[3, 5], [700000, 1000]], [11, -4], chunks=chunks)
    cases = [
        (None, 2, 7),
        ((slice(0, 4), slice(None)), 1, 11),                 # only the first cell's chunk
        ((slice(4, 700000), slice(None)), 0, 0),             # between the two
        ((slice(None), slice(0, 1000)), 2, 11),              # the second cell's chunk meets the box, the cell not
    ]
    for box, tasks, total in cases:
        delayed = holap.dask.sum(path, box, blocks=chunks)
        assert len(dict(delayed.__dask_graph__())) == tasks + 1, box
        assert client.compute(delayed).result() == total, box
    # Blocks of many chunks: one task for each block that holds a stored one.
    delayed = holap.dask.stats(path, blocks=(1 << 19, 1 << 10))
    assert len(dict(delayed.__dask_graph__())) == 2 + 1
    assert client.compute(delayed).result() == {"count": 2, "sum": 7, "min": -4, "max": 11}


def test_aggregates_refuse_cells_that_are_not_numbers(tmp_path):
    path = tmp_path / "wide.holap"
    holap.write(path, np.ones((4, 4), "V6"))
    with pytest.raises(holap.Error, match="6 bytes"):
        holap.dask.sum(path)


def test_an_open_cube_is_kept_until_its_file_changes(tmp_path):
    path = str(tmp_path / "kept.holap")
    holap.write(path, np.full((8, 8), 2, np.int32))
    kept = holap.dask.open_cube(path)
    assert holap.dask.open_cube(path) is kept
    holap.write(path, np.full((8, 8), 3, np.int32))  # a new file under the same name
    fresh = holap.dask.open_cube(path)
    assert fresh is not kept and fresh.sum() == 3 * 64
    assert holap.dask.CubeFile(path, (8, 8), np.int32)[0:2, 0:2].sum() == 3 * 4
    assert not kept.closed  # forgotten, not closed under a reader


STEPPED_KEYS = [
    (slice(None, None, 3),),
    (slice(None, None, -2), slice(1, 40, 5)),
    (slice(60, 2, -7), 4, slice(None, None, 9)),
    (slice(5, 50, 11), slice(-1, None, -13), slice(3, 33)),
    (7, slice(None, None, 4), slice(None, None, -1)),
]


@pytest.mark.parametrize("key", STEPPED_KEYS)
def test_stepped_slices_on_workers_equal_numpys(client, cube_file, key):
    path, local = cube_file
    for blocks in ((16, 16, 40), (8, 24, 8)):
        array = holap.dask.from_holap(path, blocks=blocks)
        np.testing.assert_array_equal(client.compute(array[key]).result(), local[key])
        assert client.compute(array[key].sum()).result() == local[key].astype(np.int64).sum()


def test_graphs_read_the_file_of_the_folder_they_were_built_in(client, cube_file, tmp_path, monkeypatch):
    path, local = cube_file
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    (first / "cube.holap").write_bytes(open(path, "rb").read())
    holap.write(second / "cube.holap", np.ones((3, 3), np.int32))  # the same name in the other folder
    monkeypatch.chdir(first)
    with holap.open("cube.holap") as cube:
        array = holap.dask.from_holap("cube.holap")
        total = holap.dask.sum("cube.holap")
        monkeypatch.chdir(second)
        from_cube = cube.to_dask()  # built after the change of folder, of the file opened
        for graph in (array.sum(), total, from_cube.sum()):
            assert client.compute(graph).result() == local.astype(np.int64).sum()
        np.testing.assert_array_equal(client.compute(from_cube[::5, 3]).result(), local[::5, 3])
        assert cube.path == "cube.holap"  # the name as given stays the cube's path


@pytest.mark.parametrize("shape", [(64, 48, 40), (12, 10)], ids=["same shape", "another shape"])
def test_a_cube_replaced_between_graph_and_compute_fails_on_the_workers(client, tmp_path, shape):
    # The worker processes open the path when the tasks run: a file replaced
    # by rename since the graph was made is not the graph's version.
    path = str(tmp_path / "replaced.holap")
    holap.write(path, np.ones((64, 48, 40), np.int32), chunks=(8, 8, 8))
    graphs = [holap.dask.from_holap(path, blocks=(16, 48, 40)).sum(), holap.dask.sum(path, blocks=(16, 48, 40))]
    holap.write(path, np.full(shape, 3, np.int32))
    for graph in graphs:
        with pytest.raises(holap.FileError) as raised:
            client.compute(graph).result()
        assert str(raised.value) == f"{path} changed while it was being read"
@pytest.mark.parametrize("seed", range(4))
def test_aggregate_tasks_are_the_blocks_holding_a_stored_chunk_of_the_box(client, tmp_path, seed):
    # A sparse cube whose stored chunks cluster, random boxes and blocks:
    # the graph has a task for each block of the grid that holds a chunk
    # with a non-zero cell meeting the box, and the figures are the cube's.
    rng = np.random.default_rng(seed)
    shape, chunks = (30, 26, 20), (4, 3, 5)
    array = np.zeros(shape, np.int32)
    for _ in range(6):
        at = [rng.integers(0, size) for size in shape]
        array[at[0]:at[0] + 3, at[1]:at[1] + 4, at[2]:at[2] + 2] = rng.integers(-50, 50)
    path = tmp_path / "clustered.holap"
    holap.write(path, array, chunks=chunks)
    for _ in range(5):
        low = [int(rng.integers(0, size)) for size in shape]
        high = [int(rng.integers(lo, size)) for lo, size in zip(low, shape)]
        box = tuple((lo, hi) for lo, hi in zip(low, high))
        blocks = tuple(int(rng.integers(1, 3)) * chunk for chunk in chunks)
        expected_blocks = set()
        for cell in np.argwhere(array != 0):
            chunk_start = cell // chunks * chunks
            chunk_end = np.minimum(chunk_start + chunks, shape) - 1
            if all(s <= hi and e >= lo for s, e, lo, hi in zip(chunk_start, chunk_end, low, high)):
                expected_blocks.add(tuple(chunk_start // blocks))
        delayed = holap.dask.stats(str(path), box, blocks=blocks)
        assert len(dict(delayed.__dask_graph__())) == len(expected_blocks) + 1, (box, blocks)
        with holap.open(path) as cube:
            assert client.compute(delayed).result() == cube.stats(box), (box, blocks)
