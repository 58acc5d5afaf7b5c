"""Cubes from pandas: holap.from_pandas(), a long DataFrame written as a
cube with names, its dimensions' coordinates and its measures' types taken
from the columns' dtypes or given as "name:kind" and "name:type"."""

import decimal
import math

import numpy as np

from ._errors import ArgumentTypeError, InputError
from ._indexing import file_path
from ._named import MEASURE_DTYPES, decimal_scale

# "name:kind" of a dimension: the kind, and the unit of dates.
# "label" and "int" as holap build --dims spells them.
_DIMENSION_KINDS = {"labels": ("labels", "day"), "label": ("labels", "day"), "range": ("range", "day"),
                    "int": ("range", "day"), "index": ("index", "day"),
                    "date": ("dates", "day"), "day": ("dates", "day"), "month": ("dates", "month"),
                    "year": ("dates", "year")}
_NUMPY_UNITS = {"day": "D", "month": "M", "year": "Y"}
_INT32_MAX = np.iinfo(np.int32).max
_EXACT = decimal.Context(prec=80, traps=[decimal.InvalidOperation])
_MOST_SCALE = 18


def _split(item, what):
    if not isinstance(item, str):
        raise ArgumentTypeError(f"{what}: {item!r} is not a column's name (\"name\" or \"name:{what[:-1]}\")")
    name, _, kind = item.partition(":")
    return name, kind or None


def _column(df, name, what):
    if name not in df.columns:
        raise InputError(f"{what}: the DataFrame has no column {name!r} (it has {', '.join(map(str, df.columns))})")
    return df[name]


def _first_row(mask):
    return int(np.flatnonzero(mask)[0])


def _refuse_missing(column, name):
    missing = column.isna().to_numpy()
    if missing.any():
        raise InputError(f"{name}: row {_first_row(missing)} has no value")


# ---- dimensions ----


def _labels(column, name):
    """(labels sorted by their UTF-8 bytes, coordinates) of a column of str."""
    import pandas as pd

    _refuse_missing(column, name)
    values = column.astype(object).to_numpy()
    codes, uniques = pd.factorize(values)
    uniques = np.asarray(uniques, dtype=object)
    strings = np.array([isinstance(value, str) for value in uniques])
    if not strings.all():
        bad = uniques[~strings][0]
        raise InputError(f"{name}: row {_first_row(values == bad)}: {bad!r} is not a str; a dimension of labels "
                         f"takes str values")
    # Code point order is the order of the labels' UTF-8 bytes.
    order = np.argsort(uniques.astype(str), kind="stable")
    rank = np.empty(len(order), np.int64)
    rank[order] = np.arange(len(order))
    return [str(label) for label in uniques[order]], rank[codes]


def _dates(column, name, unit):
    """(first, coordinates) of a column of dates (datetime64, or ISO 8601
    str) that are whole days, months or years."""
    _refuse_missing(column, name)
    values = column.to_numpy()
    if values.dtype.kind != "M":
        try:
            values = np.asarray(column.astype(str).to_numpy(), dtype="datetime64")
        except ValueError as why:
            raise InputError(f"{name}: not an ISO 8601 date: {why}") from None
    whole = values.astype(f"datetime64[{_NUMPY_UNITS[unit]}]")
    inexact = whole != values
    if inexact.any():
        row = _first_row(inexact)
        raise InputError(f"{name}: row {row}: {np.datetime_as_string(values[row])} is not a whole {unit}")
    counts = whole.astype(np.int64) + (1970 if unit == "year" else 0)
    first = int(counts.min())
    return first, counts - first


def _integers(column, name, kind):
    """(first, coordinates) of a column of integers."""
    values = column.to_numpy()
    if values.dtype.kind not in "iu":
        raise InputError(f"{name}: a dimension of kind {kind} takes integers, not {values.dtype}")
    values = values.astype(np.int64)
    first = int(values.min()) if kind == "range" else 0
    if kind == "index" and values.min() < 0:
        raise InputError(f"{name}: row {_first_row(values < 0)}: the index {values.min()} is below 0")
    return first, values - first


def _dimension(df, item):
    """(schema tuple, size, coordinates) of one dimension."""
    import pandas as pd

    name, kind = _split(item, "dims")
    column = _column(df, name, "dims")
    if kind is None:
        dtype = column.dtype
        if dtype.kind == "O" and pd.api.types.infer_dtype(column, skipna=True) in ("date", "datetime"):
            kind = "day"  # datetime.date objects
        elif isinstance(dtype, pd.CategoricalDtype) or dtype.kind in "OUS":
            kind = "labels"
        elif dtype.kind == "M":
            kind = "day"
        elif dtype.kind in "iu":
            kind = "range"
        else:
            raise InputError(f"dims: the column {name!r} holds {dtype}, which names no coordinates; give "
                             f"\"{name}:KIND\" (labels or label, range or int, index, day, month or year)")
    if kind not in _DIMENSION_KINDS:
        raise InputError(f"dims: {item!r}: no kind {kind!r} (labels or label, range or int, index, day, month or year)")
    kind, unit = _DIMENSION_KINDS[kind]
    labels = []
    if kind == "labels":
        labels, coordinates = _labels(column, name)
        first = 0
    elif kind == "dates":
        first, coordinates = _dates(column, name, unit)
    else:
        first, coordinates = _integers(column, name, kind)
    size = int(coordinates.max()) + 1
    if size > _INT32_MAX:
        raise InputError(f"{name}: the values span {size} coordinates; a dimension has at most {_INT32_MAX}")
    return (name, kind, first, unit, labels), size, coordinates


# ---- measures ----


def _decimal_places(value):
    exponent = value.as_tuple().exponent
    return 0 if isinstance(exponent, str) or exponent >= 0 else -exponent


def _inferred_type(column, name):
    dtype = column.dtype
    if dtype.kind == "b":
        return "uint8"
    if isinstance(dtype, np.dtype) and dtype.kind in "iuf" and \
            dtype.str[1:] in {d.str[1:] for d in MEASURE_DTYPES.values()}:
        return next(key for key, value in MEASURE_DTYPES.items() if value.str[1:] == dtype.str[1:])
    values = column.to_numpy()
    if dtype.kind == "O" and len(values) and all(isinstance(value, decimal.Decimal) for value in values):
        return f"decimal({max(_decimal_places(value) for value in values)})"
    raise InputError(f"measures: the column {name!r} holds {dtype}; give \"{name}:TYPE\" (int8 to uint64, "
                     f"float32, float64 or decimal(s))")


def _scaled_decimals(column, name, scale):
    """The values of a decimal(scale) measure as exact int64 scaled
    integers: Decimal objects, ints and floats with at most ``scale``
    places (a float as the nearest double to such a decimal)."""
    values = column.to_numpy()
    limit = 1 << 63
    if values.dtype.kind in "iub":
        if len(values) == 0 or int(np.abs(values.astype(np.float64)).max()) < (limit >> 1) // 10**scale:
            return values.astype(np.int64) * 10**scale
        scaled = [int(value) * 10**scale for value in values]
        wide = np.array(scaled, dtype=object)
        outside = (wide >= limit) | (wide < -limit) if len(wide) else np.zeros(0, bool)
        if outside.any():
            row = _first_row(outside)
            raise InputError(f"{name}: row {row}: {values[row]} does not fit decimal({scale}) (64 bits scaled)")
        return wide.astype(np.int64)
    if values.dtype.kind == "f":
        values = values.astype(np.float64)
        with np.errstate(invalid="ignore", over="ignore"):
            scaled = np.rint(values * 10.0**scale)
            exact = np.isfinite(scaled) & (np.abs(scaled) < 2.0**53) & (scaled / 10.0**scale == values)
        if not exact.all():
            row = _first_row(~exact)
            raise InputError(f"{name}: row {row}: {values[row]!r} is not a decimal of at most {scale} places "
                             f"(nor of 15 digits or fewer); give decimal.Decimal values")
        return scaled.astype(np.int64)
    out = np.empty(len(values), np.int64)
    for row, value in enumerate(values):
        if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
            value = decimal.Decimal(int(value))
        if not isinstance(value, decimal.Decimal) or not value.is_finite():
            raise InputError(f"{name}: row {row}: {value!r} is not a decimal")
        if _decimal_places(value) > scale:
            raise InputError(f"{name}: row {row}: {value} has more than {scale} decimal places")
        whole = int(value.scaleb(scale, _EXACT))
        if not -limit <= whole < limit:
            raise InputError(f"{name}: row {row}: {value} does not fit decimal({scale}) (64 bits scaled)")
        out[row] = whole
    return out


def _typed_values(column, name, type_name):
    """The values of a measure as an array of its dtype (int64 scaled
    integers for decimals), each checked to fit."""
    scale = decimal_scale(type_name)
    if scale is not None:
        return _scaled_decimals(column, name, scale)
    dtype = MEASURE_DTYPES[type_name]
    if dtype.kind != "f":
        _refuse_missing(column, name)
    values = column.to_numpy()
    if dtype.kind == "f":
        if values.dtype.kind not in "iufb":
            raise InputError(f"{name}: a {type_name} measure takes numbers, not {values.dtype}")
        return values.astype(dtype)
    if values.dtype.kind not in "iub":
        raise InputError(f"{name}: an {type_name} measure takes integers, not {values.dtype}")
    bounds = np.iinfo(dtype)
    if len(values) and values.dtype.kind != "b":
        wide = values.astype(object) if values.dtype.kind == "u" else values.astype(np.int64)
        outside = (wide < bounds.min) | (wide > bounds.max)
        if outside.any():
            row = _first_row(outside)
            raise InputError(f"{name}: row {row}: {values[row]} does not fit {type_name} "
                             f"({bounds.min} to {bounds.max})")
    return values.astype(dtype)


def _measure(df, item):
    """(name, type name, values of its dtype) of one measure."""
    name, type_name = _split(item, "measures")
    column = _column(df, name, "measures")
    type_name = type_name or _inferred_type(column, name)
    scale = decimal_scale(type_name)
    if type_name not in MEASURE_DTYPES and (scale is None or not 0 <= scale <= _MOST_SCALE):
        raise InputError(f"measures: {item!r}: no type {type_name!r} (int8 to int64, uint8 to uint64, float32, "
                         f"float64, decimal(0) to decimal({_MOST_SCALE}))")
    return name, type_name, _typed_values(column, name, type_name)


# ---- cells that are given more than once ----


def _summed(values, type_name, order, starts, name, cell_of):
    """Each cell's sum of ``values`` (taken in ``order``, the cells' rows
    starting at ``starts``), checked to fit ``type_name``."""
    dtype = values.dtype
    if dtype.kind == "f":
        return np.add.reduceat(values[order].astype(np.float64), starts).astype(dtype)
    ordered = values[order]
    bounds = (-(1 << 63), (1 << 63) - 1) if decimal_scale(type_name) is not None else \
        (int(np.iinfo(dtype).min), int(np.iinfo(dtype).max))
    longest = int(np.diff(np.append(starts, len(order))).max())
    largest = int(np.abs(ordered.astype(np.float64)).max()) if len(ordered) else 0
    if dtype.itemsize < 8 or (largest + 1) * longest < (1 << 62):
        sums = np.add.reduceat(ordered.astype(np.int64), starts).astype(object)
    else:
        sums = np.add.reduceat(ordered.astype(object), starts)
    outside = np.array([not bounds[0] <= int(total) <= bounds[1] for total in sums])
    if outside.any():
        at = _first_row(outside)
        raise InputError(f"{name}: the sum for the cell {cell_of(at)} reaches {sums[at]}, which does not fit "
                         f"{type_name}")
    return np.fromiter((int(total) for total in sums), dtype=dtype, count=len(sums))


def from_pandas(df, dims, measures=None, on_duplicate="error", path=None, chunks=None, attrs=None):
    """Writes the rows of the DataFrame ``df`` as a cube file at ``path``
    with names, and opens it: a Cube.

    ``dims``: the columns that are the dimensions, "name" or "name:kind".
    The kind is taken from the column's dtype unless given: str, object or
    category columns are labels (sorted, a coordinate is a label's rank),
    datetime64 columns dates of days ("name:month" or "name:year" for
    months or years, whose values must then be whole months or years; a
    str column of ISO 8601 dates given such a kind is parsed), integer
    columns an integer range from their least value ("name:index" for
    coordinates from 0). The kinds are "labels" (or "label"), "range" (or
    "int"), "index", "day" (or "date"), "month" and "year", as holap build
    --dims takes them. Sizes come from the data.

    ``measures``: the columns packed in each cell, in order, "name" or
    "name:type" (int8 to int64, uint8 to uint64, float32, float64,
    decimal(s)); None takes every other column. A type is taken from the
    column's dtype unless given (a column of decimal.Decimal objects is a
    decimal of their most places). A decimal(s) takes Decimal objects and
    ints, and floats that are the nearest double to a decimal of at most s
    places; a value with more places is an error, never rounded. Every
    value must fit its type.

    A row whose measures are all zero stores no cell (such a cell reads as
    absent). A cell given by more than one row is resolved by
    ``on_duplicate``: "error" (the default) raises InputError naming the
    cell and two of its rows, "sum" adds each measure (which must still fit
    its type), "last" keeps the last row. ``chunks``: the chunk extents,
    default_chunks() when None. ``attrs``: the cube's attributes, a dict of
    str (by default df.attrs). The file appears complete or not at all."""
    import pandas as pd

    from . import Cube, _chunks_for, _holap

    if not isinstance(df, pd.DataFrame):
        raise ArgumentTypeError(f"from_pandas takes a pandas.DataFrame, not {type(df).__name__}")
    if path is None:
        raise InputError("from_pandas writes a cube file: give its path (path=...)")
    path = file_path(path)
    if on_duplicate not in ("error", "sum", "last"):
        raise InputError(f"on_duplicate is {on_duplicate!r}; it must be \"error\", \"sum\" or \"last\"")
    if isinstance(dims, str) or not dims:
        raise InputError("dims is a list of the columns that are the dimensions")
    if len(df) == 0:
        raise InputError("the DataFrame has no rows: the sizes of a cube come from its data")
    attrs = dict(df.attrs if attrs is None else attrs)
    if not all(isinstance(key, str) and isinstance(value, str) for key, value in attrs.items()):
        raise InputError("attrs: the attributes of a cube are str keys with str values")
    dimensions = [_dimension(df, item) for item in dims]
    names = [dimension[0][0] for dimension in dimensions]
    if measures is None:
        measures = [column for column in df.columns if column not in names]
    if isinstance(measures, str) or not measures:
        raise InputError("measures is a list of the columns packed in each cell")
    typed = [_measure(df, item) for item in measures]
    shape = tuple(size for _, size, _ in dimensions)
    points = np.stack([coordinates for _, _, coordinates in dimensions], axis=1).astype(np.int32)
    values = [array for _, _, array in typed]

    def cell_of(row):
        return ", ".join(f"{name}={dimensions[d][0][4][points[row, d]]!r}" if dimensions[d][0][1] == "labels"
                         else f"{name}={_coordinate_text(dimensions[d][0], points[row, d])}"
                         for d, name in enumerate(names))

    # A shape of 2**62 cells or more is no cube's (the writer says so
    # below); below it, a cell's row-major number fits int64.
    small = math.prod(float(size) for size in shape) < 2.0**62
    keys = np.ravel_multi_index(tuple(points.T.astype(np.int64)), shape) if small else np.zeros(0, np.int64)
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    repeated = sorted_keys[1:] == sorted_keys[:-1]
    if repeated.any():
        starts = np.flatnonzero(np.concatenate(([True], ~repeated)))
        if on_duplicate == "error":
            positions = np.flatnonzero(repeated) + 1
            second = positions[np.argmin(order[positions])]
            first = starts[np.searchsorted(starts, second, side="right") - 1]
            raise InputError(f"the cell {cell_of(order[second])} is given more than once (rows {order[first]} and "
                             f"{order[second]}); pass on_duplicate=\"sum\" to add the values given for a cell, or "
                             f"on_duplicate=\"last\" to keep the last one")
        if on_duplicate == "last":
            rows = order[np.append(starts[1:], len(order)) - 1]
            points, values = points[rows], [array[rows] for array in values]
        else:
            rows = order[starts]
            values = [_summed(array, type_name, order, starts, name, lambda at: cell_of(rows[at]))
                      for array, (name, type_name, _) in zip(values, typed)]
            points = points[rows]
    cells = np.concatenate([np.ascontiguousarray(array).view(np.uint8).reshape(len(points), -1) for array in values],
                           axis=1)
    stored = cells.any(axis=1)
    cell_size = cells.shape[1]
    _holap.write_named(path, list(shape), _chunks_for(chunks, shape, cell_size), cell_size,
                       np.ascontiguousarray(points[stored]), np.ascontiguousarray(cells[stored]),
                       [dimension[0] for dimension in dimensions], [(name, type_name) for name, type_name, _ in typed],
                       list(attrs.items()))
    return Cube(path)


def _coordinate_text(dimension, coordinate):
    _, kind, first, unit, _ = dimension
    if kind == "dates":
        count = first + int(coordinate) - (1970 if unit == "year" else 0)
        return str(np.datetime64(count, _NUMPY_UNITS[unit]))
    return str(first + int(coordinate))
