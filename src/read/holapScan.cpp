#include "holapScan.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <optional>

#include "faultInjection.h"
#include "holapDataAccess.h"
#include "holapFormat.h"
#include "holapScanSearch.h"
#include "utils.h"

namespace holap {

namespace {

constexpr int64_t kDataArea = HOLAP_DATA_AREA_SIZE;
// The last data-area position at which a whole entry header fits.
constexpr int64_t kLastHeaderPosition = HOLAP_DATA_AREA_SIZE - CHUNK_ENTRY_HEADER_SIZE;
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

// getBit numbers bits with an int; a mixed chunk's bitmap may hold more.
bool bitIsSet(const unsigned char* bytes, int64_t bit) { return (bytes[bit >> 3] >> (bit & 7)) & 1; }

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
  bool known = true;                 // false when the page's entries could not be followed
  std::optional<uint32_t> firstChunk;  // chunk number of the first entry that begins on it
};

class Walker {
 public:
  Walker(const HolapFileHeader& header, PageSource& pages, const EntryHandler& onEntry,
         const ViolationHandler& onViolation)
      : header_(header), pages_(pages), onEntry_(onEntry), onViolation_(onViolation) {}

  int run();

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
  static int64_t fileOffset(int32_t p, int64_t pageOffset) {
    return (static_cast<int64_t>(p) + 1) * HOLAP_PAGE_SIZE + pageOffset;
  }
  int64_t continuePayload(const unsigned char* page);
  PageStart scanEntries(int32_t p, const unsigned char* page, int64_t covered);
  void checkBase(int32_t p, uint32_t baseChunkNum, uint32_t firstChunk);
  void checkIndexEntry(int32_t p, const PageStart& start);
  void checkSearches();

  const HolapFileHeader& header_;
  PageSource& pages_;
  const EntryHandler& onEntry_;
  const ViolationHandler& onViolation_;
  uint32_t totalChunks_ = 0;
  int64_t fileSize_ = 0;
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

// Our writer names the first entry of a page with its baseChunkNum, except
// on the last data page, whose baseChunkNum is the number of chunks: the
// zeros after the last entry then read as a chunk that no query asks for.
void Walker::checkBase(int32_t p, uint32_t baseChunkNum, uint32_t firstChunk) {
  bool lastPage = p == header_.numDataPages - 1;
  if (lastPage && baseChunkNum == totalChunks_) return;
  if (!lastPage && baseChunkNum == firstChunk) return;
  if (lastPage)
    note(p, PAGE_BASE_CHUNK_OFFSET,
         format("baseChunkNum %u of the last data page is not the number of chunks, %u", baseChunkNum,
                totalChunks_));
  else
    note(p, PAGE_BASE_CHUNK_OFFSET,
         format("baseChunkNum %u is not the chunk number of the page's first entry, %u", baseChunkNum,
                firstChunk));
}

// Follows the chain of entries that begin on data page p, whose first
// `covered` data-area bytes continue an earlier payload.
PageStart Walker::scanEntries(int32_t p, const unsigned char* page, int64_t covered) {
  PageStart start;
  int32_t firstEntryOffset = decodeInt32(page + PAGE_FIRST_ENTRY_OFFSET);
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
  int64_t q = firstEntryOffset - HOLAP_PAGE_HEADER_SIZE;
  if (q < covered) {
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
  uint32_t baseChunkNum = decodeFixed32(page + PAGE_BASE_CHUNK_OFFSET);
  const int64_t dataPagesEnd = static_cast<int64_t>(header_.numDataPages) * kDataArea;
  SearchPage summary{p, 0, 0, false, baseChunkNum};
  bool firstOnPage = true;
  while (q < kDataArea) {
    int64_t headerOffset = q + HOLAP_PAGE_HEADER_SIZE;
    // There is no end marker: after the last entry the query reads the
    // zeros up to the end of the data area as entries of payload 0 and
    // encoding 0, numbered baseChunkNum. Whether that is harmless depends on
    // which searches reach them (checkSearches).
    if (!firstOnPage && isAllZero(page + headerOffset, kDataArea - q)) {
      if (q <= kLastHeaderPosition) summary.padded = true;
      break;
    }
    if (q > kLastHeaderPosition) {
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
    const unsigned char* entryHeader = page + headerOffset;
    int32_t payloadSize = decodeInt32(entryHeader + ENTRY_PAYLOAD_SIZE_OFFSET);
    uint32_t chunkNumber = baseChunkNum + decodeFixed32(entryHeader + ENTRY_REL_CHUNK_OFFSET);
    uint8_t encoding = entryHeader[ENTRY_ENCODING_OFFSET];
    if (firstOnPage) {
      start.firstChunk = chunkNumber;
      summary.first = chunkNumber;
      checkBase(p, baseChunkNum, chunkNumber);
    }
    firstOnPage = false;
    summary.last = chunkNumber;
    anyEntry_ = true;
    if (p == 0) pageZeroHasEntry_ = true;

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
    if (chunkNumber >= totalChunks_) {
      // Another writer may close its last data area so: no query asks for
      // this chunk, so none passes the entry, reads its payload or goes on
      // along this page's chain.
      if (sound)
        note(p, headerOffset,
             format("chunk %u is not below the number of chunks, %u: no query reads this entry or what "
                    "follows it on the page",
                    chunkNumber, totalChunks_));
      break;
    }
    if (payloadSize < 0) {
      chainError(p, headerOffset, format("payloadSize %d is negative", payloadSize));
      break;
    }
    int64_t payloadStart = q + CHUNK_ENTRY_HEADER_SIZE;
    int64_t payloadEnd = payloadStart + payloadSize;
    if (static_cast<int64_t>(p) * kDataArea + payloadEnd > dataPagesEnd) {
      chainError(p, headerOffset,
                 format("payload of %d bytes runs past the end of the last data page", payloadSize));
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
    ScanEntry entry{p, static_cast<int32_t>(headerOffset), chunkNumber, encoding, nullptr,
                    static_cast<size_t>(payloadSize)};
    if (payloadEnd <= kDataArea) {
      entry.payload = page + HOLAP_PAGE_HEADER_SIZE + payloadStart;
      if (sound) deliver(entry);
      q = payloadEnd;
      continue;
    }
    continued_.active = true;
    continued_.sound = sound;
    continued_.entry = entry;
    continued_.remaining = payloadEnd - kDataArea;
    continued_.bytes.clear();
    if (sound) {
      continued_.bytes.reserve(static_cast<size_t>(payloadSize));
      continued_.bytes.assign(page + HOLAP_PAGE_HEADER_SIZE + payloadStart,
                              page + HOLAP_PAGE_HEADER_SIZE + kDataArea);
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
      note(-1, -1, format("page index entry %d (%d) is below entry %d (%d)", p, header_.pageIndex[p], p - 1,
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
  for (const SearchEntry& entry : search_.entries) {
    int32_t startPage = findPageNumber(&header_, entry.chunk);
    if (startPage == entry.page) continue;  // found on the page the search starts at
    SearchOutcome outcome = followSearch(search_, startPage, entry.chunk);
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
    SearchOutcome outcome = followSearch(search_, findPageNumber(&header_, page.padBase), page.padBase);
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

int Walker::run() {
  fileSize_ = pages_.fileSize();
  if (const char* fault = holapHeaderFault(&header_, fileSize_)) {
    error(-1, -1, fault);
    return STATUS_OK;
  }
  totalChunks_ = gridOf(header_).totalChunks;
  // Past the end of the file, the last data page reads as zeros: a writer
  // may stop right after its last entry. An earlier page may not be missing.
  // Its header words must be there: a missing firstEntryOffset is no 0.
  const int64_t lastPageStart = fileOffset(header_.numDataPages - 1, 0);
  if (header_.numDataPages > 0 && fileSize_ < lastPageStart + HOLAP_PAGE_HEADER_SIZE) {
    error(-1, -1,
          format("truncated: the file is %lld bytes and ends before its last data page, which begins at byte %lld "
                 "with %d bytes of header words",
                 static_cast<long long>(fileSize_), static_cast<long long>(lastPageStart), HOLAP_PAGE_HEADER_SIZE));
    return STATUS_OK;
  }
  unsigned char page[HOLAP_PAGE_SIZE];
  for (int32_t p = 0; p < header_.numDataPages; p++) {
    int64_t got = pages_.readDataPage(p, page);
    if (got < 0) return static_cast<int>(got);
    if (got < HOLAP_PAGE_SIZE) {
      memset(page + got, 0, static_cast<size_t>(HOLAP_PAGE_SIZE - got));
      if (p < header_.numDataPages - 1) {
        // The file shrank after its length was taken.
        error(p, got, format("truncated: the file ends %lld bytes into this data page", static_cast<long long>(got)));
        return STATUS_OK;
      }
    }
    int64_t covered = continuePayload(page);
    checkIndexEntry(p, scanEntries(p, page, covered));
  }
  if (anyEntry_ && !pageZeroHasEntry_)
    note(0, PAGE_FIRST_ENTRY_OFFSET, "no entry begins on data page 0, although chunks are stored");
  if (chainSound_) checkSearches();
  return STATUS_OK;
}

// The present values of each dimension of a mixed chunk, from its bitmap,
// or the first dimension with more than MAX_MIXED_VALUES of them: counting
// stops there, so the lists never hold more than that many values each.
struct PresentValues {
  std::vector<std::vector<int32_t>> values;
  int overfullDimension = -1;
};

PresentValues presentValues(const CubeGrid& geometry, const unsigned char* bitmap) {
  PresentValues present;
  present.values.resize(geometry.numDimensions);
  for (int d = 0; d < geometry.numDimensions; d++) {
    std::vector<int32_t>& values = present.values[d];
    for (int32_t v = 0; v < geometry.chunkSizes[d]; v++) {
      if (!bitIsSet(bitmap, geometry.bitmapRunStart[d] + v)) continue;
      if (values.size() == MAX_MIXED_VALUES) {
        present.overfullDimension = d;
        return present;
      }
      values.push_back(v);
    }
  }
  return present;
}

// The sparse entries of [section, section + size) that a query can find.
// Keys must ascend as the query's binary search compares them, as signed
// 32-bit numbers; an entry whose key is no in-chunk offset, or (`inCore`,
// in a mixed chunk) names a cell of the dense core, is never looked up and
// is left out; so are the bytes of a last, partial entry.
struct SparseSection {
  std::string error;
  std::vector<std::string> notes;
};

SparseSection checkSparseSection(const CubeGrid& geometry, const unsigned char* section, int64_t size,
                                 const std::function<bool(uint32_t)>& inCore) {
  SparseSection result;
  const int64_t count = size / geometry.entrySize;
  if (size % geometry.entrySize != 0)
    result.notes.push_back(format("the last %lld bytes of the sparse section are not a whole entry of %lld bytes: "
                                  "no query reads them",
                                  static_cast<long long>(size % geometry.entrySize),
                                  static_cast<long long>(geometry.entrySize)));
  bool keyOutside = false;
  bool keyInCore = false;
  for (int64_t i = 0; i < count; i++) {
    uint32_t key = decodeKey(section + i * geometry.entrySize, geometry.keyWidth);
    if (i > 0) {
      uint32_t previous = decodeKey(section + (i - 1) * geometry.entrySize, geometry.keyWidth);
      if (static_cast<int32_t>(key) <= static_cast<int32_t>(previous)) {
        result.error = format("sparse key %u does not ascend from the previous key %u", key, previous);
        return result;
      }
    }
    if (key >= geometry.cellsPerChunk) {
      if (!keyOutside)
        result.notes.push_back(format("sparse key %u is not below cellsPerChunk %lld: no query looks it up", key,
                                      static_cast<long long>(geometry.cellsPerChunk)));
      keyOutside = true;
    } else if (inCore && inCore(key)) {
      if (!keyInCore)
        result.notes.push_back(
            format("sparse key %u names a cell of the dense core: queries read that cell from the core", key));
      keyInCore = true;
    }
  }
  return result;
}

// Calls onCell for the entries a query can find (see checkSparseSection).
void yieldSparseSection(const CubeGrid& geometry, const unsigned char* section, int64_t size,
                        const std::function<bool(uint32_t)>& inCore, const CellHandler& onCell) {
  for (int64_t at = 0; at + geometry.entrySize <= size; at += geometry.entrySize) {
    uint32_t key = decodeKey(section + at, geometry.keyWidth);
    if (key >= geometry.cellsPerChunk || (inCore && inCore(key))) continue;
    onCell(key, section + at + geometry.keyWidth);
  }
}

// A dense payload must reach the last cell of its chunk that lies inside the
// cube; an edge chunk's payload may stop there. An empty one stores nothing:
// the query reads its every cell as zeros.
std::string decodeDense(const CubeGrid& geometry, uint32_t chunkNumber, const unsigned char* payload,
                        size_t payloadSize, const CellHandler& onCell, const NoteHandler& onNote) {
  if (payloadSize == 0) {
    if (onNote) onNote("dense payload of 0 bytes: the chunk's cells read as zeros");
    return "";
  }
  int64_t needed = (lastOffsetInCube(geometry, chunkNumber) + 1) * geometry.cellSize;
  if (static_cast<int64_t>(payloadSize) < needed)
    return format("dense payload of %zu bytes does not reach the %lld bytes that its cells inside the cube need",
                  payloadSize, static_cast<long long>(needed));
  if (onCell) {
    int64_t cells = std::min<int64_t>(geometry.cellsPerChunk, static_cast<int64_t>(payloadSize) / geometry.cellSize);
    for (int64_t o = 0; o < cells; o++) onCell(static_cast<uint32_t>(o), payload + o * geometry.cellSize);
  }
  return "";
}

std::string decodeMixed(const CubeGrid& geometry, const unsigned char* payload, size_t payloadSize,
                        const CellHandler& onCell, const NoteHandler& onNote) {
  const int64_t size = static_cast<int64_t>(payloadSize);
  int64_t bitmapBytes = (geometry.bitmapBits + 7) / 8;
  if (size < bitmapBytes)
    return format("mixed payload of %lld bytes is shorter than its bitmap of %lld bytes",
                  static_cast<long long>(size), static_cast<long long>(bitmapBytes));
  PresentValues presentList = presentValues(geometry, payload);
  if (presentList.overfullDimension >= 0)
    return format("mixed chunk has more than %d values of dimension %d in its dense core", MAX_MIXED_VALUES,
                  presentList.overfullDimension);
  const std::vector<std::vector<int32_t>>& present = presentList.values;
  // Up to 128 values in each of 128 dimensions: the count saturates at a
  // bound that no payload (at most 2^31 bytes) reaches.
  constexpr int64_t kHugeCore = int64_t(1) << 36;
  int64_t coreCells = 1;
  for (int d = 0; d < geometry.numDimensions; d++)
    coreCells = std::min(coreCells * static_cast<int64_t>(present[d].size()), kHugeCore);
  int64_t coreBytes = coreCells * geometry.cellSize;
  if (size - bitmapBytes < coreBytes) {
    if (coreCells == kHugeCore)
      return format("mixed payload of %lld bytes is shorter than its dense core of over %lld cells",
                    static_cast<long long>(size), static_cast<long long>(kHugeCore));
    return format("mixed payload of %lld bytes is shorter than its bitmap and dense core of %lld bytes",
                  static_cast<long long>(size), static_cast<long long>(bitmapBytes + coreBytes));
  }

  // A cell is in the core when each of its in-chunk values is present.
  auto inCore = [&](uint32_t offset) {
    for (int d = 0; d < geometry.numDimensions; d++) {
      int64_t position = (offset / geometry.offsetStride[d]) % geometry.chunkSizes[d];
      if (!bitIsSet(payload, geometry.bitmapRunStart[d] + position)) return false;
    }
    return true;
  };
  const unsigned char* core = payload + bitmapBytes;
  const unsigned char* sparse = core + coreBytes;
  int64_t sparseSize = size - bitmapBytes - coreBytes;
  SparseSection section = checkSparseSection(geometry, sparse, sparseSize, inCore);
  if (!section.error.empty()) return section.error;
  if (onNote)
    for (const std::string& note : section.notes) onNote(note);
  if (!onCell) return "";

  // The core runs row-major over the present values, so its cells come in
  // ascending offset, as the sparse keys do: merge the two.
  std::vector<size_t> odometer(geometry.numDimensions, 0);
  auto coreOffset = [&] {
    int64_t offset = 0;
    for (int d = 0; d < geometry.numDimensions; d++) offset += present[d][odometer[d]] * geometry.offsetStride[d];
    return static_cast<uint32_t>(offset);
  };
  int64_t nextCore = 0;
  auto takeCore = [&] {
    onCell(coreOffset(), core + nextCore * geometry.cellSize);
    nextCore++;
    for (int d = geometry.numDimensions - 1; d >= 0; d--) {
      if (++odometer[d] < present[d].size()) break;
      odometer[d] = 0;
    }
  };
  auto mergeSparse = [&](uint32_t key, const unsigned char* cell) {
    while (nextCore < coreCells && coreOffset() < key) takeCore();
    onCell(key, cell);
  };
  yieldSparseSection(geometry, sparse, sparseSize, inCore, mergeSparse);
  while (nextCore < coreCells) takeCore();
  return "";
}

}  // namespace

int64_t FilePageSource::fileSize() {
  struct stat status;
  return fstat(fd_, &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
}

int64_t FilePageSource::readDataPage(int32_t page, unsigned char* buffer) {
  off_t at = static_cast<off_t>((static_cast<int64_t>(page) + 1) * HOLAP_PAGE_SIZE);
  if (holapLseek(fd_, at, SEEK_SET) < 0) {
    printsyserr("walkCube: call to lseek failed");
    return ERR_SEEK;
  }
  int64_t got = 0;
  while (got < HOLAP_PAGE_SIZE) {
    ssize_t n = holapRead(fd_, buffer + got, static_cast<size_t>(HOLAP_PAGE_SIZE - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      printsyserr("walkCube: call to read failed");
      return ERR_READ;
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

int64_t MemoryPageSource::readDataPage(int32_t page, unsigned char* buffer) {
  uint64_t at = (static_cast<uint64_t>(page) + 1) * HOLAP_PAGE_SIZE;
  if (at >= size_) return 0;
  size_t got = std::min<uint64_t>(HOLAP_PAGE_SIZE, size_ - at);
  memcpy(buffer, data_ + at, got);
  return static_cast<int64_t>(got);
}

int walkCube(const HolapFileHeader& header, PageSource& pages, const EntryHandler& onEntry,
             const ViolationHandler& onViolation) {
  return Walker(header, pages, onEntry, onViolation).run();
}

std::string decodePayload(const CubeGrid& geometry, uint32_t chunkNumber, uint8_t encoding,
                          const unsigned char* payload, size_t payloadSize, const CellHandler& onCell,
                          const NoteHandler& onNote) {
  switch (encoding) {
    case CHUNK_DENSE:
      return decodeDense(geometry, chunkNumber, payload, payloadSize, onCell, onNote);
    case CHUNK_MIXED:
      return decodeMixed(geometry, payload, payloadSize, onCell, onNote);
    case CHUNK_SPARSE: {
      const int64_t size = static_cast<int64_t>(payloadSize);
      SparseSection section = checkSparseSection(geometry, payload, size, nullptr);
      if (!section.error.empty()) return section.error;
      if (onNote)
        for (const std::string& note : section.notes) onNote(note);
      if (onCell) yieldSparseSection(geometry, payload, size, nullptr, onCell);
      return "";
    }
    default:
      return format("encoding %d is not 1 (dense), 2 (mixed) or 3 (sparse)", encoding);
  }
}

int scanCube(const HolapFileHeader& header, PageSource& pages, const ViolationHandler& onViolation,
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
  bool headerSound = holapHeaderFault(&header, counts.fileSize) == nullptr;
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
    std::string fault = decodePayload(*geometry, entry.chunkNumber, entry.encoding, entry.payload,
                                      entry.payloadSize, onCell, onPayloadNote);
    if (!fault.empty()) countFinding(ScanViolation{entry.page, entry.pageOffset, fault});
  };
  int status = walkCube(header, pages, onEntry, countFinding);
  if (geometry) {
    uint64_t stored = counts.denseChunks + counts.mixedChunks + counts.sparseChunks;
    counts.notStoredChunks = geometry->totalChunks > stored ? geometry->totalChunks - stored : 0;
    counts.cubeCells = geometry->cubeCells;
    counts.fillRatio = static_cast<double>(counts.storedCells) / static_cast<double>(geometry->cubeCells);
  }
  if (summary) *summary = counts;
  return status;
}

int openCubeForCheck(const char* path, HolapFileHeader** record, std::string* headerFault) {
  *record = nullptr;
  int fd = holapOpen(path, O_RDONLY);
  if (fd >= 0) {
    unsigned char page[HOLAP_PAGE_SIZE] = {};
    HolapFileHeader stored{};
    ssize_t got = holapRead(fd, page, HOLAP_PAGE_SIZE);
    int64_t size = FilePageSource(fd).fileSize();
    holapClose(fd);
    if (got >= 0) {
      holapHeaderDecode(page, &stored);
      if (const char* fault = holapHeaderFault(&stored, size)) {
        *headerFault = fault;
        return ERR_FAIL;
      }
    }
  }
  // Opening and reading again reports whatever fails with the catalog's own messages.
  return holapFileOpenReadOnly(path, record);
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

int scanImage(const unsigned char* data, size_t size, const ViolationHandler& onViolation,
              HolapScanSummary* summary, const StoredCellHandler& onStoredCell, const ViolationHandler& onNote) {
  unsigned char page[HOLAP_PAGE_SIZE] = {};
  memcpy(page, data, std::min<size_t>(size, HOLAP_PAGE_SIZE));
  HolapFileHeader header{};
  holapHeaderDecode(page, &header);
  std::vector<int32_t> pageIndex;
  if (holapHeaderFault(&header, static_cast<int64_t>(size)) == nullptr) {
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

int holapScanFile(const HolapFileHeader* header, HolapScanSummary* summary) {
  holap::FilePageSource pages(header->fd);
  return holap::scanCube(*header, pages, nullptr, summary);
}

int holapScanImage(const unsigned char* data, size_t size, HolapScanSummary* summary) {
  return holap::scanImage(data, size, nullptr, summary);
}
