/* Sorted runs of a build's rows, in memory or spilled to temporary files,
 * and their merge.
 *
 * A row becomes a record: the cell's chunk-order key, a tag that orders the
 * rows as the input does (block number, then line within the block) and
 * the measure. Runs are sorted by key, then tag, so a merge of any runs
 * gives every cell's rows together, in input order.
 *
 * Spilled runs go to files without a name (O_TMPFILE), which vanish with
 * the process however it ends; where a file system cannot make them, to a
 * named file removed at once (a later build removes one that a kill left).
 */
#ifndef HOLAP_BUILD_RUNS_H
#define HOLAP_BUILD_RUNS_H

#include <stddef.h>
#include <stdint.h>

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "holapStatus.h"

namespace holap {

struct BuildRecord {
  uint64_t key;
  uint64_t tag;
  int32_t measure;
  int32_t unused;
};

inline bool recordBefore(const BuildRecord& a, const BuildRecord& b) {
  return a.key != b.key ? a.key < b.key : a.tag < b.tag;
}

/* The tag of local line `line` of block `block`. */
constexpr int kTagLineBits = 24;
inline uint64_t makeTag(uint64_t block, uint64_t line) { return (block << kTagLineBits) | line; }
inline uint64_t tagBlock(uint64_t tag) { return tag >> kTagLineBits; }
inline uint64_t tagLine(uint64_t tag) { return tag & ((uint64_t{1} << kTagLineBits) - 1); }

/* Records in one block that grows by doubling, up to a limit. The block is
 * mapped memory of its own: it grows without a copy (mremap), only the pages
 * that hold records are resident, and release() gives every page back to the
 * system at once, where a heap would keep them for its next blocks. */
class RecordBuffer {
 public:
  explicit RecordBuffer(size_t limit) : limit_(limit) {}
  ~RecordBuffer() { release(); }
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  /* False when memory ran out. */
  bool push(const BuildRecord& record) {
    if (size_ == capacity_ && !grow()) return false;
    data_[size_++] = record;
    return true;
  }
  /* Room for `count` records without growing; false when memory ran out. */
  bool reserve(size_t count) {
    while (capacity_ < count)
      if (!grow(count)) return false;
    return true;
  }
  bool full() const { return size_ >= limit_; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  BuildRecord* data() { return data_; }
  void clear() { size_ = 0; }
  /* Gives the memory back. */
  void release() {
    if (data_ != nullptr) munmap(data_, mappedBytes_);
    data_ = nullptr;
    size_ = capacity_ = mappedBytes_ = 0;
  }

 private:
  bool grow(size_t atLeast = 0) {
    size_t capacity = std::max(atLeast, std::min(limit_, std::max<size_t>(1024, 2 * capacity_)));
    if (capacity > SIZE_MAX / sizeof(BuildRecord) / 2) return false;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t bytes = (capacity * sizeof(BuildRecord) + page - 1) / page * page;
    void* grown = data_ == nullptr ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, mappedBytes_, bytes, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<BuildRecord*>(grown);
    mappedBytes_ = bytes;
    capacity_ = bytes / sizeof(BuildRecord);
    return true;
  }

  size_t limit_;
  size_t mappedBytes_ = 0;
  BuildRecord* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

/* Sorts records given in tag order by key, then tag, through `scratch`,
 * which grows to the records' size and is kept for the next sort. */
void sortRecords(BuildRecord* records, size_t count, RecordBuffer* scratch);

/* A sorted run on disk: `count` records at byte `offset` of a spill file. */
struct SpilledRun {
  std::shared_ptr<int> file;  // the descriptor, closed with the last run that uses it
  uint64_t offset = 0;
  uint64_t count = 0;
};

/* The name of a spill file, for the moment it has one: this, then the
 * process id, '-' and a number. */
constexpr const char* kSpillPrefix = ".holap-build-spill-";

/* Temporary files for runs in one folder, each open for writing and reading. */
class SpillFolder {
 public:
  explicit SpillFolder(std::string folder) : folder_(std::move(folder)) {}
  /* A new empty file, or why it could not be made. */
  Status create(std::shared_ptr<int>* file);
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

/* Appends sorted runs to one spill file. */
class RunWriter {
 public:
  explicit RunWriter(SpillFolder* folder) : folder_(folder) {}
  /* Appends the run, or says why it could not be written. */
  Status write(const BuildRecord* records, size_t count, SpilledRun* run);

 private:
  SpillFolder* folder_;
  std::shared_ptr<int> file_;
  uint64_t end_ = 0;
};

/* Merges sorted runs into one sorted stream of records. */
class RunMerger {
 public:
  /* In-memory runs are read in place; each spilled run is read through a
   * buffer of `bufferRecords` records. */
  RunMerger(std::vector<std::pair<const BuildRecord*, size_t>> memoryRuns, std::vector<SpilledRun> spilledRuns,
            size_t bufferRecords);
  /* The next record in order, or null at the end or when a read failed
   * (then status() says why). */
  const BuildRecord* next();
  const Status& status() const { return status_; }

 private:
  struct Cursor {
    const BuildRecord* at = nullptr;
    const BuildRecord* end = nullptr;
    SpilledRun run;  // what is left to read, for a spilled run
    std::vector<BuildRecord> buffer;
  };
  bool refill(Cursor& cursor);
  void siftDown(size_t slot);
  bool before(size_t a, size_t b) const { return recordBefore(*cursors_[a].at, *cursors_[b].at); }

  std::vector<Cursor> cursors_;
  std::vector<size_t> heap_;  // cursors with records left, least first
  bool primed_ = false;
  BuildRecord current_{};
  Status status_;
};

/* Merges spilled runs, at most `fanIn` at a time, into fewer, longer runs
 * until at most `fanIn` are left, or says why it failed. */
Status reduceRuns(std::vector<SpilledRun>* runs, size_t fanIn, size_t bufferRecords, SpillFolder* folder);

}  // namespace holap

#endif
