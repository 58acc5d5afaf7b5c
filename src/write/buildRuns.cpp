#include "buildRuns.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "faultInjection.h"

namespace holap {

namespace {

void closeFile(int* fd) {
  if (*fd >= 0) holapClose(*fd);
  delete fd;
}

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

namespace {

constexpr int kDigitBits = 11;
// Records that a core's cache holds twice over, with room to spare.
constexpr size_t kCachedRecords = (size_t{256} << 10) / sizeof(BuildRecord);

// Sorts the records by their key bits [low, high), stably, through `spare`
// (as many records): least significant digit first, digits as even as the
// fewest passes of at most kDigitBits allow. Returns where the records
// ended up: `records` or `spare`.
BuildRecord* radixSort(BuildRecord* records, BuildRecord* spare, size_t count, int low, int high,
                       std::vector<size_t>& starts) {
  if (count < 32) {
    // Insertion keeps equal keys in order, and costs less than a pass here.
    for (size_t i = 1; i < count; i++) {
      BuildRecord record = records[i];
      size_t j = i;
      for (; j > 0 && records[j - 1].key > record.key; j--) records[j] = records[j - 1];
      records[j] = record;
    }
    return records;
  }
  const int bits = high - low;
  if (bits <= 0) return records;
  const int passes = (bits + kDigitBits - 1) / kDigitBits;
  const int digitBits = (bits + passes - 1) / passes;
  const uint64_t mask = (uint64_t{1} << digitBits) - 1;
  BuildRecord* from = records;
  BuildRecord* to = spare;
  for (int shift = low; shift < high; shift += digitBits) {
    starts.assign(mask + 1, 0);
    for (size_t i = 0; i < count; i++) starts[(from[i].key >> shift) & mask]++;
    size_t start = 0;
    for (size_t& bucket : starts) {
      size_t n = bucket;
      bucket = start;
      start += n;
    }
    for (size_t i = 0; i < count; i++) to[starts[(from[i].key >> shift) & mask]++] = from[i];
    std::swap(from, to);
  }
  return from;
}

// Puts the records of each key in tag order.
void orderEqualKeys(BuildRecord* records, size_t count) {
  for (size_t i = 0; i < count;) {
    size_t j = i + 1;
    while (j < count && records[j].key == records[i].key) j++;
    if (j - i > 1)
      std::sort(records + i, records + j, [](const BuildRecord& a, const BuildRecord& b) { return a.tag < b.tag; });
    i = j;
  }
}

// The key bits [low, high) on which the records differ; low == high when
// they do not.
void differingBits(const BuildRecord* records, size_t count, int* low, int* high) {
  uint64_t differing = 0;
  for (size_t i = 1; i < count; i++) differing |= records[i].key ^ records[0].key;
  *low = differing ? __builtin_ctzll(differing) : 0;
  *high = differing ? 64 - __builtin_clzll(differing) : 0;
}

// Sorts by key, then tag, records whose keys differ only in bits [low,
// high), through `spare` of kCachedRecords records. `inInputOrder`: the
// records are in tag order, which a stable sort by key keeps.
void sortPart(BuildRecord* records, size_t count, int low, int high, bool inInputOrder, BuildRecord* spare,
              std::vector<size_t>& starts) {
  if (count < 2) return;
  if (count <= kCachedRecords || high <= low) {
    BuildRecord* sorted = radixSort(records, spare, count, low, high, starts);
    if (sorted != records) memcpy(records, sorted, count * sizeof(BuildRecord));
    if (!inInputOrder) orderEqualKeys(records, count);
    return;
  }
  // More than the cache holds: spread in place over the buckets of the
  // highest digit (no block as large as the records is needed, nor its
  // pages touched), then each bucket on the bits below. The spreading
  // loses the input order, which orderEqualKeys restores.
  const int shift = std::max(low, high - kDigitBits);
  const uint64_t mask = (uint64_t{1} << (high - shift)) - 1;
  auto digit = [&](const BuildRecord& record) { return static_cast<size_t>((record.key >> shift) & mask); };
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
      BuildRecord record = records[next[b]];
      for (size_t d = digit(record); d != b; d = digit(record)) std::swap(record, records[next[d]++]);
      records[next[b]++] = record;
    }
  }
  for (size_t b = 0; b <= mask; b++) {
    BuildRecord* bucket = records + bounds[b];
    size_t n = bounds[b + 1] - bounds[b];
    int bucketLow = low, bucketHigh = shift;
    if (n > kCachedRecords) differingBits(bucket, n, &bucketLow, &bucketHigh);
    sortPart(bucket, n, bucketLow, bucketHigh, false, spare, starts);
  }
}

}  // namespace

// Records come in input order, so a stable sort by key alone orders them by
// key, then tag. Radix sort over the bits on which the keys differ: runs
// larger than the cache are spread in place by their highest digit into
// buckets that the cache holds, each sorted there least significant digit
// first. Short runs, and a scratch block that cannot be had, take a
// comparison sort instead.
void sortRecords(BuildRecord* records, size_t count, RecordBuffer* scratch) {
  constexpr size_t kSmall = 2048;
  if (count < 2) return;
  int low, high;
  differingBits(records, count, &low, &high);
  if (high == low) return;  // one key: input order is already the order
  if (count < kSmall || !scratch->reserve(std::min(count, kCachedRecords))) {
    std::stable_sort(records, records + count, recordBefore);
    return;
  }
  std::vector<size_t> starts;
  sortPart(records, count, low, high, true, scratch->data(), starts);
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

Status RunWriter::write(const BuildRecord* records, size_t count, SpilledRun* run) {
  if (!file_) {
    Status created = folder_->create(&file_);
    if (!created.ok()) return created;
  }
  size_t bytes = count * sizeof(BuildRecord);
  if (!writeAll(*file_, reinterpret_cast<const char*>(records), bytes))
    return systemFailure(ERR_FAIL, "cannot write a sorted run to " + folder_->folder());
  run->file = file_;
  run->offset = end_;
  run->count = count;
  end_ += bytes;
  return Status{};
}

RunMerger::RunMerger(std::vector<std::pair<const BuildRecord*, size_t>> memoryRuns, std::vector<SpilledRun> spilledRuns,
                     size_t bufferRecords) {
  for (const auto& [records, count] : memoryRuns) {
    if (count == 0) continue;
    Cursor cursor;
    cursor.at = records;
    cursor.end = records + count;
    cursors_.push_back(std::move(cursor));
  }
  for (SpilledRun& run : spilledRuns) {
    if (run.count == 0) continue;
    Cursor cursor;
    cursor.run = std::move(run);
    cursor.buffer.resize(static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(bufferRecords, 1), run.count)));
    cursors_.push_back(std::move(cursor));
  }
}

bool RunMerger::refill(Cursor& cursor) {
  if (cursor.run.count == 0) return false;
  size_t count = static_cast<size_t>(std::min<uint64_t>(cursor.run.count, cursor.buffer.size()));
  if (!readAllAt(*cursor.run.file, reinterpret_cast<char*>(cursor.buffer.data()), count * sizeof(BuildRecord),
                 cursor.run.offset)) {
    status_ = systemFailure(ERR_READ, "cannot read a sorted run back");
    return false;
  }
  cursor.run.offset += count * sizeof(BuildRecord);
  cursor.run.count -= count;
  if (cursor.run.count == 0) cursor.run.file.reset();
  cursor.at = cursor.buffer.data();
  cursor.end = cursor.at + count;
  return true;
}

void RunMerger::siftDown(size_t slot) {
  size_t n = heap_.size();
  for (;;) {
    size_t least = slot;
    size_t left = 2 * slot + 1;
    if (left < n && before(heap_[left], heap_[least])) least = left;
    if (left + 1 < n && before(heap_[left + 1], heap_[least])) least = left + 1;
    if (least == slot) return;
    std::swap(heap_[slot], heap_[least]);
    slot = least;
  }
}

const BuildRecord* RunMerger::next() {
  if (!primed_) {
    primed_ = true;
    for (size_t c = 0; c < cursors_.size(); c++) {
      if (cursors_[c].at == cursors_[c].end && !refill(cursors_[c])) {
        if (!status_.ok()) return nullptr;
        continue;
      }
      heap_.push_back(c);
    }
    for (size_t slot = heap_.size() / 2; slot-- > 0;) siftDown(slot);
  }
  if (heap_.empty() || !status_.ok()) return nullptr;
  Cursor& cursor = cursors_[heap_[0]];
  current_ = *cursor.at++;
  if (cursor.at == cursor.end && !refill(cursor)) {
    if (!status_.ok()) return nullptr;
    heap_[0] = heap_.back();
    heap_.pop_back();
  }
  if (!heap_.empty()) siftDown(0);
  return &current_;
}

Status reduceRuns(std::vector<SpilledRun>* runs, size_t fanIn, size_t bufferRecords, SpillFolder* folder) {
  fanIn = std::max<size_t>(fanIn, 2);
  if (runs->size() <= fanIn) return Status{};
  std::vector<BuildRecord> out(std::max<size_t>(bufferRecords, 1));
  while (runs->size() > fanIn) {
    // No more runs than it takes to bring the count down to the fan-in:
    // every record merged here is written once more.
    size_t take = std::min(fanIn, runs->size() - fanIn + 1);
    std::vector<SpilledRun> group(std::make_move_iterator(runs->begin()),
                                  std::make_move_iterator(runs->begin() + static_cast<std::ptrdiff_t>(take)));
    runs->erase(runs->begin(), runs->begin() + static_cast<std::ptrdiff_t>(take));
    RunMerger merger({}, std::move(group), bufferRecords);
    RunWriter writer(folder);
    SpilledRun merged;
    uint64_t total = 0;
    size_t filled = 0;
    std::shared_ptr<int> file;
    uint64_t offset = 0;
    auto flush = [&]() -> Status {
      SpilledRun part;
      Status written = writer.write(out.data(), filled, &part);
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
