// holapWriteCube and holapDefaultChunks: the C entry points of the cube writer,
// and the checks of its arguments that holapWriteCubeWithSchema shares.
// Each checks its arguments, reports a failure once and keeps it as the thread's
// last error (entryGuard.h).
#include "holap/writer.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "api/cubeWriteArguments.h"
#include "api/entryGuard.h"
#include "format/defaultChunks.h"
#include "format/holapFormat.h"
#include "format/shapeLimits.h"
#include "util/holapStatus.h"
#include "util/utils.h"
#include "write/holapWriter.h"

namespace {

// A shape fault in the arguments' terms: the count as given, the rest as the writer names them.
holap::Status shapeFailure(const holap::ShapeFault& fault) {
  return holap::Status::failure(ERR_FAIL, holap::shapeFaultText(fault, holap::ShapeTerms::kArguments));
}

}  // namespace

holap::Status holap::checkWriteArguments(const char* path, int32_t numDimensions, const int32_t* dimensionSizes,
                                         const int32_t* chunkSizes, const int32_t* coordinates, const void* values,
                                         int64_t count) {
  if (holap::Status named = holap::requirePointers({{"path", path}}); !named.ok()) return named;
  if (holap::ShapeFault count = holap::checkDimensionCount(numDimensions); !count.ok()) return shapeFailure(count);
  if (holap::Status shape = holap::requirePointers({{"dimensionSizes", dimensionSizes}, {"chunkSizes", chunkSizes}});
      !shape.ok())
    return shape;
  if (holap::Status counted = holap::requireNotNegative("count", count); !counted.ok()) return counted;
  // An empty cube needs no cells.
  if (count > 0)
    if (holap::Status cells = holap::requirePointers({{"coordinates", coordinates}, {"values", values}}); !cells.ok())
      return cells;
  if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max())
    return holap::Status::failure(ERR_NOMEM, "too many cells for this machine");
  return holap::Status{};
}

holap::Status holap::writeCubeFromC(const char* path, int32_t numDimensions, const int32_t* dimensionSizes,
                                    const int32_t* chunkSizes, int32_t cellSize, const int32_t* coordinates,
                                    const void* values, int64_t count, std::shared_ptr<const Schema> schema) {
  holap::Status checked =
      checkWriteArguments(path, numDimensions, dimensionSizes, chunkSizes, coordinates, values, count);
  if (!checked.ok()) return checked;
  holap::CubeShape shape;
  shape.dimensionSizes.assign(dimensionSizes, dimensionSizes + numDimensions);
  shape.chunkSizes.assign(chunkSizes, chunkSizes + numDimensions);
  shape.cellSize = cellSize;
  shape.schema = std::move(schema);
  holap::CellRows rows;
  rows.coordinates = coordinates;
  rows.values = values;
  rows.count = static_cast<size_t>(count);
  return holap::writeCube(path, shape, rows);
}

namespace {

holap::Status defaultChunksFromC(int32_t numDimensions, const int32_t* dimensionSizes, int32_t cellSize,
                                 int32_t* chunksOut) {
  // The extents are what is asked for: the count, the sizes and the cell size are checked.
  if (holap::dimensionCountFits(numDimensions))
    if (holap::Status arrays = holap::requirePointers({{"dimensionSizes", dimensionSizes}, {"chunksOut", chunksOut}});
        !arrays.ok())
      return arrays;
  holap::ShapeFault fault = holap::checkShapeLimits(numDimensions, dimensionSizes, nullptr, cellSize);
  if (!fault.ok()) return shapeFailure(fault);
  std::vector<int32_t> extents =
      holap::defaultChunks(std::vector<int32_t>(dimensionSizes, dimensionSizes + numDimensions), cellSize);
  std::copy(extents.begin(), extents.end(), chunksOut);
  return holap::Status{};
}

}  // namespace

int holapWriteCube(const char* path, int32_t numDimensions, const int32_t* dimensionSizes, const int32_t* chunkSizes,
                   int32_t cellSize, const int32_t* coordinates, const void* values, int64_t count) {
  return holap::runEntry("holapWriteCube", [&] {
    return holap::writeCubeFromC(path, numDimensions, dimensionSizes, chunkSizes, cellSize, coordinates, values, count,
                                 nullptr);
  });
}

int holapDefaultChunks(int32_t numDimensions, const int32_t* dimensionSizes, int32_t cellSize, int32_t* chunksOut) {
  return holap::runEntry("holapDefaultChunks",
                         [&] { return defaultChunksFromC(numDimensions, dimensionSizes, cellSize, chunksOut); });
}
