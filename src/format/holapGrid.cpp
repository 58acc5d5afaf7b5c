/*
 * Turns a shape into strides and divisors, then converts between cell coordinates and the pair of
 * chunk number and in-chunk offset. Both numberings are row-major, so one stride per dimension
 * serves both ways: coordinates become sums of products, and division and remainder take the sums
 * apart. The conversions only read a finished grid and divide by its extents and strides untested,
 * relying on a shape within the limits.
 */
#include "format/holapGrid.h"

#include <algorithm>

namespace holap {

CubeGrid gridOf(int32_t numDimensions, const int32_t* dimensionSizes, const int32_t* chunkSizes, int32_t cellSize) {
  CubeGrid grid{};
  int n = numDimensions;
  grid.numDimensions = n;
  grid.cellSize = cellSize;
  std::copy(dimensionSizes, dimensionSizes + n, grid.dimensionSizes);
  std::copy(chunkSizes, chunkSizes + n, grid.chunkSizes);
  grid.cellsPerChunk = 1;
  int64_t chunks = 1;
  // Runs from the last dimension back, since each stride is the product of the later dimensions.
  // Sizes 10, 7 with extents 4, 3 give chunksAlong 3, 3, both stride arrays 3, 1, 12 cells per
  // chunk and 9 chunks.
  for (int d = n - 1; d >= 0; d--) {
    int32_t extent = chunkSizes[d];
    // Rounds up without adding extent - 1 to the size, a sum that could overflow 32 bits.
    grid.chunksAlong[d] = dimensionSizes[d] / extent + (dimensionSizes[d] % extent != 0);
    grid.offsetStride[d] = grid.cellsPerChunk;
    grid.chunkStride[d] = chunks;
    grid.cellsPerChunk *= extent;
    chunks *= grid.chunksAlong[d];
  }
  int64_t bit = 0;
  for (int d = 0; d < n; d++) {
    grid.bitmapRunStart[d] = bit;
    bit += chunkSizes[d];
  }
  grid.bitmapBits = bit;
  grid.bitmapBytes = mixedBitmapBytes(chunkSizes, n);
  for (int d = 0; d < n; d++) {
    int32_t extent = chunkSizes[d];
    grid.chunkShift[d] = -1;
    if (extent > 0 && (extent & (extent - 1)) == 0) grid.chunkShift[d] = static_cast<int8_t>(__builtin_ctz(extent));
    grid.byChunkSize[d] = detail::FastDivisor(static_cast<uint32_t>(extent));
    grid.byChunksAlong[d] = detail::FastDivisor(static_cast<uint32_t>(grid.chunksAlong[d]));
  }
  grid.totalChunks = static_cast<uint32_t>(chunks);
  grid.cubeCells = 1;
  // Cannot overflow: the product is at most totalChunks * cellsPerChunk, each below 2^31.
  for (int d = 0; d < n; d++) grid.cubeCells *= static_cast<uint64_t>(dimensionSizes[d]);
  grid.keyWidth = sparseKeyWidth(grid.cellsPerChunk);
  grid.entrySize = grid.keyWidth + grid.cellSize;
  return grid;
}

CubeGrid gridOf(const HolapFileHeader& header) {
  CubeGrid grid = gridOf(header.numDimensions, header.dimensionSizes, header.chunkSizes, header.cellSize);
  grid.numDataPages = header.numDataPages;
  return grid;
}

bool sameShape(const CubeGrid& a, const CubeGrid& b) {
  const int n = a.numDimensions;
  return n == b.numDimensions && a.cellSize == b.cellSize &&
         std::equal(a.dimensionSizes, a.dimensionSizes + n, b.dimensionSizes) &&
         std::equal(a.chunkSizes, a.chunkSizes + n, b.chunkSizes);
}

uint32_t chunkNumberOf(const CubeGrid& grid, const int32_t* coordinates) {
  int64_t number = 0;
  for (int d = 0; d < grid.numDimensions; d++)
    number += static_cast<int64_t>(coordinates[d] / grid.chunkSizes[d]) * grid.chunkStride[d];
  return static_cast<uint32_t>(number);
}

int64_t inChunkOffsetOf(const CubeGrid& grid, const int32_t* coordinates) {
  int64_t offset = 0;
  for (int d = 0; d < grid.numDimensions; d++)
    offset += static_cast<int64_t>(coordinates[d] % grid.chunkSizes[d]) * grid.offsetStride[d];
  return offset;
}

bool chunkBounds(const CubeGrid& grid, uint32_t chunkNum, int32_t* firstCoordinate, int32_t* validExtent) {
  bool edge = false;
  int64_t rest = chunkNum;
  for (int d = 0; d < grid.numDimensions; d++) {
    // Peels off the largest stride first. In the 10 by 7 grid above, chunk 7 gives indexes 2 and
    // 1, so it starts at (8, 3) and has 2 by 3 cells inside: an edge chunk.
    int64_t index = rest / grid.chunkStride[d];
    rest %= grid.chunkStride[d];
    int64_t first = index * grid.chunkSizes[d];
    int64_t extent = std::min<int64_t>(grid.chunkSizes[d], grid.dimensionSizes[d] - first);
    firstCoordinate[d] = static_cast<int32_t>(first);
    validExtent[d] = static_cast<int32_t>(extent);
    if (extent < grid.chunkSizes[d]) edge = true;
  }
  return edge;
}

// Sums the last inside position of each dimension. Smaller offsets can still lie outside: chunk 8
// of that grid gives 3, yet its offset 1 falls at column 7, past the end.
int64_t lastOffsetInCube(const CubeGrid& grid, uint32_t chunkNumber) {
  int64_t offset = 0;
  for (int d = 0; d < grid.numDimensions; d++) {
    int64_t chunkIndex = (chunkNumber / grid.chunkStride[d]) % grid.chunksAlong[d];
    int64_t inCube = std::min<int64_t>(grid.chunkSizes[d], grid.dimensionSizes[d] - chunkIndex * grid.chunkSizes[d]);
    offset += (inCube - 1) * grid.offsetStride[d];
  }
  return offset;
}

bool cellCoordinates(const CubeGrid& grid, uint32_t chunkNumber, uint32_t offset, int32_t* coordinates) {
  for (int d = 0; d < grid.numDimensions; d++) {
    int64_t chunkIndex = (chunkNumber / grid.chunkStride[d]) % grid.chunksAlong[d];
    int64_t position = (offset / grid.offsetStride[d]) % grid.chunkSizes[d];
    int64_t coordinate = chunkIndex * grid.chunkSizes[d] + position;
    // Compared in 64 bits, as a position past the end may exceed int32. On false, the earlier
    // dimensions' coordinates are already written.
    if (coordinate >= grid.dimensionSizes[d]) return false;
    coordinates[d] = static_cast<int32_t>(coordinate);
  }
  return true;
}

}  // namespace holap
