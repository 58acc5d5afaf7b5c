#include "holapBoxKernels.h"

#include <string.h>

#include <algorithm>
#include <limits>

namespace holap {

namespace {

// A cell of kSize bytes as the narrowest number that holds it: the loops
// below then work on as many cells per vector as the type allows.
template <int kSize>
struct CellType;
template <>
struct CellType<1> {
  using Type = uint8_t;
};
template <>
struct CellType<2> {
  using Type = uint16_t;
};
template <>
struct CellType<3> {
  using Type = uint32_t;
};
template <>
struct CellType<4> {
  using Type = int32_t;
};

template <int kSize>
inline typename CellType<kSize>::Type loadCell(const unsigned char* bytes) {
  using Type = typename CellType<kSize>::Type;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (kSize != 3) {
    Type value;
    memcpy(&value, bytes, sizeof value);
    return value;
  }
#endif
  return static_cast<Type>(boxCellValue(bytes, kSize));
}

// One loop over `count` cells kStride bytes apart, free of branches so that
// it vectorises: zero cells add nothing to the sum and are kept out of the
// minimum and maximum by taking the neutral value in their place.
template <int kSize, int kStride>
void addRun(const unsigned char* bytes, int64_t count, BoxTotals* totals) {
  using Type = typename CellType<kSize>::Type;
  constexpr Type kHighest = std::numeric_limits<Type>::max();
  constexpr Type kLowest = std::numeric_limits<Type>::min();
  int64_t sum = 0;
  int64_t nonZero = 0;
  Type lowest = kHighest;
  Type highest = kLowest;
  for (int64_t i = 0; i < count; i++) {
    Type value = loadCell<kSize>(bytes + i * kStride);
    sum += value;
    nonZero += value != 0;
    lowest = std::min(lowest, value != 0 ? value : kHighest);
    highest = std::max(highest, value != 0 ? value : kLowest);
  }
  if (nonZero == 0) return;
  totals->count += nonZero;
  totals->sum += sum;
  totals->minimum = std::min<int64_t>(totals->minimum, lowest);
  totals->maximum = std::max<int64_t>(totals->maximum, highest);
}

template <int kSize>
void addEntriesOfCellSize(const unsigned char* entries, int64_t count, int keyWidth, BoxTotals* totals) {
  switch (keyWidth) {
    case 0:
      return addRun<kSize, kSize>(entries, count, totals);
    case 1:
      return addRun<kSize, kSize + 1>(entries + 1, count, totals);
    case 2:
      return addRun<kSize, kSize + 2>(entries + 2, count, totals);
    case 3:
      return addRun<kSize, kSize + 3>(entries + 3, count, totals);
    default:
      return addRun<kSize, kSize + 4>(entries + 4, count, totals);
  }
}

}  // namespace

void addCells(const unsigned char* cells, int64_t count, int cellSize, BoxTotals* totals) {
  switch (cellSize) {
    case 1:
      return addRun<1, 1>(cells, count, totals);
    case 2:
      return addRun<2, 2>(cells, count, totals);
    case 3:
      return addRun<3, 3>(cells, count, totals);
    default:
      return addRun<4, 4>(cells, count, totals);
  }
}

void addEntryCells(const unsigned char* entries, int64_t count, int keyWidth, int cellSize,
                   BoxTotals* totals) {
  switch (cellSize) {
    case 1:
      return addEntriesOfCellSize<1>(entries, count, keyWidth, totals);
    case 2:
      return addEntriesOfCellSize<2>(entries, count, keyWidth, totals);
    case 3:
      return addEntriesOfCellSize<3>(entries, count, keyWidth, totals);
    default:
      return addEntriesOfCellSize<4>(entries, count, keyWidth, totals);
  }
}

}  // namespace holap
