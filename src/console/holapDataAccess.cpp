#include "console/holapDataAccess.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "format/chunkDecoder.h"
#include "format/pageIndex.h"
#include "util/faultInjection.h"
#include "util/utils.h"

namespace {

int64_t cellsPerChunk(const HolapFileHeader* header) {
  int64_t cells = 1;
  for (int32_t d = 0; d < header->numDimensions; d++) cells *= header->chunkSizes[d];
  return cells;
}

int32_t sparseEntrySize(const HolapFileHeader* header) {
  return header->cellSize + sparseKeyWidth(cellsPerChunk(header));
}

// Row-major over the full chunk extents, last dimension fastest.
int64_t inChunkOffset(const HolapFileHeader* header, const int32_t* coordinates) {
  int64_t offset = 0;
  int64_t multiplier = 1;
  for (int32_t d = header->numDimensions - 1; d >= 0; d--) {
    offset += (coordinates[d] % header->chunkSizes[d]) * multiplier;
    multiplier *= header->chunkSizes[d];
  }
  return offset;
}

/* ---- Chunk search ---- */

// Where the wanted entry's header lies, when it is stored.
struct EntryLocation {
  bool found = false;
  int32_t page = 0;
  int64_t position = 0;  // data-area position of the entry header
};

const unsigned char* dataArea(const unsigned char* page) { return page + HOLAP_PAGE_HEADER_SIZE; }

void reportCorruptEntry(int32_t page, int64_t position, const std::string& fault) {
  printusrerr(formatMessage("getHOLAPDataChunk: corrupt chunk entry on data page %d at offset %d: %s", page,
                            static_cast<int>(position + HOLAP_PAGE_HEADER_SIZE), fault.c_str())
                  .c_str());
}

// The data pages of a search, read one at a time with getHOLAPDataPage into
// the search's one page buffer. A short read leaves the buffer's earlier
// bytes in place, as the page read does.
class QueryPages : public holap::DataPages {
 public:
  QueryPages(const HolapFileHeader* header, unsigned char* buffer) : header_(header), buffer_(buffer) {}
  int32_t numDataPages() const override { return header_->numDataPages; }
  const unsigned char* page(int32_t p) override {
    if (getHOLAPDataPage(header_, p, buffer_) != STATUS_OK) {
      printusrerr("getHOLAPDataChunk: call to getHOLAPDataPage failed!");
      return nullptr;
    }
    return buffer_;
  }

 private:
  const HolapFileHeader* header_;
  unsigned char* buffer_;
};

// Finds the entry of `wanted` from data page `startPage` on, by the
// decoder's search. Once an entry has been passed the search only moves
// forward, so it reads each data page at most twice.
int locateEntry(QueryPages& pages, int32_t startPage, uint32_t wanted, EntryLocation* location) {
  const int64_t maxReads = 2 * static_cast<int64_t>(pages.numDataPages());
  holap::EntrySearch search = holap::searchEntry(pages, startPage, wanted, maxReads);
  switch (search.outcome) {
    case holap::EntrySearch::kFound:
      *location = {true, search.page, search.position};
      return STATUS_OK;
    case holap::EntrySearch::kNotStored:
      return STATUS_OK;
    case holap::EntrySearch::kNegativePassed:
      reportCorruptEntry(search.page, search.position, "negative payload size");
      return ERR_FAIL;
    case holap::EntrySearch::kEndless:
      printusrerr(formatMessage("getHOLAPDataChunk: chunk search did not end within %lld page reads",
                                static_cast<long long>(maxReads))
                      .c_str());
      return ERR_FAIL;
    default:
      return ERR_FAIL;  // the failed page read is reported
  }
}

// Checks the found entry's header against the file before anything is
// allocated for it.
int checkFoundEntry(const HolapFileHeader* header, const EntryLocation& location, const holap::EntryHeader& entry) {
  switch (holap::checkFoundEntry(entry, location.page, location.position, header->numDataPages, -1)) {
    case holap::EntryFault::kNone:
      return STATUS_OK;
    case holap::EntryFault::kNegativeSize:
      reportCorruptEntry(location.page, location.position, "negative payload size");
      return ERR_FAIL;
    case holap::EntryFault::kUnknownEncoding:
      reportCorruptEntry(location.page, location.position, formatMessage("unknown encoding %d", entry.encoding));
      return ERR_FAIL;
    default:
      reportCorruptEntry(location.page, location.position, "payload runs past the last data page");
      return ERR_FAIL;
  }
}

// Copies the payload that starts right after the entry header, reading the
// following data pages into the page buffer as it continues onto them.
int copyPayload(QueryPages& pages, const EntryLocation& location, const unsigned char* page, unsigned char* payload,
                int64_t payloadSize) {
  int32_t p = location.page;
  int64_t r = location.position + CHUNK_ENTRY_HEADER_SIZE;
  int64_t copied = 0;
  while (copied < payloadSize) {
    int64_t left = HOLAP_DATA_AREA_SIZE - r;
    int64_t wanted = payloadSize - copied;
    if (wanted <= left) {
      memcpy(payload + copied, dataArea(page) + r, static_cast<size_t>(wanted));
      break;
    }
    memcpy(payload + copied, dataArea(page) + r, static_cast<size_t>(left));
    copied += left;
    p++;
    r = 0;
    if (!(page = pages.page(p))) return ERR_FAIL;
  }
  return STATUS_OK;
}

void releaseDecoded(int32_t numDimensions, HOLAPDataChunk* chunk) {
  free(chunk->payload);
  chunk->payload = nullptr;
  chunk->denseBase = nullptr;
  chunk->sparseBase = nullptr;
  if (chunk->valueMaps) {
    for (int32_t d = 0; d < numDimensions; d++) free(chunk->valueMaps[d]);
    free(chunk->valueMaps);
    chunk->valueMaps = nullptr;
  }
  free(chunk->valueCounts);
  chunk->valueCounts = nullptr;
}

// Cells in the dense core, or `limit` + 1 when there are more than `limit`.
int64_t denseCoreCells(const int32_t* valueCounts, int32_t numDimensions, int64_t limit) {
  for (int32_t d = 0; d < numDimensions; d++)
    if (valueCounts[d] == 0) return 0;
  int64_t cells = 1;
  for (int32_t d = 0; d < numDimensions; d++) {
    cells *= valueCounts[d];
    if (cells > limit) return limit + 1;
  }
  return cells;
}

// Builds the value maps and counts of a mixed chunk from its bitmap and
// places the dense core and the sparse section. ERR_FAIL: corrupt, reported.
int decodeMixed(const HolapFileHeader* header, const EntryLocation& location, HOLAPDataChunk* chunk) {
  const int32_t dims = header->numDimensions;
  const int64_t bitmapBytes = mixedBitmapBytes(header->chunkSizes, dims);
  if (bitmapBytes > chunk->size) {
    chunk->valueMaps = nullptr;  // nothing decoded yet: the record owns no maps
    chunk->valueCounts = nullptr;
    reportCorruptEntry(location.page, location.position, "payload shorter than its bitmap and dense core");
    return ERR_FAIL;
  }

  chunk->valueMaps = static_cast<unsigned char**>(holapCalloc(dims, sizeof(unsigned char*)));
  if (!chunk->valueMaps) {
    printsyserr("getHOLAPDataChunk: call to calloc failed");
    return ERR_NOMEM;
  }
  chunk->valueCounts = static_cast<int32_t*>(holapCalloc(dims, sizeof(int32_t)));
  if (!chunk->valueCounts) {
    printsyserr("getHOLAPDataChunk: call to calloc failed");
    return ERR_NOMEM;
  }
  int64_t b = 0;
  for (int32_t d = 0; d < dims; d++) {
    unsigned char* map = static_cast<unsigned char*>(holapCalloc(header->chunkSizes[d], 1));
    if (!map) {
      printsyserr("getHOLAPDataChunk: call to calloc failed");
      return ERR_NOMEM;
    }
    chunk->valueMaps[d] = map;
    for (int32_t v = 0; v < header->chunkSizes[d]; v++, b++) {
      // Addressed through the byte so that bit numbers past int range cannot arise.
      if (!getBit(chunk->payload + b / 8, static_cast<int>(b % 8))) {
        map[v] = VALUE_ABSENT;
        continue;
      }
      if (chunk->valueCounts[d] == MAX_MIXED_VALUES) {
        reportCorruptEntry(location.page, location.position,
                           formatMessage("more than 128 present values in dimension %d", d));
        return ERR_FAIL;
      }
      map[v] = static_cast<unsigned char>(chunk->valueCounts[d]++);
    }
  }

  const int64_t coreCells = denseCoreCells(chunk->valueCounts, dims, chunk->size);
  const int64_t coreBytes = coreCells * header->cellSize;
  if (bitmapBytes + coreBytes > chunk->size) {
    reportCorruptEntry(location.page, location.position, "payload shorter than its bitmap and dense core");
    return ERR_FAIL;
  }
  chunk->denseBase = chunk->payload + bitmapBytes;
  chunk->sparseBase = chunk->denseBase + coreBytes;
  chunk->entrySize = sparseEntrySize(header);
  return STATUS_OK;
}

void fillNotStored(const HolapFileHeader* header, uint32_t chunkNumber, HOLAPDataChunk* chunk) {
  chunk->size = 0;
  chunk->chunkNum = chunkNumber;
  chunk->encoding = CHUNK_SPARSE;
  chunk->payload = nullptr;
  chunk->denseBase = nullptr;
  chunk->sparseBase = nullptr;
  chunk->valueMaps = nullptr;
  chunk->valueCounts = nullptr;
  chunk->entrySize = sparseEntrySize(header);
}

// Copies the found entry's payload into the record and decodes its layout.
int loadFoundChunk(const HolapFileHeader* header, const EntryLocation& location, uint32_t chunkNumber,
                   QueryPages& pages, const unsigned char* page, HOLAPDataChunk* chunk) {
  const holap::EntryHeader entry = holap::entryHeaderAt(page, location.position);
  const int32_t payloadSize = entry.payloadSize;
  const uint8_t encoding = entry.encoding;
  if (checkFoundEntry(header, location, entry) != STATUS_OK) return ERR_FAIL;

  chunk->size = payloadSize;
  chunk->chunkNum = chunkNumber;
  chunk->encoding = encoding;
  chunk->payload = static_cast<unsigned char*>(holapCalloc(static_cast<size_t>(payloadSize), 1));
  if (!chunk->payload) {
    printsyserr("getHOLAPDataChunk: call to calloc failed");
    return ERR_NOMEM;
  }
  if (copyPayload(pages, location, page, chunk->payload, payloadSize) != STATUS_OK) return ERR_FAIL;

  switch (encoding) {
    case CHUNK_DENSE:
      chunk->denseBase = chunk->payload;
      chunk->sparseBase = nullptr;
      chunk->valueMaps = nullptr;
      chunk->valueCounts = nullptr;
      chunk->entrySize = 0;
      return STATUS_OK;
    case CHUNK_SPARSE:
      chunk->denseBase = nullptr;
      chunk->sparseBase = chunk->payload;
      chunk->valueMaps = nullptr;
      chunk->valueCounts = nullptr;
      chunk->entrySize = sparseEntrySize(header);
      return STATUS_OK;
    default: {
      int status = decodeMixed(header, location, chunk);
      if (status == ERR_FAIL) releaseDecoded(header->numDimensions, chunk);
      return status;
    }
  }
}

/* ---- Cell extraction ---- */

void reportCorruptChunk(const HOLAPDataChunk* chunk, const std::string& fault) {
  printusrerr(formatMessage("getCellFromDataChunk: corrupt chunk %u: %s", chunk->chunkNum, fault.c_str()).c_str());
}

// The cell of the sparse entry with `key`, or null when none has it.
// ERR_FAIL: the entry size cannot hold a key and a cell (reported).
int findSparseCell(const HolapFileHeader* header, const HOLAPDataChunk* chunk, int32_t key,
                   const unsigned char** cell) {
  *cell = nullptr;
  const int64_t entrySize = chunk->entrySize;
  const int64_t keyWidth = entrySize - header->cellSize;
  if (keyWidth < 0 || keyWidth > 4) {
    reportCorruptChunk(chunk, formatMessage("sparse entries of %d bytes do not fit cells of %d bytes", chunk->entrySize,
                                            header->cellSize));
    return ERR_FAIL;
  }
  if (!chunk->sparseBase || entrySize <= 0) return STATUS_OK;
  const int64_t begin = chunk->sparseBase - chunk->payload;
  const holap::PayloadBytes payload = holap::PayloadBytes::copied(chunk->payload, chunk->size);
  int64_t at =
      holap::findSparseEntry(payload, begin, chunk->size, chunk->entrySize, static_cast<int32_t>(keyWidth), key);
  if (at >= 0) *cell = chunk->payload + at + keyWidth;
  return STATUS_OK;
}

// The dense cell at `index` (cells from denseBase), checked against the payload.
int denseCell(const HolapFileHeader* header, const HOLAPDataChunk* chunk, int64_t index, const unsigned char** cell) {
  const int64_t start = (chunk->denseBase - chunk->payload) + index * header->cellSize;
  if (start + header->cellSize > chunk->size) {
    if (chunk->encoding == CHUNK_DENSE) {
      reportCorruptChunk(chunk, formatMessage("dense payload of %d bytes does not reach cell offset %d", chunk->size,
                                              static_cast<int>(index)));
    } else {
      reportCorruptChunk(chunk, formatMessage("dense core cell %d lies beyond the payload of %d bytes",
                                              static_cast<int>(index), chunk->size));
    }
    return ERR_FAIL;
  }
  *cell = chunk->payload + start;
  return STATUS_OK;
}

// Where a cell of a mixed chunk lies: in the dense core when each of its
// values is present there, otherwise among the sparse entries under its
// in-chunk offset.
int locateMixedCell(const HolapFileHeader* header, const HOLAPDataChunk* chunk, const int32_t* coordinates,
                    int64_t offset, const unsigned char** cell) {
  for (int32_t d = 0; d < header->numDimensions; d++)
    if (chunk->valueMaps[d][coordinates[d] % header->chunkSizes[d]] == VALUE_ABSENT)
      return findSparseCell(header, chunk, static_cast<int32_t>(offset), cell);
  // The multiplier saturates past the payload: any index it would then give
  // lies beyond the payload as well, and denseCell refuses it.
  const int64_t saturated = static_cast<int64_t>(chunk->size) + 1;
  int64_t index = 0;
  int64_t multiplier = 1;
  for (int32_t d = header->numDimensions - 1; d >= 0; d--) {
    const int32_t value = coordinates[d] % header->chunkSizes[d];
    const int8_t position = static_cast<int8_t>(chunk->valueMaps[d][value]);
    if (position < 0) {
      reportCorruptChunk(chunk, formatMessage("value map of dimension %d has no position for value %d", d, value));
      return ERR_FAIL;
    }
    index += position * multiplier;
    multiplier *= chunk->valueCounts[d];
    if (multiplier > saturated) multiplier = saturated;
  }
  return denseCell(header, chunk, index, cell);
}

// Where the cell lies in the chunk, or null when it is not stored.
int locateCell(const HolapFileHeader* header, const HOLAPDataChunk* chunk, const int32_t* coordinates,
               const unsigned char** cell) {
  const int64_t offset = inChunkOffset(header, coordinates);
  switch (chunk->encoding) {
    case CHUNK_DENSE:
      return denseCell(header, chunk, offset, cell);
    case CHUNK_SPARSE:
      return findSparseCell(header, chunk, static_cast<int32_t>(offset), cell);
    case CHUNK_MIXED:
      return locateMixedCell(header, chunk, coordinates, offset, cell);
    default:
      reportCorruptChunk(chunk, formatMessage("unknown encoding %d", chunk->encoding));
      return ERR_FAIL;
  }
}

}  // namespace

/* ---- Cell addressing ---- */

int isDimValueValid_HOLAP(const HolapFileHeader* header, const int32_t* coordinates) {
  for (int32_t d = 0; d < header->numDimensions; d++)
    if (coordinates[d] < 0 || coordinates[d] >= header->dimensionSizes[d]) return ERR_FAIL;
  return STATUS_OK;
}

int32_t findChunkNumber(const HolapFileHeader* header, const int32_t* coordinates) {
  // Computed wide: a valid header keeps every value within 32 bits.
  int64_t chunkNumber = 0;
  int64_t multiplier = 1;
  for (int32_t d = header->numDimensions - 1; d >= 0; d--) {
    const int32_t extent = header->chunkSizes[d];
    chunkNumber += (coordinates[d] / extent) * multiplier;
    int64_t chunksAlong = header->dimensionSizes[d] / extent + (header->dimensionSizes[d] % extent != 0);
    multiplier *= chunksAlong;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(chunkNumber));
}

int32_t findPageNumber(const HolapFileHeader* header, uint32_t chunkNumber) {
  return holap::pageIndexStart(header->pageIndex, header->numDataPages, chunkNumber);
}

/* ---- Chunk retrieval ---- */

int getHOLAPDataPage(const HolapFileHeader* header, int32_t pageNumber, unsigned char* buffer) {
  printdebug("getHOLAPDataPage: Begin...", 3);
  int64_t page = pageNumber;
  if (page >= header->numDataPages) page = static_cast<int64_t>(header->numDataPages) - 1;
  const off_t offset = static_cast<off_t>(holap::dataPageOffset(page));
  if (holapLseek(header->fd, offset, SEEK_SET) < 0) {
    printsyserr("getHOLAPDataPage: call to lseek failed");
    return ERR_SEEK;
  }
  if (holapRead(header->fd, buffer, HOLAP_PAGE_SIZE) < 0) {
    printsyserr("getHOLAPDataPage: call to read failed");
    return ERR_READ;
  }
  printdebug("getHOLAPDataPage: End...", 3);
  return STATUS_OK;
}

int getHOLAPDataChunk(const HolapFileHeader* header, int32_t pageNumber, uint32_t chunkNumber, HOLAPDataChunk* chunk) {
  printdebug("getHOLAPDataChunk: Begin...", 3);
  EntryLocation location;
  // One page buffer for the whole search; it holds zeros before the first read.
  unsigned char page[HOLAP_PAGE_SIZE] = {0};
  QueryPages pages(header, page);
  // A cube without data pages stores nothing; there is no page to read.
  if (header->numDataPages > 0) {
    if (locateEntry(pages, pageNumber, chunkNumber, &location) != STATUS_OK) return ERR_FAIL;
  }
  if (!location.found) {
    fillNotStored(header, chunkNumber, chunk);
  } else {
    int status = loadFoundChunk(header, location, chunkNumber, pages, page, chunk);
    if (status != STATUS_OK) return status;
  }
  printdebug("getHOLAPDataChunk: End...", 3);
  return STATUS_OK;
}

int freeHOLAPDataChunk(const HolapFileHeader* header, HOLAPDataChunk* chunk) {
  printdebug("freeHOLAPDataChunk: Begin...", 3);
  // Freed pointers are cleared as well, so a second release is harmless.
  releaseDecoded(header->numDimensions, chunk);
  printdebug("freeHOLAPDataChunk: End...", 3);
  return STATUS_OK;
}

/* ---- Cell extraction and value query ---- */

int getCellFromDataChunk(const HolapFileHeader* header, const HOLAPDataChunk* chunk, const int32_t* coordinates,
                         void* cellOut) {
  printdebug("getCellFromDataChunk: Begin...\n", 3);
  const unsigned char* cell = nullptr;
  if (chunk->size > 0 && locateCell(header, chunk, coordinates, &cell) != STATUS_OK) return ERR_FAIL;
  if (cell) {
    memcpy(cellOut, cell, static_cast<size_t>(header->cellSize));
  } else {
    memset(cellOut, 0, static_cast<size_t>(header->cellSize));
  }
  printdebug("getCellFromDataChunk: End...\n", 3);
  return STATUS_OK;
}

int getHOLAPValue(const HolapFileHeader* header, const int32_t* coordinates, void* cellOut) {
  printdebug("getHOLAPValue: Begin...", 3);
  if (isDimValueValid_HOLAP(header, coordinates) != STATUS_OK) {
    printusrerr("getCellFromDataChunk: input dimension values are not valid!");
    return ERR_DIM_RANGE;
  }
  const uint32_t chunkNumber = static_cast<uint32_t>(findChunkNumber(header, coordinates));
  const int32_t pageNumber = findPageNumber(header, chunkNumber);

  HOLAPDataChunk chunk;
  memset(&chunk, 0, sizeof chunk);
  if (getHOLAPDataChunk(header, pageNumber, chunkNumber, &chunk) != STATUS_OK) {
    printusrerr("getHOLAPValue: call to getHOLAPDataChunk failed!");
    freeHOLAPDataChunk(header, &chunk);
    return ERR_FAIL;
  }
  if (getCellFromDataChunk(header, &chunk, coordinates, cellOut) != STATUS_OK) {
    printusrerr("getHOLAPValue: call to getCellFromDataChunk failed!");
    freeHOLAPDataChunk(header, &chunk);
    return ERR_FAIL;
  }
  if (freeHOLAPDataChunk(header, &chunk) != STATUS_OK) {
    printusrerr("getHOLAPValue: call to freeHolapDataChunk failed!");
    return ERR_FAIL;
  }
  printdebug("getHOLAPValue: End...", 3);
  return STATUS_OK;
}
