/* The cells of a build, from its merged records: each cell's rows resolved
 * by the duplicate policy, rejected rows kept for their reports, and the
 * cells handed to the cube writer in batches, which it writes in a thread of
 * its own. Internal to the build. */
#ifndef HOLAP_BUILD_CELLS_H
#define HOLAP_BUILD_CELLS_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build/buildRuns.h"
#include "build/holapBuild.h"
#include "build/rowParser.h"
#include "format/holapFormat.h"
#include "write/holapWriter.h"

namespace holap {

// The chunk-order key of a cell inside the cube (as
// detail::chunkOrderKeyInside), a sum of one term per coordinate: the chunk
// number and the in-chunk offset are both row-major, so each coordinate x
// adds (x / extent) * chunkStride * cellsPerChunk + (x % extent) * cellStride.
// Where the dimensions are small the terms come from a table, a few loads
// in place of a division per coordinate for every row a build reads.
class CellKeys {
 public:
  explicit CellKeys(const CubeGrid& g) : g_(g) {
    const size_t n = static_cast<size_t>(g.numDimensions);
    uint64_t entries = 0;
    for (size_t d = 0; d < n; d++) entries += static_cast<uint32_t>(g.dimensionSizes[d]);
    if (entries > kMaxEntries) return;
    std::vector<uint64_t> chunkStride(n, 1), cellStride(n, 1);
    for (size_t d = n - 1; d-- > 0;) {
      chunkStride[d] = chunkStride[d + 1] * static_cast<uint32_t>(g.chunksAlong[d + 1]);
      cellStride[d] = cellStride[d + 1] * static_cast<uint32_t>(g.chunkSizes[d + 1]);
    }
    for (size_t d = 0; d < n; d++) {
      starts_.push_back(terms_.size());
      const uint32_t size = static_cast<uint32_t>(g.dimensionSizes[d]);
      const uint32_t extent = static_cast<uint32_t>(g.chunkSizes[d]);
      const uint64_t cellsPerChunk = static_cast<uint64_t>(g.cellsPerChunk);
      for (uint32_t x = 0; x < size; x++)
        terms_.push_back(x / extent * chunkStride[d] * cellsPerChunk + x % extent * cellStride[d]);
    }
  }

  uint64_t key(const int32_t* coordinates) const {
    if (terms_.empty()) return detail::chunkOrderKeyInside(g_, coordinates);
    uint64_t key = 0;
    for (size_t d = 0; d < starts_.size(); d++) key += terms_[starts_[d] + static_cast<uint32_t>(coordinates[d])];
    return key;
  }

 private:
  static constexpr uint64_t kMaxEntries = uint64_t{1} << 15;  // a table that a core's cache holds
  const CubeGrid& g_;
  std::vector<uint64_t> terms_;
  std::vector<size_t> starts_;  // where each dimension's terms begin
};

// A rejected row: `text` follows "line L" in its description, and a cell
// given before adds the line of that row at the end.
struct Rejection {
  uint64_t tag = 0;
  std::string text;
  bool refersBack = false;
  uint64_t earlierTag = 0;
};

// The rejections of least tag, one more than are described, and the count
// of all of them: memory stays small however many rows are rejected.
class RejectionList {
 public:
  void add(Rejection rejection) {
    count_++;
    auto later = [](const Rejection& a, const Rejection& b) { return a.tag < b.tag; };
    if (kept_.size() == kMaxDescribedRejections + 1) {
      if (rejection.tag >= kept_.front().tag) return;
      std::pop_heap(kept_.begin(), kept_.end(), later);
      kept_.pop_back();
    }
    kept_.push_back(std::move(rejection));
    std::push_heap(kept_.begin(), kept_.end(), later);
  }
  void absorb(RejectionList& other) {
    uint64_t count = count_ + other.count_;
    for (Rejection& rejection : other.kept_) add(std::move(rejection));
    count_ = count;
  }
  /* Takes in `other`, whose tags are `by` less than the lines they stand
   * for in this list. */
  void absorbShifted(RejectionList& other, uint64_t by) {
    uint64_t count = count_ + other.count_;
    for (Rejection& rejection : other.kept_) {
      rejection.tag += by;
      if (rejection.refersBack) rejection.earlierTag += by;
      add(std::move(rejection));
    }
    other.kept_.clear();
    count_ = count;
  }
  uint64_t count() const { return count_; }
  std::vector<Rejection> inOrder() const {
    std::vector<Rejection> sorted = kept_;
    std::sort(sorted.begin(), sorted.end(), [](const Rejection& a, const Rejection& b) { return a.tag < b.tag; });
    return sorted;
  }

 private:
  uint64_t count_ = 0;
  std::vector<Rejection> kept_;  // a max-heap by tag
};

// The lines of each block, so that a tag gives a line number.
class LineBook {
 public:
  explicit LineBook(uint64_t firstLine) : firstLine_(firstLine) {}
  void record(uint64_t block, uint64_t lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.size() <= block) lines_.resize(block + 1, 0);
    lines_[block] = lines;
  }
  // Once every block is in.
  void close() {
    starts_.assign(lines_.size() + 1, firstLine_);
    for (size_t b = 0; b < lines_.size(); b++) starts_[b + 1] = starts_[b] + lines_[b];
  }
  uint64_t lineOf(uint64_t tag) const { return starts_[static_cast<size_t>(tagBlock(tag))] + tagLine(tag); }
  uint64_t totalLines() const { return starts_.back() - 1; }

 private:
  uint64_t firstLine_;
  std::mutex mutex_;
  std::vector<uint64_t> lines_;
  std::vector<uint64_t> starts_;
};

inline std::string describeCell(const CubeGrid& g, uint64_t key) {
  int32_t coordinates[MAX_DIMENSIONS];
  detail::coordinatesOfKey(g, key, coordinates);
  std::string text = "(";
  for (int d = 0; d < g.numDimensions; d++) text += (d > 0 ? ", " : "") + std::to_string(coordinates[d]);
  return text + ")";
}

// Where resolved cells go, a batch at a time, in ascending key order.
class CellSink {
 public:
  virtual ~CellSink() = default;
  // False once the cells can no longer be written.
  virtual bool put(const uint64_t* keys, const unsigned char* values, size_t count) = 0;
};

// Hands batches of cells to the writer, which encodes and writes them in a
// thread of its own while the runs are merged.
class CellPipe : public CellSink {
 public:
  CellPipe(SortedCubeWriter* writer, int32_t cellSize) : writer_(writer), cellSize_(static_cast<size_t>(cellSize)) {
    for (Batch& batch : batches_) free_.push_back(&batch);
    thread_ = std::thread(&CellPipe::write, this);
  }
  ~CellPipe() override { close(); }

  bool put(const uint64_t* keys, const unsigned char* values, size_t count) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    if (failed_) return false;
    Batch* batch = free_.back();
    free_.pop_back();
    lock.unlock();
    batch->keys.assign(keys, keys + count);
    batch->values.assign(values, values + count * cellSize_);
    lock.lock();
    full_.push_back(batch);
    changed_.notify_all();
    return true;
  }

  // Waits for the writer; its first failure, if any.
  Status close() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    return status_;
  }

 private:
  struct Batch {
    std::vector<uint64_t> keys;
    std::vector<unsigned char> values;
  };

  void write() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !full_.empty() || closing_; });
      if (full_.empty()) return;
      Batch* batch = full_.front();
      full_.pop_front();
      lock.unlock();
      Status status = failed_ ? Status{} : writer_->add(batch->keys.data(), batch->values.data(), batch->keys.size());
      lock.lock();
      if (!status.ok()) {
        status_ = status;
        failed_ = true;
      }
      free_.push_back(batch);
      changed_.notify_all();
    }
  }

  SortedCubeWriter* writer_;
  size_t cellSize_;
  Batch batches_[16];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch*> free_;
  std::deque<Batch*> full_;
  bool closing_ = false;
  bool failed_ = false;
  Status status_;
  std::thread thread_;
};

// Resolves each cell's rows by the policy and hands the cells to the writer.
class CellResolver {
 public:
  CellResolver(const BuildOptions& options, const CubeGrid& g, CellSink* writer, RejectionList* rejections)
      : options_(options), g_(g), writer_(writer), rejections_(rejections) {
    low_ = g.cellSize >= 4 ? INT32_MIN : 0;
    high_ = g.cellSize >= 4 ? INT32_MAX : (int64_t{1} << (8 * g.cellSize)) - 1;
  }

  // Takes the records in order; false when the writer failed.
  bool take(const BuildRecord& record) {
    if (count_ > 0 && record.key == key_) {
      count_++;
      lastTag_ = record.tag;
      if (options_.policy == DuplicatePolicy::kError) {
        rejections_->add(
            {record.tag, ": cell " + describeCell(g_, key_) + " is already given at line ", true, firstTag_});
      } else {
        duplicates_++;
        sum_ += record.measure;
        last_ = record.measure;
      }
      return true;
    }
    if (!finishCell()) return false;
    key_ = record.key;
    count_ = 1;
    firstTag_ = lastTag_ = record.tag;
    first_ = last_ = record.measure;
    sum_ = record.measure;
    return true;
  }

  bool finish() { return finishCell() && flushBatch(); }
  void stopWriting() { writing_ = false; }
  bool writing() const { return writing_; }
  uint64_t duplicatesResolved() const { return duplicates_; }

 private:
  bool finishCell() {
    if (count_ == 0) return true;
    int64_t value = first_;
    if (options_.policy == DuplicatePolicy::kLast) {
      value = last_;
    } else if (options_.policy == DuplicatePolicy::kSum) {
      if (sum_ < low_ || sum_ > high_) {
        rejections_->add({lastTag_, ": the sum for cell " + describeCell(g_, key_) + " reaches " + sumText() +
                                        ", which does not fit a cell of " + cellWord(g_.cellSize) + " (" +
                                        cellRange(g_.cellSize) + ")"});
        count_ = 0;
        return keepGoing();
      }
      value = static_cast<int64_t>(sum_);
    }
    count_ = 0;
    if (!keepGoing() || !writing_ || value == 0) return true;
    keys_[batched_] = key_;
    unsigned char bytes[4];
    encodeFixed32(bytes, static_cast<uint32_t>(value));
    memcpy(&values_[batched_ * static_cast<size_t>(g_.cellSize)], bytes, static_cast<size_t>(g_.cellSize));
    return ++batched_ < kBatch || flushBatch();
  }

  bool flushBatch() {
    bool ok = batched_ == 0 || !writing_ || writer_->put(keys_.data(), values_.data(), batched_);
    batched_ = 0;
    return ok;
  }

  // Writing stops at the first rejection, unless rejected rows are skipped.
  bool keepGoing() {
    if (rejections_->count() > 0 && !options_.skipBadRows) writing_ = false;
    return true;
  }

  std::string sumText() const {
    __int128 v = sum_ < 0 ? -sum_ : sum_;
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v > 0);
    return (sum_ < 0 ? "-" : "") + digits;
  }

  const BuildOptions& options_;
  const CubeGrid& g_;
  CellSink* writer_;
  RejectionList* rejections_;
  int64_t low_, high_;
  bool writing_ = true;
  uint64_t key_ = 0;
  uint64_t count_ = 0;
  uint64_t firstTag_ = 0, lastTag_ = 0;
  int32_t first_ = 0, last_ = 0;
  __int128 sum_ = 0;  // no count of 32-bit measures overflows it
  // Cells for the writer, handed over a batch at a time.
  static constexpr size_t kBatch = 16384;
  std::vector<uint64_t> keys_ = std::vector<uint64_t>(kBatch);
  std::vector<unsigned char> values_ = std::vector<unsigned char>(4 * kBatch);
  size_t batched_ = 0;
  uint64_t duplicates_ = 0;
};

}  // namespace holap

#endif
