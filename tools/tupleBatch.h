// The tuples of holap get, gathered and answered a batch at a time by one
// batch query on the mapped cube, their value lines written to a BlockText
// in the order the tuples came, and a report for every bad one. A tuple is
// integer coordinates, or names "region=North,month=2024-05"; a cube with
// names prints every measure of the cell, blank-separated.
#ifndef HOLAP_TOOL_TUPLE_BATCH_H
#define HOLAP_TOOL_TUPLE_BATCH_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolSupport.h"

namespace holap_tool {

// Text held in memory until it is written: the value lines of a block of
// tuples wait there for the blocks before it.
class BlockText {
 public:
  // Room for `bytes` more bytes: write them there, then call commit() with
  // the end of what was written.
  char* room(size_t bytes) {
    if (capacity_ - size_ < bytes) grow(size_ + bytes);
    return bytes_.get() + size_;
  }
  void commit(char* end) { size_ = static_cast<size_t>(end - bytes_.get()); }
  void append(std::string_view text);

  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }

 private:
  void grow(size_t least);
  // Never filled beforehand: the memory of room asked for and not written
  // is not touched.
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

class TupleBatch {
 public:
  // Tuples are answered in batches of at most `mostTuples`, and fewer when
  // their coordinates and cells would take more than kBatchBytes.
  static constexpr size_t kTuplesPerBatch = size_t{1} << 16;
  static constexpr size_t kBatchBytes = size_t{1} << 24;

  TupleBatch(const std::string& file, const Cube& cube, size_t mostTuples = kTuplesPerBatch);

  bool empty() const { return tuples_ == 0; }
  bool full() const { return tuples_ >= capacity_; }

  // `readablePast`: as parseTuple takes it.
  void add(std::string_view tuple, bool readablePast = false);
  // A line longer than LineReader::kMaxLine, of which `start` is the first
  // bytes.
  void addOverlong(std::string_view start);
  // Each line of `lines` (every one ending in a newline, with
  // LineReader::kReadablePast readable bytes after the last), answered
  // whenever the batch is full. False when the cube changed (see answer).
  bool addLines(std::string_view lines, BlockText& out);

  // Queries the sound tuples, appends one line per tuple to `out` and
  // starts an empty batch. False, with nothing appended, when the file
  // changed while the batch was read.
  bool answer(BlockText& out);

  // Whether a tuple failed since the last call, which starts afresh.
  bool takeFailed() {
    bool failed = failed_;
    failed_ = false;
    return failed;
  }

 private:
  struct Fault {
    size_t tuple;
    const char* line;
    std::string quoted;
    std::string reason;
  };

  void addFault(std::string_view tuple, const char* line, std::string reason);
  // A tuple by name, "region=North,month=2024-05".
  void addNamed(std::string_view tuple);
  // The coordinates of the sound tuple `query`, as "3,4,0".
  std::string tupleText(size_t query) const;

  const std::string& file_;
  const Cube& cube_;
  const HolapFileHeader& header_;
  size_t capacity_;
  size_t tuples_ = 0;          // tuples in the batch, sound or not
  size_t queries_ = 0;         // the sound ones
  std::vector<Fault> faults_;  // malformed and out-of-range tuples, in order
  // Room for a full batch: the sound tuples' coordinates, their cells and
  // statuses.
  std::unique_ptr<int32_t[]> coordinates_;
  std::unique_ptr<unsigned char[]> cells_;
  std::unique_ptr<int[]> statuses_;
  int64_t parsed_[MAX_DIMENSIONS];
  bool failed_ = false;
  // A cube with names prints every measure of a cell; one without, the
  // cell as one value.
  std::vector<holap::MeasureField> fields_;
};

}  // namespace holap_tool

#endif
