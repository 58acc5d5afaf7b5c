#include "read/holapBox.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "read/boxWalk.h"
#include "read/holapBoxKernels.h"

namespace {

using holap::Axis;
using holap::BoxChunks;
using holap::BoxTotals;
using holap::checkThreads;
using holap::CubeGrid;
using holap::guardAllocation;
using holap::kGroupFiguresBudget;
using holap::Status;
using holap::walkChunks;
using holap::workersFor;

constexpr int kWidestNumericCell = 4;
// At this setting a worker thread takes no fewer stored bytes than
// kBytesPerThread; tests that need threads on small cubes lower it for their
// own time only (holap::setCellsPerThreadForTesting), and then a worker
// takes no fewer cells of the box's chunks than it.
constexpr int64_t kCellsPerThread = int64_t{1} << 17;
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
  if (grid.cellSize < 1 || grid.cellSize > kWidestNumericCell)
    return Status::failure(formatMessage("cells of %d bytes cannot be read as numbers (1 to 4 bytes)", grid.cellSize));
  for (int d = 0; d < grid.numDimensions; d++) {
    if (low[d] > high[d])
      return Status::failure(
          ERR_DIM_RANGE,
          formatMessage("in dimension %d the low coordinate %d is above the high one %d", d, low[d], high[d]));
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
  BoxTotals mark() const { return totals; }
  void takeBack(const BoxTotals& before) { totals = before; }
  bool checkedEntries(const unsigned char* entries, int64_t count, int64_t* previous, const holap::KeyRange* range) {
    return holap::addCheckedEntryCells(entries, count, keyWidth_, cellSize_, previous, limit_, range, &totals);
  }
  BoxTotals totals;

 private:
  int cellSize_;
  int keyWidth_;
  int64_t limit_;
  bool countOnly_;
};

// The figures per group of the grouped dimensions' coordinates. The cells
// of a span share their group as long as they share their in-chunk offset
// divided by the stride of the last grouped dimension.
class GroupSink : public holap::CellRuns {
 public:
  GroupSink(const CubeGrid& grid, const int32_t* low, const std::vector<int32_t>& dimensions,
            const std::vector<int64_t>& strides, int64_t groups)
      : grid_(&grid),
        low_(low),
        dimensions_(&dimensions),
        strides_(&strides),
        span_(grid.offsetStride[*std::max_element(dimensions.begin(), dimensions.end())]),
        figures(static_cast<size_t>(groups)) {
    for (size_t g = 0; g < dimensions.size(); g++) axes_[g] = Axis(grid, dimensions[g]);
  }
  void startChunk(const int32_t* first) {
    base_ = 0;
    for (size_t g = 0; g < dimensions_->size(); g++) {
      int d = (*dimensions_)[g];
      base_ += (first[d] - low_[d]) * (*strides_)[g];
    }
  }
  bool stopped() const { return false; }
  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    while (count > 0) {
      int64_t piece = std::min(count, span_ - first % span_);
      holap::addCells(cells, piece, grid_->cellSize, &figures[static_cast<size_t>(groupOf(first))]);
      first += piece;
      cells += piece * grid_->cellSize;
      count -= piece;
    }
    return true;
  }
  bool sparseCell(int64_t offset, const unsigned char* cell) override {
    holap::addCell(cell, grid_->cellSize, &figures[static_cast<size_t>(groupOf(offset))]);
    return true;
  }
  static constexpr bool kTakesEntryRuns = true;
  void entries(const unsigned char* entries, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
      const unsigned char* entry = entries + i * grid_->entrySize;
      sparseCell(decodeKey(entry, grid_->keyWidth), entry + grid_->keyWidth);
    }
  }
  // Its groups cannot be taken back: the keys are checked before it is given any.
  static constexpr bool kTakesKeyRanges = false;
  static constexpr bool kTakesBack = false;
  int mark() const { return 0; }
  void takeBack(int) {}
  bool checkedEntries(const unsigned char*, int64_t, int64_t*, const holap::KeyRange*) { return true; }

 private:
  int64_t groupOf(int64_t offset) const {
    int64_t group = base_;
    for (size_t g = 0; g < dimensions_->size(); g++) group += axes_[g](offset) * (*strides_)[g];
    return group;
  }

  const CubeGrid* grid_;
  const int32_t* low_;
  const std::vector<int32_t>* dimensions_;
  const std::vector<int64_t>* strides_;
  int64_t span_;
  Axis axes_[MAX_DIMENSIONS];
  int64_t base_ = 0;

 public:
  std::vector<BoxTotals> figures;
};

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
  std::vector<TotalsSink> sinks(static_cast<size_t>(workersFor(threads, cube, chunks)), TotalsSink(grid, countOnly));
  status = walkChunks(cube, chunks, sinks);
  if (!status.ok()) return status;
  BoxTotals total;
  for (const TotalsSink& sink : sinks) total.merge(sink.totals);
  if (countOnly) {
    *result = HolapBoxAggregate{total.count, 0, 0, 0};
    return Status{};
  }
  if (!total.sumFits()) return overflow();
  *result = figuresOf(total);
  return Status{};
}

Status checkGroups(const CubeGrid& grid, const int32_t* low, const int32_t* high, int count, const int32_t* dimensions,
                   int64_t groupCount, std::vector<int64_t>* strides) {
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
  strides->assign(static_cast<size_t>(count), 1);
  int64_t groups = 1;
  for (int g = count - 1; g >= 0; g--) {
    (*strides)[g] = groups;
    groups *= high[dimensions[g]] - low[dimensions[g]] + 1;  // at most the box's cells
  }
  if (groups > HOLAP_MAX_GROUPS)
    return Status::failure(
        formatMessage("the box has more than %lld groups", static_cast<long long>(HOLAP_MAX_GROUPS)));
  if (groups != groupCount)
    return Status::failure(formatMessage("the box has %lld groups, not %lld", static_cast<long long>(groups),
                                         static_cast<long long>(groupCount)));
  return Status{};
}

Status groupBox(const HolapCube* cube, const int32_t* low, const int32_t* high, int count, const int32_t* dimensions,
                int threads, int64_t groupCount, HolapBoxAggregate* groups) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  Status status = checkThreads(threads);
  if (status.ok()) status = checkBox(grid, low, high);
  std::vector<int64_t> strides;
  if (status.ok()) status = checkGroups(grid, low, high, count, dimensions, groupCount, &strides);
  if (!status.ok()) return status;
  std::vector<int32_t> grouped(dimensions, dimensions + count);
  BoxChunks chunks(grid, low, high);
  int workers = workersFor(threads, cube, chunks);
  const int64_t figureBytes = groupCount * static_cast<int64_t>(sizeof(BoxTotals));
  workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(workers, kGroupFiguresBudget / figureBytes)));
  std::vector<GroupSink> sinks;
  for (int w = 0; w < workers; w++) sinks.emplace_back(grid, low, grouped, strides, groupCount);
  status = walkChunks(cube, chunks, sinks);
  if (!status.ok()) return status;
  std::vector<BoxTotals>& merged = sinks[0].figures;
  for (int w = 1; w < workers; w++)
    for (int64_t g = 0; g < groupCount; g++) merged[g].merge(sinks[w].figures[g]);
  for (const BoxTotals& figures : merged)
    if (!figures.sumFits()) return overflow();
  for (int64_t g = 0; g < groupCount; g++) groups[g] = figuresOf(merged[g]);
  return Status{};
}

// Hands each stored non-zero cell to report(coordinates, value), in the
// walk's order (chunk order, then in-chunk order); report returns false to
// stop.
template <typename Report>
class SliceSink : public holap::CellRuns {
 public:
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
  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    for (int64_t i = 0; i < count; i++)
      if (!sparseCell(first + i, cells + i * grid_.cellSize)) return false;
    return true;
  }
  bool sparseCell(int64_t offset, const unsigned char* cell) override {
    int64_t value = holap::boxCellValue(cell, grid_.cellSize);
    if (value == 0) return true;
    for (int d = 0; d < grid_.numDimensions; d++)
      coordinates_[d] = first_[d] + static_cast<int32_t>(offset / grid_.offsetStride[d] % grid_.chunkSizes[d]);
    stopped_ = !report_(static_cast<const int32_t*>(coordinates_), value);
    return !stopped_;
  }

 private:
  const CubeGrid& grid_;
  Report& report_;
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
    if (status.ok()) *count = figures.count;
    return status;
  });
}

Status boxGroupBy(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                  const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups) {
  return guardAllocation(
      [&] { return groupBox(cube, low, high, groupDimensionCount, groupDimensions, threads, groupCount, groups); });
}

Status boxSlice(const HolapCube* cube, const int32_t* low, const int32_t* high, HolapBoxCellCallback callback,
                void* userData) {
  return guardAllocation([&] {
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
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int64_t cells = chunks.total() * grid.cellsPerChunk;
  int64_t byWork = std::min<int64_t>(chunks.total(), cells / cellsPerThread.load(std::memory_order_relaxed));
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, byWork)));
}

int workersFor(int threads, const HolapCube* cube, const BoxChunks& chunks) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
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
    stored.start(first, static_cast<uint32_t>(first + chunks.rowLength() - 1));
    ChunkLocation location;
    while (bytes < enough && stored.next(&location)) bytes += std::max(location.payloadSize, 0);
  }
  return static_cast<int>(std::max<int64_t>(1, std::min(most, bytes / kBytesPerThread)));
}

#ifdef HOLAP_FAULT_INJECTION
void countBoxChunkRead() { chunkReads.fetch_add(1, std::memory_order_relaxed); }
#endif

int64_t setCellsPerThreadForTesting(int64_t cells) {
  return cellsPerThread.exchange(cells > 0 ? cells : kCellsPerThread);
}

}  // namespace holap

#ifdef HOLAP_FAULT_INJECTION
void holapBoxChunkReadsReset(void) { chunkReads = 0; }
int64_t holapBoxChunkReadCount(void) { return chunkReads.load(); }
#endif
