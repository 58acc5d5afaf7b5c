/* The walk of the box queries over the stored chunks of a box: the chunks
 * of the grid that meet it, as rows sought through the cube's map of entry
 * starts (so that a chunk that is not stored costs nothing), cut into pieces
 * that worker threads share, and each stored chunk's cells handed to a sink
 * through the decoder's run walk, a sparse chunk's entries in runs. The box
 * aggregates, group-bys and slices (holapBox.cpp) and the measure reads
 * (measureQuery.cpp) go through it. */
#ifndef HOLAP_BOX_WALK_H
#define HOLAP_BOX_WALK_H

#include <errno.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "read/holapBoxKernels.h"
#include "read/holapFastRead.h"
#include "read/holapWorkers.h"

namespace holap {

// The group figures of all workers together stay below this many bytes;
// a group-by over more groups takes fewer threads.
constexpr int64_t kGroupFiguresBudget = int64_t{256} << 20;

#ifdef HOLAP_FAULT_INJECTION
// Counts one stored, non-empty chunk read by a box query (holapBoxChunkReadCount).
void countBoxChunkRead();
#else
inline void countBoxChunkRead() {}
#endif

inline Status checkThreads(int threads) {
  if (threads >= 0) return Status{};
  return Status::failure(formatMessage("the thread count %d is negative (0 takes one per core)", threads));
}

// The chunks of the grid that meet a box, as rows along the last
// dimension: row r holds the chunk numbers rowFirst(r) .. rowFirst(r) +
// rowLength() - 1, rows in ascending chunk number.
class BoxChunks {
 public:
  BoxChunks(const CubeGrid& grid, const int32_t* low, const int32_t* high) : grid_(grid), low_(low), high_(high) {
    const int n = grid.numDimensions;
    for (int d = 0; d < n; d++) {
      first_[d] = low[d] / grid.chunkSizes[d];
      along_[d] = high[d] / grid.chunkSizes[d] - first_[d] + 1;
      total_ *= along_[d];
      if (d < n - 1) rows_ *= along_[d];
    }
  }
  int64_t total() const { return total_; }
  int64_t rows() const { return rows_; }
  int64_t rowLength() const { return along_[grid_.numDimensions - 1]; }

  // The box's chunks cut into about `units` pieces of work, each a run of
  // consecutive chunk numbers inside one row: piece u is chunks
  // first .. last, pieces in ascending chunk number.
  void cutInto(int64_t units) {
    int64_t perRow = std::min(rowLength(), std::max<int64_t>(1, (units + rows_ - 1) / rows_));
    pieceLength_ = (rowLength() + perRow - 1) / perRow;
    piecesPerRow_ = (rowLength() + pieceLength_ - 1) / pieceLength_;
  }
  int64_t pieces() const { return rows_ * piecesPerRow_; }
  // Also gives the chunk's index along each dimension in index[].
  void piece(int64_t u, uint32_t* first, uint32_t* last, int32_t* index) const {
    uint32_t rowStart = rowFirst(u / piecesPerRow_, index);
    int64_t from = u % piecesPerRow_ * pieceLength_;
    *first = rowStart + static_cast<uint32_t>(from);
    *last = rowStart + static_cast<uint32_t>(std::min(from + pieceLength_, rowLength()) - 1);
    index[grid_.numDimensions - 1] += static_cast<int32_t>(from);
  }
  // The first chunk of row `row`, and its index along each dimension.
  uint32_t rowFirst(int64_t row, int32_t* index) const {
    const int n = grid_.numDimensions;
    int64_t chunkNum = first_[n - 1];
    index[n - 1] = first_[n - 1];
    // Rows and chunks along a dimension are 32-bit numbers: the narrower
    // division is the quicker.
    uint32_t left = static_cast<uint32_t>(row);
    for (int d = n - 2; d >= 0; d--) {
      const uint32_t along = static_cast<uint32_t>(along_[d]);
      index[d] = first_[d] + static_cast<int32_t>(left % along);
      left /= along;
      chunkNum += index[d] * grid_.chunkStride[d];
    }
    return static_cast<uint32_t>(chunkNum);
  }
  uint32_t rowFirst(int64_t row) const {
    int32_t index[MAX_DIMENSIONS];
    return rowFirst(row, index);
  }
  uint32_t firstChunk() const { return rowFirst(0); }
  uint32_t lastChunk() const { return static_cast<uint32_t>(rowFirst(rows_ - 1) + rowLength() - 1); }

  // Chunk chunkNum's first coordinates and the in-chunk range of the box in
  // it, clipped to the cube.
  void rangeOf(uint32_t chunkNum, int32_t* first, int32_t* rangeLow, int32_t* rangeHigh) const {
    for (int d = 0; d < grid_.numDimensions; d++) {
      // Chunk numbers and strides are 32-bit: the narrower division is the quicker.
      int32_t index = static_cast<int32_t>(chunkNum / static_cast<uint32_t>(grid_.chunkStride[d]) %
                                           static_cast<uint32_t>(grid_.chunksAlong[d]));
      rangeAlong(d, index, first, rangeLow, rangeHigh);
    }
  }
  // The same for the chunk of index[] along each dimension.
  void rangeAt(const int32_t* index, int32_t* first, int32_t* rangeLow, int32_t* rangeHigh) const {
    for (int d = 0; d < grid_.numDimensions; d++) rangeAlong(d, index[d], first, rangeLow, rangeHigh);
  }
  // The same for chunk chunkNum when rangeAt filled them in for chunk
  // rowChunk, whose index along the last dimension is rowIndex, and chunkNum
  // lies up to `ahead` chunks further along rowChunk's row (where only the
  // last dimension's index changes); otherwise as rangeOf.
  void rangeInRow(uint32_t chunkNum, uint32_t rowChunk, int32_t rowIndex, int64_t ahead, int32_t* first,
                  int32_t* rangeLow, int32_t* rangeHigh) const {
    if (chunkNum - rowChunk > ahead) return rangeOf(chunkNum, first, rangeLow, rangeHigh);
    rangeAlong(grid_.numDimensions - 1, rowIndex + static_cast<int32_t>(chunkNum - rowChunk), first, rangeLow,
               rangeHigh);
  }

 private:
  void rangeAlong(int d, int32_t index, int32_t* first, int32_t* rangeLow, int32_t* rangeHigh) const {
    first[d] = index * grid_.chunkSizes[d];
    rangeLow[d] = std::max(low_[d] - first[d], 0);
    rangeHigh[d] = std::min(high_[d] - first[d], grid_.chunkSizes[d] - 1);
  }

  const CubeGrid& grid_;
  const int32_t* low_;
  const int32_t* high_;
  int32_t first_[MAX_DIMENSIONS];
  int64_t along_[MAX_DIMENSIONS];
  int64_t total_ = 1;
  int64_t rows_ = 1;
  int64_t pieceLength_ = 1;
  int64_t piecesPerRow_ = 1;
};

// The first chunk (in chunk order) found unreadable.
struct ChunkFault {
  int64_t index = INT64_MAX;
  ChunkLocation location;
  holap::Status status;
};

// The stored chunks of runs of chunk numbers, in ascending order, for one
// worker: each run is sought through the cube's map of entry starts, so the
// cost follows the stored chunks and the pages, never the grid. On a file
// whose entries that map cannot follow (out of chunk order), every chunk of
// the run is searched for as a point query searches, so that a box gives
// what the queries of its cells give on every file.
class RunChunks {
 public:
  RunChunks(const HolapCube* cube, const BoxChunks& box)
      : cube_(cube), stored_(cube, box.firstChunk(), box.lastChunk()), orderly_(stored_.status().ok()) {}
  // Whether the chunks come from the map of entry starts (rather than a
  // search per chunk).
  bool orderly() const { return orderly_; }
  // Starts the chunks first .. last (runs taken in ascending order).
  void start(uint32_t first, uint32_t last) {
    runFirst_ = first;
    runLast_ = last;
    nextChunk_ = first;
    if (!orderly_ || (holding_ && held_.chunkNum >= runFirst_)) return;
    holding_ = false;
    stored_.seek(runFirst_);
  }
  bool next(ChunkLocation* location) {
    if (!orderly_) return searchNext(location);
    if (holding_) {
      if (held_.chunkNum > runLast_) return false;
      *location = held_;
      holding_ = false;
      return true;
    }
    // Straight into *location: a copy of what was just written costs more
    // than the rest of the step.
    if (!stored_.next(location)) return false;
    if (location->chunkNum <= runLast_) return true;
    held_ = *location;  // kept for a later run
    holding_ = true;
    return false;
  }

 private:
  bool searchNext(ChunkLocation* location) {
    if (const std::vector<uint32_t>* numbers = holap::cubeEntryStarts(cube_).chainNumbers()) {
      // Only numbers that some entry holds can be found.
      for (auto at = std::lower_bound(numbers->begin(), numbers->end(), std::max(nextChunk_, runFirst_));
           at != numbers->end() && *at <= runLast_; ++at) {
        nextChunk_ = *at + 1;
        *location = holap::findChunk(cube_, *at);
        if (location->state != ChunkState::kNotStored) return true;
        if (nextChunk_ == 0) break;
      }
      nextChunk_ = runLast_ + 1;
      return false;
    }
    while (nextChunk_ <= runLast_ && nextChunk_ >= runFirst_) {
      *location = holap::findChunk(cube_, nextChunk_++);
      if (location->state != ChunkState::kNotStored) return true;
      if (nextChunk_ == 0) break;  // wrapped past the last chunk number
    }
    return false;
  }

  const HolapCube* cube_;
  holap::StoredChunks stored_;
  bool orderly_;
  uint32_t runFirst_ = 0, runLast_ = 0, nextChunk_ = 0;
  bool holding_ = false;  // held_ was taken from stored_ but belongs to a later run
  ChunkLocation held_;
};

// The in-chunk position along one dimension of an in-chunk offset: shifts
// where the extents are powers of two, divisions (which cost more than the
// rest of a sparse entry's work) only otherwise.
class Axis {
 public:
  Axis() = default;
  Axis(const CubeGrid& grid, int d) : stride_(grid.offsetStride[d]), extent_(grid.chunkSizes[d]) {
    bool powers = (stride_ & (stride_ - 1)) == 0 && (extent_ & (extent_ - 1)) == 0;
    shift_ = powers ? __builtin_ctzll(static_cast<uint64_t>(stride_)) : -1;
  }
  int64_t operator()(int64_t offset) const {
    return shift_ >= 0 ? (offset >> shift_) & (extent_ - 1) : offset / stride_ % extent_;
  }

 private:
  // Left unset by the default constructor: arrays of axes are filled only
  // as far as the cube has dimensions.
  int64_t stride_;
  int64_t extent_;
  int shift_;
};

// Whether the box takes every cell of the chunk's full extent (never so for
// an edge chunk, whose range is clipped to the cube).
inline bool takesWholeChunk(const CubeGrid& grid, const int32_t* rangeLow, const int32_t* rangeHigh) {
  for (int d = 0; d < grid.numDimensions; d++)
    if (rangeLow[d] != 0 || rangeHigh[d] != grid.chunkSizes[d] - 1) return false;
  return true;
}

// The range as a test on keys (see KeyRange); false when a dimension the
// range cuts has an extent, or a stride, that is not a power of two.
inline bool keyRangeOf(const CubeGrid& grid, const int32_t* rangeLow, const int32_t* rangeHigh,
                       holap::KeyRange* range) {
  range->dimensions = 0;
  for (int d = 0; d < grid.numDimensions; d++) {
    if (rangeLow[d] == 0 && rangeHigh[d] == grid.chunkSizes[d] - 1) continue;
    const int64_t stride = grid.offsetStride[d];
    if (grid.chunkShift[d] < 0 || (stride & (stride - 1)) != 0) return false;
    int k = range->dimensions++;
    range->shift[k] = __builtin_ctzll(static_cast<uint64_t>(stride));
    range->mask[k] = static_cast<uint32_t>(grid.chunkSizes[d] - 1);
    range->low[k] = static_cast<uint32_t>(rangeLow[d]);
    range->span[k] = static_cast<uint32_t>(rangeHigh[d] - rangeLow[d]);
  }
  return true;
}

// Calls take(entries, count) for a sparse chunk's entries, piece by piece
// of whole entries on one page (an entry across a page end copied alone),
// until take returns false; returns whether every piece was taken.
template <typename Take>
bool forEachEntryPiece(const CubeGrid& grid, const holap::ChunkLayout& layout, const holap::PayloadBytes& payload,
                       Take&& take) {
  return payload.forEachPiece(layout.sparseBase, holap::sparseEntryCount(grid, layout), grid.entrySize, take);
}

// A sparse chunk's entries handed to the sink in runs: every entry when the
// box takes the whole chunk, else the entries whose cells lie in the range.
// That holds when the keys ascend strictly below cellsPerChunk, as a writer
// lays them out; otherwise a point query's binary search can miss entries,
// and this gives nothing and returns false (the decoder's walk then gives
// what the search finds).
template <typename Sink>
bool scanSparseChunk(const CubeGrid& grid, const holap::ChunkLayout& layout, const holap::PayloadBytes& payload,
                     const int32_t* rangeLow, const int32_t* rangeHigh, Sink& sink) {
  const int64_t entrySize = grid.entrySize;
  const bool whole = takesWholeChunk(grid, rangeLow, rangeHigh);
  holap::KeyRange keyRange;
  // Whole: every entry, checked and summed in one pass. Cut: the same with
  // the range test in the pass when the sink takes it and the extents are
  // powers of two; else runs of the entries in the range. A sink that cannot
  // take back what it was given has the keys checked first.
  const bool oneTest = !whole && Sink::kTakesKeyRanges && keyRangeOf(grid, rangeLow, rangeHigh, &keyRange);
  const bool onePass = (whole || oneTest) && Sink::kTakesBack;
  int64_t previous = -1;
  if (!Sink::kTakesBack && !forEachEntryPiece(grid, layout, payload, [&](const unsigned char* entries, int64_t count) {
        return holap::sparseKeysAscend(entries, count, grid.keyWidth, entrySize, &previous, grid.cellsPerChunk);
      }))
    return false;
  Axis axes[MAX_DIMENSIONS];
  for (int d = 0; d < grid.numDimensions && !onePass; d++) axes[d] = Axis(grid, d);
  auto inRange = [&](int64_t key) {
    for (int d = 0; d < grid.numDimensions; d++) {
      int64_t along = axes[d](key);
      if (along < rangeLow[d] || along > rangeHigh[d]) return false;
    }
    return true;
  };
  const auto before = sink.mark();
  previous = -1;
  bool ascend = forEachEntryPiece(grid, layout, payload, [&](const unsigned char* entries, int64_t count) {
    if (onePass) return sink.checkedEntries(entries, count, &previous, oneTest ? &keyRange : nullptr);
    if (Sink::kTakesBack &&
        !holap::sparseKeysAscend(entries, count, grid.keyWidth, entrySize, &previous, grid.cellsPerChunk))
      return false;
    if (whole) {  // one run, without a pass that finds nothing to leave out
      sink.entries(entries, count);
      return true;
    }
    int64_t runStart = 0;
    for (int64_t i = 0; i < count; i++) {
      if (inRange(decodeKey(entries + i * entrySize, grid.keyWidth))) continue;
      if (i > runStart) sink.entries(entries + runStart * entrySize, i - runStart);
      runStart = i + 1;
    }
    if (count > runStart) sink.entries(entries + runStart * entrySize, count - runStart);
    return true;
  });
  if (!ascend) sink.takeBack(before);
  return ascend;
}

// Whether the sink takes a mixed chunk's cells in any order (kTakesCore):
// the rows of the dense core in one call each, through
//   void coreCells(const unsigned char* cells, int64_t count);
// and the sparse entries a point query reads through entries().
template <typename Sink, typename = void>
struct TakesCore : std::false_type {};
template <typename Sink>
struct TakesCore<Sink, std::void_t<decltype(Sink::kTakesCore)>> : std::bool_constant<Sink::kTakesCore> {};

// Whether the sink needs to know where each cell of the core lies
// (kTakesCoreAt), as a group-by does: it is first told the present values,
//   void startCore(const int32_t* presentAt, const int32_t* valueCounts);
// presentAt[bitmapRunStart[d] + p] the in-chunk value of dimension d at core
// position p, and then takes the core's cells through
//   void coreCellsAt(int64_t index, const unsigned char* cells, int64_t count);
// index the core position (row-major over the present values) of the first.
template <typename Sink, typename = void>
struct TakesCoreAt : std::false_type {};
template <typename Sink>
struct TakesCoreAt<Sink, std::void_t<decltype(Sink::kTakesCoreAt)>> : std::bool_constant<Sink::kTakesCoreAt> {};

// Calls take(cells, count) for `count` cells of grid.cellSize bytes lying
// from payload offset `at` on, in pieces that never cross a page boundary
// (a cell across one copied alone).
template <typename Take>
void forEachCellPiece(const CubeGrid& grid, const holap::PayloadBytes& payload, int64_t at, int64_t count,
                      Take&& take) {
  payload.forEachPiece(at, count, grid.cellSize, [&](const unsigned char* cells, int64_t whole) {
    take(cells, whole);
    return true;
  });
}

// The sparse entries of a mixed chunk that a point query in the range reads,
// handed to the sink in runs, for scanMixedChunk: marks[bitmapRunStart[d] +
// v] tells of value v of dimension d (0 outside the range, 1 absent from the
// core, 2 present). Row by row along the last dimension (the keys ascend, so
// a row's entries lie together): a row with a value absent from the core and
// the rest in the range is taken whole when the range spans the last
// dimension, and only the entries of the other rows are judged one by one.
// Every key is checked on the way, in the checked kernel for the entries
// taken whole; false when one breaks the rule.
template <int kWidth, typename Sink>
bool scanMixedEntries(const CubeGrid& grid, const holap::ChunkLayout& layout, const holap::PayloadBytes& payload,
                      const int32_t* rangeLow, const int32_t* rangeHigh, const uint8_t* marks, Sink& sink) {
  const int n = grid.numDimensions;
  const int64_t entrySize = grid.entrySize;
  Axis axes[MAX_DIMENSIONS];
  for (int d = 0; d < n; d++) axes[d] = Axis(grid, d);
  const int64_t extent = grid.chunkSizes[n - 1];
  const uint8_t* lastMarks = marks + grid.bitmapRunStart[n - 1];
  const bool lastWhole = rangeLow[n - 1] == 0 && rangeHigh[n - 1] == extent - 1;
  const int64_t limit = grid.cellsPerChunk;
  const int64_t rows = grid.cellsPerChunk / extent;
  // Whether the cells of row `row` (along the last dimension) lie in the
  // range in every other dimension, and whether one of those values is
  // absent from the core.
  auto rowMarks = [&](int64_t row, bool* inRange, bool* absent) {
    const int64_t first = row * extent;
    *inRange = true;
    *absent = false;
    for (int d = 0; d < n - 1; d++) {
      const uint8_t mark = marks[grid.bitmapRunStart[d] + axes[d](first)];
      *inRange &= mark != 0;
      *absent |= mark == 1;
    }
  };
  int64_t previous = -1;  // the key before the entries not yet handed over
  int64_t lastKey = -1;   // the last key judged or taken
  return forEachEntryPiece(grid, layout, payload, [&](const unsigned char* entries, int64_t count) {
    auto keyOf = [&](int64_t i) -> int64_t {
      return static_cast<uint32_t>(holap::KeysInPlace<kWidth>::read(entries + i * entrySize));
    };
    int64_t runStart = 0;  // the entries runStart .. i - 1 are taken, not yet handed over
    auto handOver = [&](int64_t end) {
      bool kept = true;
      if constexpr (Sink::kTakesBack)
        kept =
            end <= runStart || sink.checkedEntries(entries + runStart * entrySize, end - runStart, &previous, nullptr);
      else if (end > runStart)
        sink.entries(entries + runStart * entrySize, end - runStart);  // their keys were checked before
      runStart = end;
      return kept;
    };
    int64_t i = 0;
    while (i < count) {
      const int64_t key = keyOf(i);
      int64_t row = key / extent;
      bool inRange, absent;
      rowMarks(row, &inRange, &absent);
      int64_t next = i + 1;
      bool rowTaken = inRange;
      if (inRange && absent && lastWhole) {
        // Taken whole, with the rows after it that are too (up to a few, so
        // that a chunk of few entries costs no walk over its rows): the
        // first entry past them searched without branches among the next
        // entries that can lie in them (keys that ascend strictly leave no
        // more); keys that break the rule give some later entry, and the
        // kernel finds them.
        const int64_t lastRow = std::min(rows, row + 16);
        bool more = true;
        while (++row < lastRow && more) {
          bool rowInRange, rowAbsent;
          rowMarks(row, &rowInRange, &rowAbsent);
          more = rowInRange && rowAbsent;
        }
        const int64_t end = (more ? row : row - 1) * extent;
        int64_t span = std::min(count, i + (end - key)) - next;
        if (span > 0) {
          while (span > 1) {
            const int64_t half = span / 2;
            next = keyOf(next + half) < end ? next + half : next;
            span -= half;
          }
          next += keyOf(next) < end;
        }
      } else {
        // The row's entries one after another; one whose entries are all
        // taken, as a writer's are, is found so without a branch per entry
        // (the kernel checks its keys).
        const int64_t rowEnd = (row + 1) * extent;
        for (next = i; next < count; next++) {
          const int64_t nextKey = keyOf(next);
          if (nextKey >= rowEnd) break;
          const uint8_t mark = lastMarks[axes[n - 1](nextKey)];
          rowTaken &= (mark != 0) & (absent | (mark == 1));
        }
      }
      if (rowTaken) {
        i = next;
        lastKey = keyOf(next - 1);
        continue;
      }
      for (; i < next; i++) {
        const int64_t entryKey = keyOf(i);
        if (entryKey <= lastKey || entryKey >= limit) return false;
        lastKey = entryKey;
        const uint8_t mark = lastMarks[axes[n - 1](entryKey)];
        if (inRange && mark != 0 && (absent || mark == 1)) continue;  // taken
        if (!handOver(i)) return false;
        previous = entryKey;
        runStart = i + 1;
      }
    }
    return handOver(count);
  });
}

// A mixed chunk's cells in the range for a sink that takes them in any
// order. The dense core is the cross product of the present values, stored
// one after another: the present values in the range are a run of core
// positions along each dimension, so each row of the core in the range lies
// whole in memory and goes to the dense kernel at once (rows whole along the
// last dimensions merge), however the present values lie among the absent
// ones. The sparse entries a point query reads (in the range, some value
// absent from the core) follow in runs (scanMixedEntries). That holds when
// the keys ascend strictly below cellsPerChunk; otherwise what was given is
// taken back and this returns false (the decoder's walk then gives what the
// search finds).
template <typename Sink>
bool scanMixedChunk(const CubeGrid& grid, const holap::ChunkLayout& layout, const holap::PayloadBytes& payload,
                    const int32_t* rangeLow, const int32_t* rangeHigh, Sink& sink) {
  const int n = grid.numDimensions;
  if (grid.cellSize > 8) return false;  // the sinks that take a core read numbers of 1 to 4 bytes
  // A sink that cannot take back what it was given has the keys checked
  // first.
  int64_t previous = -1;
  if (!Sink::kTakesBack && !forEachEntryPiece(grid, layout, payload, [&](const unsigned char* entries, int64_t count) {
        return holap::sparseKeysAscend(entries, count, grid.keyWidth, grid.entrySize, &previous, grid.cellsPerChunk);
      }))
    return false;
  const auto before = sink.mark();
  thread_local std::vector<int32_t> presentAt;
  if constexpr (TakesCoreAt<Sink>::value) presentAt.resize(static_cast<size_t>(grid.bitmapBits));
  // Per dimension and in-chunk value: 0 outside the range, 1 in it and
  // absent from the core, 2 in it and present; and the core positions of
  // the present values in the range, first .. end - 1.
  thread_local std::vector<uint8_t> marks;
  marks.resize(static_cast<size_t>(grid.bitmapBits));
  int64_t firstPosition[MAX_DIMENSIONS] = {}, endPosition[MAX_DIMENSIONS] = {}, coreStride[MAX_DIMENSIONS] = {};
  bool coreMet = true;
  for (int d = 0; d < n; d++) {
    uint8_t* mark = marks.data() + grid.bitmapRunStart[d];
    const int64_t runStart = grid.bitmapRunStart[d];
    const uint32_t low = static_cast<uint32_t>(rangeLow[d]), span = static_cast<uint32_t>(rangeHigh[d] - rangeLow[d]);
    // The present values below the range and up to its end: the core
    // positions of those in it run from the first count to the second.
    int64_t below = 0, upTo = 0, seen = 0;
    for (int32_t v = 0; v < grid.chunkSizes[d]; v++) {
      const int64_t bit = runStart + v;
      const uint32_t present =
          layout.bitmap ? (layout.bitmap[bit >> 3] >> (bit & 7)) & 1 : holap::valuePresent(grid, layout, payload, d, v);
      const uint32_t inRange = static_cast<uint32_t>(v) - low <= span;
      mark[v] = static_cast<uint8_t>(inRange * (1 + present));
      if constexpr (TakesCoreAt<Sink>::value) {
        presentAt[static_cast<size_t>(runStart + seen)] = v;
        seen += present;
      }
      below += present & static_cast<uint32_t>(static_cast<uint32_t>(v) < low);
      upTo += present & static_cast<uint32_t>(static_cast<uint32_t>(v) <= low + span);
    }
    firstPosition[d] = below;
    endPosition[d] = upTo;
    if (upTo == below) coreMet = false;
  }
  if constexpr (TakesCoreAt<Sink>::value) {
    if (coreMet) sink.startCore(presentAt.data(), layout.valueCounts);
  }
  if (coreMet) {
    coreStride[n - 1] = 1;
    for (int d = n - 2; d >= 0; d--) coreStride[d] = coreStride[d + 1] * layout.valueCounts[d + 1];
    int j = n - 1;  // the spans run along dimension j and every one after it
    while (j > 0 && firstPosition[j] == 0 && endPosition[j] == layout.valueCounts[j]) j--;
    const int64_t count = (endPosition[j] - firstPosition[j]) * coreStride[j];
    int64_t position[MAX_DIMENSIONS];
    for (int d = 0; d < j; d++) position[d] = firstPosition[d];
    for (;;) {
      int64_t index = firstPosition[j] * coreStride[j];
      for (int d = 0; d < j; d++) index += position[d] * coreStride[d];
      forEachCellPiece(grid, payload, layout.denseBase + index * grid.cellSize, count,
                       [&](const unsigned char* cells, int64_t cellCount) {
                         if constexpr (TakesCoreAt<Sink>::value) {
                           sink.coreCellsAt(index, cells, cellCount);
                           index += cellCount;
                         } else {
                           sink.coreCells(cells, cellCount);
                         }
                       });
      int d = j - 1;
      while (d >= 0 && ++position[d] == endPosition[d]) {
        position[d] = firstPosition[d];
        d--;
      }
      if (d < 0) break;
    }
  }
  bool ascend = false;
  switch (grid.keyWidth) {
    case 0:
      ascend = scanMixedEntries<0>(grid, layout, payload, rangeLow, rangeHigh, marks.data(), sink);
      break;
    case 1:
      ascend = scanMixedEntries<1>(grid, layout, payload, rangeLow, rangeHigh, marks.data(), sink);
      break;
    case 2:
      ascend = scanMixedEntries<2>(grid, layout, payload, rangeLow, rangeHigh, marks.data(), sink);
      break;
    case 3:
      ascend = scanMixedEntries<3>(grid, layout, payload, rangeLow, rangeHigh, marks.data(), sink);
      break;
    default:
      ascend = scanMixedEntries<4>(grid, layout, payload, rangeLow, rangeHigh, marks.data(), sink);
      break;
  }
  if (!ascend) sink.takeBack(before);
  return ascend;
}

// A dense chunk whose range comes in short spans (an edge chunk cut by the
// cube's end, or a box that cuts the chunk), for a sink that takes its
// cells in any order: the cells from the range's first to its last lie in
// one piece of memory, and go to the kernel in one pass with a mask that
// leaves out the cells outside the range (kept while the range repeats, as
// it does along a row of edge chunks). False, with nothing given, when the
// spans are long enough to need no mask, or the piece is not whole in
// memory or in the payload (the decoder's walk then takes it).
template <typename Sink>
bool scanDenseSpans(const CubeGrid& grid, const holap::ChunkLayout& layout, const holap::PayloadBytes& payload,
                    const int32_t* rangeLow, const int32_t* rangeHigh, Sink& sink) {
  constexpr int64_t kShortSpan = 64;
  const int n = grid.numDimensions;
  int j = n - 1;  // the spans run along dimension j and every one after it
  while (j > 0 && rangeLow[j] == 0 && rangeHigh[j] == grid.chunkSizes[j] - 1) j--;
  if ((rangeHigh[j] - rangeLow[j] + 1) * grid.offsetStride[j] >= kShortSpan) return false;
  int64_t first = 0, last = 0;
  for (int d = 0; d < n; d++) {
    first += rangeLow[d] * grid.offsetStride[d];
    last += rangeHigh[d] * grid.offsetStride[d];
  }
  const int64_t count = last - first + 1;
  if ((last + 1) * grid.cellSize > layout.size) return false;
  const unsigned char* cells = payload.contiguous(first * grid.cellSize, count * grid.cellSize);
  if (!cells) return false;
  struct Mask {
    std::vector<int32_t> extents, low, high;
    std::vector<uint8_t> bytes;
  };
  thread_local Mask mask;
  if (mask.low.size() != static_cast<size_t>(n) || !std::equal(rangeLow, rangeLow + n, mask.low.begin()) ||
      !std::equal(rangeHigh, rangeHigh + n, mask.high.begin()) ||
      !std::equal(grid.chunkSizes, grid.chunkSizes + n, mask.extents.begin())) {
    mask.extents.assign(grid.chunkSizes, grid.chunkSizes + n);
    mask.low.assign(rangeLow, rangeLow + n);
    mask.high.assign(rangeHigh, rangeHigh + n);
    mask.bytes.assign(static_cast<size_t>(count), 0);
    const int64_t span = (rangeHigh[j] - rangeLow[j] + 1) * grid.offsetStride[j];
    int32_t position[MAX_DIMENSIONS];
    for (int d = 0; d < j; d++) position[d] = rangeLow[d];
    for (;;) {
      int64_t at = rangeLow[j] * grid.offsetStride[j];
      for (int d = 0; d < j; d++) at += position[d] * grid.offsetStride[d];
      std::fill_n(mask.bytes.begin() + (at - first), span, uint8_t{1});
      int d = j - 1;
      while (d >= 0 && ++position[d] > rangeHigh[d]) {
        position[d] = rangeLow[d];
        d--;
      }
      if (d < 0) break;
    }
  }
  sink.maskedCells(cells, mask.bytes.data(), count);
  return true;
}

// Walks the cells of one stored chunk in the box through the decoder; the
// aggregates scan a sparse chunk's entries in runs themselves, and a mixed
// chunk's core by rows.
template <typename Sink>
holap::Status walkChunk(const ChunkLocation& location, const int32_t* rangeLow, const int32_t* rangeHigh, Sink& sink) {
  if (location.state != ChunkState::kStored) return holap::locationStatus(location);
  if (location.payloadSize == 0 && location.encoding != CHUNK_MIXED) return holap::Status{};
  countBoxChunkRead();
  holap::ChunkLayout layout;
  if (holap::Status laidOut = holap::chunkLayout(location, &layout); !laidOut.ok()) return laidOut;
  holap::PayloadView view(location);
  const CubeGrid& grid = holap::cubeGrid(location.cube);
  if (Sink::kTakesEntryRuns && location.encoding == CHUNK_SPARSE &&
      scanSparseChunk(grid, layout, view.bytes(), rangeLow, rangeHigh, sink))
    return holap::Status{};
  if constexpr (TakesCore<Sink>::value) {
    if (location.encoding == CHUNK_MIXED && scanMixedChunk(grid, layout, view.bytes(), rangeLow, rangeHigh, sink))
      return holap::Status{};
    if constexpr (!TakesCoreAt<Sink>::value) {
      if (location.encoding == CHUNK_DENSE && scanDenseSpans(grid, layout, view.bytes(), rangeLow, rangeHigh, sink))
        return holap::Status{};
    }
  }
  holap::LayoutFault fault = holap::walkRuns(grid, location.chunkNum, layout, view.bytes(), rangeLow, rangeHigh, sink);
  if (fault == holap::LayoutFault::kNone) return holap::Status{};
  return holap::brokenLayout(fault, true);
}

// The decoder's walk over a mixed chunk and the figures of a group-by live
// on the heap.
template <typename Operation>
Status guardAllocation(Operation&& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return Status::systemCall(ERR_NOMEM, "out of memory");
  }
}

// The worker threads that a box query over `chunks` takes: `threads` (0: one
// per core), fewer when the box has too few cells to share out.
int workersFor(int threads, const CubeGrid& grid, const BoxChunks& chunks);
// The same sized by the work: one thread per 2^20 stored payload bytes of
// the chunks the box meets (measured through the map of entry starts, and
// only as far as the threads asked for can take), so that a sparse or small
// box stays on the calling thread however many cells its chunks span. The
// tests' lowered threshold (setCellsPerThreadForTesting) takes the rule of
// cells above.
int workersFor(int threads, const HolapCube* cube, const BoxChunks& chunks);

// Hands every stored chunk of the box to workers[w] for worker thread w,
// the box cut into about `units` pieces (BoxChunks::cutInto); blocks of
// pieces go out in ascending order, so that the first unreadable chunk
// found is the first of the box whatever the thread count; that one is the
// walk's failure. A worker has
//   void startPiece(int64_t piece);  before the chunks of a piece
//   Status chunk(const ChunkLocation& location, const int32_t* first,
//                const int32_t* rangeLow, const int32_t* rangeHigh);
//                                    a stored chunk of the piece: its first
//                                    coordinates, the box's in-chunk range
//   bool stopped() const;            after each chunk: ends the walk
//   void endPiece(int64_t piece);    once every chunk of the piece is taken
template <typename Worker>
Status walkPieces(const HolapCube* cube, BoxChunks& chunks, std::vector<Worker>& workers, int64_t units) {
  const int count = static_cast<int>(workers.size());
  chunks.cutInto(units);
  const int64_t pieces = chunks.pieces();
  const int64_t block = count == 1 ? pieces : std::max<int64_t>(1, pieces / (int64_t{count} * 16));
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<ChunkFault> faults(static_cast<size_t>(count));
  auto work = [&](int w) {
    RunChunks stored(cube, chunks);
    const int n = holap::cubeGrid(cube).numDimensions;
    int32_t first[MAX_DIMENSIONS], rangeLow[MAX_DIMENSIONS], rangeHigh[MAX_DIMENSIONS];
    while (!failed.load(std::memory_order_relaxed)) {
      int64_t begin = next.fetch_add(block);
      if (begin >= pieces) return;
      for (int64_t u = begin; u < std::min(pieces, begin + block); u++) {
        uint32_t firstChunk, lastChunk;
        int32_t index[MAX_DIMENSIONS];
        chunks.piece(u, &firstChunk, &lastChunk, index);
        stored.start(firstChunk, lastChunk);
        chunks.rangeAt(index, first, rangeLow, rangeHigh);
        workers[w].startPiece(u);
        ChunkLocation location;
        while (stored.next(&location)) {
          chunks.rangeInRow(location.chunkNum, firstChunk, index[n - 1], lastChunk - firstChunk, first, rangeLow,
                            rangeHigh);
          holap::Status walked = workers[w].chunk(location, first, rangeLow, rangeHigh);
          if (walked.ok()) {
            if (workers[w].stopped()) return;
            continue;
          }
          faults[w] = ChunkFault{static_cast<int64_t>(location.chunkNum), location, std::move(walked)};
          failed = true;
          return;
        }
        workers[w].endPiece(u);
      }
    }
  };
  if (Status ran = holap::runSharedWork(count, work); !ran.ok()) return ran;
  const ChunkFault* first = nullptr;
  for (const ChunkFault& candidate : faults)
    if (!candidate.status.ok() && (!first || candidate.index < first->index)) first = &candidate;
  if (!first) return Status{};
  return Status::failure(holap::brokenChunkText(first->location, first->status));
}

// walkPieces with sinks[w] for worker w: each stored chunk's cells go to the
// sink through walkChunk after sink.startChunk(first coordinates). One
// thread takes the box in one piece per row of chunks, more threads about
// sixteen pieces each.
template <typename Sink>
Status walkChunks(const HolapCube* cube, BoxChunks& chunks, std::vector<Sink>& sinks) {
  struct SinkWorker {
    Sink* sink;
    void startPiece(int64_t) {}
    void endPiece(int64_t) {}
    bool stopped() const { return sink->stopped(); }
    Status chunk(const ChunkLocation& location, const int32_t* first, const int32_t* rangeLow,
                 const int32_t* rangeHigh) {
      sink->startChunk(first);
      return walkChunk(location, rangeLow, rangeHigh, *sink);
    }
  };
  std::vector<SinkWorker> workers;
  for (Sink& sink : sinks) workers.push_back(SinkWorker{&sink});
  const int64_t count = static_cast<int64_t>(sinks.size());
  return walkPieces(cube, chunks, workers, count == 1 ? 1 : count * 16);
}

}  // namespace holap

#endif
