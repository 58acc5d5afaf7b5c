#include "holapScanSearch.h"

#include <algorithm>

namespace holap {

namespace {

// The page of `map.pages` that is data page p, or null when no entry begins on it.
const SearchPage* pageAt(const SearchMap& map, int32_t p) {
  auto at = std::lower_bound(map.pages.begin(), map.pages.end(), p,
                             [](const SearchPage& page, int32_t number) { return page.page < number; });
  return at != map.pages.end() && at->page == p ? &*at : nullptr;
}

// The nearest data page with entries after p, or before p; -1 when none.
int32_t nextPageWithEntries(const SearchMap& map, int32_t p) {
  auto at = std::upper_bound(map.pages.begin(), map.pages.end(), p,
                             [](int32_t number, const SearchPage& page) { return number < page.page; });
  return at == map.pages.end() ? -1 : at->page;
}

int32_t previousPageWithEntries(const SearchMap& map, int32_t p) {
  auto at = std::lower_bound(map.pages.begin(), map.pages.end(), p,
                             [](const SearchPage& page, int32_t number) { return page.page < number; });
  return at == map.pages.begin() ? -1 : std::prev(at)->page;
}

}  // namespace

int32_t entryPage(const SearchMap& map, uint32_t chunk) {
  auto at = std::lower_bound(map.entries.begin(), map.entries.end(), chunk,
                             [](const SearchEntry& entry, uint32_t number) { return entry.chunk < number; });
  return at != map.entries.end() && at->chunk == chunk ? at->page : -1;
}

// Step for step the search of getHOLAPValue: forward past entries below the
// wanted number, back a page when the first entry met is above it, and not
// stored at the first entry above it once a lower one was passed. A run of
// pages on which no entry begins is crossed in one step, its reads counted.
SearchOutcome followSearch(const SearchMap& map, int32_t startPage, uint32_t wanted) {
  const int32_t numPages = map.numDataPages;
  const SearchOutcome notStored{SearchEnd::kNotStored, -1};
  if (numPages <= 0) return notStored;
  const int64_t maxReads = 2 * static_cast<int64_t>(numPages);
  int32_t p = std::clamp(startPage, 0, numPages - 1);
  uint32_t lastPassed = UINT32_MAX;  // below `wanted` exactly when an entry was passed
  bool movingBack = false;
  int32_t emptyRunStart = -1;
  int64_t reads = 0;

  for (;;) {
    const SearchPage* page = pageAt(map, p);
    if (!page) {
      // Reads every page of the run up to the next page with entries in the
      // direction of travel, or up to the end of the data pages.
      int32_t next = movingBack ? previousPageWithEntries(map, p) : nextPageWithEntries(map, p);
      if (!movingBack && emptyRunStart < 0) emptyRunStart = p;
      int64_t run = next < 0 ? (movingBack ? p + 1 : numPages - p) : (movingBack ? p - next : next - p);
      reads += run;
      if (reads > maxReads) return {SearchEnd::kTooLong, -1};
      if (next < 0) return notStored;
      p = next;
      continue;
    }
    if (++reads > maxReads) return {SearchEnd::kTooLong, -1};

    int step = +1;
    if (page->first > wanted && lastPassed < wanted) return notStored;
    if (page->first > wanted) {
      step = -1;
    } else if (page->last >= wanted) {
      // The chain reaches the wanted number: its entry, or one above it.
      if (entryPage(map, wanted) == p) return {SearchEnd::kFound, p};
      return notStored;
    } else {
      lastPassed = page->last;
      if (page->padded) {
        if (page->padBase > wanted) return notStored;
        if (page->padBase == wanted) return {SearchEnd::kPadding, p};
        lastPassed = page->padBase;
      }
    }
    if (step < 0 && !movingBack && emptyRunStart >= 0) p = emptyRunStart;
    movingBack = step < 0;
    emptyRunStart = -1;
    if (step < 0 && p == 0) return notStored;
    if (step > 0 && p >= numPages - 1) return notStored;
    p += step;
  }
}

}  // namespace holap
