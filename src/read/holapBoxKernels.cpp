#include "read/holapBoxKernels.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "format/holapFormat.h"
#include "read/holapEntryGroups.h"

// Each kernel is built for the widest vectors that the machine it runs on
// offers, chosen when the library is loaded.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define HOLAP_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define HOLAP_KERNEL_CLONES
#endif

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
template <>
struct CellType<8> {
  using Type = int64_t;
};

// What the sums of a run of cells are kept in: 64 bits hold any run of
// cells of up to 4 bytes, a run of 8-byte cells needs 128.
template <int kSize>
using RunSum = typename std::conditional<kSize == 8, __int128, int64_t>::type;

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

// addRun for 8-byte cells: a plain loop, its sum in 128 bits.
template <int kStride, bool kMasked>
void addWideRun(const unsigned char* bytes, int64_t count, BoxTotals* totals, const uint8_t* mask) {
  __int128 sum = 0;
  int64_t nonZero = 0;
  int64_t lowest = INT64_MAX, highest = INT64_MIN;
  for (int64_t i = 0; i < count; i++) {
    int64_t value = loadCell<8>(bytes + i * kStride);
    if (kMasked && !mask[i]) value = 0;
    sum += value;
    nonZero += value != 0;
    lowest = std::min(lowest, value != 0 ? value : INT64_MAX);
    highest = std::max(highest, value != 0 ? value : INT64_MIN);
  }
  if (nonZero > 0) totals->add(nonZero, sum, lowest, highest);
}

// One loop over `count` cells kStride bytes apart, free of branches and
// selects and all in 32-bit lanes, so that it vectorises: zero cells add
// nothing to the sum and are kept out of the minimum and maximum by a mask
// that gives them the neutral value. The loop goes block by block, each block's sums
// short enough for 32 bits: a 4-byte cell is summed as its high (signed)
// and low (unsigned) 16 bits; narrower cells (below 2^24) directly.
template <int kSize, int kStride, bool kMasked = false>
inline __attribute__((always_inline)) void addRun(const unsigned char* bytes, int64_t count, BoxTotals* totals,
                                                  const uint8_t* mask = nullptr) {
  if constexpr (kSize == 8) {
    return addWideRun<kStride, kMasked>(bytes, count, totals, mask);
  }
  using Type = typename CellType<kSize>::Type;
  using Lane = typename std::conditional<kSize == 4, int32_t, uint32_t>::type;
  constexpr Lane kHighest = kSize == 4 ? std::numeric_limits<Lane>::max() : Lane{0xFFFFFF};
  constexpr Lane kLowest = kSize == 4 ? std::numeric_limits<Lane>::min() : Lane{0};
  constexpr int64_t kBlock = kSize == 4 ? 32768 : 128;
  int64_t sum = 0;
  int64_t nonZero = 0;
  Lane lowest = kHighest;
  Lane highest = kLowest;
  for (int64_t start = 0; start < count; start += kBlock) {
    const int64_t end = std::min(count, start + kBlock);
    uint32_t low = 0;
    int32_t high = 0;
    uint32_t zeros = 0;
    for (int64_t i = start; i < end; i++) {
      Lane value = static_cast<Lane>(static_cast<Type>(loadCell<kSize>(bytes + i * kStride)));
      // A cell the mask leaves out reads as zero: it adds nothing.
      if (kMasked) value &= static_cast<Lane>(-static_cast<int32_t>(mask[i] != 0));
      if (kSize == 4) {
        low += static_cast<uint32_t>(value) & 0xFFFF;
        high += static_cast<int32_t>(value) >> 16;
      } else {
        low += static_cast<uint32_t>(value);
      }
      // All ones for a zero cell, else zero: a zero cell reads as kHighest
      // for the minimum and as kLowest for the maximum.
      Lane zero = static_cast<Lane>(-static_cast<int32_t>(value == 0));
      zeros -= static_cast<uint32_t>(static_cast<int32_t>(zero));
      lowest = std::min(lowest, static_cast<Lane>(value | (zero & kHighest)));
      highest = std::max(highest, static_cast<Lane>(value | (zero & kLowest)));
    }
    sum += static_cast<int64_t>(high) * 65536 + static_cast<int64_t>(low);
    nonZero += (end - start) - zeros;
  }
  if (nonZero > 0) totals->add(nonZero, sum, lowest, highest);
}

// The non-zero cells of a run, in lanes of the cells' own width where that
// is a power of two: each block's count of zeros fits the lane (a 1-byte
// lane counts at most 255 zeros), so that the loop compares and adds as
// many cells per vector as the width allows.
template <int kSize, bool kMasked = false>
inline __attribute__((always_inline)) int64_t countRun(const unsigned char* bytes, int64_t count,
                                                       const uint8_t* mask = nullptr) {
  using Lane = typename std::conditional<
      kSize == 1, uint8_t,
      typename std::conditional<kSize == 2, uint16_t,
                                typename std::conditional<kSize == 8, uint64_t, uint32_t>::type>::type>::type;
  constexpr int64_t kBlock = kSize == 1 ? 255 : kSize == 2 ? 65535 : int64_t{1} << 30;
  int64_t zeros = 0;
  for (int64_t start = 0; start < count; start += kBlock) {
    const int64_t end = std::min(count, start + kBlock);
    Lane blockZeros = 0;
    for (int64_t i = start; i < end; i++) {
      Lane value = static_cast<Lane>(loadCell<kSize>(bytes + i * kSize));
      if (kMasked) value &= static_cast<Lane>(-static_cast<int64_t>(mask[i] != 0));
      blockZeros = static_cast<Lane>(blockZeros + (value == 0));
    }
    zeros += blockZeros;
  }
  return count - zeros;
}

// Calls run(Constant<v>()) with `value`, from kLowest to kHighest, as a
// compile-time constant v: each kernel is built once for every cell size
// (1 to 4) and key width (0 to 4), its loop knowing its strides.
template <int kValue>
using Constant = std::integral_constant<int, kValue>;

template <int kLowest, int kHighest, typename Run>
auto withConstant(int value, Run&& run) {
  if constexpr (kLowest == kHighest) {
    return run(Constant<kLowest>());
  } else {
    if (value <= kLowest) return run(Constant<kLowest>());
    return withConstant<kLowest + 1, kHighest>(value, run);
  }
}

template <typename Run>
auto withCellSize(int cellSize, Run&& run) {
  if (cellSize == 8) return run(Constant<8>());
  return withConstant<1, 4>(cellSize, run);
}

template <typename Run>
auto withKeyWidth(int keyWidth, Run&& run) {
  return withConstant<0, 4>(keyWidth, run);
}

template <int kWidth>
bool keysAscendOfWidth(const unsigned char* entries, int64_t count, int64_t entrySize, int64_t* previous,
                       int64_t limit) {
  int64_t before = *previous;
  bool broken = false;
  for (int64_t i = 0; i < count; i++) {
    int64_t key = decodeKey(entries + i * entrySize, kWidth);
    broken |= (key <= before) | (key >= limit);
    before = key;
  }
  *previous = before;
  return !broken;
}

// The cells of sparse entries from entry `start` on, with their keys
// checked, in one pass: a plain loop whose every step is a few instructions
// without a branch. `before` is the key before entry `start`.
template <int kWidth, int kSize, bool kInRangeOnly>
bool addCheckedEntriesFrom(const unsigned char* entries, int64_t start, int64_t count, int64_t before, int64_t limit,
                           const KeyRange* range, BoxTotals* totals, int64_t* last) {
  constexpr int64_t kStride = kWidth + kSize;
  bool broken = false;
  RunSum<kSize> sum = 0;
  int64_t nonZero = 0;
  int64_t lowest = INT64_MAX, highest = INT64_MIN;
  for (int64_t i = start; i < count; i++) {
    const unsigned char* entry = entries + i * kStride;
    int64_t key = decodeKey(entry, kWidth);
    broken |= (key <= before) | (key >= limit);
    before = key;
    int64_t value = loadCell<kSize>(entry + kWidth);
    // A cell outside the range counts as a zero: it adds nothing.
    if (kInRangeOnly) value = range->contains(static_cast<uint32_t>(key)) ? value : 0;
    sum += value;
    nonZero += value != 0;
    lowest = std::min(lowest, value != 0 ? value : INT64_MAX);
    highest = std::max(highest, value != 0 ? value : INT64_MIN);
  }
  *last = before;
  if (nonZero > 0) totals->add(nonZero, sum, lowest, highest);
  return !broken;
}

// The entries from `start` on of a whole chunk: keys that ascend are below
// the limit when the last one is, and the minimum and maximum are taken over
// every cell, zeros too, unless a zero cell turns up (rare in a sparse
// section), when a second pass takes them over the non-zero cells.
template <int kWidth, int kSize>
bool addWholeEntriesFrom(const unsigned char* entries, int64_t start, int64_t count, int64_t before, int64_t limit,
                         BoxTotals* totals, int64_t* last) {
  constexpr int64_t kStride = kWidth + kSize;
  bool broken = false;
  RunSum<kSize> sum = 0;
  int64_t zeros = 0;
  int64_t lowest = INT64_MAX, highest = INT64_MIN;
  for (int64_t i = start; i < count; i++) {
    const unsigned char* entry = entries + i * kStride;
    int64_t key = decodeKey(entry, kWidth);
    broken |= key <= before;
    before = key;
    int64_t value = loadCell<kSize>(entry + kWidth);
    sum += value;
    zeros += value == 0;
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
  }
  broken |= before >= limit;
  *last = before;
  if (zeros > 0) {
    if (zeros == count - start) return !broken;
    lowest = INT64_MAX;
    highest = INT64_MIN;
    for (int64_t i = start; i < count; i++) {
      int64_t value = loadCell<kSize>(entries + i * kStride + kWidth);
      lowest = std::min(lowest, value != 0 ? value : INT64_MAX);
      highest = std::max(highest, value != 0 ? value : INT64_MIN);
    }
  }
  if (count > start) totals->add(count - start - zeros, sum, lowest, highest);
  return !broken;
}

// Groups of eight entries in vectors where the machine and the widths allow
// (holapEntryGroups.h), the rest in the plain loops. The first key is
// compared with *previous here; the groups compare each later key of theirs
// with the one before, up to the key of the entry after them.
template <int kWidth, int kSize>
bool addCheckedEntriesOf(const unsigned char* entries, int64_t count, int64_t* previous, int64_t limit,
                         const KeyRange* range, BoxTotals* totals) {
  constexpr int64_t kStride = kWidth + kSize;
  int64_t before = *previous;
  bool broken = false;
  int64_t start = 0;
  if (kSize <= 4 && count > 8) {  // the groups hold cells of up to 4 bytes
    EntryGroups groups;
    addEntryGroups(entries, count, kWidth, kSize, range, &groups);
    if (groups.entries > 0) {
      broken = !groups.ascending | (decodeKey(entries, kWidth) <= before);
      if (groups.nonZero > 0) totals->add(groups.nonZero, groups.sum, groups.lowest, groups.highest);
      start = groups.entries;
      before = decodeKey(entries + (start - 1) * kStride, kWidth);
    }
  }
  bool ascend =
      range ? addCheckedEntriesFrom<kWidth, kSize, true>(entries, start, count, before, limit, range, totals, previous)
            : addWholeEntriesFrom<kWidth, kSize>(entries, start, count, before, limit, totals, previous);
  return ascend && !broken;
}

}  // namespace

bool addCheckedEntryCells(const unsigned char* entries, int64_t count, int keyWidth, int cellSize, int64_t* previous,
                          int64_t limit, const KeyRange* range, BoxTotals* totals) {
  return withCellSize(cellSize, [&](auto size) {
    return withKeyWidth(keyWidth, [&](auto width) {
      return addCheckedEntriesOf<width(), size()>(entries, count, previous, limit, range, totals);
    });
  });
}

bool sparseKeysAscend(const unsigned char* entries, int64_t count, int keyWidth, int64_t entrySize, int64_t* previous,
                      int64_t limit) {
  return withKeyWidth(
      keyWidth, [&](auto width) { return keysAscendOfWidth<width()>(entries, count, entrySize, previous, limit); });
}

// The kernel that vectorises is built per target (HOLAP_KERNEL_CLONES) with
// its dispatch written out: a lambda between it and the loop would be built
// for the default target only.
HOLAP_KERNEL_CLONES void addCells(const unsigned char* cells, int64_t count, int cellSize, BoxTotals* totals) {
  switch (cellSize) {
    case 1:
      return addRun<1, 1>(cells, count, totals);
    case 2:
      return addRun<2, 2>(cells, count, totals);
    case 3:
      return addRun<3, 3>(cells, count, totals);
    case 8:
      return addRun<8, 8>(cells, count, totals);
    default:
      return addRun<4, 4>(cells, count, totals);
  }
}

HOLAP_KERNEL_CLONES int64_t countCells(const unsigned char* cells, int64_t count, int cellSize) {
  switch (cellSize) {
    case 1:
      return countRun<1>(cells, count);
    case 2:
      return countRun<2>(cells, count);
    case 3:
      return countRun<3>(cells, count);
    case 8:
      return countRun<8>(cells, count);
    default:
      return countRun<4>(cells, count);
  }
}

HOLAP_KERNEL_CLONES void addMaskedCells(const unsigned char* cells, const uint8_t* mask, int64_t count, int cellSize,
                                        BoxTotals* totals) {
  switch (cellSize) {
    case 1:
      return addRun<1, 1, true>(cells, count, totals, mask);
    case 2:
      return addRun<2, 2, true>(cells, count, totals, mask);
    case 3:
      return addRun<3, 3, true>(cells, count, totals, mask);
    case 8:
      return addRun<8, 8, true>(cells, count, totals, mask);
    default:
      return addRun<4, 4, true>(cells, count, totals, mask);
  }
}

HOLAP_KERNEL_CLONES int64_t countMaskedCells(const unsigned char* cells, const uint8_t* mask, int64_t count,
                                             int cellSize) {
  switch (cellSize) {
    case 1:
      return countRun<1, true>(cells, count, mask);
    case 2:
      return countRun<2, true>(cells, count, mask);
    case 3:
      return countRun<3, true>(cells, count, mask);
    case 8:
      return countRun<8, true>(cells, count, mask);
    default:
      return countRun<4, true>(cells, count, mask);
  }
}

void addEntryCells(const unsigned char* entries, int64_t count, int keyWidth, int cellSize, BoxTotals* totals) {
  // Sparse entries are too narrow and uneven for wide vectors.
  withCellSize(cellSize, [&](auto size) {
    withKeyWidth(keyWidth, [&](auto width) { addRun<size(), size() + width()>(entries + width(), count, totals); });
  });
}

}  // namespace holap
