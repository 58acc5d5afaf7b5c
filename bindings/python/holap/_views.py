"""What a cube and its selections read by name: dims, coords, measures and
attrs, sel(), the aggregates by name as pandas or numpy, to_pandas() and
to_xarray().

A selection is held as the coordinates that it keeps of each of the cube's
dimensions (None: all of them) and the dimensions that stay in it (a
dimension selected by one name is dropped, as xarray drops it). Every read
of a selection reads the cube's cells through it: the aggregates through the
typed measure reads over its coordinates, indexing and to_xarray() through
the dense box read of the box that covers them.
"""

import math

import numpy as np

from . import _holap
from ._errors import CoordinateError, InputError
from ._indexing import axis_dimensions, box_ranges, index_ranges, integer
from ._named import decimal_scale, ranges_of, to_decimals

_FIGURES = ("count", "sum", "min", "max")

# A read of a selection splits a dimension into its runs of coordinates
# when it has fewer runs than this.
_MOST_RUNS = 64


class NamedReads:
    """Reads by name, for a cube and its selections. A subclass sets
    ``_base`` (the Cube), ``_picks`` (per dimension of the cube its kept
    coordinates, ascending, or None for all) and ``_kept`` (the cube's
    dimensions that the selection keeps, in order)."""

    @property
    def _names(self):
        return self._base._names

    def _coordinates(self, d):
        picks = self._picks[d]
        return np.arange(self._base.shape[d], dtype=np.int64) if picks is None else picks

    @property
    def dims(self):
        """The names of the dimensions, in order (a tuple)."""
        return tuple(self._names.dims[d].name for d in self._kept)

    @property
    def coords(self):
        """{dimension name: the names of its coordinates, a numpy array}:
        str labels, datetime64[D], [M] or [Y] dates, int64 integers."""
        return {self._names.dims[d].name: self._coords_of(d) for d in self._kept}

    def _coords_of(self, d):
        coords = self._names.dims[d].coords
        return coords if self._picks[d] is None else coords[self._picks[d]]

    @property
    def measures(self):
        """{measure name: its numpy dtype, or "decimal(s)" for a decimal},
        in the order in which the cells hold them."""
        return self._names.describe_measures()

    @property
    def attrs(self):
        """The cube's attributes (title, source, ...), a dict of str."""
        return dict(self._names.attrs)

    # ---- selections ----

    def sel(self, indexers=None, **named):
        """The selection of the coordinates named, dimension by dimension:
        ``cube.sel(region="North", month=slice("2024-01", "2024-06"),
        product=["SKU-1", "SKU-2"])``. One name drops its dimension (as
        xarray's sel does); a list of names or a slice keeps it, with its
        coordinates in the cube's order. The selection reads as a cube does
        (indexing, the aggregates, to_xarray(), to_pandas()) and may be
        selected from again. An unknown dimension is InputError, a name
        that is not one of a dimension's coordinates CoordinateError."""
        items = dict(indexers or {}, **named)
        picks, kept = list(self._picks), list(self._kept)
        for name, item in items.items():
            d = self._names.dimension(name, self._kept)
            coordinates, scalar = self._names.dims[d].pick(item)
            if picks[d] is not None:
                inside = np.isin(coordinates, picks[d])
                if scalar and not inside.all():
                    raise self._not_selected(d, coordinates[0])
                coordinates = coordinates[inside]
            picks[d] = coordinates
            if scalar:
                kept.remove(d)
        return CubeView(self._base, picks, kept)

    def _not_selected(self, d, coordinate):
        dimension = self._names.dims[d]
        return CoordinateError(f"{dimension.name}: {dimension.spell(dimension.coords[coordinate])} is not in "
                               f"the selection")

    def _where(self, where, picks):
        """``picks`` restricted by the filters of ``where`` ({dimension:
        names}), which keep every dimension."""
        if where is None:
            return picks
        if not isinstance(where, dict):
            raise InputError(f"where is a dict of dimension names and the names they keep, not {where!r}")
        picks = list(picks)
        for name, item in where.items():
            d = self._names.dimension(name, self._kept)
            coordinates, _ = self._names.dims[d].pick(item)
            picks[d] = coordinates if picks[d] is None else np.intersect1d(picks[d], coordinates)
        return picks

    def _boxed(self, box, picks):
        """``picks`` restricted to a box over this selection's dimensions
        (positions among their kept coordinates)."""
        if box is None:
            return picks
        picks = list(picks)
        shape = tuple(len(self._coordinates(d)) for d in self._kept)
        for (begin, end), d in zip(box_ranges(box, shape), self._kept):
            picks[d] = self._coordinates(d)[begin:end]
        return picks

    def _named_grouping(self, by, axis):
        """The cube's dimensions grouped by (``by``: names or numbers of this
        selection's dimensions; ``axis``: numpy's, those summed away), None
        for one total."""
        if axis is not None:
            if by is not None:
                raise InputError("give by= (the dimensions kept) or axis= (the dimensions summed away), not both")
            away = [self._kept[d] for d in axis_dimensions(axis, len(self._kept))]
            kept = [d for d in self._kept if d not in away]
            return kept or None
        if by is None:
            return None
        items = by if isinstance(by, (tuple, list)) else (by,)
        dimensions = []
        for item in items:
            d = self._names.dimension(item, self._kept, "by")
            if d in dimensions:
                raise InputError(f"by: dimension {self._names.dims[d].name!r} is given twice")
            dimensions.append(d)
        return dimensions

    # ---- the aggregates ----

    def _figures(self, measure, picks, by, threads):
        """(count, sum, min, max) of measure number ``measure`` over the
        coordinates of ``picks``, shaped by the groups of dimensions ``by``
        (the kept coordinates of each, ascending)."""
        base = self._base
        sizes = [base.shape[d] if p is None else len(p) for d, p in enumerate(picks)]
        groups = [sizes[d] for d in by]
        if math.prod(groups) > _holap.MAX_GROUPS:
            raise InputError(f"by: the selection has more than {_holap.MAX_GROUPS} groups")
        threads = integer(threads, "threads")
        if threads < 0:
            raise InputError("threads must be 0 (chosen by holap) or more")
        if 0 in sizes:
            real = self._names.measures[measure][1] in ("float32", "float64")
            return tuple(np.zeros(groups, np.float64 if real and figure != "count" else np.int64)
                         for figure in _FIGURES)
        boxed = all(p is None or p[-1] - p[0] + 1 == len(p) for p in picks)
        if boxed and not self._names.stored:
            # A cube without a schema: the box queries that it always had.
            low = [0 if p is None else int(p[0]) for p in picks]
            high = [base.shape[d] - 1 if p is None else int(p[-1]) for d, p in enumerate(picks)]
            totals = base._cube.aggregate(low, high, by, threads)
        else:
            if not self._names.stored and self._names.measures[measure][1] is None:
                raise InputError(f"cells of {base.cell_size} bytes are read as numbers over boxes only: "
                                 f"select a range of each dimension")
            totals = base._cube.aggregate_measure([[] if p is None else ranges_of(p) for p in picks], by, measure,
                                                  threads)
        return tuple(np.asarray(total).reshape(groups) for total in totals)

    def _plan(self, measure, by, where, labels, box, axis):
        """What an aggregate by name reads: (measure number, the coordinates
        kept of each dimension, the dimensions grouped by or None, whether
        the groups come with labels)."""
        if isinstance(box, str) and measure is None:  # sum("units", by="region")
            box, measure = None, box
        index = self._names.measure(measure)
        picks = self._boxed(box, self._where(where, self._picks))
        grouped = self._named_grouping(by, axis)
        if labels is None:
            labels = any(isinstance(item, str) for item in (by if isinstance(by, (tuple, list)) else (by,))) or \
                measure is not None or where is not None
        return index, picks, grouped, bool(labels)

    def _aggregate_by_name(self, figure, measure=None, by=None, where=None, labels=None, threads=0, box=None,
                           axis=None):
        """``figure`` ("count", "sum", "min", "max", "mean" or "stats") of a
        measure, as the aggregates' docstrings say."""
        index, picks, grouped, labels = self._plan(measure, by, where, labels, box, axis)
        figures = dict(zip(_FIGURES, self._figures(index, picks, grouped or [], threads)))
        return self._finish(figure, figures, index, picks, grouped, labels)

    def _finish(self, figure, figures, index, picks, grouped, labels):
        """The answer of an aggregate from its figures over the groups."""
        if grouped is None:
            return self._one(figure, figures, index)
        if not labels:
            return self._dense(figure, figures, index)
        return self._labelled(figure, figures, index, grouped, picks)

    def _typed(self, figures, index):
        """The figures with a decimal measure's values as decimal.Decimal."""
        scale = decimal_scale(self._names.measures[index][1] or "")
        if scale is None:
            return figures
        return {name: values if name == "count" else to_decimals(values, scale) for name, values in figures.items()}

    @staticmethod
    def _mean(figures):
        count, total = figures["count"], figures["sum"]
        if total.dtype == object:
            return np.array([t / c if c else None for t, c in zip(total.reshape(-1), count.reshape(-1))],
                            object).reshape(count.shape)
        with np.errstate(invalid="ignore", divide="ignore"):
            return total / count

    def _one(self, figure, figures, index):
        values = self._typed(figures, index)
        count = int(figures["count"][()])

        def scalar(array):
            value = array[()] if isinstance(array, np.ndarray) else array
            return value.item() if isinstance(value, np.generic) else value

        one = {"count": count, "sum": scalar(values["sum"]),
               "min": scalar(values["min"]) if count else None, "max": scalar(values["max"]) if count else None}
        if figure == "mean":
            return one["sum"] / count if count else None
        return one if figure == "stats" else one[figure]

    def _dense(self, figure, figures, index):
        values = self._typed(figures, index)
        if figure == "mean":
            return self._mean(values)
        return values if figure == "stats" else values[figure]

    def _labelled(self, figure, figures, index, grouped, picks):
        import pandas as pd

        stored = figures["count"].reshape(-1) > 0
        coords = [self._names.dims[d].coords if picks[d] is None else self._names.dims[d].coords[picks[d]]
                  for d in grouped]
        names = [self._names.dims[d].name for d in grouped]
        if len(grouped) == 1:
            group_index = pd.Index(coords[0][stored], name=names[0])
        else:
            grids = np.meshgrid(*coords, indexing="ij")
            group_index = pd.MultiIndex.from_arrays([grid.reshape(-1)[stored] for grid in grids], names=names)
        values = self._typed(figures, index)
        values["mean"] = self._mean(values)
        columns = {name: array.reshape(-1)[stored] for name, array in values.items()}
        if figure == "stats":
            return pd.DataFrame({name: columns[name] for name in _FIGURES}, index=group_index)
        return pd.Series(columns[figure], index=group_index, name=self._names.measures[index][0])

    def sum(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """The sum of a measure (``measure``: its name; None: the first) over
        the stored cells of the selection, filtered by ``where`` (a dict of
        dimension names and the names they keep: one, a list, or a slice,
        as sel() takes them, keeping every dimension) and grouped by ``by``
        (a dimension's name or number, or a tuple of them).

        With ``labels`` (the default when a name is given: a measure,
        ``where``, or a dimension's name in ``by``) the groups come as a
        pandas Series indexed by their names (a MultiIndex for several
        dimensions), only the groups with a stored cell, as pandas' groupby
        gives them; without, as numpy arrays over every group (a group
        with no stored cell gives 0). A decimal's figures are exact
        decimal.Decimal values (an object Series or array); an integer's
        are int64 (Python ints in an object array past 64 bits), a
        float's float64. Without ``by``, one value. ``box``, ``axis`` and
        ``threads`` as for a Cube."""
        return self._aggregate_by_name("sum", measure, by, where, labels, threads, box, axis)

    def count(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """The number of stored cells of the selection; as sum()."""
        return self._aggregate_by_name("count", measure, by, where, labels, threads, box, axis)

    def min(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """The least value of a measure over the stored cells (None when
        none is stored); as sum()."""
        return self._aggregate_by_name("min", measure, by, where, labels, threads, box, axis)

    def max(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """The greatest value of a measure over the stored cells; as min()."""
        return self._aggregate_by_name("max", measure, by, where, labels, threads, box, axis)

    def mean(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """The sum over the count of stored cells: a float (float64 arrays,
        NaN for a group with none), a Decimal for a decimal measure (in the
        precision of decimal's context), None when none is stored; as
        sum()."""
        return self._aggregate_by_name("mean", measure, by, where, labels, threads, box, axis)

    def stats(self, box=None, by=None, threads=0, axis=None, *, measure=None, where=None, labels=None):
        """count, sum, min and max at once: a dict (of arrays without
        labels), or with labels a pandas DataFrame of those four columns."""
        return self._aggregate_by_name("stats", measure, by, where, labels, threads, box, axis)

    # ---- the cells ----

    def _read_coordinates(self, coordinates, threads=None):
        """The dense cells at the product of ``coordinates`` (one ascending
        array per dimension of the cube), by the box read: of the box that
        covers them, or, where they take less than half of it along a
        dimension in fewer than _MOST_RUNS runs, of the box of each run, so
        that a read takes at most twice the cells kept along such a
        dimension."""
        shape = [len(c) for c in coordinates]
        if 0 in shape:
            return np.zeros(shape, self._base.dtype)
        spans = [int(c[-1]) - int(c[0]) + 1 for c in coordinates]
        sparsest = max(range(len(coordinates)), key=lambda d: spans[d] / shape[d])
        breaks = np.flatnonzero(np.diff(coordinates[sparsest]) != 1) + 1
        # Scattered coordinates (many runs) are read in one box all the same:
        # a read per run would cost more than the cells between them.
        if spans[sparsest] > 2 * shape[sparsest] and len(breaks) < _MOST_RUNS:
            runs = np.split(coordinates[sparsest], breaks)
            parts = [self._read_coordinates(coordinates[:sparsest] + [run] + coordinates[sparsest + 1:], threads)
                     for run in runs]
            return np.concatenate(parts, axis=sparsest)
        ranges = [(int(c[0]), int(c[-1]) + 1) for c in coordinates]
        block = self._base._read_box(ranges, threads)
        if all(end - begin == len(c) for (begin, end), c in zip(ranges, coordinates)):
            return block
        return block[np.ix_(*[c - begin for (begin, _), c in zip(ranges, coordinates)])]

    def _fields(self, cells):
        """{measure name: its values} of cells of the cube's dtype."""
        names = self._names
        if cells.dtype.names:
            return {name: cells[name] for name in cells.dtype.names}
        return {names.measures[0][0]: cells}

    def _measure_array(self, cells, index):
        """Measure number ``index`` of cells of the cube's dtype, as
        to_xarray() gives it: its dtype, a decimal as float64 (its scaled
        integer over 10**scale)."""
        name, type_name = self._names.measures[index][:2]
        values = cells[name] if cells.dtype.names else cells
        scale = decimal_scale(type_name or "")
        if scale is not None:
            return np.divide(values, 10.0**scale, dtype=np.float64)
        # A field of the cells read, not a copy: xarray takes strided arrays.
        return values

    def to_xarray(self):
        """An xarray.Dataset of the selection: one variable per measure over
        the dimensions, their names as coordinates (a dimension dropped by
        sel() as a scalar coordinate), the cube's attributes as its attrs.
        A variable has its measure's dtype; a decimal's is float64, its
        scaled integer over 10**scale (the float nearest to the decimal
        while the scaled integer is below 2**53), with the attribute
        "type" ("decimal(2)") on every variable saying what it was. A cell
        that is not stored reads as 0, as indexing reads it. The cells are
        read by the dense box read."""
        import xarray as xr

        names = self._names
        cells = self._read_coordinates([self._coordinates(d) for d in range(self._base.ndim)],
                                       threads=None)
        cells = cells.reshape([cells.shape[d] for d in self._kept])
        dims = self.dims
        variables = {}
        for index, (name, type_name, _, _) in enumerate(names.measures):
            values = self._measure_array(cells, index)
            variables[name] = (dims, values, {"type": type_name or str(values.dtype)})
        coords = {names.dims[d].name: names.dims[d].index(self._picks[d]) for d in self._kept}
        for d in range(self._base.ndim):
            if d not in self._kept:
                coords[names.dims[d].name] = self._coords_of(d)[:1].reshape(())
        return xr.Dataset(variables, coords=coords, attrs=names.attrs)

    def to_pandas(self):
        """The stored cells of the selection as a long pandas DataFrame, in
        chunk order: a column per dimension with its coordinates' names,
        then a column per measure (its dtype; decimals as exact
        decimal.Decimal objects)."""
        import pandas as pd

        base, names = self._base, self._names
        ranges = [[] if p is None else ranges_of(p) for p in self._picks]
        if any(p is not None and len(p) == 0 for p in self._picks):
            points, raw = np.zeros((0, base.ndim), np.int32), np.zeros((0, base.cell_size), np.uint8)
        else:
            points, raw = base._cube.selected_cells(ranges)
        columns = {names.dims[d].name: names.dims[d].coords[points[:, d]] for d in self._kept}
        item = np.zeros((len(raw), base.dtype.itemsize), np.uint8)
        item[:, :base.cell_size] = raw
        cells = item.view(base.dtype).reshape(len(raw))
        for index, (name, values) in enumerate(self._fields(cells).items()):
            scale = decimal_scale(names.measures[index][1] or "")
            columns[name] = to_decimals(values, scale) if scale is not None else values
        return pd.DataFrame(columns)


class CubeView(NamedReads):
    """A selection of a cube by name (Cube.sel()): it reads as the cube
    does, over the coordinates that it keeps. ``shape``, ``ndim`` and
    ``dtype`` are the selection's."""

    def __init__(self, base, picks, kept):
        self._base, self._picks, self._kept = base, picks, kept
        self.shape = tuple(len(self._coordinates(d)) for d in kept)
        self.ndim = len(kept)
        self.dtype = base.dtype

    def __repr__(self):
        sizes = ", ".join(f"{name}: {size}" for name, size in zip(self.dims, self.shape))
        return f"<holap.CubeView of {self._base.path!r} ({sizes})>"

    def __len__(self):
        return self.shape[0]

    def __getitem__(self, key):
        ranges, kept, strides = index_ranges(key, self.shape)
        coordinates = [self._coordinates(d) for d in range(self._base.ndim)]
        for i, d in enumerate(self._kept):
            begin, end = ranges[i]
            coordinates[d] = coordinates[d][begin:end]
            if strides is not None:
                coordinates[d] = coordinates[d][strides[i]]
        order = [np.argsort(c) for c in coordinates]
        cells = self._read_coordinates([c[o] for c, o in zip(coordinates, order)])
        # A negative step walks backwards: put the cells back in its order.
        if any((np.diff(o) < 0).any() for o in order):
            cells = cells[np.ix_(*[np.argsort(o) for o in order])]
        result = cells.reshape([len(coordinates[self._kept[i]]) for i in kept])
        return result if kept else result[()]

    def __array__(self, dtype=None, copy=None):
        array = self[...]
        return array if dtype is None else array.astype(dtype, copy=False)
