#include "build/namedBuild.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <queue>
#include <thread>

#include "build/buildCells.h"
#include "build/buildFiles.h"
#include "build/csvRecords.h"
#include "build/namedRows.h"
#include "format/defaultChunks.h"
#include "format/holapFormat.h"
#include "util/threadTeam.h"

namespace holap {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
constexpr size_t kWriteBytes = size_t{1} << 20;
constexpr size_t kMinMergeBufferBytes = size_t{64} << 10;
constexpr size_t kMaxFanIn = 4096;
// The least buffer of a run that a range merged on its own reads through:
// reads of fewer bytes would cost more in calls than the threads give.
constexpr size_t kMinRangeBufferBytes = size_t{4} << 10;
constexpr size_t kMinRunRecords = 16;
// A run notes the key of every so many of its records: a range merged on
// its own finds where it begins in the run by a search of the notes, then
// of the records between two of them, one read each. The notes are also
// the sample the ranges are cut by, so a short run notes more of its
// records, down to every one.
constexpr uint64_t kIndexStride = 1024;
constexpr uint64_t kLeastNotes = 256;
uint64_t strideFor(uint64_t records) { return std::clamp<uint64_t>(records / kLeastNotes, 1, kIndexStride); }
// The records held grow by blocks of this many bytes, which are kept from
// one run to the next: never copied as they grow, and no more memory than
// the records take.
constexpr size_t kHeldBlockBytes = size_t{1} << 20;

uint64_t loadWord(const unsigned char* at) {
  uint64_t word;
  memcpy(&word, at, sizeof word);
  return word;
}

void storeWord(unsigned char* at, uint64_t word) { memcpy(at, &word, sizeof word); }

// The records of a block: the most that a power of two gives within
// kHeldBlockBytes, at least one.
size_t blockShiftFor(size_t recordBytes) {
  size_t shift = 0;
  while ((recordBytes << (shift + 1)) <= kHeldBlockBytes) shift++;
  return shift;
}

// Appends records to a spill file through a buffer of its own.
class RunOutput {
 public:
  explicit RunOutput(int fd) : fd_(fd) { buffer_.reserve(kWriteBytes); }
  bool put(const unsigned char* bytes, size_t length) {
    if (buffer_.size() + length > kWriteBytes && !flush()) return false;
    if (length > kWriteBytes) return writeAll(fd_, reinterpret_cast<const char*>(bytes), length);
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    return true;
  }
  bool flush() {
    bool written = buffer_.empty() || writeAll(fd_, reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    buffer_.clear();
    return written;
  }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
};

}  // namespace

WideRuns::WideRuns(size_t cellBytes, uint64_t memoryBytes, SpillFolder* folder)
    : cellBytes_(cellBytes),
      recordBytes_(16 + cellBytes),
      blockShift_(blockShiftFor(recordBytes_)),
      perBlock_(size_t{1} << blockShift_),
      memoryBytes_(memoryBytes),
      folder_(folder) {
  // Half the budget for the records held, each with its place in the order
  // (twice, while the sort moves it from one to the other) and, while they
  // are arranged in it, its copy.
  const uint64_t perRecord = 2 * recordBytes_ + 2 * sizeof(std::pair<uint64_t, uint32_t>);
  capacity_ = static_cast<size_t>(std::max<uint64_t>(kMinRunRecords, memoryBytes / 2 / perRecord));
  capacity_ = std::min<size_t>(capacity_, UINT32_MAX);
  fanIn_ = static_cast<size_t>(std::clamp<uint64_t>(memoryBytes / 2 / kMinMergeBufferBytes, 2, kMaxFanIn));
}

WideRuns::~WideRuns() = default;

Status WideRuns::add(uint64_t key, uint64_t tag, const unsigned char* cell) {
  if (count_ == capacity_) {
    Status spilled = spill();
    if (!spilled.ok()) return spilled;
  }
  sorted_ = arranged_ = false;
  if (count_ % perBlock_ == 0 && count_ / perBlock_ == held_.size())
    held_.emplace_back(new unsigned char[perBlock_ * recordBytes_]);
  unsigned char* at = heldAt(count_);
  storeWord(at, key);
  storeWord(at + 8, tag);
  memcpy(at + 16, cell, cellBytes_);
  count_++;
  records_++;
  return Status{};
}

void WideRuns::sortHeld() {
  if (sorted_) return;
  sorted_ = true;
  order_.resize(count_);
  for (size_t i = 0; i < count_; i++) order_[i] = {loadWord(heldAt(i)), static_cast<uint32_t>(i)};
  // Within a key, the index orders the records as their tags do: a stable
  // sort by key of the records in the order they were added sorts them by
  // (key, tag). A radix sort, a byte of the key at a time from the least,
  // passing over the bytes that all keys share; std::sort for few records.
  constexpr size_t kRadixLeast = 4096;
  if (count_ < kRadixLeast) {
    std::sort(order_.begin(), order_.end());
    return;
  }
  std::vector<std::array<size_t, 256>> counts(8);
  for (auto& bucket : counts) bucket.fill(0);
  for (const auto& entry : order_)
    for (size_t b = 0; b < 8; b++) counts[b][(entry.first >> (8 * b)) & 0xff]++;
  std::vector<std::pair<uint64_t, uint32_t>> other(count_);
  for (size_t b = 0; b < 8; b++) {
    const uint64_t shared = order_.front().first >> (8 * b) & 0xff;
    if (counts[b][shared] == count_) continue;
    size_t at = 0;
    for (size_t& count : counts[b]) {
      const size_t here = count;
      count = at;
      at += here;
    }
    for (const auto& entry : order_) other[counts[b][(entry.first >> (8 * b)) & 0xff]++] = entry;
    order_.swap(other);
  }
}

void WideRuns::arrange() {
  if (arranged_ || !runs_.empty()) return;  // a build that spills sorts as it spills
  sortHeld();
  // The records copied in their order, so that the merge reads each part
  // straight through.
  std::vector<std::unique_ptr<unsigned char[]>> sorted;
  for (size_t i = 0; i < count_; i++) {
    if (i % perBlock_ == 0) sorted.emplace_back(new unsigned char[perBlock_ * recordBytes_]);
    memcpy(sorted.back().get() + i % perBlock_ * recordBytes_, heldAt(order_[i].second), recordBytes_);
  }
  held_ = std::move(sorted);
  std::vector<std::pair<uint64_t, uint32_t>>().swap(order_);
  arranged_ = true;
}

Status WideRuns::spill() {
  if (count_ == 0) return Status{};
  if (!file_) {
    Status created = folder_->create(&file_);
    if (!created.ok()) return created;
  }
  sortHeld();
  RunOutput output(*file_);
  auto index = std::make_shared<std::vector<uint64_t>>();
  const uint64_t stride = strideFor(count_);
  index->reserve(static_cast<size_t>(count_ / stride + 1));
  for (size_t i = 0; i < count_; i++) {
    if (i % stride == 0) index->push_back(loadWord(sortedAt(i)));
    if (!output.put(sortedAt(i), recordBytes_))
      return systemFailure(ERR_FAIL, "cannot write a sorted run to " + folder_->folder());
  }
  if (!output.flush()) return systemFailure(ERR_FAIL, "cannot write a sorted run to " + folder_->folder());
  runs_.push_back({file_, fileEnd_, count_, std::move(index), stride});
  fileEnd_ += count_ * recordBytes_;
  runsSpilled_++;
  order_.clear();
  arranged_ = false;
  count_ = 0;
  return Status{};
}

Status WideRuns::mergeRuns(const std::vector<Run>& runs, size_t bufferBytes,
                           const std::function<bool(const unsigned char* record)>& take) const {
  struct Cursor {
    Run run;  // what is left of it to read
    std::vector<unsigned char> buffer;
    size_t at = 0;
    size_t end = 0;
  };
  const size_t bufferRecords = std::max<size_t>(1, bufferBytes / recordBytes_);
  std::vector<Cursor> cursors(runs.size());
  Status failed;
  auto refill = [&](Cursor& cursor) {
    const size_t records = static_cast<size_t>(std::min<uint64_t>(bufferRecords, cursor.run.count));
    cursor.buffer.resize(records * recordBytes_);
    size_t got = 0;
    while (got < cursor.buffer.size()) {
      ssize_t read = pread(*cursor.run.file, cursor.buffer.data() + got, cursor.buffer.size() - got,
                           static_cast<off_t>(cursor.run.offset + got));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) {
        if (read == 0) errno = EIO;
        failed = systemFailure(ERR_READ, "cannot read a sorted run back");
        return false;
      }
      got += static_cast<size_t>(read);
    }
    cursor.run.offset += got;
    cursor.run.count -= records;
    cursor.at = 0;
    cursor.end = got;
    return records > 0;
  };
  auto record = [&](size_t c) { return &cursors[c].buffer[cursors[c].at]; };
  auto later = [&](size_t a, size_t b) {
    const uint64_t ka = loadWord(record(a)), kb = loadWord(record(b));
    if (ka != kb) return ka > kb;
    return loadWord(record(a) + 8) > loadWord(record(b) + 8);
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t c = 0; c < runs.size(); c++) {
    cursors[c].run = runs[c];
    if (refill(cursors[c])) heap.push(c);
    if (!failed.ok()) return failed;
  }
  while (!heap.empty()) {
    const size_t c = heap.top();
    heap.pop();
    if (!take(record(c))) return Status{};
    Cursor& cursor = cursors[c];
    cursor.at += recordBytes_;
    if (cursor.at == cursor.end) {
      std::vector<unsigned char>().swap(cursor.buffer);
      if (cursor.run.count == 0) continue;
      if (!refill(cursor)) return failed;
    }
    heap.push(c);
  }
  return Status{};
}

bool WideRuns::allHeld(const std::vector<WideRuns*>& parts) {
  return std::all_of(parts.begin(), parts.end(), [](const WideRuns* part) { return part->runs_.empty(); });
}

size_t WideRuns::lowerBound(uint64_t key) {
  size_t low = 0, high = count_;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (loadWord(sortedAt(middle)) < key)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

std::vector<uint64_t> WideRuns::cutKeys(const std::vector<WideRuns*>& parts, size_t ranges) {
  // Keys taken at even steps through each part, as many from a part as it
  // holds records in proportion; the cuts are every so many of them, in
  // order, so that a range holds about its share of every part.
  constexpr size_t kSamplesPerRange = 64;
  uint64_t total = 0;
  for (WideRuns* part : parts) {
    part->sortHeld();
    total += part->count_;
  }
  std::vector<uint64_t> cuts{0};
  if (ranges <= 1 || total == 0) return cuts;
  const uint64_t samples = std::min<uint64_t>(total, ranges * kSamplesPerRange);
  std::vector<uint64_t> keys;
  keys.reserve(static_cast<size_t>(samples) + parts.size());
  for (WideRuns* part : parts) {
    const uint64_t taken = (part->count_ * samples + total - 1) / total;
    for (uint64_t i = 0; i < taken; i++)
      keys.push_back(loadWord(part->sortedAt(static_cast<size_t>(i * part->count_ / taken))));
  }
  std::sort(keys.begin(), keys.end());
  for (size_t r = 1; r < ranges; r++) {
    const uint64_t key = keys[r * keys.size() / ranges];
    if (key > cuts.back()) cuts.push_back(key);
  }
  return cuts;
}

void WideRuns::mergeHeldRange(const std::vector<WideRuns*>& parts, const std::vector<uint64_t>& cuts, size_t range,
                              const std::function<bool(uint64_t key, uint64_t tag, const unsigned char* cell)>& take) {
  const bool last = range + 1 >= cuts.size();
  std::vector<size_t> next(parts.size()), end(parts.size());
  for (size_t p = 0; p < parts.size(); p++) {
    next[p] = range == 0 ? 0 : parts[p]->lowerBound(cuts[range]);
    end[p] = last ? parts[p]->count_ : parts[p]->lowerBound(cuts[range + 1]);
  }
  struct Head {
    uint64_t key;
    uint64_t tag;
    size_t part;
    bool operator>(const Head& other) const { return key != other.key ? key > other.key : tag > other.tag; }
  };
  auto headOf = [&](size_t p) {
    const unsigned char* record = parts[p]->sortedAt(next[p]);
    return Head{loadWord(record), loadWord(record + 8), p};
  };
  // A heap of the parts' least records, least first; the top is replaced
  // by its part's next record in one pass down rather than a pop and a push.
  std::vector<Head> heap;
  for (size_t p = 0; p < parts.size(); p++)
    if (next[p] < end[p]) heap.push_back(headOf(p));
  std::make_heap(heap.begin(), heap.end(), std::greater<Head>());
  while (!heap.empty()) {
    const size_t p = heap.front().part;
    if (!take(heap.front().key, heap.front().tag, parts[p]->sortedAt(next[p]) + 16)) return;
    if (++next[p] == end[p]) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<Head>());
      heap.pop_back();
      continue;
    }
    const Head head = headOf(p);
    size_t at = 0;
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= heap.size()) break;
      if (child + 1 < heap.size() && heap[child] > heap[child + 1]) child++;
      if (!(head > heap[child])) break;
      heap[at] = heap[child];
      at = child;
    }
    heap[at] = head;
  }
}

Status WideRuns::merge(const std::function<bool(uint64_t key, uint64_t tag, const unsigned char* cell)>& take,
                       const std::function<void(uint64_t merged)>& onMerged, const std::vector<WideRuns*>& others) {
  uint64_t merged = 0;
  Clock::time_point lastProgress = Clock::now();
  auto give = [&](const unsigned char* record) {
    if (onMerged && (++merged & 0xffff) == 0 && Clock::now() - lastProgress >= kProgressInterval) {
      lastProgress = Clock::now();
      onMerged(merged);
    }
    return take(loadWord(record), loadWord(record + 8), record + 16);
  };
  std::vector<WideRuns*> parts{this};
  parts.insert(parts.end(), others.begin(), others.end());
  uint64_t memoryBytes = 0;
  bool anySpilled = false;
  for (WideRuns* part : parts) {
    memoryBytes += part->memoryBytes_;
    anySpilled = anySpilled || !part->runs_.empty();
  }
  if (!anySpilled) {
    // All in memory: each part sorted, and the parts merged.
    for (WideRuns* part : parts) part->sortHeld();
    if (parts.size() == 1) {
      for (size_t i = 0; i < count_; i++)
        if (!give(sortedAt(i))) break;
      return Status{};
    }
    // The heap holds each part's least record's key and tag, so that its
    // comparisons stay within it.
    struct Head {
      uint64_t key;
      uint64_t tag;
      size_t part;
      bool operator>(const Head& other) const { return key != other.key ? key > other.key : tag > other.tag; }
    };
    std::vector<size_t> next(parts.size(), 0);
    auto headOf = [&](size_t p) {
      const unsigned char* record = parts[p]->sortedAt(next[p]);
      return Head{loadWord(record), loadWord(record + 8), p};
    };
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
    for (size_t p = 0; p < parts.size(); p++)
      if (parts[p]->count_ > 0) heap.push(headOf(p));
    while (!heap.empty()) {
      const size_t p = heap.top().part;
      heap.pop();
      if (!give(parts[p]->sortedAt(next[p]))) break;
      if (++next[p] < parts[p]->count_) heap.push(headOf(p));
    }
    return Status{};
  }
  const uint64_t mergeBytes = std::max<uint64_t>(memoryBytes / 2, kMinMergeBufferBytes * 2);
  Status gathered = gatherRuns(parts, mergeBytes);
  if (!gathered.ok()) return gathered;
  return mergeRuns(runs_, static_cast<size_t>(mergeBytes / (runs_.size() + 1)), give);
}

Status WideRuns::gatherRuns(const std::vector<WideRuns*>& parts, uint64_t mergeBytes) {
  // Once any run is on disk, all are: the memory they held goes to the
  // merge's buffers.
  for (WideRuns* part : parts) {
    Status spilled = part->spill();
    if (!spilled.ok()) return spilled;
    part->held_.clear();
    std::vector<std::pair<uint64_t, uint32_t>>().swap(part->order_);
    if (part == this) continue;
    runs_.insert(runs_.end(), part->runs_.begin(), part->runs_.end());
    part->runs_.clear();
  }
  while (runs_.size() > fanIn_) {
    // A round: each fanIn_ runs into one, in a file of their own.
    std::shared_ptr<int> file;
    Status created = folder_->create(&file);
    if (!created.ok()) return created;
    std::vector<Run> longer;
    uint64_t end = 0;
    RunOutput output(*file);
    for (size_t first = 0; first < runs_.size(); first += fanIn_) {
      std::vector<Run> group(runs_.begin() + static_cast<ptrdiff_t>(first),
                             runs_.begin() + static_cast<ptrdiff_t>(std::min(runs_.size(), first + fanIn_)));
      uint64_t count = 0;
      bool written = true;
      auto index = std::make_shared<std::vector<uint64_t>>();
      uint64_t records = 0;
      for (const Run& run : group) records += run.count;
      const uint64_t stride = strideFor(records);
      Status read =
          mergeRuns(group, static_cast<size_t>(mergeBytes / (group.size() + 1)), [&](const unsigned char* record) {
            if (count++ % stride == 0) index->push_back(loadWord(record));
            return written = output.put(record, recordBytes_);
          });
      if (!read.ok()) return read;
      if (!written || !output.flush())
        return systemFailure(ERR_FAIL, "cannot write a sorted run to " + folder_->folder());
      longer.push_back({file, end, count, std::move(index), stride});
      end += count * recordBytes_;
    }
    runs_ = std::move(longer);
  }
  return Status{};
}

Status WideRuns::spillForRanges(const std::vector<WideRuns*>& others, size_t ranges, std::vector<uint64_t>* cuts) {
  std::vector<WideRuns*> parts{this};
  parts.insert(parts.end(), others.begin(), others.end());
  uint64_t memoryBytes = 0;
  for (WideRuns* part : parts) memoryBytes += part->memoryBytes_;
  Status gathered = gatherRuns(parts, std::max<uint64_t>(memoryBytes / 2, kMinMergeBufferBytes * 2));
  if (!gathered.ok()) return gathered;
  // The keys noted in the runs stand each for as many records: the cuts
  // are every so many of them, in order.
  std::vector<uint64_t> keys;
  for (const Run& run : runs_) keys.insert(keys.end(), run.index->begin(), run.index->end());
  std::sort(keys.begin(), keys.end());
  cuts->assign(1, 0);
  // No cut at the least key, which would leave the first range empty.
  for (size_t r = 1; r < ranges && !keys.empty(); r++) {
    const uint64_t key = keys[r * keys.size() / ranges];
    if (key > cuts->back() && key > keys.front()) cuts->push_back(key);
  }
  return Status{};
}

Status WideRuns::lowerBoundInRun(const Run& run, uint64_t key, uint64_t* at) const {
  // The notes bound the place to the records after the last noted key
  // below `key`, up to the next noted one.
  const std::vector<uint64_t>& index = *run.index;
  const size_t note = static_cast<size_t>(std::lower_bound(index.begin(), index.end(), key) - index.begin());
  uint64_t low = note == 0 ? 0 : (note - 1) * run.stride + 1;
  uint64_t high = note == index.size() ? run.count : note * run.stride;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    unsigned char word[8];
    const off_t offset = static_cast<off_t>(run.offset + middle * recordBytes_);
    ssize_t read;
    do {
      read = pread(*run.file, word, sizeof word, offset);
    } while (read < 0 && errno == EINTR);
    if (read != static_cast<ssize_t>(sizeof word)) {
      if (read >= 0) errno = EIO;
      return systemFailure(ERR_READ, "cannot read a sorted run back");
    }
    if (loadWord(word) < key)
      low = middle + 1;
    else
      high = middle;
  }
  *at = low;
  return Status{};
}

Status WideRuns::mergeSpilledRange(
    const std::vector<uint64_t>& cuts, size_t range, size_t bufferBytes,
    const std::function<bool(uint64_t key, uint64_t tag, const unsigned char* cell)>& take) const {
  const bool last = range + 1 >= cuts.size();
  std::vector<Run> pieces;
  for (const Run& run : runs_) {
    uint64_t begin = 0, end = run.count;
    if (range > 0) {
      Status found = lowerBoundInRun(run, cuts[range], &begin);
      if (!found.ok()) return found;
    }
    if (!last) {
      Status found = lowerBoundInRun(run, cuts[range + 1], &end);
      if (!found.ok()) return found;
    }
    // A run with no records in the range is not read at all.
    if (begin < end) pieces.push_back({run.file, run.offset + begin * recordBytes_, end - begin, nullptr, 1});
  }
  return mergeRuns(pieces, bufferBytes / (pieces.size() + 1), [&](const unsigned char* record) {
    return take(loadWord(record), loadWord(record + 8), record + 16);
  });
}

namespace {

// Bytes in pages of their own, taken from the system and given back to it
// whole, grown in place where the system can: the rows a piece holds are
// let go while other threads' records grow, and memory that an allocator's
// arena kept for one thread would stay taken while the others take more.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(MappedBytes&& other) noexcept { *this = std::move(other); }
  MappedBytes& operator=(MappedBytes&& other) noexcept {
    if (this != &other) {
      clear();
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
      std::swap(capacity_, other.capacity_);
    }
    return *this;
  }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes() { clear(); }

  unsigned char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    bytes = (bytes + page - 1) / page * page;
    void* at = data_ == nullptr ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<unsigned char*>(at);
    capacity_ = bytes;
  }
  void resize(size_t bytes) {
    if (bytes > capacity_) reserve(std::max({bytes, 2 * capacity_, size_t{64} << 10}));
    size_ = bytes;
  }
  void clear() {
    if (data_ != nullptr) munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct Stop {
  BuildOutcome outcome;
  Status status;
};

// One build by name, its phases in order; each returns false when the
// build stops, `stop` then saying how.
class NamedBuild {
 public:
  NamedBuild(const std::string& inputPath, const std::string& outputPath, const BuildOptions& options,
             BuildResult& result)
      : inputPath_(inputPath), outputPath_(outputPath), options_(options), result_(result) {}

  bool run(uint64_t leastMemory) {
    return checkOptions(leastMemory) && openFiles() && firstPass() && shapeTheCube() && secondPass() && writeCells();
  }
  const Stop& stop() const { return stop_; }

 private:
  bool fail(BuildOutcome outcome, Status status) {
    stop_ = {outcome, std::move(status)};
    return false;
  }

  void progress(bool scanning, bool writing, uint64_t bytes, uint64_t merged) {
    if (!options_.onProgress) return;
    BuildProgress now;
    now.scanning = scanning;
    now.writing = writing;
    now.inputBytes = inputSize_ > 0 ? std::min(bytes, inputSize_) : bytes;  // a piece read again counts twice
    now.inputSize = inputSize_;
    now.rowsRead = result_.rowsRead;
    now.recordsMerged = merged;
    if (writing)  // the threads that add records are done by then
      for (const auto& runs : runs_) now.recordsTotal += runs->records();
    options_.onProgress(now);
  }
  bool checkOptions(uint64_t leastMemory) {
    result_.dimensionsFromData = true;
    result_.defaultChunks = options_.shape.chunkSizes.empty();
    if (options_.memoryBytes != 0 && options_.memoryBytes < leastMemory)
      return fail(BuildOutcome::kRefused,
                  Status::failure("--memory " + sizeText(options_.memoryBytes) +
                                  " is below the least the build can work in, " + sizeText(leastMemory)));
    result_.memoryBudget = options_.memoryBytes ? options_.memoryBytes : defaultBuildMemory();
    return true;
  }

  bool openFiles() {
    if (Status opened = openInput(inputPath_, &input_); !opened.ok()) return fail(BuildOutcome::kInputUnusable, opened);
    if (Status output = checkOutput(outputPath_, input_); !output.ok()) return fail(BuildOutcome::kRefused, output);
    spillDir_ = options_.tmpDir.empty() ? folderOf(outputPath_) : options_.tmpDir;
    removeStaleTemporaries(folderOf(outputPath_));
    if (spillDir_ != folderOf(outputPath_)) removeStaleTemporaries(spillDir_);
    // An output that cannot be written is known before the input is read.
    {
      CubeOutput probe;
      if (Status opened = probe.open(outputPath_); !opened.ok()) return fail(BuildOutcome::kWriteFailed, opened);
    }
    folder_ = std::make_unique<SpillFolder>(spillDir_);
    if (!options_.tmpDir.empty()) {
      std::shared_ptr<int> probe;
      if (Status created = folder_->create(&probe); !created.ok()) return fail(BuildOutcome::kWriteFailed, created);
    }
    if (!S_ISREG(input_.info.st_mode)) {
      Status copied = copyStream(input_.fd, *folder_, &inputCopy_, [&](uint64_t bytes) {
        inputSize_ = 0;
        progress(true, false, bytes, 0);
      });
      if (!copied.ok())
        return fail(copied.code == ERR_READ ? BuildOutcome::kInputUnusable : BuildOutcome::kWriteFailed, copied);
      if (input_.owned) close(input_.fd);
      input_.owned = false;
      input_.fd = *inputCopy_;
      if (fstat(input_.fd, &input_.info) != 0)
        return fail(BuildOutcome::kInputUnusable, systemFailure(ERR_READ, "cannot read the copy of the input"));
    }
    inputSize_ = static_cast<uint64_t>(input_.info.st_size);
    return true;
  }

  // The header, when there is one, read off `reader`.
  bool readHeader(CsvReader& reader, std::vector<std::string>* names) {
    std::vector<CsvField> fields;
    uint64_t line = 0;
    std::string fault;
    CsvNext next = reader.next(&fields, &line, &fault);
    if (next == CsvNext::kStopped) return fail(BuildOutcome::kInputUnusable, reader.status());
    if (next == CsvNext::kFault)
      return fail(BuildOutcome::kInputUnusable, Status::failure("line " + std::to_string(line) + fault));
    if (next == CsvNext::kEnd) return fail(BuildOutcome::kInputUnusable, Status::failure("no header and no rows"));
    for (const CsvField& field : fields) names->push_back(std::string(field.text));
    return true;
  }

  // A piece of the input, read by one reader in each pass. Pieces begin at
  // line starts; the first pass reads each from there on the guess that a
  // record begins there (no quoted line end runs across), then checks the
  // guess in order: a piece whose reader does not begin where the reader of
  // the one before stopped is read again from there. The second pass reads
  // the pieces from where the first found them to begin.
  struct Piece {
    uint64_t begin = 0;
    uint64_t stopAt = UINT64_MAX;  // records from here on are the next piece's
    uint64_t firstLine = 1;        // the line at begin: 1 while it is a guess
    bool checked = false;          // begin and firstLine are known to be right
    uint64_t end = 0;              // where its reader stopped, and the line there
    uint64_t endLine = 0;
    uint64_t rows = 0;
    NamedRows::Extents extents;
    RejectionList rejections;  // tagged by line, counted from firstLine
    bool stopped = false;      // the reader stopped on a fault of the whole input
    Status stoppedWhy;
    // The rows accepted as the first pass read them (line, each dimension's
    // value, the cell: rowBytes() each), so that the second pass takes them
    // from here instead of reading the text again; while `held` is false
    // (they did not fit the memory kept for them) it reads the text.
    MappedBytes heldRows;
    bool held = false;
    std::vector<std::vector<int32_t>> labelIds;  // its label ids to the build's, by dimension
    uint64_t lineShift = 0;                      // the held rows' lines are this much less than the input's
    uint64_t heldCounted = 0;                    // bytes of heldRows counted in heldBytes_
  };

  // The rows a piece reads before it takes the memory for its rows.
  static constexpr uint64_t kRowsMeasured = 256;

  size_t rowBytes() const { return 8 + 8 * rows_.dimensionCount() + static_cast<size_t>(rows_.cellSize()); }

  // Memory for the rows that pieces hold, a share of the budget; a piece
  // whose rows would pass it lets them go, and the second pass reads its
  // text again.
  uint64_t heldLimit() const { return result_.memoryBudget / 4; }
  // The memory of the piece's rows counted as it grows: false once the
  // rows of all pieces pass the limit.
  bool countHeld(Piece& piece) {
    const uint64_t capacity = piece.heldRows.capacity();
    if (capacity == piece.heldCounted) return true;
    const uint64_t now = heldBytes_ += capacity - piece.heldCounted;
    piece.heldCounted = capacity;
    return now <= heldLimit();
  }
  void releaseRows(Piece& piece) {
    heldBytes_ -= piece.heldCounted;
    piece.heldCounted = 0;
    piece.heldRows.clear();
    piece.held = false;
  }

  int threads() const {
    return options_.threads > 0 ? options_.threads
                                : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }

  // The first pass over one piece.
  void observePiece(Piece& piece) {
    CsvReader reader(input_.fd, inputSize_, options_.delimiter, piece.begin, piece.stopAt, piece.firstLine);
    piece.extents = rows_.newExtents();
    piece.rejections = RejectionList();
    piece.rows = 0;
    piece.stopped = false;
    releaseRows(piece);
    piece.held = true;
    const size_t width = rowBytes();
    const size_t dimensions = rows_.dimensionCount();
    int64_t values[MAX_DIMENSIONS];
    std::vector<CsvField> fields;
    uint64_t line = 0;
    std::string fault;
    uint64_t reported = piece.begin;
    for (;;) {
      CsvNext next = reader.next(&fields, &line, &fault);
      if (next == CsvNext::kEnd) break;
      if (next == CsvNext::kStopped) {
        piece.stopped = true;
        piece.stoppedWhy = reader.status();
        break;
      }
      piece.rows++;
      if ((piece.rows & 0xfff) == 0) {
        bytesDone_ += reader.bytesRead() - reported;
        reported = reader.bytesRead();
      }
      if (!piece.held) {
        if (next == CsvNext::kFault || !rows_.observe(fields, &fault, &piece.extents))
          piece.rejections.add({line, fault});
        continue;
      }
      const size_t at = piece.heldRows.size();
      if (piece.rows == kRowsMeasured) {
        // Room for the rows that the piece's text looks to hold, taken at
        // once: growing by doubling would copy them and take memory from
        // the system over and over, on every thread at once.
        const uint64_t textBytes = std::min(piece.stopAt, inputSize_) - piece.begin;
        const uint64_t readBytes = std::max<uint64_t>(1, reader.bytesRead() - piece.begin);
        const uint64_t expected = textBytes * piece.rows / readBytes + piece.rows / 8 + 16;
        if (heldBytes_ + expected * width <= heldLimit()) piece.heldRows.reserve(static_cast<size_t>(expected * width));
      }
      piece.heldRows.resize(at + width);
      if (!countHeld(piece)) releaseRows(piece);
      unsigned char* row = piece.held ? piece.heldRows.data() + at : nullptr;
      if (next == CsvNext::kFault ||
          (row ? !rows_.observeRow(fields, &fault, &piece.extents, values, row + 8 + 8 * dimensions)
               : !rows_.observe(fields, &fault, &piece.extents))) {
        piece.rejections.add({line, fault});
        if (row) piece.heldRows.resize(at);
        continue;
      }
      if (row) {
        storeWord(row, line);
        memcpy(row + 8, values, 8 * dimensions);
      }
    }
    piece.end = reader.bytesRead();
    piece.endLine = reader.line();
    bytesDone_ += piece.end - reported;
  }

  // Where pieces of about `bytes` begin, from `from` on: each at the start
  // of a line.
  std::vector<uint64_t> pieceStarts(uint64_t from, uint64_t bytes) {
    std::vector<uint64_t> starts{from};
    std::vector<char> window(size_t{64} << 10);
    for (uint64_t at = from + bytes; at < inputSize_; at = std::max(at + bytes, starts.back() + 1)) {
      // The line end at or after `at`.
      uint64_t found = UINT64_MAX;
      for (uint64_t look = at; look < inputSize_ && found == UINT64_MAX;) {
        ssize_t got = pread(input_.fd, window.data(), window.size(), static_cast<off_t>(look));
        if (got <= 0) break;
        const void* newline = memchr(window.data(), '\n', static_cast<size_t>(got));
        if (newline != nullptr) found = look + static_cast<uint64_t>(static_cast<const char*>(newline) - window.data());
        look += static_cast<uint64_t>(got);
      }
      if (found == UINT64_MAX || found + 1 >= inputSize_) break;
      if (found + 1 > starts.back()) starts.push_back(found + 1);
    }
    return starts;
  }

  // The first pass: the header, the rows up to the first one accepted
  // (which gives the kinds not given) on this thread, then the pieces
  // after it on several, checked and taken in in order.
  bool firstPass() {
    progress(true, false, 0, 0);  // each pass shows itself at once, however short
    CsvReader reader(input_.fd, inputSize_, options_.delimiter);
    std::vector<std::string> header;
    if (options_.header && !readHeader(reader, &header)) return false;
    dataStart_ = reader.bytesRead();
    dataLine_ = reader.line();
    bool resolved = false;
    bool ended = false;
    std::vector<CsvField> fields;
    uint64_t line = 0;
    std::string fault;
    while (!resolved || !rows_.kindsKnown()) {
      CsvNext next = reader.next(&fields, &line, &fault);
      if (next == CsvNext::kEnd) {
        ended = true;
        break;
      }
      if (next == CsvNext::kStopped) return fail(BuildOutcome::kInputUnusable, reader.status());
      result_.rowsRead++;
      if (next == CsvNext::kFault) {
        rejections_.add({line, fault});
        continue;
      }
      if (!resolved) {
        Status found = rows_.resolve(options_.dimensionColumns, options_.measureColumns, header, options_.header,
                                     options_.header ? header.size() : fields.size());
        if (!found.ok()) return fail(BuildOutcome::kRefused, found);
        resolved = true;
      }
      if (!rows_.observe(fields, &fault)) rejections_.add({line, fault});
    }
    lastLine_ = reader.line() - 1;
    pieces_.clear();
    Piece prefix;
    prefix.begin = dataStart_;
    prefix.stopAt = reader.bytesRead();
    prefix.firstLine = dataLine_;
    prefix.checked = true;
    pieces_.push_back(std::move(prefix));
    if (!ended) {
      const uint64_t from = reader.bytesRead();
      const uint64_t bytes = options_.blockBytes != 0
                                 ? options_.blockBytes
                                 : std::clamp<uint64_t>((inputSize_ - from) / (4 * static_cast<uint64_t>(threads())),
                                                        uint64_t{1} << 20, uint64_t{64} << 20);
      const std::vector<uint64_t> starts = pieceStarts(from, bytes);
      for (size_t i = 0; i < starts.size(); i++) {
        Piece piece;
        piece.begin = starts[i];
        piece.stopAt = i + 1 < starts.size() ? starts[i + 1] : UINT64_MAX;
        piece.firstLine = i == 0 ? reader.line() : 1;
        piece.checked = i == 0;
        pieces_.push_back(std::move(piece));
      }
      bytesDone_ = from;
      // A few pieces a thread at a time, so that the extents that wait to be
      // taken in stay a few times the labels.
      const size_t window = 4 * static_cast<size_t>(threads());
      uint64_t at = from, atLine = reader.line();
      for (size_t first = 1; first < pieces_.size(); first += window) {
        const size_t last = std::min(pieces_.size(), first + window);
        std::atomic<size_t> nextPiece{first};
        runThreadTeam(
            std::min<int>(threads(), static_cast<int>(last - first)),
            [&](int) {
              for (size_t i; (i = nextPiece++) < last;) observePiece(pieces_[i]);
            },
            kProgressInterval, [&] { progress(true, false, bytesDone_, 0); });
        // The guesses checked in order, and the pieces taken in.
        for (size_t i = first; i < last; i++) {
          Piece& piece = pieces_[i];
          uint64_t shift = 0;
          if (!piece.checked && piece.begin != at) {
            piece.begin = at;
            piece.firstLine = atLine;
            piece.checked = true;
            observePiece(piece);
          } else if (!piece.checked) {
            shift = atLine - 1;
            piece.firstLine = atLine;
            piece.endLine += shift;
            piece.checked = true;
            if (piece.stopped) observePiece(piece);  // again, for the lines in its words
          }
          result_.rowsRead += piece.rows;
          if (piece.stopped) return fail(BuildOutcome::kInputUnusable, piece.stoppedWhy);
          rows_.absorb(piece.extents, &piece.labelIds);
          piece.lineShift = shift;
          rejections_.absorbShifted(piece.rejections, shift);
          at = piece.end;
          atLine = piece.endLine;
        }
      }
      lastLine_ = atLine - 1;
    }
    if (!resolved && rejections_.count() == 0)
      return fail(BuildOutcome::kInputUnusable, Status::failure("no rows to build from"));
    if (rejections_.count() > 0 && !options_.skipBadRows) {
      reportRejections();
      return fail(BuildOutcome::kRowsRejected, Status{});
    }
    if (!resolved) {
      reportRejections();
      return fail(BuildOutcome::kInputUnusable, Status::failure("no row is accepted"));
    }
    Schema schema;
    if (Status finished = rows_.finish(&schema, &sizes_); !finished.ok())
      return fail(BuildOutcome::kInputUnusable, finished);
    schema_ = std::make_shared<Schema>(std::move(schema));
    result_.schema = schema_;
    return true;
  }

  bool shapeTheCube() {
    CubeShape& shape = result_.shape;
    shape.dimensionSizes = sizes_;
    shape.cellSize = rows_.cellSize();
    shape.chunkSizes = options_.shape.chunkSizes;
    shape.schema = schema_;  // written as the cube's trailer
    if (shape.chunkSizes.empty()) shape.chunkSizes = defaultChunks(sizes_, shape.cellSize);
    if (shape.chunkSizes.size() != sizes_.size())
      return fail(BuildOutcome::kRefused,
                  Status::failure("--chunks gives " + std::to_string(shape.chunkSizes.size()) +
                                  " extents; --dims names " + std::to_string(sizes_.size()) + " dimensions"));
    Status shaped = detail::gridOfShape(shape, &grid_);
    if (!shaped.ok()) {
      std::string sizes;
      for (int32_t size : sizes_) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
      return fail(BuildOutcome::kInputUnusable,
                  Status::failure("invalid cube shape (dimensions " + sizes + " from the data): " + shaped.message));
    }
    writer_ = std::make_unique<SortedCubeWriter>(shape);
    if (Status opened = writer_->open(outputPath_); !opened.ok()) return fail(BuildOutcome::kWriteFailed, opened);
    return true;
  }

  // The second pass over one piece, into `runs`; false once the build stops.
  bool convertPiece(const Piece& piece, WideRuns& runs, uint64_t* zeroRows, uint64_t* rowsRead) {
    CsvReader reader(input_.fd, inputSize_, options_.delimiter, piece.begin, piece.stopAt, piece.firstLine);
    std::vector<CsvField> fields;
    uint64_t line = 0;
    std::string fault;
    int32_t coordinates[MAX_DIMENSIONS];
    std::vector<unsigned char> cell(static_cast<size_t>(rows_.cellSize()));
    uint64_t reported = piece.begin;
    for (uint64_t rows = 1;; rows++) {
      CsvNext next = reader.next(&fields, &line, &fault);
      if (next == CsvNext::kEnd || next == CsvNext::kStopped || stopping_) break;
      ++*rowsRead;
      if ((rows & 0xfff) == 0) {
        bytesDone_ += reader.bytesRead() - reported;
        reported = reader.bytesRead();
      }
      // A row rejected here was rejected, and counted, by the first pass.
      if (next == CsvNext::kFault || !rows_.convert(fields, coordinates, cell.data(), &fault)) continue;
      if (std::all_of(cell.begin(), cell.end(), [](unsigned char b) { return b == 0; })) ++*zeroRows;
      Status added = runs.add(detail::chunkOrderKeyInside(grid_, coordinates), line, cell.data());
      if (!added.ok()) {
        std::lock_guard<std::mutex> lock(failMutex_);
        if (failure_.ok()) failure_ = added;
        stopping_ = true;
        return false;
      }
    }
    bytesDone_ += reader.bytesRead() - reported;
    return true;
  }

  // The second pass over a piece whose rows the first one held: their
  // label ids made coordinates, into `runs`; false once the build stops.
  bool convertHeld(Piece& piece, WideRuns& runs, uint64_t* zeroRows, uint64_t* rowsRead) {
    const size_t width = rowBytes();
    const size_t dimensions = rows_.dimensionCount();
    const size_t cellBytes = static_cast<size_t>(rows_.cellSize());
    int32_t coordinates[MAX_DIMENSIONS];
    int64_t values[MAX_DIMENSIONS];
    for (size_t at = 0; at < piece.heldRows.size() && !stopping_; at += width) {
      const unsigned char* row = piece.heldRows.data() + at;
      memcpy(values, row + 8, 8 * dimensions);
      rows_.coordinatesOfRow(values, piece.labelIds, coordinates);
      const unsigned char* cell = row + 8 + 8 * dimensions;
      if (std::all_of(cell, cell + cellBytes, [](unsigned char b) { return b == 0; })) ++*zeroRows;
      Status added = runs.add(detail::chunkOrderKeyInside(grid_, coordinates), loadWord(row) + piece.lineShift, cell);
      if (!added.ok()) {
        std::lock_guard<std::mutex> lock(failMutex_);
        if (failure_.ok()) failure_ = added;
        stopping_ = true;
        return false;
      }
    }
    *rowsRead += piece.rows;
    bytesDone_ += piece.end - piece.begin;
    releaseRows(piece);
    return !stopping_;
  }

  // The second pass: the pieces on several threads, each into records of
  // its own within its share of the budget; a thread takes pieces in
  // order, so its records' lines grow.
  bool secondPass() {
    progress(false, false, 0, 0);
    const int team = std::max(1, std::min<int>(threads(), static_cast<int>(pieces_.size())));
    for (int t = 0; t < team; t++)
      runs_.push_back(std::make_unique<WideRuns>(static_cast<size_t>(rows_.cellSize()),
                                                 std::max<uint64_t>(1, result_.memoryBudget / team), folder_.get()));
    std::vector<uint64_t> zeroRows(static_cast<size_t>(team), 0), rowsRead(static_cast<size_t>(team), 0);
    bytesDone_ = 0;
    std::atomic<size_t> nextPiece{0};
    runThreadTeam(
        team,
        [&](int t) {
          const size_t me = static_cast<size_t>(t);
          for (size_t i; (i = nextPiece++) < pieces_.size();) {
            Piece& piece = pieces_[i];
            if (!(piece.held ? convertHeld(piece, *runs_[me], &zeroRows[me], &rowsRead[me])
                             : convertPiece(piece, *runs_[me], &zeroRows[me], &rowsRead[me])))
              return;
          }
          runs_[me]->arrange();  // here, on the threads, rather than in the merge
        },
        kProgressInterval, [&] { progress(false, false, bytesDone_, 0); });
    if (!failure_.ok()) return fail(BuildOutcome::kWriteFailed, failure_);
    uint64_t rows = 0;
    for (size_t t = 0; t < zeroRows.size(); t++) {
      result_.zeroRows += zeroRows[t];
      rows += rowsRead[t];
    }
    if (rows != result_.rowsRead)
      return fail(BuildOutcome::kInputUnusable, Status::failure("the input changed between the two passes"));
    return true;
  }

  // Each cell's records, in (key, tag) order, resolved by the duplicate
  // policy; the cells that are stored go to emit(key, cell), which returns
  // false to stop. The rejections and the duplicates resolved are its own,
  // so that ranges of keys apart are resolved on several threads.
  class Resolver {
   public:
    Resolver(const NamedBuild& build, std::function<bool(uint64_t key, const unsigned char* cell)> emit)
        : build_(build),
          emit_(std::move(emit)),
          cellBytes_(static_cast<size_t>(build.rows_.cellSize())),
          sum_(build.rows_),
          kept_(cellBytes_) {}

    bool take(uint64_t key, uint64_t tag, const unsigned char* cell) {
      const DuplicatePolicy policy = build_.options_.policy;
      if (count_ > 0 && key == cellKey_) {
        count_++;
        lastTag_ = tag;
        if (policy == DuplicatePolicy::kError) {
          rejections.add({tag, ": cell " + cellText(key) + " is already given at line ", true, firstTag_});
          if (!build_.options_.skipBadRows) writing_ = false;
        } else {
          duplicates++;
          if (policy == DuplicatePolicy::kSum) sum_.add(cell);
          if (policy == DuplicatePolicy::kLast) memcpy(kept_.data(), cell, cellBytes_);
        }
        return true;
      }
      if (!finish()) return false;
      cellKey_ = key;
      count_ = 1;
      firstTag_ = lastTag_ = tag;
      memcpy(kept_.data(), cell, cellBytes_);
      if (policy == DuplicatePolicy::kSum) sum_.start(cell);
      return true;
    }

    // The cell taken last, once its records are all taken.
    bool finish() {
      if (count_ == 0) return true;
      const uint64_t rows = count_;
      count_ = 0;
      if (build_.options_.policy == DuplicatePolicy::kSum && rows > 1) {
        std::string fault;
        if (!sum_.result(kept_.data(), &fault)) {
          rejections.add({lastTag_, ": cell " + cellText(cellKey_) + ": " + fault});
          if (!build_.options_.skipBadRows) writing_ = false;
          return true;
        }
      }
      // A build that has rejected a row writes nothing more: it fails.
      if (!writing_ || std::all_of(kept_.begin(), kept_.end(), [](unsigned char b) { return b == 0; })) return true;
      return emit_(cellKey_, kept_.data());
    }

    RejectionList rejections;
    uint64_t duplicates = 0;

   private:
    std::string cellText(uint64_t key) const {
      int32_t coordinates[MAX_DIMENSIONS];
      detail::coordinatesOfKey(build_.grid_, key, coordinates);
      return build_.rows_.describeCell(coordinates);
    }

    const NamedBuild& build_;
    std::function<bool(uint64_t key, const unsigned char* cell)> emit_;
    size_t cellBytes_;
    NamedRows::Sum sum_;
    std::vector<unsigned char> kept_;
    uint64_t cellKey_ = 0, firstTag_ = 0, lastTag_ = 0, count_ = 0;
    bool writing_ = true;
  };

  // The cells of records all held in memory, resolved on several threads:
  // the keys cut into ranges of about as many records, each range merged
  // and resolved into cells of its own, and the ranges' cells put to the
  // writer in order. False when the pipe fails.
  bool resolveHeldRanges(const std::vector<WideRuns*>& parts, CellPipe& pipe, size_t batch) {
    const size_t cellBytes = static_cast<size_t>(rows_.cellSize());
    const int team = std::max(1, threads());
    const std::vector<uint64_t> cuts = WideRuns::cutKeys(parts, 4 * static_cast<size_t>(team));
    struct Range {
      std::vector<uint64_t> keys;
      std::vector<unsigned char> cells;
      RejectionList rejections;
      uint64_t duplicates = 0;
    };
    std::vector<Range> ranges(cuts.size());
    std::atomic<size_t> nextRange{0};
    std::atomic<uint64_t> merged{0};
    runThreadTeam(
        std::min<int>(team, static_cast<int>(ranges.size())),
        [&](int) {
          for (size_t r; (r = nextRange++) < ranges.size();) {
            Range& range = ranges[r];
            Resolver resolver(*this, [&](uint64_t key, const unsigned char* cell) {
              range.keys.push_back(key);
              range.cells.insert(range.cells.end(), cell, cell + cellBytes);
              return true;
            });
            uint64_t taken = 0;
            WideRuns::mergeHeldRange(parts, cuts, r, [&](uint64_t key, uint64_t tag, const unsigned char* cell) {
              taken++;
              return resolver.take(key, tag, cell);
            });
            resolver.finish();
            merged += taken;
            range.rejections = std::move(resolver.rejections);
            range.duplicates = resolver.duplicates;
          }
        },
        kProgressInterval, [&] { progress(false, true, inputSize_, merged); });
    bool ok = true;
    for (Range& range : ranges) {
      rejections_.absorb(range.rejections);
      result_.duplicatesResolved += range.duplicates;
      for (size_t at = 0; ok && at < range.keys.size(); at += batch)
        ok = pipe.put(range.keys.data() + at, range.cells.data() + at * cellBytes,
                      std::min(batch, range.keys.size() - at));
      range = Range{};
    }
    return ok;
  }

  // The cells of records spilled to runs, resolved on several threads: the
  // keys cut into ranges, each range merged from every run and resolved
  // into cells of its own by a thread, and the ranges' cells put to the
  // writer in order as they are done. The ranges are small enough that the
  // cells of those begun and not yet written fit a quarter of the budget,
  // and each thread's read buffers share half of it.
  // False when the build stops, `merged` saying why when a run failed.
  bool resolveSpilledRanges(const std::vector<WideRuns*>& parts, CellPipe& pipe, size_t batch, int team,
                            Status* merged) {
    const size_t cellBytes = static_cast<size_t>(rows_.cellSize());
    uint64_t total = 0;
    for (WideRuns* part : parts) total += part->records();
    const size_t window = 2 * static_cast<size_t>(team);
    const uint64_t pending = std::max<uint64_t>(1, result_.memoryBudget / 4);
    const uint64_t wanted =
        std::max<uint64_t>(4 * static_cast<uint64_t>(team), total * (8 + cellBytes) * window / pending + 1);
    std::vector<uint64_t> cuts;
    std::vector<WideRuns*> others(parts.begin() + 1, parts.end());
    *merged = parts[0]->spillForRanges(others, static_cast<size_t>(std::min<uint64_t>(wanted, 1 << 20)), &cuts);
    if (!merged->ok()) return false;
    const size_t bufferBytes = static_cast<size_t>(result_.memoryBudget / 2 / static_cast<uint64_t>(team));
    struct Range {
      std::vector<uint64_t> keys;
      std::vector<unsigned char> cells;
      RejectionList rejections;
      uint64_t duplicates = 0;
      Status status;
      bool done = false;
    };
    std::vector<Range> ranges(cuts.size());
    std::mutex mutex;
    std::condition_variable changed;
    size_t written = 0;  // the ranges put to the writer
    bool stopped = false;
    std::atomic<size_t> nextRange{0};
    std::atomic<uint64_t> mergedRecords{0};
    bool ok = true;
    bool writing = false;  // a thread puts done ranges to the writer
    // The ranges done from `written` on, put to the writer in order by the
    // thread that finds none doing it, so that any number of threads, one
    // too, see every range written. Called with `lock` held; returns so.
    auto writeDone = [&](std::unique_lock<std::mutex>& lock) {
      if (writing) return;
      writing = true;
      while (!stopped && written < ranges.size() && ranges[written].done) {
        Range& range = ranges[written];
        lock.unlock();
        bool fine = range.status.ok();
        if (!fine && merged->ok()) *merged = range.status;
        rejections_.absorb(range.rejections);
        result_.duplicatesResolved += range.duplicates;
        for (size_t at = 0; fine && at < range.keys.size(); at += batch)
          fine = pipe.put(range.keys.data() + at, range.cells.data() + at * cellBytes,
                          std::min(batch, range.keys.size() - at));
        range = Range{};
        lock.lock();
        written++;
        if (!fine) {
          ok = false;
          stopped = true;
        }
        changed.notify_all();
      }
      writing = false;
    };
    auto mergeRanges = [&] {
      for (size_t r; (r = nextRange++) < ranges.size();) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return stopped || r < written + window; });
          if (stopped) return;
        }
        Range& range = ranges[r];
        Resolver resolver(*this, [&](uint64_t key, const unsigned char* cell) {
          range.keys.push_back(key);
          range.cells.insert(range.cells.end(), cell, cell + cellBytes);
          return true;
        });
        uint64_t taken = 0;
        Status status = parts[0]->mergeSpilledRange(cuts, r, bufferBytes,
                                                    [&](uint64_t key, uint64_t tag, const unsigned char* cell) {
                                                      if ((++taken & 0xffff) == 0) mergedRecords += 0x10000;
                                                      return resolver.take(key, tag, cell);
                                                    });
        resolver.finish();
        mergedRecords += taken & 0xffff;
        std::unique_lock<std::mutex> lock(mutex);
        range.rejections = std::move(resolver.rejections);
        range.duplicates = resolver.duplicates;
        range.status = status;
        range.done = true;
        writeDone(lock);
      }
    };
    runThreadTeam(
        team, [&](int) { mergeRanges(); }, kProgressInterval,
        [&] { progress(false, true, inputSize_, mergedRecords); });
    if (ok && written < ranges.size()) ok = false;  // not expected: every range is merged and written
    return ok;
  }

  // The runs merged, each cell's rows resolved by the policy, and the
  // cells written.
  bool writeCells() {
    if (options_.onWriting) options_.onWriting();
    const size_t cellBytes = static_cast<size_t>(rows_.cellSize());
    CellPipe pipe(writer_.get(), rows_.cellSize());
    constexpr size_t kBatch = 16384;
    std::vector<WideRuns*> parts;
    for (const auto& runs : runs_) parts.push_back(runs.get());
    Status merged;
    bool pipeOk = true;
    // Ranges merged apart need a thread each beside the one that writes,
    // each with buffers for every run.
    const int rangeThreads = static_cast<int>(
        std::min<uint64_t>(static_cast<uint64_t>(threads()),
                           result_.memoryBudget / 2 / (runsSpilledNow() + runs_.size() + 1) / kMinRangeBufferBytes));
    if (parts.size() > 1 && WideRuns::allHeld(parts)) {
      pipeOk = resolveHeldRanges(parts, pipe, kBatch);
    } else if (!WideRuns::allHeld(parts) && rangeThreads > 1) {
      pipeOk = resolveSpilledRanges(parts, pipe, kBatch, rangeThreads, &merged);
    } else {
      std::vector<uint64_t> keys;
      std::vector<unsigned char> values;
      keys.reserve(kBatch);
      values.reserve(kBatch * cellBytes);
      Resolver resolver(*this, [&](uint64_t key, const unsigned char* cell) {
        keys.push_back(key);
        values.insert(values.end(), cell, cell + cellBytes);
        if (keys.size() < kBatch) return true;
        bool ok = pipe.put(keys.data(), values.data(), keys.size());
        keys.clear();
        values.clear();
        return ok;
      });
      std::vector<WideRuns*> others(parts.begin() + 1, parts.end());
      merged = runs_[0]->merge(
          [&](uint64_t key, uint64_t tag, const unsigned char* cell) { return resolver.take(key, tag, cell); },
          [&](uint64_t done) { progress(false, true, inputSize_, done); }, others);
      pipeOk = merged.ok() && resolver.finish() && (keys.empty() || pipe.put(keys.data(), values.data(), keys.size()));
      rejections_.absorb(resolver.rejections);
      result_.duplicatesResolved += resolver.duplicates;
    }
    Status written = pipe.close();
    for (const auto& runs : runs_) result_.runsSpilled += runs->runsSpilled();
    result_.linesRead = lastLine_;
    if (!merged.ok()) return fail(BuildOutcome::kWriteFailed, merged);
    if (!pipeOk || !written.ok()) return fail(BuildOutcome::kWriteFailed, written);
    runs_.clear();
    if (rejections_.count() > 0) {
      reportRejections();
      if (!options_.skipBadRows) return fail(BuildOutcome::kRowsRejected, Status{});
    }
    progress(false, true, inputSize_, result_.rowsRead);
    if (Status committed = writer_->commit(); !committed.ok()) return fail(BuildOutcome::kWriteFailed, committed);
    result_.cube = writer_->summary();
    return true;
  }

  uint64_t runsSpilledNow() const {
    uint64_t runs = 0;
    for (const auto& part : runs_) runs += part->runsSpilled();
    return runs;
  }

  // The first rejected rows described in line order (a tag here is the
  // line), the first duplicate with the way out of it.
  void reportRejections() {
    result_.rowsRejected = rejections_.count();
    bool duplicateHinted = false;
    std::vector<Rejection> described = rejections_.inOrder();
    for (size_t i = 0; i < described.size(); i++) {
      const Rejection& rejection = described[i];
      if (i == kMaxDescribedRejections) {
        result_.firstUndescribedLine = rejection.tag;
        break;
      }
      if (!options_.onRejected) continue;
      std::string text = "line " + std::to_string(rejection.tag) + rejection.text;
      if (rejection.refersBack) text += std::to_string(rejection.earlierTag);
      if (rejection.refersBack && !duplicateHinted) {
        text += " (use --on-duplicate sum to add the measures, or --on-duplicate last to keep the last row)";
        duplicateHinted = true;
      }
      options_.onRejected(text);
    }
  }

  const std::string& inputPath_;
  const std::string& outputPath_;
  const BuildOptions& options_;
  BuildResult& result_;
  Stop stop_{BuildOutcome::kBuilt, Status{}};
  Input input_;
  std::shared_ptr<int> inputCopy_;
  uint64_t inputSize_ = 0;
  std::string spillDir_;
  std::unique_ptr<SpillFolder> folder_;
  NamedRows rows_;
  RejectionList rejections_;
  uint64_t lastLine_ = 0;  // the input's last line
  std::vector<int32_t> sizes_;
  std::shared_ptr<Schema> schema_;
  CubeGrid grid_{};
  std::unique_ptr<SortedCubeWriter> writer_;
  std::vector<std::unique_ptr<WideRuns>> runs_;  // one per thread of the second pass
  std::vector<Piece> pieces_;
  uint64_t dataStart_ = 0;  // where the rows begin, after the header
  uint64_t dataLine_ = 1;
  std::atomic<uint64_t> bytesDone_{0};
  std::atomic<uint64_t> heldBytes_{0};  // of the rows that pieces hold
  std::atomic<bool> stopping_{false};
  std::mutex failMutex_;
  Status failure_;
};

}  // namespace

BuildResult buildCubeByName(const std::string& inputPath, const std::string& outputPath, const BuildOptions& options,
                            uint64_t leastMemory) {
  const Clock::time_point started = Clock::now();
  BuildResult result;
  try {
    NamedBuild build(inputPath, outputPath, options, result);
    if (!build.run(leastMemory)) {
      result.outcome = build.stop().outcome;
      result.message = build.stop().status.message;
    }
  } catch (const std::bad_alloc&) {
    result.outcome = BuildOutcome::kOutOfMemory;
    result.message = "out of memory";
  }
  result.peakMemoryBytes = peakResidentBytes();
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return result;
}

}  // namespace holap
