/*
 * Brings the named side of a cube to Python: its schema, the aggregates of one measure, the cells
 * of a selection of ranges, and the writing of a cube that stores names. The readers check their
 * arguments with the GIL held, call the library inside CubeHandle::withCube with it released, and
 * build Python objects once it is back. writeNamed goes the other way, building a Schema from
 * tuples and checking it against the shape before it writes. Library failures arrive as Status
 * values and are thrown as BindingError. bindNames attaches all of this during module set-up.
 */
#include "names.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aggregates.h"
#include "errors.h"
#include "format/formatApi.h"
#include "read/readApi.h"
#include "util/utilApi.h"
#include "write/writeApi.h"

namespace py = pybind11;

namespace holap_python {

namespace {

using Ranges = std::vector<std::vector<std::pair<int32_t, int32_t>>>;

// The words are the ones that kindOf reads back, so the dims that schema() returns can be given to
// write_named. A new kind needs a word in both functions.
const char* kindName(holap::DimensionKind kind) {
  switch (kind) {
    case holap::DimensionKind::kIndex:
      return "index";
    case holap::DimensionKind::kIntegerRange:
      return "range";
    case holap::DimensionKind::kLabels:
      return "labels";
    case holap::DimensionKind::kDates:
      return "dates";
  }
  // Reached only by a value that none of the cases names.
  return "index";
}

// The counterpart of unitOf. schemaDict calls it for every dimension, dates or not, so the unit
// always holds a word that unitOf accepts.
const char* unitName(holap::DateUnit unit) {
  switch (unit) {
    case holap::DateUnit::kDay:
      return "day";
    case holap::DateUnit::kMonth:
      return "month";
    case holap::DateUnit::kYear:
      return "year";
  }
  return "day";
}

// The schema that names are read through, or the damage's FileError.
const holap::Schema& schemaOf(const HolapCube* open, bool* stored) {
  // `stored` may be null, as aggregateMeasure passes it when it does not need the answer. The
  // schema is reached through the open cube, so the reference should be used only inside the
  // withCube call that supplied `open`.
  const holap::Schema* schema = nullptr;
  holap::Status status = holap::cubeSchema(open, &schema, stored);
  if (!status.ok() || schema == nullptr) throw BindingError(ErrorKind::kFile, status.message);
  return *schema;
}

// {"stored": bool, "dims": [(name, kind, first, unit, labels)], "measures":
// [(name, type name, offset, scale)], "attrs": [(key, value)]}.
py::dict schemaDict(const CubeHandle& cube) {
  holap::Schema schema;
  bool stored = false;
  {
    py::gil_scoped_release unlocked;
    // The lambda names no return type, so the reference from schemaOf decays to a value. The
    // schema is thus copied while the cube is held open, and the Python objects below are built
    // from the copy.
    schema = cube.withCube([&](const HolapCube* open) { return schemaOf(open, &stored); });
  }
  py::list dims;
  for (const holap::SchemaDimension& dimension : schema.dimensions) {
    py::list labels;
    for (const std::string& label : dimension.labels) labels.append(py::str(label));
    // The order of this tuple is the order in which writeNamed unpacks a DimensionTuple, so the
    // two must change together.
    dims.append(
        py::make_tuple(dimension.name, kindName(dimension.kind), dimension.first, unitName(dimension.unit), labels));
  }
  py::list measures;
  for (size_t m = 0; m < schema.measures.size(); m++) {
    const holap::SchemaMeasure& measure = schema.measures[m];
    // The type name is made from type and scale together, and parseMeasureType gets both back from
    // it. That is why write_named needs only the name and type of a measure, not its offset or
    // scale.
    measures.append(py::make_tuple(measure.name, holap::measureTypeName(measure.type, measure.scale),
                                   holap::measureOffset(schema, m), measure.scale));
  }
  py::list attrs;
  for (const auto& [key, value] : schema.attributes) attrs.append(py::make_tuple(key, value));
  py::dict result;
  result["stored"] = stored;
  result["dims"] = dims;
  result["measures"] = measures;
  result["attrs"] = attrs;
  return result;
}

// Takes one list of inclusive ranges per dimension and lets it through only if the ranges ascend,
// do not overlap and stay inside the cube. An empty list for a dimension passes.
holap::CoordinateSelection selectionOf(const CubeHandle& cube, Ranges ranges) {
  if (ranges.size() != static_cast<size_t>(cube.ndim()))
    throw BindingError(ErrorKind::kCoordinate,
                       formatMessage("the selection has %zu dimensions, the cube %d", ranges.size(), cube.ndim()));
  for (size_t d = 0; d < ranges.size(); d++) {
    int64_t after = 0;  // the least coordinate that the next range may start at
    for (const auto& [low, high] : ranges[d]) {
      // In a dimension of size 10, (0, 3) sets `after` to 4, so (4, 6) may follow while (3, 6) is
      // refused; (8, 10) is refused because the last coordinate is 9. Since `after` starts at 0,
      // the first test also refuses negative coordinates.
      if (low < after || low > high || high >= cube.shape()[d])
        throw BindingError(ErrorKind::kCoordinate,
                           formatMessage("dimension %zu: the range %d to %d is not ascending, disjoint and inside "
                                         "0 to %d",
                                         d, low, high, cube.shape()[d] - 1));
      after = int64_t{high} + 1;
    }
  }
  return holap::CoordinateSelection{std::move(ranges)};
}

// A 128-bit integer as a Python int, exactly.
py::object pythonInteger(__int128 value) {
  // Most of the work below is needed only past 64 bits, so a value that fits is converted
  // directly.
  if (value >= INT64_MIN && value <= INT64_MAX) return py::int_(static_cast<int64_t>(value));
  const bool negative = value < 0;
  // The negation is done on the unsigned type, where it is defined even for the least 128-bit
  // value, whose magnitude does not fit the signed type.
  unsigned __int128 magnitude =
      negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  py::object high = py::int_(static_cast<uint64_t>(magnitude >> 64));
  py::object low = py::int_(static_cast<uint64_t>(magnitude));
  // Joins the two halves with Python's own integer arithmetic: 2^64 + 5 has the halves 1 and 5 and
  // becomes (1 << 64) | 5. For a negative value the magnitude is built this way and negated last.
  py::object result = (high.attr("__lshift__")(64)).attr("__or__")(low);
  return negative ? result.attr("__neg__")() : result;
}

// One figure of every group: an int64 array when all fit 64 bits, else an
// object array of Python ints (a sum of many large values).
template <typename Get>
py::array integerFigures(const std::vector<holap::MeasureFigures>& groups, Get get) {
  // A first pass over the groups settles the type of the whole array, so a single figure past 64
  // bits makes every element a Python int. `get` is called twice per group and must give the same
  // value each time. No groups give an empty int64 array.
  const auto n = static_cast<py::ssize_t>(groups.size());
  bool narrow = true;
  for (const holap::MeasureFigures& group : groups) {
    __int128 value = get(group);
    narrow = narrow && value >= INT64_MIN && value <= INT64_MAX;
  }
  if (narrow) {
    py::array_t<int64_t> array(n);
    int64_t* out = array.mutable_data();
    for (py::ssize_t g = 0; g < n; g++) out[g] = static_cast<int64_t>(get(groups[static_cast<size_t>(g)]));
    return std::move(array);
  }
  py::list values;
  for (const holap::MeasureFigures& group : groups) values.append(pythonInteger(get(group)));
  // The object type is named explicitly, as NumPy would otherwise choose one itself, such as
  // uint64 for values from 2^63 to 2^64 - 1.
  return py::module_::import("numpy").attr("array")(values, "O");
}

// One pass is enough here, because the result is float64 whatever the figures are. Like
// integerFigures, it creates an array and needs the GIL.
template <typename Get>
py::array_t<double> realFigures(const std::vector<holap::MeasureFigures>& groups, Get get) {
  py::array_t<double> array(static_cast<py::ssize_t>(groups.size()));
  double* out = array.mutable_data();
  for (size_t g = 0; g < groups.size(); g++) out[g] = get(groups[g]);
  return array;
}

// Decides which figures of a group aggregateMeasure hands out: realSum, realMin and realMax for
// float measures, or the integer sum, min and max for all others, decimals included.
bool isReal(holap::MeasureType type) {
  return type == holap::MeasureType::kFloat32 || type == holap::MeasureType::kFloat64;
}

// (count, sum, min, max), flat over the groups: int64 counts; float64
// figures for float measures, else integers (int64 arrays, or object
// arrays of Python ints past 64 bits; a decimal's in units of 10^-scale).
py::tuple aggregateMeasure(const CubeHandle& cube, Ranges ranges, std::vector<int32_t> by, size_t measure,
                           int threads) {
  holap::CoordinateSelection selection = selectionOf(cube, std::move(ranges));
  checkGroupArguments(cube, by, threads);
  std::vector<holap::MeasureFigures> groups;
  // Declared outside the lambda because its type is needed again after the cube is let go, to
  // choose between real and integer figures.
  holap::MeasureField field;
  {
    py::gil_scoped_release unlocked;
    cube.withCube([&](const HolapCube* open) {
      const holap::Schema& schema = schemaOf(open, nullptr);
      // The number of measures is known only from the schema of the open cube, so this check
      // cannot join the others before the GIL is released. It has to come before measureField,
      // which is given the index.
      if (measure >= schema.measures.size())
        throw BindingError(ErrorKind::kInput, formatMessage("the cube has no measure %zu", measure));
      field = holap::measureField(schema, measure);
      holap::Status status = holap::aggregateMeasure(open, selection, by, field, threads, &groups);
      // Only a range error is laid to the caller's coordinates; any other failure is reported as
      // one of the file.
      if (!status.ok())
        throw BindingError(status.code == ERR_DIM_RANGE ? ErrorKind::kCoordinate : ErrorKind::kFile, status.message);
      return 0;
    });
  }
  py::array_t<int64_t> count(static_cast<py::ssize_t>(groups.size()));
  for (size_t g = 0; g < groups.size(); g++) count.mutable_data()[g] = static_cast<int64_t>(groups[g].count);
  if (isReal(field.type))
    return py::make_tuple(count, realFigures(groups, [](const auto& g) { return g.realSum; }),
                          realFigures(groups, [](const auto& g) { return g.realMin; }),
                          realFigures(groups, [](const auto& g) { return g.realMax; }));
  return py::make_tuple(count, integerFigures(groups, [](const auto& g) { return g.sum; }),
                        integerFigures(groups, [](const auto& g) { return g.min; }),
                        integerFigures(groups, [](const auto& g) { return g.max; }));
}

// The stored cells of a selection in chunk order: (coordinates (n, ndim)
// int32, cells (n, cellSize) uint8).
py::tuple selectedCells(const CubeHandle& cube, Ranges ranges) {
  // The number of matching cells is not known beforehand, so the visitor appends each one to two
  // growing vectors. Both grow in step: cell i has its coordinates from i * n and its bytes from i
  // * cellSize.
  holap::CoordinateSelection selection = selectionOf(cube, std::move(ranges));
  const size_t n = static_cast<size_t>(cube.ndim());
  const size_t cellSize = static_cast<size_t>(cube.cellSize());
  std::vector<int32_t> coordinates;
  std::vector<unsigned char> cells;
  {
    py::gil_scoped_release unlocked;
    cube.withCube([&](const HolapCube* open) {
      holap::Status status =
          holap::visitStoredCells(open, selection, [&](const int32_t* at, const unsigned char* cell) {
            coordinates.insert(coordinates.end(), at, at + n);
            cells.insert(cells.end(), cell, cell + cellSize);
            return true;
          });
      if (!status.ok()) throw BindingError(ErrorKind::kFile, status.message);
      return 0;
    });
  }
  // Every cell added n coordinates, so 12 numbers in a cube of 3 dimensions are 4 cells. The test
  // of n avoids a division by zero.
  const auto count = static_cast<py::ssize_t>(n ? coordinates.size() / n : 0);
  py::array_t<int32_t> points({count, static_cast<py::ssize_t>(n)});
  py::array_t<uint8_t> values({count, static_cast<py::ssize_t>(cellSize)});
  if (count > 0) {
    memcpy(points.mutable_data(), coordinates.data(), coordinates.size() * sizeof(int32_t));
    memcpy(values.mutable_data(), cells.data(), cells.size());
  }
  return py::make_tuple(points, values);
}

// Turns the words of kindName back into kinds. An unknown word is an InputError rather than a
// silent default.
holap::DimensionKind kindOf(const std::string& name) {
  if (name == "range") return holap::DimensionKind::kIntegerRange;
  if (name == "labels") return holap::DimensionKind::kLabels;
  if (name == "dates") return holap::DimensionKind::kDates;
  if (name == "index") return holap::DimensionKind::kIndex;
  throw BindingError(ErrorKind::kInput, "no dimension kind " + name);
}

// Turns the words of unitName back into units. It is called for every dimension, so one that holds
// no dates must still carry a valid unit.
holap::DateUnit unitOf(const std::string& name) {
  if (name == "month") return holap::DateUnit::kMonth;
  if (name == "year") return holap::DateUnit::kYear;
  if (name == "day") return holap::DateUnit::kDay;
  throw BindingError(ErrorKind::kInput, "no date unit " + name);
}

using DimensionTuple = std::tuple<std::string, std::string, int64_t, std::string, std::vector<std::string>>;

// Writes `values` (one cell of cellSize bytes per row of `coordinates`, no
// cell twice) with the schema of `dims` (as schema() gives them), measures
// (name, type name) and attributes.
void writeNamed(const std::string& path, std::vector<int32_t> dimensionSizes, std::vector<int32_t> chunkSizes,
                int32_t cellSize, py::array_t<int32_t, py::array::c_style> coordinates,
                py::array_t<uint8_t, py::array::c_style> values, const std::vector<DimensionTuple>& dims,
                const std::vector<std::pair<std::string, std::string>>& measures,
                const std::vector<std::pair<std::string, std::string>>& attrs) {
  // Built piece by piece as a mutable object and handed to the shape only after it has passed its
  // checks.
  auto schema = std::make_shared<holap::Schema>();
  for (const auto& [name, kind, first, unit, labels] : dims) {
    holap::SchemaDimension dimension;
    dimension.name = name;
    dimension.kind = kindOf(kind);
    dimension.first = first;
    dimension.unit = unitOf(unit);
    dimension.labels = labels;
    schema->dimensions.push_back(std::move(dimension));
  }
  for (const auto& [name, type] : measures) {
    holap::SchemaMeasure measure;
    measure.name = name;
    // Fills in type and scale from the one type name, and a failure names the measure at fault.
    holap::Status parsed = holap::parseMeasureType(type, &measure.type, &measure.scale);
    if (!parsed.ok()) throw BindingError(ErrorKind::kInput, "measure " + name + ": " + parsed.message);
    schema->measures.push_back(std::move(measure));
  }
  schema->attributes = attrs;
  holap::CubeShape shape{std::move(dimensionSizes), std::move(chunkSizes), cellSize};
  // The shape is checked on its own first, so that the names are then compared with sizes already
  // known to be sound, and each refusal says which of the two was wrong.
  holap::Status shaped = holap::checkShape(shape);
  if (!shaped.ok()) throw BindingError(ErrorKind::kInput, "invalid cube shape: " + shaped.message);
  holap::Status fits = holap::fitsShape(*schema, static_cast<int32_t>(shape.dimensionSizes.size()),
                                        shape.dimensionSizes.data(), cellSize);
  if (!fits.ok()) throw BindingError(ErrorKind::kInput, "the names do not fit the cube: " + fits.message);
  // The move leaves `schema` null, so this must stay after fitsShape, which still reads through
  // it.
  shape.schema = std::move(schema);
  const auto n = static_cast<py::ssize_t>(shape.dimensionSizes.size());
  // For 10 cells of 4 bytes in 3 dimensions, the coordinates must be (10, 3) and the values (10,
  // 4). CellRows carries only two pointers and a count, no strides, so these checks and the
  // c_style parameter types are what keep the writer within both arrays.
  if (coordinates.ndim() != 2 || coordinates.shape(1) != n || values.ndim() != 2 ||
      values.shape(0) != coordinates.shape(0) || values.shape(1) != cellSize)
    throw BindingError(ErrorKind::kInput, "the cells must be one row of coordinates and one cell each");
  const auto count = static_cast<size_t>(coordinates.shape(0));
  const int32_t* rows = coordinates.data();
  const uint8_t* bytes = values.data();
  // The pointers were taken while the GIL was held, and the parameters keep both arrays alive
  // until it is back. A throw below is fine without the GIL, since BindingError holds only C++
  // values.
  py::gil_scoped_release unlocked;
  holap::Status written = holap::writeCube(path, shape, holap::CellRows{rows, bytes, count});
  if (!written.ok())
    throw BindingError(written.code == ERR_NOMEM ? ErrorKind::kGeneral : ErrorKind::kFile,
                       path + ": " + written.message, 0, path);
}

}  // namespace

// The class must already be registered, as these methods are added to it. The names given to
// py::arg are the keywords that Python callers use, so renaming one breaks those calls.
void bindNames(py::module_& module, py::class_<CubeHandle>& cube) {
  cube.def("schema", &schemaDict)
      .def("aggregate_measure", &aggregateMeasure, py::arg("ranges"), py::arg("by"), py::arg("measure"),
           py::arg("threads"))
      .def("selected_cells", &selectedCells, py::arg("ranges"));
  module.def("write_named", &writeNamed, py::arg("path"), py::arg("shape"), py::arg("chunks"), py::arg("cell_size"),
             py::arg("coordinates"), py::arg("values"), py::arg("dims"), py::arg("measures"), py::arg("attrs"));
}

}  // namespace holap_python
