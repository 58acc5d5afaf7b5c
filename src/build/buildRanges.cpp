#include "build/buildRanges.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace holap {

namespace {

// A range holds at least this many records, so that its merge and batch
// cost little beside its cells, and at most this many, so that the encoded
// ranges waiting to be laid out stay small.
constexpr size_t kMinRangeRecords = 4096;
constexpr size_t kMaxRangeRecords = size_t{1} << 16;
// Ranges ahead of the one being laid out, per thread, and at least this
// many in all: with few threads, a write that waits for the disk now and
// then would otherwise hold up the encoding.
constexpr size_t kRangesPerThread = 2;
constexpr size_t kMinRangesAhead = 4;

using Runs = std::vector<MemoryRun>;

// The first record of `run` from `from` on whose key is at least `key`.
// `near`: that record is likely close to `from`, so the search gallops out
// from there before it halves, and reads few records that it would not
// read next anyway.
size_t firstAtLeast(const MemoryRun& run, size_t from, uint64_t key, bool near = false) {
  const size_t recordBytes = run.format.recordBytes();
  size_t low = from, high = run.count;
  if (near) {
    // Every record before `low` has a smaller key.
    for (size_t step = 1; low < run.count; step *= 2) {
      const size_t probe = std::min(run.count, low + step) - 1;
      if (run.format.keyAt(run.records + probe * recordBytes) >= key) {
        high = probe;
        break;
      }
      low = probe + 1;
    }
  }
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (run.format.keyAt(run.records + middle * recordBytes) < key)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

// Chunks of at most this many cells are gathered straight from the
// records (below): their cells, and a bit for each, stay in a core's cache.
constexpr uint64_t kMaxScatterCells = uint64_t{1} << 18;
// A chunk given fewer records than its cells over this is sparse to the
// gatherer: its cells are listed rather than looked for in, or cleared
// from, the whole dense layout.
constexpr uint64_t kSparseShare = 16;

// The records of a run as the scatter reads them.
struct PackedReader {
  int tagBits;
  uint64_t key(const char* record) const {
    uint64_t word;
    memcpy(&word, record, sizeof word);
    return word >> tagBits;
  }
  int32_t measure(const char* record) const {
    int32_t measure;
    memcpy(&measure, record + offsetof(PackedRecord, measure), sizeof measure);
    return measure;
  }
};
struct WideReader {
  uint64_t key(const char* record) const {
    uint64_t key;
    memcpy(&key, record + offsetof(BuildRecord, key), sizeof key);
    return key;
  }
  int32_t measure(const char* record) const {
    int32_t measure;
    memcpy(&measure, record + offsetof(BuildRecord, measure), sizeof measure);
    return measure;
  }
};

// Gathers a range whose cells are each given on one row only, chunk by
// chunk: every record of a chunk is put at its cell of a dense layout,
// whatever the run it comes from, with no comparison of records. Such a
// range merges into the very cells that the merge and the resolver make of
// it: one record a cell, whose measure, checked by the parser, is the
// cell's value under every policy. A cell met twice stops the gathering,
// and the range is then merged as usual.
class ChunkScatter {
 public:
  explicit ChunkScatter(const CubeGrid& g)
      : cellsPerChunk_(g.cellsPerChunk),
        cellSize_(static_cast<size_t>(g.cellSize)),
        cells_(g.cellsPerChunk * cellSize_, 0),
        seen_((g.cellsPerChunk + 63) / 64, 0),
        storedBits_(seen_.size(), 0),
        cellOffsets_(g.cellsPerChunk),
        cellValues_(cells_.size()) {}

  static bool fits(const CubeGrid& g) { return static_cast<uint64_t>(g.cellsPerChunk) <= kMaxScatterCells; }

  // Puts the chunks of `parts` into `batch`; false when a cell is given
  // twice, with the batch to be cleared, or when the batch fails (`status`).
  bool gather(const Runs& parts, ChunkBatch* batch, Status* status) {
    if (parts.empty()) return true;
    const RecordCoding& coding = parts[0].format.coding;
    for (const MemoryRun& part : parts)
      if (part.format.coding.packed() != coding.packed() || part.format.coding.tagBits != coding.tagBits) return false;
    if (parts.size() == 1 && !parts[0].grouped) {
      if (coding.packed()) return gatherRun(parts[0], PackedReader{coding.tagBits}, batch, status);
      return gatherRun(parts[0], WideReader{}, batch, status);
    }
    if (coding.packed()) return gatherAll(parts, PackedReader{coding.tagBits}, batch, status);
    return gatherAll(parts, WideReader{}, batch, status);
  }

 private:
  struct Cursor {
    const char* at;
    const char* end;
    const char* chunkBegin;  // the cursor's first record of the chunk being gathered
  };

  // One sorted run alone holds its records in key order: a cell given twice is
  // the record before, and the cells come in offset order. A sparse chunk
  // then goes to the batch cell by cell, with no dense layout to fill and
  // clear; a denser one into the layout, as gatherAll puts it.
  template <class Reader>
  bool gatherRun(const MemoryRun& part, const Reader& reader, ChunkBatch* batch, Status* status) {
    const size_t recordBytes = part.format.recordBytes();
    size_t next = 0;
    while (next < part.count) {
      const uint64_t chunk = reader.key(part.records + next * recordBytes) / cellsPerChunk_;
      const uint64_t start = chunk * cellsPerChunk_;
      const size_t first = next;
      next = firstAtLeast(part, first, start + cellsPerChunk_, true);
      const bool sparse = (next - first) * kSparseShare < cellsPerChunk_;
      uint64_t previous = 0;
      size_t stored = 0;
      for (size_t r = first; r < next; r++) {
        const char* at = part.records + r * recordBytes;
        const uint64_t key = reader.key(at);
        // A key met twice (or, never in a sorted run, a key out of order or
        // outside the chunk): the range is merged instead.
        if ((r > first && key <= previous) || key - start >= cellsPerChunk_) {
          if (!sparse) clearAll();
          return false;
        }
        previous = key;
        const int32_t measure = reader.measure(at);
        if (measure == 0) continue;
        // At most cellsPerChunk cells: the keys strictly ascend inside the chunk.
        const uint32_t offset = static_cast<uint32_t>(key - start);
        cellOffsets_[stored] = offset;
        putCell(sparse ? &cellValues_[stored * cellSize_] : &cells_[offset * cellSize_],
                static_cast<uint32_t>(measure));
        stored++;
      }
      if (sparse) {
        *status = batch->addChunkCells(chunk, cellOffsets_.data(), cellValues_.data(), stored);
      } else {
        *status = batch->addChunk(chunk, cells_.data(), stored, cellOffsets_.data());
        clearAll();
      }
      if (!status->ok()) return false;
    }
    return true;
  }

  template <class Reader>
  bool gatherAll(const Runs& parts, const Reader& reader, ChunkBatch* batch, Status* status) {
    const size_t recordBytes = parts[0].format.recordBytes();
    cursors_.clear();
    for (const MemoryRun& part : parts)
      cursors_.push_back({part.records, part.records + part.count * recordBytes, part.records});
    for (;;) {
      uint64_t least = UINT64_MAX;
      for (const Cursor& cursor : cursors_)
        if (cursor.at < cursor.end) least = std::min(least, reader.key(cursor.at));
      if (least == UINT64_MAX) return true;
      const uint64_t chunk = least / cellsPerChunk_;
      const uint64_t start = chunk * cellsPerChunk_;
      size_t records = 0, stored = 0;
      for (Cursor& cursor : cursors_) {
        cursor.chunkBegin = cursor.at;
        for (; cursor.at < cursor.end; cursor.at += recordBytes) {
          const uint64_t offset = reader.key(cursor.at) - start;
          if (offset >= cellsPerChunk_) break;
          uint64_t& word = seen_[offset / 64];
          const uint64_t bit = uint64_t{1} << (offset % 64);
          if (word & bit) {
            clearAll();
            return false;
          }
          word |= bit;
          const int32_t measure = reader.measure(cursor.at);
          putCell(&cells_[offset * cellSize_], static_cast<uint32_t>(measure));
          storedBits_[offset / 64] |= measure != 0 ? bit : 0;
          stored += measure != 0;
          records++;
        }
      }
      const uint32_t* offsets = storedOffsets(stored, records, reader, recordBytes, start);
      *status = batch->addChunk(chunk, cells_.data(), stored, offsets);
      if (!status->ok()) return false;
      clearChunk(records, reader, recordBytes, start);
    }
  }

  // The offsets of the chunk's stored cells, ascending, when the batch
  // would pay more to look for them in the cells; else null.
  template <class Reader>
  const uint32_t* storedOffsets(size_t stored, size_t records, const Reader& reader, size_t recordBytes,
                                uint64_t start) {
    if (stored * kSparseShare >= cellsPerChunk_) return nullptr;
    offsets_.clear();
    if (storedBits_.size() <= records) {
      offsets_.resize(stored);
      uint32_t* next = offsets_.data();
      for (size_t w = 0; w < storedBits_.size(); w++)
        for (uint64_t bits = storedBits_[w]; bits != 0; bits &= bits - 1)
          *next++ = static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
      return offsets_.data();
    }
    for (const Cursor& cursor : cursors_)
      for (const char* at = cursor.chunkBegin; at < cursor.at; at += recordBytes)
        if (reader.measure(at) != 0) offsets_.push_back(static_cast<uint32_t>(reader.key(at) - start));
    std::sort(offsets_.begin(), offsets_.end());
    return offsets_.data();
  }

  // The cell's bytes: the measure's, least significant first (the
  // parser has checked that it fits); the usual sizes as one move.
  void putCell(unsigned char* cell, uint32_t measure) const {
    unsigned char bytes[4];
    encodeFixed32(bytes, measure);
    switch (cellSize_) {
      case 4:
        memcpy(cell, bytes, 4);
        break;
      case 2:
        memcpy(cell, bytes, 2);
        break;
      case 1:
        cell[0] = bytes[0];
        break;
      default:
        memcpy(cell, bytes, cellSize_);
    }
  }

  // Leaves the cells and their bits zero for the next chunk.
  template <class Reader>
  void clearChunk(size_t records, const Reader& reader, size_t recordBytes, uint64_t start) {
    if (records * kSparseShare >= cellsPerChunk_) {
      clearAll();
      return;
    }
    for (const Cursor& cursor : cursors_) {
      for (const char* at = cursor.chunkBegin; at < cursor.at; at += recordBytes) {
        const uint64_t offset = reader.key(at) - start;
        seen_[offset / 64] = 0;
        storedBits_[offset / 64] = 0;
        putCell(&cells_[offset * cellSize_], 0);
      }
    }
  }

  void clearAll() {
    std::fill(cells_.begin(), cells_.end(), 0);
    std::fill(seen_.begin(), seen_.end(), 0);
    std::fill(storedBits_.begin(), storedBits_.end(), 0);
  }

  uint64_t cellsPerChunk_;
  size_t cellSize_;
  std::vector<unsigned char> cells_;
  std::vector<uint64_t> seen_;        // a bit per cell: given in the chunk being gathered
  std::vector<uint64_t> storedBits_;  // a bit per cell: given, and not zero
  // The stored cells of a run's chunk, one after another (gatherRun).
  std::vector<uint32_t> cellOffsets_;
  std::vector<unsigned char> cellValues_;
  std::vector<Cursor> cursors_;
  std::vector<uint32_t> offsets_;
};

// Collects a range's resolved cells into its batch, encoding its chunks.
class BatchSink : public CellSink {
 public:
  explicit BatchSink(ChunkBatch* batch) : batch_(batch) {}
  bool put(const uint64_t* keys, const unsigned char* values, size_t count) override {
    status = batch_->add(keys, values, count);
    return status.ok();
  }
  Status status;

 private:
  ChunkBatch* batch_;
};

// One range's results, from the thread that encoded it to the one that lays it out.
struct RangeSlot {
  explicit RangeSlot(const CubeShape& shape) : batch(shape) {}
  ChunkBatch batch;
  RejectionList rejections;
  uint64_t records = 0;
  uint64_t duplicates = 0;
  Status status;
  bool outOfMemory = false;
  size_t range = 0;  // the range it holds, once ready
  bool ready = false;
  std::condition_variable changed;  // ready, laid out, or the merge stopped

  void clear() {
    batch.clear();
    rejections = RejectionList();
    records = duplicates = 0;
    status = Status{};
    outOfMemory = false;
    ready = false;
  }
};

class RangeMerger {
 public:
  RangeMerger(const RangeMerge& merge, SortedCubeWriter* writer, RejectionList* rejections)
      : merge_(merge), writer_(writer), rejections_(rejections), writing_(merge.writing) {
    uint64_t total = 0;
    for (const MemoryRun& run : merge.runs) total += run.count;
    size_t threads = static_cast<size_t>(std::max(1, merge.threads));
    size_t rangeRecords =
        static_cast<size_t>(std::clamp<uint64_t>(total / (threads * 8), kMinRangeRecords, kMaxRangeRecords));
    starts_ = rangeStarts(merge.runs, merge.grid->cellsPerChunk, rangeRecords);
    size_t slots = std::min(starts_.size(), std::max(kMinRangesAhead, threads * kRangesPerThread));
    for (size_t s = 0; s < slots; s++) slots_.push_back(std::make_unique<RangeSlot>(merge.options->shape));
  }

  RangeMergeResult run() {
    std::unique_ptr<ChunkScatter> scatter;
    std::vector<std::thread> threads;
    for (int t = 0; t < std::max(1, merge_.threads); t++) {
      try {
        threads.emplace_back(&RangeMerger::work, this);
      } catch (const std::system_error&) {
        break;  // those running share the ranges
      }
    }
    for (size_t r = 0; r < starts_.size() && !stopped(); r++) {
      RangeSlot& slot = *slots_[r % slots_.size()];
      if (threads.empty()) {
        encodeRange(r, slot, scatter);  // no thread to be had: this one does it all
      } else {
        std::unique_lock<std::mutex> lock(mutex_);
        slot.changed.wait(lock, [&] { return slot.ready && slot.range == r; });
      }
      layOut(slot);
      std::lock_guard<std::mutex> lock(mutex_);
      slot.clear();
      laidOut_ = r + 1;
      slot.changed.notify_all();  // the thread that waits for room in it
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      notifyEverySlot();
    }
    for (std::thread& thread : threads) thread.join();
    return result_;
  }

 private:
  void notifyEverySlot() {
    for (const std::unique_ptr<RangeSlot>& slot : slots_) slot->changed.notify_all();
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  // A thread that encodes ranges, in order, while there is room for them.
  void work() {
    std::unique_ptr<ChunkScatter> scatter;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && next_ < starts_.size()) {
      size_t r = next_++;
      RangeSlot& slot = *slots_[r % slots_.size()];
      slot.changed.wait(lock, [&] { return stop_ || r < laidOut_ + slots_.size(); });
      if (stop_) return;
      lock.unlock();
      encodeRange(r, slot, scatter);
      lock.lock();
      slot.range = r;
      slot.ready = true;
      slot.changed.notify_all();
    }
  }

  // Merges range r of every run, resolves its cells and encodes its chunks.
  // `scatterFor` is the calling thread's, made when first needed.
  void encodeRange(size_t r, RangeSlot& slot, std::unique_ptr<ChunkScatter>& scatterFor) {
    try {
      uint64_t low = starts_[r];
      Runs parts;
      for (const MemoryRun& run : merge_.runs) {
        size_t first = firstAtLeast(run, 0, low);
        size_t last = r + 1 < starts_.size() ? firstAtLeast(run, first, starts_[r + 1]) : run.count;
        if (last > first)
          parts.push_back({run.records + first * run.format.recordBytes(), last - first, run.format, run.grouped});
      }
      if (scatter(parts, slot, scatterFor)) return;
      for (MemoryRun& part : parts) sortGroupedRun(&part);  // the range's own records: no other thread reads them
      RunMerger merger(std::move(parts), {}, 1);
      BatchSink sink(&slot.batch);
      CellResolver resolver(*merge_.options, *merge_.grid, &sink, &slot.rejections);
      if (!writing_.load(std::memory_order_relaxed)) resolver.stopWriting();
      bool ok = true;
      while (const BuildRecord* record = merger.next()) {
        slot.records++;
        if (!(ok = resolver.take(*record))) break;
      }
      if (ok) resolver.finish();
      slot.status = sink.status;
      if (slot.status.ok()) slot.status = slot.batch.finish();
      slot.duplicates = resolver.duplicatesResolved();
    } catch (const std::bad_alloc&) {
      slot.outOfMemory = true;
      scatterFor.reset();  // it may hold cells of the range cut short
    }
  }

  // Gathers the range straight into its chunks when it can (see
  // ChunkScatter); false when it is to be merged instead.
  bool scatter(const Runs& parts, RangeSlot& slot, std::unique_ptr<ChunkScatter>& scatterer) {
    if (!writing_.load(std::memory_order_relaxed) || !ChunkScatter::fits(*merge_.grid)) return false;
    if (!scatterer) scatterer = std::make_unique<ChunkScatter>(*merge_.grid);
    Status status;
    if (scatterer->gather(parts, &slot.batch, &status)) {
      for (const MemoryRun& part : parts) slot.records += part.count;
      slot.status = slot.batch.finish();
      return true;
    }
    slot.batch.clear();
    if (status.ok()) return false;
    slot.status = status;
    return true;
  }

  // Lays out one encoded range; stops the merge at its failure.
  void layOut(RangeSlot& slot) {
    Status status = slot.status;
    if (slot.outOfMemory) {
      result_.outOfMemory = true;
    } else if (status.ok()) {
      rejections_->absorb(slot.rejections);
      result_.duplicatesResolved += slot.duplicates;
      merged_ += slot.records;
      // Once a row is rejected the cube is not written, unless rejected rows are skipped.
      if (rejections_->count() > 0 && !merge_.options->skipBadRows) writing_ = false;
      if (writing_) status = writer_->add(slot.batch);
      if (merge_.onProgress) merge_.onProgress(merged_);
    }
    if (status.ok() && !slot.outOfMemory) return;
    if (!status.ok()) result_.written = status;
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    notifyEverySlot();
  }

  const RangeMerge& merge_;
  SortedCubeWriter* writer_;
  RejectionList* rejections_;
  // Cleared by the laying out at the first rejected row (unless rejected
  // rows are skipped); the threads then encode no more chunks.
  std::atomic<bool> writing_;
  std::vector<uint64_t> starts_;
  std::vector<std::unique_ptr<RangeSlot>> slots_;
  RangeMergeResult result_;
  uint64_t merged_ = 0;

  // Guards the slots' state; a slot's `changed` wakes the threads that
  // wait on that slot only (the one laying it out, the one to fill it next),
  // not every thread at every range.
  std::mutex mutex_;
  size_t next_ = 0;     // the next range to encode
  size_t laidOut_ = 0;  // ranges laid out so far
  bool stop_ = false;
};

}  // namespace

uint64_t rowsToGroupRuns(const CubeGrid& grid) {
  if (!ChunkScatter::fits(grid)) return UINT64_MAX;
  return grid.totalChunks * (grid.cellsPerChunk / kSparseShare);
}

std::vector<uint64_t> rangeStarts(const Runs& runs, uint64_t cellsPerChunk, size_t rangeRecords) {
  uint64_t total = 0;
  for (const MemoryRun& run : runs) total += run.count;
  std::vector<uint64_t> starts{0};
  uint64_t ranges = (total + rangeRecords - 1) / std::max<size_t>(rangeRecords, 1);
  if (ranges < 2) return starts;
  // Each run's keys at its own quantiles; together they estimate those of all the records.
  std::vector<uint64_t> samples;
  for (const MemoryRun& run : runs)
    for (uint64_t k = 1; k < ranges && run.count > 0; k++)
      samples.push_back(run.format.keyAt(run.records + run.count * k / ranges * run.format.recordBytes()));
  std::sort(samples.begin(), samples.end());
  for (uint64_t k = 1; k < ranges; k++) {
    uint64_t key = samples[samples.size() * k / ranges];
    uint64_t chunkStart = key / cellsPerChunk * cellsPerChunk;
    if (chunkStart > starts.back()) starts.push_back(chunkStart);
  }
  return starts;
}

RangeMergeResult mergeInRanges(const RangeMerge& merge, SortedCubeWriter* writer, RejectionList* rejections) {
  RangeMerger merger(merge, writer, rejections);
  return merger.run();
}

}  // namespace holap
