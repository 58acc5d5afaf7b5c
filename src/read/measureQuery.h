/* Reads of one typed measure of a cube's cells: aggregates over a selection
 * of coordinates, grouped by dimensions, and the stored cells themselves.
 *
 * A cell is stored when any of its bytes is not zero; a measure's count,
 * sum, least and greatest are over the stored cells of the selection, a
 * stored cell whose measure is 0 included. Integer and decimal sums are
 * exact (128 bits); float sums are in double precision. A float measure
 * that is NaN counts and makes its group's sum NaN, as IEEE arithmetic
 * does, but is left out of the least and greatest (NaN only for a group
 * whose stored cells are all NaN); -0 is taken as below +0. Every figure,
 * float sums included, is the same at every thread count.
 *
 * The reads are box queries: a caller that cannot be sure that no one
 * changes the file runs them under holapGuardedCall (util/mappedGuard.h). */
#ifndef HOLAP_READ_MEASURE_QUERY_H
#define HOLAP_READ_MEASURE_QUERY_H

#include <stdint.h>

#include <functional>
#include <utility>
#include <vector>

#include <holap/cube.h>

#include "format/cubeSchema.h"
#include "util/holapStatus.h"

namespace holap {

/* Where one measure lies in a cell and how to read it. */
struct MeasureField {
  MeasureType type = MeasureType::kInt32;
  int32_t offset = 0;  // bytes from the cell's start
  int32_t scale = 0;   // kDecimal only
};

/* The field of measure `index` of `schema`. */
MeasureField measureField(const Schema& schema, size_t index);

/* The coordinates a query keeps: for each dimension of the cube, inclusive
 * ranges (low, high), ascending and disjoint; an empty list keeps the whole
 * dimension. A selection with fewer lists than dimensions keeps the rest
 * whole. */
struct CoordinateSelection {
  std::vector<std::vector<std::pair<int32_t, int32_t>>> ranges;
};

/* One group's figures. For integer and decimal measures `sum`, `min` and
 * `max` hold the values (a decimal's in units of 10^-scale); for float
 * measures the `real` ones do. min and max mean something only when count
 * is above 0. */
struct MeasureFigures {
  uint64_t count = 0;
  __int128 sum = 0;
  __int128 min = 0;
  __int128 max = 0;
  double realSum = 0;
  double realMin = 0;
  double realMax = 0;
};

/* Aggregates `field` over the selection, grouped by `byDimensions` (none:
 * one group). The groups are laid out densely, row-major over the kept
 * coordinates of each grouped dimension in ascending order (the first
 * grouped dimension varies slowest); their number, the product of the kept
 * counts, is at most HOLAP_MAX_GROUPS, else kFail before anything is read.
 * threads 0: one per core. A broken entry is kFail, with no groups. */
Status aggregateMeasure(const HolapCube* cube, const CoordinateSelection& selection,
                        const std::vector<int32_t>& byDimensions, const MeasureField& field, int threads,
                        std::vector<MeasureFigures>* groups);

/* Calls `visit` with the coordinates and the cell bytes of every stored
 * cell of the selection, in chunk order; `visit` returning false stops the
 * walk (still ok). A broken entry is kFail. */
Status visitStoredCells(const HolapCube* cube, const CoordinateSelection& selection,
                        const std::function<bool(const int32_t* coordinates, const unsigned char* cell)>& visit);

}  // namespace holap

#endif
