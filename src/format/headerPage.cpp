/*
 * Converts a cube's header and page index between memory and page bytes, one 32-bit field at a
 * time at fixed offsets, so the struct's own layout never reaches the file.
 */
#include "format/headerPage.h"

#include <string.h>

namespace holap {

void encodeHeaderPage(const HolapFileHeader& header, const int32_t* pageIndex, unsigned char* page) {
  // Clearing comes first because the writes below skip unused slots, which would otherwise keep
  // the buffer's old bytes.
  memset(page, 0, HOLAP_PAGE_SIZE);
  encodeFixed32(page + HEADER_NUM_DIMENSIONS_OFFSET, static_cast<uint32_t>(header.numDimensions));
  for (int d = 0; d < header.numDimensions && d < MAX_DIMENSIONS; d++) {
    encodeFixed32(page + HEADER_DIMENSION_SIZES_OFFSET + 4 * d, static_cast<uint32_t>(header.dimensionSizes[d]));
    encodeFixed32(page + HEADER_CHUNK_SIZES_OFFSET + 4 * d, static_cast<uint32_t>(header.chunkSizes[d]));
  }
  encodeFixed32(page + HEADER_CELL_SIZE_OFFSET, static_cast<uint32_t>(header.cellSize));
  encodeFixed32(page + HEADER_NUM_DATA_PAGES_OFFSET, static_cast<uint32_t>(header.numDataPages));
  int32_t entries = headerPageIndexEntries(header.numDataPages);
  for (int32_t e = 0; e < entries; e++)
    encodeFixed32(page + HEADER_INDEX_OFFSET + 4 * e, static_cast<uint32_t>(pageIndex[e]));
}

void decodeHeaderPage(const unsigned char* page, HolapFileHeader* header) {
  header->numDimensions = decodeInt32(page + HEADER_NUM_DIMENSIONS_OFFSET);
  // Reads every slot whatever numDimensions says, so a damaged count cannot carry the loop past
  // the arrays; the values are passed on unchecked.
  for (int d = 0; d < MAX_DIMENSIONS; d++) {
    header->dimensionSizes[d] = decodeInt32(page + HEADER_DIMENSION_SIZES_OFFSET + 4 * d);
    header->chunkSizes[d] = decodeInt32(page + HEADER_CHUNK_SIZES_OFFSET + 4 * d);
  }
  header->cellSize = decodeInt32(page + HEADER_CELL_SIZE_OFFSET);
  header->numDataPages = decodeInt32(page + HEADER_NUM_DATA_PAGES_OFFSET);
}

void encodeIndexPage(const int32_t* pageIndex, int64_t first, int64_t count, unsigned char* page) {
  memset(page, 0, HOLAP_PAGE_SIZE);
  // Slots count from the page's start, entries from `first`: entry first + 3 lands at byte 12. A
  // count of zero or less leaves the page all zero.
  for (int64_t e = 0; e < count && e < INDEX_ENTRIES_PER_PAGE; e++)
    encodeFixed32(page + 4 * e, static_cast<uint32_t>(pageIndex[first + e]));
}

}  // namespace holap
