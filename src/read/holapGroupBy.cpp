#include "read/holapGroupBy.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "read/boxWalk.h"
#include "read/holapBoxKernels.h"
#include "read/measureQuery.h"

// The run loops are built for the widest vectors that the machine they run
// on offers, chosen when the library is loaded.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define HOLAP_GROUP_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define HOLAP_GROUP_CLONES
#endif

namespace holap {

namespace {

// A worker thread's group arrays cost about this many bytes of stored cells
// to make and merge: a group-by takes no more workers than the box's stored
// bytes pay for.
constexpr int64_t kStoredBytesPerGroup = 16;
constexpr int64_t kGroupsWorthCounting = 4096;

// Lanes of a chunk's cells (GroupPlan::period): at most this many, so that
// they stay in the nearest cache; worth it when a lane takes at least
// kRowsWorthColumns cells of the chunk.
constexpr int64_t kMostLanes = 1024;
constexpr int64_t kRowsWorthColumns = 4;
// A group holding for this many in-chunk offsets is summed at once.
constexpr int64_t kLongRun = 64;

// Sparse entries are summed in runs of a group when a group takes about
// this many consecutive entries.
constexpr int64_t kEntriesPerRun = 8;

// Every cell value is summed as its high (signed) and low (unsigned) 16
// bits in 32-bit lanes, so that the loops vectorise; this many cells at
// most between the lanes' spills into 64 bits.
constexpr int64_t kLaneBlock = 32768;

// A group's count beyond which the sum of its cells (each at most 2^31 from
// zero) might not fit in 64 bits: such group-bys keep 128-bit sums.
constexpr int64_t kCellsForNarrowSums = int64_t{1} << 31;

// One cell of kCell bytes, least significant byte first: 1 to 3 bytes as
// non-negative numbers, 4 bytes as a signed 32-bit number.
template <int kCell>
inline int32_t cellAt(const unsigned char* bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (kCell == 1) return bytes[0];
  if constexpr (kCell == 2) {
    uint16_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
  }
  if constexpr (kCell == 4) {
    int32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
  }
#endif
  return static_cast<int32_t>(boxCellValue(bytes, kCell));
}

// The figures of every group, one array per figure so that a row of cells
// adds into a row of groups in vectors. Least and greatest hold every cell
// value (1 to 3 bytes are below 2^24); a group without cells keeps the
// neutral INT32_MAX and INT32_MIN, told apart by its zero count.
template <typename Sum>
struct GroupArrays {
  std::vector<int64_t> count;
  std::vector<Sum> sum;
  std::vector<int32_t> lowest, highest;
  // The groups touched lie in touchedLow .. touchedEnd - 1.
  int64_t touchedLow = INT64_MAX;
  int64_t touchedEnd = 0;

  bool made() const { return !count.empty(); }
  void make(int64_t groups) {
    const size_t size = static_cast<size_t>(groups);
    count.assign(size, 0);
    sum.assign(size, 0);
    lowest.assign(size, INT32_MAX);
    highest.assign(size, INT32_MIN);
  }
  void touch(int64_t first, int64_t end) {
    touchedLow = std::min(touchedLow, first);
    touchedEnd = std::max(touchedEnd, end);
  }
  void addOne(int64_t group, int32_t value) {
    if (value == 0) return;
    const size_t g = static_cast<size_t>(group);
    count[g]++;
    sum[g] += value;
    lowest[g] = std::min(lowest[g], value);
    highest[g] = std::max(highest[g], value);
  }
  void merge(const GroupArrays& other) {
    for (int64_t g = other.touchedLow; g < other.touchedEnd; g++) {
      const size_t i = static_cast<size_t>(g);
      count[i] += other.count[i];
      sum[i] += other.sum[i];
      lowest[i] = std::min(lowest[i], other.lowest[i]);
      highest[i] = std::max(highest[i], other.highest[i]);
    }
    touch(other.touchedLow, other.touchedEnd);
  }
};

// How the cells of a chunk fall into groups, the same for every chunk of the
// box. The groups are numbered here in an order of the grouped dimensions
// of its own (the "inner" order): those whose chunk extent is 1 first, then
// the rest in ascending dimension, so that when the fastest-varying
// dimension of a chunk is grouped, its consecutive cells fall into
// consecutive groups. The answer is reordered to the caller's order at the
// end.
struct GroupPlan {
  int64_t groups = 1;
  int count = 0;                        // grouped dimensions
  int dimensions[MAX_DIMENSIONS] = {};  // in the inner order
  int64_t strides[MAX_DIMENSIONS] = {};
  // The grouped dimensions whose chunk extent is above 1 (positions in the
  // inner order), and their in-chunk positions; the fastest-varying one
  // left out when rows go into rows of groups.
  int varying = 0;
  int varyingAt[MAX_DIMENSIONS] = {};
  Axis axes[MAX_DIMENSIONS];
  // Whether the fastest-varying dimension of a chunk is grouped, and its
  // chunk extent (its cells are consecutive in-chunk offsets).
  bool rowsOfGroups = false;
  Axis rowAxis;
  int64_t rowLength = 1;
  // Otherwise: aligned stretches of this many in-chunk offsets share a group.
  int64_t span = 1;
  bool spanIsPower = false;
  // When rows go into rows of groups: aligned stretches of this many
  // in-chunk offsets (whole rows) go into the same row of groups.
  int64_t stretch = 1;
  // One past the greatest group of a chunk, counted from its first group.
  int64_t reach = 1;
  // A sparse key's group, for keys: every grouped dimension whose extent is
  // above 1, and whether each one's position is (key >> shift) & mask
  // (extents and strides that are powers of two).
  int keyAxes = 0;
  bool keyShifts = true;
  int keyShift[MAX_DIMENSIONS] = {};
  int64_t keyMask[MAX_DIMENSIONS] = {};
  int64_t keyStride[MAX_DIMENSIONS] = {};
  // When not 0: the dense cells of a chunk are first added into lanes, the
  // in-chunk offset modulo this period (past the slowest grouped dimension,
  // the group of an offset is that of its lane), and the lanes go into
  // their groups once the chunk is done. For groupings whose runs of a
  // group, or rows of groups, are short, but repeat down the chunk.
  int64_t period = 0;
};

GroupPlan planGroups(const CubeGrid& grid, const int32_t* low, const int32_t* high, int count,
                     const int32_t* dimensions) {
  GroupPlan plan;
  plan.count = count;
  int fastest = -1;
  for (int d = 0; d < grid.numDimensions; d++)
    if (grid.chunkSizes[d] > 1) fastest = d;
  std::vector<int> inner(dimensions, dimensions + count);
  std::stable_sort(inner.begin(), inner.end(), [&](int a, int b) {
    const bool aFlat = grid.chunkSizes[a] == 1, bFlat = grid.chunkSizes[b] == 1;
    if (aFlat != bFlat) return aFlat;
    return a < b;
  });
  for (int k = count - 1; k >= 0; k--) {
    plan.dimensions[k] = inner[static_cast<size_t>(k)];
    plan.strides[k] = plan.groups;
    plan.groups *= high[inner[static_cast<size_t>(k)]] - low[inner[static_cast<size_t>(k)]] + 1;
  }
  int lastVarying = -1;
  for (int k = 0; k < count; k++) {
    const int d = plan.dimensions[k];
    if (grid.chunkSizes[d] == 1) continue;
    lastVarying = d;
    if (d == fastest) {
      plan.rowsOfGroups = true;
      plan.rowAxis = Axis(grid, d);
      plan.rowLength = grid.chunkSizes[d];
      continue;
    }
    plan.varyingAt[plan.varying] = k;
    plan.axes[plan.varying] = Axis(grid, d);
    plan.varying++;
  }
  plan.span = lastVarying < 0 ? grid.cellsPerChunk : grid.offsetStride[lastVarying];
  plan.spanIsPower = (plan.span & (plan.span - 1)) == 0;
  plan.stretch =
      plan.varying == 0 ? grid.cellsPerChunk : grid.offsetStride[plan.dimensions[plan.varyingAt[plan.varying - 1]]];
  const bool shortRuns = plan.rowsOfGroups ? plan.stretch / plan.rowLength < kRowsWorthColumns : plan.span < kLongRun;
  for (int k = 0; k < count && shortRuns; k++) {
    const int d = plan.dimensions[k];
    if (grid.chunkSizes[d] == 1) continue;
    const int64_t period = grid.offsetStride[d] * grid.chunkSizes[d];
    const int64_t repeats = grid.cellsPerChunk / period;
    if (period <= kMostLanes && repeats >= kRowsWorthColumns && repeats <= kLaneBlock) plan.period = period;
    break;
  }
  for (int k = 0; k < count; k++) {
    const int d = plan.dimensions[k];
    plan.reach += (grid.chunkSizes[d] - 1) * plan.strides[k];
    if (grid.chunkSizes[d] == 1) continue;
    const int64_t stride = grid.offsetStride[d], extent = grid.chunkSizes[d];
    const int a = plan.keyAxes++;
    plan.keyShifts &= (stride & (stride - 1)) == 0 && (extent & (extent - 1)) == 0;
    plan.keyShift[a] = __builtin_ctzll(static_cast<uint64_t>(stride));
    plan.keyMask[a] = extent - 1;
    plan.keyStride[a] = plan.strides[k];
  }
  return plan;
}

// The neutral value for the least (all ones `zero`: a zero cell) or the cell.
inline int32_t forLeast(int32_t value, int32_t zero) { return value | (zero & INT32_MAX); }
inline int32_t forGreatest(int32_t value, int32_t zero) { return value | (zero & INT32_MIN); }

// The figures of `count` cells, one after another: their number of non-zero
// cells, sum, least and greatest (of the non-zero ones), in one loop free of
// branches.
template <int kCell>
inline __attribute__((always_inline)) void reduceRun(const unsigned char* cells, int64_t count, int64_t* nonZero,
                                                     int64_t* sum, int32_t* lowest, int32_t* highest) {
  int64_t total = 0, zeros = 0;
  int32_t least = INT32_MAX, greatest = INT32_MIN;
  for (int64_t start = 0; start < count; start += kLaneBlock) {
    const int64_t end = std::min(count, start + kLaneBlock);
    uint32_t low = 0, zero = 0;
    int32_t high = 0;
    for (int64_t i = start; i < end; i++) {
      const int32_t value = cellAt<kCell>(cells + i * kCell);
      low += static_cast<uint32_t>(value) & 0xFFFF;
      high += value >> 16;
      const int32_t isZero = -static_cast<int32_t>(value == 0);
      zero -= static_cast<uint32_t>(isZero);
      least = std::min(least, forLeast(value, isZero));
      greatest = std::max(greatest, forGreatest(value, isZero));
    }
    total += static_cast<int64_t>(high) * 65536 + static_cast<int64_t>(low);
    zeros += zero;
  }
  *nonZero = count - zeros;
  *sum = total;
  *lowest = least;
  *highest = greatest;
}

// Adds `count` cells, one after another, each into its own group from the
// arrays' group `first` on.
template <int kCell, typename Sum>
inline __attribute__((always_inline)) void addRow(const unsigned char* cells, int64_t count, int64_t* __restrict counts,
                                                  Sum* __restrict sums, int32_t* __restrict lowest,
                                                  int32_t* __restrict highest) {
  for (int64_t i = 0; i < count; i++) {
    const int32_t value = cellAt<kCell>(cells + i * kCell);
    counts[i] += value != 0;
    sums[i] += value;
    lowest[i] = std::min(lowest[i], value == 0 ? INT32_MAX : value);
    highest[i] = std::max(highest[i], value == 0 ? INT32_MIN : value);
  }
}

// Adds `rows` whole rows of `length` cells, one after another, into the
// same row of groups from the arrays' group `first` on: column by column
// in blocks of kLanes held in registers over every row, each group's
// figures written once.
template <int kCell, typename Sum>
inline __attribute__((always_inline)) void addColumns(const unsigned char* cells, int64_t rows, int64_t length,
                                                      int64_t* __restrict counts, Sum* __restrict sums,
                                                      int32_t* __restrict lowest, int32_t* __restrict highest) {
  constexpr int64_t kLanes = 8;
  typedef int32_t Lanes __attribute__((vector_size(kLanes * sizeof(int32_t))));
  typedef uint32_t UnsignedLanes __attribute__((vector_size(kLanes * sizeof(uint32_t))));
  const int64_t rowBytes = length * kCell;
  int64_t column = 0;
  for (; column + kLanes <= length; column += kLanes) {
    int64_t total[kLanes] = {};
    int64_t zeros[kLanes] = {};
    Lanes least = Lanes{} + INT32_MAX, greatest = Lanes{} + INT32_MIN;
    for (int64_t start = 0; start < rows; start += kLaneBlock) {
      const int64_t end = std::min(rows, start + kLaneBlock);
      UnsignedLanes low = {}, zero = {};
      Lanes high = {};
      const unsigned char* row = cells + start * rowBytes + column * kCell;
      for (int64_t r = start; r < end; r++, row += rowBytes) {
        Lanes value;
        if constexpr (kCell == 4) {
          memcpy(&value, row, sizeof value);
        } else {
          for (int64_t l = 0; l < kLanes; l++) value[l] = cellAt<kCell>(row + l * kCell);
        }
        low += reinterpret_cast<UnsignedLanes>(value) & 0xFFFF;
        high += value >> 16;
        const Lanes isZero = value == 0;
        zero -= reinterpret_cast<UnsignedLanes>(isZero);
        const Lanes forLow = value | (isZero & INT32_MAX), forHigh = value | (isZero & INT32_MIN);
        least = forLow < least ? forLow : least;
        greatest = forHigh > greatest ? forHigh : greatest;
      }
      for (int64_t l = 0; l < kLanes; l++) {
        total[l] += static_cast<int64_t>(high[l]) * 65536 + static_cast<int64_t>(low[l]);
        zeros[l] += zero[l];
      }
    }
    for (int64_t l = 0; l < kLanes; l++) {
      counts[column + l] += rows - zeros[l];
      sums[column + l] += total[l];
      lowest[column + l] = std::min(lowest[column + l], least[l]);
      highest[column + l] = std::max(highest[column + l], greatest[l]);
    }
  }
  if (column < length)
    for (int64_t r = 0; r < rows; r++)
      addRow<kCell, Sum>(cells + r * rowBytes + column * kCell, length - column, counts + column, sums + column,
                         lowest + column, highest + column);
}

// Where the cells of one chunk go: the group of its first cell (along each
// grouped dimension, the chunk's first coordinate less the box's low one).
struct ChunkGroups {
  const GroupPlan* plan;
  int64_t base;
  // The group of in-chunk offset `offset`, but for the fastest-varying
  // dimension when rows go into rows of groups.
  int64_t groupOf(int64_t offset) const {
    int64_t group = base;
    for (int v = 0; v < plan->varying; v++) group += plan->axes[v](offset) * plan->strides[plan->varyingAt[v]];
    return group;
  }
};

// A dense run of a chunk added into the groups: row by row into rows of
// groups, or stretch by stretch of a group each.
template <int kCell, typename Sum>
inline __attribute__((always_inline)) void addDenseRunOf(const ChunkGroups& where, int64_t first,
                                                         const unsigned char* cells, int64_t count,
                                                         GroupArrays<Sum>* arrays) {
  const GroupPlan& plan = *where.plan;
  if (plan.rowsOfGroups) {
    while (count > 0) {
      const int64_t along = plan.rowAxis(first);
      // Whole rows up to the end of the stretch that shares their row of
      // groups, at once.
      const int64_t rows = along == 0 ? std::min(count, plan.stretch - first % plan.stretch) / plan.rowLength : 0;
      if (rows > 1) {
        const size_t g = static_cast<size_t>(where.groupOf(first));
        addColumns<kCell, Sum>(cells, rows, plan.rowLength, &arrays->count[g], &arrays->sum[g], &arrays->lowest[g],
                               &arrays->highest[g]);
        first += rows * plan.rowLength;
        cells += rows * plan.rowLength * kCell;
        count -= rows * plan.rowLength;
        continue;
      }
      const int64_t piece = std::min(count, plan.rowLength - along);
      const int64_t group = where.groupOf(first) + along;
      const size_t g = static_cast<size_t>(group);
      addRow<kCell, Sum>(cells, piece, &arrays->count[g], &arrays->sum[g], &arrays->lowest[g], &arrays->highest[g]);
      first += piece;
      cells += piece * kCell;
      count -= piece;
    }
    return;
  }
  while (count > 0) {
    const int64_t into = plan.spanIsPower ? first & (plan.span - 1) : first % plan.span;
    const int64_t piece = std::min(count, plan.span - into);
    int64_t nonZero, sum;
    int32_t least, greatest;
    reduceRun<kCell>(cells, piece, &nonZero, &sum, &least, &greatest);
    if (nonZero > 0) {
      const int64_t group = where.groupOf(first);
      const size_t g = static_cast<size_t>(group);
      arrays->count[g] += nonZero;
      arrays->sum[g] += sum;
      arrays->lowest[g] = std::min(arrays->lowest[g], least);
      arrays->highest[g] = std::max(arrays->highest[g], greatest);
    }
    first += piece;
    cells += piece * kCell;
    count -= piece;
  }
}

// One function per cell size and sum width, each built per target.
#define HOLAP_GROUP_RUN(kCell, Sum, name)                                                                          \
  HOLAP_GROUP_CLONES void name(const ChunkGroups& where, int64_t first, const unsigned char* cells, int64_t count, \
                               GroupArrays<Sum>* arrays) {                                                         \
    addDenseRunOf<kCell, Sum>(where, first, cells, count, arrays);                                                 \
  }
HOLAP_GROUP_RUN(1, int64_t, addDenseRun1)
HOLAP_GROUP_RUN(2, int64_t, addDenseRun2)
HOLAP_GROUP_RUN(3, int64_t, addDenseRun3)
HOLAP_GROUP_RUN(4, int64_t, addDenseRun4)
HOLAP_GROUP_RUN(1, __int128, addWideDenseRun1)
HOLAP_GROUP_RUN(2, __int128, addWideDenseRun2)
HOLAP_GROUP_RUN(3, __int128, addWideDenseRun3)
HOLAP_GROUP_RUN(4, __int128, addWideDenseRun4)
#undef HOLAP_GROUP_RUN

template <int kCell, typename Sum>
void addDenseRun(const ChunkGroups& where, int64_t first, const unsigned char* cells, int64_t count,
                 GroupArrays<Sum>* arrays) {
  if constexpr (sizeof(Sum) == sizeof(int64_t)) {
    if constexpr (kCell == 1) addDenseRun1(where, first, cells, count, arrays);
    if constexpr (kCell == 2) addDenseRun2(where, first, cells, count, arrays);
    if constexpr (kCell == 3) addDenseRun3(where, first, cells, count, arrays);
    if constexpr (kCell == 4) addDenseRun4(where, first, cells, count, arrays);
  } else {
    if constexpr (kCell == 1) addWideDenseRun1(where, first, cells, count, arrays);
    if constexpr (kCell == 2) addWideDenseRun2(where, first, cells, count, arrays);
    if constexpr (kCell == 3) addWideDenseRun3(where, first, cells, count, arrays);
    if constexpr (kCell == 4) addWideDenseRun4(where, first, cells, count, arrays);
  }
}

// A chunk's dense cells by lane (GroupPlan::period), in 32-bit figures: a
// lane takes at most kLaneBlock cells of a chunk.
struct ChunkLanes {
  std::vector<uint32_t> low, nonZero;
  std::vector<int32_t> high, lowest, highest;
  bool used = false;

  void make(int64_t period) {
    const size_t size = static_cast<size_t>(period);
    low.assign(size, 0);
    nonZero.assign(size, 0);
    high.assign(size, 0);
    lowest.assign(size, INT32_MAX);
    highest.assign(size, INT32_MIN);
  }
};

// Adds `count` cells, one after another, into the lanes from `lane` on:
// eight at a time in vectors, the rest one by one.
template <int kCell>
inline __attribute__((always_inline)) void addLanesOf(const unsigned char* cells, int64_t count, uint32_t* low,
                                                      uint32_t* nonZero, int32_t* high, int32_t* lowest,
                                                      int32_t* highest) {
  constexpr int64_t kLanes = 8;
  typedef int32_t Lanes __attribute__((vector_size(kLanes * sizeof(int32_t))));
  int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    Lanes value;
    if constexpr (kCell == 4) {
      memcpy(&value, cells + i * kCell, sizeof value);
    } else {
      for (int64_t l = 0; l < kLanes; l++) value[l] = cellAt<kCell>(cells + (i + l) * kCell);
    }
    Lanes lows, zeros, highs, least, greatest;
    memcpy(&lows, low + i, sizeof lows);
    memcpy(&zeros, nonZero + i, sizeof zeros);
    memcpy(&highs, high + i, sizeof highs);
    memcpy(&least, lowest + i, sizeof least);
    memcpy(&greatest, highest + i, sizeof greatest);
    const Lanes isZero = value == 0;
    lows += value & 0xFFFF;  // the low 16 bits, below 2^16: no sign to lose
    highs += value >> 16;
    zeros += 1 + isZero;
    const Lanes forLow = value | (isZero & INT32_MAX), forHigh = value | (isZero & INT32_MIN);
    least = forLow < least ? forLow : least;
    greatest = forHigh > greatest ? forHigh : greatest;
    memcpy(low + i, &lows, sizeof lows);
    memcpy(nonZero + i, &zeros, sizeof zeros);
    memcpy(high + i, &highs, sizeof highs);
    memcpy(lowest + i, &least, sizeof least);
    memcpy(highest + i, &greatest, sizeof greatest);
  }
  for (; i < count; i++) {
    const int32_t value = cellAt<kCell>(cells + i * kCell);
    low[i] += static_cast<uint32_t>(value) & 0xFFFF;
    high[i] += value >> 16;
    const int32_t isZero = -static_cast<int32_t>(value == 0);
    nonZero[i] += static_cast<uint32_t>(1 + isZero);
    lowest[i] = std::min(lowest[i], forLeast(value, isZero));
    highest[i] = std::max(highest[i], forGreatest(value, isZero));
  }
}

#define HOLAP_LANES_RUN(kCell, name)                                                                              \
  HOLAP_GROUP_CLONES void name(int64_t first, const unsigned char* cells, int64_t count, int64_t period,          \
                               ChunkLanes* lanes) {                                                               \
    while (count > 0) {                                                                                           \
      const int64_t lane = first % period;                                                                        \
      const int64_t piece = std::min(count, period - lane);                                                       \
      const size_t at = static_cast<size_t>(lane);                                                                \
      addLanesOf<kCell>(cells, piece, &lanes->low[at], &lanes->nonZero[at], &lanes->high[at], &lanes->lowest[at], \
                        &lanes->highest[at]);                                                                     \
      first += piece;                                                                                             \
      cells += piece * kCell;                                                                                     \
      count -= piece;                                                                                             \
    }                                                                                                             \
  }
HOLAP_LANES_RUN(1, addLanes1)
HOLAP_LANES_RUN(2, addLanes2)
HOLAP_LANES_RUN(3, addLanes3)
HOLAP_LANES_RUN(4, addLanes4)
#undef HOLAP_LANES_RUN

template <int kCell>
void addLanes(int64_t first, const unsigned char* cells, int64_t count, int64_t period, ChunkLanes* lanes) {
  if constexpr (kCell == 1) addLanes1(first, cells, count, period, lanes);
  if constexpr (kCell == 2) addLanes2(first, cells, count, period, lanes);
  if constexpr (kCell == 3) addLanes3(first, cells, count, period, lanes);
  if constexpr (kCell == 4) addLanes4(first, cells, count, period, lanes);
}

// The sink of the box walk: every cell handed over goes to its group.
template <int kCell, typename Sum>
class GroupSink : public CellRuns {
 public:
  GroupSink(const CubeGrid& grid, const int32_t* low, const GroupPlan& plan)
      : grid_(&grid), low_(low), plan_(&plan), where_{&plan, 0} {}
  // The chunk's groups lie from its base on, within its reach: they are
  // marked touched here, not cell by cell.
  void startChunk(const int32_t* first) {
    if (!arrays.made()) arrays.make(plan_->groups);
    finish();
    where_.base = 0;
    for (int k = 0; k < plan_->count; k++) {
      const int d = plan_->dimensions[k];
      where_.base += (first[d] - low_[d]) * plan_->strides[k];
    }
    arrays.touch(std::max<int64_t>(0, where_.base), std::min(plan_->groups, where_.base + plan_->reach));
  }
  bool stopped() const { return false; }
  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    if (plan_->period == 0) {
      addDenseRun<kCell, Sum>(where_, first, cells, count, &arrays);
      return true;
    }
    if (lanes_.low.empty()) lanes_.make(plan_->period);
    lanes_.used = true;
    addLanes<kCell>(first, cells, count, plan_->period, &lanes_);
    return true;
  }
  // The chunk's lanes into their groups (a lane that took no non-zero cell
  // may lie outside the box, and is left alone), and emptied.
  void finish() {
    if (!lanes_.used) return;
    lanes_.used = false;
    if (where_.base >= 0 && where_.base + plan_->reach <= plan_->groups) {
      foldLanes();
      return;
    }
    for (int64_t lane = 0; lane < plan_->period; lane++) {
      const size_t at = static_cast<size_t>(lane);
      if (lanes_.nonZero[at] == 0) continue;
      const size_t g = static_cast<size_t>(groupOf(lane));
      arrays.count[g] += lanes_.nonZero[at];
      arrays.sum[g] += static_cast<int64_t>(lanes_.high[at]) * 65536 + static_cast<int64_t>(lanes_.low[at]);
      arrays.lowest[g] = std::min(arrays.lowest[g], lanes_.lowest[at]);
      arrays.highest[g] = std::max(arrays.highest[g], lanes_.highest[at]);
    }
    lanes_.make(plan_->period);
  }
  // A mixed chunk's core comes by rows through the dense runs, and its
  // entries (those a point query reads) through entries().
  static constexpr bool kTakesCore = true;
  static constexpr bool kTakesCoreAt = true;
  void startCore(const int32_t* presentAt, const int32_t* valueCounts) {
    presentAt_ = presentAt;
    valueCounts_ = valueCounts;
    // The dimensions from wholeFrom_ on hold every value: a block of the
    // core along them is a block of the chunk's dense array.
    wholeFrom_ = grid_->numDimensions;
    while (wholeFrom_ > 0 && valueCounts[wholeFrom_ - 1] == grid_->chunkSizes[wholeFrom_ - 1]) wholeFrom_--;
    block_ = wholeFrom_ == 0 ? grid_->cellsPerChunk : grid_->offsetStride[wholeFrom_ - 1];
  }
  // The core's cells from core position `index` on. Where the last
  // dimensions hold every value, each block of the core along them is a
  // dense run of the chunk (a core with every value present is the chunk's
  // dense array); otherwise each row along the last dimension is a run of
  // the present values of that row.
  void coreCellsAt(int64_t index, const unsigned char* cells, int64_t count) {
    const CubeGrid& grid = *grid_;
    const int n = grid.numDimensions;
    if (wholeFrom_ < n) {
      while (count > 0) {
        int64_t block = index / block_;
        const int64_t inner = index - block * block_;
        const int64_t piece = std::min(count, block_ - inner);
        int64_t offset = inner;
        for (int d = wholeFrom_ - 1; d >= 0; d--) {
          const int64_t values = valueCounts_[d];
          offset += presentAt_[grid.bitmapRunStart[d] + block % values] * grid.offsetStride[d];
          block /= values;
        }
        denseRun(offset, cells, piece);
        index += piece;
        cells += piece * kCell;
        count -= piece;
      }
      return;
    }
    const int64_t rowValues = valueCounts_[n - 1];
    const int32_t* lastValues = presentAt_ + grid.bitmapRunStart[n - 1];
    while (count > 0) {
      int64_t row = index / rowValues;
      const int64_t position = index - row * rowValues;
      const int64_t piece = std::min(count, rowValues - position);
      int64_t offset = 0;  // of the row's cell at value 0 of the last dimension
      for (int d = n - 2; d >= 0; d--) {
        const int64_t values = valueCounts_[d];
        offset += presentAt_[grid.bitmapRunStart[d] + row % values] * grid.offsetStride[d];
        row /= values;
      }
      addCoreRow(offset, lastValues + position, cells, piece);
      index += piece;
      cells += piece * kCell;
      count -= piece;
    }
  }
  bool sparseCell(int64_t offset, const unsigned char* cell) override {
    arrays.addOne(groupOf(offset), cellAt<kCell>(cell));
    return true;
  }
  static constexpr bool kTakesEntryRuns = true;
  void entries(const unsigned char* entries, int64_t count) {
    switch (grid_->keyWidth) {
      case 0:
        return addEntries<0>(entries, count);
      case 1:
        return addEntries<1>(entries, count);
      case 2:
        return addEntries<2>(entries, count);
      case 3:
        return addEntries<3>(entries, count);
      default:
        return addEntries<4>(entries, count);
    }
  }
  // Its groups cannot be taken back: the keys are checked before it is given any.
  static constexpr bool kTakesKeyRanges = false;
  static constexpr bool kTakesBack = false;
  int mark() const { return 0; }
  void takeBack(int) {}
  bool checkedEntries(const unsigned char*, int64_t, int64_t*, const KeyRange*) { return true; }

  GroupArrays<Sum> arrays;

 private:
  int64_t groupOf(int64_t offset) const {
    int64_t group = where_.groupOf(offset);
    return plan_->rowsOfGroups ? group + plan_->rowAxis(offset) : group;
  }

  // `count` cells of a row of the core, at the last dimension's values
  // values[0 .. count - 1] (ascending) from in-chunk offset `offset` on.
  // When the last dimension is not grouped, the row is one group's, summed
  // at once; when it is, present values that follow one another go into a
  // row of groups, and others each into its group.
  void addCoreRow(int64_t offset, const int32_t* values, const unsigned char* cells, int64_t count) {
    const CubeGrid& grid = *grid_;
    const int last = grid.numDimensions - 1;
    const int64_t stride = grid.offsetStride[last];
    const bool grouped = plan_->rowsOfGroups && grid.chunkSizes[last] > 1;
    if (!grouped) {
      if (grid.chunkSizes[last] == 1) {
        arrays.addOne(groupOf(offset), cellAt<kCell>(cells));  // a row of one cell
        return;
      }
      addDenseRun<kCell, Sum>(where_, offset, cells, count, &arrays);
      return;
    }
    if (values[count - 1] - values[0] == count - 1) {
      addDenseRun<kCell, Sum>(where_, offset + values[0] * stride, cells, count, &arrays);
      return;
    }
    const int64_t base = where_.groupOf(offset);
    for (int64_t i = 0; i < count; i++) arrays.addOne(base + values[i], cellAt<kCell>(cells + i * kCell));
  }

  // The lanes of a chunk whose every group lies in the box into their
  // groups as the dense runs go: a row of lanes into a row of groups, or
  // each stretch of lanes of a group summed at once. A lane that took no
  // cell holds the neutral figures.
  void foldLanes() {
    const GroupPlan& plan = *plan_;
    const int64_t period = plan.period;
    const uint32_t* low = lanes_.low.data();
    const uint32_t* nonZero = lanes_.nonZero.data();
    const int32_t* high = lanes_.high.data();
    const int32_t* least = lanes_.lowest.data();
    const int32_t* greatest = lanes_.highest.data();
    int64_t* counts = arrays.count.data();
    Sum* sums = arrays.sum.data();
    int32_t* lowest = arrays.lowest.data();
    int32_t* highest = arrays.highest.data();
    const int64_t piece = plan.rowsOfGroups ? plan.rowLength : plan.span;
    for (int64_t at = 0; at < period; at += piece) {
      const int64_t group = where_.groupOf(at);
      if (plan.rowsOfGroups) {
        for (int64_t i = 0; i < piece; i++) {
          counts[group + i] += nonZero[at + i];
          sums[group + i] += static_cast<int64_t>(high[at + i]) * 65536 + static_cast<int64_t>(low[at + i]);
          lowest[group + i] = std::min(lowest[group + i], least[at + i]);
          highest[group + i] = std::max(highest[group + i], greatest[at + i]);
        }
        continue;
      }
      int64_t cells = 0, total = 0;
      int32_t smallest = INT32_MAX, largest = INT32_MIN;
      for (int64_t i = at; i < at + piece; i++) {
        cells += nonZero[i];
        total += static_cast<int64_t>(high[i]) * 65536 + static_cast<int64_t>(low[i]);
        smallest = std::min(smallest, least[i]);
        largest = std::max(largest, greatest[i]);
      }
      counts[group] += cells;
      sums[group] += total;
      lowest[group] = std::min(lowest[group], smallest);
      highest[group] = std::max(highest[group], largest);
    }
    lanes_.make(period);
  }

  // Each entry's group from its key through every grouped dimension whose
  // extent is above 1, the plan's axes held in locals over the loop.
  template <int kWidth>
  void addEntries(const unsigned char* entries, int64_t count) {
    const GroupPlan& plan = *plan_;
    if (plan.keyShifts && plan.keyAxes == 1) return addShiftedEntries<kWidth, 1>(entries, count);
    if (plan.keyShifts && plan.keyAxes == 2) return addShiftedEntries<kWidth, 2>(entries, count);
    if (plan.keyShifts && plan.keyAxes == 3) return addShiftedEntries<kWidth, 3>(entries, count);
    addEntriesThroughAxes<kWidth>(entries, count);
  }

  // Whether consecutive entries mostly share their group: the group holds
  // for a span of offsets that takes kEntriesPerRun of them or more, at the
  // density of these entries.
  bool entriesComeInRuns(int64_t count) const {
    return !plan_->rowsOfGroups && count * plan_->span >= kEntriesPerRun * grid_->cellsPerChunk;
  }

  // Runs of entries of one group, summed in registers: adding each into
  // the arrays would wait on the entry before.
  template <int kWidth, typename GroupOfKey>
  void addEntryRuns(const unsigned char* entries, int64_t count, GroupOfKey&& groupOfKey) {
    constexpr int64_t kStride = kWidth + kCell;
    int64_t* counts = arrays.count.data();
    Sum* sums = arrays.sum.data();
    int32_t* lowest = arrays.lowest.data();
    int32_t* highest = arrays.highest.data();
    int64_t group = -1, nonZero = 0;
    Sum total = 0;
    int32_t least = INT32_MAX, greatest = INT32_MIN;
    auto flush = [&] {
      if (nonZero == 0) return;
      counts[group] += nonZero;
      sums[group] += total;
      lowest[group] = std::min(lowest[group], least);
      highest[group] = std::max(highest[group], greatest);
    };
    for (int64_t i = 0; i < count; i++) {
      const unsigned char* entry = entries + i * kStride;
      const int32_t value = cellAt<kCell>(entry + kWidth);
      const int64_t at = groupOfKey(decodeKey(entry, kWidth));
      if (at != group) {
        flush();
        group = at;
        nonZero = 0;
        total = 0;
        least = INT32_MAX;
        greatest = INT32_MIN;
      }
      const int32_t isZero = -static_cast<int32_t>(value == 0);
      nonZero += 1 + isZero;
      total += value;
      least = std::min(least, forLeast(value, isZero));
      greatest = std::max(greatest, forGreatest(value, isZero));
    }
    flush();
  }

  // The common case: one to three grouped dimensions whose positions are
  // shifts and masks of the key.
  template <int kWidth, int kAxes>
  void addShiftedEntries(const unsigned char* entries, int64_t count) {
    constexpr int64_t kStride = kWidth + kCell;
    const GroupPlan& plan = *plan_;
    int shift[kAxes];
    int64_t mask[kAxes], stride[kAxes];
    for (int a = 0; a < kAxes; a++) {
      shift[a] = plan.keyShift[a];
      mask[a] = plan.keyMask[a];
      stride[a] = plan.keyStride[a];
    }
    const int64_t base = where_.base;
    if (entriesComeInRuns(count))
      return addEntryRuns<kWidth>(entries, count, [&](int64_t key) {
        int64_t group = base;
        for (int a = 0; a < kAxes; a++) group += ((key >> shift[a]) & mask[a]) * stride[a];
        return group;
      });
    int64_t* __restrict counts = arrays.count.data();
    Sum* __restrict sums = arrays.sum.data();
    int32_t* __restrict lowest = arrays.lowest.data();
    int32_t* __restrict highest = arrays.highest.data();
    for (int64_t i = 0; i < count; i++) {
      const unsigned char* entry = entries + i * kStride;
      const int32_t value = cellAt<kCell>(entry + kWidth);
      const int64_t key = decodeKey(entry, kWidth);
      int64_t group = base;
      for (int a = 0; a < kAxes; a++) group += ((key >> shift[a]) & mask[a]) * stride[a];
      const int32_t isZero = -static_cast<int32_t>(value == 0);
      counts[group] += 1 + isZero;
      sums[group] += value;
      lowest[group] = std::min(lowest[group], forLeast(value, isZero));
      highest[group] = std::max(highest[group], forGreatest(value, isZero));
    }
  }

  template <int kWidth>
  void addEntriesThroughAxes(const unsigned char* entries, int64_t count) {
    constexpr int64_t kStride = kWidth + kCell;
    const GroupPlan& plan = *plan_;
    int axesCount = 0;
    Axis axes[MAX_DIMENSIONS + 1];
    int64_t strides[MAX_DIMENSIONS + 1];
    for (int v = 0; v < plan.varying; v++, axesCount++) {
      axes[axesCount] = plan.axes[v];
      strides[axesCount] = plan.strides[plan.varyingAt[v]];
    }
    if (plan.rowsOfGroups) {
      axes[axesCount] = plan.rowAxis;
      strides[axesCount++] = 1;
    }
    const int64_t base = where_.base;
    int64_t* counts = arrays.count.data();
    Sum* sums = arrays.sum.data();
    int32_t* lowest = arrays.lowest.data();
    int32_t* highest = arrays.highest.data();
    auto groupOfKey = [&](int64_t key) {
      int64_t group = base;
      for (int a = 0; a < axesCount; a++) group += axes[a](key) * strides[a];
      return group;
    };
    if (!entriesComeInRuns(count)) {
      // Consecutive entries mostly fall into different groups.
      for (int64_t i = 0; i < count; i++) {
        const unsigned char* entry = entries + i * kStride;
        const int32_t value = cellAt<kCell>(entry + kWidth);
        if (value == 0) continue;
        const int64_t group = groupOfKey(decodeKey(entry, kWidth));
        counts[group]++;
        sums[group] += value;
        lowest[group] = std::min(lowest[group], value);
        highest[group] = std::max(highest[group], value);
      }
      return;
    }
    addEntryRuns<kWidth>(entries, count, groupOfKey);
  }

  const CubeGrid* grid_;
  const int32_t* low_;
  const GroupPlan* plan_;
  ChunkGroups where_;
  ChunkLanes lanes_;
  // The present values of the mixed chunk whose core is being taken.
  const int32_t* presentAt_ = nullptr;
  const int32_t* valueCounts_ = nullptr;
  int wholeFrom_ = 0;
  int64_t block_ = 0;
};

// The stored bytes of the box's chunks (rows of chunks sought as the walk
// seeks them), or -1 when the entries cannot be followed in chunk order.
int64_t storedBytesOf(const HolapCube* cube, const BoxChunks& chunks) {
  StoredChunks stored(cube, chunks.firstChunk(), chunks.lastChunk());
  if (!stored.status().ok()) return -1;
  int64_t bytes = 0;
  ChunkLocation location;
  bool holding = false;
  for (int64_t row = 0; row < chunks.rows(); row++) {
    const uint32_t first = chunks.rowFirst(row);
    const uint32_t last = static_cast<uint32_t>(first + chunks.rowLength() - 1);
    if (!holding || location.chunkNum < first) {
      holding = false;
      stored.seek(first);
    }
    while (holding || stored.next(&location)) {
      holding = false;
      if (location.chunkNum > last) {
        holding = true;
        break;
      }
      bytes += location.payloadSize;
    }
  }
  return bytes;
}

// The worker threads of a group-by: those of any box query, no more than
// the group figures' memory budget allows, nor than the box's stored bytes
// pay for.
int groupWorkers(const HolapCube* cube, const BoxChunks& chunks, int threads, int64_t groups) {
  const CubeGrid& grid = cubeGrid(cube);
  int64_t workers = workersFor(threads, grid, chunks);
  const int64_t arrayBytes = groups * static_cast<int64_t>(sizeof(int64_t) * 2 + sizeof(int32_t) * 2);
  workers = std::min(workers, std::max<int64_t>(1, kGroupFiguresBudget / arrayBytes));
  if (workers == 1) return 1;
  // Few groups cost a worker next to nothing; for more, the stored bytes
  // are counted (a pass over the entry headers of the box's chunks).
  if (groups < kGroupsWorthCounting) return static_cast<int>(workers);
  const int64_t perWorker = groups * kStoredBytesPerGroup;
  // The data pages of the whole file bound the box's stored bytes: the
  // count is taken only when they do not settle it.
  const int64_t pageBytes = static_cast<int64_t>(grid.numDataPages) * HOLAP_PAGE_SIZE;
  workers = std::min(workers, std::max<int64_t>(1, pageBytes / perWorker));
  if (workers == 1) return 1;
  const int64_t stored = storedBytesOf(cube, chunks);
  if (stored >= 0) workers = std::min(workers, std::max<int64_t>(1, stored / perWorker));
  return static_cast<int>(workers);
}

HolapBoxAggregate figuresOf(int64_t count, __int128 sum, int32_t lowest, int32_t highest) {
  if (count == 0) return HolapBoxAggregate{0, 0, 0, 0};
  return HolapBoxAggregate{count, static_cast<int64_t>(sum), lowest, highest};
}

template <int kCell, typename Sum>
Status groupCells(const HolapCube* cube, const int32_t* low, const int32_t* high, const int32_t* dimensions,
                  const GroupPlan& plan, BoxChunks& chunks, int workers, HolapBoxAggregate* groups) {
  const CubeGrid& grid = cubeGrid(cube);
  std::vector<GroupSink<kCell, Sum>> sinks(static_cast<size_t>(workers), GroupSink<kCell, Sum>(grid, low, plan));
  Status status = walkChunks(cube, chunks, sinks);
  if (!status.ok()) return status;
  GroupArrays<Sum>* merged = nullptr;
  for (GroupSink<kCell, Sum>& sink : sinks) {
    sink.finish();
    if (!sink.arrays.made()) continue;
    if (!merged)
      merged = &sink.arrays;
    else
      merged->merge(sink.arrays);
  }
  if (!merged) {
    std::fill(groups, groups + plan.groups, HolapBoxAggregate{0, 0, 0, 0});
    return Status{};
  }
  // Narrow sums hold every group's sum exactly: only wide ones can go past 64 bits.
  if constexpr (sizeof(Sum) > sizeof(int64_t))
    for (int64_t g = 0; g < plan.groups; g++) {
      const __int128 sum = merged->sum[static_cast<size_t>(g)];
      if (sum < INT64_MIN || sum > INT64_MAX) return Status::failure("the sum of the box does not fit in 64 bits");
    }
  // The caller's group g, its coordinates counted off in the caller's
  // order, is the inner group at the same coordinates.
  int64_t innerStride[MAX_DIMENSIONS];
  int32_t extent[MAX_DIMENSIONS];
  const int count = plan.count;
  for (int c = 0; c < count; c++) {
    extent[c] = high[dimensions[c]] - low[dimensions[c]] + 1;
    for (int k = 0; k < count; k++)
      if (plan.dimensions[k] == dimensions[c]) innerStride[c] = plan.strides[k];
  }
  int32_t at[MAX_DIMENSIONS] = {};
  int64_t inner = 0;
  for (int64_t g = 0; g < plan.groups; g++) {
    const size_t i = static_cast<size_t>(inner);
    groups[g] = figuresOf(merged->count[i], merged->sum[i], merged->lowest[i], merged->highest[i]);
    for (int c = count - 1; c >= 0; c--) {
      inner += innerStride[c];
      if (++at[c] < extent[c]) break;
      inner -= innerStride[c] * extent[c];
      at[c] = 0;
    }
  }
  return Status{};
}

Status checkGroups(const CubeGrid& grid, const int32_t* low, const int32_t* high, int count, const int32_t* dimensions,
                   int64_t groupCount) {
  if (count < 1 || count > grid.numDimensions)
    return Status::failure(
        formatMessage("%d group dimensions, where the cube has %d dimensions", count, grid.numDimensions));
  bool seen[MAX_DIMENSIONS] = {};
  for (int g = 0; g < count; g++) {
    int d = dimensions[g];
    if (d < 0 || d >= grid.numDimensions || seen[d])
      return Status::failure(
          formatMessage("group dimension %d is %s", d,
                        d < 0 || d >= grid.numDimensions ? "not a dimension of the cube" : "given twice"));
    seen[d] = true;
  }
  int64_t groups = 1;
  for (int g = count - 1; g >= 0; g--)
    groups *= high[dimensions[g]] - low[dimensions[g]] + 1;  // at most the box's cells
  if (groups > HOLAP_MAX_GROUPS)
    return Status::failure(
        formatMessage("the box has more than %lld groups", static_cast<long long>(HOLAP_MAX_GROUPS)));
  if (groups != groupCount)
    return Status::failure(formatMessage("the box has %lld groups, not %lld", static_cast<long long>(groups),
                                         static_cast<long long>(groupCount)));
  return Status{};
}

// Cells of 8 bytes are signed 64-bit numbers: rare enough to be grouped by
// the typed measure reads, which take a measure of any width, rather than
// by lanes of their own.
Status groupWideCells(const HolapCube* cube, const int32_t* low, const int32_t* high, int count,
                      const int32_t* dimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups) {
  const CubeGrid& grid = cubeGrid(cube);
  CoordinateSelection selection;
  for (int d = 0; d < grid.numDimensions; d++) selection.ranges.push_back({{low[d], high[d]}});
  std::vector<MeasureFigures> figures;
  Status status = aggregateMeasure(cube, selection, std::vector<int32_t>(dimensions, dimensions + count),
                                   MeasureField{MeasureType::kInt64, 0, 0}, threads, &figures);
  if (!status.ok()) return status;
  if (static_cast<int64_t>(figures.size()) != groupCount)
    return Status::failure(formatMessage("the box has %lld groups, not %lld", static_cast<long long>(figures.size()),
                                         static_cast<long long>(groupCount)));
  for (const MeasureFigures& f : figures)
    if (f.sum < INT64_MIN || f.sum > INT64_MAX) return Status::failure("the sum of the box does not fit in 64 bits");
  for (size_t g = 0; g < figures.size(); g++) {
    const MeasureFigures& f = figures[g];
    const bool stored = f.count > 0;
    groups[g] = HolapBoxAggregate{static_cast<int64_t>(f.count), static_cast<int64_t>(f.sum),
                                  stored ? static_cast<int64_t>(f.min) : 0, stored ? static_cast<int64_t>(f.max) : 0};
  }
  return Status{};
}

}  // namespace

Status groupByBox(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                  const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups) {
  const CubeGrid& grid = cubeGrid(cube);
  Status status = checkGroups(grid, low, high, groupDimensionCount, groupDimensions, groupCount);
  if (!status.ok()) return status;
  if (grid.cellSize == 8)
    return groupWideCells(cube, low, high, groupDimensionCount, groupDimensions, threads, groupCount, groups);
  const GroupPlan plan = planGroups(grid, low, high, groupDimensionCount, groupDimensions);
  BoxChunks chunks(grid, low, high);
  const int workers = groupWorkers(cube, chunks, threads, groupCount);
  int64_t boxCells = 1;
  for (int d = 0; d < grid.numDimensions; d++) boxCells *= high[d] - low[d] + 1;
  const bool narrow = boxCells / groupCount <= kCellsForNarrowSums;
  auto run = [&](auto cell) {
    constexpr int kCell = decltype(cell)::value;
    return narrow ? groupCells<kCell, int64_t>(cube, low, high, groupDimensions, plan, chunks, workers, groups)
                  : groupCells<kCell, __int128>(cube, low, high, groupDimensions, plan, chunks, workers, groups);
  };
  switch (grid.cellSize) {
    case 1:
      return run(std::integral_constant<int, 1>());
    case 2:
      return run(std::integral_constant<int, 2>());
    case 3:
      return run(std::integral_constant<int, 3>());
    default:
      return run(std::integral_constant<int, 4>());
  }
}

}  // namespace holap
