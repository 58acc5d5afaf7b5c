// walkRuns: the stored cells of a range of one chunk, as spans.
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "format/chunkDecoder.h"

namespace holap {

namespace {

class RunWalk {
 public:
  RunWalk(const CubeGrid& grid, uint32_t chunkNum, const ChunkLayout& layout, const PayloadBytes& payload,
          const int32_t* low, const int32_t* high, CellRuns& visitor)
      : grid_(grid), layout_(layout), payload_(payload), visitor_(visitor) {
    int32_t first[MAX_DIMENSIONS];
    int32_t extent[MAX_DIMENSIONS];
    bool edge = chunkBounds(grid, chunkNum, first, extent);
    whole_ = !edge;
    int shift = 0;  // log2 of offsetStride[d], or -1 when it is no power of two
    for (int d = grid.numDimensions - 1; d >= 0; d--) {
      const bool powers = shift >= 0 && grid.chunkShift[d] >= 0;
      offsetShift_[d] = powers ? shift : -1;
      shift = powers ? shift + grid.chunkShift[d] : -1;
    }
    for (int d = 0; d < grid.numDimensions; d++) {
      low_[d] = low ? std::max(low[d], 0) : 0;
      high_[d] = high ? std::min(high[d], extent[d] - 1) : extent[d] - 1;
      if (low_[d] > high_[d]) empty_ = true;
      if (low_[d] != 0 || high_[d] != grid.chunkSizes[d] - 1) whole_ = false;
    }
  }

  bool empty() const { return empty_; }
  LayoutFault dense();
  LayoutFault sparse();
  LayoutFault mixed();

 private:
  // Gives `count` dense cells from in-chunk offset `first`, lying from
  // payload offset `at` on, in pieces that never cross a page boundary.
  bool denseSpan(int64_t first, int64_t at, int64_t count);
  bool sparseEntry(int64_t key, int64_t at);
  void prepareSparse();
  // Key and payload offset of the index-th entry that the walk may give.
  int64_t sparseKey(int64_t index, int64_t* at) const;
  // The next sparse entry from index *index on that a point query in the
  // range reads: its key (-1 at the end) and place. `mixed` skips core cells.
  LayoutFault nextSparse(int64_t* index, bool mixed, int64_t* key, int64_t* at);
  bool reachable(int64_t key, bool mixed) const;
  // The key of the sparse entry at payload offset `at`.
  int64_t keyAt(int64_t at) const {
    if (section_) return decodeKey(section_ + (at - layout_.sparseBase), grid_.keyWidth);
    return payload_.key(at, grid_.keyWidth);
  }
  // The in-chunk position along dimension d of in-chunk offset `key`.
  int64_t along(int64_t key, int d) const {
    if (offsetShift_[d] >= 0) return (key >> offsetShift_[d]) & (grid_.chunkSizes[d] - 1);
    return key / grid_.offsetStride[d] % grid_.chunkSizes[d];
  }
  const unsigned char* scratch();

  const CubeGrid& grid_;
  const ChunkLayout& layout_;
  const PayloadBytes& payload_;
  CellRuns& visitor_;
  bool whole_ = true;  // the range is the whole chunk, which lies wholly in the cube
  bool empty_ = false;
  int32_t low_[MAX_DIMENSIONS];
  int32_t high_[MAX_DIMENSIONS];
  // log2 of offsetStride[d] where it and chunkSizes[d] are powers of two,
  // else -1: positions then take shifts rather than divisions.
  int offsetShift_[MAX_DIMENSIONS];
  unsigned char small_[16];
  std::vector<unsigned char> large_;
  int64_t sparseCount_ = 0;
  // The sparse section when it lies in one piece (most do), else null.
  const unsigned char* section_ = nullptr;
  bool sorted_ = false;                             // the entries come from found_
  std::vector<std::pair<int64_t, int64_t>> found_;  // key, payload offset
};

const unsigned char* RunWalk::scratch() {
  if (grid_.cellSize <= static_cast<int32_t>(sizeof small_)) return small_;
  large_.resize(static_cast<size_t>(grid_.cellSize));
  return large_.data();
}

bool RunWalk::denseSpan(int64_t first, int64_t at, int64_t count) {
  return payload_.forEachPiece(at, count, grid_.cellSize, [&](const unsigned char* cells, int64_t whole) {
    const bool goOn = visitor_.denseRun(first, cells, whole);
    first += whole;
    return goOn;
  });
}

bool RunWalk::sparseEntry(int64_t key, int64_t at) {
  at += grid_.keyWidth;
  if (section_) return visitor_.sparseCell(key, section_ + (at - layout_.sparseBase));
  if (const unsigned char* cell = payload_.contiguous(at, grid_.cellSize)) return visitor_.sparseCell(key, cell);
  unsigned char* cell = const_cast<unsigned char*>(scratch());
  payload_.copy(at, grid_.cellSize, cell);
  return visitor_.sparseCell(key, cell);
}

// Row by row over the range; rows that are whole along the last dimensions
// merge into one span.
LayoutFault RunWalk::dense() {
  const int n = grid_.numDimensions;
  int64_t last = 0;  // the highest in-chunk offset of the range
  for (int d = 0; d < n; d++) last += high_[d] * grid_.offsetStride[d];
  if ((last + 1) * grid_.cellSize > layout_.size) return LayoutFault::kDenseShort;
  int j = n - 1;  // the spans run along dimension j and every one after it
  while (j > 0 && low_[j] == 0 && high_[j] == grid_.chunkSizes[j] - 1) j--;
  const int64_t count = (high_[j] - low_[j] + 1) * grid_.offsetStride[j];
  int32_t position[MAX_DIMENSIONS];
  for (int d = 0; d < j; d++) position[d] = low_[d];
  for (;;) {
    int64_t first = low_[j] * grid_.offsetStride[j];
    for (int d = 0; d < j; d++) first += position[d] * grid_.offsetStride[d];
    if (!denseSpan(first, first * grid_.cellSize, count)) return LayoutFault::kNone;
    int d = j - 1;
    while (d >= 0 && ++position[d] > high_[d]) {
      position[d] = low_[d];
      d--;
    }
    if (d < 0) return LayoutFault::kNone;
  }
}

// Whether a point query in the range reads the sparse entry of `key`: its
// cell lies in the range (so in the cube), and in a mixed chunk one of its
// values is absent from the core (else the query reads the core).
bool RunWalk::reachable(int64_t key, bool mixed) const {
  bool allPresent = mixed;
  for (int d = 0; d < grid_.numDimensions; d++) {
    int64_t value = along(key, d);
    if (value < low_[d] || value > high_[d]) return false;
    if (allPresent && !valuePresent(grid_, layout_, payload_, d, value)) allPresent = false;
  }
  return !allPresent;
}

// The walk gives the entries that a point query finds. When the keys ascend
// strictly below cellsPerChunk, as a writer lays them out, those are all of
// them, in section order; otherwise the binary search can miss some, and
// only the entries that it finds for their own key are given, sorted.
void RunWalk::prepareSparse() {
  const int64_t count = sparseEntryCount(grid_, layout_);
  section_ = payload_.contiguous(layout_.sparseBase, count * grid_.entrySize);
  int64_t previous = -1;
  bool ascending = true;
  for (int64_t i = 0; i < count && ascending; i++) {
    int64_t key = keyAt(layout_.sparseBase + i * grid_.entrySize);
    ascending = key > previous && key < grid_.cellsPerChunk;
    previous = key;
  }
  sparseCount_ = count;
  if (ascending) return;
  found_.clear();
  for (int64_t i = 0; i < count; i++) {
    int64_t at = layout_.sparseBase + i * grid_.entrySize;
    int64_t key = keyAt(at);
    if (key < grid_.cellsPerChunk && findSparseEntry(payload_, layout_.sparseBase, layout_.size, grid_.entrySize,
                                                     grid_.keyWidth, static_cast<int32_t>(key)) == at)
      found_.emplace_back(key, at);
  }
  std::sort(found_.begin(), found_.end());
  sparseCount_ = static_cast<int64_t>(found_.size());
  sorted_ = true;
}

int64_t RunWalk::sparseKey(int64_t index, int64_t* at) const {
  if (sorted_) {
    *at = found_[index].second;
    return found_[index].first;
  }
  *at = layout_.sparseBase + index * grid_.entrySize;
  return keyAt(*at);
}

LayoutFault RunWalk::nextSparse(int64_t* index, bool mixed, int64_t* key, int64_t* at) {
  for (; *index < sparseCount_; ++*index) {
    int64_t found = sparseKey(*index, at);
    if ((whole_ && !mixed) || reachable(found, mixed)) {
      *key = found;
      return LayoutFault::kNone;
    }
  }
  *key = -1;
  return LayoutFault::kNone;
}

LayoutFault RunWalk::sparse() {
  prepareSparse();
  int64_t index = 0;
  for (;;) {
    int64_t key, at;
    nextSparse(&index, false, &key, &at);
    if (key < 0 || !sparseEntry(key, at)) return LayoutFault::kNone;
    index++;
  }
}

// The dense core in spans of consecutive present values along the last
// dimension, the sparse entries merged in between in in-chunk order.
LayoutFault RunWalk::mixed() {
  const int n = grid_.numDimensions;
  // Per dimension, the present values in the range and their positions among
  // all present values of the dimension: at most 128 each.
  std::vector<std::pair<int32_t, int32_t>> present[MAX_DIMENSIONS];
  bool coreLeft = true;
  for (int d = 0; d < n; d++) {
    int32_t position = 0;
    for (int32_t v = 0; v <= high_[d] && position < layout_.valueCounts[d]; v++) {
      if (!valuePresent(grid_, layout_, payload_, d, v)) continue;
      if (v >= low_[d]) present[d].emplace_back(v, position);
      position++;
    }
    if (present[d].empty()) coreLeft = false;
  }
  prepareSparse();
  int64_t index = 0;
  int64_t key, keyAt;
  nextSparse(&index, true, &key, &keyAt);
  int32_t at[MAX_DIMENSIONS] = {0};
  // The core's next span, worked out again only once the walk has passed it
  // (the sparse entries before it leave it where it is).
  int64_t first = -1, coreIndex = 0, count = 0;
  bool spanKnown = false;
  while (coreLeft || key >= 0) {
    if (!coreLeft) {
      first = -1;
    } else if (!spanKnown) {
      spanKnown = true;
      first = 0;
      coreIndex = 0;
      for (int d = 0; d < n; d++) {
        first += present[d][at[d]].first * grid_.offsetStride[d];
        coreIndex = coreIndex * layout_.valueCounts[d] + present[d][at[d]].second;
      }
      const auto& row = present[n - 1];
      count = 1;
      while (at[n - 1] + count < static_cast<int32_t>(row.size()) &&
             row[at[n - 1] + count].first == row[at[n - 1]].first + count)
        count++;
    }
    if (key >= 0 && (first < 0 || key < first)) {
      if (!sparseEntry(key, keyAt)) return LayoutFault::kNone;
      index++;
      nextSparse(&index, true, &key, &keyAt);
      continue;
    }
    if (!denseSpan(first, layout_.denseBase + coreIndex * grid_.cellSize, count)) return LayoutFault::kNone;
    spanKnown = false;
    at[n - 1] += static_cast<int32_t>(count) - 1;
    int d = n - 1;
    while (d >= 0 && ++at[d] == static_cast<int32_t>(present[d].size())) {
      at[d] = 0;
      d--;
    }
    coreLeft = d >= 0;
  }
  return LayoutFault::kNone;
}

}  // namespace

LayoutFault walkRuns(const CubeGrid& grid, uint32_t chunkNum, const ChunkLayout& layout, const PayloadBytes& payload,
                     const int32_t* low, const int32_t* high, CellRuns& visitor) {
  if (layout.fault != LayoutFault::kNone) return layout.fault;
  if (layout.size == 0 && layout.encoding != CHUNK_MIXED) return LayoutFault::kNone;
  RunWalk walk(grid, chunkNum, layout, payload, low, high, visitor);
  if (walk.empty()) return LayoutFault::kNone;
  switch (layout.encoding) {
    case CHUNK_DENSE:
      return walk.dense();
    case CHUNK_SPARSE:
      return walk.sparse();
    case CHUNK_MIXED:
      return walk.mixed();
  }
  return LayoutFault::kUnknownEncoding;
}

}  // namespace holap
