// holapWriteCube and holapDefaultChunks: the C entry points of the cube writer.
// Each failure is reported once (EntryReports) and kept as the thread's last error.
#include "holap/writer.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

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

holap::Status writeFromC(const char* path, int32_t numDimensions, const int32_t* dimensionSizes,
                         const int32_t* chunkSizes, int32_t cellSize, const int32_t* coordinates, const void* values,
                         int64_t count) {
  if (!path) return holap::Status::failure(ERR_FAIL, "no path given");
  if (holap::ShapeFault count = holap::checkDimensionCount(numDimensions); !count.ok()) return shapeFailure(count);
  if (!dimensionSizes || !chunkSizes) return holap::Status::failure(ERR_FAIL, "no dimension or chunk sizes given");
  if (count < 0)
    return holap::Status::failure(ERR_FAIL,
                                  formatMessage("a negative cell count (%lld)", static_cast<long long>(count)));
  if (count > 0 && (!coordinates || !values))
    return holap::Status::failure(ERR_FAIL, "cells counted but no coordinates or values given");
  if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max())
    return holap::Status::failure(ERR_NOMEM, "too many cells for this machine");

  holap::CubeShape shape;
  shape.dimensionSizes.assign(dimensionSizes, dimensionSizes + numDimensions);
  shape.chunkSizes.assign(chunkSizes, chunkSizes + numDimensions);
  shape.cellSize = cellSize;
  holap::CellRows rows;
  rows.coordinates = coordinates;
  rows.values = values;
  rows.count = static_cast<size_t>(count);
  return holap::writeCube(path, shape, rows);
}

holap::Status defaultChunksFromC(int32_t numDimensions, const int32_t* dimensionSizes, int32_t cellSize,
                                 int32_t* chunksOut) {
  // The extents are what is asked for: the count, the sizes and the cell size are checked.
  if (holap::dimensionCountFits(numDimensions) && (!dimensionSizes || !chunksOut))
    return holap::Status::failure(ERR_FAIL, "no dimension sizes or chunk array given");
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
  holap::EntryReports reports("holapWriteCube");
  try {
    return reports.finish(
        writeFromC(path, numDimensions, dimensionSizes, chunkSizes, cellSize, coordinates, values, count));
  } catch (const std::bad_alloc&) {
    return reports.finish(holap::Status::failure(ERR_NOMEM, "not enough memory"));
  }
}

int holapDefaultChunks(int32_t numDimensions, const int32_t* dimensionSizes, int32_t cellSize, int32_t* chunksOut) {
  holap::EntryReports reports("holapDefaultChunks");
  try {
    return reports.finish(defaultChunksFromC(numDimensions, dimensionSizes, cellSize, chunksOut));
  } catch (const std::bad_alloc&) {
    return reports.finish(holap::Status::failure(ERR_NOMEM, "not enough memory"));
  }
}
