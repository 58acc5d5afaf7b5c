#include "holapScan.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <optional>

#include "faultInjection.h"
#include "holapFormat.h"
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
  void violation(int64_t page, int64_t pageOffset, std::string rule) {
    if (onViolation_) onViolation_(ScanViolation{page, pageOffset, std::move(rule)});
  }
  void deliver(const ScanEntry& entry) {
    if (onEntry_) onEntry_(entry);
  }
  int64_t continuePayload(const unsigned char* page);
  PageStart scanEntries(int32_t p, const unsigned char* page, int64_t covered);
  void checkIndexEntry(int32_t p, const PageStart& start);

  const HolapFileHeader& header_;
  PageSource& pages_;
  const EntryHandler& onEntry_;
  const ViolationHandler& onViolation_;
  uint32_t totalChunks_ = 0;
  ContinuedPayload continued_;
  bool runsPastEnd_ = false;  // a payload runs past the last data page
  bool haveLast_ = false;
  uint32_t lastChunk_ = 0;
  bool anyEntry_ = false;
  bool pageZeroHasEntry_ = false;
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

// Follows the chain of entries that begin on data page p, whose first
// `covered` data-area bytes continue an earlier payload.
PageStart Walker::scanEntries(int32_t p, const unsigned char* page, int64_t covered) {
  PageStart start;
  int32_t firstEntryOffset = decodeInt32(page + PAGE_FIRST_ENTRY_OFFSET);
  if (firstEntryOffset == 0) return start;
  start.known = false;
  if (firstEntryOffset < HOLAP_PAGE_HEADER_SIZE || firstEntryOffset > kLastFirstEntryOffset) {
    violation(p, PAGE_FIRST_ENTRY_OFFSET,
              format("firstEntryOffset %d is not 0 or 8 to 4087", firstEntryOffset));
    return start;
  }
  int64_t q = firstEntryOffset - HOLAP_PAGE_HEADER_SIZE;
  if (q < covered) {
    if (covered >= kDataArea)
      violation(p, PAGE_FIRST_ENTRY_OFFSET,
                format("firstEntryOffset %d points into the payload continued from the previous "
                       "page, which covers the whole data area",
                       firstEntryOffset));
    else
      violation(p, PAGE_FIRST_ENTRY_OFFSET,
                format("firstEntryOffset %d points into the payload continued from the previous "
                       "page, which ends at page offset %lld",
                       firstEntryOffset, static_cast<long long>(covered + HOLAP_PAGE_HEADER_SIZE)));
    return start;
  }
  start.known = true;
  uint32_t baseChunkNum = decodeFixed32(page + PAGE_BASE_CHUNK_OFFSET);
  const int64_t dataPagesEnd = static_cast<int64_t>(header_.numDataPages) * kDataArea;
  bool firstOnPage = true;
  while (q < kDataArea) {
    int64_t headerOffset = q + HOLAP_PAGE_HEADER_SIZE;
    // There is no end marker: after the last entry the reader reads the
    // zeros up to the end of the data area as entries of payload 0 and
    // encoding 0, which hold no cell. Zeros there are padding.
    if (!firstOnPage && isAllZero(page + headerOffset, kDataArea - q)) break;
    firstOnPage = false;
    if (q > kLastHeaderPosition) {
      violation(p, headerOffset,
                format("entry header at page offset %lld runs past the end of the data area",
                       static_cast<long long>(headerOffset)));
      break;
    }
    const unsigned char* entryHeader = page + headerOffset;
    int32_t payloadSize = decodeInt32(entryHeader + ENTRY_PAYLOAD_SIZE_OFFSET);
    uint32_t chunkNumber = baseChunkNum + decodeFixed32(entryHeader + ENTRY_REL_CHUNK_OFFSET);
    uint8_t encoding = entryHeader[ENTRY_ENCODING_OFFSET];
    if (!start.firstChunk) start.firstChunk = chunkNumber;
    anyEntry_ = true;
    if (p == 0) pageZeroHasEntry_ = true;

    bool sound = true;
    if (haveLast_ && chunkNumber <= lastChunk_) {
      violation(p, headerOffset,
                format("chunk %u does not follow chunk %u: entries must be in strictly increasing "
                       "chunk order",
                       chunkNumber, lastChunk_));
      sound = false;
    }
    if (chunkNumber >= totalChunks_) {
      violation(p, headerOffset,
                format("chunk %u is not below the number of chunks, %u", chunkNumber, totalChunks_));
      sound = false;
    }
    haveLast_ = true;
    lastChunk_ = chunkNumber;
    if (payloadSize < 0) {
      violation(p, headerOffset, format("payloadSize %d is negative", payloadSize));
      break;
    }
    int64_t payloadStart = q + CHUNK_ENTRY_HEADER_SIZE;
    int64_t payloadEnd = payloadStart + payloadSize;
    if (static_cast<int64_t>(p) * kDataArea + payloadEnd > dataPagesEnd) {
      violation(p, headerOffset,
                format("payload of %d bytes runs past the end of the last data page", payloadSize));
      runsPastEnd_ = true;
      break;
    }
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
  return start;
}

// Entry p of the page index must hold the chunk number of the first entry
// that begins on data page p, or repeat entry p-1 when none begins there.
void Walker::checkIndexEntry(int32_t p, const PageStart& start) {
  uint32_t entry = static_cast<uint32_t>(header_.pageIndex[p]);
  if (p > 0) {
    uint32_t previous = static_cast<uint32_t>(header_.pageIndex[p - 1]);
    if (entry < previous)
      violation(-1, -1,
                format("page index entry %d (%d) is below entry %d (%d)", p, header_.pageIndex[p],
                       p - 1, header_.pageIndex[p - 1]));
  }
  if (!start.known) return;
  if (start.firstChunk) {
    if (entry != *start.firstChunk)
      violation(-1, -1,
                format("page index entry %d is %d, but the first entry that begins on data page %d "
                       "is chunk %u",
                       p, header_.pageIndex[p], p, *start.firstChunk));
  } else if (p > 0 && entry != static_cast<uint32_t>(header_.pageIndex[p - 1])) {
    violation(-1, -1,
              format("page index entry %d is %d, but no entry begins on data page %d, so it must "
                     "equal entry %d (%d)",
                     p, header_.pageIndex[p], p, p - 1, header_.pageIndex[p - 1]));
  }
}

int Walker::run() {
  int64_t fileSize = pages_.fileSize();
  if (const char* fault = holapHeaderFault(&header_, fileSize)) {
    violation(-1, -1, fault);
    return STATUS_OK;
  }
  totalChunks_ = gridOf(header_).totalChunks;
  unsigned char page[HOLAP_PAGE_SIZE];
  bool shortPageReported = false;
  for (int32_t p = 0; p < header_.numDataPages; p++) {
    int64_t got = pages_.readDataPage(p, page);
    if (got < 0) return static_cast<int>(got);
    if (got < HOLAP_PAGE_SIZE) {
      memset(page + got, 0, static_cast<size_t>(HOLAP_PAGE_SIZE - got));
      if (!shortPageReported)
        violation(p, got, format("the file ends %lld bytes into this data page", static_cast<long long>(got)));
      shortPageReported = true;
    }
    int64_t covered = continuePayload(page);
    checkIndexEntry(p, scanEntries(p, page, covered));
  }
  if (anyEntry_ && !pageZeroHasEntry_)
    violation(0, PAGE_FIRST_ENTRY_OFFSET, "no entry begins on data page 0, although chunks are stored");
  return STATUS_OK;
}

// The present values of each dimension of a mixed chunk, from its bitmap.
std::vector<std::vector<int32_t>> presentValues(const CubeGrid& geometry, const unsigned char* bitmap) {
  std::vector<std::vector<int32_t>> present(geometry.numDimensions);
  int64_t bit = 0;
  for (int d = 0; d < geometry.numDimensions; d++)
    for (int32_t v = 0; v < geometry.chunkSizes[d]; v++, bit++)
      if (bitIsSet(bitmap, bit)) present[d].push_back(v);
  return present;
}

// Checks the sparse entries of [section, section + size); `inCore`, when
// given, tells whether an offset belongs to the dense core of a mixed chunk.
std::string checkSparseSection(const CubeGrid& geometry, const unsigned char* section, int64_t size,
                               const std::function<bool(uint32_t)>& inCore) {
  if (size % geometry.entrySize != 0)
    return format("sparse section of %lld bytes does not hold whole entries of %lld bytes",
                  static_cast<long long>(size), static_cast<long long>(geometry.entrySize));
  int64_t count = size / geometry.entrySize;
  for (int64_t i = 0; i < count; i++) {
    uint32_t key = decodeKey(section + i * geometry.entrySize, geometry.keyWidth);
    if (key >= geometry.cellsPerChunk)
      return format("sparse key %u is not below cellsPerChunk %lld", key,
                    static_cast<long long>(geometry.cellsPerChunk));
    if (i > 0) {
      uint32_t previous = decodeKey(section + (i - 1) * geometry.entrySize, geometry.keyWidth);
      if (key <= previous) return format("sparse key %u does not ascend from the previous key %u", key, previous);
    }
    if (inCore && inCore(key)) return format("sparse key %u names a cell of the dense core", key);
  }
  return "";
}

void yieldSparseSection(const CubeGrid& geometry, const unsigned char* section, int64_t size,
                        const CellHandler& onCell) {
  for (int64_t at = 0; at + geometry.entrySize <= size; at += geometry.entrySize)
    onCell(decodeKey(section + at, geometry.keyWidth), section + at + geometry.keyWidth);
}

// A dense payload must reach the last cell of its chunk that lies inside the
// cube; an edge chunk's payload may stop there.
std::string decodeDense(const CubeGrid& geometry, uint32_t chunkNumber, const unsigned char* payload,
                        size_t payloadSize, const CellHandler& onCell) {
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
                        const CellHandler& onCell) {
  const int64_t size = static_cast<int64_t>(payloadSize);
  int64_t bitmapBytes = (geometry.bitmapBits + 7) / 8;
  if (size < bitmapBytes)
    return format("mixed payload of %lld bytes is shorter than its bitmap of %lld bytes",
                  static_cast<long long>(size), static_cast<long long>(bitmapBytes));
  std::vector<std::vector<int32_t>> present = presentValues(geometry, payload);
  // Up to 128 values in each of 128 dimensions: the count saturates at a
  // bound that no payload (at most 2^31 bytes) reaches.
  constexpr int64_t kHugeCore = int64_t(1) << 36;
  int64_t coreCells = 1;
  for (int d = 0; d < geometry.numDimensions; d++) {
    int64_t count = static_cast<int64_t>(present[d].size());
    if (count > MAX_MIXED_VALUES)
      return format("mixed chunk has %lld values of dimension %d in its dense core, more than %d",
                    static_cast<long long>(count), d, MAX_MIXED_VALUES);
    coreCells = std::min(coreCells * count, kHugeCore);
  }
  int64_t coreBytes = coreCells * geometry.cellSize;
  if (size - bitmapBytes < coreBytes) {
    if (coreCells == kHugeCore)
      return format("mixed payload of %lld bytes is shorter than its dense core of over %lld cells",
                    static_cast<long long>(size), static_cast<long long>(kHugeCore));
    return format("mixed payload of %lld bytes is shorter than its bitmap and dense core of %lld bytes",
                  static_cast<long long>(size), static_cast<long long>(bitmapBytes + coreBytes));
  }

  // A cell is in the core when each of its in-chunk values is present.
  int64_t bit = 0;
  std::vector<int64_t> runStarts(geometry.numDimensions);
  for (int d = 0; d < geometry.numDimensions; d++) {
    runStarts[d] = bit;
    bit += geometry.chunkSizes[d];
  }
  auto inCore = [&](uint32_t offset) {
    for (int d = 0; d < geometry.numDimensions; d++) {
      int64_t position = (offset / geometry.offsetStride[d]) % geometry.chunkSizes[d];
      if (!bitIsSet(payload, runStarts[d] + position)) return false;
    }
    return true;
  };
  const unsigned char* core = payload + bitmapBytes;
  const unsigned char* sparse = core + coreBytes;
  int64_t sparseSize = size - bitmapBytes - coreBytes;
  std::string fault = checkSparseSection(geometry, sparse, sparseSize, inCore);
  if (!fault.empty() || !onCell) return fault;

  // The core runs row-major over the present values, so its cells come in
  // ascending offset, as the sparse keys do: merge the two.
  std::vector<size_t> odometer(geometry.numDimensions, 0);
  auto coreOffset = [&] {
    int64_t offset = 0;
    for (int d = 0; d < geometry.numDimensions; d++) offset += present[d][odometer[d]] * geometry.offsetStride[d];
    return static_cast<uint32_t>(offset);
  };
  int64_t nextCore = 0;
  int64_t nextSparse = 0;
  int64_t sparseCount = sparseSize / geometry.entrySize;
  while (nextCore < coreCells || nextSparse < sparseCount) {
    const unsigned char* entry = sparse + nextSparse * geometry.entrySize;
    bool takeCore = nextCore < coreCells &&
                    (nextSparse == sparseCount || coreOffset() < decodeKey(entry, geometry.keyWidth));
    if (takeCore) {
      onCell(coreOffset(), core + nextCore * geometry.cellSize);
      nextCore++;
      for (int d = geometry.numDimensions - 1; d >= 0; d--) {
        if (++odometer[d] < present[d].size()) break;
        odometer[d] = 0;
      }
    } else {
      onCell(decodeKey(entry, geometry.keyWidth), entry + geometry.keyWidth);
      nextSparse++;
    }
  }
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
                          const unsigned char* payload, size_t payloadSize, const CellHandler& onCell) {
  switch (encoding) {
    case CHUNK_DENSE:
      return decodeDense(geometry, chunkNumber, payload, payloadSize, onCell);
    case CHUNK_MIXED:
      return decodeMixed(geometry, payload, payloadSize, onCell);
    case CHUNK_SPARSE: {
      std::string fault =
          checkSparseSection(geometry, payload, static_cast<int64_t>(payloadSize), nullptr);
      if (fault.empty() && onCell) yieldSparseSection(geometry, payload, static_cast<int64_t>(payloadSize), onCell);
      return fault;
    }
    default:
      return format("encoding %d is not 1 (dense), 2 (mixed) or 3 (sparse)", encoding);
  }
}

int scanCube(const HolapFileHeader& header, PageSource& pages, const ViolationHandler& onViolation,
             HolapScanSummary* summary, const StoredCellHandler& onStoredCell) {
  HolapScanSummary counts{};
  counts.fileSize = pages.fileSize();
  auto countViolation = [&](const ScanViolation& violation) {
    counts.violations++;
    if (onViolation) onViolation(violation);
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
    std::string fault = decodePayload(*geometry, entry.chunkNumber, entry.encoding, entry.payload, entry.payloadSize, onCell);
    if (!fault.empty()) countViolation(ScanViolation{entry.page, entry.pageOffset, fault});
  };
  int status = walkCube(header, pages, onEntry, countViolation);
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

std::string formatViolation(const std::string& file, const ScanViolation& violation) {
  if (violation.page < 0) return file + ": " + violation.rule;
  return file + ": data page " + std::to_string(violation.page) + " offset " +
         std::to_string(violation.pageOffset) + ": " + violation.rule;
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
              HolapScanSummary* summary, const StoredCellHandler& onStoredCell) {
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
  return scanCube(header, pages, onViolation, summary, onStoredCell);
}

}  // namespace holap

int holapScanFile(const HolapFileHeader* header, HolapScanSummary* summary) {
  holap::FilePageSource pages(header->fd);
  return holap::scanCube(*header, pages, nullptr, summary);
}

int holapScanImage(const unsigned char* data, size_t size, HolapScanSummary* summary) {
  return holap::scanImage(data, size, nullptr, summary);
}
