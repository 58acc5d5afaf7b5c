/* Box queries over an open cube: aggregates, group-bys and slices of the
 * stored cells inside a box of coordinates, low and high inclusive in every
 * dimension.
 *
 * A box reads each stored chunk that meets it once and no other: its rows of
 * chunks are sought through the cube's map of entry starts, so a chunk that
 * is not stored costs nothing. The cells come from the decoder's run walk
 * (sparse chunks in runs of entries), summed by the kernels of
 * holapBoxKernels. Cells read as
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
int holapBoxAggregate(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxAggregate* result);

/* holapBoxAggregateThreaded and holapBoxGroupBy: holap/box.h. */

/* Called once per stored non-zero cell: its numDimensions coordinates (valid
 * during the call) and its value. A non-zero return stops the slice. */
typedef int (*HolapBoxCellCallback)(void* userData, const int32_t* coordinates, int64_t value);

/* Calls `callback` for every stored non-zero cell in the box, in chunk order
 * (ascending chunk number, then in-chunk order). Statuses as for
 * holapBoxAggregate; a stop asked for by the callback is STATUS_OK. A
 * failure can come after some cells were given. */
int holapBoxSlice(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxCellCallback callback,
                  void* userData);

/* The same into the caller's arrays: the first `capacity` cells go to
 * coordinatesOut (capacity × numDimensions, one cell a row) and valuesOut;
 * *found receives the number of cells in the box, which may exceed
 * capacity (the arrays then hold the first capacity cells). */
int holapBoxSliceToArray(const HolapCube* cube, const int32_t* low, const int32_t* high, int64_t capacity,
                         int32_t* coordinatesOut, int64_t* valuesOut, int64_t* found);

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
