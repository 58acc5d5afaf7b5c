/* The group-by of the box queries (holapBoxGroupBy): the figures of the
 * stored non-zero cells of a box per combination of coordinates along the
 * grouped dimensions.
 *
 * The cells are taken by the chunk's run structure, never one by one: when
 * the fastest-varying dimension of a chunk (the last one whose extent is
 * above 1) is grouped, each row along it is added element-wise into that
 * many consecutive groups, whole rows that share their groups summed column
 * by column in vector lanes; otherwise every stretch of cells that shares a
 * group is summed at once. Where those rows or stretches are short but
 * repeat down the chunk, the chunk's dense cells are first added into lanes
 * (the in-chunk offset modulo the span past the slowest grouped dimension),
 * folded into their groups once per chunk. Sparse entries go to their
 * groups through shifts and masks of their keys. Each worker thread keeps
 * its own group arrays, made when it takes its first chunk and merged over
 * the groups it touched; a group-by with many groups over few stored bytes
 * takes fewer threads, since a worker's arrays would cost more than its
 * share of the work.
 */
#ifndef HOLAP_GROUP_BY_H
#define HOLAP_GROUP_BY_H

#include <stdint.h>

#include "holap/box.h"
#include "read/holapFastRead.h"

namespace holap {

/* The group-by behind holapBoxGroupBy, once the thread count and the box
 * are checked: the same arguments and answers. */
Status groupByBox(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                  const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups);

}  // namespace holap

#endif
