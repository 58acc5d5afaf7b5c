/* Box queries: aggregates and slices over the stored cells inside a box of
 * coordinates, `low` and `high` inclusive in every dimension (numDimensions
 * values each).
 *
 * Cells are read as numbers, least significant byte first: cells of 1 to 3
 * bytes as non-negative numbers, 4-byte cells as signed 32-bit numbers;
 * other cell sizes are refused with HOLAP_ERR_FAIL. Zero cells are not
 * counted: the answers are over the stored non-zero cells.
 *
 * Each query ends by checking that the file is still the version opened
 * (see holap/cube.h): one written or cut while the query read it fails the
 * query with HOLAP_ERR_READ and "FILE changed while it was being read". The
 * cells a slice gave its callback, or wrote into its arrays, and the groups
 * of a group-by are then no answer; an aggregate's *result is untouched. */
#ifndef HOLAP_PUBLIC_BOX_H
#define HOLAP_PUBLIC_BOX_H

#include <stdint.h>

#include "holap/cube.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HolapBoxAggregate {
  int64_t count;   /* stored non-zero cells in the box */
  int64_t sum;     /* their sum */
  int64_t minimum; /* their least value, 0 when count is 0 */
  int64_t maximum; /* their greatest value, 0 when count is 0 */
} HolapBoxAggregate;

/* Aggregates the box low..high. Returns HOLAP_STATUS_OK with *result
 * filled; HOLAP_ERR_DIM_RANGE when the box leaves the cube or a low
 * coordinate is above its high one; HOLAP_ERR_FAIL for an unsupported cell
 * size, a chunk that cannot be read, a sum beyond 64 bits, or a null cube,
 * low, high or result. On a failure *result is untouched. */
int holapBoxAggregate(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxAggregate* result);

/* Called once per stored non-zero cell of a slice: its numDimensions
 * coordinates (valid during the call) and its value. A non-zero return stops
 * the slice. */
typedef int (*HolapBoxCellCallback)(void* userData, const int32_t* coordinates, int64_t value);

/* Calls `callback` for every stored non-zero cell in the box, in chunk order
 * (ascending chunk number, then in-chunk order). Statuses as for
 * holapBoxAggregate, and HOLAP_ERR_FAIL for a null callback (userData may
 * be null); a stop asked for by the callback is HOLAP_STATUS_OK. A
 * failure can come after some cells were given. */
int holapBoxSlice(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxCellCallback callback,
                  void* userData);

/* The same into the caller's arrays: the first `capacity` cells go to
 * coordinatesOut (capacity x numDimensions, one cell a row) and valuesOut;
 * *found receives the number of cells in the box, which may exceed capacity
 * (the arrays then hold the first capacity cells). A negative capacity or a
 * null found is HOLAP_ERR_FAIL; with capacity 0 the two arrays may be null,
 * and the call only counts. */
int holapBoxSliceToArray(const HolapCube* cube, const int32_t* low, const int32_t* high, int64_t capacity,
                         int32_t* coordinatesOut, int64_t* valuesOut, int64_t* found);

/* ---- Threads ----
 * holapBoxAggregate with `threads` worker threads: 1 runs on the calling
 * thread only (as holapBoxAggregate does, for callers that embed the
 * library), 0 takes one thread per core of the machine. The chunks of the
 * box are shared out among the threads and their figures merged; the answer
 * is the same for every thread count, a sum beyond 64 bits included.
 * Statuses as for holapBoxAggregate, and HOLAP_ERR_FAIL for a negative
 * count. */
int holapBoxAggregateThreaded(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads,
                              HolapBoxAggregate* result);

/* The count of holapBoxAggregateThreaded alone: *count receives the stored
 * non-zero cells of the box low..high, counted without being summed (so at
 * about the speed the bytes are read, and never failing on a sum beyond 64
 * bits). `threads` and the statuses as for holapBoxAggregateThreaded, and
 * HOLAP_ERR_FAIL for a null count; on a failure *count is untouched. */
int holapBoxCount(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads, int64_t* count);

/* ---- Group-by ---- */

/* The most groups one group-by gives: each group's figures are held in
 * memory until they are handed back, so a grouping of more is refused
 * (HOLAP_ERR_FAIL, "the box has more than 16777216 groups") before anything
 * is allocated. The tool's --by and the Python package's by= keep to it. */
#define HOLAP_MAX_GROUPS (INT64_C(1) << 24)

/* Aggregates the box grouped by the coordinates of the dimensions
 * groupDimensions[0 .. groupDimensionCount-1] (distinct, at least one), the
 * other dimensions rolled up. `groups` receives groupCount figures, one per
 * group, row-major over the grouped dimensions in the order given (the last
 * one varying fastest), each grouped dimension running over the box's
 * coordinates low..high along it; groupCount must be the product of those
 * extents. A group without a stored non-zero cell has count 0, sum 0 and
 * minimum and maximum 0. `threads` as for holapBoxAggregateThreaded.
 * Statuses as for holapBoxAggregate (a sum beyond 64 bits in any group
 * fails); HOLAP_ERR_FAIL also for bad group dimensions or a wrong
 * groupCount (a negative count of either is named as such), for more than
 * HOLAP_MAX_GROUPS groups, a null groups, or a null groupDimensions with
 * groupDimensionCount above 0. On a failure `groups` is untouched. */
int holapBoxGroupBy(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                    const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups);

#ifdef __cplusplus
}
#endif

#endif
