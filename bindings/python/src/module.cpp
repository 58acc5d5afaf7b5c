// holap._holap: the compiled half of the holap package. The Python half
// (holap/__init__.py) parses indices and boxes and shapes the results; this
// half reads and writes cubes, always with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "aggregates.h"
#include "boxRead.h"
#include "build/buildApi.h"
#include "cubeHandle.h"
#include "errors.h"
#include "holap/box.h"
#include "holap/writer.h"
#include "names.h"
#include "reports.h"
#include "scan/scanApi.h"
#include "writing.h"

namespace py = pybind11;
using holap_python::BindingError;
using holap_python::Box;
using holap_python::CubeHandle;
using holap_python::ErrorKind;

namespace {

// The exception classes of holap/_errors.py, held for the life of the process.
struct ExceptionClasses {
  // These are raw pointers rather than py::object members, so no static destructor drops a Python
  // reference after the interpreter has shut down.
  PyObject* error;
  PyObject* fileError;
  PyObject* inputError;
  PyObject* coordinateError;
};
// Null until the module's init function fills it, which happens before the exception translator
// that leads to raise() is registered.
ExceptionClasses exceptionClasses;

// Sets Python's error indicator from a BindingError and returns normally, as pybind11 expects of a
// translator. It needs the GIL. Throw sites that run with the GIL released still get here with it
// held, because unwinding destroys their gil_scoped_release first.
void raise(const BindingError& error) {
  switch (error.kind()) {
    case ErrorKind::kFile: {
      // An errno of 0 and an empty path both mean "not known" in BindingError, so they reach
      // Python as None rather than as 0 or "".
      py::object number = error.errorNumber() ? py::object(py::int_(error.errorNumber())) : py::object(py::none());
      py::object path = error.path().empty() ? py::object(py::none()) : py::object(py::str(error.path()));
      // FileError takes three arguments, so the instance is built here by calling the class with
      // (message, errno or None, path or None). PyErr_SetString, used for the other kinds, could
      // pass on the message alone.
      py::object instance =
          py::reinterpret_borrow<py::object>(exceptionClasses.fileError)(error.message(), number, path);
      PyErr_SetObject(exceptionClasses.fileError, instance.ptr());
      return;
    }
    case ErrorKind::kInput:
      // PyErr_SetString makes its own Python string from the text, so the pointer need not outlive
      // the BindingError.
      PyErr_SetString(exceptionClasses.inputError, error.message().c_str());
      return;
    case ErrorKind::kCoordinate:
      PyErr_SetString(exceptionClasses.coordinateError, error.message().c_str());
      return;
    case ErrorKind::kGeneral:
      PyErr_SetString(exceptionClasses.error, error.message().c_str());
      return;
  }
}

// Every method here that takes a box gets it through this function, with the GIL still held. The
// result of checkBox is not used, so a bad box can be refused only by an exception, which then
// leaves the calling method before it touches the cube's data.
Box boxOf(const CubeHandle& cube, std::vector<int32_t> low, std::vector<int32_t> high) {
  Box box{std::move(low), std::move(high)};
  cube.checkBox(box);
  return box;
}

// Both bounds are inclusive, hence the + 1 per dimension: low (0, 2) and high (3, 4) give 4 * 3 =
// 12 cells. The box must have been through boxOf, since nothing here checks that low <= high.
int64_t cellsIn(const Box& box) {
  int64_t cells = 1;
  for (size_t d = 0; d < box.low.size(); d++) cells *= box.high[d] - box.low[d] + 1;
  return cells;
}

// A C-contiguous, writeable array of exactly `bytes` bytes.
unsigned char* outputBuffer(py::array& out, int64_t bytes) {
  // The callers fill this memory through a bare pointer with no strides or length, so contiguity
  // and the exact byte count must be settled here. For 12 cells of 4 bytes only an array of 48
  // bytes passes. The item type and the shape are not compared, so a caller may pass any layout of
  // the right size.
  if (!(out.flags() & py::array::c_style) || !out.writeable() || out.nbytes() != bytes)
    throw BindingError(ErrorKind::kInput,
                       formatMessage("the output array must be C-contiguous, writeable and %lld bytes",
                                     static_cast<long long>(bytes)));
  return static_cast<unsigned char*>(out.mutable_data());
}

// Box and buffer are checked while the GIL is held, then the read runs without it and uses only
// C++ data. `out` is a parameter, so it keeps the array alive during the read and drops its
// reference only after `unlocked` has taken the GIL back.
void readInto(const CubeHandle& cube, std::vector<int32_t> low, std::vector<int32_t> high, py::array out, int threads) {
  Box box = boxOf(cube, std::move(low), std::move(high));
  unsigned char* target = outputBuffer(out, cellsIn(box) * cube.itemSize());
  py::gil_scoped_release unlocked;
  cube.withCube([&](const HolapCube* open) {
    // A thread count of 0 or less is raised to 1 here, unlike in getCells, which passes the number
    // on unchanged.
    holap_python::readBoxInto(open, box, cube.itemSize(), target, std::max(1, threads));
    return 0;
  });
}

// coordinates: (n, ndim) int32; out: n cells of itemSize bytes; threads as
// for holapCubeGetCellsThreaded.
void getCells(const CubeHandle& cube, py::array_t<int32_t, py::array::c_style> coordinates, py::array out,
              int threads) {
  // The number of dimensions is tested first, as shape(1) exists only for an array of two or more.
  // The parameter type asks for c_style without forcecast, so the rows lie one after another and
  // NumPy refuses a cast that could lose values, such as int64 to int32.
  if (coordinates.ndim() != 2 || coordinates.shape(1) != cube.ndim())
    throw BindingError(ErrorKind::kCoordinate, formatMessage("the coordinates must be an (n, %d) array", cube.ndim()));
  const int64_t count = coordinates.shape(0);
  unsigned char* target = outputBuffer(out, count * cube.itemSize());
  // An empty batch ends here, after its arguments were checked but without entering withCube.
  if (count == 0) return;
  const int32_t* queries = coordinates.data();
  py::gil_scoped_release unlocked;
  cube.withCube([&](const HolapCube* open) {
    std::vector<unsigned char> narrow;
    unsigned char* cells = target;
    // The library writes cells packed at cellSize, while the caller's array has one item of
    // itemSize per cell. When the two differ, the cells go to a scratch buffer first and are
    // spread out below; otherwise they are written straight into the caller's array.
    if (cube.itemSize() != cube.cellSize()) {
      narrow.resize(static_cast<size_t>(count * cube.cellSize()));
      cells = narrow.data();
    }
    // The library wants room for one status per query. Only the status of the whole batch decides
    // what happens next.
    std::vector<int> statuses(static_cast<size_t>(count));
    int status = holapCubeGetCellsThreaded(open, count, queries, cells, statuses.data(), threads);
    // The last error belongs to the thread that made the call, so it is read right here, before
    // another library call on this thread can replace it. The status picks the exception: a range
    // error becomes CoordinateError, ERR_FAIL becomes FileError, and the rest become the general
    // Error.
    if (status == ERR_DIM_RANGE)
      holap_python::failWithLastError(ErrorKind::kCoordinate, "", "coordinates out of range");
    if (status == ERR_FAIL) holap_python::failWithLastError(ErrorKind::kFile, "", "a query failed");
    if (status != STATUS_OK) holap_python::failWithLastError(ErrorKind::kGeneral, "", "the batch failed");
    // Runs only when the scratch buffer was used. With cells of 3 bytes in items of 4, cell 2 is
    // copied from offset 6 to offset 8, filling bytes 8 to 10. Byte 11 is not written, so it keeps
    // what the caller's array held.
    for (int64_t i = 0; cells != target && i < count; i++)
      memcpy(target + i * cube.itemSize(), cells + i * cube.cellSize(), static_cast<size_t>(cube.cellSize()));
    return 0;
  });
}

// Copies the values into a new NumPy array, so the GIL must be held. The emptiness test matters
// because data() of an empty vector may be null, which memcpy does not allow even for a length of
// 0.
py::array_t<int64_t> int64Array(std::vector<int64_t>&& values) {
  py::array_t<int64_t> array(static_cast<py::ssize_t>(values.size()));
  if (!values.empty()) memcpy(array.mutable_data(), values.data(), values.size() * sizeof(int64_t));
  return array;
}

// (count, sum, min, max): flat int64 arrays over the groups.
py::tuple aggregate(const CubeHandle& cube, std::vector<int32_t> low, std::vector<int32_t> high, std::vector<int> by,
                    int threads) {
  // Box, group dimensions and thread count are all checked before the GIL is released.
  Box box = boxOf(cube, std::move(low), std::move(high));
  checkGroupArguments(cube, by, threads);
  holap_python::GroupTotals totals;
  {
    // The inner scope ends before the result is built, because int64Array and make_tuple create
    // Python objects and need the GIL again. `totals` is declared outside so that it survives the
    // scope.
    py::gil_scoped_release unlocked;
    totals = cube.withCube([&](const HolapCube* open) { return holap_python::aggregateBox(open, box, by, threads); });
  }
  return py::make_tuple(int64Array(std::move(totals.count)), int64Array(std::move(totals.sum)),
                        int64Array(std::move(totals.minimum)), int64Array(std::move(totals.maximum)));
}

// The box's stored non-zero cells, counted without their sum.
int64_t count(const CubeHandle& cube, std::vector<int32_t> low, std::vector<int32_t> high, int threads) {
  // An empty list of group dimensions is passed to the check, since the count is one figure for
  // the whole box.
  Box box = boxOf(cube, std::move(low), std::move(high));
  checkGroupArguments(cube, {}, threads);
  // May stay released to the end of the function: the result is a plain int64_t, which pybind11
  // turns into a Python int after `unlocked` is gone.
  py::gil_scoped_release unlocked;
  return cube.withCube([&](const HolapCube* open) { return holap_python::countBox(open, box, threads); });
}

// (coordinates (n, ndim) int32, values (n, cellSize) uint8).
py::tuple cells(const CubeHandle& cube, std::vector<int32_t> low, std::vector<int32_t> high) {
  // How many cells the box holds is known only after reading it, so they are gathered into C++
  // vectors without the GIL and copied into arrays of the exact size afterwards.
  Box box = boxOf(cube, std::move(low), std::move(high));
  holap_python::CellList list;
  {
    py::gil_scoped_release unlocked;
    list = cube.withCube([&](const HolapCube* open) { return holap_python::collectCells(open, box); });
  }
  const auto n = static_cast<py::ssize_t>(list.count);
  py::array_t<int32_t> coordinates({n, static_cast<py::ssize_t>(cube.ndim())});
  py::array_t<uint8_t> values({n, static_cast<py::ssize_t>(cube.cellSize())});
  // With no cells the arrays still have the shapes (0, ndim) and (0, cellSize), so Python code can
  // rely on the columns. The copies take their lengths from the vectors, which must therefore hold
  // exactly n * ndim coordinates and n * cellSize bytes.
  if (n > 0) {
    memcpy(coordinates.mutable_data(), list.coordinates.data(), list.coordinates.size() * sizeof(int32_t));
    memcpy(values.mutable_data(), list.values.data(), list.values.size());
  }
  return py::make_tuple(coordinates, values);
}

// The blocks of `blockChunks` chunks that hold a stored chunk meeting the
// box: their numbers, a uint64 array, or None when the file's entries are
// out of chunk order.
py::object storedBlocks(const CubeHandle& cube, std::vector<int32_t> low, std::vector<int32_t> high,
                        std::vector<int64_t> blockChunks) {
  Box box = boxOf(cube, std::move(low), std::move(high));
  // Extents count chunks, not cells, and there must be one for each dimension of the cube. Both
  // checks come before the GIL is released.
  if (blockChunks.size() != static_cast<size_t>(cube.ndim()))
    throw BindingError(ErrorKind::kInput, "one block extent per dimension is needed");
  for (int64_t extent : blockChunks)
    if (extent < 1) throw BindingError(ErrorKind::kInput, "block extents must be 1 chunk or more");
  // The optional keeps two answers apart: no value becomes None, while an empty vector becomes an
  // empty array, meaning that no block holds a stored chunk of the box.
  std::optional<std::vector<uint64_t>> numbers;
  {
    py::gil_scoped_release unlocked;
    numbers =
        cube.withCube([&](const HolapCube* open) { return holap_python::storedBlocksIn(open, box, blockChunks); });
  }
  if (!numbers) return py::none();
  py::array_t<uint64_t> array(static_cast<py::ssize_t>(numbers->size()));
  if (!numbers->empty()) memcpy(array.mutable_data(), numbers->data(), numbers->size() * sizeof(uint64_t));
  // The return type is py::object, and the move hands over the array's reference instead of
  // counting it up and down.
  return std::move(array);
}

// Copies int32 values into a new Python list. It needs the GIL, and a count of 0 gives an empty
// list without reading `values`.
py::list listOf(const int32_t* values, int32_t count) {
  py::list list;
  for (int32_t i = 0; i < count; i++) list.append(values[i]);
  return list;
}

// The fields of `holap info --json`, with the fill ratio rounded as it prints it.
py::dict info(const CubeHandle& cube) {
  // These three are filled inside withCube and read after it, once the GIL is back. The summary
  // starts zeroed.
  HolapScanSummary summary{};
  std::vector<int32_t> pageIndex;
  int32_t numDataPages = 0;
  {
    py::gil_scoped_release unlocked;
    cube.withCube([&](const HolapCube* open) {
      const HolapFileHeader* header = holapCubeHeader(open);
      // Taken after the GIL was released, so a thread that waits for this mutex does not stop the
      // other Python threads. It is held until the scan, its reports and the copy of the page
      // index are done.
      std::lock_guard<std::mutex> lock(cube.descriptorMutex());
      // Capture has to start before the scan, because failWithReports explains a failure by what
      // was captured on this thread.
      holap_python::startCapture();
      if (holapScanFile(header, &summary) != STATUS_OK)
        holap_python::failWithReports(ErrorKind::kFile, "", "a page read failed");
      holap_python::takeReports();  // a scan that succeeded explains nothing
      numDataPages = header->numDataPages;
      // The index is copied out because the header is reached through the open cube, and the
      // Python list is built only after withCube has returned.
      pageIndex.assign(header->pageIndex, header->pageIndex + numDataPages);
      return 0;
    });
  }
  py::dict header;
  header["numDimensions"] = cube.ndim();
  header["cellSize"] = cube.cellSize();
  header["numDataPages"] = numDataPages;
  header["dimensionSizes"] = listOf(cube.shape().data(), cube.ndim());
  header["chunkSizes"] = listOf(cube.chunks().data(), cube.ndim());
  py::dict totals;
  // The total includes the chunks that are not stored: 3 dense, 2 mixed, 1 sparse and 4 not stored
  // give 10.
  totals["chunks"] = summary.denseChunks + summary.mixedChunks + summary.sparseChunks + summary.notStoredChunks;
  totals["denseChunks"] = summary.denseChunks;
  totals["mixedChunks"] = summary.mixedChunks;
  totals["sparseChunks"] = summary.sparseChunks;
  totals["notStoredChunks"] = summary.notStoredChunks;
  totals["storedCells"] = summary.storedCells;
  totals["cubeCells"] = summary.cubeCells;
  char ratio[32];
  // Six significant digits, so 0.123456789 is printed as 0.123457 and read back as that number.
  // The longest text "%.6g" can give for a double is far shorter than 32 characters.
  snprintf(ratio, sizeof ratio, "%.6g", summary.fillRatio);
  totals["fillRatio"] = std::stod(ratio);
  totals["fileSize"] = summary.fileSize;
  totals["violations"] = summary.violations;
  totals["notes"] = summary.notes;
  py::dict result;
  result["file"] = cube.path();
  result["header"] = header;
  result["pageIndex"] = listOf(pageIndex.data(), numDataPages);
  result["summary"] = totals;
  return result;
}

// Sets only sizes, chunks and cell size. The schema, which writeNamed in names.cpp fills in, stays
// at its default.
holap::CubeShape shapeOf(std::vector<int32_t> dimensionSizes, std::vector<int32_t> chunkSizes, int32_t cellSize) {
  return holap::CubeShape{std::move(dimensionSizes), std::move(chunkSizes), cellSize};
}

// Writes `data`, whose shape is the cube's, as it lies in memory (no copy):
// integers or bools cast to the cells, or raw cells of the cell size. False
// when a value does not fit a cell, and nothing is written.
bool writeDense(const std::string& path, std::vector<int32_t> dimensionSizes, std::vector<int32_t> chunkSizes,
                int32_t cellSize, py::array data, int threads) {
  // All that NumPy knows about the array is first copied into a plain DenseArray, because the
  // writer runs without the GIL and must not touch Python objects.
  holap::CubeShape shape = shapeOf(std::move(dimensionSizes), std::move(chunkSizes), cellSize);
  const py::dtype dtype = data.dtype();
  const char kind = dtype.kind();
  const auto itemSize = static_cast<int32_t>(dtype.itemsize());
  holap_python::DenseArray array;
  // `sound` gathers the checks so that they share one message. The rank is compared first and the
  // loop stops at the first mismatch, so shape(d) is never asked for a dimension that the array
  // lacks. A thread count of 0 is accepted.
  bool sound = data.ndim() == static_cast<py::ssize_t>(shape.dimensionSizes.size()) && threads >= 0;
  for (size_t d = 0; sound && d < shape.dimensionSizes.size(); d++) sound = data.shape(d) == shape.dimensionSizes[d];
  if (kind == 'i' || kind == 'u') {
    array.kind = kind == 'i' ? holap_python::DenseArray::kSigned : holap_python::DenseArray::kUnsigned;
    // Integers and bools are cast only to cells of up to 4 bytes; wider cells have to come as raw
    // items.
    sound = sound && (itemSize == 1 || itemSize == 2 || itemSize == 4 || itemSize == 8) && cellSize <= 4;
  } else if (kind == 'b') {
    array.kind = holap_python::DenseArray::kBool;
    sound = sound && itemSize == 1 && cellSize <= 4;
  } else {
    array.kind = holap_python::DenseArray::kRaw;
    // Raw means NumPy's void kind with items of exactly one cell, such as V8 for cells of 8 bytes.
    // Other kinds, floats among them, end up in this branch and are refused by the same test.
    sound = sound && kind == 'V' && itemSize == cellSize;
  }
  if (!sound)
    throw BindingError(ErrorKind::kInput, "the array must match the shape and be of integers, bools or raw cells");
  const char order = dtype.byteorder();
  // NumPy marks native order as '=' and items without an order as '|', so only the explicit sign
  // of the other order means swapping. On a little-endian machine '>i4' is swapped and '<i4' is
  // not; single bytes have no order to swap.
  array.swapped = itemSize > 1 && order == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '>' : '<');
  array.itemSize = itemSize;
  array.data = static_cast<const unsigned char*>(data.data());
  // Strides are in bytes and are passed on with their sign. A transposed, reversed or broadcast
  // view thus arrives with its own, negative or zero strides, and data() points at its first
  // element rather than at its lowest address.
  for (py::ssize_t d = 0; d < data.ndim(); d++) array.strides.push_back(static_cast<int64_t>(data.strides(d)));
  // From here the writer reads through a pointer into the array's buffer. The parameter `data`
  // keeps that buffer alive until the GIL is back.
  py::gil_scoped_release unlocked;
  return holap_python::writeDense(path, shape, array, threads);
}

// An array's integers (or bools, or raw cells of `rawSize` bytes) as the writer reads them, in place.
holap_python::DenseArray arrayOf(const py::array& data, int32_t rawSize) {
  // A rawSize above 0 asks for raw cells of that many bytes; 0 asks for integers or bools. The
  // result only points into `data`, so the caller must keep the array alive for as long as it is
  // used.
  const py::dtype dtype = data.dtype();
  const char kind = dtype.kind();
  const auto itemSize = static_cast<int32_t>(dtype.itemsize());
  holap_python::DenseArray array;
  if (rawSize > 0) {
    // The bytes within a row must be adjacent (a stride of 1), since a cell is read as one piece,
    // but the rows themselves may lie any distance apart.
    if (data.ndim() != 2 || kind != 'u' || itemSize != 1 || data.shape(1) != rawSize || data.strides(1) != 1)
      throw BindingError(ErrorKind::kInput, "raw cells must be an (n, cell size) uint8 array");
    array.kind = holap_python::DenseArray::kRaw;
  } else if (kind == 'i' || kind == 'u') {
    array.kind = kind == 'i' ? holap_python::DenseArray::kSigned : holap_python::DenseArray::kUnsigned;
    if (itemSize != 1 && itemSize != 2 && itemSize != 4 && itemSize != 8)
      throw BindingError(ErrorKind::kInput, "integers must be of 1, 2, 4 or 8 bytes");
  } else if (kind == 'b') {
    array.kind = holap_python::DenseArray::kBool;
  } else {
    throw BindingError(ErrorKind::kInput, "the array must be of integers, bools or raw cells");
  }
  const char order = dtype.byteorder();
  array.swapped = itemSize > 1 && order == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '>' : '<');
  // A raw item is the whole cell, though its NumPy items are single bytes. The swap test above
  // uses the NumPy size of 1, so raw cells are never swapped.
  array.itemSize = array.kind == holap_python::DenseArray::kRaw ? rawSize : itemSize;
  array.data = static_cast<const unsigned char*>(data.data());
  for (py::ssize_t d = 0; d < data.ndim(); d++) array.strides.push_back(static_cast<int64_t>(data.strides(d)));
  return array;
}

// Writes the cells at `points` ((n, ndim) integers, inside the cube) with
// `values` (n integers or bools that fit the cells, or (n, cellSize) uint8
// raw cells), read in place. Returns None once written, else what refused
// it: ("duplicate", second row, first row), ("sum", first row, sum),
// ("outside",) for a coordinate outside the cube or ("unfit",) for a value
// that does not fit its cell, which the caller names.
py::object writeCells(const std::string& path, std::vector<int32_t> dimensionSizes, std::vector<int32_t> chunkSizes,
                      int32_t cellSize, py::array points, py::array values, const std::string& onDuplicate,
                      size_t rowsPerPass, int threads) {
  holap::CubeShape shape = shapeOf(std::move(dimensionSizes), std::move(chunkSizes), cellSize);
  holap_python::CellArrays cells;
  cells.points = arrayOf(points, 0);
  // Cells wider than 4 bytes have no integer form here, so their values must be rows of raw bytes:
  // cells of 8 bytes need an (n, 8) uint8 array, cells of 4 bytes need n integers or bools.
  cells.values = arrayOf(values, cellSize > 4 ? cellSize : 0);
  // shape(0) is read only from a two-dimensional array. The 0 used otherwise never reaches the
  // writer, because the next check refuses such points.
  cells.count = points.ndim() == 2 ? static_cast<size_t>(points.shape(0)) : 0;
  const bool raw = cells.values.kind == holap_python::DenseArray::kRaw;
  // arrayOf accepts bools because they are good values, so bool coordinates have to be refused
  // here. Values must have as many rows as the points, in two dimensions when raw and in one
  // otherwise.
  if (points.ndim() != 2 || points.shape(1) != static_cast<py::ssize_t>(shape.dimensionSizes.size()) ||
      cells.points.kind == holap_python::DenseArray::kBool || values.shape(0) != points.shape(0) ||
      values.ndim() != (raw ? 2 : 1) || raw != (cellSize > 4) || threads < 0)
    throw BindingError(ErrorKind::kInput, "the coordinates and values must be one cell a row");
  // Any word other than "sum" and "last" selects kError.
  const holap_python::Duplicates duplicates = onDuplicate == "sum"    ? holap_python::Duplicates::kSum
                                              : onDuplicate == "last" ? holap_python::Duplicates::kLast
                                                                      : holap_python::Duplicates::kError;
  holap_python::CellsOutcome outcome;
  {
    py::gil_scoped_release unlocked;
    outcome = holap_python::writeCells(path, shape, cells, duplicates, rowsPerPass, threads);
  }
  // A refusal is returned, not thrown, so that the Python caller can word it with its own rows. An
  // outcome kind that is not tested here comes back as None, the sign of success, so a new kind
  // that refuses needs a line of its own.
  if (outcome.kind == holap_python::CellsOutcome::kDuplicate)
    return py::make_tuple("duplicate", outcome.row, outcome.other);
  if (outcome.kind == holap_python::CellsOutcome::kSumOutside) return py::make_tuple("sum", outcome.row, outcome.sum);
  if (outcome.kind == holap_python::CellsOutcome::kOutsideCube) return py::make_tuple("outside");
  if (outcome.kind == holap_python::CellsOutcome::kUnfit) return py::make_tuple("unfit");
  return py::none();
}

// Refuses a shape that the writer does not take, as writing it would.
void checkShape(std::vector<int32_t> dimensionSizes, std::vector<int32_t> chunkSizes, int32_t cellSize) {
  // The result of requireSoundShape is not used, so returning normally is what tells Python that
  // the shape is accepted.
  holap_python::requireSoundShape(shapeOf(std::move(dimensionSizes), std::move(chunkSizes), cellSize));
}

// The library's default chunk extents for a shape: the one rule that the
// tool's build follows too.
py::tuple defaultChunks(std::vector<int32_t> dimensionSizes, int32_t cellSize) {
  // Sized beforehand, because the library fills in one extent per dimension through the bare
  // pointer.
  std::vector<int32_t> extents(dimensionSizes.size());
  if (holapDefaultChunks(static_cast<int32_t>(dimensionSizes.size()), dimensionSizes.data(), cellSize,
                         extents.data()) != STATUS_OK) {
    // The text is fetched rather than thrown by failWithLastError, so that the prefix can be put
    // before it. It must be read before another library call on this thread.
    std::string why = holap_python::lastErrorText("the shape has no default chunks");
    throw BindingError(ErrorKind::kInput, "invalid cube shape: " + why);
  }
  return py::tuple(py::cast(extents));
}

}  // namespace

// The order of set-up matters: the report capture comes first, then the exception classes, then
// the translator that uses them, and only then the class and functions that can throw.
PYBIND11_MODULE(_holap, module) {
  module.doc() = "The compiled part of holap; use the holap package instead.";
  holap_python::installReportCapture();
  module.attr("MAX_GROUPS") = HOLAP_MAX_GROUPS;  // by= keeps to the library's group limit

  // This import runs while _holap is still being initialised, so holap/_errors.py must not need
  // anything from _holap.
  py::module_ errors = py::module_::import("holap._errors");
  // release() gives up the reference without dropping it, so each class stays alive for as long as
  // the process holds the bare pointer.
  auto keep = [&](const char* name) { return py::object(errors.attr(name)).release().ptr(); };
  // Filled by position, so the names must follow the order of the fields. A swap would still
  // compile and raise the wrong class.
  exceptionClasses = {keep("Error"), keep("FileError"), keep("InputError"), keep("CoordinateError")};
  // Handles BindingError alone. Any other exception leaves the lambda again, and pybind11 offers
  // it to the translators registered earlier, which turn std::bad_alloc into MemoryError, for
  // instance.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const BindingError& error) {
      raise(error);
    }
  });

  py::class_<CubeHandle> cubeClass(module, "_Cube");
  // The guard releases the GIL only around the constructor: pybind11 has already converted the
  // path to a std::string by then, and takes the GIL back before a failure is translated.
  cubeClass.def(py::init<std::string>(), py::arg("path"), py::call_guard<py::gil_scoped_release>())
      .def("close",
           [](CubeHandle& cube) {
             // Before the GIL is let go: a read that Python starts after
             // close() was called fails as closed, whichever thread runs first.
             cube.refuseReads();
             py::gil_scoped_release unlocked;
             cube.close();
           })
      .def_property_readonly("closed", &CubeHandle::closed)
      .def_property_readonly("path", &CubeHandle::path)
      .def_property_readonly("shape", [](const CubeHandle& cube) { return py::tuple(py::cast(cube.shape())); })
      .def_property_readonly("chunks", [](const CubeHandle& cube) { return py::tuple(py::cast(cube.chunks())); })
      .def_property_readonly("cell_size", &CubeHandle::cellSize)
      .def_property_readonly("item_size", &CubeHandle::itemSize)
      .def_property_readonly("identity", &CubeHandle::identity)
      .def("read_into", &readInto, py::arg("low"), py::arg("high"), py::arg("out"), py::arg("threads") = 1)
      .def("get_cells", &getCells, py::arg("coordinates"), py::arg("out"), py::arg("threads") = 0)
      .def("aggregate", &aggregate, py::arg("low"), py::arg("high"), py::arg("by"), py::arg("threads"))
      .def("count", &count, py::arg("low"), py::arg("high"), py::arg("threads"))
      .def("cells", &cells, py::arg("low"), py::arg("high"))
      .def("stored_blocks", &storedBlocks, py::arg("low"), py::arg("high"), py::arg("block_chunks"))
      .def("info", &info);
  // Takes the class object as well as the module, because the schema methods are added to this
  // same _Cube.
  holap_python::bindNames(module, cubeClass);

  module.def("default_chunks", &defaultChunks, py::arg("shape"), py::arg("cell_size"));
  module.def("write_dense", &writeDense, py::arg("path"), py::arg("shape"), py::arg("chunks"), py::arg("cell_size"),
             py::arg("data"), py::arg("threads") = 0);
  module.def("write_cells", &writeCells, py::arg("path"), py::arg("shape"), py::arg("chunks"), py::arg("cell_size"),
             py::arg("points"), py::arg("values"), py::arg("on_duplicate"), py::arg("rows_per_pass"),
             py::arg("threads") = 0);
  // What write_cells may hold at once besides its arguments: the build's budget.
  module.attr("BUILD_MEMORY") = holap::defaultBuildMemory();
  module.def("check_shape", &checkShape, py::arg("shape"), py::arg("chunks"), py::arg("cell_size"));
}
