#include "holapBox.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "holapBoxKernels.h"
#include "holapBoxRuns.h"

namespace {

using holap::BoxTotals;
using holap::ChunkLocation;
using holap::ChunkState;
using holap::CubeGrid;

constexpr int kWidestNumericCell = 4;
// A worker thread is started for no fewer chunks than this: starting one
// costs about as much as summing a few dense chunks.
constexpr int64_t kChunksPerThread = 8;
// The group figures of all workers together stay below this many bytes;
// a group-by over more groups takes fewer threads.
constexpr int64_t kGroupFiguresBudget = int64_t{256} << 20;

#ifdef HOLAP_FAULT_INJECTION
std::atomic<int64_t> chunkReads{0};
inline void countRead() { chunkReads.fetch_add(1, std::memory_order_relaxed); }
#else
inline void countRead() {}
#endif

int checkBox(const char* operation, const CubeGrid& grid, const int32_t* low, const int32_t* high) {
  char message[240];
  if (grid.cellSize < 1 || grid.cellSize > kWidestNumericCell) {
    snprintf(message, sizeof message, "%s: cells of %d bytes cannot be read as numbers (1 to 4 bytes)",
             operation, grid.cellSize);
    printusrerr(message);
    return ERR_FAIL;
  }
  for (int d = 0; d < grid.numDimensions; d++) {
    if (low[d] > high[d]) {
      snprintf(message, sizeof message, "%s: in dimension %d the low coordinate %d is above the high one %d",
               operation, d, low[d], high[d]);
      printusrerr(message);
      return ERR_DIM_RANGE;
    }
    if (low[d] < 0 || high[d] >= grid.dimensionSizes[d]) {
      snprintf(message, sizeof message, "%s: in dimension %d the box %d to %d leaves the cube (0 to %d)",
               operation, d, low[d], high[d], grid.dimensionSizes[d] - 1);
      printusrerr(message);
      return ERR_DIM_RANGE;
    }
  }
  return STATUS_OK;
}

int checkThreads(const char* operation, int threads) {
  if (threads >= 0) return STATUS_OK;
  char message[160];
  snprintf(message, sizeof message, "%s: the thread count %d is negative (0 takes one per core)", operation,
           threads);
  printusrerr(message);
  return ERR_FAIL;
}

void reportUnreadable(const char* operation, const ChunkLocation& location, const char* reason) {
  char message[300];
  snprintf(message, sizeof message, "%s: chunk %u is unreadable (data page %d, position %d): %s",
           operation, location.chunkNum, location.page, location.position, reason);
  printusrerr(message);
}

// The chunks of the grid that meet a box, numbered 0 .. total-1 in
// ascending chunk number.
class BoxChunks {
 public:
  BoxChunks(const CubeGrid& grid, const int32_t* low, const int32_t* high) : grid_(grid), low_(low), high_(high) {
    for (int d = 0; d < grid.numDimensions; d++) {
      first_[d] = low[d] / grid.chunkSizes[d];
      along_[d] = high[d] / grid.chunkSizes[d] - first_[d] + 1;
      total_ *= along_[d];
    }
  }
  int64_t total() const { return total_; }

  // Chunk i: its number, first coordinates and the in-chunk range of the
  // box in it.
  uint32_t at(int64_t i, int32_t* first, int32_t* rangeLow, int32_t* rangeHigh) const {
    int64_t chunkNum = 0;
    for (int d = grid_.numDimensions - 1; d >= 0; d--) {
      int32_t index = first_[d] + static_cast<int32_t>(i % along_[d]);
      i /= along_[d];
      chunkNum += index * grid_.chunkStride[d];
      first[d] = index * grid_.chunkSizes[d];
      rangeLow[d] = std::max(low_[d] - first[d], 0);
      rangeHigh[d] = std::min(high_[d] - first[d], grid_.chunkSizes[d] - 1);
    }
    return static_cast<uint32_t>(chunkNum);
  }

 private:
  const CubeGrid& grid_;
  const int32_t* low_;
  const int32_t* high_;
  int32_t first_[MAX_DIMENSIONS];
  int64_t along_[MAX_DIMENSIONS];
  int64_t total_ = 1;
};

// The first chunk (in chunk order) found unreadable.
struct ChunkFault {
  int64_t index = INT64_MAX;
  ChunkLocation location;
  const char* reason = nullptr;
};

int workersFor(int threads, int64_t chunks) {
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, chunks / kChunksPerThread)));
}

// Hands every chunk of the box to a sink, sinks[w] taking those of worker
// w; blocks of chunks go out in ascending order, so that the first
// unreadable chunk found is the first of the box whatever the thread
// count. A sink is a RunSink with startChunk(first coordinates).
template <typename Sink>
void walkChunks(const HolapCube* cube, const BoxChunks& chunks, int runFrom, std::vector<Sink>& sinks,
                ChunkFault* fault) {
  const int workers = static_cast<int>(sinks.size());
  const int64_t total = chunks.total();
  const int64_t block = workers == 1 ? total : std::max<int64_t>(1, total / (int64_t{workers} * 16));
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<ChunkFault> faults(static_cast<size_t>(workers));
  auto work = [&](int w) {
    int32_t first[MAX_DIMENSIONS], rangeLow[MAX_DIMENSIONS], rangeHigh[MAX_DIMENSIONS];
    while (!failed.load(std::memory_order_relaxed)) {
      int64_t begin = next.fetch_add(block);
      if (begin >= total) return;
      for (int64_t i = begin; i < std::min(total, begin + block); i++) {
        ChunkLocation location = holap::findChunk(cube, chunks.at(i, first, rangeLow, rangeHigh));
        const char* reason = location.reason;
        if (location.state == ChunkState::kStored && location.payloadSize > 0) countRead();
        if (location.state != ChunkState::kCorrupt) {
          sinks[w].startChunk(first);
          if (holap::walkChunkRuns(location, rangeLow, rangeHigh, runFrom, sinks[w], &reason) == STATUS_OK)
            continue;
        }
        faults[w] = ChunkFault{i, location, reason};
        failed = true;
        return;
      }
    }
  };
  if (workers == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; w++) threads.emplace_back(work, w);
    work(0);
    for (std::thread& thread : threads) thread.join();
  }
  for (const ChunkFault& candidate : faults)
    if (candidate.index < fault->index) *fault = candidate;
}

// The figures of every cell handed over.
class TotalsSink : public holap::RunSink {
 public:
  explicit TotalsSink(const CubeGrid& grid) : grid_(&grid) {}
  void startChunk(const int32_t*) {}
  void cells(const unsigned char* cells, int64_t count, const int32_t*, int64_t) override {
    holap::addCells(cells, count, grid_->cellSize, &totals);
  }
  void entries(const unsigned char* entries, int64_t count) override {
    holap::addEntryCells(entries, count, grid_->keyWidth, grid_->cellSize, &totals);
  }
  BoxTotals totals;

 private:
  const CubeGrid* grid_;
};

// The figures per group of the grouped dimensions' coordinates.
class GroupSink : public holap::RunSink {
 public:
  GroupSink(const CubeGrid& grid, const int32_t* low, const std::vector<int32_t>& dimensions,
            const std::vector<int64_t>& strides, int64_t groups)
      : grid_(&grid), low_(low), dimensions_(&dimensions), strides_(&strides), figures(static_cast<size_t>(groups)) {}
  void startChunk(const int32_t* first) {
    base_ = 0;
    for (size_t g = 0; g < dimensions_->size(); g++) {
      int d = (*dimensions_)[g];
      base_ += (first[d] - low_[d]) * (*strides_)[g];
    }
  }
  void cells(const unsigned char* cells, int64_t count, const int32_t* position, int64_t) override {
    int64_t group = base_;
    for (size_t g = 0; g < dimensions_->size(); g++) group += position[(*dimensions_)[g]] * (*strides_)[g];
    holap::addCells(cells, count, grid_->cellSize, &figures[static_cast<size_t>(group)]);
  }
  void entries(const unsigned char* entries, int64_t count) override {
    const CubeGrid& grid = *grid_;
    for (int64_t i = 0; i < count; i++) {
      const unsigned char* entry = entries + i * grid.entrySize;
      int64_t key = decodeKey(entry, grid.keyWidth);
      int64_t group = base_;
      for (size_t g = 0; g < dimensions_->size(); g++) {
        int d = (*dimensions_)[g];
        group += key / grid.offsetStride[d] % grid.chunkSizes[d] * (*strides_)[g];
      }
      holap::addCells(entry + grid.keyWidth, 1, grid.cellSize, &figures[static_cast<size_t>(group)]);
    }
  }

 private:
  const CubeGrid* grid_;
  const int32_t* low_;
  const std::vector<int32_t>* dimensions_;
  const std::vector<int64_t>* strides_;

 public:
  std::vector<BoxTotals> figures;

 private:
  int64_t base_ = 0;
};

HolapBoxAggregate figuresOf(const BoxTotals& totals) {
  if (totals.count == 0) return HolapBoxAggregate{0, 0, 0, 0};
  return HolapBoxAggregate{totals.count, static_cast<int64_t>(totals.sum), totals.minimum, totals.maximum};
}

void reportOverflow(const char* operation) {
  std::string message = std::string(operation) + ": the sum of the box does not fit in 64 bits";
  printusrerr(message.c_str());
}

int aggregateBox(const char* operation, const HolapCube* cube, const int32_t* low, const int32_t* high,
                 int threads, HolapBoxAggregate* result) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  int status = checkThreads(operation, threads);
  if (status == STATUS_OK) status = checkBox(operation, grid, low, high);
  if (status != STATUS_OK) return status;
  BoxChunks chunks(grid, low, high);
  std::vector<TotalsSink> sinks(static_cast<size_t>(workersFor(threads, chunks.total())), TotalsSink(grid));
  ChunkFault fault;
  walkChunks(cube, chunks, 0, sinks, &fault);
  if (fault.reason) {
    reportUnreadable(operation, fault.location, fault.reason);
    return ERR_FAIL;
  }
  BoxTotals total;
  for (const TotalsSink& sink : sinks) total.merge(sink.totals);
  if (!total.sumFits()) {
    reportOverflow(operation);
    return ERR_FAIL;
  }
  *result = figuresOf(total);
  return STATUS_OK;
}

int checkGroups(const char* operation, const CubeGrid& grid, const int32_t* low, const int32_t* high,
                int count, const int32_t* dimensions, int64_t groupCount, std::vector<int64_t>* strides) {
  char message[240];
  if (count < 1 || count > grid.numDimensions) {
    snprintf(message, sizeof message, "%s: %d group dimensions, where the cube has %d dimensions", operation,
             count, grid.numDimensions);
    printusrerr(message);
    return ERR_FAIL;
  }
  bool seen[MAX_DIMENSIONS] = {};
  for (int g = 0; g < count; g++) {
    int d = dimensions[g];
    if (d < 0 || d >= grid.numDimensions || seen[d]) {
      snprintf(message, sizeof message, "%s: group dimension %d is %s", operation, d,
               d < 0 || d >= grid.numDimensions ? "not a dimension of the cube" : "given twice");
      printusrerr(message);
      return ERR_FAIL;
    }
    seen[d] = true;
  }
  strides->assign(static_cast<size_t>(count), 1);
  int64_t groups = 1;
  for (int g = count - 1; g >= 0; g--) {
    (*strides)[g] = groups;
    groups *= high[dimensions[g]] - low[dimensions[g]] + 1;  // at most the box's cells
  }
  if (groups != groupCount) {
    snprintf(message, sizeof message, "%s: the box has %lld groups, not %lld", operation,
             static_cast<long long>(groups), static_cast<long long>(groupCount));
    printusrerr(message);
    return ERR_FAIL;
  }
  return STATUS_OK;
}

int groupBox(const char* operation, const HolapCube* cube, const int32_t* low, const int32_t* high, int count,
             const int32_t* dimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  int status = checkThreads(operation, threads);
  if (status == STATUS_OK) status = checkBox(operation, grid, low, high);
  std::vector<int64_t> strides;
  if (status == STATUS_OK) status = checkGroups(operation, grid, low, high, count, dimensions, groupCount, &strides);
  if (status != STATUS_OK) return status;
  std::vector<int32_t> grouped(dimensions, dimensions + count);
  BoxChunks chunks(grid, low, high);
  int workers = workersFor(threads, chunks.total());
  const int64_t figureBytes = groupCount * static_cast<int64_t>(sizeof(BoxTotals));
  workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(workers, kGroupFiguresBudget / figureBytes)));
  std::vector<GroupSink> sinks;
  for (int w = 0; w < workers; w++) sinks.emplace_back(grid, low, grouped, strides, groupCount);
  // Runs stay inside one group: they never vary along a grouped dimension.
  int runFrom = *std::max_element(grouped.begin(), grouped.end()) + 1;
  ChunkFault fault;
  walkChunks(cube, chunks, runFrom, sinks, &fault);
  if (fault.reason) {
    reportUnreadable(operation, fault.location, fault.reason);
    return ERR_FAIL;
  }
  std::vector<BoxTotals>& merged = sinks[0].figures;
  for (int w = 1; w < workers; w++)
    for (int64_t g = 0; g < groupCount; g++) merged[g].merge(sinks[w].figures[g]);
  for (const BoxTotals& figures : merged)
    if (!figures.sumFits()) {
      reportOverflow(operation);
      return ERR_FAIL;
    }
  for (int64_t g = 0; g < groupCount; g++) groups[g] = figuresOf(merged[g]);
  return STATUS_OK;
}

// Hands each stored non-zero cell of the runs to report(coordinates,
// value), in the order of the runs; report returns false to stop.
template <typename Report>
class SliceSink : public holap::RunSink {
 public:
  SliceSink(const CubeGrid& grid, Report& report) : grid_(grid), report_(report) {}
  void startChunk(const int32_t* first) { first_ = first; }
  bool stopped() const { return stopped_; }
  // One cell at in-chunk offset `offset`.
  bool cell(int64_t offset, const unsigned char* bytes) {
    if (stopped_) return false;
    int64_t value = holap::boxCellValue(bytes, grid_.cellSize);
    if (value == 0) return true;
    for (int d = 0; d < grid_.numDimensions; d++)
      coordinates_[d] = first_[d] + static_cast<int32_t>(offset / grid_.offsetStride[d] % grid_.chunkSizes[d]);
    if (!report_(static_cast<const int32_t*>(coordinates_), value)) stopped_ = true;
    return !stopped_;
  }
  void cells(const unsigned char* cells, int64_t count, const int32_t*, int64_t firstOffset) override {
    for (int64_t i = 0; i < count && cell(firstOffset + i, cells + i * grid_.cellSize); i++) {
    }
  }
  void entries(const unsigned char* entries, int64_t count) override {
    for (int64_t i = 0; i < count; i++) {
      const unsigned char* entry = entries + i * grid_.entrySize;
      if (!cell(decodeKey(entry, grid_.keyWidth), entry + grid_.keyWidth)) return;
    }
  }

 private:
  const CubeGrid& grid_;
  Report& report_;
  const int32_t* first_ = nullptr;
  int32_t coordinates_[MAX_DIMENSIONS];
  bool stopped_ = false;
};

// Calls report(coordinates, value) for each stored non-zero cell in the box,
// in chunk order and in-chunk order; it returns false to stop. Dense and
// sparse chunks come through the run walker, whose runs are in in-chunk
// order; a mixed chunk's core and sparse section are merged cell by cell.
template <typename Report>
int sliceBox(const char* operation, const HolapCube* cube, const int32_t* low, const int32_t* high,
             Report& report) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  int status = checkBox(operation, grid, low, high);
  if (status != STATUS_OK) return status;
  BoxChunks chunks(grid, low, high);
  SliceSink<Report> sink(grid, report);
  int32_t first[MAX_DIMENSIONS], rangeLow[MAX_DIMENSIONS], rangeHigh[MAX_DIMENSIONS];
  auto visit = [&](int64_t offset, const unsigned char* bytes) { return sink.cell(offset, bytes); };
  for (int64_t i = 0; i < chunks.total() && !sink.stopped(); i++) {
    ChunkLocation location = holap::findChunk(cube, chunks.at(i, first, rangeLow, rangeHigh));
    const char* reason = location.reason;
    if (location.state == ChunkState::kStored && location.payloadSize > 0) countRead();
    sink.startChunk(first);
    if (location.state == ChunkState::kCorrupt ||
        (location.encoding == CHUNK_MIXED
             ? holap::forEachStoredCell(location, rangeLow, rangeHigh, visit, &reason)
             : holap::walkChunkRuns(location, rangeLow, rangeHigh, 0, sink, &reason)) != STATUS_OK) {
      reportUnreadable(operation, location, reason);
      return ERR_FAIL;
    }
  }
  return STATUS_OK;
}

// The walk over a mixed chunk and the figures of a group-by live on the heap.
template <typename Operation>
int guardAllocation(const char* operation, Operation&& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    std::string message = std::string(operation) + ": out of memory";
    printsyserr(message.c_str());
    return ERR_NOMEM;
  } catch (const std::system_error&) {
    std::string message = std::string(operation) + ": cannot start a worker thread";
    printsyserr(message.c_str());
    return ERR_FAIL;
  }
}

}  // namespace

int holapBoxAggregate(const HolapCube* cube, const int32_t* low, const int32_t* high,
                      HolapBoxAggregate* result) {
  return guardAllocation("holapBoxAggregate",
                         [&] { return aggregateBox("holapBoxAggregate", cube, low, high, 1, result); });
}

int holapBoxAggregateThreaded(const HolapCube* cube, const int32_t* low, const int32_t* high, int threads,
                              HolapBoxAggregate* result) {
  return guardAllocation("holapBoxAggregateThreaded", [&] {
    return aggregateBox("holapBoxAggregateThreaded", cube, low, high, threads, result);
  });
}

int holapBoxGroupBy(const HolapCube* cube, const int32_t* low, const int32_t* high, int groupDimensionCount,
                    const int32_t* groupDimensions, int threads, int64_t groupCount, HolapBoxAggregate* groups) {
  return guardAllocation("holapBoxGroupBy", [&] {
    return groupBox("holapBoxGroupBy", cube, low, high, groupDimensionCount, groupDimensions, threads,
                    groupCount, groups);
  });
}

int holapBoxSlice(const HolapCube* cube, const int32_t* low, const int32_t* high,
                  HolapBoxCellCallback callback, void* userData) {
  return guardAllocation("holapBoxSlice", [&] {
    auto report = [&](const int32_t* coordinates, int64_t value) {
      return callback(userData, coordinates, value) == 0;
    };
    return sliceBox("holapBoxSlice", cube, low, high, report);
  });
}

int holapBoxSliceToArray(const HolapCube* cube, const int32_t* low, const int32_t* high,
                         int64_t capacity, int32_t* coordinatesOut, int64_t* valuesOut,
                         int64_t* found) {
  return guardAllocation("holapBoxSliceToArray", [&] {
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
    int status = sliceBox("holapBoxSliceToArray", cube, low, high, report);
    if (status == STATUS_OK) *found = cells;
    return status;
  });
}

#ifdef HOLAP_FAULT_INJECTION
void holapBoxChunkReadsReset(void) { chunkReads = 0; }
int64_t holapBoxChunkReadCount(void) { return chunkReads.load(); }
#endif
