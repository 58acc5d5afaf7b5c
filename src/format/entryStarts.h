/* The map of the data pages on which entries begin, built once by one pass
 * over the pages (page header and entry headers only, no payload), and the
 * lookups and the walk in chunk order that it makes cheap.
 *
 * The pass also tells whether the file is orderly:
 *   - no entry of any page's chain has a negative payloadSize, and
 *   - the first entry of every page is above every entry before it in the
 *     file, counting every number at or past the chunk count as the chunk
 *     count itself (such entries may close the file in any number).
 * In an orderly file the chunk search reaches the same entry from every start
 * page at or before the last page on which an entry begins (from a later one
 * it walks off the data pages: not stored), so a lookup scans one page: the
 * last one whose first entry is not above the wanted chunk. An entry that does not begin its page and is not
 * above every entry before it (zero padding after the last entry, for one)
 * is never found by any search: it is passed by every search that reaches it.
 * Files that are not orderly are searched as the value query searches them,
 * runs of pages without entry start jumped over. */
#ifndef HOLAP_ENTRY_STARTS_H
#define HOLAP_ENTRY_STARTS_H

#include <stdint.h>

#include <vector>

#include "format/chunkDecoder.h"

namespace holap {

/* One stored chunk's entry, as a lookup of its number finds it. */
struct StoredEntry {
  int32_t page = 0;
  int64_t position = 0;  // data-area position of the entry header
  EntryHeader header;
};

class EntryStarts {
 public:
  /* Reads every data page of `pages` once. STATUS_OK, or ERR_FAIL after a
   * failed page read (reported by the source). */
  int build(DataPages& pages, uint32_t totalChunks);

  bool orderly() const { return disorder_.page < 0; }
  /* Where the first break of order lies (page -1 when orderly). */
  struct Place {
    int32_t page = -1;
    int64_t position = -1;
  };
  Place disorder() const { return disorder_; }

  /* Pages on which an entry begins, ascending. */
  int64_t count() const { return static_cast<int64_t>(pages_.size()); }
  int32_t pageAt(int64_t i) const { return pages_[i]; }
  /* The first entry-start page at or after `page`, or -1. */
  int32_t nextStart(int32_t page) const;
  /* The last entry-start page, or -1 when no entry begins anywhere: every
   * page after it has nextStart -1. */
  int32_t lastStart() const { return pages_.empty() ? -1 : pages_.back(); }
  /* The last entry-start page at or before `page`, or -1. */
  int32_t previousStart(int32_t page) const;
  /* Orderly files: the page to scan for chunk `chunk`, the last whose first
   * entry is not above it, or -1 when every first entry is. */
  int32_t pageFor(uint32_t chunk) const;
  /* Index into the map of pageFor(chunk), or -1. */
  int64_t indexFor(uint32_t chunk) const;
  uint32_t totalChunks() const { return totalChunks_; }
  /* Files that are not orderly: every chunk number below the chunk count
   * that an entry header on a page's chain holds, ascending, without
   * repeats. A lookup can find no chunk outside this list. Null when the
   * file is orderly, or when a chain runs backwards (a negative payload
   * size), where a search may read headers off the chains. */
  const std::vector<uint32_t>* chainNumbers() const { return chainNumbersKnown_ ? &chainNumbers_ : nullptr; }
  /* Page reads of the pass (for the cost bounds of the tests). */
  int64_t pagesRead() const { return pagesRead_; }

 private:
  uint32_t totalChunks_ = 0;
  std::vector<int32_t> pages_;
  std::vector<uint32_t> firstChunks_;  // clamped to the chunk count
  Place disorder_;
  int64_t pagesRead_ = 0;
  std::vector<uint32_t> chainNumbers_;
  bool chainNumbersKnown_ = false;
  void collectChainNumbers(DataPages& pages);
};

/* The lookup of chunk `chunk` through the map, from `startPage` (the page
 * that pageIndexStart gives): on an orderly file a scan of one page,
 * otherwise searchEntry with the map's jumps. */
EntrySearch lookupEntry(DataPages& pages, const EntryStarts& starts, int32_t startPage, uint32_t chunk);

/* The stored entries whose chunk numbers lie in first..last, in chunk order,
 * of an orderly file: exactly the entries that lookups of those numbers
 * find, when their start page is at or before the last entry-start page
 * (the caller checks that, for it knows the page index). Costs the pages from the one that holds `first` to the one
 * past `last`, plus their entry headers; seek() jumps ahead through the map. */
class StoredEntryCursor {
 public:
  /* `pages` and `starts` must outlive the cursor; `starts` must be orderly. */
  StoredEntryCursor(DataPages& pages, const EntryStarts& starts, uint32_t first, uint32_t last);
  /* The next entry, or false at the end of the range or after a failed read
   * (failed() then says so). */
  bool next(StoredEntry* entry);
  /* Moves on to the entries from `chunk` on (never backwards). */
  void seek(uint32_t chunk);
  bool failed() const { return failed_; }

 private:
  bool loadPage(int64_t startIndex);
  DataPages& pages_;
  const EntryStarts& starts_;
  uint32_t last_;
  uint32_t floor_;           // entries below it are not wanted
  int64_t startIndex_ = -1;  // into the map; -1 when done
  EntryChain chain_;         // the entries of the page being walked
  int64_t greatest_ = -1;    // greatest number passed, clamped
  bool failed_ = false;
};

}  // namespace holap

#endif
