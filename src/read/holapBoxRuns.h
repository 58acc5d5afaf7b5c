/* The run walker of the box queries: the stored cells of one chunk that lie
 * in a range of in-chunk positions, handed over as runs of cells that lie
 * one after another on a mapped page, instead of one call per cell.
 *
 *   dense chunk   runs along the rows of the range; where the range takes
 *                 the trailing dimensions whole, a run spans them (the whole
 *                 payload for a chunk inside the range)
 *   sparse chunk  its entries in runs; keys are tested against the range
 *                 only where the range cuts the chunk
 *   mixed chunk   the rows of its dense core in the range, then the entries
 *                 of its sparse section that a point query reads
 *
 * A run that crosses a page boundary is split there; only a cell or entry
 * that straddles the boundary (or lies past the end of the file, as zeros)
 * is copied. Runs never vary along a dimension below `runFrom`: every cell
 * of a run shares the in-chunk positions of the dimensions before it. */
#ifndef HOLAP_BOX_RUNS_H
#define HOLAP_BOX_RUNS_H

#include <stdint.h>

#include "holapFastRead.h"

namespace holap {

class RunSink {
 public:
  virtual ~RunSink() = default;
  /* `count` cells, cellSize bytes apart, from `cells`. position[d] is the
   * in-chunk position of the run's first cell along d (the dimensions below
   * runFrom are shared by every cell of the run). firstOffset is the
   * in-chunk offset of the first cell when the cells follow each other in
   * in-chunk order (a dense chunk), else -1 (the core of a mixed chunk). */
  virtual void cells(const unsigned char* cells, int64_t count, const int32_t* position,
                     int64_t firstOffset) = 0;
  /* `count` sparse entries (key, then cell), entrySize bytes apart, each in
   * the range. */
  virtual void entries(const unsigned char* entries, int64_t count) = 0;
};

/* Walks the stored cells of the located chunk whose in-chunk positions lie
 * in low[d]..high[d] (already clipped to the chunk's cells inside the cube,
 * low <= high). STATUS_OK, or ERR_FAIL with *reason when the payload breaks
 * its layout (sparse keys must ascend and stay below cellsPerChunk); runs
 * handed over before the fault was found stay handed over. A not-stored or
 * empty chunk hands over nothing. */
int walkChunkRuns(const ChunkLocation& location, const int32_t* low, const int32_t* high, int runFrom,
                  RunSink& sink, const char** reason);

}  // namespace holap

#endif
