"""Cubes read by name: the schema of a cube (its dimensions' names and
coordinates, its measures, its attributes), selections by label, and the
aggregates by name, as pandas or numpy.

A coordinate's name depends on its dimension's kind: a label (str) for
labels, a date for dates (an ISO 8601 string such as "2024-05", a
numpy.datetime64, a datetime.date or a pandas.Timestamp), an integer for
integer ranges and indexes. A selection of a dimension is one name, a list
(or set, tuple, array) of names, or a slice of names that includes both of
its ends, as pandas and xarray slice labels: ``slice("2024-01", "2024-06")``
keeps January to June; a slice's end need not be a name of the dimension.
For dates a slice keeps the coordinates whose period starts from the
start of the first end's period up to the end of the last end's, so that
``slice("2024-01", "2024-06")`` of a dimension of days keeps January 1 to
June 30.
"""

import decimal

import numpy as np

from ._errors import ArgumentTypeError, CoordinateError, InputError
from ._indexing import integer

# The numpy dtype of each measure type; a decimal is its scaled int64.
MEASURE_DTYPES = {
    "int8": np.dtype("<i1"), "int16": np.dtype("<i2"), "int32": np.dtype("<i4"), "int64": np.dtype("<i8"),
    "uint8": np.dtype("<u1"), "uint16": np.dtype("<u2"), "uint32": np.dtype("<u4"), "uint64": np.dtype("<u8"),
    "float32": np.dtype("<f4"), "float64": np.dtype("<f8"),
}

_DATE_UNITS = {"day": "D", "month": "M", "year": "Y"}

# Decimals are made exactly: a sum of 128 bits has at most 39 digits.
_EXACT = decimal.Context(prec=80)


def decimal_scale(type_name):
    """The scale of "decimal(s)", None for the other types."""
    if type_name.startswith("decimal(") and type_name.endswith(")"):
        return int(type_name[len("decimal("):-1])
    return None


def to_decimals(values, scale):
    """Scaled integers (an array or one value) as exact decimal.Decimal
    objects: an object array, or one Decimal."""
    if np.ndim(values) == 0:
        return _EXACT.create_decimal(int(values)).scaleb(-scale, _EXACT)
    flat = [_EXACT.create_decimal(int(value)).scaleb(-scale, _EXACT) for value in np.asarray(values).reshape(-1)]
    out = np.empty(len(flat), object)
    out[:] = flat
    return out.reshape(np.shape(values))


# numpy's str arrays hold every label in the width of the longest; past
# this many bytes the labels are held as an object array of str instead.
_MOST_LABEL_BYTES = 64 << 20


def _label_array(labels):
    """Labels as a numpy array of str: fixed width, unless one long label
    would make it too large."""
    longest = max((len(label) for label in labels), default=0)
    if 4 * longest * len(labels) <= _MOST_LABEL_BYTES:
        return np.array(labels, dtype=str)
    array = np.empty(len(labels), object)
    array[:] = labels
    return array


class Dimension:
    """One dimension: ``name``, ``kind`` ("index", "range", "labels" or
    "dates"), ``size``, ``first`` (a range's first value; a date's count
    from 1970-01-01, 1970-01 or year 0 as ``unit`` says) and ``unit``
    ("day", "month" or "year", for dates)."""

    def __init__(self, name, kind, first, unit, labels, size):
        self.name, self.kind, self.first, self.unit, self.size = name, kind, int(first), unit, size
        self._labels = _label_array(labels) if kind == "labels" else None
        self._coords = None
        self._index = None

    @property
    def coords(self):
        """Every coordinate's name, in coordinate order: str labels,
        datetime64 dates of the dimension's unit, int64 integers."""
        if self._coords is None:
            steps = np.arange(self.size, dtype=np.int64)
            if self.kind == "labels":
                coords = self._labels
            elif self.kind == "dates":
                first = self.first - 1970 if self.unit == "year" else self.first
                coords = (steps + first).astype(f"datetime64[{_DATE_UNITS[self.unit]}]")
            elif self.kind == "range":
                coords = steps + self.first
            else:
                coords = steps
            coords.setflags(write=False)
            self._coords = coords
        return self._coords

    def index(self, picks=None):
        """The names of coordinates ``picks`` (None: all) as a pandas Index
        of the dimension's name, dates in nanoseconds as pandas and xarray
        hold them; the whole dimension's is made once."""
        if picks is not None:
            return self._as_index(self.coords[picks])
        if self._index is None:
            self._index = self._as_index(self.coords)
        return self._index

    def _as_index(self, names):
        import pandas as pd

        return pd.Index(names.astype("datetime64[ns]") if self.kind == "dates" else names, name=self.name)

    # ---- names to coordinates ----

    def _dates(self, values):
        """``values`` as datetime64 of their own unit; InputError for a value
        that is not a date."""
        try:
            dates = np.asarray(values, dtype="datetime64")
        except (ValueError, TypeError):
            raise InputError(f"{self.name}: {values!r} is not a date (ISO 8601, such as "
                             f"{np.datetime_as_string(self.coords[0])!r})") from None
        if np.isnat(dates).any():
            raise InputError(f"{self.name}: a date is missing (NaT)")
        return dates

    def _names(self, values):
        """``values`` (one name or an array of them) as an array of this
        kind's names: str, datetime64 or int64."""
        if self.kind == "labels":
            array = np.asarray(values)
            if array.dtype.kind == "O" and all(isinstance(value, str) for value in array.reshape(-1)):
                array = array.astype(str)
            if array.size and array.dtype.kind != "U":
                raise ArgumentTypeError(f"{self.name}: labels are strings, not {values!r}")
            return array
        if self.kind == "dates":
            return self._dates(values)
        array = np.asarray(values)
        if array.size and array.dtype.kind not in "iu":
            if array.ndim == 0:
                integer(values, self.name)  # the error of a non-integer
            raise ArgumentTypeError(f"{self.name}: coordinates are integers, not {array.dtype}")
        return array.astype(np.int64)

    def coordinates_of(self, values):
        """The coordinates (int64, the shape of ``values``) of names that
        must all be the dimension's: CoordinateError names the first one
        that is not."""
        names = self._names(values)
        coords = self.coords
        positions = np.searchsorted(coords, names).clip(0, self.size - 1)
        missing = coords[positions] != names
        if np.any(missing):
            first = names[missing][0] if names.ndim else names
            raise CoordinateError(f"{self.name}: {self.spell(first)} is not one of its "
                                  f"{self.size} coordinates ({self.spell(coords[0])} to {self.spell(coords[-1])})")
        return positions.astype(np.int64)

    def spell(self, name):
        """A coordinate's name as messages quote it."""
        if self.kind == "dates":
            return repr(str(np.datetime_as_string(name)))
        return repr(str(name)) if self.kind == "labels" else str(int(name))

    def span_of(self, item):
        """The coordinates (int64, ascending) that slice ``item`` of names keeps."""
        if item.step is not None:
            raise InputError(f"{self.name}: a slice of names takes no step")
        coords, begin, end = self.coords, 0, self.size
        if self.kind == "dates":
            if item.start is not None:
                begin = int(np.searchsorted(coords, self._dates(item.start), "left"))
            if item.stop is not None:
                end = int(np.searchsorted(coords, self._dates(item.stop) + 1, "left"))
        else:
            if item.start is not None:
                begin = int(np.searchsorted(coords, self._names(item.start), "left"))
            if item.stop is not None:
                end = int(np.searchsorted(coords, self._names(item.stop), "right"))
        return np.arange(begin, max(begin, end), dtype=np.int64)

    def pick(self, item):
        """(coordinates, scalar) that a selection ``item`` keeps: one name
        (scalar True), a slice, or a collection of names; the coordinates
        sorted and distinct."""
        if isinstance(item, slice):
            return self.span_of(item), False
        if isinstance(item, (set, frozenset)):
            item = sorted(item)
        if isinstance(item, (list, tuple)) or hasattr(item, "__array__") and np.ndim(item) == 1:
            values = np.asarray(item)
            if values.size == 0:
                return np.zeros(0, np.int64), False
            return np.unique(self.coordinates_of(values)), False
        return self.coordinates_of(item).reshape(1), True


class Names:
    """The names of a cube, from the compiled half's schema(): ``stored``
    (whether the file holds a schema), ``dims`` (Dimension each),
    ``measures`` (name, type name, offset, scale), ``attrs`` (a dict)."""

    def __init__(self, schema, shape, cell_size, cell_dtype):
        self.stored = schema["stored"]
        self.dims = [Dimension(name, kind, first, unit, labels, size)
                     for (name, kind, first, unit, labels), size in zip(schema["dims"], shape)]
        self.measures = list(schema["measures"])
        if not self.stored and not self.measures:
            # Cells with no measure type (3 bytes, or wider than 4) still
            # read as one measure: the cell as indexing reads it.
            self.measures = [("value", None, 0, 0)]
        self.attrs = dict(schema["attrs"])
        self.cell_size = cell_size
        self.default_dtype = cell_dtype  # of the cells of a cube without a schema

    def dtype_of_measure(self, index, default=None):
        type_name = self.measures[index][1]
        if type_name is None:
            return self.default_dtype if default is None else default
        return MEASURE_DTYPES.get(type_name, np.dtype("<i8"))

    def cell_dtype(self, default):
        """The dtype that indexing reads cells as: the one measure's, or a
        structured dtype of every measure at its offset (decimals as their
        scaled int64); ``default`` (the cell's integer type) for a cube
        without a schema."""
        if not self.stored:
            return default
        if len(self.measures) == 1:
            return self.dtype_of_measure(0, default)
        return np.dtype({"names": [m[0] for m in self.measures],
                         "formats": [self.dtype_of_measure(i, default) for i in range(len(self.measures))],
                         "offsets": [m[2] for m in self.measures], "itemsize": default.itemsize})

    def dimension(self, name, kept=None, what="dimension"):
        """The index of dimension ``name`` (or of a number of one, among
        ``kept`` dimensions when given); InputError for a name it has not."""
        kept = list(range(len(self.dims))) if kept is None else kept
        if isinstance(name, str):
            for d in kept:
                if self.dims[d].name == name:
                    return d
            known = ", ".join(self.dims[d].name for d in kept)
            raise InputError(f"the cube has no dimension {name!r} (it has {known})")
        d = integer(name, what)
        if not -len(kept) <= d < len(kept):
            raise InputError(f"the cube has no dimension {d} (it has {len(kept)})")
        return kept[d]

    def measure(self, name):
        """The index of measure ``name`` (None: the first); InputError for
        one it has not."""
        if name is None:
            if not self.measures:
                raise InputError("the cube has no measure")
            return 0
        if not isinstance(name, str):
            raise ArgumentTypeError(f"measure: {name!r} is not a measure's name")
        for index, measure in enumerate(self.measures):
            if measure[0] == name:
                return index
        known = ", ".join(measure[0] for measure in self.measures)
        raise InputError(f"the cube has no measure {name!r} (it has {known})")

    def info(self):
        """The schema as ``holap info --json`` prints it."""
        kinds = {"index": "index", "range": "integer range", "labels": "labels", "dates": "dates"}
        dimensions = []
        for dimension in self.dims:
            entry = {"name": dimension.name, "kind": kinds[dimension.kind]}
            if dimension.kind == "dates":
                entry["unit"] = dimension.unit
            entry["size"] = dimension.size
            ends = dimension.coords[[0, -1]]
            if dimension.kind == "dates":
                ends = np.datetime_as_string(ends)
            entry["first"], entry["last"] = (value.item() for value in ends)
            dimensions.append(entry)
        return {"dimensions": dimensions,
                "measures": [{"name": name, "type": type_name} for name, type_name, _, _ in self.measures],
                "attributes": dict(self.attrs)}

    def describe_measures(self):
        """{name: numpy dtype, or "decimal(s)"}."""
        return {name: type_name if decimal_scale(type_name or "") is not None
                else self.dtype_of_measure(i) for i, (name, type_name, _, _) in enumerate(self.measures)}


def ranges_of(coordinates):
    """Ascending distinct coordinates as inclusive (low, high) runs."""
    if len(coordinates) == 0:
        return []
    breaks = np.flatnonzero(np.diff(coordinates) != 1)
    starts = np.concatenate(([0], breaks + 1))
    ends = np.concatenate((breaks, [len(coordinates) - 1]))
    return [(int(coordinates[s]), int(coordinates[e])) for s, e in zip(starts, ends)]

