#include "holapBox.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <new>
#include <string>

namespace {

using holap::ChunkLocation;
using holap::ChunkState;
using holap::CubeGrid;

constexpr int kWidestNumericCell = 4;

int64_t cellValue(const unsigned char* bytes, int32_t cellSize) {
  if (cellSize == 4) return decodeInt32(bytes);
  return decodeKey(bytes, cellSize);
}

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

void reportUnreadable(const char* operation, const ChunkLocation& location, const char* reason) {
  char message[300];
  snprintf(message, sizeof message, "%s: chunk %u is unreadable (data page %d, position %d): %s",
           operation, location.chunkNum, location.page, location.position, reason);
  printusrerr(message);
}

// Visits every stored cell in the box, chunk by chunk over the box's part of
// the chunk grid in chunk-number order. visit(first, inChunkOffset, cell)
// gets the chunk's first coordinates; it returns false to stop. Each chunk
// of the grid part is looked up once; only stored ones are read.
template <typename Visit>
int walkBox(const char* operation, const HolapCube* cube, const int32_t* low, const int32_t* high,
            Visit& visit, const bool& stopped) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  int status = checkBox(operation, grid, low, high);
  if (status != STATUS_OK) return status;
  const int n = grid.numDimensions;
  int32_t chunkIndex[MAX_DIMENSIONS];
  for (int d = 0; d < n; d++) chunkIndex[d] = low[d] / grid.chunkSizes[d];
  int32_t first[MAX_DIMENSIONS];
  int32_t rangeLow[MAX_DIMENSIONS];
  int32_t rangeHigh[MAX_DIMENSIONS];
  auto visitCell = [&](int64_t offset, const unsigned char* cell) { return visit(first, offset, cell); };
  for (;;) {
    int64_t chunkNum = 0;
    for (int d = 0; d < n; d++) {
      chunkNum += chunkIndex[d] * grid.chunkStride[d];
      first[d] = chunkIndex[d] * grid.chunkSizes[d];
      rangeLow[d] = std::max(low[d] - first[d], 0);
      rangeHigh[d] = std::min(high[d] - first[d], grid.chunkSizes[d] - 1);
    }
    ChunkLocation location = holap::findChunk(cube, static_cast<uint32_t>(chunkNum));
    const char* reason = location.reason;
    if (location.state == ChunkState::kCorrupt ||
        holap::forEachStoredCell(location, rangeLow, rangeHigh, visitCell, &reason) != STATUS_OK) {
      reportUnreadable(operation, location, reason);
      return ERR_FAIL;
    }
    if (stopped) return STATUS_OK;
    int d = n - 1;
    while (d >= 0 && ++chunkIndex[d] > high[d] / grid.chunkSizes[d]) {
      chunkIndex[d] = low[d] / grid.chunkSizes[d];
      d--;
    }
    if (d < 0) return STATUS_OK;
  }
}

// Calls report(coordinates, value) for each stored non-zero cell in the box;
// it returns false to stop.
template <typename Report>
int sliceBox(const char* operation, const HolapCube* cube, const int32_t* low, const int32_t* high,
             Report& report) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  bool stopped = false;
  int32_t coordinates[MAX_DIMENSIONS];
  auto visit = [&](const int32_t* first, int64_t offset, const unsigned char* cell) {
    int64_t value = cellValue(cell, grid.cellSize);
    if (value == 0) return true;
    for (int d = 0; d < grid.numDimensions; d++)
      coordinates[d] = first[d] + static_cast<int32_t>(offset / grid.offsetStride[d] % grid.chunkSizes[d]);
    if (!report(static_cast<const int32_t*>(coordinates), value)) stopped = true;
    return !stopped;
  };
  return walkBox(operation, cube, low, high, visit, stopped);
}

int aggregateBox(const HolapCube* cube, const int32_t* low, const int32_t* high,
                 HolapBoxAggregate* result) {
  const int32_t cellSize = holap::cubeGrid(cube).cellSize;
  HolapBoxAggregate total = {0, 0, 0, 0};
  bool overflow = false;
  auto visit = [&](const int32_t*, int64_t, const unsigned char* cell) {
    int64_t value = cellValue(cell, cellSize);
    if (value == 0) return true;
    if (__builtin_add_overflow(total.sum, value, &total.sum)) {
      overflow = true;
      return false;
    }
    if (total.count == 0 || value < total.minimum) total.minimum = value;
    if (total.count == 0 || value > total.maximum) total.maximum = value;
    total.count++;
    return true;
  };
  int status = walkBox("holapBoxAggregate", cube, low, high, visit, overflow);
  if (status != STATUS_OK) return status;
  if (overflow) {
    printusrerr("holapBoxAggregate: the sum of the box does not fit in 64 bits");
    return ERR_FAIL;
  }
  *result = total;
  return STATUS_OK;
}

// The walk over a mixed chunk keeps lists of present values on the heap.
template <typename Operation>
int guardAllocation(const char* operation, Operation&& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    std::string message = std::string(operation) + ": out of memory";
    printsyserr(message.c_str());
    return ERR_NOMEM;
  }
}

}  // namespace

int holapBoxAggregate(const HolapCube* cube, const int32_t* low, const int32_t* high,
                      HolapBoxAggregate* result) {
  return guardAllocation("holapBoxAggregate", [&] { return aggregateBox(cube, low, high, result); });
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
