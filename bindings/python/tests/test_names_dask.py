"""Dask by name: to_dask(measure=) and holap.dask's aggregates by measure, by
and where, equal to the cube's own answers, over blocks of a few chunks."""

import logging
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import holap

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import holap.dask  # noqa: E402  (after the check that Dask is there)


@pytest.fixture(scope="module")
def named_cube(tmp_path_factory):
    rng = np.random.default_rng(3)
    rows = 3000
    frame = pd.DataFrame({
        "shop": rng.choice([f"shop-{k:02d}" for k in range(23)], rows),
        "day": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, rows), "D"),
        "units": rng.integers(-5, 100, rows).astype(np.int16),
        "price": [Decimal(int(v)).scaleb(-2) for v in rng.integers(1, 10**8, rows)],
    })
    path = tmp_path_factory.mktemp("named_dask") / "shops.holap"
    holap.from_pandas(frame, dims=["shop", "day"], measures=["units", "price:decimal(2)"], on_duplicate="sum",
                      path=path, chunks=(4, 8)).close()
    return str(path)


# (the aggregate, its arguments by name)
QUERIES = [
    ("sum", dict(measure="price", by="shop")),
    ("stats", dict(measure="units", by=("day", "shop"), where={"day": slice("2024-02-03", "2024-03-10")})),
    ("count", dict(measure="units", where={"shop": ["shop-03", "shop-17"]})),
    ("min", dict(measure="price", by="day", where={"shop": "shop-05"})),
    ("min", dict(measure="price", by="shop", where={"day": slice("2024-01-05", "2024-02-20")})),
    ("max", dict(measure="units", by="shop", labels=False)),
    ("mean", dict(measure="price", by="shop", where={"day": "2024-01-09"})),
    ("sum", dict(measure="units", where={"shop": []})),
]


@pytest.mark.parametrize("figure, arguments", QUERIES)
def test_dask_aggregates_by_name_equal_the_cubes(named_cube, figure, arguments):
    with holap.open(named_cube) as cube:
        expected = getattr(cube, figure)(**arguments)
    with dask.config.set(scheduler="sync"):
        result = getattr(holap.dask, figure)(named_cube, blocks=(4, 16), **arguments).compute()
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(result, expected)
    elif isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(result, expected)
    elif isinstance(expected, np.ndarray):
        np.testing.assert_array_equal(result, expected)
    else:
        assert result == expected


def test_a_measure_as_a_dask_array_on_worker_processes(named_cube):
    with holap.open(named_cube) as cube:
        dataset = cube.to_xarray()
        array = cube.to_dask(measure="price")
        assert array.dtype == np.float64 and array.shape == cube.shape
        expected_sum = cube.sum(measure="units", by="shop")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                       silence_logs=logging.ERROR)
    with cluster, distributed.Client(cluster, timeout=60) as client:
        np.testing.assert_array_equal(client.compute(array).result(), dataset["price"].values)
        units = holap.dask.from_holap(named_cube, blocks=(8, 8), measure="units")
        np.testing.assert_array_equal(client.compute(units).result(), dataset["units"].values)
        by_shop = client.compute(holap.dask.sum(named_cube, measure="units", by="shop", blocks=(4, 8))).result()
        pd.testing.assert_series_equal(by_shop, expected_sum)
    with pytest.raises(holap.InputError, match="no measure 'weight'"):
        holap.dask.from_holap(named_cube, measure="weight")
