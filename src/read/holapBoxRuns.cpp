#include "holapBoxRuns.h"

#include <algorithm>
#include <vector>

namespace holap {

namespace {

// Widest sparse entry: a 4-byte key and a 4-byte cell.
constexpr int kWidestUnit = 8;

// The payload of a located chunk as pieces that lie whole on one mapped
// page.
class PayloadPieces {
 public:
  explicit PayloadPieces(const ChunkLocation& location)
      : view_(location),
        areaStart_(static_cast<int64_t>(location.page) * HOLAP_DATA_AREA_SIZE + location.position +
                   CHUNK_ENTRY_HEADER_SIZE) {}

  const PayloadView& view() const { return view_; }
  int64_t size() const { return view_.size(); }

  // Calls emit(bytes, count) for the `units` units of `unit` bytes (at most
  // kWidestUnit) from payload offset `offset`, in order, split where a page
  // ends. A unit that straddles a page end, or lies past the end of the
  // file, comes alone from a copy.
  template <typename Emit>
  void forEach(int64_t offset, int64_t units, int unit, Emit&& emit) const {
    while (units > 0) {
      int64_t pageLeft = HOLAP_DATA_AREA_SIZE - (areaStart_ + offset) % HOLAP_DATA_AREA_SIZE;
      int64_t whole = std::min(units, pageLeft / unit);
      if (whole > 0) {
        if (const unsigned char* bytes = view_.contiguous(offset, whole * unit)) {
          emit(bytes, whole);
          offset += whole * unit;
          units -= whole;
          continue;
        }
      }
      unsigned char copy[kWidestUnit];
      view_.copy(offset, unit, copy);
      emit(static_cast<const unsigned char*>(copy), int64_t{1});
      offset += unit;
      units--;
    }
  }

 private:
  PayloadView view_;
  int64_t areaStart_;
};

// The runs of the range [low, high] of an n-dimensional row-major array of
// `extent` cells with element strides `stride`: emit(firstIndex, count,
// position) per run, in index order, position being the array positions of
// the run's first cell. A run spans dimension k and every dimension after
// it, those after k taken whole by the range, with k no lower than runFrom
// (runs of one cell when runFrom is n).
template <typename Emit>
void forEachRun(int n, const int32_t* extent, const int64_t* stride, const int32_t* low, const int32_t* high,
                int runFrom, Emit&& emit) {
  int k = n;
  if (runFrom < n) {
    k = n - 1;
    while (k > runFrom && low[k] == 0 && high[k] == extent[k] - 1) k--;
  }
  const int64_t runLength = k < n ? (high[k] - low[k] + 1) * stride[k] : 1;
  int32_t position[MAX_DIMENSIONS];
  for (int d = 0; d < n; d++) position[d] = low[d];
  for (;;) {
    int64_t first = 0;
    for (int d = 0; d < n; d++) first += position[d] * stride[d];
    emit(first, runLength, static_cast<const int32_t*>(position));
    int d = k - 1;
    while (d >= 0 && ++position[d] > high[d]) {
      position[d] = low[d];
      d--;
    }
    if (d < 0) return;
  }
}

// One chunk's walk.
class ChunkRuns {
 public:
  ChunkRuns(const ChunkLocation& location, const int32_t* low, const int32_t* high, int runFrom, RunSink& sink)
      : grid_(cubeGrid(location.cube)),
        pieces_(location),
        low_(low),
        high_(high),
        runFrom_(runFrom),
        sink_(sink) {
    for (int d = 0; d < grid_.numDimensions; d++)
      if (low[d] != 0 || high[d] != grid_.chunkSizes[d] - 1) cut_ = true;
    for (int d = 0; d < grid_.numDimensions; d++) {
      int64_t stride = grid_.offsetStride[d];
      strideShift_[d] = (stride & (stride - 1)) == 0 ? static_cast<int8_t>(__builtin_ctzll(stride)) : -1;
    }
  }

  int dense(const char** reason);
  int sparse(const char** reason);
  int mixed(const char** reason);

 private:
  int32_t positionAlong(uint32_t key, int d) const {
    uint32_t along = strideShift_[d] >= 0 ? key >> strideShift_[d]
                                          : static_cast<uint32_t>(key / grid_.offsetStride[d]);
    return grid_.chunkShift[d] >= 0 ? static_cast<int32_t>(along & (grid_.chunkSizes[d] - 1))
                                    : static_cast<int32_t>(along % static_cast<uint32_t>(grid_.chunkSizes[d]));
  }
  bool inRange(uint32_t key) const {
    for (int d = 0; d < grid_.numDimensions; d++) {
      int32_t v = positionAlong(key, d);
      if (v < low_[d] || v > high_[d]) return false;
    }
    return true;
  }
  // Hands over the entries of [begin, begin + count × entrySize) that
  // `keep` accepts, consecutive ones together; checks that the keys ascend
  // and name cells of the chunk.
  template <typename Keep>
  const char* sparseSection(int64_t begin, int64_t count, Keep&& keep);

  const CubeGrid& grid_;
  PayloadPieces pieces_;
  const int32_t* low_;
  const int32_t* high_;
  int runFrom_;
  RunSink& sink_;
  bool cut_ = false;  // the range leaves out some cells of the chunk's full extent
  int8_t strideShift_[MAX_DIMENSIONS];
};

int ChunkRuns::dense(const char** reason) {
  const int n = grid_.numDimensions;
  int64_t last = 0;  // the highest in-chunk offset of the range
  for (int d = 0; d < n; d++) last += high_[d] * grid_.offsetStride[d];
  if ((last + 1) * grid_.cellSize > pieces_.size()) {
    *reason = "the dense payload does not reach every cell of the chunk";
    return ERR_FAIL;
  }
  const int cellSize = grid_.cellSize;
  forEachRun(n, grid_.chunkSizes, grid_.offsetStride, low_, high_, runFrom_,
             [&](int64_t first, int64_t count, const int32_t* position) {
               int64_t offset = first;
               pieces_.forEach(first * cellSize, count, cellSize, [&](const unsigned char* bytes, int64_t cells) {
                 sink_.cells(bytes, cells, position, offset);
                 offset += cells;
               });
             });
  return STATUS_OK;
}

template <typename Keep>
const char* ChunkRuns::sparseSection(int64_t begin, int64_t count, Keep&& keep) {
  const int width = grid_.keyWidth;
  const int64_t entrySize = grid_.entrySize;
  const uint32_t limit = static_cast<uint32_t>(grid_.cellsPerChunk);
  int64_t previous = -1;
  const char* fault = nullptr;
  pieces_.forEach(begin, count, static_cast<int>(entrySize), [&](const unsigned char* bytes, int64_t entries) {
    if (fault) return;
    // Keys are checked apart from the cells, in a loop without branches.
    bool broken = false;
    int64_t before = previous;
    for (int64_t i = 0; i < entries; i++) {
      int64_t key = decodeKey(bytes + i * entrySize, width);
      broken |= (key <= before) | (key >= limit);
      before = key;
    }
    if (broken) {
      for (int64_t i = 0; i < entries && !fault; i++) {
        int64_t key = decodeKey(bytes + i * entrySize, width);
        if (key <= previous) fault = "the sparse keys do not ascend";
        else if (key >= limit) fault = "a sparse key lies beyond the chunk's cells";
        previous = key;
      }
      return;
    }
    previous = before;
    int64_t runStart = 0;
    for (int64_t i = 0; i < entries; i++) {
      if (keep(decodeKey(bytes + i * entrySize, width))) continue;
      if (i > runStart) sink_.entries(bytes + runStart * entrySize, i - runStart);
      runStart = i + 1;
    }
    if (entries > runStart) sink_.entries(bytes + runStart * entrySize, entries - runStart);
  });
  return fault;
}

int ChunkRuns::sparse(const char** reason) {
  const int64_t count = pieces_.size() / grid_.entrySize;
  const char* fault = cut_ ? sparseSection(0, count, [&](uint32_t key) { return inRange(key); })
                           : sparseSection(0, count, [](uint32_t) { return true; });
  if (fault) {
    *reason = fault;
    return ERR_FAIL;
  }
  return STATUS_OK;
}

int ChunkRuns::mixed(const char** reason) {
  const int n = grid_.numDimensions;
  const PayloadView& view = pieces_.view();
  const int64_t bitmapBytes = (grid_.bitmapBits + 7) / 8;
  if (bitmapBytes > view.size()) {
    *reason = "the mixed payload is shorter than its bitmap";
    return ERR_FAIL;
  }
  std::vector<unsigned char> bitmap(static_cast<size_t>(bitmapBytes));
  view.copy(0, bitmapBytes, bitmap.data());
  auto present = [&](int d, int32_t v) {
    int64_t bit = grid_.bitmapRunStart[d] + v;
    return (bitmap[bit >> 3] >> (bit & 7)) & 1;
  };
  // Per dimension: the present values, and the range of their positions
  // that the box takes.
  std::vector<int32_t> values[MAX_DIMENSIONS];
  int32_t counts[MAX_DIMENSIONS], coreLow[MAX_DIMENSIONS], coreHigh[MAX_DIMENSIONS];
  int64_t coreStride[MAX_DIMENSIONS];
  int64_t coreCells = 1;
  bool coreMeetsRange = true;
  for (int d = 0; d < n; d++) {
    coreLow[d] = 0;
    for (int32_t v = 0; v < grid_.chunkSizes[d]; v++) {
      if (!present(d, v)) continue;
      if (v < low_[d]) coreLow[d]++;
      values[d].push_back(v);
    }
    counts[d] = static_cast<int32_t>(values[d].size());
    if (counts[d] > MAX_MIXED_VALUES) {
      *reason = "the mixed chunk has more than 128 present values in one dimension";
      return ERR_FAIL;
    }
    coreHigh[d] = static_cast<int32_t>(std::upper_bound(values[d].begin(), values[d].end(), high_[d]) -
                                       values[d].begin()) - 1;
    if (coreLow[d] > coreHigh[d]) coreMeetsRange = false;
    coreCells *= counts[d];
  }
  const int64_t sparseBase = bitmapBytes + coreCells * grid_.cellSize;
  if (sparseBase > view.size()) {
    *reason = "the mixed payload is shorter than its bitmap and dense core";
    return ERR_FAIL;
  }
  for (int64_t d = n - 1, stride = 1; d >= 0; d--) {
    coreStride[d] = stride;
    stride *= counts[d];
  }
  const int cellSize = grid_.cellSize;
  if (coreMeetsRange)
    forEachRun(n, counts, coreStride, coreLow, coreHigh, runFrom_,
               [&](int64_t first, int64_t count, const int32_t* corePosition) {
                 int32_t position[MAX_DIMENSIONS];
                 for (int d = 0; d < n; d++) position[d] = values[d][corePosition[d]];
                 pieces_.forEach(bitmapBytes + first * cellSize, count, cellSize,
                                 [&](const unsigned char* bytes, int64_t cells) {
                                   sink_.cells(bytes, cells, position, -1);
                                 });
               });
  // A point query reads an entry only when its cell lies outside the core.
  const int64_t entries = (view.size() - sparseBase) / grid_.entrySize;
  const char* fault = sparseSection(sparseBase, entries, [&](uint32_t key) {
    bool allPresent = true;
    for (int d = 0; d < n; d++) {
      int32_t v = positionAlong(key, d);
      if (v < low_[d] || v > high_[d]) return false;
      allPresent = allPresent && present(d, v);
    }
    return !allPresent;
  });
  if (fault) {
    *reason = fault;
    return ERR_FAIL;
  }
  return STATUS_OK;
}

}  // namespace

int walkChunkRuns(const ChunkLocation& location, const int32_t* low, const int32_t* high, int runFrom,
                  RunSink& sink, const char** reason) {
  if (location.state != ChunkState::kStored ||
      (location.payloadSize == 0 && location.encoding != CHUNK_MIXED))
    return STATUS_OK;
  ChunkRuns runs(location, low, high, runFrom, sink);
  switch (location.encoding) {
    case CHUNK_DENSE:
      return runs.dense(reason);
    case CHUNK_SPARSE:
      return runs.sparse(reason);
    case CHUNK_MIXED:
      return runs.mixed(reason);
  }
  *reason = "the entry's encoding is not 1, 2 or 3";
  return ERR_FAIL;
}

}  // namespace holap
