/* The limits of a cube's shape, checked once: 1 to MAX_DIMENSIONS
 * dimensions, sizes and chunk extents of at least 1, a chunk count and a
 * chunk's cell count that fit a signed 32-bit number, and cells of 1 to
 * MAX_CELL_SIZE bytes. The writer checks the shape it is given, the C
 * entry points their arguments, the catalog the header it loads; each names
 * the fault in its own terms, and every wording is kept here beside the
 * check. */
#ifndef HOLAP_SHAPE_LIMITS_H
#define HOLAP_SHAPE_LIMITS_H

#include <stdint.h>

#include <string>

#include "format/holapFormat.h"

namespace holap {

/* Whether a cube may have `numDimensions` dimensions. */
inline bool dimensionCountFits(int64_t numDimensions) { return numDimensions >= 1 && numDimensions <= MAX_DIMENSIONS; }
/* Whether a cube's cells may hold `cellSize` bytes. */
inline bool cellSizeFits(int64_t cellSize) { return cellSize >= 1 && cellSize <= MAX_CELL_SIZE; }

/* The first limit a shape breaks, in the order of the checks: the number of
 * dimensions, then dimension by dimension its size, its extent, the chunk
 * count and the chunk's cells so far, then the cell size. */
struct ShapeFault {
  enum Kind {
    kNone,
    kDimensions,  // value: the number of dimensions
    kSize,        // dimension, value: its size
    kExtent,      // dimension, value: its chunk extent
    kChunks,      // the chunks of the grid pass INT32_MAX
    kChunkCells,  // the cells of a chunk pass INT32_MAX
    kCellSize,    // value: the cell size
  };
  Kind kind = kNone;
  int dimension = -1;
  int64_t value = 0;

  bool ok() const { return kind == kNone; }
};

/* Checks a shape of `numDimensions` dimensions, with `sizes` and `extents`
 * of that many entries each (not read when the count does not fit).
 * `extents` may be null for a shape whose extents are yet to be chosen:
 * then the count, the sizes and the cell size are checked, and neither the
 * extents nor the grid they make. */
ShapeFault checkShapeLimits(int64_t numDimensions, const int32_t* sizes, const int32_t* extents, int64_t cellSize);
/* The first step of checkShapeLimits alone, for a caller that must know
 * that the count fits before it can read the sizes. */
ShapeFault checkDimensionCount(int64_t numDimensions);

/* The terms a fault is named in: those of a shape given to the writer
 * ("dimension 1 has size 0; sizes must be at least 1"), those of the
 * arguments of the C entry points, which name the count as given ("0
 * dimensions given; a cube has 1 to 128") and the rest as the writer does,
 * or those of the stored header fields ("dimensionSizes[1] is 0, below 1"). */
enum class ShapeTerms { kShape, kArguments, kHeaderFields };

/* The fault's text; empty for kNone. */
std::string shapeFaultText(const ShapeFault& fault, ShapeTerms terms);

}  // namespace holap

#endif
