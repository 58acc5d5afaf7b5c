#include "build/buildRuns.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>

#include "util/faultInjection.h"

namespace holap {

namespace {

void closeFile(int* fd) {
  if (*fd >= 0) holapClose(*fd);
  delete fd;
}

bool readAllAt(int fd, char* into, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t got = pread(fd, into, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    into += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = holapWrite(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

namespace {

constexpr int kDigitBits = 11;
constexpr size_t kSmall = 2048;

// How a sort reads one kind of record: its key, and whether it comes
// before another one (key, then tag).
struct WideRecords {
  static constexpr bool kOrdersTies = true;
  uint64_t key(const BuildRecord& r) const { return r.key; }
  bool before(const BuildRecord& a, const BuildRecord& b) const { return recordBefore(a, b); }
};
struct PackedRecords {
  static constexpr bool kOrdersTies = true;
  int tagBits;
  uint64_t key(const PackedRecord& r) const { return r.word >> tagBits; }
  bool before(const PackedRecord& a, const PackedRecord& b) const { return a.word < b.word; }
};
// Packed records by their chunk alone: the records of a chunk stay
// together in any order.
struct PackedChunks {
  static constexpr bool kOrdersTies = false;
  int tagBits;
  ChunkDivisor chunks;
  uint64_t key(const PackedRecord& r) const { return chunks.chunkOf(r.word >> tagBits); }
  bool before(const PackedRecord& a, const PackedRecord& b) const { return key(a) < key(b); }
};

// Records that a core's cache holds twice over, with room to spare.
template <class Record>
constexpr size_t cachedRecords() {
  return (size_t{256} << 10) / sizeof(Record);
}

// Sorts the records by their key bits [low, high), stably, through `spare`
// (as many records): least significant digit first, digits as even as the
// fewest passes of at most kDigitBits allow. Returns where the records
// ended up: `records` or `spare`.
template <class Record, class Kind>
Record* radixSort(Record* records, Record* spare, size_t count, int low, int high, const Kind& kind,
                  std::vector<size_t>& starts) {
  if (count < 32) {
    // Insertion keeps equal keys in order, and costs less than a pass here.
    for (size_t i = 1; i < count; i++) {
      Record record = records[i];
      size_t j = i;
      for (; j > 0 && kind.key(records[j - 1]) > kind.key(record); j--) records[j] = records[j - 1];
      records[j] = record;
    }
    return records;
  }
  const int bits = high - low;
  if (bits <= 0) return records;
  const int passes = (bits + kDigitBits - 1) / kDigitBits;
  const int digitBits = (bits + passes - 1) / passes;
  const uint64_t mask = (uint64_t{1} << digitBits) - 1;
  Record* from = records;
  Record* to = spare;
  for (int shift = low; shift < high; shift += digitBits) {
    starts.assign(mask + 1, 0);
    for (size_t i = 0; i < count; i++) starts[(kind.key(from[i]) >> shift) & mask]++;
    size_t start = 0;
    for (size_t& bucket : starts) {
      size_t n = bucket;
      bucket = start;
      start += n;
    }
    for (size_t i = 0; i < count; i++) to[starts[(kind.key(from[i]) >> shift) & mask]++] = from[i];
    std::swap(from, to);
  }
  return from;
}

// Puts the records of each key in tag order.
template <class Record, class Kind>
void orderEqualKeys(Record* records, size_t count, const Kind& kind) {
  auto before = [&kind](const Record& a, const Record& b) { return kind.before(a, b); };
  for (size_t i = 0; i < count;) {
    size_t j = i + 1;
    while (j < count && kind.key(records[j]) == kind.key(records[i])) j++;
    if (j - i > 1) std::sort(records + i, records + j, before);
    i = j;
  }
}

// The key bits [low, high) on which the records differ; low == high when
// they do not.
template <class Record, class Kind>
void differingBits(const Record* records, size_t count, const Kind& kind, int* low, int* high) {
  uint64_t differing = 0;
  const uint64_t first = kind.key(records[0]);
  for (size_t i = 1; i < count; i++) differing |= kind.key(records[i]) ^ first;
  *low = differing ? __builtin_ctzll(differing) : 0;
  *high = differing ? 64 - __builtin_clzll(differing) : 0;
}

// Sorts by key, then tag, records whose keys differ only in bits [low,
// high), through `spare` of cachedRecords() records. `inInputOrder`: the
// records are in tag order, which a stable sort by key keeps.
template <class Record, class Kind>
void sortPart(Record* records, size_t count, int low, int high, bool inInputOrder, Record* spare, const Kind& kind,
              std::vector<size_t>& starts) {
  if (count < 2) return;
  if (count <= cachedRecords<Record>() || high <= low) {
    Record* sorted = radixSort(records, spare, count, low, high, kind, starts);
    if (sorted != records) memcpy(static_cast<void*>(records), sorted, count * sizeof(Record));
    if (!inInputOrder && Kind::kOrdersTies) orderEqualKeys(records, count, kind);
    return;
  }
  // More than the cache holds: spread in place over the buckets of the
  // highest digit (no block as large as the records is needed, nor its
  // pages touched), then each bucket on the bits below. The spreading
  // loses the input order, which orderEqualKeys restores.
  const int shift = std::max(low, high - kDigitBits);
  const uint64_t mask = (uint64_t{1} << (high - shift)) - 1;
  auto digit = [&](const Record& record) { return static_cast<size_t>((kind.key(record) >> shift) & mask); };
  std::vector<size_t> next(mask + 2, 0);
  for (size_t i = 0; i < count; i++) next[digit(records[i]) + 1]++;
  for (size_t b = 0; b <= mask; b++) next[b + 1] += next[b];
  std::vector<size_t> bounds(next);  // bucket b is [bounds[b], bounds[b + 1])
  // Bucket b holds its own records before next[b], records yet to be
  // placed from there on. Every swap places one record. A few rounds of
  // swaps over the positions of each bucket in turn, whose memory reads do
  // not wait on each other, place most records; cycles of swaps, each
  // waiting on the one before, place the rest, in as many swaps as there
  // are records left, whatever their order.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; round++)
    for (size_t b = 0; b <= mask; b++)
      for (size_t at = next[b]; at < bounds[b + 1]; at++) std::swap(records[at], records[next[digit(records[at])]++]);
  for (size_t b = 0; b <= mask; b++) {
    while (next[b] < bounds[b + 1]) {
      Record record = records[next[b]];
      for (size_t d = digit(record); d != b; d = digit(record)) std::swap(record, records[next[d]++]);
      records[next[b]++] = record;
    }
  }
  for (size_t b = 0; b <= mask; b++) {
    Record* bucket = records + bounds[b];
    size_t n = bounds[b + 1] - bounds[b];
    int bucketLow = low, bucketHigh = shift;
    if (n > cachedRecords<Record>()) differingBits(bucket, n, kind, &bucketLow, &bucketHigh);
    sortPart(bucket, n, bucketLow, bucketHigh, false, spare, kind, starts);
  }
}

// Records come in input order, so a stable sort by key alone orders them by
// key, then tag. Radix sort over the bits on which the keys differ: runs
// larger than the cache are spread in place by their highest digit into
// buckets that the cache holds, each sorted there least significant digit
// first. Short runs, and a scratch block that cannot be had, take a
// comparison sort instead.
// Records not `inInputOrder` (grouped by chunk, say) are put in tag order
// within each key afterwards.
template <class Record, class Kind>
void sortByKey(Record* records, size_t count, RecordStore<Record>* scratch, const Kind& kind,
               bool inInputOrder = true) {
  if (count < 2) return;
  auto before = [&kind](const Record& a, const Record& b) { return kind.before(a, b); };
  int low, high;
  differingBits(records, count, kind, &low, &high);
  if (high == low) {
    // One key: input order is already the order.
    if (!inInputOrder && Kind::kOrdersTies) std::sort(records, records + count, before);
    return;
  }
  if (count < kSmall || !scratch->reserve(sortScratchRecords<Record>(count))) {
    std::stable_sort(records, records + count, before);
    return;
  }
  std::vector<size_t> starts;
  sortPart(records, count, low, high, inInputOrder, scratch->data(), kind, starts);
}

}  // namespace

template <class Record>
size_t sortScratchRecords(size_t count) {
  return count < kSmall ? 0 : std::min(count, cachedRecords<Record>());
}
template size_t sortScratchRecords<BuildRecord>(size_t);
template size_t sortScratchRecords<PackedRecord>(size_t);

void sortRecords(BuildRecord* records, size_t count, RecordBuffer* scratch) {
  sortByKey(records, count, scratch, WideRecords{});
}

void sortRecords(PackedRecord* records, size_t count, int tagBits, RecordStore<PackedRecord>* scratch) {
  sortByKey(records, count, scratch, PackedRecords{tagBits});
}

void groupRecords(PackedRecord* records, size_t count, int tagBits, const ChunkDivisor& chunks,
                  RecordStore<PackedRecord>* scratch) {
  sortByKey(records, count, scratch, PackedChunks{tagBits, chunks});
}

void sortGroupedRecords(PackedRecord* records, size_t count, int tagBits, RecordStore<PackedRecord>* scratch) {
  sortByKey(records, count, scratch, PackedRecords{tagBits}, false);
}

void sortGroupedRun(MemoryRun* run) {
  if (!run->grouped) return;
  RecordStore<PackedRecord> scratch(sortScratchRecords<PackedRecord>(run->count));
  sortGroupedRecords(reinterpret_cast<PackedRecord*>(run->records), run->count, run->format.coding.tagBits, &scratch);
  run->grouped = false;
}

ChunkDivisor::ChunkDivisor(uint64_t cellsPerChunk, int keyBits) {
  // With 2^l the least power of two not below the divisor, the multiplier
  // 2^(keyBits + l) / divisor + 1 errs by less than 2^l per 2^(keyBits + l),
  // too little to move any quotient of a key below 2^keyBits.
  const uint64_t divisor = std::max<uint64_t>(cellsPerChunk, 1);
  int l = 0;
  while ((uint64_t{1} << l) < divisor) l++;
  shift_ = keyBits + l;
  multiplier_ = static_cast<uint64_t>((Wide{1} << shift_) / divisor + 1);
}

RecordCoding RecordCoding::forKeyBits(int keyBits) {
  // Tables of at least 2^8 entries, each entry of up to 2^21 lines (a
  // block of 1 MiB holds no more); keys that leave the tag less than 24
  // bits keep whole records.
  RecordCoding coding;
  int tagBits = std::min(56, 64 - keyBits);
  if (tagBits < 24) return coding;
  coding.tagBits = tagBits;
  coding.lineBits = std::min(21, tagBits - 8);
  return coding;
}

Status SpillFolder::create(std::shared_ptr<int>* file) {
  int fd = holapOpen(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No nameless files here: a named one, unlinked at once.
    static std::atomic<unsigned> counter{0};
    std::string path = folder_ + "/" + kSpillPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd = holapOpen(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) unlink(path.c_str());
  }
  if (fd < 0) return systemFailure(ERR_OPEN, "cannot create a temporary file in " + folder_);
  file->reset(new int(fd), closeFile);
  return Status{};
}

Status RunWriter::write(const void* records, size_t count, const RunFormat& format, SpilledRun* run) {
  if (!file_) {
    Status created = folder_->create(&file_);
    if (!created.ok()) return created;
  }
  size_t bytes = count * format.recordBytes();
  if (!writeAll(*file_, static_cast<const char*>(records), bytes))
    return systemFailure(ERR_FAIL, "cannot write a sorted run to " + folder_->folder());
  run->file = file_;
  run->offset = end_;
  run->count = count;
  run->format = format;
  end_ += bytes;
  return Status{};
}

void RunBuilder::openEntry(uint64_t tag) {
  if (entries_ == nullptr || entries_->size() == coding_.maxEntries()) {
    Segment segment;
    segment.begin = packed_.size();
    segment.entries = std::make_shared<std::vector<uint64_t>>();
    entries_ = segment.entries.get();
    segments_.push_back(std::move(segment));
  }
  entries_->push_back(tag);
  entryStart_ = tag;
}

char* RunBuilder::recordAt(size_t index) {
  if (coding_.packed()) return reinterpret_cast<char*>(packed_.data() + index);
  return reinterpret_cast<char*>(wide_.data() + index);
}

namespace {

// Gives scratch memory back to the pool when it goes.
struct ScratchHeld {
  ScratchHeld(ScratchPool* pool, size_t bytes) : pool(pool), bytes(bytes) { pool->take(bytes); }
  ~ScratchHeld() { pool->give(bytes); }
  ScratchPool* pool;
  size_t bytes;
};

}  // namespace

void RunBuilder::order(ScratchPool* pool, const ChunkDivisor* chunks) {
  const size_t total = size();
  const size_t recordBytes = coding_.recordBytes();
  while (sortedUpTo_ < total) {
    Piece piece;
    piece.begin = sortedUpTo_;
    piece.format.coding = coding_;
    size_t end = total;
    if (coding_.packed()) {
      // The segment that holds the first record not sorted: a piece never
      // spans two tables.
      auto after = std::upper_bound(segments_.begin(), segments_.end(), sortedUpTo_,
                                    [](size_t at, const Segment& segment) { return at < segment.begin; });
      piece.format.entries = std::prev(after)->entries;
      if (after != segments_.end()) end = after->begin;
    }
    // The sort's scratch is a block the cache holds, so a piece is the whole
    // segment whatever the pool's limit: pieces cut smaller would only make
    // more runs for the merge.
    piece.count = end - sortedUpTo_;
    const size_t scratchRecords =
        coding_.packed() ? sortScratchRecords<PackedRecord>(piece.count) : sortScratchRecords<BuildRecord>(piece.count);
    ScratchHeld held(pool, scratchRecords * recordBytes);
    if (coding_.packed()) {
      RecordStore<PackedRecord> scratch(scratchRecords);
      PackedRecord* records = packed_.data() + piece.begin;
      piece.grouped = chunks != nullptr;
      if (piece.grouped)
        groupRecords(records, piece.count, coding_.tagBits, *chunks, &scratch);
      else
        sortRecords(records, piece.count, coding_.tagBits, &scratch);
    } else {
      RecordStore<BuildRecord> scratch(scratchRecords);
      sortRecords(wide_.data() + piece.begin, piece.count, &scratch);
    }
    sortedUpTo_ += piece.count;
    sorted_.push_back(std::move(piece));
  }
}

void RunBuilder::sortGrouped(ScratchPool* pool, Piece& piece) {
  if (!piece.grouped) return;
  const size_t scratchRecords = sortScratchRecords<PackedRecord>(piece.count);
  ScratchHeld held(pool, scratchRecords * sizeof(PackedRecord));
  RecordStore<PackedRecord> scratch(scratchRecords);
  sortGroupedRecords(packed_.data() + piece.begin, piece.count, coding_.tagBits, &scratch);
  piece.grouped = false;
}

void RunBuilder::sort(ScratchPool* pool) {
  for (Piece& piece : sorted_) sortGrouped(pool, piece);
  order(pool, nullptr);
}

void RunBuilder::group(ScratchPool* pool, const ChunkDivisor& chunks) { order(pool, &chunks); }

std::vector<MemoryRun> RunBuilder::runs() {
  std::vector<MemoryRun> runs;
  for (const Piece& piece : sorted_) runs.push_back({recordAt(piece.begin), piece.count, piece.format, piece.grouped});
  return runs;
}

Status RunBuilder::spill(ScratchPool* pool, RunWriter* writer, std::vector<SpilledRun>* spilled) {
  sort(pool);
  for (const Piece& piece : sorted_) {
    SpilledRun run;
    Status written = writer->write(recordAt(piece.begin), piece.count, piece.format, &run);
    if (!written.ok()) return written;
    spilled->push_back(std::move(run));
  }
  return Status{};
}

void RunBuilder::clear(bool keepMemory) {
  if (keepMemory) {
    packed_.clear();
    wide_.clear();
  } else {
    packed_.release();
    wide_.release();
  }
  segments_.clear();
  entries_ = nullptr;
  entryStart_ = 0;
  sorted_.clear();
  sortedUpTo_ = 0;
}

RunMerger::RunMerger(std::vector<MemoryRun> memoryRuns, std::vector<SpilledRun> spilledRuns, size_t bufferBytes) {
  for (MemoryRun& run : memoryRuns) {
    if (run.count == 0) continue;
    Cursor cursor;
    cursor.at = run.records;
    cursor.end = run.records + run.count * run.format.recordBytes();
    cursor.recordBytes = run.format.recordBytes();
    cursor.format = std::move(run.format);
    cursors_.push_back(std::move(cursor));
  }
  for (SpilledRun& run : spilledRuns) {
    if (run.count == 0) continue;
    Cursor cursor;
    const size_t recordBytes = run.format.recordBytes();
    cursor.format = run.format;
    cursor.recordBytes = recordBytes;
    size_t records = std::max<size_t>(bufferBytes / recordBytes, 1);
    cursor.buffer.resize(static_cast<size_t>(std::min<uint64_t>(records, run.count)) * recordBytes);
    cursor.run = std::move(run);
    cursors_.push_back(std::move(cursor));
  }
}

bool RunMerger::refill(Cursor& cursor) {
  if (cursor.run.count == 0) return false;
  const size_t recordBytes = cursor.format.recordBytes();
  size_t count = static_cast<size_t>(std::min<uint64_t>(cursor.run.count, cursor.buffer.size() / recordBytes));
  if (!readAllAt(*cursor.run.file, cursor.buffer.data(), count * recordBytes, cursor.run.offset)) {
    status_ = systemFailure(ERR_READ, "cannot read a sorted run back");
    return false;
  }
  cursor.run.offset += count * recordBytes;
  cursor.run.count -= count;
  if (cursor.run.count == 0) cursor.run.file.reset();
  cursor.at = cursor.buffer.data();
  cursor.end = cursor.at + count * recordBytes;
  return true;
}

bool RunMerger::settle(Cursor& cursor, Head* head) {
  if (cursor.at == cursor.end && !refill(cursor)) return false;
  const RecordCoding& coding = cursor.format.coding;
  if (!coding.packed()) {
    BuildRecord record;
    memcpy(&record, cursor.at, sizeof record);
    head->key = record.key;
    head->tag = record.tag;
    head->measure = record.measure;
    return true;
  }
  PackedRecord record;
  memcpy(&record, cursor.at, sizeof record);
  const uint64_t local = record.word & ((uint64_t{1} << coding.tagBits) - 1);
  head->key = record.word >> coding.tagBits;
  head->tag = (*cursor.format.entries)[local >> coding.lineBits] + (local & (coding.lineLimit() - 1));
  head->measure = record.measure;
  return true;
}

void RunMerger::siftDown(size_t slot) {
  const size_t n = heap_.size();
  const Head moving = heap_[slot];
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) child++;
    if (!before(heap_[child], moving)) break;
    heap_[slot] = heap_[child];
    slot = child;
  }
  heap_[slot] = moving;
}

const BuildRecord* RunMerger::next() {
  if (!primed_) {
    primed_ = true;
    for (size_t c = 0; c < cursors_.size(); c++) {
      Head head;
      head.cursor = static_cast<uint32_t>(c);
      if (!settle(cursors_[c], &head)) {
        if (!status_.ok()) return nullptr;
        continue;
      }
      heap_.push_back(head);
    }
    for (size_t slot = heap_.size() / 2; slot-- > 0;) siftDown(slot);
  }
  if (heap_.empty() || !status_.ok()) return nullptr;
  Head& top = heap_[0];
  current_.key = top.key;
  current_.tag = top.tag;
  current_.measure = top.measure;
  Cursor& cursor = cursors_[top.cursor];
  cursor.at += cursor.recordBytes;
  if (!settle(cursor, &top)) {
    if (!status_.ok()) return nullptr;
    heap_[0] = heap_.back();
    heap_.pop_back();
  }
  if (!heap_.empty()) siftDown(0);
  return &current_;
}

Status reduceRuns(std::vector<SpilledRun>* runs, size_t fanIn, size_t bufferBytes, SpillFolder* folder) {
  fanIn = std::max<size_t>(fanIn, 2);
  if (runs->size() <= fanIn) return Status{};
  std::vector<BuildRecord> out(std::max<size_t>(bufferBytes / sizeof(BuildRecord), 1));
  // The merged runs of one pass over the runs share one file, so a pass
  // holds one file open, not one for each merge: at most two passes' files
  // are open at once (the one being read, the one being written), besides
  // those the runs were spilled to, whatever the fan-in and the number of
  // runs. A pass's file goes when its last run is merged.
  std::optional<RunWriter> writer;
  size_t olderRuns = 0;  // the runs at the front that this pass did not write
  while (runs->size() > fanIn) {
    // No more runs than it takes to bring the count down to the fan-in:
    // every record merged here is written once more.
    size_t take = std::min(fanIn, runs->size() - fanIn + 1);
    if (!writer || take > olderRuns) {
      writer.emplace(folder);
      olderRuns = runs->size();
    }
    olderRuns -= take;
    std::vector<SpilledRun> group(std::make_move_iterator(runs->begin()),
                                  std::make_move_iterator(runs->begin() + static_cast<std::ptrdiff_t>(take)));
    runs->erase(runs->begin(), runs->begin() + static_cast<std::ptrdiff_t>(take));
    RunMerger merger({}, std::move(group), bufferBytes);
    SpilledRun merged;
    uint64_t total = 0;
    size_t filled = 0;
    std::shared_ptr<int> file;
    uint64_t offset = 0;
    auto flush = [&]() -> Status {
      SpilledRun part;
      Status written = writer->write(out.data(), filled, RunFormat{}, &part);
      if (!written.ok()) return written;
      if (!file) {
        file = part.file;
        offset = part.offset;
      }
      total += filled;
      filled = 0;
      return Status{};
    };
    while (const BuildRecord* record = merger.next()) {
      out[filled++] = *record;
      if (filled == out.size()) {
        Status flushed = flush();
        if (!flushed.ok()) return flushed;
      }
    }
    if (!merger.status().ok()) return merger.status();
    if (filled > 0) {
      Status flushed = flush();
      if (!flushed.ok()) return flushed;
    }
    merged.file = file;
    merged.offset = offset;
    merged.count = total;
    runs->push_back(std::move(merged));
  }
  return Status{};
}

}  // namespace holap
