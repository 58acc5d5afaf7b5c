/* The chunk extents a cube gets when its writer names none: about
 * kDefaultChunkBytes of cells per chunk, the extents as even as the shape
 * allows. The build tool and the Python package both choose chunks by this
 * one rule, so a cube built either way from the same shape is chunked the
 * same. */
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
 * shortest up (ties in their order); each gets the n-th root of the cells
 * still to place among the n dimensions left, rounded half to even, or its
 * whole size when it is shorter. */
std::vector<int32_t> defaultChunks(const std::vector<int32_t>& sizes, int32_t cellSize);

}  // namespace holap

#endif
