#include "scan/holapScanSearch.h"

#include <string.h>

#include <algorithm>
#include <optional>

#include "format/chunkDecoder.h"
#include "format/entryStarts.h"

namespace holap {

namespace {

const SearchPage* pageAt(const SearchMap& map, int32_t p) {
  auto at = std::lower_bound(map.pages.begin(), map.pages.end(), p,
                             [](const SearchPage& page, int32_t number) { return page.page < number; });
  return at != map.pages.end() && at->page == p ? &*at : nullptr;
}

// The data pages as the chunk search sees them, drawn from the summary: a
// page with entries holds its first entry, the wanted chunk's entry if that
// lies on it, and its last entry, then either the zero padding that reads as
// its baseChunkNum or a payload that fills the data area. The search only
// compares numbers, so it meets on them what it meets on the file's pages.
class SummaryPages : public DataPages {
 public:
  SummaryPages(const SearchMap& map, std::optional<uint32_t> wanted) : map_(map), wanted_(wanted) {
    memset(empty_, 0, sizeof empty_);
  }
  int32_t numDataPages() const override { return map_.numDataPages; }
  const unsigned char* page(int32_t p) override;
  // Data-area position where page p's zero padding begins, when it has some.
  int64_t paddingStart(int32_t p) const { return p == drawn_ ? paddingStart_ : -1; }

 private:
  const SearchMap& map_;
  std::optional<uint32_t> wanted_;
  unsigned char empty_[HOLAP_PAGE_SIZE];
  unsigned char drawnPage_[HOLAP_PAGE_SIZE];
  int32_t drawn_ = -1;
  int64_t paddingStart_ = -1;
};

const unsigned char* SummaryPages::page(int32_t p) {
  const SearchPage* summary = pageAt(map_, p);
  if (!summary) return empty_;
  std::vector<uint32_t> chunks{summary->first};
  if (wanted_ && *wanted_ > summary->first && *wanted_ < summary->last && entryPage(map_, *wanted_) == p)
    chunks.push_back(*wanted_);
  if (summary->last != summary->first) chunks.push_back(summary->last);
  unsigned char* page = drawnPage_;
  memset(page, 0, HOLAP_PAGE_SIZE);
  uint32_t base = summary->padded ? summary->padBase : summary->first;
  encodePageHeader(page, base, HOLAP_PAGE_HEADER_SIZE);
  int64_t position = 0;
  for (size_t i = 0; i < chunks.size(); i++) {
    bool last = i + 1 == chunks.size();
    int64_t end = position + CHUNK_ENTRY_HEADER_SIZE;
    int32_t payloadSize = last && !summary->padded ? static_cast<int32_t>(HOLAP_DATA_AREA_SIZE - end) : 0;
    encodeEntryHeader(page, position, static_cast<uint32_t>(payloadSize), chunks[i], base, CHUNK_DENSE);
    position = end + payloadSize;
  }
  drawn_ = p;
  paddingStart_ = summary->padded ? position : -1;
  return page;
}

}  // namespace

int32_t entryPage(const SearchMap& map, uint32_t chunk) {
  auto at = std::lower_bound(map.entries.begin(), map.entries.end(), chunk,
                             [](const SearchEntry& entry, uint32_t number) { return entry.chunk < number; });
  return at != map.entries.end() && at->chunk == chunk ? at->page : -1;
}

SearchFollower::SearchFollower(const SearchMap& map, uint32_t totalChunks) : map_(map) {
  SummaryPages pages(map_, std::nullopt);
  starts_ = std::make_unique<EntryStarts>();
  starts_->build(pages, totalChunks);
}

SearchFollower::~SearchFollower() = default;

// The decoder's search, the value query's walk, over the drawn pages; with
// the map of entry starts it steps over pages without entries at once.
SearchOutcome SearchFollower::follow(int32_t startPage, uint32_t wanted) const {
  SummaryPages pages(map_, wanted);
  EntrySearch search =
      searchEntry(pages, startPage, wanted, 2 * static_cast<int64_t>(map_.numDataPages), starts_.get());
  switch (search.outcome) {
    case EntrySearch::kFound: {
      int64_t padding = pages.paddingStart(search.page);
      if (padding >= 0 && search.position >= padding) return {SearchEnd::kPadding, search.page};
      return {SearchEnd::kFound, search.page};
    }
    case EntrySearch::kEndless:
      return {SearchEnd::kTooLong, -1};
    default:
      return {SearchEnd::kNotStored, -1};
  }
}

}  // namespace holap
