/*
 * Finds the first limit a shape breaks and puts it into words. The check returns a ShapeFault
 * holding the kind and, where they apply, the dimension and offending value; shapeFaultText later
 * turns that into a message in the caller's terms. Keeping the two apart lets one check serve
 * callers that describe the same fault differently.
 */
#include "format/shapeLimits.h"

#include "util/utils.h"

namespace holap {

ShapeFault checkDimensionCount(int64_t numDimensions) {
  ShapeFault fault;
  if (!dimensionCountFits(numDimensions)) {
    fault.kind = ShapeFault::kDimensions;
    fault.value = numDimensions;
  }
  return fault;
}

ShapeFault checkShapeLimits(int64_t numDimensions, const int32_t* sizes, const int32_t* extents, int64_t cellSize) {
  ShapeFault fault = checkDimensionCount(numDimensions);
  // Must return before the loop, which would otherwise read as many entries as an unfit count
  // claims.
  if (!fault.ok()) return fault;
  int64_t chunks = 1;
  int64_t cellsPerChunk = 1;
  for (int d = 0; d < numDimensions; d++) {
    int32_t size = sizes[d];
    // Set ahead of the tests so that each return inside the loop carries the dimension reached,
    // including the one where a running product first passes its limit.
    fault.dimension = d;
    if (size < 1) {
      fault.kind = ShapeFault::kSize;
      fault.value = size;
      return fault;
    }
    if (!extents) continue;
    int32_t extent = extents[d];
    if (extent < 1) {
      fault.kind = ShapeFault::kExtent;
      fault.value = extent;
      return fault;
    }
    // Rounds up in 64 bits: size 10 with extent 4 gives 13 / 4 = 3. Testing the products after
    // each dimension keeps both factors below 2^31 at the next multiplication, so int64 cannot
    // overflow. Two dimensions of size 65536 with extent 1 reach 2^32 and stop at dimension 1.
    chunks *= (size + static_cast<int64_t>(extent) - 1) / extent;
    cellsPerChunk *= extent;
    if (chunks > INT32_MAX) {
      fault.kind = ShapeFault::kChunks;
      return fault;
    }
    if (cellsPerChunk > INT32_MAX) {
      fault.kind = ShapeFault::kChunkCells;
      return fault;
    }
  }
  // The sizes and extents passed, so a cell size fault must not name the last dimension visited.
  fault.dimension = -1;
  if (!cellSizeFits(cellSize)) {
    fault.kind = ShapeFault::kCellSize;
    fault.value = cellSize;
  }
  return fault;
}

std::string shapeFaultText(const ShapeFault& fault, ShapeTerms terms) {
  const bool shape = terms != ShapeTerms::kHeaderFields;
  const long long value = static_cast<long long>(fault.value);
  const int d = fault.dimension;
  switch (fault.kind) {
    case ShapeFault::kNone:
      return std::string();
    case ShapeFault::kDimensions:
      if (terms == ShapeTerms::kArguments)
        return formatMessage("%lld dimensions given; a cube has 1 to %d", value, MAX_DIMENSIONS);
      return shape ? formatMessage("the cube has %lld dimensions; it needs 1 to %d", value, MAX_DIMENSIONS)
                   : formatMessage("numDimensions %lld is outside 1 to %d", value, MAX_DIMENSIONS);
    case ShapeFault::kSize:
      return shape ? formatMessage("dimension %d has size %lld; sizes must be at least 1", d, value)
                   : formatMessage("dimensionSizes[%d] is %lld, below 1", d, value);
    case ShapeFault::kExtent:
      return shape ? formatMessage("dimension %d has chunk extent %lld; extents must be at least 1", d, value)
                   : formatMessage("chunkSizes[%d] is %lld, below 1", d, value);
    case ShapeFault::kChunks:
      // Gives the limit and not the count, because the check stops at the first product past it
      // and leaves value at 0.
      return shape ? formatMessage("the cube has more than %d chunks (the chunk numbers must fit 32 bits)", INT32_MAX)
                   : std::string("the number of chunks does not fit a signed 32-bit integer");
    case ShapeFault::kChunkCells:
      return shape ? formatMessage("a chunk has more than %d cells (the in-chunk offsets must fit 32 bits)", INT32_MAX)
                   : std::string("the product of the chunk extents does not fit a signed 32-bit integer");
    case ShapeFault::kCellSize:
      return shape ? formatMessage("cellSize is %lld; it must be 1 to %d", value, MAX_CELL_SIZE)
                   : formatMessage("cellSize %lld is outside 1 to %d", value, MAX_CELL_SIZE);
  }
  // Reached only when kind holds none of the listed enumerators.
  return std::string();
}

}  // namespace holap
