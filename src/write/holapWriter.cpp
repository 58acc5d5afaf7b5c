#include "write/holapWriter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "format/chunkEncoder.h"
#include "format/headerPage.h"
#include "format/holapFormat.h"
#include "format/pageLayout.h"
#include "format/shapeLimits.h"
#include "util/faultInjection.h"
#include "write/tempFiles.h"

namespace holap {

using detail::CellRecord;
using detail::gridOfShape;

namespace {
Status badInput(std::string message) { return Status::failure(ERR_FAIL, std::move(message)); }
}  // namespace

Status detail::gridOfShape(const CubeShape& shape, CubeGrid* grid) {
  size_t dimensions = shape.dimensionSizes.size();
  if (dimensionCountFits(static_cast<int64_t>(dimensions)) && shape.chunkSizes.size() != dimensions)
    return badInput(
        formatMessage("the cube has %zu dimension sizes but %zu chunk extents", dimensions, shape.chunkSizes.size()));
  ShapeFault fault = checkShapeLimits(static_cast<int64_t>(dimensions), shape.dimensionSizes.data(),
                                      shape.chunkSizes.data(), shape.cellSize);
  if (!fault.ok()) return badInput(shapeFaultText(fault, ShapeTerms::kShape));
  if (shape.schema) {
    Status fits =
        fitsShape(*shape.schema, static_cast<int32_t>(dimensions), shape.dimensionSizes.data(), shape.cellSize);
    if (!fits.ok()) return badInput("the schema does not fit it: " + fits.message);
  }
  *grid =
      gridOf(static_cast<int32_t>(dimensions), shape.dimensionSizes.data(), shape.chunkSizes.data(), shape.cellSize);
  return Status{};
}

namespace {

// The cell's place in chunk order (detail::chunkOrderKeyInside). False,
// with the dimension, when a coordinate lies outside the cube.
inline bool cellKey(const CubeGrid& g, const int32_t* coordinates, uint64_t* key, int* badDimension) {
  for (int d = 0; d < g.numDimensions; d++) {
    int32_t x = coordinates[d];
    if (x < 0 || x >= g.dimensionSizes[d]) {
      *badDimension = d;
      return false;
    }
  }
  *key = detail::chunkOrderKeyInside(g, coordinates);
  return true;
}

std::string coordinateFault(const CubeGrid& g, const int32_t* coordinates, int d) {
  return formatMessage("coordinate %d of dimension %d is outside 0 to %d", coordinates[d], d, g.dimensionSizes[d] - 1);
}

int bitsFor(uint64_t value) {
  int bits = 0;
  while (bits < 64 && (value >> bits) != 0) bits++;
  return bits;
}

bool byKey(const CellRecord& a, const CellRecord& b) { return a.key < b.key; }

bool inlineCells(const CubeGrid& g) { return g.cellSize <= detail::kInlineCellBytes; }

// The record of a cell whose bytes are `bytes`; `index` says where a wide
// cell's bytes are kept.
CellRecord makeRecord(const CubeGrid& g, uint64_t key, const unsigned char* bytes, uint64_t index) {
  CellRecord record{key, index};
  if (inlineCells(g)) {
    record.value = 0;
    memcpy(&record.value, bytes, static_cast<size_t>(g.cellSize));
  }
  return record;
}

// Sorts by key, stably: among equal keys the cell given last stays last.
// Least significant digit first radix sort; digits on which every key
// agrees cost no pass.
void sortRecords(std::vector<CellRecord>& records, int keyBits) {
  size_t n = records.size();
  if (std::is_sorted(records.begin(), records.end(), byKey)) return;
  if (n < 4096) {
    std::stable_sort(records.begin(), records.end(), byKey);
    return;
  }
  // Digits of up to 12 bits keep a pass's counters within the cache.
  constexpr int kMaxDigitBits = 12;
  int passes = std::max(1, (keyBits + kMaxDigitBits - 1) / kMaxDigitBits);
  int digitBits = std::max(1, (keyBits + passes - 1) / passes);
  const uint64_t mask = (uint64_t{1} << digitBits) - 1;
  std::vector<std::vector<size_t>> histograms(passes, std::vector<size_t>(size_t{1} << digitBits, 0));
  for (const CellRecord& record : records)
    for (int p = 0; p < passes; p++) histograms[p][(record.key >> (p * digitBits)) & mask]++;
  std::vector<CellRecord> scratch(n);
  CellRecord* from = records.data();
  CellRecord* to = scratch.data();
  for (int p = 0; p < passes; p++) {
    std::vector<size_t>& histogram = histograms[p];
    int shift = p * digitBits;
    if (histogram[(from[0].key >> shift) & mask] == n) continue;
    size_t start = 0;
    for (size_t& count : histogram) {
      size_t c = count;
      count = start;
      start += c;
    }
    for (size_t i = 0; i < n; i++) to[histogram[(from[i].key >> shift) & mask]++] = from[i];
    std::swap(from, to);
  }
  if (from != records.data()) std::copy(from, from + n, records.data());
}

// Whether the cell is all zero bytes; cells of 4 bytes, the usual kind,
// as one word.
inline bool isZero(const unsigned char* value, int32_t size) {
  if (size == 4) {
    uint32_t word;
    memcpy(&word, value, 4);
    return word == 0;
  }
  for (int32_t i = 0; i < size; i++)
    if (value[i]) return false;
  return true;
}

// Writes all of `bytes`, resuming after short writes.
bool writeFully(int fd, const unsigned char* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = holapWrite(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Writes data pages in order, through a buffer of several pages, as the
// format's page layout lays them out in place in it. The stream begins with
// a blank header page, which is written for real once the page count is
// known.
class PageWriter : private PageSink {
 public:
  PageWriter(int fd, const std::string& path)
      : fd_(fd), path_(path), buffer_(kBufferPages * HOLAP_PAGE_SIZE, 0), layout_(*this) {
    bufferedPages_ = 1;  // the header page's place
  }

  Status addEntry(uint32_t chunk, uint8_t encoding, const unsigned char* payload, uint32_t size) {
    return layout_.addEntry(chunk, encoding, payload, size);
  }

  // Closes the last data page (DataPageLayout::finish).
  Status finishDataPages(uint32_t finalBase) { return layout_.finish(finalBase); }

  // Writes page-index entries 763 and on, after the data pages.
  Status writeIndexPages() {
    const std::vector<int32_t>& index = layout_.pageIndex();
    const int64_t pages = holap::indexPageCount(static_cast<int32_t>(index.size()));
    for (int64_t k = 0; k < pages; k++) {
      holap::encodeIndexPageNumber(index.data(), static_cast<int64_t>(index.size()), k, nextPage());
      Status done = pageDone();
      if (!done.ok()) return done;
    }
    return Status{};
  }

  Status flush() {
    size_t bytes = bufferedPages_ * HOLAP_PAGE_SIZE;
    bufferedPages_ = 0;
    if (!writeFully(fd_, buffer_.data(), bytes)) return systemFailure(ERR_FAIL, "cannot write " + path_);
    written_ += bytes;
    startWriteback();
    return Status{};
  }

  const std::vector<int32_t>& pageIndex() const { return layout_.pageIndex(); }

 private:
  static constexpr size_t kBufferPages = 64;
  static constexpr uint64_t kWritebackBytes = uint64_t{1} << 20;

  // The disk takes the pages while later ones are laid out, so that the
  // commit's sync waits only for the last of them. A hint: its failure
  // leaves the pages to the sync, which reports any fault.
  void startWriteback() {
    if (written_ - writebackFrom_ < kWritebackBytes) return;
    sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(written_ - writebackFrom_),
                    SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }

  unsigned char* nextPage() override { return buffer_.data() + bufferedPages_ * HOLAP_PAGE_SIZE; }

  Status pageDone() override {
    bufferedPages_++;
    return bufferedPages_ < kBufferPages ? Status{} : flush();
  }

  int fd_;
  std::string path_;
  std::vector<unsigned char> buffer_;
  size_t bufferedPages_ = 0;    // whole pages waiting in the buffer; the open page follows them
  uint64_t written_ = 0;        // bytes written to the file
  uint64_t writebackFrom_ = 0;  // the first byte whose writeback has not been started
  DataPageLayout layout_;
};

void fillHeaderPage(unsigned char* page, const CubeGrid& g, const std::vector<int32_t>& index) {
  HolapFileHeader header{};
  header.numDimensions = g.numDimensions;
  for (int d = 0; d < g.numDimensions; d++) {
    header.dimensionSizes[d] = static_cast<int32_t>(g.dimensionSizes[d]);
    header.chunkSizes[d] = static_cast<int32_t>(g.chunkSizes[d]);
  }
  header.cellSize = g.cellSize;
  header.numDataPages = static_cast<int32_t>(index.size());
  holap::encodeHeaderPage(header, index.data(), page);
}

// Follows `path` through symbolic links to the file that it names, which need
// not exist yet: a dangling link names the file that writing creates.
Status followLinks(const std::string& path, std::string* target) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path
  std::string current = path;
  for (int links = 0;; links++) {
    struct stat status;
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
    if (links == kMaxLinks) {
      errno = ELOOP;
      return systemFailure(ERR_FAIL, "cannot follow the links of " + escapeForMessage(path));
    }
    std::string link(static_cast<size_t>(status.st_size > 0 ? status.st_size : 0) + PATH_MAX, '\0');
    ssize_t length = readlink(current.c_str(), &link[0], link.size());
    if (length < 0) return systemFailure(ERR_FAIL, "cannot read the link " + escapeForMessage(current));
    link.resize(static_cast<size_t>(length));
    size_t slash = current.rfind('/');
    current = link[0] == '/' || slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
  }
  *target = current;
  return Status{};
}

// A folder that cannot be synced (some file systems refuse a folder's
// fsync) is no failure: the rename is then as durable as they make it.
bool syncFolder(int fd) { return holapFsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

}  // namespace

namespace detail {
// The writer's access to an open output.
struct OutputAccess {
  static int fd(const CubeOutput& output) { return output.fd_; }
  static Status commit(CubeOutput& output) { return output.commit(); }
};
}  // namespace detail

CubeOutput::~CubeOutput() { discard(); }

Status CubeOutput::open(const std::string& path) {
  discard();
  path_ = path;
  Status status = followLinks(path, &target_);
  if (!status.ok()) return status;
  size_t slash = target_.rfind('/');
  folder_ = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (base.empty()) return badInput("the path " + escapeForMessage(path) + " names no file");
  int permissions = -1;  // a new file's: 0666 less the umask
  struct stat existing;
  if (lstat(target_.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode))
      return badInput("cannot replace " + escapeForMessage(target_) + ": it is not a regular file");
    permissions = static_cast<int>(existing.st_mode & 0777);
  }
  // The folder is opened first: its descriptor syncs the rename later.
  folderFd_ = ::holapOpen(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) return systemFailure(ERR_OPEN, "cannot create a temporary file in " + escapeForMessage(folder_));
  std::string prefix = (slash == std::string::npos ? "" : folder_) + "." + base + ".tmp-";
  holapTempFilesRemoveStale(folder_.c_str(), ("." + base + ".tmp-").c_str());
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; attempt++) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::string candidate = prefix + formatMessage("%ld-%u-%lx", static_cast<long>(getpid()), counter++,
                                                   static_cast<unsigned long>(now.tv_nsec));
    // Registered before it exists: a signal right after the open must find it.
    if (holapTempFileRegister(candidate.c_str()) != STATUS_OK) {
      discard();
      return Status::failure(ERR_NOMEM,
                             "not enough memory to register the temporary file of " + escapeForMessage(path));
    }
    int fd =
        ::holapOpen(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions >= 0 ? permissions : 0666);
    if (fd < 0) {
      int error = errno;
      holapTempFileUnregister(candidate.c_str());
      errno = error;
      if (errno == EEXIST) continue;
      break;
    }
    // Locked for the writer's whole life, so that no later writer, in this
    // PID namespace or another, takes it for a dead writer's.
    if (holapTempFileLock(fd) == 1) {
      holapClose(fd);
      holapTempFileUnregister(candidate.c_str());
      continue;
    }
    fd_ = fd;
    temporary_ = candidate;
    // The umask may have narrowed the bits given to open.
    if (permissions >= 0 && fchmod(fd, static_cast<mode_t>(permissions)) != 0) {
      Status failed = systemFailure(ERR_FAIL, "cannot set the permissions of " + escapeForMessage(candidate));
      discard();
      return failed;
    }
    return Status{};
  }
  Status failed = systemFailure(ERR_OPEN, "cannot create a temporary file in " + escapeForMessage(folder_));
  discard();
  return failed;
}

void CubeOutput::discard() {
  if (fd_ >= 0) holapClose(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    holapTempFileUnregister(temporary_.c_str());
    temporary_.clear();
  }
  if (folderFd_ >= 0) close(folderFd_);
  folderFd_ = -1;
}

// Syncs the file, closes it, renames it over the target and syncs the
// folder, so that a file reported as written survives a power loss.
Status CubeOutput::commit() {
  const std::string temporary = escapeForMessage(temporary_);
  Status failed;
  if (holapFsync(fd_) != 0) {
    failed = systemFailure(ERR_FAIL, "cannot sync " + temporary);
  } else {
    int fd = fd_;
    fd_ = -1;
    // The close reports what the writes left to report; the lock stays
    // with a second descriptor until the file has its final name.
    int lockHolder = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (holapClose(fd) != 0) {
      failed = systemFailure(ERR_FAIL, "cannot close " + temporary);
    } else if (rename(temporary_.c_str(), target_.c_str()) != 0) {
      failed = systemFailure(ERR_FAIL, "cannot rename " + temporary + " to " + escapeForMessage(target_));
    }
    if (lockHolder >= 0) close(lockHolder);
  }
  if (!failed.ok()) {
    discard();
    return failed;
  }
  holapTempFileUnregister(temporary_.c_str());
  temporary_.clear();
  if (!syncFolder(folderFd_))
    failed = systemFailure(ERR_FAIL, "cannot sync the folder " + escapeForMessage(folder_) + " after writing " +
                                         escapeForMessage(target_));
  discard();
  return failed;
}

namespace {

// Gathers cells given in chunk order into their chunks and encodes each
// chunk once its last cell is in, handing the entry to a sink:
// Status sink(uint32_t chunk, uint8_t encoding, const unsigned char* payload, uint32_t size).
class ChunkGatherer {
 public:
  explicit ChunkGatherer(const CubeGrid& g) : g_(g), encoder_(g) {}

  // `key` is the cell's chunk-order key; keys strictly ascend. A value of
  // zero bytes is not stored.
  template <class Sink>
  Status add(const uint64_t* keys, const unsigned char* values, size_t count, Sink&& sink) {
    const size_t cellSize = static_cast<size_t>(g_.cellSize);
    for (size_t i = 0; i < count; i++, values += cellSize) {
      uint64_t key = keys[i];
      if (haveCell_ && key <= lastKey_) return badInput("cells given out of chunk order");
      if (!haveCell_) firstKey_ = key;
      haveCell_ = true;
      lastKey_ = key;
      if (isZero(values, g_.cellSize)) continue;
      if (key >= chunkEnd_) {
        if (!offsets_.empty()) {
          Status status = flushChunk(sink);
          if (!status.ok()) return status;
        }
        chunk_ = key / g_.cellsPerChunk;
        chunkEnd_ = (chunk_ + 1) * g_.cellsPerChunk;
      }
      offsets_.push_back(static_cast<uint32_t>(key - (chunkEnd_ - g_.cellsPerChunk)));
      size_t end = values_.size();
      values_.resize(end + cellSize);
      memcpy(&values_[end], values, cellSize);
    }
    return Status{};
  }

  // One whole chunk, laid out as a dense payload (see ChunkBatch::addChunk).
  template <class Sink>
  Status addChunk(uint64_t chunk, const unsigned char* cells, size_t stored, const uint32_t* offsets, Sink&& sink) {
    Status started = startWholeChunk(chunk, sink);
    if (!started.ok() || stored == 0) return started;
    int64_t denseSize = 0;
    if (encoder_.plainlyDense(chunk, static_cast<int64_t>(stored), &denseSize)) {
      Status status = sink(static_cast<uint32_t>(chunk), CHUNK_DENSE, cells, static_cast<uint32_t>(denseSize));
      if (status.ok()) countChunk(stored, CHUNK_DENSE);
      return status;
    }
    const size_t cellSize = static_cast<size_t>(g_.cellSize);
    if (offsets == nullptr) {
      found_.clear();
      for (uint32_t offset = 0; offset < g_.cellsPerChunk; offset++)
        if (!isZero(cells + offset * cellSize, g_.cellSize)) found_.push_back(offset);
      offsets = found_.data();
      stored = found_.size();
    }
    return encodeWhole(chunk, ChunkCells{offsets, stored, cells, true}, sink);
  }

  // The cells of one whole chunk (see ChunkBatch::addChunkCells).
  template <class Sink>
  Status addChunkCells(uint64_t chunk, const uint32_t* offsets, const unsigned char* values, size_t count,
                       Sink&& sink) {
    Status status = startWholeChunk(chunk, sink);
    if (!status.ok()) return status;
    const size_t cellSize = static_cast<size_t>(g_.cellSize);
    size_t zero = 0;
    for (size_t i = 0; i < count; i++) {
      if (offsets[i] >= g_.cellsPerChunk || (i > 0 && offsets[i] <= offsets[i - 1]))
        return badInput("cells given out of chunk order");
      zero += isZero(values + i * cellSize, g_.cellSize);
    }
    if (zero > 0) {  // the others, one after another
      found_.clear();
      foundValues_.clear();
      for (size_t i = 0; i < count; i++) {
        if (isZero(values + i * cellSize, g_.cellSize)) continue;
        found_.push_back(offsets[i]);
        foundValues_.insert(foundValues_.end(), values + i * cellSize, values + (i + 1) * cellSize);
      }
      offsets = found_.data();
      values = foundValues_.data();
      count = found_.size();
    }
    if (count == 0) return Status{};
    return encodeWhole(chunk, ChunkCells{offsets, count, values, false}, sink);
  }

  // Encodes the cells of a whole chunk and hands its entry to the sink.
  template <class Sink>
  Status encodeWhole(uint64_t chunk, const ChunkCells& cells, Sink& sink) {
    Status status = encoder_.encode(chunk, cells);
    if (status.ok())
      status = sink(static_cast<uint32_t>(chunk), encoder_.encoding(), encoder_.payload(), encoder_.size());
    if (status.ok()) countChunk(cells.count, encoder_.encoding());
    return status;
  }

  // Encodes the chunk being gathered; later cells must lie in later chunks.
  template <class Sink>
  Status finish(Sink&& sink) {
    if (offsets_.empty()) return Status{};
    Status status = flushChunk(sink);
    if (status.ok()) lastKey_ = std::max(lastKey_, chunkEnd_ - 1);
    return status;
  }

  // Takes up a whole chunk, which must follow every cell given so far:
  // the chunk being gathered is encoded first.
  template <class Sink>
  Status startWholeChunk(uint64_t chunk, Sink& sink) {
    const uint64_t start = chunk * g_.cellsPerChunk;
    if (chunk >= g_.totalChunks || (haveCell_ && start <= lastKey_)) return badInput("cells given out of chunk order");
    if (!offsets_.empty()) {
      Status status = flushChunk(sink);
      if (!status.ok()) return status;
    }
    if (!haveCell_) firstKey_ = start;
    haveCell_ = true;
    chunk_ = chunk;
    chunkEnd_ = start + g_.cellsPerChunk;
    lastKey_ = chunkEnd_ - 1;
    return Status{};
  }

  // Takes up after cells gathered elsewhere, up to `lastKey`, whose chunks
  // end at `chunkEnd`.
  void follow(uint64_t lastKey, uint64_t chunkEnd) {
    haveCell_ = true;
    lastKey_ = lastKey;
    chunkEnd_ = std::max(chunkEnd_, chunkEnd);
  }

  bool haveCell() const { return haveCell_; }
  uint64_t firstKey() const { return firstKey_; }
  uint64_t lastKey() const { return lastKey_; }
  uint64_t chunkEnd() const { return chunkEnd_; }
  // The stored cells and encodings counted so far.
  const CubeWriteSummary& counts() const { return counts_; }
  void countIn(const CubeWriteSummary& more) {
    counts_.storedCells += more.storedCells;
    counts_.denseChunks += more.denseChunks;
    counts_.mixedChunks += more.mixedChunks;
    counts_.sparseChunks += more.sparseChunks;
  }
  // Forgets every cell, keeping the memory.
  void reset() {
    haveCell_ = false;
    firstKey_ = lastKey_ = chunk_ = chunkEnd_ = 0;
    offsets_.clear();
    values_.clear();
    counts_ = CubeWriteSummary{};
  }

 private:
  template <class Sink>
  Status flushChunk(Sink& sink) {
    Status status = encoder_.encode(chunk_, ChunkCells{offsets_.data(), offsets_.size(), values_.data(), false});
    if (status.ok())
      status = sink(static_cast<uint32_t>(chunk_), encoder_.encoding(), encoder_.payload(), encoder_.size());
    if (!status.ok()) return status;
    countChunk(offsets_.size(), encoder_.encoding());
    offsets_.clear();
    values_.clear();
    return Status{};
  }

  void countChunk(size_t cells, uint8_t encoding) {
    counts_.storedCells += cells;
    (encoding == CHUNK_DENSE   ? counts_.denseChunks
     : encoding == CHUNK_MIXED ? counts_.mixedChunks
                               : counts_.sparseChunks)++;
  }

  const CubeGrid& g_;
  ChunkEncoder encoder_;
  bool haveCell_ = false;
  uint64_t firstKey_ = 0;
  uint64_t lastKey_ = 0;
  uint64_t chunk_ = 0;
  uint64_t chunkEnd_ = 0;              // the key after the gathered chunk's last
  std::vector<uint32_t> offsets_;      // the gathered chunk's cells
  std::vector<unsigned char> values_;  // their bytes, cellSize each
  std::vector<uint32_t> found_;        // the stored cells of a chunk given whole, where they had to be looked for
  std::vector<unsigned char> foundValues_;
  CubeWriteSummary counts_;
};

// Encoded entries of whole chunks, in chunk order, held until a writer lays
// them out.
struct EncodedChunks {
  struct Entry {
    uint32_t chunk;
    uint8_t encoding;
    uint32_t size;
    size_t offset;  // of the payload in `bytes`
  };
  struct Keep {
    EncodedChunks* chunks;
    Status operator()(uint32_t chunk, uint8_t encoding, const unsigned char* payload, uint32_t size) const {
      chunks->entries.push_back({chunk, encoding, size, chunks->bytes.size()});
      chunks->bytes.insert(chunks->bytes.end(), payload, payload + size);
      return Status{};
    }
  };

  explicit EncodedChunks(const CubeGrid& grid) : g(grid), gatherer(g) {}
  Status add(const uint64_t* keys, const unsigned char* values, size_t count) {
    return gatherer.add(keys, values, count, Keep{this});
  }
  Status addChunk(uint64_t chunk, const unsigned char* cells, size_t stored, const uint32_t* offsets) {
    return gatherer.addChunk(chunk, cells, stored, offsets, Keep{this});
  }
  Status addChunkCells(uint64_t chunk, const uint32_t* offsets, const unsigned char* values, size_t count) {
    return gatherer.addChunkCells(chunk, offsets, values, count, Keep{this});
  }
  Status finish() { return gatherer.finish(Keep{this}); }
  void clear() {
    gatherer.reset();
    entries.clear();
    bytes.clear();
  }

  CubeGrid g;
  ChunkGatherer gatherer;
  std::vector<Entry> entries;
  std::vector<unsigned char> bytes;
};

// Writes a cube into an open output from cells given in chunk order, one
// chunk at a time: only the chunk being gathered is held.
class ChunkOrderWriter {
 public:
  // `output` is open; commit() commits it, with the trailer of `schema`
  // (which fits the grid) after the last page when it is not null.
  ChunkOrderWriter(const CubeGrid& g, CubeOutput& output, std::shared_ptr<const Schema> schema)
      : g_(g),
        output_(output),
        schema_(std::move(schema)),
        temporary_(escapeForMessage(output.temporaryPath())),
        pages_(detail::OutputAccess::fd(output), temporary_),
        gatherer_(g) {}

  Status add(const uint64_t* keys, const unsigned char* values, size_t count) {
    return gatherer_.add(keys, values, count, ToPages{&pages_});
  }

  // Lays out the chunks of `batch`, which follow every cell given so far.
  Status add(EncodedChunks& batch) {
    Status status = batch.finish();
    if (!status.ok() || !batch.gatherer.haveCell()) return status;
    if (gatherer_.haveCell() && batch.gatherer.firstKey() <= gatherer_.lastKey())
      return badInput("cells given out of chunk order");
    status = gatherer_.finish(ToPages{&pages_});
    for (size_t i = 0; status.ok() && i < batch.entries.size(); i++) {
      const EncodedChunks::Entry& entry = batch.entries[i];
      status = pages_.addEntry(entry.chunk, entry.encoding, batch.bytes.data() + entry.offset, entry.size);
    }
    if (!status.ok()) return status;
    gatherer_.follow(batch.gatherer.lastKey(), batch.gatherer.chunkEnd());
    gatherer_.countIn(batch.gatherer.counts());
    return Status{};
  }

  Status commit() {
    Status finished = gatherer_.finish(ToPages{&pages_});
    if (!finished.ok()) return finished;
    summary_ = gatherer_.counts();
    const int fd = detail::OutputAccess::fd(output_);
    finished = pages_.finishDataPages(static_cast<uint32_t>(g_.totalChunks));
    if (finished.ok()) finished = pages_.writeIndexPages();
    if (finished.ok()) finished = pages_.flush();
    if (!finished.ok()) return finished;
    // The schema's trailer starts right where the pages end, so that a
    // reader of the pages alone never meets it.
    std::string trailer;
    if (schema_) {
      try {
        trailer = encodeSchemaTrailer(*schema_);
      } catch (const std::bad_alloc&) {
        return Status::failure(ERR_NOMEM, "not enough memory for the schema of " + temporary_);
      }
      if (!writeFully(fd, reinterpret_cast<const unsigned char*>(trailer.data()), trailer.size()))
        return systemFailure(ERR_FAIL, "cannot write " + temporary_);
    }
    std::vector<unsigned char> header(HOLAP_PAGE_SIZE);
    fillHeaderPage(header.data(), g_, pages_.pageIndex());
    if (holapLseek(fd, 0, SEEK_SET) != 0) return systemFailure(ERR_SEEK, "cannot seek in " + temporary_);
    if (!writeFully(fd, header.data(), header.size())) return systemFailure(ERR_FAIL, "cannot write " + temporary_);
    summary_.dataPages = static_cast<int64_t>(pages_.pageIndex().size());
    const int32_t dataPages = static_cast<int32_t>(summary_.dataPages);
    summary_.fileSize = (firstIndexPage(dataPages) + indexPageCount(dataPages)) * HOLAP_PAGE_SIZE +
                        static_cast<int64_t>(trailer.size());
    return detail::OutputAccess::commit(output_);
  }

  const CubeWriteSummary& summary() const { return summary_; }

 private:
  struct ToPages {
    PageWriter* pages;
    Status operator()(uint32_t chunk, uint8_t encoding, const unsigned char* payload, uint32_t size) const {
      return pages->addEntry(chunk, encoding, payload, size);
    }
  };

  const CubeGrid& g_;
  CubeOutput& output_;
  std::shared_ptr<const Schema> schema_;
  std::string temporary_;  // as messages name it
  PageWriter pages_;
  ChunkGatherer gatherer_;
  CubeWriteSummary summary_;
};

// Writes the cube from records sorted into chunk order; `values` holds the
// bytes of wide cells, record r's at r.value * cellSize. The output is
// committed on success and discarded on failure.
Status writeSorted(CubeOutput& output, const CubeGrid& g, const std::shared_ptr<const Schema>& schema,
                   const std::vector<CellRecord>& records, const unsigned char* values) {
  ChunkOrderWriter writer(g, output, schema);
  Status status;
  size_t n = records.size();
  for (size_t i = 0; i < n; i++) {
    if (i + 1 < n && records[i + 1].key == records[i].key) continue;  // a later value replaces it
    const unsigned char* value = inlineCells(g) ? reinterpret_cast<const unsigned char*>(&records[i].value)
                                                : values + records[i].value * static_cast<uint64_t>(g.cellSize);
    status = writer.add(&records[i].key, value, 1);
    if (!status.ok()) return status;
  }
  return writer.commit();
}

Status sortAndWrite(CubeOutput& output, const CubeGrid& g, const std::shared_ptr<const Schema>& schema,
                    std::vector<CellRecord>& records, const unsigned char* values) {
  if (!output.isOpen()) return badInput("the output " + escapeForMessage(output.path()) + " is not open");
  Status status;
  try {
    sortRecords(records, bitsFor(g.totalChunks * g.cellsPerChunk - 1));
    status = writeSorted(output, g, schema, records, values);
  } catch (const std::bad_alloc&) {
    status = Status::failure(ERR_NOMEM, "not enough memory to write " + escapeForMessage(output.path()));
  }
  if (!status.ok()) output.discard();
  return status;
}
}  // namespace

Status checkShape(const CubeShape& shape) {
  CubeGrid unused;
  return gridOfShape(shape, &unused);
}

namespace detail {

bool chunkOrderKey(const CubeGrid& g, const int32_t* coordinates, uint64_t* key, int* badDimension) {
  return cellKey(g, coordinates, key, badDimension);
}

void coordinatesOfKey(const CubeGrid& g, uint64_t key, int32_t* coordinates) {
  uint64_t chunk = key / g.cellsPerChunk;
  uint64_t offset = key - chunk * g.cellsPerChunk;
  for (int d = g.numDimensions - 1; d >= 0; d--) {
    uint64_t along = chunk % g.chunksAlong[d];
    uint64_t within = offset % g.chunkSizes[d];
    chunk /= g.chunksAlong[d];
    offset /= g.chunkSizes[d];
    coordinates[d] = static_cast<int32_t>(along * g.chunkSizes[d] + within);
  }
}

}  // namespace detail

struct ChunkBatch::Impl {
  Impl(const CubeGrid& g, const CubeShape&) : chunks(g) {}
  EncodedChunks chunks;
};

struct SortedCubeWriter::Impl {
  Impl(const CubeGrid& grid, const CubeShape& shape) : g(grid), schema(shape.schema) {}
  CubeGrid g;
  std::shared_ptr<const Schema> schema;
  CubeOutput output;
  std::optional<ChunkOrderWriter> writer;  // while the output is open
};

namespace {
// The implementation of a writer of `shape`, or null with why the shape cannot be written.
template <class Impl>
std::unique_ptr<Impl> implementationFor(const CubeShape& shape, Status* shapeStatus) {
  CubeGrid g;
  Status shaped = gridOfShape(shape, &g);
  if (!shaped.ok()) {
    *shapeStatus = badInput("invalid cube shape: " + shaped.message);
    return nullptr;
  }
  return std::make_unique<Impl>(g, shape);
}
}  // namespace

SortedCubeWriter::SortedCubeWriter(const CubeShape& shape) : impl_(implementationFor<Impl>(shape, &shapeStatus_)) {}

SortedCubeWriter::~SortedCubeWriter() = default;

Status SortedCubeWriter::open(const std::string& path) {
  if (!impl_) return shapeStatus_;
  impl_->writer.reset();
  Status status = impl_->output.open(path);
  if (status.ok()) impl_->writer.emplace(impl_->g, impl_->output, impl_->schema);
  return status;
}

Status SortedCubeWriter::add(uint64_t key, const void* value) { return add(&key, value, 1); }

Status SortedCubeWriter::add(const uint64_t* keys, const void* values, size_t count) {
  if (!impl_) return shapeStatus_;
  if (!impl_->writer) return badInput("the cube file is not open");
  Status status = impl_->writer->add(keys, static_cast<const unsigned char*>(values), count);
  if (!status.ok()) discard();
  return status;
}

Status SortedCubeWriter::commit() {
  if (!impl_) return shapeStatus_;
  if (!impl_->writer) return badInput("the cube file is not open");
  Status status = impl_->writer->commit();
  summary_ = impl_->writer->summary();
  discard();
  return status;
}

Status SortedCubeWriter::add(ChunkBatch& batch) {
  if (!impl_) return shapeStatus_;
  if (!impl_->writer) return badInput("the cube file is not open");
  if (!batch.impl_) return batch.shapeStatus_;
  const CubeGrid& g = batch.impl_->chunks.g;
  if (!sameShape(g, impl_->g)) {
    discard();
    return badInput("the chunks were encoded for a cube of another shape");
  }
  Status status = impl_->writer->add(batch.impl_->chunks);
  if (!status.ok()) discard();
  return status;
}

ChunkBatch::ChunkBatch(const CubeShape& shape) : impl_(implementationFor<Impl>(shape, &shapeStatus_)) {}

ChunkBatch::~ChunkBatch() = default;

Status ChunkBatch::add(const uint64_t* keys, const void* values, size_t count) {
  if (!impl_) return shapeStatus_;
  return impl_->chunks.add(keys, static_cast<const unsigned char*>(values), count);
}

Status ChunkBatch::addChunk(uint64_t chunk, const void* cells, size_t stored, const uint32_t* offsets) {
  if (!impl_) return shapeStatus_;
  return impl_->chunks.addChunk(chunk, static_cast<const unsigned char*>(cells), stored, offsets);
}

Status ChunkBatch::addChunkCells(uint64_t chunk, const uint32_t* offsets, const void* values, size_t count) {
  if (!impl_) return shapeStatus_;
  return impl_->chunks.addChunkCells(chunk, offsets, static_cast<const unsigned char*>(values), count);
}

Status ChunkBatch::finish() {
  if (!impl_) return shapeStatus_;
  return impl_->chunks.finish();
}

void ChunkBatch::clear() {
  if (impl_) impl_->chunks.clear();
}

void SortedCubeWriter::discard() {
  if (!impl_) return;
  impl_->writer.reset();
  impl_->output.discard();
}

CubeWriter::CubeWriter(CubeShape shape) : shape_(std::move(shape)) {
  Status shaped = gridOfShape(shape_, &grid_);
  if (!shaped.ok()) shapeStatus_ = badInput("invalid cube shape: " + shaped.message);
}

Status CubeWriter::addCell(const int32_t* coordinates, const void* value) {
  if (!shapeStatus_.ok()) return shapeStatus_;
  uint64_t key;
  int d;
  if (!cellKey(grid_, coordinates, &key, &d)) return badInput(coordinateFault(grid_, coordinates, d));
  const auto* bytes = static_cast<const unsigned char*>(value);
  size_t valueBytes = values_.size();
  try {
    if (!inlineCells(grid_)) values_.insert(values_.end(), bytes, bytes + grid_.cellSize);
    records_.push_back(makeRecord(grid_, key, bytes, valueBytes / grid_.cellSize));
  } catch (const std::bad_alloc&) {
    values_.resize(valueBytes);  // the cell is not added
    return Status::failure(ERR_NOMEM, "not enough memory for another cell");
  }
  return Status{};
}

Status CubeWriter::addCell(const std::vector<int32_t>& coordinates, uint32_t value) {
  if (!shapeStatus_.ok()) return shapeStatus_;
  if (coordinates.size() != static_cast<size_t>(grid_.numDimensions))
    return badInput(
        formatMessage("%zu coordinates given for a cube of %d dimensions", coordinates.size(), grid_.numDimensions));
  int32_t cellSize = grid_.cellSize;
  if (cellSize > 4) return badInput(formatMessage("a cell of %d bytes cannot be given as an integer", cellSize));
  if (cellSize < 4 && (value >> (8 * cellSize)) != 0)
    return badInput(formatMessage("the value %u does not fit a cell of %d bytes", value, cellSize));
  unsigned char bytes[4];
  encodeFixed32(bytes, value);
  return addCell(coordinates.data(), bytes);
}

Status CubeWriter::addCell(const std::vector<int32_t>& coordinates, int32_t value) {
  if (!shapeStatus_.ok()) return shapeStatus_;
  int32_t cellSize = grid_.cellSize;
  uint32_t bits = static_cast<uint32_t>(value);
  if (value < 0 && cellSize < 4) {
    if (value < -(int32_t{1} << (8 * cellSize - 1)))
      return badInput(formatMessage("the value %d does not fit a cell of %d bytes", value, cellSize));
    bits &= (uint32_t{1} << (8 * cellSize)) - 1;
  }
  return addCell(coordinates, bits);
}

Status CubeWriter::addRows(const CellRows& rows) {
  if (!shapeStatus_.ok()) return shapeStatus_;
  const auto* values = static_cast<const unsigned char*>(rows.values);
  size_t before = records_.size();
  try {
    // Grown geometrically, so that many small batches stay linear.
    if (records_.capacity() < before + rows.count)
      records_.reserve(std::max(before + rows.count, 2 * records_.capacity()));
    size_t valueBytes = values_.size() + rows.count * grid_.cellSize;
    if (!inlineCells(grid_) && values_.capacity() < valueBytes)
      values_.reserve(std::max(valueBytes, 2 * values_.capacity()));
  } catch (const std::bad_alloc&) {
    return Status::failure(ERR_NOMEM, "not enough memory for the rows");
  }
  uint64_t firstIndex = values_.size() / grid_.cellSize;
  for (size_t r = 0; r < rows.count; r++) {
    const int32_t* coordinates = rows.coordinates + r * grid_.numDimensions;
    uint64_t key;
    int d;
    if (!cellKey(grid_, coordinates, &key, &d)) {
      records_.resize(before);  // all the rows or none
      return badInput(formatMessage("row %zu: ", r) + coordinateFault(grid_, coordinates, d));
    }
    records_.push_back(makeRecord(grid_, key, values + r * grid_.cellSize, firstIndex + r));
  }
  if (!inlineCells(grid_)) values_.insert(values_.end(), values, values + rows.count * grid_.cellSize);
  return Status{};
}

Status CubeWriter::prepare(const std::string& path) {
  if (!shapeStatus_.ok()) return shapeStatus_;
  try {
    if (!output_) output_.reset(new CubeOutput);
  } catch (const std::bad_alloc&) {
    return Status::failure(ERR_NOMEM, "not enough memory to prepare " + escapeForMessage(path));
  }
  return output_->open(path);
}

Status CubeWriter::write(const std::string& path) {
  if (!shapeStatus_.ok()) return shapeStatus_;
  if (output_ && output_->isOpen()) {
    if (output_->path() != path) {
      return badInput("the writer is prepared for " + escapeForMessage(output_->path()) + ", not for " +
                      escapeForMessage(path));
    }
    return write(*output_);
  }
  CubeOutput output;
  Status status = output.open(path);
  return status.ok() ? write(output) : status;
}

Status CubeWriter::write(CubeOutput& output) {
  if (!shapeStatus_.ok()) {
    output.discard();
    return shapeStatus_;
  }
  return sortAndWrite(output, grid_, shape_.schema, records_, values_.data());
}

namespace {

// The records of cells held in memory, checked against the shape.
Status recordsOf(const CubeShape& shape, const CellRows& rows, CubeGrid* g, std::vector<CellRecord>* records) {
  Status shaped = gridOfShape(shape, g);
  if (!shaped.ok()) return badInput("invalid cube shape: " + shaped.message);
  try {
    records->resize(rows.count);
  } catch (const std::bad_alloc&) {
    return Status::failure(ERR_NOMEM, "not enough memory to sort the rows");
  }
  const auto* values = static_cast<const unsigned char*>(rows.values);
  for (size_t r = 0; r < rows.count; r++) {
    const int32_t* coordinates = rows.coordinates + r * g->numDimensions;
    uint64_t key;
    int d;
    if (!cellKey(*g, coordinates, &key, &d))
      return badInput(formatMessage("row %zu: ", r) + coordinateFault(*g, coordinates, d));
    (*records)[r] = makeRecord(*g, key, values + r * g->cellSize, r);
  }
  return Status{};
}

}  // namespace

Status writeCube(const std::string& path, const CubeShape& shape, const CellRows& rows) {
  CubeGrid g;
  std::vector<CellRecord> records;
  Status status = recordsOf(shape, rows, &g, &records);
  if (!status.ok()) return status;
  CubeOutput output;
  status = output.open(path);
  if (!status.ok()) return status;
  return sortAndWrite(output, g, shape.schema, records, static_cast<const unsigned char*>(rows.values));
}

Status writeCube(CubeOutput& output, const CubeShape& shape, const CellRows& rows) {
  CubeGrid g;
  std::vector<CellRecord> records;
  Status status = recordsOf(shape, rows, &g, &records);
  if (!status.ok()) {
    output.discard();
    return status;
  }
  return sortAndWrite(output, g, shape.schema, records, static_cast<const unsigned char*>(rows.values));
}

}  // namespace holap
