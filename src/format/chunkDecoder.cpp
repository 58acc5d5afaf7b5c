/*
 * Finds a chunk's entry in the data pages, checks it, and locates cells inside its payload. The
 * search takes pages from a DataPages source and yields page, position and header; checkFoundEntry
 * has to follow, because the search does not vet the size or encoding of the entry it finds. For a
 * mixed payload, parseMixed then fills the ChunkLayout with the bitmap, value counts and section
 * bases on which mixedCellPosition relies. Faults come back as enum values, which two functions
 * turn into messages. Between calls, the code here keeps state only in the partial-page buffer of
 * MemoryPages.
 */
#include "format/chunkDecoder.h"

#include <string.h>

#include <algorithm>

#include "format/entryStarts.h"

namespace holap {

/* ---- Page sources ---- */

const unsigned char* MemoryPages::page(int32_t p) {
  int64_t start = dataPageOffset(p);
  if (start + HOLAP_PAGE_SIZE <= length_) return image_ + start;
  // Clamped at 0 because a page may start past the image's end. With 4096-byte pages and a length
  // of 10000, page 1 starts at 8192, so 1808 bytes are copied and 2288 zeroed. A later partial
  // page overwrites the same buffer.
  int64_t present = std::max<int64_t>(0, length_ - start);
  if (present > 0) memcpy(partial_, image_ + start, static_cast<size_t>(present));
  memset(partial_ + present, 0, static_cast<size_t>(HOLAP_PAGE_SIZE - present));
  return partial_;
}

/* ---- The chunk search ---- */

namespace {

EntrySearch outcome(EntrySearch::Outcome kind, int32_t page = 0, int64_t position = 0,
                    const EntryHeader& header = EntryHeader()) {
  EntrySearch search;
  search.outcome = kind;
  search.page = page;
  search.position = position;
  search.header = header;
  return search;
}

}  // namespace

EntrySearch searchEntry(DataPages& pages, int32_t startPage, uint32_t wanted, int64_t maxReads,
                        const EntryStarts* starts) {
  const int32_t numPages = pages.numDataPages();
  if (numPages <= 0) return outcome(EntrySearch::kNotStored);
  int32_t p = startPage < 0 ? 0 : (startPage >= numPages ? numPages - 1 : startPage);
  // No chunk number exceeds UINT32_MAX, so the test `lastPassed < wanted` stays false until a
  // lower entry is stored here.
  uint32_t lastPassed = UINT32_MAX;  // below `wanted` exactly when an entry was passed
  bool movingBack = false;
  int32_t emptyRunStart = -1;  // first of the entry-less pages just walked over forward

  for (int64_t reads = 1;; reads++) {
    if (reads > maxReads) return outcome(EntrySearch::kEndless);
    if (starts) {  // the pages without entry start that the walk would read one by one
      int32_t next = movingBack ? starts->previousStart(p) : starts->nextStart(p);
      if (next < 0) return outcome(EntrySearch::kNotStored);
      // A forward jump skips pages just as reading them would, so the run's first page is kept for
      // a later turn backwards.
      if (!movingBack && next != p && emptyRunStart < 0) emptyRunStart = p;
      p = next;
    }
    const unsigned char* page = pages.page(p);
    if (!page) return outcome(EntrySearch::kReadFailed, p);

    int step = +1;
    EntryChain chain(page);
    if (chain.done()) {
      if (movingBack) {
        step = -1;
      } else if (emptyRunStart < 0) {
        emptyRunStart = p;
      }
    } else {
      for (; !chain.done();) {
        EntryHeader entry = chain.header();
        // Example: wanted 5, start page 1, chunk 3 on page 0, pages 1 and 2 without entries, chunk
        // 9 on page 3. The first sight of 9 turns the walk back to page 0; there 3 is passed, and
        // the second sight of 9 ends the search here.
        if (entry.chunkNum > wanted && lastPassed < wanted) return outcome(EntrySearch::kNotStored);
        if (entry.chunkNum > wanted) {
          step = -1;
          break;
        }
        if (entry.chunkNum == wanted) return outcome(EntrySearch::kFound, p, chain.position(), entry);
        // A negative size could move the chain backwards and repeat entries, so the walk stops
        // before advance. The match is tested first, so a wanted entry with a negative size is
        // still kFound and is left to checkFoundEntry.
        if (entry.payloadSize < 0) return outcome(EntrySearch::kNegativePassed, p, chain.position(), entry);
        lastPassed = entry.chunkNum;
        chain.advance(entry.payloadSize);
      }
      // The entry-less pages walked over on the way here need no second look.
      if (step < 0 && !movingBack && emptyRunStart >= 0) p = emptyRunStart;
      movingBack = step < 0;
      emptyRunStart = -1;
    }
    if (step < 0 && p == 0) return outcome(EntrySearch::kNotStored);
    if (step > 0 && p >= numPages - 1) return outcome(EntrySearch::kNotStored);
    p += step;
  }
}

/* ---- Found-entry checks ---- */

EntryFault checkFoundEntry(const EntryHeader& header, int32_t page, int64_t position, int32_t numDataPages,
                           int64_t fileLength) {
  if (header.payloadSize < 0) return EntryFault::kNegativeSize;
  // Not negative for a position up to kLastHeaderPosition. At position 4000 the 9-byte header
  // leaves 4088 - 4009 = 79 bytes; with one more page the payload may hold 79 + 4088 = 4167.
  int64_t roomOnPage = HOLAP_DATA_AREA_SIZE - (position + CHUNK_ENTRY_HEADER_SIZE);
  int64_t pagesAfter = static_cast<int64_t>(numDataPages) - 1 - page;
  if (header.payloadSize > roomOnPage + pagesAfter * HOLAP_DATA_AREA_SIZE) return EntryFault::kPastLastPage;
  // A negative fileLength skips this check, and an empty payload has no last byte to locate.
  if (fileLength >= 0 && header.payloadSize > 0) {
    int64_t lastByte = areaFileOffset(payloadAreaStart(page, position) + header.payloadSize - 1);
    if (lastByte >= fileLength) return EntryFault::kPastEndOfFile;
  }
  if (header.encoding != CHUNK_DENSE && header.encoding != CHUNK_MIXED && header.encoding != CHUNK_SPARSE)
    return EntryFault::kUnknownEncoding;
  return EntryFault::kNone;
}

const char* entryFaultText(EntryFault fault) {
  switch (fault) {
    case EntryFault::kNone:
      return nullptr;
    case EntryFault::kNegativeSize:
      return "the entry's payloadSize is negative";
    case EntryFault::kPastLastPage:
      return "the payload runs past the last data page";
    case EntryFault::kPastEndOfFile:
      return "the payload runs past the end of the file";
    case EntryFault::kUnknownEncoding:
      return "the entry's encoding is not 1, 2 or 3";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "the entry is unreadable";
}

// `walking` changes the text of kDenseShort alone.
const char* layoutFaultText(LayoutFault fault, bool walking) {
  switch (fault) {
    case LayoutFault::kNone:
      return nullptr;
    case LayoutFault::kUnknownEncoding:
      return "the entry's encoding is not 1, 2 or 3";
    case LayoutFault::kShorterThanBitmap:
      return "the mixed payload is shorter than its bitmap";
    case LayoutFault::kTooManyValues:
      return "the mixed chunk has more than 128 present values in one dimension";
    case LayoutFault::kShorterThanCore:
      return "the mixed payload is shorter than its bitmap and dense core";
    case LayoutFault::kDenseShort:
      return walking ? "the dense payload does not reach every cell of the chunk"
                     : "the dense payload does not reach the cell";
    case LayoutFault::kKeysNotAscending:
      return "the sparse keys do not ascend";
    case LayoutFault::kKeyBeyondChunk:
      return "a sparse key lies beyond the chunk's cells";
  }
  return "the payload is unreadable";
}

/* ---- Payload bytes ---- */

void PayloadBytes::copy(int64_t offset, int64_t length, unsigned char* out) const {
  while (length > 0) {
    int64_t size;
    const unsigned char* bytes = piece(offset, length, &size);
    // A copied payload's last piece is cut at its end, so the next round gets size 0 and zeros
    // fill the rest of `out`.
    if (size <= 0) {  // past a copied payload's end
      memset(out, 0, static_cast<size_t>(length));
      return;
    }
    if (bytes) {
      memcpy(out, bytes, static_cast<size_t>(size));
    } else {  // the part inside the image, then zeros
      // A null piece still has a positive size, and its first bytes may lie inside the image.
      // `inside` is clamped at 0 for a piece that starts beyond the end.
      int64_t fileOffset = areaFileOffset(areaStart_ + offset);
      int64_t inside = std::max<int64_t>(0, std::min(size, length_ - fileOffset));
      if (inside > 0) memcpy(out, image_ + fileOffset, static_cast<size_t>(inside));
      memset(out + inside, 0, static_cast<size_t>(size - inside));
    }
    out += size;
    offset += size;
    length -= size;
  }
}

unsigned char PayloadBytes::byte(int64_t offset) const {
  if (const unsigned char* bytes = contiguous(offset, 1)) return *bytes;
  unsigned char value;
  copy(offset, 1, &value);
  return value;
}

uint32_t PayloadBytes::key(int64_t offset, int width) const {
  if (const unsigned char* bytes = contiguous(offset, width)) return decodeKey(bytes, width);
  // Room for the widest key, 4 bytes. This path gathers a key split across two data areas, whose
  // bytes are separated by a page header in the file.
  unsigned char bytes[4];
  copy(offset, width, bytes);
  return decodeKey(bytes, width);
}

/* ---- Payload layouts ---- */

namespace {

unsigned char bitmapByte(const PayloadBytes& payload, const unsigned char* bitmap, int64_t index) {
  return bitmap ? bitmap[index] : payload.byte(index);
}

// Bits [from, to) of the bitmap, counted; the count stops once past `cap`.
int64_t countBits(const PayloadBytes& payload, const unsigned char* bitmap, int64_t from, int64_t to, int64_t cap) {
  int64_t count = 0;
  int64_t bit = from;
  // Single bits up to a byte boundary, at most 7, so the cap need not be tested yet. For bits 3 to
  // 79 of a contiguous bitmap, this takes 3 to 7, the word loop 8 to 71 and the byte loop 72 to
  // 79.
  for (; bit < to && (bit & 7) != 0; bit++) count += (bitmapByte(payload, bitmap, bit >> 3) >> (bit & 7)) & 1;
  if (bitmap) {
    for (; bit + 64 <= to && count <= cap; bit += 64) {
      uint64_t word;
      // memcpy because the bitmap may be unaligned; byte order does not affect the number of set
      // bits.
      memcpy(&word, bitmap + (bit >> 3), 8);
      count += __builtin_popcountll(word);
    }
  }
  for (; bit + 8 <= to && count <= cap; bit += 8) count += __builtin_popcount(bitmapByte(payload, bitmap, bit >> 3));
  for (; bit < to && count <= cap; bit++) count += (bitmapByte(payload, bitmap, bit >> 3) >> (bit & 7)) & 1;
  return count;
}

LayoutFault parseMixed(const CubeGrid& grid, const PayloadBytes& payload, ChunkLayout* layout) {
  // Must precede the counting, which would otherwise read bits beyond the payload.
  if (grid.bitmapBytes > layout->size) return LayoutFault::kShorterThanBitmap;
  layout->bitmap = payload.contiguous(0, grid.bitmapBytes);
  int64_t coreCells = 1;
  for (int d = 0; d < grid.numDimensions; d++) {
    int64_t start = grid.bitmapRunStart[d];
    // The count may overshoot the cap by part of a word, which is enough to refuse the chunk; a
    // count within the cap is exact.
    int64_t present = countBits(payload, layout->bitmap, start, start + grid.chunkSizes[d], MAX_MIXED_VALUES);
    if (present > MAX_MIXED_VALUES) {
      layout->faultDimension = d;
      return LayoutFault::kTooManyValues;
    }
    layout->valueCounts[d] = static_cast<int32_t>(present);
    coreCells *= present;  // at most cellsPerChunk
  }
  layout->coreCells = coreCells;
  layout->denseBase = grid.bitmapBytes;
  // With a 2-byte bitmap, 3 and 4 present values and 8-byte cells, the core has 12 cells and the
  // sparse entries begin at 2 + 96 = 98. A dimension with no present value makes the core empty.
  layout->sparseBase = grid.bitmapBytes + coreCells * grid.cellSize;
  if (layout->sparseBase > layout->size) return LayoutFault::kShorterThanCore;
  return LayoutFault::kNone;
}

}  // namespace

LayoutFault parseMixedLayout(const CubeGrid& grid, const PayloadBytes& payload, ChunkLayout* layout) {
  layout->fault = parseMixed(grid, payload, layout);
  return layout->fault;
}

/* ---- Cell lookup ---- */

int64_t mixedCellPosition(const CubeGrid& grid, const ChunkLayout& layout, const PayloadBytes& payload,
                          int64_t offset) {
  int64_t coreIndex = 0;
  for (int d = 0; d < grid.numDimensions; d++) {
    int64_t value = offset / grid.offsetStride[d] % grid.chunkSizes[d];
    // One absent value puts the cell outside the core, so it can only be a sparse entry, searched
    // by its full in-chunk offset; -1 means not stored.
    if (!valuePresent(grid, layout, payload, d, value))
      return sparseCellPosition(grid, payload, layout.sparseBase, layout.size, offset);
    int64_t start = grid.bitmapRunStart[d];
    // The present values before this one give its rank, and the ranks combine with the last
    // dimension running fastest. With counts 3 and 4 and ranks 2 and 1, the index is 2 * 4 + 1 =
    // 9. The rank must be exact, hence no effective cap.
    coreIndex = coreIndex * layout.valueCounts[d] + countBits(payload, layout.bitmap, start, start + value, INT64_MAX);
  }
  return layout.denseBase + coreIndex * grid.cellSize;
}

}  // namespace holap
