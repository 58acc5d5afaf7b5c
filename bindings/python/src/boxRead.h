/* Reading a box of a cube chunk by chunk: into a dense array, or as the
 * list of its stored cells. Both run without the GIL; a chunk that breaks
 * the format ends them with a kFile BindingError naming the chunk. */
#ifndef HOLAP_PYTHON_BOX_READ_H
#define HOLAP_PYTHON_BOX_READ_H

#include <stdint.h>

#include <vector>

#include "cubeHandle.h"

namespace holap_python {

/* Calls visit(chunkNum, first, rangeLow, rangeHigh) for every chunk of the
 * grid that meets the box, in ascending chunk number: `first` is the
 * chunk's first cube coordinate, rangeLow..rangeHigh the in-chunk positions
 * inside the box. A visit returning false stops the walk. */
template <typename Visit>
void forEachChunkInBox(const holap::CubeGrid& grid, const Box& box, Visit&& visit) {
  const int n = grid.numDimensions;
  int32_t chunkIndex[MAX_DIMENSIONS];
  int32_t first[MAX_DIMENSIONS];
  int32_t rangeLow[MAX_DIMENSIONS];
  int32_t rangeHigh[MAX_DIMENSIONS];
  for (int d = 0; d < n; d++) chunkIndex[d] = box.low[d] / grid.chunkSizes[d];
  for (;;) {
    int64_t chunkNum = 0;
    for (int d = 0; d < n; d++) {
      chunkNum += chunkIndex[d] * grid.chunkStride[d];
      first[d] = chunkIndex[d] * grid.chunkSizes[d];
      rangeLow[d] = box.low[d] > first[d] ? box.low[d] - first[d] : 0;
      int32_t last = box.high[d] - first[d];
      rangeHigh[d] = last < grid.chunkSizes[d] - 1 ? last : grid.chunkSizes[d] - 1;
    }
    if (!visit(static_cast<uint32_t>(chunkNum), first, rangeLow, rangeHigh)) return;
    int d = n - 1;
    while (d >= 0 && ++chunkIndex[d] > box.high[d] / grid.chunkSizes[d]) {
      chunkIndex[d] = box.low[d] / grid.chunkSizes[d];
      d--;
    }
    if (d < 0) return;
  }
}

/* Fills `out`, a row-major array over the box of itemSize-byte cells, with
 * the cells as point queries read them: zeros where no cell is stored,
 * 3-byte cells widened to 4 bytes. Every byte of `out` is written, so it
 * need not be zeroed first (fresh zeroed memory costs a page fault per
 * page). `threads` workers (at least 1) share the chunks. */
void readBoxInto(const HolapCube* cube, const Box& box, int32_t itemSize, unsigned char* out, int threads);

/* The stored non-zero cells of the box in chunk order: numDimensions
 * coordinates and cellSize bytes each. */
struct CellList {
  std::vector<int32_t> coordinates;
  std::vector<unsigned char> values;
  size_t count = 0;
};
CellList collectCells(const HolapCube* cube, const Box& box);

/* Whether a stored chunk that meets the box cannot be read over the box's
 * cells, as the box queries would find it. Costs the stored chunks in the
 * range of chunk numbers of the box, never the chunks of the grid. */
bool boxHasUnreadableChunk(const HolapCube* cube, const Box& box);

/* "chunk N is unreadable (data page P, position O): REASON". */
std::string unreadableChunk(const holap::ChunkLocation& location, const std::string& message);

/* Splits `box` along one dimension at chunk boundaries into at most
 * `pieces` boxes with about the same number of chunks each. */
std::vector<Box> splitBox(const holap::CubeGrid& grid, const Box& box, int pieces);

}  // namespace holap_python

#endif
