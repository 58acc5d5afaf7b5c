/* Box aggregates for Python: count, sum, least and greatest of the stored
 * non-zero cells of a box, over the whole box or by groups along some of
 * its dimensions, through the library's threaded box queries. */
#ifndef HOLAP_PYTHON_AGGREGATES_H
#define HOLAP_PYTHON_AGGREGATES_H

#include <stdint.h>

#include <optional>
#include <vector>

#include "cubeHandle.h"

namespace holap_python {

/* One entry per group, row-major over the extents of the box along the
 * grouping dimensions (one group when there are none). A group without a
 * stored non-zero cell has count 0 and minimum and maximum 0, as the
 * library gives it. */
struct GroupTotals {
  std::vector<int64_t> count;
  std::vector<int64_t> sum;
  std::vector<int64_t> minimum;
  std::vector<int64_t> maximum;
};

/* Throws a kInput BindingError unless `by` names distinct dimensions of
 * `cube` and `threads` is 0 or more: the one check of a group-by's
 * arguments, for the box aggregates and the measure reads alike. */
void checkGroupArguments(const CubeHandle& cube, const std::vector<int32_t>& by, int threads);

/* `by` holds distinct dimensions; `threads` as the library takes it (0: its
 * choice, at most one per core). Throws BindingError with the library's
 * reports. */
GroupTotals aggregateBox(const HolapCube* cube, const Box& box, const std::vector<int>& by, int threads);

/* The stored non-zero cells of the box, through the library's count-only
 * path: never summed, so it answers where the sum would pass 64 bits.
 * `threads` and the errors as for aggregateBox. */
int64_t countBox(const HolapCube* cube, const Box& box, int threads);

/* The blocks that hold a stored chunk (a broken one included) meeting the
 * box, in a grid of blocks of blockChunks[d] chunks along each dimension d:
 * their numbers, row-major over that grid, ascending. Found through the
 * cube's map of entry starts: the cost follows the stored chunks, not the
 * grid, and the memory the blocks found. Nothing when the file's entries
 * are out of chunk order, which that map cannot follow. */
std::optional<std::vector<uint64_t>> storedBlocksIn(const HolapCube* cube, const Box& box,
                                                    const std::vector<int64_t>& blockChunks);

}  // namespace holap_python

#endif
