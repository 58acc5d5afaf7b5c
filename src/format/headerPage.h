/* The header page, encoded and decoded side by side: the writer encodes it,
 * the catalog's loader and every reader decode it, with one layout (see
 * holapFormat.h). */
#ifndef HOLAP_HEADER_PAGE_H
#define HOLAP_HEADER_PAGE_H

#include <stdint.h>

#include "format/fileHeader.h"

namespace holap {

/* Page-index entries that the header page holds for a cube of
 * `numDataPages` data pages; the rest lie after the data pages. */
inline int32_t headerPageIndexEntries(int32_t numDataPages) {
  return numDataPages < HEADER_INDEX_ENTRIES ? (numDataPages > 0 ? numDataPages : 0) : HEADER_INDEX_ENTRIES;
}

/* Index pages after the data pages of a cube of `numDataPages` data
 * pages: they hold the page-index entries the header page has no room for. */
inline int64_t indexPageCount(int32_t numDataPages) {
  int64_t rest = static_cast<int64_t>(numDataPages) - headerPageIndexEntries(numDataPages);
  return (rest + INDEX_ENTRIES_PER_PAGE - 1) / INDEX_ENTRIES_PER_PAGE;
}

/* Fills `page` (HOLAP_PAGE_SIZE bytes) with the stored fields of `header`
 * (numDimensions .. numDataPages; unused dimension slots and the reserved
 * words zero) and the first page-index entries from `pageIndex`. */
void encodeHeaderPage(const HolapFileHeader& header, const int32_t* pageIndex, unsigned char* page);

/* Takes the stored fields (bytes 0 to 1035 of `page`) into `header`; fd and
 * pageIndex are left alone. */
void decodeHeaderPage(const unsigned char* page, HolapFileHeader* header);

/* Fills an index page (HOLAP_PAGE_SIZE bytes) with page-index entries
 * first .. first + count - 1 of `pageIndex`, count at most
 * INDEX_ENTRIES_PER_PAGE; the rest of the page is zero. */
void encodeIndexPage(const int32_t* pageIndex, int64_t first, int64_t count, unsigned char* page);

/* Fills index page k (from 0, the first page after the data pages) of a
 * page index of `entries` entries: the entries the header page and the
 * index pages before it have no room for. */
inline void encodeIndexPageNumber(const int32_t* pageIndex, int64_t entries, int64_t k, unsigned char* page) {
  const int64_t first = HEADER_INDEX_ENTRIES + k * INDEX_ENTRIES_PER_PAGE;
  const int64_t count = entries - first < INDEX_ENTRIES_PER_PAGE ? entries - first : INDEX_ENTRIES_PER_PAGE;
  encodeIndexPage(pageIndex, first, count, page);
}

}  // namespace holap

#endif
