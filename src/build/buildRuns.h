/* Sorted runs of a build's rows, in memory or spilled to temporary files,
 * and their merge.
 *
 * A row becomes a record: the cell's chunk-order key, a tag that orders the
 * rows as the input does (block number, then line within the block) and
 * the measure. Runs are sorted by key, then tag, so a merge of any runs
 * gives every cell's rows together, in input order. Where the cube's keys
 * leave room, a run keeps a record in 12 bytes, its tag relative to a table
 * of the run's own (see RecordCoding); a merge gives every record back with
 * the build's tag. Runs kept in memory for a merge that reads them a chunk
 * at a time may be grouped by chunk only (see MemoryRun).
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
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/holapStatus.h"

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

/* A record in 12 bytes: the key and a tag local to its run packed in one
 * word, the key above, then the measure. Words order as (key, tag) do. */
#pragma pack(push, 4)
struct PackedRecord {
  uint64_t word;
  int32_t measure;
};
#pragma pack(pop)
static_assert(sizeof(PackedRecord) == 12, "a packed record is 12 bytes");

/* How a build keeps its records. Packed, a run's tag is local: its high
 * bits pick an entry of the run's table, which holds the tag of the entry's
 * first line, and its `lineBits` low bits count lines on from there; an
 * entry holds lines of one block only. Keys too wide to leave the tag room
 * enough keep whole BuildRecords. */
struct RecordCoding {
  int tagBits = 0;  // 0: BuildRecords
  int lineBits = 0;

  bool packed() const { return tagBits > 0; }
  size_t recordBytes() const { return packed() ? sizeof(PackedRecord) : sizeof(BuildRecord); }
  size_t maxEntries() const { return size_t{1} << (tagBits - lineBits); }
  uint64_t lineLimit() const { return uint64_t{1} << lineBits; }
  /* The coding for keys below 2^keyBits. */
  static RecordCoding forKeyBits(int keyBits);
};

/* How the records of one run are stored. */
struct RunFormat {
  RecordCoding coding;
  std::shared_ptr<const std::vector<uint64_t>> entries;  // packed: the tag of each entry's first line

  size_t recordBytes() const { return coding.recordBytes(); }
  uint64_t keyAt(const char* record) const {
    if (!coding.packed()) return reinterpret_cast<const BuildRecord*>(record)->key;
    uint64_t word;
    memcpy(&word, record, sizeof word);
    return word >> coding.tagBits;
  }
};

/* A run in memory: sorted, or only `grouped` by chunk (packed records
 * only), each chunk's records together and the chunks in order, but the
 * records of a chunk in any order. A grouped run is enough for whatever
 * reads it a chunk at a time; sortGroupedRun() sorts one in place for a
 * merge, which takes sorted runs only. */
struct MemoryRun {
  char* records = nullptr;
  size_t count = 0;
  RunFormat format;
  bool grouped = false;
};

/* A run of BuildRecords, as a MemoryRun. */
inline MemoryRun wideRun(BuildRecord* records, size_t count) {
  return {reinterpret_cast<char*>(records), count, RunFormat{}};
}

/* The chunk of a key below 2^keyBits (keyBits at most 62) of a cube of
 * `cellsPerChunk` cells a chunk: one multiplication and a shift, exact for
 * every such key. */
class ChunkDivisor {
 public:
  ChunkDivisor(uint64_t cellsPerChunk, int keyBits);
  uint64_t chunkOf(uint64_t key) const { return static_cast<uint64_t>((Wide{key} * multiplier_) >> shift_); }

 private:
  __extension__ typedef unsigned __int128 Wide;
  int shift_;
  uint64_t multiplier_;
};

/* Records in one block that grows by doubling, up to a limit. The block is
 * mapped memory of its own: it grows without a copy (mremap), only the pages
 * that hold records are resident, and release() gives every page back to the
 * system at once, where a heap would keep them for its next blocks. */
template <class Record>
class RecordStore {
 public:
  explicit RecordStore(size_t limit) : limit_(limit) {}
  ~RecordStore() { release(); }
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  /* False when memory ran out. */
  bool push(const Record& record) {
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
  Record* data() { return data_; }
  const Record* data() const { return data_; }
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
    if (capacity > SIZE_MAX / sizeof(Record) / 2) return false;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t bytes = (capacity * sizeof(Record) + page - 1) / page * page;
    void* grown = data_ == nullptr ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, mappedBytes_, bytes, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<Record*>(grown);
    mappedBytes_ = bytes;
    capacity_ = bytes / sizeof(Record);
    return true;
  }

  size_t limit_;
  size_t mappedBytes_ = 0;
  Record* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

using RecordBuffer = RecordStore<BuildRecord>;

/* The records of scratch that a sort of `count` records needs: a block that
 * the cache holds, never one as large as the records. */
template <class Record>
size_t sortScratchRecords(size_t count);

/* Sorts records given in tag order by key, then tag, through `scratch`,
 * which grows to sortScratchRecords(count) records. */
void sortRecords(BuildRecord* records, size_t count, RecordBuffer* scratch);
/* The same for packed records whose keys lie above `tagBits`. */
void sortRecords(PackedRecord* records, size_t count, int tagBits, RecordStore<PackedRecord>* scratch);
/* Groups packed records by chunk (see MemoryRun), which costs far less than
 * a sort where chunks hold many records: chunks in order, the records of a
 * chunk in any order. */
void groupRecords(PackedRecord* records, size_t count, int tagBits, const ChunkDivisor& chunks,
                  RecordStore<PackedRecord>* scratch);
/* Sorts grouped records by key, then tag, as sortRecords sorts them. */
void sortGroupedRecords(PackedRecord* records, size_t count, int tagBits, RecordStore<PackedRecord>* scratch);
/* Sorts a grouped run in place; a sorted run is left as it is. */
void sortGroupedRun(MemoryRun* run);

/* The memory that sorts may borrow for their scratch blocks, shared by the
 * threads: a sort waits while others hold the limit. */
class ScratchPool {
 public:
  explicit ScratchPool(size_t limit) : limit_(limit) {}
  size_t limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
  }
  void setLimit(size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    changed_.notify_all();
  }
  /* Waits until `bytes` fit beside what others hold, or nobody holds any. */
  void take(size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= limit_; });
    held_ += bytes;
  }
  void give(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t limit_;
  size_t held_ = 0;
};

/* A sorted run on disk: `count` records at byte `offset` of a spill file. */
struct SpilledRun {
  std::shared_ptr<int> file;  // the descriptor, closed with the last run that uses it
  uint64_t offset = 0;
  uint64_t count = 0;
  RunFormat format;
};

/* The name of a spill file, for the moment it has one: this, then the
 * process id, '-' and a number. */
constexpr const char* kSpillPrefix = ".holap-build-spill-";

/* Temporary files for runs in one folder, each open for writing and reading. */
/* Writes all `length` bytes to `fd`, through the fault-injection seam;
 * false with errno set when it cannot (ENOSPC for a write of nothing). */
bool writeAll(int fd, const char* bytes, size_t length);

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
  /* Appends the run of `count` records stored as `format` says, or says
   * why it could not be written. */
  Status write(const void* records, size_t count, const RunFormat& format, SpilledRun* run);

 private:
  SpillFolder* folder_;
  std::shared_ptr<int> file_;
  uint64_t end_ = 0;
};

/* The records of one parsing thread, in input order until they are sorted,
 * in the build's coding. They are sorted in pieces that fit the scratch
 * pool's limit; each piece is a sorted run. */
class RunBuilder {
 public:
  RunBuilder(RecordCoding coding, size_t limit) : coding_(coding), packed_(limit), wide_(limit) {}

  /* False when memory ran out. Tags must grow from one record to the next. */
  bool add(uint64_t key, uint64_t tag, int32_t measure) {
    if (!coding_.packed()) return wide_.push({key, tag, measure, 0});
    uint64_t line = tag - entryStart_;
    if (entries_ == nullptr || tagBlock(tag) != tagBlock(entryStart_) || line >= coding_.lineLimit()) {
      openEntry(tag);
      line = 0;
    }
    uint64_t local = (static_cast<uint64_t>(entries_->size() - 1) << coding_.lineBits) | line;
    return packed_.push({key << coding_.tagBits | local, measure});
  }
  size_t size() const { return coding_.packed() ? packed_.size() : wide_.size(); }
  bool empty() const { return size() == 0; }
  bool full() const { return coding_.packed() ? packed_.full() : wide_.full(); }
  size_t capacity() const { return coding_.packed() ? packed_.capacity() : wide_.capacity(); }
  /* Sorts what is not sorted yet, grouped pieces too. */
  void sort(ScratchPool* pool);
  /* Groups by chunk what is neither sorted nor grouped yet (packed records;
   * wide ones are sorted). */
  void group(ScratchPool* pool, const ChunkDivisor& chunks);
  /* The runs, sorted or grouped, which stay valid until the builder changes. */
  std::vector<MemoryRun> runs();
  /* Sorts what is left and writes every run; clear() then empties the builder. */
  Status spill(ScratchPool* pool, RunWriter* writer, std::vector<SpilledRun>* spilled);
  /* Empties the builder; `keepMemory` keeps its block for the next records. */
  void clear(bool keepMemory);

 private:
  // Records from `begin` on share a table of entries.
  struct Segment {
    size_t begin = 0;
    std::shared_ptr<std::vector<uint64_t>> entries;
  };
  struct Piece {
    size_t begin = 0;
    size_t count = 0;
    RunFormat format;
    bool grouped = false;
  };
  void openEntry(uint64_t tag);
  char* recordAt(size_t index);
  // Puts the records not yet in a piece into pieces, sorted, or grouped by `chunks`.
  void order(ScratchPool* pool, const ChunkDivisor* chunks);
  // Sorts a piece that is grouped only.
  void sortGrouped(ScratchPool* pool, Piece& piece);

  RecordCoding coding_;
  RecordStore<PackedRecord> packed_;
  RecordStore<BuildRecord> wide_;
  std::vector<Segment> segments_;  // packed only
  std::vector<uint64_t>* entries_ = nullptr;
  uint64_t entryStart_ = 0;
  std::vector<Piece> sorted_;  // the records before sortedUpTo_, in pieces sorted or grouped
  size_t sortedUpTo_ = 0;
};

/* Merges sorted runs into one sorted stream of records. */
class RunMerger {
 public:
  /* In-memory runs are read in place; each spilled run is read through a
   * buffer of about `bufferBytes`. */
  RunMerger(std::vector<MemoryRun> memoryRuns, std::vector<SpilledRun> spilledRuns, size_t bufferBytes);
  /* The next record in order, its tag the build's, or null at the end or
   * when a read failed (then status() says why). */
  const BuildRecord* next();
  const Status& status() const { return status_; }

 private:
  struct Cursor {
    const char* at = nullptr;
    const char* end = nullptr;
    RunFormat format;
    size_t recordBytes = 0;
    SpilledRun run;  // what is left to read, for a spilled run
    std::vector<char> buffer;
  };
  // The record at a cursor, decoded, and the cursor: the heap holds these
  // themselves, so that its comparisons stay within it.
  struct Head {
    uint64_t key;
    uint64_t tag;
    int32_t measure;
    uint32_t cursor;
  };
  static bool before(const Head& a, const Head& b) { return a.key != b.key ? a.key < b.key : a.tag < b.tag; }
  bool refill(Cursor& cursor);
  // Decodes the record at the cursor into `head`, or refills it; false when it is done.
  bool settle(Cursor& cursor, Head* head);
  void siftDown(size_t slot);

  std::vector<Cursor> cursors_;
  std::vector<Head> heap_;  // of the cursors with records left, least first
  bool primed_ = false;
  BuildRecord current_{};
  Status status_;
};

/* Merges spilled runs, at most `fanIn` at a time, into fewer, longer runs
 * of BuildRecords until at most `fanIn` are left, or says why it failed. */
Status reduceRuns(std::vector<SpilledRun>* runs, size_t fanIn, size_t bufferBytes, SpillFolder* folder);

}  // namespace holap

#endif
