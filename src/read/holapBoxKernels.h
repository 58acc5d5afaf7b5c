/* The arithmetic of the box queries: count, sum, minimum and maximum of the
 * non-zero cells of a run of cells lying one after another in memory, one
 * loop per cell size that the compiler vectorises, and the running totals
 * that partial results merge into.
 *
 * Cells read least significant byte first: 1 to 3 bytes as non-negative
 * numbers, 4 bytes as signed 32-bit numbers, 8 bytes as signed 64-bit
 * numbers. A zero cell counts as not stored and leaves every figure as it
 * was. */
#ifndef HOLAP_BOX_KERNELS_H
#define HOLAP_BOX_KERNELS_H

#include <stdint.h>

#include "format/holapFormat.h"

namespace holap {

/* Figures of some cells. A run's sum of cells of up to 4 bytes fits in 64
 * bits (a run is shorter than a payload, below 2^31 bytes), one of 8-byte
 * cells is kept in 128 bits; totals are kept in 128 bits, so that
 * merging partial results in any order gives the same answer and a total
 * beyond 64 bits is found whatever the order. */
struct BoxTotals {
  int64_t count = 0;
  __int128 sum = 0;
  int64_t minimum = INT64_MAX;  // of the counted cells; INT64_MAX when none
  int64_t maximum = INT64_MIN;  // INT64_MIN when none

  // Adds the figures of `cells` more cells.
  void add(int64_t cells, __int128 cellSum, int64_t lowest, int64_t highest) {
    count += cells;
    sum += cellSum;
    if (lowest < minimum) minimum = lowest;
    if (highest > maximum) maximum = highest;
  }
  void merge(const BoxTotals& other) { add(other.count, other.sum, other.minimum, other.maximum); }
  bool sumFits() const { return sum >= INT64_MIN && sum <= INT64_MAX; }
};

/* Adds `count` cells of `cellSize` (1 to 4, or 8) bytes at `cells`, one after
 * another, to *totals. */
void addCells(const unsigned char* cells, int64_t count, int cellSize, BoxTotals* totals);

/* The non-zero cells among `count` cells of `cellSize` (1 to 4) bytes at
 * `cells`, one after another: what addCells adds to the count, without the
 * sum, minimum and maximum (so in lanes as narrow as the cells). */
int64_t countCells(const unsigned char* cells, int64_t count, int cellSize);

/* addCells and countCells over the cells whose byte in `mask` (one a cell)
 * is not zero; the others count as zero cells. */
void addMaskedCells(const unsigned char* cells, const uint8_t* mask, int64_t count, int cellSize, BoxTotals* totals);
int64_t countMaskedCells(const unsigned char* cells, const uint8_t* mask, int64_t count, int cellSize);

/* Adds the cells of `count` sparse entries at `entries` (each a key of
 * keyWidth bytes, 0 to 4, then the cell) to *totals. */
void addEntryCells(const unsigned char* entries, int64_t count, int keyWidth, int cellSize, BoxTotals* totals);

/* Whether the keys of `count` sparse entries (entrySize bytes apart, keys
 * of keyWidth bytes) ascend strictly from *previous and stay below
 * `limit`. *previous receives the last key. */
bool sparseKeysAscend(const unsigned char* entries, int64_t count, int keyWidth, int64_t entrySize, int64_t* previous,
                      int64_t limit);

/* The part of a chunk that a box takes, as a test on sparse keys (in-chunk
 * offsets): for each dimension the box cuts, the position along it is
 * (key >> shift) & mask, which must lie in low .. low + span. Only for
 * chunks whose extents, and so strides, are powers of two. */
struct KeyRange {
  int dimensions = 0;  // the cut ones
  int shift[MAX_DIMENSIONS];
  uint32_t mask[MAX_DIMENSIONS];
  uint32_t low[MAX_DIMENSIONS];
  uint32_t span[MAX_DIMENSIONS];

  bool contains(uint32_t key) const {
    bool inside = true;
    for (int d = 0; d < dimensions; d++) inside &= ((key >> shift[d]) & mask[d]) - low[d] <= span[d];
    return inside;
  }
};

/* addEntryCells and sparseKeysAscend in one pass; with a range, the cells
 * outside it are left out. False when the keys break the rule (the totals
 * are then of no use). */
bool addCheckedEntryCells(const unsigned char* entries, int64_t count, int keyWidth, int cellSize, int64_t* previous,
                          int64_t limit, const KeyRange* range, BoxTotals* totals);

/* The value of one cell. */
inline int64_t boxCellValue(const unsigned char* cell, int cellSize) {
  if (cellSize == 8) {
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) value |= static_cast<uint64_t>(cell[i]) << (8 * i);
    return static_cast<int64_t>(value);
  }
  if (cellSize == 4)
    return static_cast<int32_t>(static_cast<uint32_t>(cell[0]) | static_cast<uint32_t>(cell[1]) << 8 |
                                static_cast<uint32_t>(cell[2]) << 16 | static_cast<uint32_t>(cell[3]) << 24);
  uint32_t value = 0;
  for (int i = 0; i < cellSize; i++) value |= static_cast<uint32_t>(cell[i]) << (8 * i);
  return value;
}

/* Adds one cell to *totals (a zero cell adds nothing). */
inline void addCell(const unsigned char* cell, int cellSize, BoxTotals* totals) {
  int64_t value = boxCellValue(cell, cellSize);
  if (value != 0) totals->add(1, value, value, value);
}

}  // namespace holap

#endif
