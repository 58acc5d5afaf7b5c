"""Cubes with names: DataFrames written by from_pandas, opened again and read
by name (aggregates, sel, to_pandas, to_xarray), against pandas and xarray
on the same data."""

import datetime
import pathlib
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import holap

xr = pytest.importorskip("xarray")

# Upper case before lower, and letters past ASCII: the labels sort by their
# UTF-8 bytes, as Python sorts str.
REGIONS = ["North", "South", "East", "Zürich", "Ålesund", "west"]
MONTHS = pd.date_range("2023-11-01", periods=9, freq="MS")


def sales_frame(rng, rows=400):
    return pd.DataFrame({
        "region": rng.choice(REGIONS, rows),
        "product": [f"SKU-{k}" for k in rng.integers(1, 12, rows)],
        "month": rng.choice(MONTHS, rows),
        "units": rng.integers(1, 1000, rows).astype(np.int32),
        "revenue": [Decimal(int(v)).scaleb(-2) for v in rng.integers(-10**6, 10**9, rows)],
        "weight": rng.random(rows) + 0.5,
    })


def exact_sum(values):
    return sum(values, Decimal(0)) if len(values) and isinstance(values.iloc[0], Decimal) else values.sum()


@pytest.fixture(scope="module")
def sales(tmp_path_factory):
    """(rows, their cells as pandas adds them up, the cube written from the rows)."""
    rows = sales_frame(np.random.default_rng(21))
    path = tmp_path_factory.mktemp("names") / "sales.holap"
    cube = holap.from_pandas(rows, dims=["region", "product", "month:month"],
                             measures=["units", "revenue:decimal(2)", "weight"], on_duplicate="sum", path=path,
                             attrs={"title": "Sales", "source": "a test"})
    cells = rows.groupby(["region", "product", "month"]).agg(
        units=("units", "sum"), revenue=("revenue", exact_sum), weight=("weight", "sum")).reset_index()
    yield rows, cells, cube
    cube.close()


def test_the_names_of_a_cube_written_from_pandas(sales):
    rows, cells, cube = sales
    assert cube.dims == ("region", "product", "month")
    assert list(cube.coords["region"]) == sorted(REGIONS)
    assert list(cube.coords["product"]) == sorted(rows["product"].unique())
    assert cube.coords["month"].dtype == np.dtype("datetime64[M]")
    assert list(cube.coords["month"]) == list(MONTHS.values.astype("datetime64[M]"))
    assert cube.measures == {"units": np.dtype("int32"), "revenue": "decimal(2)", "weight": np.dtype("float64")}
    assert cube.attrs == {"title": "Sales", "source": "a test"}
    assert cube.shape == (len(REGIONS), rows["product"].nunique(), len(MONTHS))
    assert cube.count() == len(cells)


# (figure, measure, by, where, the rows of `cells` that where keeps)
AGGREGATES = [
    ("sum", "units", "region", None, lambda c: c.region == c.region),
    ("sum", "revenue", ("region", "month"), None, lambda c: c.region == c.region),
    ("count", None, "product", {"region": ["North", "Zürich"]}, lambda c: c.region.isin(["North", "Zürich"])),
    ("min", "revenue", "month", {"product": slice("SKU-2", "SKU-5")},
     lambda c: (c["product"] >= "SKU-2") & (c["product"] <= "SKU-5")),
    ("max", "units", ("month", "region"), {"month": slice("2024-01", "2024-03")},
     lambda c: (c.month >= "2024-01-01") & (c.month < "2024-04-01")),
    ("mean", "units", "region", {"month": "2024-02"}, lambda c: c.month == "2024-02-01"),
    ("sum", "revenue", "product", {"region": "Ålesund", "month": ["2023-12", "2024-07"]},
     lambda c: (c.region == "Ålesund") & c.month.isin(pd.to_datetime(["2023-12-01", "2024-07-01"]))),
    ("max", "revenue", "region", {"region": slice("S", None)}, lambda c: c.region >= "S"),
]


@pytest.mark.parametrize("figure, measure, by, where, keep", AGGREGATES)
def test_aggregates_by_name_equal_pandas_groupby(sales, figure, measure, by, where, keep):
    _, cells, cube = sales
    result = getattr(cube, figure)(measure=measure, by=by, where=where)
    groups = cells[keep(cells)].groupby(list(by) if isinstance(by, tuple) else by)
    column = measure or "units"
    expected = {"sum": lambda: groups[column].agg(exact_sum), "count": lambda: groups.size(),
                "min": lambda: groups[column].min(), "max": lambda: groups[column].max(),
                "mean": lambda: groups[column].mean()}[figure]()
    assert isinstance(result, pd.Series)
    assert list(result.index) == list(expected.index)
    assert result.index.names == expected.index.names
    assert list(result) == list(expected)
    if measure == "revenue":
        assert all(isinstance(value, Decimal) for value in result)


def test_float_measures_and_stats_by_name(sales):
    _, cells, cube = sales
    stats = cube.stats(measure="weight", by="region")
    expected = cells.groupby("region")["weight"].agg(["count", "sum", "min", "max"])
    assert list(stats.columns) == ["count", "sum", "min", "max"]
    assert list(stats.index) == list(expected.index)
    np.testing.assert_array_equal(stats["count"], expected["count"])
    np.testing.assert_allclose(stats["sum"], expected["sum"], rtol=1e-12)
    np.testing.assert_array_equal(stats[["min", "max"]], expected[["min", "max"]])


def test_one_value_and_numpy_arrays_when_labels_are_not_asked_for(sales):
    _, cells, cube = sales
    assert cube.sum(measure="revenue") == exact_sum(cells["revenue"])
    assert cube.sum("units") == cells["units"].sum()  # a measure's name as the first argument
    assert cube.stats(measure="units", where={"region": []}) == {"count": 0, "sum": 0, "min": None, "max": None}
    assert cube.mean(measure="units", where={"region": []}) is None
    dense = cube.sum(measure="units", by=("region", "month"), labels=False)
    assert isinstance(dense, np.ndarray) and dense.shape == (len(REGIONS), len(MONTHS))
    expected = cells.pivot_table("units", "region", "month", aggfunc="sum", fill_value=0)
    np.testing.assert_array_equal(dense, expected.reindex(columns=MONTHS, fill_value=0).to_numpy())
    # by numbers, as the cube's integer dimensions: numpy arrays, every group
    np.testing.assert_array_equal(cube.count(measure="units", by=0, labels=False),
                                  cells.groupby("region").size().to_numpy())
    decimals = cube.sum(measure="revenue", by="region", labels=False)
    assert decimals.dtype == object and decimals[0] == exact_sum(cells[cells.region == sorted(REGIONS)[0]].revenue)


def test_to_pandas_gives_the_stored_cells(sales):
    _, cells, cube = sales
    frame = cube.to_pandas()
    assert list(frame.columns) == ["region", "product", "month", "units", "revenue", "weight"]
    ordered = frame.sort_values(["region", "product", "month"]).reset_index(drop=True)
    expected = cells.sort_values(["region", "product", "month"]).reset_index(drop=True)
    pd.testing.assert_frame_equal(ordered.drop(columns="weight"), expected.drop(columns="weight"), check_dtype=False)
    np.testing.assert_allclose(ordered["weight"], expected["weight"], rtol=1e-15)
    assert frame["units"].dtype == np.int32


def test_to_xarray_holds_every_measure_over_the_labels(sales):
    _, cells, cube = sales
    dataset = cube.to_xarray()
    assert list(dataset.data_vars) == ["units", "revenue", "weight"]
    assert dataset.attrs == {"title": "Sales", "source": "a test"}
    assert dataset["revenue"].attrs["type"] == "decimal(2)"
    assert dataset["units"].dtype == np.int32 and dataset["revenue"].dtype == np.float64
    assert list(dataset["region"].values) == sorted(REGIONS)
    cells_read = cube[...]
    np.testing.assert_array_equal(dataset["units"].values, cells_read["units"])
    np.testing.assert_array_equal(dataset["revenue"].values, cells_read["revenue"] / 100)
    one = cells.iloc[7]
    point = dataset.sel(region=one.region, product=one["product"], month=one.month)
    assert point["units"].item() == one.units and point["revenue"].item() == float(one.revenue)
    # xarray's own group-by agrees with the cube's
    by_region = dataset["units"].sum(["product", "month"]).to_series()
    assert list(by_region) == list(cube.sum(measure="units", by="region"))


# Selections, each read as xarray reads the same selection of to_xarray().
SELECTIONS = [
    dict(region="North"),
    dict(month=slice("2024-01", "2024-06")),
    dict(product=["SKU-1", "SKU-3"]),
    dict(region=["North", "South"], month=pd.Timestamp("2024-02-01")),
    dict(region=slice("N", "T"), product=slice(None, "SKU-2")),
    dict(month=slice(np.datetime64("2024-03-01"), None)),
    # coordinates far apart in two dimensions: read run by run
    dict(region=["East", "Zürich"], product=["SKU-1", "SKU-3", "SKU-7"], month=["2023-11", "2024-07"]),
]


@pytest.mark.parametrize("selection", SELECTIONS, ids=str)
def test_a_selection_reads_as_xarray_selects(sales, selection):
    _, _, cube = sales
    view = cube.sel(**selection)
    expected = cube.to_xarray().sel(**selection)
    xr.testing.assert_identical(view.to_xarray(), expected)
    assert view.dims == tuple(expected["units"].dims)
    assert view.shape == expected["units"].shape
    np.testing.assert_array_equal(view[...]["units"], expected["units"].values)
    frame = view.to_pandas()
    assert len(frame) == view.count() == int((expected["units"] != 0).sum())
    assert view.sum(measure="units") == int(expected["units"].sum())
    if "region" in view.dims:
        by_region = view.sum(measure="units", by="region")
        sums = expected["units"].sum([d for d in view.dims if d != "region"]).to_series()
        assert dict(by_region) == {k: v for k, v in sums.items() if v}


# (a slice of names of a dimension of days from 2023-12-30 to 2024-03-02,
# the first and last day that it keeps)
DAY_SLICES = [
    (slice("2024-01", "2024-01"), "2024-01-01", "2024-01-31"),  # a month's days, as pandas slices them
    (slice("2024-02-27", "2024"), "2024-02-27", "2024-03-02"),  # to the end of the year, past the last day
    (slice(None, "2024-01-02"), "2023-12-30", "2024-01-02"),
    (slice(pd.Timestamp("2024-02-28"), np.datetime64("2024-02-29")), "2024-02-28", "2024-02-29"),
    (slice("2023", "2023"), "2023-12-30", "2023-12-31"),
]


@pytest.mark.parametrize("item, first, last", DAY_SLICES)
def test_a_slice_of_dates_keeps_the_periods_between_its_ends(tmp_path, item, first, last):
    days = pd.date_range("2023-12-30", "2024-03-02", freq="D")
    frame = pd.DataFrame({"day": days, "v": np.arange(1, len(days) + 1)})
    with holap.from_pandas(frame, dims=["day"], measures=["v"], path=tmp_path / "days.holap") as cube:
        kept = cube.sel(day=item).coords["day"]
        assert (str(kept[0]), str(kept[-1])) == (first, last)
        assert len(kept) == (np.datetime64(last) - np.datetime64(first)).astype(int) + 1


def test_selections_chain_and_index_as_the_cube_does(sales):
    _, _, cube = sales
    view = cube.sel(region=slice("N", "T")).sel(product="SKU-3")
    assert view.dims == ("region", "month")
    assert list(view.coords["region"]) == ["North", "South"]
    whole = cube[...]
    regions = [sorted(REGIONS).index(r) for r in ("North", "South")]
    product = list(cube.coords["product"]).index("SKU-3")
    reference = whole[regions][:, product]
    for key in [(...,), (1, slice(None)), (slice(None, None, -1), slice(2, 7, 2)), (0, -1), (slice(None), [1, 3])]:
        if isinstance(key[-1], list):
            continue
        np.testing.assert_array_equal(view[key], reference[key])
    assert np.asarray(view).shape == view.shape
    # a where filter inside a selection keeps to it
    assert view.sum(measure="units", where={"region": "North"}) == reference[0]["units"].sum()


def test_errors_by_name(sales):
    _, _, cube = sales
    cases = [
        (lambda: cube.sel(region="Nowhere"), holap.CoordinateError, "region: 'Nowhere' is not one of its 6"),
        (lambda: cube.sel(colour="red"), holap.InputError, "no dimension 'colour'"),
        (lambda: cube.sum(measure="profit"), holap.InputError, r"no measure 'profit' \(it has units, revenue"),
        (lambda: cube.sum(measure="units", by="colour"), holap.InputError, "no dimension 'colour'"),
        (lambda: cube.sum(measure="units", by=("region", "region")), holap.InputError, "given twice"),
        (lambda: cube.sum(measure="units", where={"month": "2031-01"}), holap.CoordinateError,
         "month: '2031-01' is not one of"),
        (lambda: cube.sel(month="January"), holap.InputError, "month: 'January' is not a date"),
        (lambda: cube.sel(region=3), holap.ArgumentTypeError, "labels are strings"),
        (lambda: cube.sel(region="North").sel(region="South"), holap.InputError, "no dimension 'region'"),
        (lambda: cube.sel(region=["North"]).sel(region="South"), holap.CoordinateError, "not in the selection"),
        (lambda: cube.sel(month=slice("2024-01", "2024-05", 2)), holap.InputError, "takes no step"),
        (lambda: cube.sum(measure="units", where="region=North"), holap.InputError, "where is a dict"),
        (lambda: np.sum(cube), holap.InputError, "holds 3 measures: name one"),
    ]
    for number, (call, kind, message) in enumerate(cases):
        with pytest.raises(kind, match=message):
            call()
            pytest.fail(f"case {number} raised nothing")


def test_labels_too_wide_for_a_str_array_are_held_as_objects(sales, monkeypatch):
    rows, cells, cube = sales
    monkeypatch.setattr(holap._named, "_MOST_LABEL_BYTES", 200)  # past the products, not the regions
    with holap.open(cube.path) as wide:
        assert wide.coords["product"].dtype == object and wide.coords["region"].dtype.kind == "U"
        assert list(wide.coords["product"]) == list(cube.coords["product"])
        pd.testing.assert_series_equal(wide.sum(measure="units", by="product", where={"product": ["SKU-3", "SKU-1"]}),
                                       cube.sum(measure="units", by="product", where={"product": ["SKU-3", "SKU-1"]}))
        assert wide.sel(product=slice("SKU-2", "SKU-4")).count() == cube.sel(product=slice("SKU-2", "SKU-4")).count()
        with pytest.raises(holap.CoordinateError, match="'SKU-99' is not one of"):
            wide.sel(product="SKU-99")


# ---- every kind of dimension and every type of measure ----

# (column, "name[:kind]", the coordinates' names, the column as to_pandas gives it back)
KINDS = [
    (["b", "a", "é", "A", "a"], "k", ["A", "a", "b", "é"], None),
    (pd.Categorical(["x", "y", "x"]), "k", ["x", "y"], ["x", "y", "x"]),
    (pd.to_datetime(["2024-02-28", "2024-03-01"]), "k",
     np.array(["2024-02-28", "2024-02-29", "2024-03-01"], "datetime64[D]"), None),
    (["2024-11", "2025-02"], "k:month", np.array(["2024-11", "2024-12", "2025-01", "2025-02"], "datetime64[M]"),
     pd.to_datetime(["2024-11-01", "2025-02-01"])),
    (pd.to_datetime(["2019-01-01", "2021-01-01"]), "k:year", np.array(["2019", "2020", "2021"], "datetime64[Y]"),
     None),
    ([datetime.date(2024, 1, 31), datetime.date(2024, 2, 1)], "k", np.array(["2024-01-31", "2024-02-01"], "datetime64[D]"),
     pd.to_datetime(["2024-01-31", "2024-02-01"])),
    (np.array([2019, 2023, 2020], np.int16), "k", [2019, 2020, 2021, 2022, 2023], None),
    (np.array([3, 0]), "k:index", [0, 1, 2, 3], None),
]


@pytest.mark.parametrize("column, spec, coords, back", KINDS, ids=lambda v: str(v) if isinstance(v, str) else "")
def test_every_dimension_kind_round_trips(tmp_path, column, spec, coords, back):
    values = np.arange(1, len(column) + 1, dtype=np.int64) * 10
    frame = pd.DataFrame({"k": column, "other": ["p"] * len(column), "v": values})
    with holap.from_pandas(frame, dims=[spec, "other"], measures=["v"], on_duplicate="sum",
                           path=tmp_path / "k.holap") as cube:
        np.testing.assert_array_equal(cube.coords["k"], coords)
        assert cube.coords["k"].dtype == np.asarray(coords).dtype or cube.coords["k"].dtype == np.int64
        expected = pd.Series(values, index=pd.Index(back if back is not None else column, name="k"))
        expected = expected.groupby(level=0).sum()
        result = cube.sum(measure="v", by="k")
        assert list(result.index) == list(expected.index) and list(result) == list(expected)
        for name, total in expected.items():
            assert cube.sel(k=name).sum(measure="v") == total
        frame_back = cube.to_pandas().sort_values("k").reset_index(drop=True)
        assert list(frame_back["k"]) == sorted(expected.index)
        assert list(cube.to_xarray()["k"].values) == list(np.asarray(coords).astype(
            "datetime64[ns]" if np.asarray(coords).dtype.kind == "M" else np.asarray(coords).dtype))


MEASURE_TYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64",
                 "decimal(0)", "decimal(3)", "decimal(18)"]


def measure_values(rng, type_name, count):
    """`count` values of the type, its extremes among them, none zero."""
    if type_name.startswith("decimal"):
        scale = int(type_name[8:-1])
        scaled = list(rng.integers(-(1 << 62), 1 << 62, count - 2)) + [(1 << 63) - 1, -(1 << 63)]
        return [Decimal(int(v) or 1).scaleb(-scale) for v in scaled]
    dtype = np.dtype(type_name)
    if dtype.kind == "f":
        values = rng.standard_normal(count).astype(dtype) * 1000
        values[0], values[1] = np.finfo(dtype).max / 8, np.finfo(dtype).tiny
        return values
    info = np.iinfo(dtype)
    values = rng.integers(info.min, info.max, count, dtype=dtype, endpoint=True)
    values[0], values[1] = info.min or 1, info.max
    values[values == 0] = 1
    return values


@pytest.mark.parametrize("type_name", MEASURE_TYPES)
def test_every_measure_type_round_trips_with_exact_sums(tmp_path, type_name):
    rng = np.random.default_rng(len(type_name) * 7 + MEASURE_TYPES.index(type_name))
    count = 60
    frame = pd.DataFrame({"g": rng.choice(["a", "b", "c"], count), "n": np.arange(count),
                          "m": measure_values(rng, type_name, count), "tag": np.ones(count, np.uint8)})
    with holap.from_pandas(frame, dims=["g", "n"], measures=[f"m:{type_name}", "tag"],
                           path=tmp_path / "m.holap") as cube:
        scale = int(type_name[8:-1]) if type_name.startswith("decimal") else None
        assert cube.measures["m"] == (type_name if scale is not None else np.dtype(type_name))
        back = cube.to_pandas().sort_values("n").reset_index(drop=True)
        assert list(back["m"]) == list(frame["m"])
        figures = cube.stats(measure="m", by="g")
        for group, rows in frame.groupby("g"):
            if scale is None and np.dtype(type_name).kind == "f":
                assert figures.loc[group, "sum"] == pytest.approx(float(np.sum(rows["m"].to_numpy(), dtype=np.float64)))
            else:
                exact = sum(rows["m"].map(lambda v: Decimal(v) if scale is not None else int(v)))
                assert figures.loc[group, "sum"] == exact  # past 64 bits for the wide types
            assert figures.loc[group, "count"] == len(rows)
            assert figures.loc[group, "min"] == min(rows["m"]) and figures.loc[group, "max"] == max(rows["m"])
        variable = cube.to_xarray()["m"]
        if scale is None:
            assert variable.dtype == np.dtype(type_name)
            groups = np.searchsorted(cube.coords["g"], frame["g"])
            np.testing.assert_array_equal(variable.values[groups, frame["n"]], np.asarray(frame["m"]))


def test_decimal_sums_are_exact_against_python_decimal(tmp_path):
    rng = np.random.default_rng(5)
    count = 5000
    # Cents that floats cannot hold exactly, and values near the scaled
    # 64-bit limit whose sums pass it.
    revenue = [Decimal(int(v)).scaleb(-2) for v in rng.integers(1, 10**7, count)]
    revenue[:4] = [Decimal("92233720368547758.07")] * 3 + [Decimal("0.10")]
    frame = pd.DataFrame({"day": pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(count) % 50, "D"),
                          "shop": np.arange(count) // 50, "revenue": revenue})
    with holap.from_pandas(frame, dims=["day", "shop"], measures=["revenue:decimal(2)"],
                           path=tmp_path / "d.holap") as cube:
        assert cube.sum(measure="revenue") == sum(revenue, Decimal(0))
        assert cube.sum(measure="revenue") != Decimal(float(sum(revenue)))
        by_day = cube.sum(measure="revenue", by="day")
        for day, rows in frame.groupby("day"):
            assert by_day[day] == sum(rows["revenue"], Decimal(0))
        assert cube.mean(measure="revenue", where={"day": "2024-01-02"}) == \
            sum(frame[frame.day == "2024-01-02"].revenue, Decimal(0)) / 100


# ---- from_pandas: what it takes and refuses ----


def test_decimals_from_floats_and_ints_and_cells_given_twice(tmp_path):
    frame = pd.DataFrame({"k": ["a", "b", "a", "c"], "price": [0.1, 2.25, 0.7, -3.5], "n": [1, 2, 3, 4]})
    path = tmp_path / "f.holap"
    with holap.from_pandas(frame, dims=["k"], measures=["price:decimal(2)", "n:int64"], on_duplicate="sum",
                           path=path) as cube:
        assert dict(cube.sum(measure="price", by="k")) == {"a": Decimal("0.80"), "b": Decimal("2.25"),
                                                           "c": Decimal("-3.50")}
    with holap.from_pandas(frame, dims=["k"], measures=["price:decimal(2)", "n:int64"], on_duplicate="last",
                           path=path) as cube:
        assert dict(cube.sum(measure="n", by="k")) == {"a": 3, "b": 2, "c": 4}
    frame = pd.DataFrame({"k": ["a", "b"], "grams": [-7, 2**40]})
    with holap.from_pandas(frame, dims=["k"], measures=["grams:decimal(3)"], path=path) as cube:
        assert list(cube.to_pandas()["grams"]) == [Decimal("-7.000"), Decimal(2**40)]
        assert cube[...][1] == 2**40 * 1000  # the scaled integer, as the cells hold it
    frame = pd.DataFrame({"k": [1, 2], "v": np.array([0, 0], np.int32), "w": [0.0, 1.0]})
    with holap.from_pandas(frame, dims=["k"], measures=None, path=path) as cube:
        assert cube.measures == {"v": np.dtype("int32"), "w": np.dtype("float64")}
        assert cube.count() == 1  # a row whose measures are all zero stores no cell


FROM_PANDAS_ERRORS = [
    (dict(measures=["price:decimal(1)"]), "price: row 1: 2.25 is not a decimal of at most 1 places"),
    (dict(measures=["exact:decimal(1)"]), r"exact: row 0: 1\.25 has more than 1 decimal places"),
    (dict(on_duplicate="error"), r"the cell k='a', day=2024-01-01 is given more than once \(rows 0 and 2\)"),
    (dict(dims=["k", "price"]), "the column 'price' holds float64, which names no coordinates"),
    (dict(dims=["k", "nope"]), "dims: the DataFrame has no column 'nope'"),
    (dict(measures=["small:int8"]), r"small: row 2: 300 does not fit int8 \(-128 to 127\)"),
    (dict(measures=["small:int9"]), "no type 'int9'"),
    (dict(measures=["small:decimal(17)"]), r"small: row 2: 300 does not fit decimal\(17\)"),
    (dict(dims=["k:colour", "day"]), "no kind 'colour'"),
    (dict(dims=["k", "day:month"]), "day: row 1: 2024-01-15T00:00:00.000000000 is not a whole month"),
    (dict(dims=["k", "day:year"]), "is not a whole year"),
    (dict(path=None), "give its path"),
    (dict(on_duplicate="first"), "on_duplicate is 'first'"),
    (dict(measures=["k"], dims=["day", "small"]), "k: an int64 measure takes integers|holds object"),
]


@pytest.mark.parametrize("arguments, message", FROM_PANDAS_ERRORS)
def test_from_pandas_refuses(tmp_path, arguments, message):
    frame = pd.DataFrame({"k": ["a", "b", "a"], "day": pd.to_datetime(["2024-01-01", "2024-01-15", "2024-01-01"]),
                          "price": [1.5, 2.25, 3.0], "exact": [Decimal("1.25"), Decimal("2"), Decimal("3.1")],
                          "small": [1, 2, 300]})
    given = dict(dims=["k", "day"], measures=["small:int64"], on_duplicate="sum", path=tmp_path / "e.holap")
    given.update(arguments)
    with pytest.raises(holap.InputError, match=message):
        holap.from_pandas(frame, **given)
    assert not (tmp_path / "e.holap").exists()


def test_the_tools_build_by_name_and_from_pandas_write_the_same_file(run_tool, tmp_path):
    sample = pathlib.Path(__file__).resolve().parents[3] / "data" / "sales_named.csv"
    built = tmp_path / "tool.holap"
    done = run_tool("build", sample, built, "--header", "--delimiter", ",", "--dims", "region,product,month:month",
                    "--measures", "units:int32,revenue:decimal(2)", "--on-duplicate", "sum")
    assert done.returncode == 0, done.stderr
    rows = pd.read_csv(sample, converters={"revenue": Decimal})
    with holap.from_pandas(rows, dims=["region:label", "product", "month:month"],
                           measures=["units:int32", "revenue:decimal(2)"], on_duplicate="sum",
                           path=tmp_path / "python.holap") as cube, holap.open(built) as tool_cube:
        assert tool_cube.dims == cube.dims and tool_cube.measures == cube.measures
        pd.testing.assert_series_equal(tool_cube.sum(measure="revenue", by="month"),
                                       rows.groupby(pd.to_datetime(rows.month))["revenue"].agg(exact_sum),
                                       check_names=False, check_index_type=False)
    assert built.read_bytes() == (tmp_path / "python.holap").read_bytes()


# (the tool's query by name, the same query in Python)
TOOL_QUERIES = [
    (["sum", "--measure", "revenue", "--by", "region", "--where", "month=2024-01..2024-06"],
     dict(figure="sum", measure="revenue", by="region", where={"month": slice("2024-01", "2024-06")})),
    (["stats", "--measure", "units", "--by", "month,region", "--where", "region=North,West"],
     dict(figure="stats", measure="units", by=("month", "region"), where={"region": ["North", "West"]})),
    (["max", "--measure", "revenue", "--by", "product", "--where", "region=Islands"],
     dict(figure="max", measure="revenue", by="product", where={"region": "Islands"})),
]


@pytest.mark.parametrize("arguments, query", TOOL_QUERIES)
def test_the_tools_answers_by_name_are_pythons(run_tool, tmp_path, arguments, query):
    import json

    sample = pathlib.Path(__file__).resolve().parents[3] / "data" / "sales_named.csv"
    path = tmp_path / "sales.holap"
    holap.from_pandas(pd.read_csv(sample, converters={"revenue": Decimal}), dims=["region", "product", "month:month"],
                      measures=["units:int32", "revenue:decimal(2)"], on_duplicate="sum", path=path).close()
    done = run_tool(arguments[0], path, *arguments[1:], "--json")
    assert done.returncode == 0, done.stderr
    printed = json.loads(done.stdout, parse_float=Decimal)
    query = dict(query)
    with holap.open(path) as cube:
        answer = getattr(cube, query.pop("figure"))(**query)
    frame = answer.to_frame(arguments[0]) if isinstance(answer, pd.Series) else answer
    names = list(frame.index.names)
    ours = [dict(zip(names, key if isinstance(key, tuple) else (key,)), **row)
            for key, row in zip(frame.index, frame.to_dict("records"))]
    for row in ours:
        if "month" in row:
            row["month"] = row["month"].strftime("%Y-%m")
    assert [{k: row[k] for k in sorted(row)} for row in printed] == [{k: row[k] for k in sorted(row)} for row in ours]


def test_info_holds_the_schema_as_the_tool_prints_it(tmp_path, run_tool):
    import json

    frame = pd.DataFrame({"shop": ["b", "a"], "day": pd.to_datetime(["2024-02-28", "2024-03-01"]),
                          "year": [2019, 2021], "n": [3, 0], "v": [1.5, 2.0]})
    path = tmp_path / "info.holap"
    holap.from_pandas(frame, dims=["shop", "day", "year", "n:index"], measures=["v:float32"], path=path,
                      attrs={"title": "Shops", "units": "kg"}).close()
    with holap.open(path) as cube:
        info = cube.info()
    assert info["schema"]["dimensions"][1] == {"name": "day", "kind": "dates", "unit": "day", "size": 3,
                                               "first": "2024-02-28", "last": "2024-03-01"}
    assert info == json.loads(run_tool("info", "--json", path).stdout)


# ---- a cube without names, and a cube whose names are damaged ----


def test_a_cube_without_a_schema_reads_by_its_default_names(cubes):
    path, array = cubes[4]
    with holap.open(path) as cube:
        assert cube.dims == ("d0", "d1", "d2") and cube.attrs == {}
        assert cube.measures == {"value": np.dtype("int32")}
        np.testing.assert_array_equal(cube.coords["d1"], np.arange(array.shape[1]))
        assert cube.dtype == np.int32
        assert isinstance(cube.sum(by=0), np.ndarray)  # by numbers: as before
        by_name = cube.sum(by="d0")
        counts = cube.count(by=0)
        assert list(by_name.index) == list(np.flatnonzero(counts))
        assert list(by_name) == list(cube.sum(by=0)[counts > 0])
        assert cube.sel(d0=slice(2, 5)).sum() == cube.sum(box=((2, 5), slice(None), slice(None)))
        picked = cube.sel(d1=[0, 3, 4], d2=7)
        np.testing.assert_array_equal(picked[...], array[:, [0, 3, 4], 7])
        assert picked.sum(measure="value") == int(array[:, [0, 3, 4], 7].astype(np.int64).sum())
        assert list(cube.to_xarray()["value"].dims) == ["d0", "d1", "d2"]
    path, array = cubes[3]
    with holap.open(path) as cube:
        assert cube.measures == {"value": np.dtype("uint32")}
        assert list(cube.sum(by="d1", labels=False)) == list(array.astype(np.int64).sum(axis=(0, 2)))
        with pytest.raises(holap.InputError, match="over boxes only"):
            cube.sum(where={"d1": [0, 2]})


def test_a_damaged_schema_fails_every_read_by_name_but_not_the_cells(tmp_path):
    frame = pd.DataFrame({"k": ["a", "b"], "v": np.array([5, 7], np.int32)})
    path = tmp_path / "damaged.holap"
    holap.from_pandas(frame, dims=["k"], measures=["v"], path=path).close()
    data = bytearray(path.read_bytes())
    data[-3] ^= 0x40
    path.write_bytes(bytes(data))
    with holap.open(path) as cube:
        np.testing.assert_array_equal(cube[...], [5, 7])  # by integer coordinates, as any reader
        for read_by_name in (lambda: cube.dims, lambda: cube.sum(measure="v"), lambda: cube.sel(k="a"),
                             lambda: cube.to_xarray(), lambda: cube.sum(by="k")):
            with pytest.raises(holap.FileError, match=str(path)):
                read_by_name()
