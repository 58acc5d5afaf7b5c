#include "read/holapEntryGroups.h"

#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define HOLAP_ENTRY_GROUPS_AVX2 1
#endif

namespace holap {

#ifdef HOLAP_ENTRY_GROUPS_AVX2
namespace {

// A group of eight entries is read as four 16-byte windows, at entries 0,
// 2, 4 and 6, each holding two whole entries and the key of the one after.
// Two windows make one 256-bit vector, one per 128-bit lane; a byte shuffle
// per lane turns a window into 32-bit lanes:
//   cells:  cell a, cell a+1, key a+1, key a+2
//   keys:   -,      -,        key a,   key a+1
// Lanes that a shuffle fills with nothing read as zeros.
template <int kWidth, int kSize>
struct Windows {
  static constexpr int kStride = kWidth + kSize;
  static constexpr bool kFit = kWidth >= 1 && kWidth <= 3 && 2 * kStride + kWidth <= 16;

  using Mask = std::array<char, 32>;
  // Byte `byte` of a 32-bit lane that takes `length` bytes of the window
  // from byte `first` on: that window byte, or nothing past the length.
  static constexpr char pick(int first, int length, int byte) {
    return byte < length ? static_cast<char>(first + byte) : static_cast<char>(0x80);
  }
  static constexpr Mask cells() {
    Mask mask{};
    for (int half = 0; half < 2; half++)
      for (int byte = 0; byte < 4; byte++) {
        mask[16 * half + byte] = pick(kWidth, kSize, byte);
        mask[16 * half + 4 + byte] = pick(kStride + kWidth, kSize, byte);
        mask[16 * half + 8 + byte] = pick(kStride, kWidth, byte);
        mask[16 * half + 12 + byte] = pick(2 * kStride, kWidth, byte);
      }
    return mask;
  }
  static constexpr Mask keys() {
    Mask mask{};
    for (int half = 0; half < 2; half++)
      for (int byte = 0; byte < 4; byte++) {
        mask[16 * half + byte] = pick(0, 0, byte);
        mask[16 * half + 4 + byte] = pick(0, 0, byte);
        mask[16 * half + 8 + byte] = pick(0, kWidth, byte);
        mask[16 * half + 12 + byte] = pick(kStride, kWidth, byte);
      }
    return mask;
  }
};

// The range test of KeyRange::contains on eight keys: all ones in the lanes
// whose keys the range takes.
__attribute__((target("avx2"))) inline __m256i keysInRange(__m256i keys, const KeyRange& range) {
  __m256i inside = _mm256_set1_epi32(-1);
  for (int d = 0; d < range.dimensions; d++) {
    __m256i along = _mm256_srl_epi32(keys, _mm_cvtsi32_si128(range.shift[d]));
    along = _mm256_and_si256(along, _mm256_set1_epi32(static_cast<int32_t>(range.mask[d])));
    along = _mm256_sub_epi32(along, _mm256_set1_epi32(static_cast<int32_t>(range.low[d])));
    // along - low <= span, unsigned
    __m256i within =
        _mm256_cmpeq_epi32(_mm256_min_epu32(along, _mm256_set1_epi32(static_cast<int32_t>(range.span[d]))), along);
    inside = _mm256_and_si256(inside, within);
  }
  return inside;
}

// The sum of the eight lanes, signed or unsigned.
template <bool kSigned>
__attribute__((target("avx2"))) inline int64_t laneSum(__m256i lanes) {
  __m128i low = _mm256_castsi256_si128(lanes), high = _mm256_extracti128_si256(lanes, 1);
  __m256i wide = kSigned ? _mm256_add_epi64(_mm256_cvtepi32_epi64(low), _mm256_cvtepi32_epi64(high))
                         : _mm256_add_epi64(_mm256_cvtepu32_epi64(low), _mm256_cvtepu32_epi64(high));
  __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(pair, _mm_unpackhi_epi64(pair, pair)));
}

// The least (kLeast) or the greatest of the eight lanes.
template <bool kLeast>
__attribute__((target("avx2"))) inline int32_t laneExtreme(__m256i lanes) {
  __m128i half = _mm256_castsi256_si128(lanes);
  __m128i high = _mm256_extracti128_si256(lanes, 1);
  half = kLeast ? _mm_min_epi32(half, high) : _mm_max_epi32(half, high);
  high = _mm_shuffle_epi32(half, 0x4E);
  half = kLeast ? _mm_min_epi32(half, high) : _mm_max_epi32(half, high);
  high = _mm_shuffle_epi32(half, 0xB1);
  half = kLeast ? _mm_min_epi32(half, high) : _mm_max_epi32(half, high);
  return _mm_cvtsi128_si32(half);
}

// The eight entries of a group from `at` on: their cells (the lanes that
// `taken` clears count as zero cells, and so do the cells outside the range)
// into the figures, their keys checked against the keys after them. The
// minimum and the maximum leave zero cells out when kLeaveZerosOut, and
// take them in otherwise (the caller finds out whether there were any).
struct Figures {
  __m256i ascending, zeros, minimum, maximum, low, high;
};

template <int kWidth, int kSize, bool kInRangeOnly, bool kLeaveZerosOut>
__attribute__((target("avx2"), always_inline)) inline void addGroup(const unsigned char* at, __m256i taken,
                                                                    const KeyRange* range, Figures* f) {
  using W = Windows<kWidth, kSize>;
  constexpr int64_t kStride = W::kStride;
  static constexpr typename W::Mask kCells = W::cells(), kKeys = W::keys();
  const __m256i cellMask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCells.data()));
  const __m256i keyMask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeys.data()));
  auto window = [&](const unsigned char* from) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)); };
  __m256i first = _mm256_inserti128_si256(_mm256_castsi128_si256(window(at)), window(at + 2 * kStride), 1);
  __m256i second =
      _mm256_inserti128_si256(_mm256_castsi128_si256(window(at + 4 * kStride)), window(at + 6 * kStride), 1);
  __m256i firstCells = _mm256_shuffle_epi8(first, cellMask);
  __m256i secondCells = _mm256_shuffle_epi8(second, cellMask);
  // Lanes in the order of entries 0 1 4 5 | 2 3 6 7, and the keys of the
  // entries after them.
  __m256i cells = _mm256_and_si256(_mm256_unpacklo_epi64(firstCells, secondCells), taken);
  __m256i nextKeys = _mm256_unpackhi_epi64(firstCells, secondCells);
  __m256i keys = _mm256_unpackhi_epi64(_mm256_shuffle_epi8(first, keyMask), _mm256_shuffle_epi8(second, keyMask));
  // Keys of at most three bytes compare alike signed and unsigned.
  f->ascending = _mm256_and_si256(f->ascending, _mm256_cmpgt_epi32(nextKeys, keys));
  if (kInRangeOnly) cells = _mm256_and_si256(cells, keysInRange(keys, *range));
  __m256i zero = _mm256_cmpeq_epi32(cells, _mm256_setzero_si256());
  f->zeros = _mm256_sub_epi32(f->zeros, zero);
  if (kLeaveZerosOut) {
    // A zero cell reads as the neutral value for the minimum and the maximum.
    const __m256i highest = _mm256_set1_epi32(INT32_MAX);
    f->minimum = _mm256_min_epi32(f->minimum, _mm256_or_si256(cells, _mm256_and_si256(zero, highest)));
    f->maximum = _mm256_max_epi32(f->maximum, _mm256_or_si256(cells, _mm256_andnot_si256(highest, zero)));
  } else {
    f->minimum = _mm256_min_epi32(f->minimum, cells);
    f->maximum = _mm256_max_epi32(f->maximum, cells);
  }
  f->low = _mm256_add_epi32(f->low, _mm256_and_si256(cells, _mm256_set1_epi32(0xFFFF)));
  f->high = _mm256_add_epi32(f->high, _mm256_srai_epi32(cells, 16));
}

// Moves the sums of the lanes into *sum.
__attribute__((target("avx2"))) inline void addSums(Figures* f, int64_t* sum) {
  *sum += laneSum<true>(f->high) * 65536 + laneSum<false>(f->low);
  f->low = f->high = _mm256_setzero_si256();
}

__attribute__((target("avx2"))) inline void startExtremes(Figures* f) {
  f->minimum = _mm256_set1_epi32(INT32_MAX);
  f->maximum = _mm256_set1_epi32(INT32_MIN);
}

// The groups at entries 0, 8, .., 8 x (groups - 1), then, when `last` is
// past the last of them, the group at `last` with the entries that those
// took left out. Sums are kept in 32-bit lanes as the cells' low (unsigned)
// and high (signed) 16 bits, in blocks short enough that neither can
// overflow. A whole chunk's cells are rarely zero: their minimum and maximum
// are taken over every cell, and again without the zeros when some turned up.
template <int kWidth, int kSize, bool kInRangeOnly>
__attribute__((target("avx2"))) void addGroups(const unsigned char* entries, int64_t groups, int64_t last,
                                               const KeyRange* range, EntryGroups* out) {
  constexpr int64_t kStride = Windows<kWidth, kSize>::kStride;
  constexpr int64_t kBlock = 32768;  // groups per block: 65535 x 32768 stays below 2^31
  const __m256i all = _mm256_set1_epi32(-1);
  Figures f;
  f.ascending = all;
  f.zeros = _mm256_setzero_si256();
  startExtremes(&f);
  int64_t sum = 0;
  for (int64_t blockStart = 0; blockStart < groups; blockStart += kBlock) {
    const int64_t blockEnd = groups - blockStart < kBlock ? groups : blockStart + kBlock;
    f.low = f.high = _mm256_setzero_si256();
    const unsigned char* at = entries + blockStart * 8 * kStride;
    const unsigned char* end = entries + blockEnd * 8 * kStride;
    for (; at != end; at += 8 * kStride) addGroup<kWidth, kSize, kInRangeOnly, kInRangeOnly>(at, all, range, &f);
    addSums(&f, &sum);
  }
  if (!kInRangeOnly && !_mm256_testz_si256(f.zeros, f.zeros)) {
    Figures again = f;
    startExtremes(&again);
    for (int64_t g = 0; g < groups; g++)
      addGroup<kWidth, kSize, kInRangeOnly, true>(entries + g * 8 * kStride, all, range, &again);
    f.minimum = again.minimum;
    f.maximum = again.maximum;
  }
  int64_t taken = groups * 8;
  int64_t lanes = groups * 8;  // every lane of every group reads a cell or a zero
  if (last + 8 > taken) {
    const __m256i index = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7),
                                           _mm256_set1_epi32(static_cast<int32_t>(last - taken)));
    addGroup<kWidth, kSize, kInRangeOnly, true>(entries + last * kStride,
                                                _mm256_cmpgt_epi32(index, _mm256_set1_epi32(-1)), range, &f);
    addSums(&f, &sum);
    taken = last + 8;
    lanes += 8;
  }
  out->entries = taken;
  out->ascending = _mm256_movemask_epi8(f.ascending) == -1;
  out->nonZero = lanes - laneSum<false>(f.zeros);
  out->sum = sum;
  out->lowest = laneExtreme<true>(f.minimum);
  out->highest = laneExtreme<false>(f.maximum);
}

template <int kWidth, int kSize>
void addGroupsOf(const unsigned char* entries, int64_t count, const KeyRange* range, EntryGroups* out) {
  if constexpr (Windows<kWidth, kSize>::kFit) {
    // A group at entry g reads up to byte 6 x stride + 16 after the entry,
    // and the key of entry g + 8.
    constexpr int64_t kStride = Windows<kWidth, kSize>::kStride;
    constexpr int64_t kReach = 6 + (16 + kStride - 1) / kStride;  // entries that a group's windows reach into
    const int64_t last = count - (kReach > 9 ? kReach : 9);       // the last entry a group may start at
    if (last < 0) return;
    const int64_t groups = last / 8 + 1;
    if (range)
      addGroups<kWidth, kSize, true>(entries, groups, last, range, out);
    else
      addGroups<kWidth, kSize, false>(entries, groups, last, range, out);
  }
}

template <int kWidth>
void addGroupsOfWidth(const unsigned char* entries, int64_t count, int cellSize, const KeyRange* range,
                      EntryGroups* out) {
  switch (cellSize) {
    case 1:
      return addGroupsOf<kWidth, 1>(entries, count, range, out);
    case 2:
      return addGroupsOf<kWidth, 2>(entries, count, range, out);
    case 3:
      return addGroupsOf<kWidth, 3>(entries, count, range, out);
    case 4:
      return addGroupsOf<kWidth, 4>(entries, count, range, out);
  }
}

bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = hasAvx2();

}  // namespace
#endif

void addEntryGroups(const unsigned char* entries, int64_t count, int keyWidth, int cellSize, const KeyRange* range,
                    EntryGroups* groups) {
  *groups = EntryGroups{};
#ifdef HOLAP_ENTRY_GROUPS_AVX2
  if (!kHasAvx2) return;
  switch (keyWidth) {
    case 1:
      return addGroupsOfWidth<1>(entries, count, cellSize, range, groups);
    case 2:
      return addGroupsOfWidth<2>(entries, count, cellSize, range, groups);
    case 3:
      return addGroupsOfWidth<3>(entries, count, cellSize, range, groups);
  }
#else
  (void)entries, (void)count, (void)keyWidth, (void)cellSize, (void)range;
#endif
}

}  // namespace holap
