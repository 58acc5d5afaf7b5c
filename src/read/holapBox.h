/* Box queries over an open cube: aggregates and slices of the stored cells
 * inside a box of coordinates, low and high inclusive in every dimension.
 *
 * A box reads each chunk that meets it once, through the fast read path, and
 * no other; a chunk that is not stored costs its lookup only. Cells read as
 * the console reads them, least significant byte first: cells of 1 to 3
 * bytes as non-negative numbers, 4-byte cells as signed 32-bit numbers.
 * Other cell sizes are refused. Zero cells are not counted: the answers are
 * over the stored non-zero cells. */
#ifndef HOLAP_BOX_H
#define HOLAP_BOX_H

#include <stdint.h>

#include "holap/box.h"
#include "holapFastRead.h"

#ifdef __cplusplus
extern "C" {
#endif

/* HolapBoxAggregate: holap/box.h. */

/* Aggregates the box low..high (numDimensions coordinates each). Returns
 * STATUS_OK with *result filled; ERR_DIM_RANGE when the box leaves the cube
 * or a low coordinate is above its high one; ERR_FAIL for a cell size other
 * than 1 to 4, a chunk that cannot be read, or a sum beyond 64 bits. On a
 * failure *result is untouched. */
int holapBoxAggregate(const HolapCube* cube, const int32_t* low, const int32_t* high,
                      HolapBoxAggregate* result);

/* The same with `threads` worker threads: 1 runs on the calling thread
 * only (as holapBoxAggregate does), 0 takes one thread per core of the
 * machine. The chunks of the box are shared out among the threads and
 * their figures merged; the answer is the same for every thread count.
 * Statuses as for holapBoxAggregate, and ERR_FAIL for a negative count. */
int holapBoxAggregateThreaded(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads,
                              HolapBoxAggregate* result);

/* Aggregates the box grouped by the coordinates of the dimensions
 * groupDimensions[0 .. groupDimensionCount-1] (distinct, at least one),
 * the other dimensions rolled up. groups receives groupCount figures, one
 * per group, row-major over the grouped dimensions in the order given (the
 * last one varying fastest), each grouped dimension running over the box's
 * coordinates low..high along it; groupCount must be the product of those
 * extents. A group without a stored non-zero cell has count 0, sum 0 and
 * minimum and maximum 0. `threads` as for holapBoxAggregateThreaded.
 * Statuses as for holapBoxAggregate (a sum beyond 64 bits in any group
 * fails); ERR_FAIL also for bad group dimensions or a wrong groupCount. On a
 * failure groups is untouched. */
int holapBoxGroupBy(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                    const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups);

/* Called once per stored non-zero cell: its numDimensions coordinates (valid
 * during the call) and its value. A non-zero return stops the slice. */
typedef int (*HolapBoxCellCallback)(void* userData, const int32_t* coordinates, int64_t value);

/* Calls `callback` for every stored non-zero cell in the box, in chunk order
 * (ascending chunk number, then in-chunk order). Statuses as for
 * holapBoxAggregate; a stop asked for by the callback is STATUS_OK. A
 * failure can come after some cells were given. */
int holapBoxSlice(const HolapCube* cube, const int32_t* low, const int32_t* high,
                  HolapBoxCellCallback callback, void* userData);

/* The same into the caller's arrays: the first `capacity` cells go to
 * coordinatesOut (capacity × numDimensions, one cell a row) and valuesOut;
 * *found receives the number of cells in the box, which may exceed
 * capacity (the arrays then hold the first capacity cells). */
int holapBoxSliceToArray(const HolapCube* cube, const int32_t* low, const int32_t* high,
                         int64_t capacity, int32_t* coordinatesOut, int64_t* valuesOut,
                         int64_t* found);

#ifdef HOLAP_FAULT_INJECTION
/* Test builds: stored, non-empty chunks whose payload the box queries
 * visited, on any thread, since the last reset. */
void holapBoxChunkReadsReset(void);
int64_t holapBoxChunkReadCount(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
