/*
 * Turns one chunk's stored cells into payload bytes in the smallest of three layouts: dense, with
 * values at their offsets; sparse, with key and value pairs; or mixed, with a presence bitmap, a
 * dense core over the present values and sparse entries for the cells outside it. encode()
 * compares the sizes and planMixed() searches for the mixed one, leaving its plan in member
 * vectors that layOutMixed() reads afterwards. Those vectors are reused from chunk to chunk, so
 * one encoder handles one chunk at a time, and its getters describe the latest successful call.
 */
#include "format/chunkEncoder.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

#include "format/holapFormat.h"
#include "util/cellBytes.h"
#include "util/utils.h"

namespace holap {

namespace {
Status badInput(std::string message) { return Status::failure(ERR_FAIL, std::move(message)); }
}  // namespace

// The grid is kept by reference, so it must outlive the encoder. The sizes derived from it here
// are computed once and hold for all its chunks.
ChunkEncoder::ChunkEncoder(const CubeGrid& g)
    : g_(g),
      dimensions_(g.numDimensions),
      cellSize_(g.cellSize),
      keyWidth_(sparseKeyWidth(static_cast<int64_t>(g.cellsPerChunk))),
      entrySize_(keyWidth_ + g.cellSize) {
  int64_t bits = 0;
  // A dimension owns a run of bits in the presence bitmap, one per value of its extent. Extents
  // 10, 20 and 30 begin at bits 0, 10 and 30, and their 60 bits round up to 8 bytes.
  for (int d = 0; d < dimensions_; d++) {
    valueBase_.push_back(static_cast<uint64_t>(bits));
    bits += g.chunkSizes[d];
  }
  valueBits_ = bits;
  bitmapBytes_ = (bits + 7) / 8;
  presentCount_.resize(dimensions_);
  presentValues_.resize(dimensions_);
  tabled_.resize(dimensions_);
  tableBase_.resize(dimensions_);
  slotBase_.resize(dimensions_ + 1);
  uint32_t stride = 1;
  byStride_.resize(dimensions_);
  strideShift_.assign(dimensions_, -1);
  // The last dimension varies fastest. Extents 4, 8 and 16 give strides 128, 16 and 1, and shifts
  // 7, 4 and 0.
  for (int d = dimensions_ - 1; d >= 0; d--) {
    byStride_[d] = detail::FastDivisor(stride);
    if ((stride & (stride - 1)) == 0) strideShift_[d] = __builtin_ctz(stride);
    stride *= g.chunkSizes[d];
  }
}

// Mirrors the choice in encode(): ties go to dense, and `*denseSize` is also the `best` that
// encode() would pass to mixedMayPay(), since the sparse size is no smaller here. The two must
// change together. The size is set even when the answer is false.
bool ChunkEncoder::plainlyDense(uint64_t chunk, int64_t n, int64_t* denseSize) const {
  *denseSize = (lastValidOffset(chunk) + 1) * cellSize_;
  return *denseSize <= n * entrySize_ && !mixedMayPay(n, *denseSize) && *denseSize <= INT32_MAX;
}

Status ChunkEncoder::encode(uint64_t chunk, const ChunkCells& cells) {
  int64_t n = static_cast<int64_t>(cells.count);
  int64_t denseSize = (lastValidOffset(chunk) + 1) * cellSize_;
  int64_t sparseSize = n * entrySize_;
  int64_t best = std::min(denseSize, sparseSize);
  // A mixed size of INT64_MAX stands for no plan and can't win the comparisons below. With 2-byte
  // keys and 4-byte cells, 1000 cells inside the cube cost 4000 bytes dense; 700 stored cells cost
  // 4200 sparse and go dense, while 600 cost 3600 and go sparse.
  int64_t mixedSize = INT64_MAX;
  if (mixedMayPay(n, best)) mixedSize = planMixed(cells, best);
  if (denseSize <= sparseSize && denseSize <= mixedSize) {
    encoding_ = CHUNK_DENSE;
    size_ = denseSize;
  } else if (sparseSize <= mixedSize) {
    encoding_ = CHUNK_SPARSE;
    size_ = sparseSize;
  } else {
    encoding_ = CHUNK_MIXED;
    size_ = mixedSize;
  }
  // Checked before the payload is resized. After this failure encoding_ and size_ already belong
  // to this chunk but payload_ does not, so callers must look at the status first.
  if (size_ > INT32_MAX) {
    return badInput(formatMessage("chunk %llu needs a payload of %lld bytes, more than a chunk entry holds",
                                  static_cast<unsigned long long>(chunk), static_cast<long long>(size_)));
  }
  // The zero fill gives absent cells their value in a dense payload or a mixed core, and starts
  // the bitmap with its bits clear, since layOutMixed() only sets bits.
  if (encoding_ == CHUNK_SPARSE)
    payload_.resize(static_cast<size_t>(size_));  // every byte is written below
  else
    payload_.assign(static_cast<size_t>(size_), 0);
  if (encoding_ == CHUNK_DENSE) {
    for (size_t i = 0; i < cells.count; i++)
      copyCell(&payload_[static_cast<size_t>(cells.offsets[i]) * cellSize_], cells.value(i, cellSize_), cellSize_);
  } else if (encoding_ == CHUNK_SPARSE) {
    putSparseEntries(payload_.data(), cells);
  } else {
    layOutMixed(cells);
  }
  return Status{};
}

// Splits the chunk number into its position along each dimension, last one first, and clips the
// extent at the cube's edge. With sizes 25 and 25 and extents 10 and 10, chunk 8 lies at (2, 2)
// and has 5 values inside each way, so the last offset is 4 + 4 * 10 = 44.
int64_t ChunkEncoder::lastValidOffset(uint64_t chunk) const {
  int64_t offset = 0;
  int64_t stride = 1;
  for (int d = dimensions_ - 1; d >= 0; d--) {
    uint64_t next = g_.byChunksAlong[d].quotient(static_cast<uint32_t>(chunk));
    uint64_t along = chunk - next * g_.chunksAlong[d];
    chunk = next;
    uint64_t first = along * g_.chunkSizes[d];
    uint64_t inside = std::min<uint64_t>(g_.chunkSizes[d], g_.dimensionSizes[d] - first);
    offset += static_cast<int64_t>(inside - 1) * stride;
    stride *= g_.chunkSizes[d];
  }
  return offset;
}

void ChunkEncoder::putSparseEntries(unsigned char* p, const ChunkCells& cells) const {
  // This loop steps through consecutive values, so cells read in place from a dense layout must
  // take the general path below.
  if (keyWidth_ == 2 && cellSize_ == 4 && !cells.inLayout) {
    const unsigned char* value = cells.values;
    for (size_t i = 0; i < cells.count; i++, p += 6, value += 4) {
      encodeKey(p, 2, cells.offsets[i]);
      memcpy(p + 2, value, 4);
    }
    return;
  }
  for (size_t i = 0; i < cells.count; i++) p = putSparseEntry(p, cells, i);
}

unsigned char* ChunkEncoder::putSparseEntry(unsigned char* p, const ChunkCells& cells, size_t i) const {
  encodeKey(p, keyWidth_, cells.offsets[i]);
  copyCell(p + keyWidth_, cells.value(i, cellSize_), cellSize_);
  return p + entrySize_;
}

bool ChunkEncoder::firstSweepGivesUp(size_t n, int64_t best) {
  const size_t turns = candidates_.size();
  turnOf_.resize(turns);
  // Inverts the sorted candidates, from slot to its place in the order of judgement.
  for (size_t t = 0; t < turns; t++) turnOf_[candidates_[t].slot] = static_cast<uint32_t>(t);
  // Each cell's first turn, dimension by dimension.
  firstTurn_.resize(n);
  const uint32_t* column = columns_.data();
  for (size_t i = 0; i < n; i++) firstTurn_[i] = turnOf_[column[i]];
  for (int d = 1; d < dimensions_; d++) {
    column = &columns_[static_cast<size_t>(d) * n];
    const uint32_t* turn = turnOf_.data();
    // A tabled column still holds values, so the two lookups are merged into one table by value.
    // Values without a cell map to slot 0 there, which does no harm because the column never names
    // them.
    if (tabled_[d]) {  // by value
      const uint32_t* table = &slotOfValue_[tableBase_[d]];
      turnOfValue_.resize(g_.chunkSizes[d]);
      for (uint32_t v = 0; v < static_cast<uint32_t>(g_.chunkSizes[d]); v++) turnOfValue_[v] = turnOf_[table[v]];
      turn = turnOfValue_.data();
    }
    for (size_t i = 0; i < n; i++) firstTurn_[i] = std::min(firstTurn_[i], turn[column[i]]);
  }
  leaving_.assign(turns, 0);
  for (size_t i = 0; i < n; i++) leaving_[firstTurn_[i]]++;
  sweepCount_.assign(presentCount_.begin(), presentCount_.end());
  int64_t core = core_;
  size_t inCore = n;
  for (size_t t = 0; t < turns; t++) {
    int64_t& present = sweepCount_[candidates_[t].d];
    // The exact opposite of the drop test in planMixed(), and it must stay so. With 4-byte cells
    // and 6-byte entries, a slice of 30 cells costs 120 bytes and is kept once 20 of its cells are
    // still in the core.
    if (cellSize_ * (core / present) <= int64_t{entrySize_} * leaving_[t]) return false;
    core = core / present * (present - 1);
    present--;
    inCore -= leaving_[t];
    // This also guards the division above: when a dimension loses its last value, all cells have
    // left, and with inCore at 0 the plan can't beat a `best` that is at most the sparse size.
    if (cannotPay(inCore, n, best)) return true;
  }
  return false;
}

// Needs at least one cell, because numberValues() reads the first. encode() ensures it: without
// cells `best` is 0 and mixedMayPay() is false.
int64_t ChunkEncoder::planMixed(const ChunkCells& cells, int64_t best) {
  size_t n = cells.count;
  numberValues(cells);
  size_t slots = slotValue_.size();
  core_ = 1;
  for (int d = 0; d < dimensions_; d++) {
    presentCount_[d] = static_cast<int64_t>(slotBase_[d + 1] - slotBase_[d]);
    core_ *= presentCount_[d];
  }
  inCoreCount_ = n;
  auto hopeless = [&] { return cannotPay(inCoreCount_, n, best); };
  if (hopeless()) return INT64_MAX;
  // A value is dropped when its slice costs more in the core than its cells
  // cost as sparse entries. A first sweep judges the values least dense
  // slice first, over all dimensions: the values that a few outlying cells
  // add go before the core's own values are judged, since until then those
  // cells widen the core in the other dimensions and make its slices look
  // emptier than they are. Later sweeps go dimension by dimension.
  candidates_.clear();
  for (int d = 0; d < dimensions_; d++) {
    int64_t sliceCells = core_ / presentCount_[d];
    for (size_t slot = slotBase_[d]; slot < slotBase_[d + 1]; slot++)
      candidates_.push_back(
          {static_cast<double>(counts_[slot]) / static_cast<double>(sliceCells), d, static_cast<uint32_t>(slot)});
  }
  std::sort(candidates_.begin(), candidates_.end(),
            [](const Candidate& a, const Candidate& b) { return a.density < b.density; });
  if (firstSweepGivesUp(n, best)) return INT64_MAX;
  // Left until the quick exits are past; dropSlot() and layOutMixed() read the positions filled
  // here.
  finishSlots();

  // The cells of each slice (slot), grouped by slice.
  sliceStart_.assign(slots + 1, 0);
  // Running sums of the counts: 3, 1 and 2 give starts 0, 3, 4 and 6. This must come before the
  // first dropSlot(), which lowers counts_.
  for (size_t k = 0; k < slots; k++) sliceStart_[k + 1] = sliceStart_[k] + counts_[k];
  sliceCells_.resize(n * dimensions_);
  cursor_.assign(sliceStart_.begin(), sliceStart_.end() - 1);
  for (size_t i = 0; i < n; i++)
    for (int d = 0; d < dimensions_; d++)
      sliceCells_[cursor_[positions_[i * dimensions_ + d]]++] = static_cast<uint32_t>(i);
  present_.assign(slots, 1);
  for (int d = 0; d < dimensions_; d++) {
    std::vector<uint32_t>& list = presentValues_[d];
    list.clear();
    for (size_t k = slotBase_[d]; k < slotBase_[d + 1]; k++) list.push_back(static_cast<uint32_t>(k));
  }
  inCore_.assign(n, 1);
  // The order stays that of the starting densities, but the test uses the current core and counts,
  // which earlier drops have changed.
  for (const Candidate& candidate : candidates_) {
    int64_t sliceCells = core_ / presentCount_[candidate.d];
    if (cellSize_ * sliceCells > int64_t{entrySize_} * counts_[candidate.slot]) {
      dropSlot(candidate.d, candidate.slot);
      if (hopeless()) return INT64_MAX;
    }
  }
  for (int d = 0; d < dimensions_; d++) {
    std::vector<uint32_t>& list = presentValues_[d];
    list.erase(std::remove_if(list.begin(), list.end(), [&](uint32_t slot) { return !present_[slot]; }), list.end());
  }
  // A drop shrinks the slices of the other dimensions and takes cells from them, so values kept
  // before may no longer pay. The loop repeats only after a drop, so it must end.
  for (;;) {
    bool dropped = false;
    for (int d = 0; d < dimensions_; d++) {
      std::vector<uint32_t>& list = presentValues_[d];
      size_t kept = 0;
      for (uint32_t slot : list) {
        int64_t sliceCells = core_ / presentCount_[d];
        if (cellSize_ * sliceCells > int64_t{entrySize_} * counts_[slot]) {
          dropSlot(d, slot);
          dropped = true;
          if (hopeless()) return INT64_MAX;
        } else {
          list[kept++] = slot;
        }
      }
      list.resize(kept);
    }
    // The limit on present values is applied only once no drop pays any more, as those drops may
    // already have met it.
    if (dropped) continue;
    for (int d = 0; d < dimensions_; d++) {
      std::vector<uint32_t>& list = presentValues_[d];
      if (list.size() <= MAX_MIXED_VALUES) continue;
      size_t excess = list.size() - MAX_MIXED_VALUES;
      auto fewerCells = [&](uint32_t a, uint32_t b) { return counts_[a] < counts_[b]; };
      // Moves the `excess` slots with the fewest cells to the front. A cell has one value along d,
      // so dropping one of them leaves the counts of the others in this list unchanged.
      std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(excess), list.end(), fewerCells);
      for (size_t j = 0; j < excess; j++) dropSlot(d, list[j]);
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(excess));
      dropped = true;
      if (hopeless()) return INT64_MAX;
    }
    if (!dropped) break;
  }
  // For example, an 8-byte bitmap, a core of 200 cells of 4 bytes and 10 outside cells at 6 bytes
  // take 8 + 800 + 60 = 868 bytes.
  int64_t size = bitmapBytes_ + cellSize_ * core_ + int64_t{entrySize_} * static_cast<int64_t>(n - inCoreCount_);
  return size < best ? size : INT64_MAX;
}

void ChunkEncoder::numberValues(const ChunkCells& cells) {
  const size_t n = cells.count;
  columns_.resize(n * static_cast<size_t>(dimensions_));
  slotValue_.clear();
  counts_.clear();
  uint32_t* column = columns_.data();
  valuesAlong(0, cells, column);
  uint32_t last = column[0];
  uint32_t slot = 0;
  size_t runStart = 0;
  slotValue_.push_back(last);
  // Replaces values by slots in place: 2, 2, 5, 7, 7 becomes 0, 0, 1, 2, 2 with counts 2, 1, 2.
  for (size_t i = 0; i < n; i++) {
    const uint32_t value = column[i];
    if (value != last) {
      counts_.push_back(static_cast<uint32_t>(i - runStart));
      slotValue_.push_back(value);
      last = value;
      runStart = i;
      slot++;
    }
    column[i] = slot;
  }
  counts_.push_back(static_cast<uint32_t>(n - runStart));
  slotBase_[0] = 0;

  size_t tableSize = 0;
  for (int d = 1; d < dimensions_; d++) {
    // With 100 cells, extents up to 264 get a table. Dimension 0 is never tabled, as its column
    // already holds slots.
    tabled_[d] = static_cast<uint32_t>(g_.chunkSizes[d]) <= 2 * n + 64;
    tableBase_[d] = tableSize;
    if (tabled_[d]) tableSize += g_.chunkSizes[d];
  }
  slotOfValue_.assign(tableSize, 0);  // first the cells of each value, then its slot
  for (int d = 1; d < dimensions_; d++) {
    column = &columns_[static_cast<size_t>(d) * n];
    valuesAlong(d, cells, column);
    const uint32_t extent = g_.chunkSizes[d];
    const size_t base = slotValue_.size();
    slotBase_[d] = base;
    if (tabled_[d]) {
      uint32_t* table = &slotOfValue_[tableBase_[d]];
      for (size_t i = 0; i < n; i++) table[column[i]]++;
      for (uint32_t v = 0; v < extent; v++) {
        if (!table[v]) continue;
        counts_.push_back(table[v]);
        // The entry changes from a count to a slot, so the count has to be saved first.
        table[v] = static_cast<uint32_t>(slotValue_.size());
        slotValue_.push_back(v);
      }
      continue;
    }
    sortedValues_.assign(column, column + n);
    std::sort(sortedValues_.begin(), sortedValues_.end());
    sortedValues_.erase(std::unique(sortedValues_.begin(), sortedValues_.end()), sortedValues_.end());
    slotValue_.insert(slotValue_.end(), sortedValues_.begin(), sortedValues_.end());
    counts_.resize(slotValue_.size(), 0);
    for (size_t i = 0; i < n; i++) {
      column[i] = static_cast<uint32_t>(
          base + (std::lower_bound(sortedValues_.begin(), sortedValues_.end(), column[i]) - sortedValues_.begin()));
      counts_[column[i]]++;
    }
  }
  slotBase_[dimensions_] = slotValue_.size();
}

void ChunkEncoder::valuesAlong(int d, const ChunkCells& cells, uint32_t* column) const {
  const size_t n = cells.count;
  const uint32_t* offsets = cells.offsets;
  const uint32_t extent = g_.chunkSizes[d];
  // Both the stride and the extent must be powers of two. With extents 4, 8 and 16, offset 300 has
  // the value (300 >> 4) & 7 = 2 along the middle dimension.
  if (strideShift_[d] >= 0 && (extent & (extent - 1)) == 0) {
    const int shift = strideShift_[d];
    const uint32_t mask = extent - 1;
    for (size_t i = 0; i < n; i++) column[i] = (offsets[i] >> shift) & mask;
    return;
  }
  const detail::FastDivisor byStride = byStride_[d];
  const detail::FastDivisor byExtent = g_.byChunkSize[d];
  for (size_t i = 0; i < n; i++) {
    const uint32_t above = byStride.quotient(offsets[i]);
    column[i] = above - byExtent.quotient(above) * extent;
  }
}

void ChunkEncoder::finishSlots() {
  const size_t n = columns_.size() / static_cast<size_t>(dimensions_);
  positions_.resize(columns_.size());
  for (int d = 0; d < dimensions_; d++) {
    const uint32_t* column = &columns_[static_cast<size_t>(d) * n];
    if (tabled_[d] && d > 0) {
      const uint32_t* table = &slotOfValue_[tableBase_[d]];
      for (size_t i = 0; i < n; i++) positions_[i * dimensions_ + d] = table[column[i]];
    } else {
      for (size_t i = 0; i < n; i++) positions_[i * dimensions_ + d] = column[i];
    }
  }
}

void ChunkEncoder::dropSlot(int d, uint32_t slot) {
  present_[slot] = 0;
  // Exact, because the core is a product with this count as a factor: 4 * 5 * 6 = 120 becomes 120
  // / 5 * 4 = 96.
  core_ = core_ / presentCount_[d] * (presentCount_[d] - 1);
  presentCount_[d]--;
  for (size_t s = sliceStart_[slot]; s < sliceStart_[slot + 1]; s++) {
    uint32_t i = sliceCells_[s];
    // A cell may have left already through a slice of another dimension, and must not be counted
    // out twice.
    if (!inCore_[i]) continue;
    inCore_[i] = 0;
    inCoreCount_--;
    for (int e = 0; e < dimensions_; e++) counts_[positions_[i * dimensions_ + e]]--;
  }
}

// Reads the plan of the planMixed() call just made for the same cells.
void ChunkEncoder::layOutMixed(const ChunkCells& cells) {
  unsigned char* bitmap = payload_.data();
  // Positions among the present values, and the core's strides.
  rank_.assign(present_.size(), 0);
  for (int d = 0; d < dimensions_; d++) {
    uint32_t position = 0;
    for (size_t k = slotBase_[d]; k < slotBase_[d + 1]; k++) {
      if (!present_[k]) continue;
      // With a base of 10, value 3 sets bit 13, which is bit 5 of byte 1.
      uint64_t bit = valueBase_[d] + slotValue_[k];
      bitmap[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
      rank_[k] = position++;
    }
  }
  coreStride_.assign(dimensions_, 1);
  // Strides over present values, not extents: counts 2, 3 and 4 give 12, 4 and 1.
  for (int d = dimensions_ - 2; d >= 0; d--) coreStride_[d] = coreStride_[d + 1] * presentCount_[d + 1];
  unsigned char* core = bitmap + bitmapBytes_;
  unsigned char* sparse = core + static_cast<size_t>(core_) * cellSize_;
  for (size_t i = 0; i < cells.count; i++) {
    // Cells come by ascending offset, so the sparse entries do too.
    if (!inCore_[i]) {
      sparse = putSparseEntry(sparse, cells, i);
      continue;
    }
    // A cell in the core has all its values present, so the ranks read here were all set above.
    int64_t index = 0;
    for (int d = 0; d < dimensions_; d++) index += rank_[positions_[i * dimensions_ + d]] * coreStride_[d];
    copyCell(core + static_cast<size_t>(index) * cellSize_, cells.value(i, cellSize_), cellSize_);
  }
}

}  // namespace holap
