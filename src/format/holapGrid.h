/* The shape of a cube as every part computes with it: its chunk grid, the
 * strides of chunk numbers and in-chunk offsets, the divisions that chunk
 * order takes done by multiplication, the layout of a mixed bitmap, and the
 * sparse key width, computed once from a checked shape or a header. */
#ifndef HOLAP_GRID_H
#define HOLAP_GRID_H

#include <stdint.h>

#include "format/fileHeader.h"
#include "format/holapFormat.h"

namespace holap {

namespace detail {
// Division of numbers below 2^31 by a fixed divisor, as one multiplication
// and one shift: the multiplier is 2^(31 + l) / divisor rounded up, with
// 2^l the least power of two not below the divisor, which makes the
// quotient exact for every such number.
class FastDivisor {
 public:
  FastDivisor() : FastDivisor(1) {}
  explicit FastDivisor(uint32_t divisor) : divisor_(divisor) {
    int l = 0;
    while ((uint64_t{1} << l) < divisor) l++;
    shift_ = 31 + l;
    multiplier_ = ((uint64_t{1} << shift_) + divisor - 1) / divisor;
  }
  uint32_t divisor() const { return divisor_; }
  uint32_t quotient(uint32_t n) const { return static_cast<uint32_t>((n * multiplier_) >> shift_); }

 private:
  uint32_t divisor_;
  int shift_;
  uint64_t multiplier_;
};
}  // namespace detail

/* The chunk grid and the strides that the readers, the writer and the
 * encoder need, computed once from a shape that keeps the limits of
 * checkShapeLimits. It holds its own copy of the sizes and extents, so it
 * outlives the header or shape it was made from. */
struct CubeGrid {
  int32_t numDimensions;
  int32_t cellSize;
  int32_t numDataPages;  // the header's; 0 for a shape not yet written
  int64_t cellsPerChunk;
  int32_t keyWidth;      // sparse key bytes
  int32_t entrySize;     // keyWidth + cellSize
  int64_t bitmapBits;    // sum of the chunk extents: the bits of a mixed bitmap
  int64_t bitmapBytes;   // the bytes that hold them, ceil(bitmapBits / 8)
  uint32_t totalChunks;  // chunks of the grid
  uint64_t cubeCells;    // cells of the cube, the product of the dimension sizes
  int32_t dimensionSizes[MAX_DIMENSIONS];
  int32_t chunkSizes[MAX_DIMENSIONS];
  int32_t chunksAlong[MAX_DIMENSIONS];
  // In-chunk stride of dimension d: the product of chunkSizes[e] for e > d.
  int64_t offsetStride[MAX_DIMENSIONS];
  // Chunk-number stride of dimension d: the product of chunksAlong[e], e > d.
  int64_t chunkStride[MAX_DIMENSIONS];
  // First bit of dimension d's run in a mixed bitmap.
  int64_t bitmapRunStart[MAX_DIMENSIONS];
  // log2 of chunkSizes[d] when it is a power of two, else -1: a query's
  // chunk and in-chunk offset then take shifts instead of divisions, which
  // cost more than the rest of a remembered chunk's query.
  int8_t chunkShift[MAX_DIMENSIONS];
  // Division by chunkSizes[d] and by chunksAlong[d], for the writer's and
  // the build's chunk order, whose keys are computed for every row.
  detail::FastDivisor byChunkSize[MAX_DIMENSIONS];
  detail::FastDivisor byChunksAlong[MAX_DIMENSIONS];
};

/* The grid of a shape of `numDimensions` dimensions with `dimensionSizes`
 * and `chunkSizes` of that many entries and cells of `cellSize` bytes; the
 * shape must keep the limits of checkShapeLimits. */
CubeGrid gridOf(int32_t numDimensions, const int32_t* dimensionSizes, const int32_t* chunkSizes, int32_t cellSize);
/* The grid of a header that keeps the limits of checkHeader. */
CubeGrid gridOf(const HolapFileHeader& header);

/* Whether two grids are of one shape: the same sizes, extents and cell size. */
bool sameShape(const CubeGrid& a, const CubeGrid& b);

/* The number of dimensions that the addressing below loops over: kDims when
 * it is given (the cube must have that many), else the cube's. A batch
 * picks kDims once for its queries, so that for the common small counts the
 * loops are unrolled at compile time. */
template <int kDims>
inline int dimensionsOf(const CubeGrid& grid) {
  return kDims > 0 ? kDims : grid.numDimensions;
}

/* Whether every coordinate is in range, without a branch per dimension. */
template <int kDims = 0>
inline bool coordinatesValid(const CubeGrid& grid, const int32_t* coordinates) {
  bool valid = true;
  for (int d = 0; d < dimensionsOf<kDims>(grid); d++)
    valid &= static_cast<uint32_t>(coordinates[d]) < static_cast<uint32_t>(grid.dimensionSizes[d]);
  return valid;
}

/* The first dimension whose coordinate is out of range, or -1. Inline, as
 * is locateCell, since both run for every query of a batch. */
inline int firstInvalidDimension(const CubeGrid& grid, const int32_t* coordinates) {
  for (int d = 0; d < grid.numDimensions; d++)
    if (coordinates[d] < 0 || coordinates[d] >= grid.dimensionSizes[d]) return d;
  return -1;
}
uint32_t chunkNumberOf(const CubeGrid& grid, const int32_t* coordinates);
int64_t inChunkOffsetOf(const CubeGrid& grid, const int32_t* coordinates);
/* Both of the above at once, for coordinates inside the cube. */
template <int kDims = 0>
inline void locateCell(const CubeGrid& grid, const int32_t* coordinates, uint32_t* chunkNum, int64_t* inChunkOffset) {
  int64_t number = 0;
  int64_t offset = 0;
  for (int d = 0; d < dimensionsOf<kDims>(grid); d++) {
    const int32_t coordinate = coordinates[d];
    int32_t index, within;
    if (grid.chunkShift[d] >= 0) {
      index = coordinate >> grid.chunkShift[d];
      within = coordinate & (grid.chunkSizes[d] - 1);
    } else {
      index = coordinate / grid.chunkSizes[d];
      within = coordinate % grid.chunkSizes[d];
    }
    number += static_cast<int64_t>(index) * grid.chunkStride[d];
    offset += static_cast<int64_t>(within) * grid.offsetStride[d];
  }
  *chunkNum = static_cast<uint32_t>(number);
  *inChunkOffset = offset;
}

/* Where chunk `chunkNum` lies: its first cube coordinate and the number of
 * its cells inside the cube along each dimension (less than the extent only
 * for an edge chunk). Returns whether the chunk is an edge chunk. */
bool chunkBounds(const CubeGrid& grid, uint32_t chunkNum, int32_t* firstCoordinate, int32_t* validExtent);

/* The coordinates of the cell at in-chunk `offset` of chunk `chunkNumber`
 * (both in range); false when the cell lies beyond the cube's end, in the
 * part of an edge chunk that no coordinate reaches. */
bool cellCoordinates(const CubeGrid& grid, uint32_t chunkNumber, uint32_t offset, int32_t* coordinates);
/* The greatest in-chunk offset of a cell of chunk `chunkNumber` (below
 * totalChunks) that lies inside the cube. */
int64_t lastOffsetInCube(const CubeGrid& grid, uint32_t chunkNumber);

}  // namespace holap

#endif
