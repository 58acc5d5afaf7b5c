/*
 * Answers aggregate, count, group-by and slice queries over a box of cube cells. A query checks
 * its arguments, lets BoxChunks work out the chunks the box meets, and has walkChunks feed their
 * cells to sinks. Aggregates and counts give each worker a TotalsSink and merge the figures once
 * the walk is over; slices use a single SliceSink, which passes cells on in order. Group-bys are
 * checked here and then handed to groupByBox. The number of workers follows the stored bytes, or
 * the cell count where that rule does not apply.
 */
#include "read/holapBox.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "read/boxWalk.h"
#include "read/holapBoxKernels.h"
#include "read/holapGroupBy.h"

namespace {

using holap::BoxChunks;
using holap::BoxTotals;
using holap::checkThreads;
using holap::CubeGrid;
using holap::guardAllocation;
using holap::Status;
using holap::walkChunks;
using holap::workersFor;

// Cells read as numbers: 1 to 4 bytes, and 8 (signed 64-bit).
constexpr bool numericCell(int cellSize) { return (cellSize >= 1 && cellSize <= 4) || cellSize == 8; }
// At this setting a worker thread takes no fewer stored bytes than
// kBytesPerThread; tests that need threads on small cubes lower it for their
// own time only (holap::setCellsPerThreadForTesting), and then a worker
// takes no fewer cells of the box's chunks than it.
constexpr int64_t kCellsPerThread = int64_t{1} << 17;
// Atomic because a query may read the setting on one thread while a test changes it on another.
std::atomic<int64_t> cellsPerThread{kCellsPerThread};
// A worker thread takes no fewer stored payload bytes of the box's chunks
// than this: waking one and merging its figures costs about as much as
// reading a few hundred kilobytes, and a thread past the work slows the
// query rather than speeding it.
constexpr int64_t kBytesPerThread = int64_t{1} << 20;

#ifdef HOLAP_FAULT_INJECTION
std::atomic<int64_t> chunkReads{0};
#endif

Status checkBox(const CubeGrid& grid, const int32_t* low, const int32_t* high) {
  if (!numericCell(grid.cellSize))
    return Status::failure(
        formatMessage("cells of %d bytes cannot be read as numbers (1 to 4 or 8 bytes)", grid.cellSize));
  for (int d = 0; d < grid.numDimensions; d++) {
    if (low[d] > high[d])
      return Status::failure(
          ERR_DIM_RANGE,
          formatMessage("in dimension %d the low coordinate %d is above the high one %d", d, low[d], high[d]));
    // Low is at most high by now, so these two tests bound both ends: in a dimension of size 10,
    // the box 0 to 9 passes and 3 to 10 is refused.
    if (low[d] < 0 || high[d] >= grid.dimensionSizes[d])
      return Status::failure(ERR_DIM_RANGE, formatMessage("in dimension %d the box %d to %d leaves the cube (0 to %d)",
                                                          d, low[d], high[d], grid.dimensionSizes[d] - 1));
  }
  return Status{};
}

// The figures of every cell handed over; with countOnly, the count alone
// is right (dense cells are counted without being summed).
class TotalsSink : public holap::CellRuns {
 public:
  TotalsSink(const CubeGrid& grid, bool countOnly)
      : cellSize_(grid.cellSize), keyWidth_(grid.keyWidth), limit_(grid.cellsPerChunk), countOnly_(countOnly) {}
  void startChunk(const int32_t*) {}
  bool stopped() const { return false; }
  bool denseRun(int64_t, const unsigned char* cells, int64_t count) override {
    coreCells(cells, count);
    return true;
  }
  // The figures need no in-chunk order: a mixed chunk's core comes by rows,
  // a dense chunk cut into short spans in one masked pass.
  static constexpr bool kTakesCore = true;
  void maskedCells(const unsigned char* cells, const uint8_t* mask, int64_t count) {
    if (countOnly_)
      totals.count += holap::countMaskedCells(cells, mask, count, cellSize_);
    else
      holap::addMaskedCells(cells, mask, count, cellSize_, &totals);
  }
  void coreCells(const unsigned char* cells, int64_t count) {
    if (countOnly_)
      totals.count += holap::countCells(cells, count, cellSize_);
    else
      holap::addCells(cells, count, cellSize_, &totals);
  }
  // Sums the cell even with countOnly, which is why aggregateBox uses nothing but the count in
  // that case.
  bool sparseCell(int64_t, const unsigned char* cell) override {
    holap::addCell(cell, cellSize_, &totals);
    return true;
  }
  static constexpr bool kTakesEntryRuns = true;
  void entries(const unsigned char* entries, int64_t count) {
    holap::addEntryCells(entries, count, keyWidth_, cellSize_, &totals);
  }
  static constexpr bool kTakesKeyRanges = true;
  static constexpr bool kTakesBack = true;
  // A mark is a full copy of the totals, so takeBack drops whatever was added since it was made.
  BoxTotals mark() const { return totals; }
  void takeBack(const BoxTotals& before) { totals = before; }
  // Checks the keys and adds the cells in one pass. When it returns false, cells of the refused
  // run may already be in the totals; going back to an earlier mark removes them.
  bool checkedEntries(const unsigned char* entries, int64_t count, int64_t* previous, const holap::KeyRange* range) {
    return holap::addCheckedEntryCells(entries, count, keyWidth_, cellSize_, previous, limit_, range, &totals);
  }
  BoxTotals totals;

 private:
  int cellSize_;
  int keyWidth_;
  // Keys have to stay below this: with 1000 cells per chunk, key 999 passes and key 1000 fails the
  // check.
  int64_t limit_;
  bool countOnly_;
};

// Without a non-zero cell there is no minimum or maximum, so all four figures are zero. The cast
// of the sum keeps its value only if the caller has tested sumFits() first.
HolapBoxAggregate figuresOf(const BoxTotals& totals) {
  if (totals.count == 0) return HolapBoxAggregate{0, 0, 0, 0};
  return HolapBoxAggregate{totals.count, static_cast<int64_t>(totals.sum), totals.minimum, totals.maximum};
}

Status overflow() { return Status::failure("the sum of the box does not fit in 64 bits"); }

Status aggregateBox(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads, bool countOnly,
                    HolapBoxAggregate* result) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  Status status = checkThreads(threads);
  if (status.ok()) status = checkBox(grid, low, high);
  if (!status.ok()) return status;
  BoxChunks chunks(grid, low, high);
  // Each worker gets its own copy of the sink, so threads add up figures without sharing totals.
  std::vector<TotalsSink> sinks(static_cast<size_t>(workersFor(threads, cube, chunks)), TotalsSink(grid, countOnly));
  status = walkChunks(cube, chunks, sinks);
  if (!status.ok()) return status;
  BoxTotals total;
  for (const TotalsSink& sink : sinks) total.merge(sink.totals);
  // Leaves before the overflow test, so a box whose sum is too large still has a count.
  if (countOnly) {
    *result = HolapBoxAggregate{total.count, 0, 0, 0};
    return Status{};
  }
  // Only the merged sum has to fit. If one worker reaches 2^63 and another -1, the total of 2^63 -
  // 1 is still a valid answer.
  if (!total.sumFits()) return overflow();
  *result = figuresOf(total);
  return Status{};
}

// Hands each stored non-zero cell to report(coordinates, value), in the
// walk's order (chunk order, then in-chunk order); report returns false to
// stop.
template <typename Report>
class SliceSink : public holap::CellRuns {
 public:
  // Keeps references to the grid and the report, so both must outlive the sink.
  SliceSink(const CubeGrid& grid, Report& report) : grid_(grid), report_(report) {}
  void startChunk(const int32_t* first) { first_ = first; }
  bool stopped() const { return stopped_; }
  static constexpr bool kTakesEntryRuns = false;  // in-chunk order comes from the decoder's walk
  void entries(const unsigned char*, int64_t) {}
  static constexpr bool kTakesKeyRanges = false;
  static constexpr bool kTakesBack = false;
  int mark() const { return 0; }
  void takeBack(int) {}
  bool checkedEntries(const unsigned char*, int64_t, int64_t*, const holap::KeyRange*) { return true; }
  // Goes through sparseCell for each cell, so skipping zeros, working out coordinates and stopping
  // follow the same rules in dense and sparse chunks.
  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    for (int64_t i = 0; i < count; i++)
      if (!sparseCell(first + i, cells + i * grid_.cellSize)) return false;
    return true;
  }
  bool sparseCell(int64_t offset, const unsigned char* cell) override {
    int64_t value = holap::boxCellValue(cell, grid_.cellSize);
    if (value == 0) return true;
    // Turns the in-chunk offset into cube coordinates. With chunk sizes 4 and 5, strides 5 and 1
    // and a chunk starting at (8, 10), offset 13 gives 13 / 5 % 4 = 2 and 13 / 1 % 5 = 3, so the
    // cell is (10, 13).
    for (int d = 0; d < grid_.numDimensions; d++)
      coordinates_[d] = first_[d] + static_cast<int32_t>(offset / grid_.offsetStride[d] % grid_.chunkSizes[d]);
    // The coordinates buffer is overwritten by the next cell, so report has to copy what it wants
    // to keep. The answer is also stored, for stopped() to give after this call has returned.
    stopped_ = !report_(static_cast<const int32_t*>(coordinates_), value);
    return !stopped_;
  }

 private:
  const CubeGrid& grid_;
  Report& report_;
  // Borrowed from startChunk, not copied: it must stay valid while the chunk's cells arrive.
  const int32_t* first_ = nullptr;
  int32_t coordinates_[MAX_DIMENSIONS] = {};
  bool stopped_ = false;
};

// Calls report(coordinates, value) for each stored non-zero cell in the box,
// in chunk order and in-chunk order, on the calling thread.
template <typename Report>
Status sliceBox(const HolapCube* cube, const int32_t* low, const int32_t* high, Report& report) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  Status status = checkBox(grid, low, high);
  if (!status.ok()) return status;
  BoxChunks chunks(grid, low, high);
  // A single sink keeps the cells in one sequence; several would each see only part of the order.
  std::vector<SliceSink<Report>> sinks(1, SliceSink<Report>(grid, report));
  return walkChunks(cube, chunks, sinks);
}

}  // namespace

namespace holap {

Status boxAggregate(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxAggregate* result) {
  return guardAllocation([&] { return aggregateBox(cube, low, high, 1, false, result); });
}

Status boxAggregateThreaded(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads,
                            HolapBoxAggregate* result) {
  return guardAllocation([&] { return aggregateBox(cube, low, high, threads, false, result); });
}

Status boxCount(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads, int64_t* count) {
  return guardAllocation([&] {
    HolapBoxAggregate figures;
    Status status = aggregateBox(cube, low, high, threads, true, &figures);
    // On failure the caller's count is left untouched, and figures, which may never have been
    // filled, is not read.
    if (status.ok()) *count = figures.count;
    return status;
  });
}

Status boxGroupBy(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                  const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups) {
  return guardAllocation([&] {
    Status status = checkThreads(threads);
    if (status.ok()) status = checkBox(cubeGrid(cube), low, high);
    if (!status.ok()) return status;
    return groupByBox(cube, low, high, groupDimensionCount, groupDimensions, threads, groupCount, groups);
  });
}

Status boxSlice(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxCellCallback callback,
                void* userData) {
  return guardAllocation([&] {
    // The callback returns 0 to go on, while report returns true to go on, hence the comparison.
    auto report = [&](const int32_t* coordinates, int64_t value) {
      return callback(userData, coordinates, value) == 0;
    };
    return sliceBox(cube, low, high, report);
  });
}

Status boxSliceToArray(const HolapCube* cube, const int32_t* low, const int32_t* high, int64_t capacity,
                       int32_t* coordinatesOut, int64_t* valuesOut, int64_t* found) {
  return guardAllocation([&] {
    const int n = holap::cubeGrid(cube).numDimensions;
    int64_t cells = 0;
    auto report = [&](const int32_t* coordinates, int64_t value) {
      // Cells past the capacity are counted but not stored: with capacity 2 and 5 matching cells,
      // two are written and *found becomes 5. Coordinates lie n to a cell, so in three dimensions
      // the second cell fills indexes 3 to 5. A walk that fails may have written to the arrays
      // already, though *found stays as it was.
      if (cells < capacity) {
        std::copy(coordinates, coordinates + n, coordinatesOut + cells * n);
        valuesOut[cells] = value;
      }
      cells++;
      return true;
    };
    Status status = sliceBox(cube, low, high, report);
    if (status.ok()) *found = cells;
    return status;
  });
}

int workersFor(int threads, const CubeGrid& grid, const BoxChunks& chunks) {
  // hardware_concurrency() may return 0 when the number is unknown, so at least 1 is used.
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int64_t cells = chunks.total() * grid.cellsPerChunk;
  // Counts cells by the grid, whether or not their chunks are stored. Ten chunks of 65536 cells
  // make 655360, and at 2^17 cells per thread that allows 5 workers, even if 8 were asked for.
  int64_t byWork = std::min<int64_t>(chunks.total(), cells / cellsPerThread.load(std::memory_order_relaxed));
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, byWork)));
}

int workersFor(int threads, const HolapCube* cube, const BoxChunks& chunks) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // One thread needs no look at the stored sizes, and a changed setting asks for the rule of
  // cells.
  if (threads == 1 || cellsPerThread.load(std::memory_order_relaxed) != kCellsPerThread)
    return workersFor(threads, grid, chunks);
  const int64_t most = std::min<int64_t>(threads, chunks.total());
  RunChunks stored(cube, chunks);
  if (!stored.orderly()) return workersFor(threads, grid, chunks);
  // The stored bytes, until they are enough for every thread.
  const int64_t enough = most * kBytesPerThread;
  int64_t bytes = 0;
  for (int64_t row = 0; row < chunks.rows() && bytes < enough; row++) {
    const uint32_t first = chunks.rowFirst(row);
    // Both ends are inclusive: a row of 4 chunks starting at chunk 20 asks for 20 to 23.
    stored.start(first, static_cast<uint32_t>(first + chunks.rowLength() - 1));
    ChunkLocation location;
    while (bytes < enough && stored.next(&location)) bytes += std::max(location.payloadSize, 0);
  }
  // With 8 threads and 100 chunks, the scan ends early at 8 MiB and gives 8 workers; 3.5 MiB in
  // all gives 3, and less than 1 MiB still gives 1.
  return static_cast<int>(std::max<int64_t>(1, std::min(most, bytes / kBytesPerThread)));
}

#ifdef HOLAP_FAULT_INJECTION
// Relaxed order is enough, since the counter guards no other data.
void countBoxChunkRead() { chunkReads.fetch_add(1, std::memory_order_relaxed); }
#endif

int64_t setCellsPerThreadForTesting(int64_t cells) {
  // Swaps in one atomic step, so the value returned is exactly the one replaced and can be put
  // back later.
  return cellsPerThread.exchange(cells > 0 ? cells : kCellsPerThread);
}

}  // namespace holap

#ifdef HOLAP_FAULT_INJECTION
void holapBoxChunkReadsReset(void) { chunkReads = 0; }
int64_t holapBoxChunkReadCount(void) { return chunkReads.load(); }
#endif
