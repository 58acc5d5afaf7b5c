/* The chunk extents a cube gets when its writer names none: about
 * kDefaultChunkBytes of cells per chunk, the extents as even as the shape
 * allows, each one dividing its dimension, or else a power of two. The
 * build tool and the Python package both choose chunks by this one rule, so
 * a cube built either way from the same shape is chunked the same. */
#ifndef HOLAP_DEFAULT_CHUNKS_H
#define HOLAP_DEFAULT_CHUNKS_H

#include <stdint.h>

#include <vector>

namespace holap {

/* The bytes of cells a default chunk aims at: a few pages, small enough
 * that a query of one cell decodes little, large enough that the page index
 * stays short. */
constexpr int32_t kDefaultChunkBytes = 16 * 1024;

/* The default extents for dimensions of `sizes` (each at least 1) and cells
 * of `cellSize` bytes (at least 1). The dimensions are taken from the
 * shortest up (ties in their order); for each, the ideal is the n-th root of
 * the cells still to place among the n dimensions left. A dimension no
 * longer than its ideal is taken whole; else it gets the divisor of its size
 * nearest the ideal (as a ratio) within a factor of sqrt(2), so that no
 * chunk sticks out past its end; else the power of two nearest the ideal.
 * Ties go to the smaller extent. The same shape always gets the same
 * extents. */
std::vector<int32_t> defaultChunks(const std::vector<int32_t>& sizes, int32_t cellSize);

}  // namespace holap

#endif
