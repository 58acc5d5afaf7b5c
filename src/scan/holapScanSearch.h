/* The value query's chunk search, followed over what a scan learnt about
 * the data pages instead of over the pages themselves.
 *
 * A file can hold every entry soundly and still give a wrong answer: a page
 * index may start the search where it never reaches a stored chunk, and the
 * zeros after a page's last entry read as entries of the page's
 * baseChunkNum, which a query for that chunk takes for its own. Whether
 * either happens depends only on where the search starts (the page index)
 * and on the first and last entry of each page, so the scan keeps those and
 * asks, for each chunk that could go wrong, where the search would end. */
#ifndef HOLAP_SCAN_SEARCH_H
#define HOLAP_SCAN_SEARCH_H

#include <stdint.h>

#include <memory>
#include <vector>

namespace holap {

/* A data page on which an entry begins, as the chunk search sees it. */
struct SearchPage {
  int32_t page;
  uint32_t first;    // chunk number of the first entry that begins on it
  uint32_t last;     // chunk number of the last entry of its chain
  bool padded;       // the chain ends in zeros that read as entry headers
  uint32_t padBase;  // the chunk number those zeros read as (baseChunkNum)
};

/* An entry a query can ask for: below the number of chunks. */
struct SearchEntry {
  uint32_t chunk;
  int32_t page;  // data page of its header
};

/* The pages and entries of a file whose entries rise strictly through it,
 * both in file order. */
struct SearchMap {
  int32_t numDataPages = 0;
  std::vector<SearchPage> pages;
  std::vector<SearchEntry> entries;
};

enum class SearchEnd {
  kFound,      // the entry of the wanted chunk, on `page`
  kNotStored,  // the search ends without an entry
  kPadding,    // the zeros after the last entry of `page` taken for the chunk
  kTooLong,    // the search gives up after 2 x numDataPages page reads
};

struct SearchOutcome {
  SearchEnd end;
  int32_t page;
};

class EntryStarts;

/* Follows the value query's chunk search over a map: the decoder's own
 * search (searchEntry) runs over data pages drawn from the map, so the scan
 * has no second copy of the walk. Pages without entries are stepped over at
 * once, so a search costs the pages with entries that it passes. */
class SearchFollower {
 public:
  SearchFollower(const SearchMap& map, uint32_t totalChunks);
  ~SearchFollower();
  /* Where the search for `wanted`, started at data page `startPage`, ends. */
  SearchOutcome follow(int32_t startPage, uint32_t wanted) const;

 private:
  const SearchMap& map_;
  std::unique_ptr<EntryStarts> starts_;
};

/* The data page whose chain holds the entry of `chunk`, or -1. */
int32_t entryPage(const SearchMap& map, uint32_t chunk);

}  // namespace holap

#endif
