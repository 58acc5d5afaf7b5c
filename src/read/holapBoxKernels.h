/* The arithmetic of the box queries: count, sum, minimum and maximum of the
 * non-zero cells of a run of cells lying one after another in memory, one
 * loop per cell size that the compiler vectorises, and the running totals
 * that partial results merge into.
 *
 * Cells read least significant byte first: 1 to 3 bytes as non-negative
 * numbers, 4 bytes as signed 32-bit numbers. A zero cell counts as not
 * stored and leaves every figure as it was. */
#ifndef HOLAP_BOX_KERNELS_H
#define HOLAP_BOX_KERNELS_H

#include <stdint.h>

namespace holap {

/* Figures of some cells. A run's sum fits in 64 bits (a run is shorter than
 * a payload, below 2^31 bytes); totals are kept in 128 bits, so that
 * merging partial results in any order gives the same answer and a total
 * beyond 64 bits is found whatever the order. */
struct BoxTotals {
  int64_t count = 0;
  __int128 sum = 0;
  int64_t minimum = INT64_MAX;  // of the counted cells; INT64_MAX when none
  int64_t maximum = INT64_MIN;  // INT64_MIN when none

  void merge(const BoxTotals& other) {
    count += other.count;
    sum += other.sum;
    if (other.minimum < minimum) minimum = other.minimum;
    if (other.maximum > maximum) maximum = other.maximum;
  }
  bool sumFits() const { return sum >= INT64_MIN && sum <= INT64_MAX; }
};

/* Adds `count` cells of `cellSize` (1 to 4) bytes at `cells`, one after
 * another, to *totals. */
void addCells(const unsigned char* cells, int64_t count, int cellSize, BoxTotals* totals);

/* Adds the cells of `count` sparse entries at `entries` (each a key of
 * keyWidth bytes, 0 to 4, then the cell) to *totals. */
void addEntryCells(const unsigned char* entries, int64_t count, int keyWidth, int cellSize,
                   BoxTotals* totals);

/* The value of one cell. */
inline int64_t boxCellValue(const unsigned char* cell, int cellSize) {
  if (cellSize == 4)
    return static_cast<int32_t>(static_cast<uint32_t>(cell[0]) | static_cast<uint32_t>(cell[1]) << 8 |
                                static_cast<uint32_t>(cell[2]) << 16 | static_cast<uint32_t>(cell[3]) << 24);
  uint32_t value = 0;
  for (int i = 0; i < cellSize; i++) value |= static_cast<uint32_t>(cell[i]) << (8 * i);
  return value;
}

}  // namespace holap

#endif
