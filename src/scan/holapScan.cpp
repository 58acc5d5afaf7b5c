#include "scan/holapScan.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <optional>
#include <vector>

#include "console/holapCatalog.h"
#include "format/chunkDecoder.h"
#include "format/holapFormat.h"
#include "format/pageIndex.h"
#include "scan/holapScanSearch.h"
#include "util/faultInjection.h"
#include "util/utils.h"

namespace holap {

namespace {

constexpr int64_t kDataArea = HOLAP_DATA_AREA_SIZE;
constexpr int32_t kLastFirstEntryOffset = HOLAP_PAGE_HEADER_SIZE + kLastHeaderPosition;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, pattern);
  vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  return text;
}

// The entry whose payload runs on past the end of its page.
struct ContinuedPayload {
  bool active = false;
  bool sound = false;  // handed over once complete; unsound entries are only skipped
  ScanEntry entry{};
  std::vector<unsigned char> bytes;
  int64_t remaining = 0;
};

// What a page's scan found out about the entries that begin on it.
struct PageStart {
  bool known = true;                   // false when the page's entries could not be followed
  std::optional<uint32_t> firstChunk;  // chunk number of the first entry that begins on it
};

// Past the end of the file, the last data page reads as zeros: a writer may
// stop right after its last entry. No earlier page may be missing, nor the
// last page's header words: a missing firstEntryOffset is no 0.
Status checkLength(const HolapFileHeader& header, int64_t fileSize) {
  if (header.numDataPages <= 0) return Status{};
  const int64_t lastPageStart = dataPageOffset(static_cast<int64_t>(header.numDataPages) - 1);
  if (fileSize >= lastPageStart + HOLAP_PAGE_HEADER_SIZE) return Status{};
  return Status::failure(
      format("truncated: the file is %lld bytes and ends before its last data page, which begins at byte %lld "
             "with %d bytes of header words",
             static_cast<long long>(fileSize), static_cast<long long>(lastPageStart), HOLAP_PAGE_HEADER_SIZE));
}

class Walker {
 public:
  // `fileSize` is the length the caller judged the header against: asked
  // again, a file that changes could give another, and the walk would judge
  // a header that its caller found unsound.
  Walker(const HolapFileHeader& header, PageSource& pages, int64_t fileSize, const EntryHandler& onEntry,
         const ViolationHandler& onViolation)
      : header_(header), pages_(pages), onEntry_(onEntry), onViolation_(onViolation), fileSize_(fileSize) {}

  Status run();

 private:
  void error(int64_t page, int64_t pageOffset, std::string rule) {
    if (onViolation_) onViolation_(ScanViolation{page, pageOffset, std::move(rule), ScanLevel::kError});
  }
  void note(int64_t page, int64_t pageOffset, std::string rule) {
    if (onViolation_) onViolation_(ScanViolation{page, pageOffset, std::move(rule), ScanLevel::kNote});
  }
  // An error that makes the entry chain unfit to follow the chunk search on.
  void chainError(int64_t page, int64_t pageOffset, std::string rule) {
    error(page, pageOffset, std::move(rule));
    chainSound_ = false;
  }
  void deliver(const ScanEntry& entry) {
    if (onEntry_) onEntry_(entry);
  }
  // File offset of page offset `pageOffset` of data page p.
  static int64_t fileOffset(int32_t p, int64_t pageOffset) { return dataPageOffset(p) + pageOffset; }
  int64_t continuePayload(const unsigned char* page);
  PageStart scanEntries(int32_t p, const unsigned char* page, int64_t covered);
  void checkBase(int32_t p, uint32_t baseChunkNum, uint32_t firstChunk);
  void checkIndexEntry(int32_t p, const PageStart& start);
  void checkSearches();

  const HolapFileHeader& header_;
  PageSource& pages_;
  const EntryHandler& onEntry_;
  const ViolationHandler& onViolation_;
  const int64_t fileSize_;
  uint32_t totalChunks_ = 0;
  ContinuedPayload continued_;
  bool runsPastEnd_ = false;  // a payload runs past the last data page
  bool haveLast_ = false;
  uint32_t lastChunk_ = 0;
  bool anyEntry_ = false;
  bool pageZeroHasEntry_ = false;
  bool chainSound_ = true;  // every entry chain could be followed, in rising chunk order
  SearchMap search_;
};

// Takes the continued payload's bytes from the start of this page's data
// area; returns how many data-area bytes it covers.
int64_t Walker::continuePayload(const unsigned char* page) {
  if (!continued_.active) return runsPastEnd_ ? kDataArea : 0;
  int64_t take = std::min(continued_.remaining, kDataArea);
  if (continued_.sound)
    continued_.bytes.insert(continued_.bytes.end(), page + HOLAP_PAGE_HEADER_SIZE,
                            page + HOLAP_PAGE_HEADER_SIZE + take);
  continued_.remaining -= take;
  if (continued_.remaining == 0) {
    continued_.active = false;
    if (continued_.sound) {
      continued_.entry.payload = continued_.bytes.data();
      continued_.entry.payloadSize = continued_.bytes.size();
      deliver(continued_.entry);
    }
    continued_.bytes = std::vector<unsigned char>();
  }
  return take;
}

// A writer names the first entry of a page with its baseChunkNum; ours
// names the number of chunks on the last data page instead, so that the
// zeros after the last entry read as a chunk no query asks for. Any other
// value still numbers the entries right, as long as every relChunkNum fits.
void Walker::checkBase(int32_t p, uint32_t baseChunkNum, uint32_t firstChunk) {
  if (baseChunkNum == firstChunk) return;
  if (p == header_.numDataPages - 1 && baseChunkNum == totalChunks_) return;
  note(p, PAGE_BASE_CHUNK_OFFSET,
       format("baseChunkNum %u is not the chunk number of the page's first entry, %u", baseChunkNum, firstChunk));
}

// Follows the chain of entries that begin on data page p, whose first
// `covered` data-area bytes continue an earlier payload.
PageStart Walker::scanEntries(int32_t p, const unsigned char* page, int64_t covered) {
  PageStart start;
  int32_t firstEntryOffset = pageFirstEntryOffset(page);
  if (firstEntryOffset == 0) return start;
  if (firstEntryOffset < HOLAP_PAGE_HEADER_SIZE || firstEntryOffset >= HOLAP_PAGE_SIZE) {
    // The query reads such a page as one on which no entry begins.
    note(p, PAGE_FIRST_ENTRY_OFFSET,
         format("firstEntryOffset %d lies outside the data area: read as no entry beginning on this page",
                firstEntryOffset));
    return start;
  }
  start.known = false;
  if (firstEntryOffset > kLastFirstEntryOffset) {
    chainError(p, PAGE_FIRST_ENTRY_OFFSET,
               format("firstEntryOffset %d leaves no room for an entry header before the end of the data area",
                      firstEntryOffset));
    return start;
  }
  if (firstEntryOffset - HOLAP_PAGE_HEADER_SIZE < covered) {
    if (covered >= kDataArea)
      chainError(p, PAGE_FIRST_ENTRY_OFFSET,
                 format("firstEntryOffset %d points into the payload continued from the previous "
                        "page, which covers the whole data area",
                        firstEntryOffset));
    else
      chainError(p, PAGE_FIRST_ENTRY_OFFSET,
                 format("firstEntryOffset %d points into the payload continued from the previous "
                        "page, which ends at page offset %lld",
                        firstEntryOffset, static_cast<long long>(covered + HOLAP_PAGE_HEADER_SIZE)));
    return start;
  }
  start.known = true;
  uint32_t baseChunkNum = pageBaseChunk(page);
  const int64_t dataPagesEnd = static_cast<int64_t>(header_.numDataPages) * kDataArea;
  SearchPage summary{p, 0, 0, false, baseChunkNum};
  bool firstOnPage = true;
  // The reader's own walk of the page's chain, judged step by step: it
  // begins at firstEntryOffset, which passed the checks above.
  EntryChain chain(page);
  for (;;) {
    // Where the step landed, also when it left the reader's chain.
    const int64_t q = chain.done() ? chain.reach() : chain.position();
    if (q >= kDataArea) break;
    int64_t headerOffset = q + HOLAP_PAGE_HEADER_SIZE;
    // There is no end marker: after the last entry the query reads the
    // zeros up to the end of the data area as entries of payload 0 and
    // encoding 0, numbered baseChunkNum. Whether that is harmless depends on
    // which searches reach them (checkSearches).
    if (!firstOnPage && isAllZero(page + headerOffset, kDataArea - q)) {
      if (q <= kLastHeaderPosition) summary.padded = true;
      break;
    }
    if (chain.done()) {  // past kLastHeaderPosition
      chainError(p, headerOffset,
                 format("entry header at page offset %lld runs past the end of the data area",
                        static_cast<long long>(headerOffset)));
      break;
    }
    if (fileOffset(p, headerOffset) + CHUNK_ENTRY_HEADER_SIZE > fileSize_) {
      chainError(p, headerOffset,
                 format("truncated: the entry header at page offset %lld runs past the end of the file, "
                        "at byte %lld",
                        static_cast<long long>(headerOffset), static_cast<long long>(fileSize_)));
      break;
    }
    EntryHeader entryHeader = chain.header();
    const int32_t payloadSize = entryHeader.payloadSize;
    const uint32_t chunkNumber = entryHeader.chunkNum;
    const uint8_t encoding = entryHeader.encoding;
    if (firstOnPage) {
      start.firstChunk = chunkNumber;
      summary.first = chunkNumber;
      checkBase(p, baseChunkNum, chunkNumber);
    }
    firstOnPage = false;
    summary.last = chunkNumber;
    anyEntry_ = true;
    if (p == 0) pageZeroHasEntry_ = true;

    if (chunkNumber >= totalChunks_) {
      // Another writer may close its last data area so: no query asks for
      // this chunk, so none passes the entry, reads its payload or goes on
      // along this page's chain. Such an entry does not take part in the
      // order of the entries a query can ask for: every search that meets
      // it stops there, and whether the search for a chunk stored after it
      // starts beyond it is checkSearches' question.
      note(p, headerOffset,
           format("chunk %u is not below the number of chunks, %u: no query reads this entry or what "
                  "follows it on the page",
                  chunkNumber, totalChunks_));
      break;
    }
    bool sound = true;
    if (haveLast_ && chunkNumber <= lastChunk_) {
      chainError(p, headerOffset,
                 format("chunk %u does not follow chunk %u: entries must be in strictly increasing "
                        "chunk order",
                        chunkNumber, lastChunk_));
      sound = false;
    }
    haveLast_ = true;
    lastChunk_ = chunkNumber;
    if (payloadSize < 0) {
      chainError(p, headerOffset, format("payloadSize %d is negative", payloadSize));
      break;
    }
    int64_t payloadStart = q + CHUNK_ENTRY_HEADER_SIZE;
    int64_t payloadEnd = payloadStart + payloadSize;
    if (static_cast<int64_t>(p) * kDataArea + payloadEnd > dataPagesEnd) {
      chainError(p, headerOffset, format("payload of %d bytes runs past the end of the last data page", payloadSize));
      runsPastEnd_ = true;
      break;
    }
    // The payload's last byte, on the page where it ends.
    int64_t endPage = p + (payloadEnd - 1) / kDataArea;
    int64_t endOffset = HOLAP_PAGE_HEADER_SIZE + (payloadEnd - 1) % kDataArea;
    if (payloadSize > 0 && fileOffset(static_cast<int32_t>(endPage), endOffset) >= fileSize_) {
      error(p, headerOffset,
            format("truncated: the payload of %d bytes runs past the end of the file, at byte %lld", payloadSize,
                   static_cast<long long>(fileSize_)));
      sound = false;
    }
    if (sound) search_.entries.push_back(SearchEntry{chunkNumber, p});
    ScanEntry entry{p,       static_cast<int32_t>(headerOffset), chunkNumber, encoding,
                    nullptr, static_cast<size_t>(payloadSize)};
    if (payloadEnd <= kDataArea) {
      entry.payload = page + HOLAP_PAGE_HEADER_SIZE + payloadStart;
      if (sound) deliver(entry);
      chain.advance(payloadSize);  // to payloadEnd
      continue;
    }
    continued_.active = true;
    continued_.sound = sound;
    continued_.entry = entry;
    continued_.remaining = payloadEnd - kDataArea;
    continued_.bytes.clear();
    if (sound) {
      continued_.bytes.reserve(static_cast<size_t>(payloadSize));
      continued_.bytes.assign(page + HOLAP_PAGE_HEADER_SIZE + payloadStart, page + HOLAP_PAGE_HEADER_SIZE + kDataArea);
    }
    break;
  }
  if (start.firstChunk) search_.pages.push_back(summary);
  return start;
}

// Entry p of the page index should hold the chunk number of the first entry
// that begins on data page p, or repeat entry p-1 when none begins there.
// Another index can still start every search where it finds its chunk; that
// is for checkSearches to decide, so here an index of another form is a note.
void Walker::checkIndexEntry(int32_t p, const PageStart& start) {
  uint32_t entry = static_cast<uint32_t>(header_.pageIndex[p]);
  if (p > 0) {
    uint32_t previous = static_cast<uint32_t>(header_.pageIndex[p - 1]);
    if (entry < previous)
      note(-1, -1,
           format("page index entry %d (%d) is below entry %d (%d)", p, header_.pageIndex[p], p - 1,
                  header_.pageIndex[p - 1]));
  }
  if (!start.known) return;
  if (start.firstChunk) {
    if (entry != *start.firstChunk)
      note(-1, -1,
           format("page index entry %d is %d, but the first entry that begins on data page %d "
                  "is chunk %u",
                  p, header_.pageIndex[p], p, *start.firstChunk));
  } else if (p > 0 && entry != static_cast<uint32_t>(header_.pageIndex[p - 1])) {
    note(-1, -1,
         format("page index entry %d is %d, but no entry begins on data page %d, so it would "
                "equal entry %d (%d)",
                p, header_.pageIndex[p], p, p - 1, header_.pageIndex[p - 1]));
  }
}

// Asks, of every chunk a query could get wrong, where the value query's
// search ends: each stored chunk must be found, and the zeros after a
// page's last entry must never be taken for the entry of the chunk that
// their baseChunkNum names. Other chunks end as not stored whatever the
// index, since a search compares numbers and finds no other entry.
void Walker::checkSearches() {
  search_.numDataPages = header_.numDataPages;
  // Made on the first search that does not start on its chunk's own page:
  // a file whose index is of our form needs none.
  std::unique_ptr<SearchFollower> follower;
  auto follow = [&](int32_t startPage, uint32_t chunk) {
    if (!follower) follower = std::make_unique<SearchFollower>(search_, totalChunks_);
    return follower->follow(startPage, chunk);
  };
  for (const SearchEntry& entry : search_.entries) {
    int32_t startPage = pageIndexStart(header_.pageIndex, header_.numDataPages, entry.chunk);
    if (startPage == entry.page) continue;  // found on the page the search starts at
    SearchOutcome outcome = follow(startPage, entry.chunk);
    if (outcome.end == SearchEnd::kFound) continue;
    std::string how = outcome.end == SearchEnd::kPadding
                          ? format("takes the zeros after the last entry of data page %d for it", outcome.page)
                      : outcome.end == SearchEnd::kTooLong ? std::string("gives up after 2 x numDataPages page reads")
                                                           : std::string("ends without finding it");
    error(-1, -1,
          format("the search for chunk %u starts at data page %d, as the page index says, and %s; its entry is "
                 "on data page %d",
                 entry.chunk, startPage, how.c_str(), entry.page));
  }
  for (const SearchPage& page : search_.pages) {
    if (!page.padded || page.padBase >= totalChunks_) continue;
    const int64_t at = static_cast<int64_t>(PAGE_BASE_CHUNK_OFFSET);
    if (page.padBase <= page.last) {
      // A search reaches these zeros only after passing every entry of the
      // page, so only for a chunk above them all: it passes them as well.
      note(page.page, at,
           format("the zeros after the last entry read as entries of chunk %u (baseChunkNum), below the "
                  "entries before them: every search passes them",
                  page.padBase));
      continue;
    }
    if (entryPage(search_, page.padBase) >= 0) continue;  // a stored chunk: judged above
    SearchOutcome outcome = follow(pageIndexStart(header_.pageIndex, header_.numDataPages, page.padBase), page.padBase);
    if (outcome.end == SearchEnd::kPadding && outcome.page == page.page)
      error(page.page, at,
            format("the zeros after the last entry read as an entry of chunk %u (baseChunkNum) with "
                   "encoding 0, which a query for that chunk finds",
                   page.padBase));
    else
      note(page.page, at,
           format("the zeros after the last entry read as entries of chunk %u (baseChunkNum), which "
                  "no search for that chunk reaches",
                  page.padBase));
  }
}

Status Walker::run() {
  if (Status header = checkHeader(header_, fileSize_); !header.ok()) {
    error(-1, -1, std::move(header.message));
    return Status{};
  }
  totalChunks_ = gridOf(header_).totalChunks;
  if (Status length = checkLength(header_, fileSize_); !length.ok()) {
    error(-1, -1, std::move(length.message));
    return Status{};
  }
  unsigned char page[HOLAP_PAGE_SIZE];
  for (int32_t p = 0; p < header_.numDataPages; p++) {
    int64_t got = 0;
    if (Status read = pages_.readDataPage(p, page, &got); !read.ok()) return read;
    if (got < HOLAP_PAGE_SIZE) {
      memset(page + got, 0, static_cast<size_t>(HOLAP_PAGE_SIZE - got));
      if (p < header_.numDataPages - 1) {
        // The file shrank after its length was taken.
        error(p, got, format("truncated: the file ends %lld bytes into this data page", static_cast<long long>(got)));
        return Status{};
      }
    }
    int64_t covered = continuePayload(page);
    checkIndexEntry(p, scanEntries(p, page, covered));
  }
  if (anyEntry_ && !pageZeroHasEntry_)
    note(0, PAGE_FIRST_ENTRY_OFFSET, "no entry begins on data page 0, although chunks are stored");
  if (chainSound_) checkSearches();
  return Status{};
}

// What the readers leave to a sparse section: keys must ascend as the
// value query's binary search compares them, as signed 32-bit numbers. An
// entry whose key is no in-chunk offset, or (in a mixed chunk) names a cell
// of the dense core, is never looked up; neither are the bytes of a last,
// partial entry. Those are notes, and `reach` receives the entries a query
// can find: keys below 0 as signed numbers come first and keys at or past
// cellsPerChunk last, so they are one run.
struct SparseReach {
  int64_t first = 0;
  int64_t count = 0;
};

Status checkSparseSection(const CubeGrid& grid, const ChunkLayout& layout, const PayloadBytes& payload,
                          const NoteHandler& onNote, SparseReach* reach) {
  const int64_t sectionBytes = layout.size - layout.sparseBase;
  if (sectionBytes % grid.entrySize != 0 && onNote)
    onNote(format("the last %lld bytes of the sparse section are not a whole entry of %d bytes: no query reads them",
                  static_cast<long long>(sectionBytes % grid.entrySize), grid.entrySize));
  bool mixed = layout.encoding == CHUNK_MIXED;
  int64_t outside = 0;
  std::optional<uint32_t> firstOutside, firstInCore;
  int32_t previous = 0;
  *reach = SparseReach{};
  const int64_t entries = sparseEntryCount(grid, layout);
  for (int64_t i = 0; i < entries; i++) {
    uint32_t key = payload.key(layout.sparseBase + i * grid.entrySize, grid.keyWidth);
    if (i > 0 && static_cast<int32_t>(key) <= previous)
      return Status::failure(
          format("sparse key %u does not ascend from the previous key %u", key, static_cast<uint32_t>(previous)));
    previous = static_cast<int32_t>(key);
    if (key >= grid.cellsPerChunk) {
      if (!firstOutside) firstOutside = key;
      if (reach->count == 0) reach->first = i + 1;
      outside++;
      continue;
    }
    reach->count++;
    if (mixed && !firstInCore) {
      bool inCore = true;
      for (int d = 0; d < grid.numDimensions && inCore; d++)
        inCore = valuePresent(grid, layout, payload, d, key / grid.offsetStride[d] % grid.chunkSizes[d]);
      if (inCore) firstInCore = key;
    }
  }
  if (onNote && firstOutside)
    onNote(format("sparse key %u is not below cellsPerChunk %lld: no query looks it up", *firstOutside,
                  static_cast<long long>(grid.cellsPerChunk)));
  if (onNote && firstInCore)
    onNote(format("sparse key %u names a cell of the dense core: queries read that cell from the core", *firstInCore));
  return Status{};
}

// Hands the cells of a walk over a whole chunk to a CellHandler.
class CellsOfAWalk : public CellRuns {
 public:
  CellsOfAWalk(const CubeGrid& grid, const CellHandler& onCell) : grid_(grid), onCell_(onCell) {}
  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    for (int64_t i = 0; i < count; i++) onCell_(static_cast<uint32_t>(first + i), cells + i * grid_.cellSize);
    return true;
  }
  bool sparseCell(int64_t offset, const unsigned char* cell) override {
    onCell_(static_cast<uint32_t>(offset), cell);
    return true;
  }

 private:
  const CubeGrid& grid_;
  const CellHandler& onCell_;
};

// The layout faults of parseLayout, with the figures that show them.
std::string layoutError(const CubeGrid& grid, const ChunkLayout& layout, LayoutFault fault) {
  switch (fault) {
    case LayoutFault::kUnknownEncoding:
      return format("encoding %d is not 1 (dense), 2 (mixed) or 3 (sparse)", layout.encoding);
    case LayoutFault::kShorterThanBitmap:
      return format("mixed payload of %lld bytes is shorter than its bitmap of %lld bytes",
                    static_cast<long long>(layout.size), static_cast<long long>(grid.bitmapBytes));
    case LayoutFault::kTooManyValues:
      return format("mixed chunk has more than %d values of dimension %d in its dense core", MAX_MIXED_VALUES,
                    layout.faultDimension);
    case LayoutFault::kShorterThanCore:
      return format("mixed payload of %lld bytes is shorter than its bitmap and dense core of %lld bytes",
                    static_cast<long long>(layout.size), static_cast<long long>(layout.sparseBase));
    default:
      return layoutFaultText(fault, true);
  }
}

}  // namespace

int64_t FilePageSource::fileSize() {
  struct stat status;
  return fstat(fd_, &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
}

Status FilePageSource::readDataPage(int32_t page, unsigned char* buffer, int64_t* got) {
  *got = 0;
  off_t at = static_cast<off_t>(dataPageOffset(page));
  if (holapLseek(fd_, at, SEEK_SET) < 0) return Status::systemCall(ERR_SEEK, "call to lseek failed");
  while (*got < HOLAP_PAGE_SIZE) {
    ssize_t n = holapRead(fd_, buffer + *got, static_cast<size_t>(HOLAP_PAGE_SIZE - *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::systemCall(ERR_READ, "call to read failed");
    }
    if (n == 0) break;
    *got += n;
  }
  return Status{};
}

namespace {

// Reads `count` bytes at `offset` of `fd` into `buffer`; fewer in *got at
// the end of the file.
Status readAt(int fd, int64_t offset, unsigned char* buffer, size_t count, size_t* got) {
  *got = 0;
  if (holapLseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return Status::systemCall(ERR_SEEK, "call to lseek failed");
  while (*got < count) {
    ssize_t n = holapRead(fd, buffer + *got, count - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::systemCall(ERR_READ, "call to read failed");
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return Status{};
}

}  // namespace

Status readCubeSchema(int fd, const HolapFileHeader& header, Schema* schema, bool* found) {
  *found = false;
  *schema = Schema{};
  struct stat status;
  if (fstat(fd, &status) != 0) return Status::systemCall(ERR_READ, "call to fstat failed");
  const int64_t start = schemaTrailerOffset(header.numDataPages);
  if (status.st_size <= start) return Status{};
  const uint64_t tail = static_cast<uint64_t>(status.st_size - start);
  unsigned char head[kSchemaTrailerHead];
  size_t got = 0;
  Status read = readAt(fd, start, head, static_cast<size_t>(std::min<uint64_t>(tail, sizeof head)), &got);
  if (!read.ok()) return read;
  std::vector<unsigned char> bytes(head, head + got);
  const uint64_t length = got == sizeof head ? schemaTrailerLength(head) : 0;
  if (length > 0) {
    // The whole trailer, and one byte past it should the file go on.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(tail, length + 1));
    bytes.resize(wanted);
    read = readAt(fd, start + static_cast<int64_t>(got), bytes.data() + got, wanted - got, &got);
    if (!read.ok()) return read;
    bytes.resize(sizeof head + got);
  }
  return decodeCubeSchema(bytes.data(), bytes.size(), start, header.numDimensions, header.dimensionSizes,
                          header.cellSize, schema, found);
}

Status MemoryPageSource::readDataPage(int32_t page, unsigned char* buffer, int64_t* got) {
  *got = 0;
  uint64_t at = static_cast<uint64_t>(dataPageOffset(page));
  if (at >= size_) return Status{};
  *got = static_cast<int64_t>(std::min<uint64_t>(HOLAP_PAGE_SIZE, size_ - at));
  memcpy(buffer, data_ + at, static_cast<size_t>(*got));
  return Status{};
}

Status walkCube(const HolapFileHeader& header, PageSource& pages, const EntryHandler& onEntry,
                const ViolationHandler& onViolation) {
  return Walker(header, pages, pages.fileSize(), onEntry, onViolation).run();
}

Status decodePayload(const CubeGrid& geometry, uint32_t chunkNumber, uint8_t encoding, const unsigned char* payload,
                     size_t payloadSize, const CellHandler& onCell, const NoteHandler& onNote) {
  PayloadBytes bytes = PayloadBytes::copied(payload, static_cast<int64_t>(payloadSize));
  ChunkLayout layout;
  LayoutFault fault = parseLayout(geometry, encoding, bytes, &layout);
  if (fault != LayoutFault::kNone) return Status::failure(layoutError(geometry, layout, fault));
  if (encoding == CHUNK_DENSE) {
    // An empty dense payload stores nothing: the query reads its every cell
    // as zeros. Any other must reach the chunk's last cell inside the cube.
    if (payloadSize == 0) {
      if (onNote) onNote("dense payload of 0 bytes: the chunk's cells read as zeros");
      return Status{};
    }
    int64_t last = lastOffsetInCube(geometry, chunkNumber);
    cellPosition(geometry, layout, bytes, last, &fault);
    if (fault != LayoutFault::kNone)
      return Status::failure(
          format("dense payload of %zu bytes does not reach the %lld bytes that its cells inside the cube need",
                 payloadSize, static_cast<long long>((last + 1) * geometry.cellSize)));
  }
  SparseReach reach;
  Status sparse = checkSparseSection(geometry, layout, bytes, onNote, &reach);
  if (!sparse.ok() || !onCell) return sparse;
  // The walk goes over the entries a query can find, and no others.
  layout.sparseBase += reach.first * geometry.entrySize;
  layout.size = layout.sparseBase + reach.count * geometry.entrySize;
  CellsOfAWalk cells(geometry, onCell);
  fault = walkRuns(geometry, chunkNumber, layout, bytes, nullptr, nullptr, cells);
  return fault == LayoutFault::kNone ? Status{} : Status::failure(layoutError(geometry, layout, fault));
}

Status scanCube(const HolapFileHeader& header, PageSource& pages, const ViolationHandler& onViolation,
                HolapScanSummary* summary, const StoredCellHandler& onStoredCell, const ViolationHandler& onNote) {
  HolapScanSummary counts{};
  counts.fileSize = pages.fileSize();
  auto countFinding = [&](const ScanViolation& finding) {
    if (finding.level == ScanLevel::kNote) {
      counts.notes++;
      if (onNote) onNote(finding);
    } else {
      counts.violations++;
      if (onViolation) onViolation(finding);
    }
  };
  bool headerSound = checkHeader(header, counts.fileSize).ok();
  std::optional<CubeGrid> geometry;
  if (headerSound) geometry = gridOf(header);
  std::vector<int32_t> coordinates(headerSound ? header.numDimensions : 0);

  auto onEntry = [&](const ScanEntry& entry) {
    uint64_t* byEncoding = entry.encoding == CHUNK_DENSE    ? &counts.denseChunks
                           : entry.encoding == CHUNK_MIXED  ? &counts.mixedChunks
                           : entry.encoding == CHUNK_SPARSE ? &counts.sparseChunks
                                                            : nullptr;
    if (byEncoding) (*byEncoding)++;
    auto onCell = [&](uint32_t offset, const unsigned char* cell) {
      if (isAllZero(cell, geometry->cellSize)) return;
      if (!cellCoordinates(*geometry, entry.chunkNumber, offset, coordinates.data())) return;
      counts.storedCells++;
      if (onStoredCell) onStoredCell(coordinates.data(), cell);
    };
    auto onPayloadNote = [&](const std::string& note) {
      countFinding(ScanViolation{entry.page, entry.pageOffset, note, ScanLevel::kNote});
    };
    Status decoded = decodePayload(*geometry, entry.chunkNumber, entry.encoding, entry.payload, entry.payloadSize,
                                   onCell, onPayloadNote);
    if (!decoded.ok()) countFinding(ScanViolation{entry.page, entry.pageOffset, std::move(decoded.message)});
  };
  // The walk judges the header against the same length: it hands over no
  // entry unless the header is sound, so the geometry is there for each.
  Status status = Walker(header, pages, counts.fileSize, onEntry, countFinding).run();
  if (geometry) {
    uint64_t stored = counts.denseChunks + counts.mixedChunks + counts.sparseChunks;
    counts.notStoredChunks = geometry->totalChunks > stored ? geometry->totalChunks - stored : 0;
    counts.cubeCells = geometry->cubeCells;
    counts.fillRatio = static_cast<double>(counts.storedCells) / static_cast<double>(geometry->cubeCells);
  }
  if (summary) *summary = counts;
  return status;
}

Status checkStoredHeader(const char* path) {
  // A FIFO or a link swapped in must not block the probe: opening the file
  // afterwards reports what the path is.
  bool notRegular = false;
  int fd = holapOpenRegularFile(path, O_RDONLY, &notRegular);
  if (fd < 0) return Status{};
  unsigned char page[HOLAP_PAGE_SIZE] = {};
  HolapFileHeader stored{};
  ssize_t got = holapRead(fd, page, HOLAP_PAGE_SIZE);
  int64_t size = FilePageSource(fd).fileSize();
  holapClose(fd);
  if (got < 0) return Status{};
  holapHeaderDecode(page, &stored);
  if (Status fields = checkHeaderFields(stored, size); !fields.ok())
    return Status::failure(notACubeFile(fields.message));
  Status fault = checkHeader(stored, size);
  return fault.ok() ? checkLength(stored, size) : fault;
}

// Where a finding lies: "data page P offset O: ", or nothing for page -1.
static std::string placeOf(const ScanViolation& finding) {
  if (finding.page < 0) return "";
  return "data page " + std::to_string(finding.page) + " offset " + std::to_string(finding.pageOffset) + ": ";
}

std::string formatViolation(const std::string& file, const ScanViolation& violation) {
  return file + ": " + placeOf(violation) + violation.rule;
}

std::string formatFinding(const std::string& file, const ScanViolation& finding) {
  const char* label = finding.level == ScanLevel::kNote ? "note: " : "error: ";
  return file + ": " + label + placeOf(finding) + finding.rule;
}

std::string formatCellValue(const unsigned char* cell, int cellSize) {
  if (cellSize <= 4) {
    uint32_t value = decodeKey(cell, cellSize);
    if (cellSize == 4) return std::to_string(static_cast<int32_t>(value));
    return std::to_string(value);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(static_cast<size_t>(cellSize) * 3);
  for (int i = 0; i < cellSize; i++) {
    if (i > 0) text += ' ';
    text += kHex[cell[i] >> 4];
    text += kHex[cell[i] & 15];
  }
  return text;
}

bool isAllZero(const unsigned char* bytes, int64_t count) {
  for (int64_t i = 0; i < count; i++)
    if (bytes[i]) return false;
  return true;
}

Status scanImage(const unsigned char* data, size_t size, const ViolationHandler& onViolation, HolapScanSummary* summary,
                 const StoredCellHandler& onStoredCell, const ViolationHandler& onNote) {
  unsigned char page[HOLAP_PAGE_SIZE] = {};
  memcpy(page, data, std::min<size_t>(size, HOLAP_PAGE_SIZE));
  HolapFileHeader header{};
  holapHeaderDecode(page, &header);
  std::vector<int32_t> pageIndex;
  if (checkHeader(header, static_cast<int64_t>(size)).ok()) {
    pageIndex.resize(static_cast<size_t>(header.numDataPages));
    for (int32_t k = 0; k < header.numDataPages; k++)
      pageIndex[k] = decodeInt32(data + pageIndexEntryOffset(header.numDataPages, k));
  }
  header.pageIndex = pageIndex.data();
  header.fd = -1;
  MemoryPageSource pages(data, size);
  return scanCube(header, pages, onViolation, summary, onStoredCell, onNote);
}

}  // namespace holap

// The scan's C edge, for callers that take the reports made while it runs
// (the Python package's info): a failed page read is reported here, as the
// walk's system error with its errno.
int holapScanFile(const HolapFileHeader* header, HolapScanSummary* summary) {
  holap::FilePageSource pages(header->fd);
  holap::Status scanned = holap::scanCube(*header, pages, nullptr, summary);
  if (!scanned.ok()) {
    errno = scanned.errorNumber;
    printsyserr(("walkCube: " + scanned.message).c_str());
  }
  return scanned.code;
}

int holapScanImage(const unsigned char* data, size_t size, HolapScanSummary* summary) {
  return holap::scanImage(data, size, nullptr, summary).code;
}
