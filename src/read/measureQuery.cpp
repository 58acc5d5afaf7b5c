// Typed measure reads: the box walk of boxWalk.h over a selection's bounding
// box, each stored chunk that meets the selection read over the selection's
// part of it, its cells' measure decoded from the cell's bytes.
#include "read/measureQuery.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "holap/box.h"
#include "read/boxWalk.h"

namespace holap {

namespace {

// ---- The selection ----

struct KeptRange {
  int32_t low;
  int32_t high;
  int64_t rank;  // kept coordinates of the dimension before `low`
};

// The selection made whole: per dimension its ranges, adjacent ones joined
// (an empty list is the whole dimension), and the box around them.
struct Kept {
  int numDimensions = 0;
  std::vector<KeptRange> ranges[MAX_DIMENSIONS];
  int64_t counts[MAX_DIMENSIONS];  // kept coordinates per dimension
  int32_t low[MAX_DIMENSIONS];
  int32_t high[MAX_DIMENSIONS];
};

Status keptOf(const CubeGrid& grid, const CoordinateSelection& selection, Kept* kept) {
  const int n = grid.numDimensions;
  if (selection.ranges.size() > static_cast<size_t>(n))
    return Status::failure(
        formatMessage("the selection has %zu dimensions, where the cube has %d", selection.ranges.size(), n));
  kept->numDimensions = n;
  for (int d = 0; d < n; d++) {
    std::vector<KeptRange>& out = kept->ranges[d];
    out.clear();
    const int32_t size = grid.dimensionSizes[d];
    if (static_cast<size_t>(d) >= selection.ranges.size() || selection.ranges[d].empty()) {
      out.push_back(KeptRange{0, size - 1, 0});
    } else {
      for (const std::pair<int32_t, int32_t>& range : selection.ranges[d]) {
        if (range.first > range.second)
          return Status::failure(ERR_DIM_RANGE,
                                 formatMessage("in dimension %d the low coordinate %d is above the high one %d", d,
                                               range.first, range.second));
        if (range.first < 0 || range.second >= size)
          return Status::failure(ERR_DIM_RANGE,
                                 formatMessage("in dimension %d the range %d to %d leaves the cube (0 to %d)", d,
                                               range.first, range.second, size - 1));
        if (!out.empty() && range.first <= out.back().high)
          return Status::failure(
              formatMessage("in dimension %d the range %d to %d does not come after the range %d to %d", d, range.first,
                            range.second, out.back().low, out.back().high));
        if (!out.empty() && range.first == out.back().high + 1) {
          out.back().high = range.second;
          continue;
        }
        int64_t rank = out.empty() ? 0 : out.back().rank + (out.back().high - out.back().low + 1);
        out.push_back(KeptRange{range.first, range.second, rank});
      }
    }
    kept->counts[d] = out.back().rank + (out.back().high - out.back().low + 1);
    kept->low[d] = out.front().low;
    kept->high[d] = out.back().high;
  }
  return Status{};
}

// The selection's part of one chunk: per dimension the kept in-chunk
// positions as ranges (rank: that of the range's first position), and the
// range around them that the chunk's walk goes over. A chunk is cut when
// some dimension keeps more than one range in it: its cells in the walk's
// range are then tested against the ranges.
class ChunkPart {
 public:
  explicit ChunkPart(const CubeGrid& grid) : grid_(&grid) {
    for (int d = 0; d < grid.numDimensions; d++) axes_[d] = Axis(grid, d);
  }

  // False when the chunk keeps nothing of the selection.
  bool start(const Kept& kept, const int32_t* first, const int32_t* rangeLow, const int32_t* rangeHigh) {
    cut_ = false;
    cutCount_ = 0;
    for (int d = 0; d < grid_->numDimensions; d++) {
      const std::vector<KeptRange>& ranges = kept.ranges[d];
      const int32_t from = first[d] + rangeLow[d], to = first[d] + rangeHigh[d];
      auto at = std::lower_bound(ranges.begin(), ranges.end(), from,
                                 [](const KeptRange& range, int32_t coordinate) { return range.high < coordinate; });
      std::vector<KeptRange>& part = parts_[d];
      part.clear();
      for (; at != ranges.end() && at->low <= to; ++at) {
        int32_t low = std::max(at->low, from);
        part.push_back(KeptRange{low - first[d], std::min(at->high, to) - first[d], at->rank + (low - at->low)});
      }
      if (part.empty()) return false;
      low_[d] = part.front().low;
      high_[d] = part.back().high;
      if (part.size() > 1) {
        cut_ = true;
        if (d < grid_->numDimensions - 1) cutDimensions_[cutCount_++] = d;
      }
    }
    return true;
  }
  bool cut() const { return cut_; }
  const int32_t* low() const { return low_; }
  const int32_t* high() const { return high_; }
  const std::vector<KeptRange>& part(int d) const { return parts_[d]; }
  int64_t along(int64_t offset, int d) const { return axes_[d](offset); }

  // Whether the cell at in-chunk `offset`, in the walk's range, is kept.
  bool keeps(int64_t offset) const {
    const int last = grid_->numDimensions - 1;
    return keepsAbove(offset) && (parts_[last].size() == 1 || inPart(parts_[last], axes_[last](offset)));
  }

  // Calls take(first, cells, count) for the kept cells of a dense span of
  // the walk, in runs along the last dimension.
  template <typename Take>
  bool forEachKeptRun(int64_t first, const unsigned char* cells, int64_t count, Take&& take) const {
    const int last = grid_->numDimensions - 1;
    const int64_t extent = grid_->chunkSizes[last];
    const int64_t cellSize = grid_->cellSize;
    const std::vector<KeptRange>& lastPart = parts_[last];
    while (count > 0) {
      const int64_t position = axes_[last](first);
      const int64_t row = std::min(count, extent - position);
      if (keepsAbove(first)) {
        for (const KeptRange& range : lastPart) {
          int64_t from = std::max<int64_t>(range.low, position), to = std::min<int64_t>(range.high, position + row - 1);
          if (from > to) continue;
          if (!take(first + (from - position), cells + (from - position) * cellSize, to - from + 1)) return false;
        }
      }
      first += row;
      cells += row * cellSize;
      count -= row;
    }
    return true;
  }

 private:
  static bool inPart(const std::vector<KeptRange>& part, int64_t position) {
    auto after = std::upper_bound(part.begin(), part.end(), position,
                                  [](int64_t p, const KeptRange& range) { return p < range.low; });
    return after != part.begin() && position <= (after - 1)->high;
  }
  // The dimensions before the last.
  bool keepsAbove(int64_t offset) const {
    for (int c = 0; c < cutCount_; c++) {
      const int d = cutDimensions_[c];
      if (!inPart(parts_[d], axes_[d](offset))) return false;
    }
    return true;
  }

  const CubeGrid* grid_;
  Axis axes_[MAX_DIMENSIONS];
  std::vector<KeptRange> parts_[MAX_DIMENSIONS];
  int32_t low_[MAX_DIMENSIONS];
  int32_t high_[MAX_DIMENSIONS];
  bool cut_ = false;
  int cutDimensions_[MAX_DIMENSIONS];  // cut ones before the last
  int cutCount_ = 0;
};

// ---- Cells and their measure ----

// Whether any byte of a cell of `size` bytes (kSize when it is not 0) is
// not zero.
template <int kSize>
inline bool cellStored(const unsigned char* cell, int size) {
  const int bytes = kSize > 0 ? kSize : size;
  uint64_t any = 0;
  int at = 0;
  for (; at + 8 <= bytes; at += 8) {
    uint64_t word;
    memcpy(&word, cell + at, 8);
    any |= word;
  }
  if (at + 4 <= bytes) {
    uint32_t word;
    memcpy(&word, cell + at, 4);
    any |= word;
    at += 4;
  }
  for (; at < bytes; at++) any |= cell[at];
  return any != 0;
}

// A value of type T, least significant byte first.
template <typename T>
inline T loadValue(const unsigned char* bytes) {
  using Bits = std::conditional_t<
      sizeof(T) == 1, uint8_t,
      std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  Bits bits = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  memcpy(&bits, bytes, sizeof bits);
#else
  for (size_t i = 0; i < sizeof bits; i++) bits |= static_cast<Bits>(static_cast<Bits>(bytes[i]) << (8 * i));
#endif
  T value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// Running figures of one group. Integers keep their least and greatest in
// 64 bits of their own signedness and sum in 128; floats in double, with
// `numbers` the stored cells that are not NaN.
template <typename T>
struct Figures {
  static constexpr bool kReal = std::is_floating_point<T>::value;
  using Wide = std::conditional_t<kReal, double, std::conditional_t<std::is_signed<T>::value, int64_t, uint64_t>>;
  using Sum = std::conditional_t<kReal, double, __int128>;
  uint64_t count = 0;
  uint64_t numbers = 0;
  Sum sum = 0;
  Wide least = kReal ? std::numeric_limits<Wide>::infinity() : std::numeric_limits<Wide>::max();
  Wide greatest = kReal ? -std::numeric_limits<Wide>::infinity() : std::numeric_limits<Wide>::lowest();
};

// Least and greatest of floats in one total order whatever the order of the
// cells: NaN left out, -0 below +0.
inline bool realBelow(double a, double b) { return a < b || (a == b && signbit(a) && !signbit(b)); }

template <typename T>
inline void mergeFigures(const Figures<T>& from, Figures<T>* into) {
  into->count += from.count;
  into->numbers += from.numbers;
  if constexpr (Figures<T>::kReal) {
    if (realBelow(from.least, into->least)) into->least = from.least;
    if (realBelow(into->greatest, from.greatest)) into->greatest = from.greatest;
  } else {
    into->sum += from.sum;
    into->least = std::min(into->least, from.least);
    into->greatest = std::max(into->greatest, from.greatest);
  }
}

// Whether the cells of a measure that fills them read as the box queries
// read their cells (1 and 2 bytes unsigned, 4 bytes signed): then the box
// kernels count and sum them.
template <typename T, int kCell>
constexpr bool kBoxCells = kCell == static_cast<int>(sizeof(T)) &&
                           (std::is_same<T, uint8_t>::value || std::is_same<T, uint16_t>::value ||
                            std::is_same<T, int32_t>::value);

template <typename T>
inline void addTotals(const BoxTotals& totals, Figures<T>* figures) {
  if (totals.count == 0) return;
  using Wide = typename Figures<T>::Wide;
  figures->count += static_cast<uint64_t>(totals.count);
  figures->sum += totals.sum;
  figures->least = std::min(figures->least, static_cast<Wide>(totals.minimum));
  figures->greatest = std::max(figures->greatest, static_cast<Wide>(totals.maximum));
}

// Adds `count` cells of kCell bytes (cellSize when kCell is 0), one after
// another, whose measure lies `offset` bytes into each. A run lies on one
// page, so that the sum of its integers of up to 32 bits fits in 64; their
// least and greatest are kept in 32-bit lanes, which the vectoriser takes
// four or eight at a time.
template <typename T, int kCell>
inline void addRun(const unsigned char* cells, int64_t count, int cellSize, int offset, Figures<T>* figures) {
  const int64_t stride = kCell > 0 ? kCell : cellSize;
  using Wide = typename Figures<T>::Wide;
  if constexpr (Figures<T>::kReal) {
    uint64_t stored = 0, numbers = 0;
    double sum = 0, least = figures->least, greatest = figures->greatest;
    for (int64_t i = 0; i < count; i++) {
      const unsigned char* cell = cells + i * stride;
      if (!cellStored<kCell>(cell, cellSize)) continue;
      double value = static_cast<double>(loadValue<T>(cell + offset));
      stored++;
      sum += value;
      if (value != value) continue;
      numbers++;
      if (realBelow(value, least)) least = value;
      if (realBelow(greatest, value)) greatest = value;
    }
    figures->count += stored;
    figures->numbers += numbers;
    figures->sum += sum;
    figures->least = least;
    figures->greatest = greatest;
  } else if constexpr (kBoxCells<T, kCell>) {
    BoxTotals totals;
    addCells(cells, count, kCell, &totals);
    addTotals(totals, figures);
  } else {
    using Lane =
        std::conditional_t<sizeof(T) <= 4, std::conditional_t<std::is_signed<T>::value, int32_t, uint32_t>, Wide>;
    using RunSum = std::conditional_t<sizeof(T) <= 4, int64_t, __int128>;
    constexpr Lane kHighest = std::numeric_limits<Lane>::max();
    constexpr Lane kLowest = std::numeric_limits<Lane>::lowest();
    int64_t stored = 0;
    RunSum sum = 0;
    Lane least = kHighest, greatest = kLowest;
    for (int64_t i = 0; i < count; i++) {
      const unsigned char* cell = cells + i * stride;
      const Lane value = static_cast<Lane>(loadValue<T>(cell + offset));
      // A cell that is its measure alone is stored when the measure is not 0.
      const bool kept = kCell == static_cast<int>(sizeof(T)) ? value != 0 : cellStored<kCell>(cell, cellSize);
      stored += kept;
      sum += kept ? static_cast<RunSum>(value) : RunSum{0};
      least = std::min(least, kept ? value : kHighest);
      greatest = std::max(greatest, kept ? value : kLowest);
    }
    if (stored == 0) return;
    figures->count += static_cast<uint64_t>(stored);
    figures->sum += sum;
    figures->least = std::min(figures->least, static_cast<Wide>(least));
    figures->greatest = std::max(figures->greatest, static_cast<Wide>(greatest));
  }
}

// The same for one cell.
template <typename T, int kCell>
inline void addOne(const unsigned char* cell, int cellSize, int offset, Figures<T>* figures) {
  if (!cellStored<kCell>(cell, cellSize)) return;
  using Wide = typename Figures<T>::Wide;
  figures->count++;
  if constexpr (Figures<T>::kReal) {
    double value = static_cast<double>(loadValue<T>(cell + offset));
    figures->sum += value;
    if (value != value) return;
    figures->numbers++;
    if (realBelow(value, figures->least)) figures->least = value;
    if (realBelow(figures->greatest, value)) figures->greatest = value;
  } else {
    const Wide value = static_cast<Wide>(loadValue<T>(cell + offset));
    figures->sum += value;
    figures->least = std::min(figures->least, value);
    figures->greatest = std::max(figures->greatest, value);
  }
}

// ---- The aggregate ----

// The grouping: per grouped dimension the stride of its rank among the
// groups (the first grouped dimension the slowest).
struct Grouping {
  std::vector<int32_t> dimensions;
  std::vector<int64_t> strides;
  int64_t groups = 1;
  int64_t span = 0;  // in-chunk offsets whose cells share a group, aligned: offsetStride of the last grouped
};

// One worker's figures: a CellRuns for the decoder's walk and a worker of
// walkPieces. Float sums go, piece by piece, into lists that the query adds
// up in piece order, so that they are the same for every thread count.
template <typename T, int kCell>
class MeasureWorker : public CellRuns {
 public:
  MeasureWorker(const CubeGrid& grid, const Kept& kept, const Grouping& grouping, const MeasureField& field,
                std::vector<std::vector<std::pair<int64_t, double>>>* pieceSums)
      : grid_(&grid), kept_(&kept), grouping_(&grouping), part_(grid), offset_(field.offset), pieceSums_(pieceSums) {
    figures.resize(static_cast<size_t>(grouping.groups));
    startBlocks();
    if (Figures<T>::kReal && pieceSums_) touched_.assign(static_cast<size_t>(grouping.groups), 0);
  }

  // ---- walkPieces ----
  void startPiece(int64_t) {}
  void endPiece(int64_t piece) {
    if constexpr (Figures<T>::kReal) {
      if (!pieceSums_) return;
      std::vector<std::pair<int64_t, double>>& sums = (*pieceSums_)[static_cast<size_t>(piece)];
      for (int64_t group : touchedList_) {
        sums.emplace_back(group, figures[static_cast<size_t>(group)].sum);
        figures[static_cast<size_t>(group)].sum = 0;
        touched_[static_cast<size_t>(group)] = 0;
      }
      touchedList_.clear();
    }
  }
  bool stopped() const { return false; }
  Status chunk(const ChunkLocation& location, const int32_t* first, const int32_t* rangeLow, const int32_t* rangeHigh) {
    if (!part_.start(*kept_, first, rangeLow, rangeHigh)) return Status{};
    startGroups();
    return walkChunk(location, part_.low(), part_.high(), *this);
  }

  // ---- The decoder's walk ----
  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    if (!part_.cut()) return takeRun(first, cells, count);
    return part_.forEachKeptRun(first, cells, count, [this](int64_t at, const unsigned char* run, int64_t length) {
      return takeRun(at, run, length);
    });
  }
  bool sparseCell(int64_t offset, const unsigned char* cell) override {
    if (part_.cut() && !part_.keeps(offset)) return true;
    const int64_t group = groupOf(offset);
    touch(group);
    addOne<T, kCell>(cell, grid_->cellSize, offset_, &figures[static_cast<size_t>(group)]);
    return true;
  }
  static constexpr bool kTakesEntryRuns = true;
  void entries(const unsigned char* entries, int64_t count) {
    if constexpr (kBoxCells<T, kCell>) {
      if (grouping_->span == 0 && !part_.cut()) {
        BoxTotals totals;
        addEntryCells(entries, count, grid_->keyWidth, kCell, &totals);
        addTotals(totals, &figures[0]);
        return;
      }
    }
    const int64_t entrySize = grid_->entrySize;
    for (int64_t i = 0; i < count; i++) {
      const unsigned char* entry = entries + i * entrySize;
      sparseCell(decodeKey(entry, grid_->keyWidth), entry + grid_->keyWidth);
    }
  }
  // Its groups cannot be taken back: the keys are checked before it is given any.
  static constexpr bool kTakesKeyRanges = false;
  static constexpr bool kTakesBack = false;
  int mark() const { return 0; }
  void takeBack(int) {}
  bool checkedEntries(const unsigned char*, int64_t, int64_t*, const KeyRange*) { return true; }

  std::vector<Figures<T>> figures;

 private:
  bool takeRun(int64_t first, const unsigned char* cells, int64_t count) {
    const int64_t span = grouping_->span;
    if (span == 0) {
      add(0, cells, count);
      return true;
    }
    if (span < kShortSpan) {
      // Runs of a group or two: cell by cell.
      for (int64_t i = 0; i < count; i++) {
        const int64_t group = groupOf(first + i);
        touch(group);
        addOne<T, kCell>(cells + i * grid_->cellSize, grid_->cellSize, offset_, &figures[static_cast<size_t>(group)]);
      }
      return true;
    }
    while (count > 0) {
      int64_t piece = std::min(count, span - (first - bySpan_.quotient(static_cast<uint32_t>(first)) * span));
      add(groupOf(first), cells, piece);
      first += piece;
      cells += piece * grid_->cellSize;
      count -= piece;
    }
    return true;
  }
  // A float group's sum is kept for the piece's list.
  void touch(int64_t group) {
    if constexpr (Figures<T>::kReal) {
      if (pieceSums_ && !touched_[static_cast<size_t>(group)]) {
        touched_[static_cast<size_t>(group)] = 1;
        touchedList_.push_back(group);
      }
    }
  }
  void add(int64_t group, const unsigned char* cells, int64_t count) {
    touch(group);
    addRun<T, kCell>(cells, count, grid_->cellSize, offset_, &figures[static_cast<size_t>(group)]);
  }

  // The group of each in-chunk position along the grouped dimensions: a
  // rank that follows the position where the chunk keeps one range of the
  // dimension, else a table.
  void startGroups() {
    const size_t count = grouping_->dimensions.size();
    linear_ = true;
    chunkGroup_ = 0;
    for (size_t g = 0; g < count; g++) {
      const int d = grouping_->dimensions[g];
      const std::vector<KeptRange>& part = part_.part(d);
      if (part.size() == 1) {
        along_[g] = true;
        base_[g] = part[0].rank - part[0].low;
        chunkGroup_ += base_[g] * grouping_->strides[g];
        continue;
      }
      linear_ = false;
      along_[g] = false;
      base_[g] = part.front().low;
      std::vector<int32_t>& table = tables_[g];
      table.assign(static_cast<size_t>(part.back().high - part.front().low + 1), 0);
      for (const KeptRange& range : part)
        for (int32_t p = range.low; p <= range.high; p++)
          table[static_cast<size_t>(p - base_[g])] = static_cast<int32_t>(range.rank + (p - range.low));
    }
  }
  int64_t groupOf(int64_t offset) const {
    if (linear_ && !blockGroups_.empty())
      return chunkGroup_ + blockGroups_[bySpan_.quotient(static_cast<uint32_t>(offset))];
    int64_t group = 0;
    const size_t count = grouping_->dimensions.size();
    for (size_t g = 0; g < count; g++) {
      const int64_t along = part_.along(offset, grouping_->dimensions[g]);
      const int64_t rank = along_[g] ? base_[g] + along : tables_[g][static_cast<size_t>(along - base_[g])];
      group += rank * grouping_->strides[g];
    }
    return group;
  }
  // Where every grouped dimension keeps one range of the chunk, a cell's
  // group is the chunk's first plus what its in-chunk positions add, which
  // is the same for every chunk: kept per span of offsets that share a
  // group, when there are not too many.
  void startBlocks() {
    const int64_t span = grouping_->span;
    if (span == 0) return;
    bySpan_ = detail::FastDivisor(static_cast<uint32_t>(span));
    const int64_t blocks = grid_->cellsPerChunk / span;
    if (blocks > kMostBlockGroups) return;
    blockGroups_.resize(static_cast<size_t>(blocks));
    for (int64_t b = 0; b < blocks; b++) {
      int64_t group = 0;
      for (size_t g = 0; g < grouping_->dimensions.size(); g++)
        group += part_.along(b * span, grouping_->dimensions[g]) * grouping_->strides[g];
      blockGroups_[static_cast<size_t>(b)] = group;
    }
  }
  static constexpr int64_t kMostBlockGroups = int64_t{1} << 16;
  static constexpr int64_t kShortSpan = 4;

  const CubeGrid* grid_;
  const Kept* kept_;
  const Grouping* grouping_;
  ChunkPart part_;
  int offset_;
  std::vector<std::vector<std::pair<int64_t, double>>>* pieceSums_;
  bool linear_ = true;            // every grouped dimension keeps one range of the chunk
  bool along_[MAX_DIMENSIONS];    // grouped dimension g keeps one range of the chunk
  int64_t base_[MAX_DIMENSIONS];  // its rank less the position (along_), or the table's first position
  int64_t chunkGroup_ = 0;        // linear_: the group of the chunk's first position
  detail::FastDivisor bySpan_;
  std::vector<int64_t> blockGroups_;
  std::vector<int32_t> tables_[MAX_DIMENSIONS];
  std::vector<uint8_t> touched_;
  std::vector<int64_t> touchedList_;
};

// Float sums are summed piece by piece in this many pieces of the box,
// whatever the thread count, and the pieces' sums added up in piece order;
// a query whose pieces would keep more sums than kMostPieceSums runs on one
// thread, its sums taken straight.
constexpr int64_t kRealPieces = 64;
constexpr int64_t kMostPieceSums = int64_t{1} << 20;

template <typename T, int kCell>
Status aggregateAs(const HolapCube* cube, const Kept& kept, const Grouping& grouping, const MeasureField& field,
                   int threads, std::vector<MeasureFigures>* groups) {
  const CubeGrid& grid = cubeGrid(cube);
  BoxChunks chunks(grid, kept.low, kept.high);
  int workers = workersFor(threads, cube, chunks);
  const int64_t figureBytes = grouping.groups * static_cast<int64_t>(sizeof(Figures<T>) + 1);
  workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(workers, kGroupFiguresBudget / figureBytes)));
  const int64_t units = Figures<T>::kReal ? kRealPieces : workers == 1 ? 1 : int64_t{workers} * 16;
  chunks.cutInto(units);
  const bool listed = Figures<T>::kReal && chunks.pieces() <= kMostPieceSums / grouping.groups;
  if (Figures<T>::kReal && !listed) workers = 1;
  std::vector<std::vector<std::pair<int64_t, double>>> pieceSums(listed ? static_cast<size_t>(chunks.pieces()) : 0);
  std::vector<MeasureWorker<T, kCell>> team;
  team.reserve(static_cast<size_t>(workers));
  for (int w = 0; w < workers; w++) team.emplace_back(grid, kept, grouping, field, listed ? &pieceSums : nullptr);
  Status status = walkPieces(cube, chunks, team, units);
  if (!status.ok()) return status;
  std::vector<Figures<T>>& merged = team[0].figures;
  for (int w = 1; w < workers; w++)
    for (size_t g = 0; g < merged.size(); g++) mergeFigures(team[w].figures[g], &merged[g]);
  groups->assign(merged.size(), MeasureFigures{});
  for (size_t g = 0; g < merged.size(); g++) {
    const Figures<T>& figures = merged[g];
    MeasureFigures& out = (*groups)[g];
    out.count = figures.count;
    if (figures.count == 0) continue;
    if constexpr (Figures<T>::kReal) {
      if (!listed) out.realSum = figures.sum;
      out.realMin = figures.numbers > 0 ? figures.least : NAN;
      out.realMax = figures.numbers > 0 ? figures.greatest : NAN;
    } else {
      out.sum = figures.sum;
      out.min = static_cast<__int128>(figures.least);
      out.max = static_cast<__int128>(figures.greatest);
    }
  }
  if constexpr (Figures<T>::kReal) {
    for (const auto& sums : pieceSums)
      for (const std::pair<int64_t, double>& sum : sums)
        (*groups)[static_cast<size_t>(sum.first)].realSum += sum.second;
  }
  return Status{};
}

// Calls run(T()) with the C++ type of `type` (a decimal is an int64).
template <typename Run>
Status withMeasureType(MeasureType type, Run&& run) {
  switch (type) {
    case MeasureType::kInt8:
      return run(int8_t{});
    case MeasureType::kInt16:
      return run(int16_t{});
    case MeasureType::kInt32:
      return run(int32_t{});
    case MeasureType::kInt64:
    case MeasureType::kDecimal:
      return run(int64_t{});
    case MeasureType::kUInt8:
      return run(uint8_t{});
    case MeasureType::kUInt16:
      return run(uint16_t{});
    case MeasureType::kUInt32:
      return run(uint32_t{});
    case MeasureType::kUInt64:
      return run(uint64_t{});
    case MeasureType::kFloat32:
      return run(float{});
    case MeasureType::kFloat64:
      return run(double{});
  }
  return Status::failure(formatMessage("measure type %d is not known", static_cast<int>(type)));
}

// The cell sizes whose loops are built for their size; others take the
// size as it comes.
template <typename T, typename Run>
Status withCellSize(int cellSize, Run&& run) {
  switch (cellSize) {
#define HOLAP_CELL_SIZE_CASE(size)                                                    \
  case size:                                                                          \
    if constexpr (sizeof(T) <= size) return run(std::integral_constant<int, size>()); \
    break;
    HOLAP_CELL_SIZE_CASE(1)
    HOLAP_CELL_SIZE_CASE(2)
    HOLAP_CELL_SIZE_CASE(4)
    HOLAP_CELL_SIZE_CASE(8)
    HOLAP_CELL_SIZE_CASE(12)
    HOLAP_CELL_SIZE_CASE(16)
#undef HOLAP_CELL_SIZE_CASE
    default:
      break;
  }
  return run(std::integral_constant<int, 0>());
}

Status checkField(const CubeGrid& grid, const MeasureField& field) {
  return withMeasureType(field.type, [&](auto value) {
    const int64_t width = static_cast<int64_t>(sizeof value);
    if (field.offset < 0 || field.offset + width > grid.cellSize)
      return Status::failure(formatMessage("a measure of %d bytes at byte %d does not fit in cells of %d bytes",
                                           static_cast<int>(width), field.offset, grid.cellSize));
    return Status{};
  });
}

Status groupingOf(const CubeGrid& grid, const Kept& kept, const std::vector<int32_t>& byDimensions,
                  Grouping* grouping) {
  bool seen[MAX_DIMENSIONS] = {};
  for (int32_t d : byDimensions) {
    if (d < 0 || d >= grid.numDimensions || seen[d])
      return Status::failure(
          formatMessage("group dimension %d is %s", d,
                        d < 0 || d >= grid.numDimensions ? "not a dimension of the cube" : "given twice"));
    seen[d] = true;
  }
  grouping->dimensions = byDimensions;
  grouping->strides.assign(byDimensions.size(), 1);
  int64_t groups = 1;
  for (size_t g = byDimensions.size(); g-- > 0;) {
    grouping->strides[g] = groups;
    groups *= kept.counts[byDimensions[g]];  // at most the box's cells: no overflow
    if (groups > HOLAP_MAX_GROUPS)
      return Status::failure(
          formatMessage("the selection has more than %lld groups", static_cast<long long>(HOLAP_MAX_GROUPS)));
  }
  grouping->groups = groups;
  grouping->span = 0;
  if (!byDimensions.empty())
    grouping->span = grid.offsetStride[*std::max_element(byDimensions.begin(), byDimensions.end())];
  return Status{};
}

Status aggregate(const HolapCube* cube, const CoordinateSelection& selection, const std::vector<int32_t>& byDimensions,
                 const MeasureField& field, int threads, std::vector<MeasureFigures>* groups) {
  const CubeGrid& grid = cubeGrid(cube);
  Kept kept;
  Grouping grouping;
  Status status = checkThreads(threads);
  if (status.ok()) status = checkField(grid, field);
  if (status.ok()) status = keptOf(grid, selection, &kept);
  if (status.ok()) status = groupingOf(grid, kept, byDimensions, &grouping);
  if (!status.ok()) return status;
  return withMeasureType(field.type, [&](auto value) {
    using T = decltype(value);
    return withCellSize<T>(grid.cellSize, [&](auto cell) {
      return aggregateAs<T, decltype(cell)::value>(cube, kept, grouping, field, threads, groups);
    });
  });
}

// ---- The stored cells ----

class VisitWorker : public CellRuns {
 public:
  using Visit = std::function<bool(const int32_t* coordinates, const unsigned char* cell)>;
  VisitWorker(const CubeGrid& grid, const Kept& kept, const Visit& visit)
      : grid_(&grid), kept_(&kept), part_(grid), visit_(&visit) {}

  void startPiece(int64_t) {}
  void endPiece(int64_t) {}
  bool stopped() const { return stopped_; }
  Status chunk(const ChunkLocation& location, const int32_t* first, const int32_t* rangeLow, const int32_t* rangeHigh) {
    if (!part_.start(*kept_, first, rangeLow, rangeHigh)) return Status{};
    first_ = first;
    return walkChunk(location, part_.low(), part_.high(), *this);
  }

  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    if (!part_.cut()) return takeRun(first, cells, count);
    return part_.forEachKeptRun(first, cells, count, [this](int64_t at, const unsigned char* run, int64_t length) {
      return takeRun(at, run, length);
    });
  }
  bool sparseCell(int64_t offset, const unsigned char* cell) override {
    if (part_.cut() && !part_.keeps(offset)) return true;
    return take(offset, cell);
  }
  static constexpr bool kTakesEntryRuns = false;  // in-chunk order comes from the decoder's walk
  void entries(const unsigned char*, int64_t) {}
  static constexpr bool kTakesKeyRanges = false;
  static constexpr bool kTakesBack = false;
  int mark() const { return 0; }
  void takeBack(int) {}
  bool checkedEntries(const unsigned char*, int64_t, int64_t*, const KeyRange*) { return true; }

 private:
  bool takeRun(int64_t first, const unsigned char* cells, int64_t count) {
    for (int64_t i = 0; i < count; i++)
      if (!take(first + i, cells + i * grid_->cellSize)) return false;
    return true;
  }
  bool take(int64_t offset, const unsigned char* cell) {
    if (!cellStored<0>(cell, grid_->cellSize)) return true;
    for (int d = 0; d < grid_->numDimensions; d++)
      coordinates_[d] = first_[d] + static_cast<int32_t>(part_.along(offset, d));
    stopped_ = !(*visit_)(coordinates_, cell);
    return !stopped_;
  }

  const CubeGrid* grid_;
  const Kept* kept_;
  ChunkPart part_;
  const Visit* visit_;
  const int32_t* first_ = nullptr;
  int32_t coordinates_[MAX_DIMENSIONS] = {};
  bool stopped_ = false;
};

Status visitCells(const HolapCube* cube, const CoordinateSelection& selection, const VisitWorker::Visit& visit) {
  const CubeGrid& grid = cubeGrid(cube);
  Kept kept;
  Status status = keptOf(grid, selection, &kept);
  if (!status.ok()) return status;
  BoxChunks chunks(grid, kept.low, kept.high);
  std::vector<VisitWorker> team;
  team.emplace_back(grid, kept, visit);
  return walkPieces(cube, chunks, team, 1);
}

}  // namespace

MeasureField measureField(const Schema& schema, size_t index) {
  MeasureField field;
  field.type = schema.measures[index].type;
  field.offset = measureOffset(schema, index);
  field.scale = schema.measures[index].scale;
  return field;
}

Status aggregateMeasure(const HolapCube* cube, const CoordinateSelection& selection,
                        const std::vector<int32_t>& byDimensions, const MeasureField& field, int threads,
                        std::vector<MeasureFigures>* groups) {
  std::vector<MeasureFigures> answer;
  Status status = guardAllocation([&] { return aggregate(cube, selection, byDimensions, field, threads, &answer); });
  groups->clear();
  if (status.ok()) groups->swap(answer);
  return status;
}

Status visitStoredCells(const HolapCube* cube, const CoordinateSelection& selection,
                        const std::function<bool(const int32_t* coordinates, const unsigned char* cell)>& visit) {
  return guardAllocation([&] { return visitCells(cube, selection, visit); });
}

}  // namespace holap
