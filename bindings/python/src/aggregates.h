/* Box aggregates for Python: count, sum, least and greatest of the stored
 * non-zero cells of a box, over the whole box or by groups along some of
 * its dimensions, shared among threads. */
#ifndef HOLAP_PYTHON_AGGREGATES_H
#define HOLAP_PYTHON_AGGREGATES_H

#include <stdint.h>

#include <vector>

#include "cubeHandle.h"

namespace holap_python {

/* One entry per group, row-major over the extents of the box along the
 * grouping dimensions (one group when there are none). A group without a
 * stored non-zero cell has count 0 and minimum and maximum 0, as a box
 * aggregate of the library has. */
struct GroupTotals {
  std::vector<int64_t> count;
  std::vector<int64_t> sum;
  std::vector<int64_t> minimum;
  std::vector<int64_t> maximum;
};

/* `by` holds distinct dimensions; `threads` 0 picks a number from the
 * machine and the size of the box. */
GroupTotals aggregateBox(const HolapCube* cube, const Box& box, const std::vector<int>& by, int threads);

/* The threads used for a box of `chunks` chunks when `threads` are asked
 * for (0: one per core, at most one per 16 chunks). */
int threadsFor(int threads, int64_t chunks);

}  // namespace holap_python

#endif
