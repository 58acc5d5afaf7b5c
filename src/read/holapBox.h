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
#include "read/holapFastRead.h"

#ifdef __cplusplus
extern "C" {
#endif

/* HolapBoxAggregate and the callback of a slice are declared once, in
 * holap/box.h; the entry points of src/api/boxApi.cpp run the queries of
 * holap::boxAggregate and its kin below. */

#ifdef HOLAP_FAULT_INJECTION
/* Test builds: stored, non-empty chunks whose payload the box queries
 * visited, on any thread, since the last reset. */
void holapBoxChunkReadsReset(void);
int64_t holapBoxChunkReadCount(void);
#endif

#ifdef __cplusplus
}

namespace holap {

/* The fewest cells of a box's chunks that each worker thread of a box query
 * takes, set to `cells` for the tests that need threads on small cubes; 0
 * or less sets it back (2^17). At that setting a query's threads follow the
 * stored bytes of its chunks instead (holap::workersFor), so that a sparse
 * or small box stays on the calling thread; a lowered one puts the rule of
 * cells back. Returns the setting it replaces. The program's own code never calls
 * it: a query on the setting's old value while it changes still answers
 * right, only on more or fewer threads. */
int64_t setCellsPerThreadForTesting(int64_t cells);

/* setCellsPerThreadForTesting for the life of the object. */
class CellsPerThreadForTesting {
 public:
  explicit CellsPerThreadForTesting(int64_t cells) : replaced_(setCellsPerThreadForTesting(cells)) {}
  ~CellsPerThreadForTesting() { setCellsPerThreadForTesting(replaced_); }
  CellsPerThreadForTesting(const CellsPerThreadForTesting&) = delete;
  CellsPerThreadForTesting& operator=(const CellsPerThreadForTesting&) = delete;

 private:
  int64_t replaced_;
};

/* The box queries behind holapBoxAggregate, holapBoxAggregateThreaded,
 * holapBoxGroupBy, holapBoxSlice and holapBoxSliceToArray: the same
 * arguments and answers, and how they went as a Status that the entry point
 * reports. */
Status boxAggregate(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxAggregate* result);
Status boxAggregateThreaded(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads,
                            HolapBoxAggregate* result);
/* The count of holapBoxAggregateThreaded alone (holapBoxCount): the cells
 * are counted without being summed, so no sum can overflow. */
Status boxCount(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads, int64_t* count);
Status boxGroupBy(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                  const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups);
Status boxSlice(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxCellCallback callback,
                void* userData);
Status boxSliceToArray(const HolapCube* cube, const int32_t* low, const int32_t* high, int64_t capacity,
                       int32_t* coordinatesOut, int64_t* valuesOut, int64_t* found);

}  // namespace holap
#endif

#endif
