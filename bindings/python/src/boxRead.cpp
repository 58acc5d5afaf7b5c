#include "boxRead.h"

#include <string.h>

#include <algorithm>

#include "scan/scanApi.h"
#include "threads.h"

namespace holap_python {

using holap::ChunkLocation;
using holap::ChunkState;
using holap::CubeGrid;

namespace {

// Output positions of a box: the stride of each dimension in cells.
struct BoxStrides {
  int64_t stride[MAX_DIMENSIONS];
  // Built from the last dimension backwards: a box of extents 2, 3, 4 gets strides 12, 4, 1. They
  // count cells, so callers multiply by the item size.
  BoxStrides(const CubeGrid& grid, const Box& box) {
    int64_t step = 1;
    for (int d = grid.numDimensions - 1; d >= 0; d--) {
      stride[d] = step;
      step *= box.high[d] - box.low[d] + 1;
    }
  }
};

// Copies `count` cells of cellSize bytes into the first bytes of itemSize-byte
// slots (whose other bytes the caller has zeroed).
void widenCells(const unsigned char* cells, int64_t count, int32_t cellSize, int32_t itemSize, unsigned char* out) {
  for (int64_t i = 0; i < count; i++) memcpy(out + i * itemSize, cells + i * cellSize, static_cast<size_t>(cellSize));
}

// Reads one chunk's part of the box into `out`, every byte of it.
class ChunkReader {
 public:
  ChunkReader(const CubeGrid& grid, const Box& box, int32_t itemSize, unsigned char* out)
      : grid_(grid), box_(box), strides_(grid, box), itemSize_(itemSize), out_(out) {}

  // The range must lie inside both the chunk and the box, since output positions are computed from
  // it without a bounds check. A corrupt chunk throws before any of its cells are written.
  void read(const ChunkLocation& location, const int32_t* first, const int32_t* rangeLow, const int32_t* rangeHigh) {
    if (location.state == ChunkState::kCorrupt) throw fault(location, holap::locationStatus(location).message);
    // A dense payload gives every cell; otherwise the cells not stored read as zeros.
    if (location.state == ChunkState::kStored && location.encoding == CHUNK_DENSE && location.payloadSize > 0) {
      dense(location, first, rangeLow, rangeHigh);
      return;
    }
    const int64_t rowBytes = (rangeHigh[grid_.numDimensions - 1] - rangeLow[grid_.numDimensions - 1] + 1) * itemSize_;
    // Zeroing comes before the walk because the walk writes only the cells it visits, and only
    // cellSize bytes of each slot. A chunk that is not stored ends here as zeros.
    forEachRow(first, rangeLow, rangeHigh,
               [&](int64_t, unsigned char* target) { memset(target, 0, static_cast<size_t>(rowBytes)); });
    if (location.state == ChunkState::kStored) walk(location, first, rangeLow, rangeHigh);
  }

 private:
  BindingError fault(const ChunkLocation& location, const std::string& message) const {
    return BindingError(ErrorKind::kFile, unreadableChunk(location, message));
  }

  // Calls row(inChunkOffset, target) for each row of the last dimension of
  // the chunk's part of the box: the in-chunk offset of its first cell and
  // where that cell goes in the output.
  template <typename Row>
  void forEachRow(const int32_t* first, const int32_t* rangeLow, const int32_t* rangeHigh, Row&& row) {
    const int n = grid_.numDimensions;
    int32_t position[MAX_DIMENSIONS];
    std::copy(rangeLow, rangeLow + n, position);
    // Counts through the outer dimensions like an odometer, with the last dimension left to the
    // row callback. With one dimension d starts at -1, so exactly one row is visited. In the
    // index, a chunk starting at 8, position 1 and a box starting at 5 give 4.
    for (;;) {
      int64_t inChunkOffset = 0;
      int64_t index = 0;
      for (int d = 0; d < n; d++) {
        inChunkOffset += position[d] * grid_.offsetStride[d];
        index += (first[d] + position[d] - box_.low[d]) * strides_.stride[d];
      }
      row(inChunkOffset, out_ + index * itemSize_);
      int d = n - 2;
      while (d >= 0 && ++position[d] > rangeHigh[d]) {
        position[d] = rangeLow[d];
        d--;
      }
      if (d < 0) return;
    }
  }

  // A dense payload is copied a row of the last dimension at a time.
  void dense(const ChunkLocation& location, const int32_t* first, const int32_t* rangeLow, const int32_t* rangeHigh) {
    const int n = grid_.numDimensions;
    const int32_t cellSize = grid_.cellSize;
    holap::PayloadView view(location);
    // Offset of the far corner of the range, the largest that the rows below reach, so one check
    // against the payload size covers every copy.
    int64_t last = 0;
    for (int d = 0; d < n; d++) last += rangeHigh[d] * grid_.offsetStride[d];
    if ((last + 1) * cellSize > view.size())
      throw fault(location, "the dense payload does not reach every cell of the chunk");
    const int64_t width = rangeHigh[n - 1] - rangeLow[n - 1] + 1;
    if (itemSize_ != cellSize) row_.resize(static_cast<size_t>(width * cellSize));
    forEachRow(first, rangeLow, rangeHigh, [&](int64_t rowStart, unsigned char* target) {
      if (itemSize_ == cellSize) {
        view.copy(rowStart * cellSize, width * cellSize, target);
      } else {
        view.copy(rowStart * cellSize, width * cellSize, row_.data());
        // widenCells leaves the extra bytes of each slot alone, so they must be cleared first.
        memset(target, 0, static_cast<size_t>(width * itemSize_));
        widenCells(row_.data(), width, cellSize, itemSize_, target);
      }
    });
  }

  // Mixed and sparse payloads: the cells that point queries can read, taken
  // in runs in any order. A mixed core comes in spans of consecutive
  // present values along the last dimension, so each span is one copy into
  // its row of the output (the absent values' cells stay the zeros laid
  // down before); the sparse entries are put in place one by one.
  void walk(const ChunkLocation& location, const int32_t* first, const int32_t* rangeLow, const int32_t* rangeHigh) {
    SpanCopy copy(*this, first);
    holap::Status walked = holap::forEachStoredRun(location, rangeLow, rangeHigh, copy, true);
    if (!walked.ok()) throw fault(location, walked.message);
  }

  // The output index of the cell at in-chunk offset `offset` of the chunk
  // whose first cell is at `first`.
  int64_t outputIndex(const int32_t* first, int64_t offset) const {
    int64_t index = 0;
    for (int d = 0; d < grid_.numDimensions; d++) {
      int64_t position = offset / grid_.offsetStride[d] % grid_.chunkSizes[d];
      index += (first[d] + position - box_.low[d]) * strides_.stride[d];
    }
    return index;
  }

  class SpanCopy : public holap::CellRuns {
   public:
    SpanCopy(const ChunkReader& reader, const int32_t* first)
        : reader_(reader), first_(first), extent_(reader.grid_.chunkSizes[reader.grid_.numDimensions - 1]) {}
    // A span lies along the last dimension within one row of the range,
    // so its cells are consecutive in the output too.
    bool denseRun(int64_t firstCell, const unsigned char* cells, int64_t count) override {
      unsigned char* out = target(firstCell);
      const int32_t cellSize = reader_.grid_.cellSize;
      if (reader_.itemSize_ == cellSize)
        memcpy(out, cells, static_cast<size_t>(count * cellSize));
      else
        widenCells(cells, count, cellSize, reader_.itemSize_, out);
      return true;
    }
    bool sparseCell(int64_t offset, const unsigned char* cell) override {
      memcpy(target(offset), cell, static_cast<size_t>(reader_.grid_.cellSize));
      return true;
    }

   private:
    // Cells come a row after another, most rows holding several: the
    // output index of the row's first cell is worked out once a row.
    unsigned char* target(int64_t offset) {
      const int64_t row = offset / extent_;
      if (row != row_) {
        row_ = row;
        rowIndex_ = reader_.outputIndex(first_, row * extent_);
      }
      return reader_.out_ + (rowIndex_ + (offset - row * extent_)) * reader_.itemSize_;
    }

    const ChunkReader& reader_;
    const int32_t* first_;
    int64_t extent_;
    int64_t row_ = -1;
    int64_t rowIndex_ = 0;
  };

  const CubeGrid& grid_;
  const Box& box_;
  BoxStrides strides_;
  int32_t itemSize_;
  unsigned char* out_;
  // Scratch row for widening, reused from chunk to chunk; this is why each worker needs its own
  // reader.
  std::vector<unsigned char> row_;
};

}  // namespace

std::string unreadableChunk(const ChunkLocation& location, const std::string& message) {
  return formatMessage("chunk %u is unreadable (data page %d, position %d): %s", location.chunkNum, location.page,
                       location.position, message.empty() ? "the entry breaks the format" : message.c_str());
}

// The chunk numbers of the box's two corners bracket the scan, but chunks outside the box can fall
// between them. In a 4 by 4 grid of chunks, a box over rows 1-2 and columns 1-2 spans numbers 5 to
// 10, which includes chunk 7 in column 3.
bool boxHasUnreadableChunk(const HolapCube* cube, const Box& box) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  const int n = grid.numDimensions;
  int64_t firstChunk = 0;
  int64_t lastChunk = 0;
  for (int d = 0; d < n; d++) {
    firstChunk += box.low[d] / grid.chunkSizes[d] * grid.chunkStride[d];
    lastChunk += box.high[d] / grid.chunkSizes[d] * grid.chunkStride[d];
  }
  holap::StoredChunks stored(cube, static_cast<uint32_t>(firstChunk), static_cast<uint32_t>(lastChunk));
  auto ignore = [](int64_t, const unsigned char*) { return true; };
  ChunkLocation location;
  while (stored.next(&location)) {
    int32_t rangeLow[MAX_DIMENSIONS];
    int32_t rangeHigh[MAX_DIMENSIONS];
    int64_t rest = location.chunkNum;
    bool meets = true;
    for (int d = 0; d < n; d++) {
      int64_t first = rest / grid.chunkStride[d] * grid.chunkSizes[d];
      rest %= grid.chunkStride[d];
      meets = meets && first <= box.high[d] && first + grid.chunkSizes[d] - 1 >= box.low[d];
      rangeLow[d] = static_cast<int32_t>(std::max<int64_t>(box.low[d] - first, 0));
      rangeHigh[d] = static_cast<int32_t>(std::min<int64_t>(box.high[d] - first, grid.chunkSizes[d] - 1));
    }
    // Must precede both checks: damage outside the box does not count, and the range of such a
    // chunk can be inverted.
    if (!meets) continue;
    if (location.state == ChunkState::kCorrupt) return true;
    if (!holap::forEachStoredCell(location, rangeLow, rangeHigh, ignore).ok()) return true;
  }
  // The scan also ends when the iteration itself fails, which counts as unreadable too.
  return !stored.status().ok();
}

std::vector<Box> splitBox(const CubeGrid& grid, const Box& box, int pieces) {
  // The dimension that the most chunks of the box lie along.
  int along = 0;
  int64_t most = 0;
  for (int d = 0; d < grid.numDimensions; d++) {
    int64_t span = box.high[d] / grid.chunkSizes[d] - box.low[d] / grid.chunkSizes[d] + 1;
    if (span > most) {
      most = span;
      along = d;
    }
  }
  // At least one part, even for pieces of 0, and no more parts than chunks along the dimension, so
  // no part is empty.
  int64_t count = std::max<int64_t>(1, std::min<int64_t>(pieces, most));
  int64_t firstChunk = box.low[along] / grid.chunkSizes[along];
  std::vector<Box> parts;
  for (int64_t i = 0; i < count; i++) {
    // Multiplying before dividing spreads the remainder: 7 chunks in 3 parts give 0-2, 2-4 and
    // 4-7, ends exclusive.
    int64_t beginChunk = firstChunk + most * i / count;
    int64_t endChunk = firstChunk + most * (i + 1) / count;  // exclusive
    Box part = box;
    // The outermost chunks may stick out of the box, so the part is clamped to it.
    part.low[along] = std::max<int32_t>(box.low[along], static_cast<int32_t>(beginChunk * grid.chunkSizes[along]));
    part.high[along] = std::min<int32_t>(box.high[along], static_cast<int32_t>(endChunk * grid.chunkSizes[along] - 1));
    parts.push_back(part);
  }
  return parts;
}

void readBoxInto(const HolapCube* cube, const Box& box, int32_t itemSize, unsigned char* out, int threads) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  std::vector<Box> parts = splitBox(grid, box, threads);
  runOnThreads(static_cast<int>(parts.size()), [&](int i) {
    // Each part writes its own cells of the whole box's array.
    ChunkReader reader(grid, box, itemSize, out);
    forEachChunkInBox(grid, parts[i],
                      [&](uint32_t chunkNum, const int32_t* first, const int32_t* rangeLow, const int32_t* rangeHigh) {
                        reader.read(holap::findChunk(cube, chunkNum), first, rangeLow, rangeHigh);
                        return true;
                      });
  });
}

// Cells come out grouped by chunk, so they are not in row-major order over the box.
CellList collectCells(const HolapCube* cube, const Box& box) {
  const CubeGrid& grid = holap::cubeGrid(cube);
  const int n = grid.numDimensions;
  CellList cells;
  forEachChunkInBox(
      grid, box, [&](uint32_t chunkNum, const int32_t* first, const int32_t* rangeLow, const int32_t* rangeHigh) {
        ChunkLocation location = holap::findChunk(cube, chunkNum);
        if (location.state == ChunkState::kCorrupt)
          throw BindingError(ErrorKind::kFile, unreadableChunk(location, holap::locationStatus(location).message));
        auto visit = [&](int64_t offset, const unsigned char* cell) {
          // A stored cell can still be zero; it is skipped, and returning true keeps the walk
          // going.
          if (holap::isAllZero(cell, grid.cellSize)) return true;
          for (int d = 0; d < n; d++)
            cells.coordinates.push_back(first[d] +
                                        static_cast<int32_t>(offset / grid.offsetStride[d] % grid.chunkSizes[d]));
          // Values keep their stored width here, without widening. Coordinates, values and count
          // must grow together, because a cell's entries are found by its index alone.
          cells.values.insert(cells.values.end(), cell, cell + grid.cellSize);
          cells.count++;
          return true;
        };
        holap::Status walked = holap::forEachStoredCell(location, rangeLow, rangeHigh, visit);
        if (!walked.ok()) throw BindingError(ErrorKind::kFile, unreadableChunk(location, walked.message));
        return true;
      });
  return cells;
}

}  // namespace holap_python
