#include "format/entryStarts.h"

#include <algorithm>

#include "util/utils.h"

namespace holap {

namespace {

uint32_t clampTo(uint32_t number, uint32_t totalChunks) { return std::min(number, totalChunks); }

}  // namespace

int EntryStarts::build(DataPages& pages, uint32_t totalChunks) {
  pages_.clear();
  firstChunks_.clear();
  disorder_ = Place();
  totalChunks_ = totalChunks;
  int64_t greatest = -1;  // the greatest number met so far, clamped
  for (int32_t p = pages.nextPageWithBytes(0); p < pages.numDataPages(); p = pages.nextPageWithBytes(p + 1)) {
    const unsigned char* page = pages.page(p);
    if (!page) return ERR_FAIL;
    pagesRead_++;
    EntryChain chain(page);
    if (chain.done()) continue;
    uint32_t first = clampTo(chain.header().chunkNum, totalChunks);
    pages_.push_back(p);
    firstChunks_.push_back(first);
    if (orderly() && !(first > greatest || first == totalChunks)) disorder_ = {p, chain.position()};
    for (; !chain.done();) {
      EntryHeader entry = chain.header();
      if (entry.payloadSize < 0) {
        if (orderly()) disorder_ = {p, chain.position()};
        break;
      }
      greatest = std::max<int64_t>(greatest, clampTo(entry.chunkNum, totalChunks));
      chain.advance(entry.payloadSize);
    }
  }
  chainNumbers_.clear();
  chainNumbersKnown_ = false;
  if (!orderly()) collectChainNumbers(pages);
  return STATUS_OK;
}

// A second pass, made only for files out of order, so that a walk over the
// stored chunks of a range can look up the numbers that entries hold rather
// than every number of the range: its cost then follows what is stored.
void EntryStarts::collectChainNumbers(DataPages& pages) {
  for (int32_t p : pages_) {
    const unsigned char* page = pages.page(p);
    if (!page) return;
    pagesRead_++;
    for (EntryChain chain(page); !chain.done();) {
      EntryHeader entry = chain.header();
      if (entry.payloadSize < 0) {
        chainNumbers_.clear();
        return;
      }
      if (entry.chunkNum < totalChunks_) chainNumbers_.push_back(entry.chunkNum);
      chain.advance(entry.payloadSize);
    }
  }
  std::sort(chainNumbers_.begin(), chainNumbers_.end());
  chainNumbers_.erase(std::unique(chainNumbers_.begin(), chainNumbers_.end()), chainNumbers_.end());
  chainNumbersKnown_ = true;
}

int32_t EntryStarts::nextStart(int32_t page) const {
  auto at = std::lower_bound(pages_.begin(), pages_.end(), page);
  return at == pages_.end() ? -1 : *at;
}

int32_t EntryStarts::previousStart(int32_t page) const {
  auto at = std::upper_bound(pages_.begin(), pages_.end(), page);
  return at == pages_.begin() ? -1 : *(at - 1);
}

int64_t EntryStarts::indexFor(uint32_t chunk) const {
  auto at = std::upper_bound(firstChunks_.begin(), firstChunks_.end(), chunk);
  return (at - firstChunks_.begin()) - 1;
}

int32_t EntryStarts::pageFor(uint32_t chunk) const {
  int64_t index = indexFor(chunk);
  return index < 0 ? -1 : pages_[index];
}

EntrySearch lookupEntry(DataPages& pages, const EntryStarts& starts, int32_t startPage, uint32_t chunk) {
  if (!starts.orderly())
    return searchEntry(pages, startPage, chunk, 2 * static_cast<int64_t>(pages.numDataPages()) + 2, &starts);
  EntrySearch search;
  // From a start page after the last page on which an entry begins, the
  // search walks forward off the data pages.
  if (starts.nextStart(startPage) < 0) return search;
  int32_t p = starts.pageFor(chunk);
  if (p < 0) return search;  // every entry lies above it
  const unsigned char* page = pages.page(p);
  if (!page) {
    search.outcome = EntrySearch::kReadFailed;
    search.page = p;
    return search;
  }
  // The page's chain passes entries below the chunk; the first entry at or
  // above it decides. A chain that ends first leaves it not stored, since
  // the next page's first entry lies above it.
  for (EntryChain chain(page); !chain.done();) {
    EntryHeader entry = chain.header();
    if (entry.chunkNum > chunk) break;
    if (entry.chunkNum == chunk) {
      search.outcome = EntrySearch::kFound;
      search.page = p;
      search.position = chain.position();
      search.header = entry;
      break;
    }
    chain.advance(entry.payloadSize);
  }
  return search;
}

StoredEntryCursor::StoredEntryCursor(DataPages& pages, const EntryStarts& starts, uint32_t first, uint32_t last)
    : pages_(pages), starts_(starts), last_(last), floor_(first) {
  if (first > last || starts.count() == 0) return;
  loadPage(std::max<int64_t>(0, starts.indexFor(first)));
}

bool StoredEntryCursor::loadPage(int64_t startIndex) {
  startIndex_ = startIndex;
  greatest_ = -1;  // a page's first entry lies above every entry before it
  const unsigned char* page = pages_.page(starts_.pageAt(startIndex));
  if (!page) {
    failed_ = true;
    startIndex_ = -1;
    return false;
  }
  chain_ = EntryChain(page);
  return true;
}

void StoredEntryCursor::seek(uint32_t chunk) {
  if (chunk <= floor_ || startIndex_ < 0) return;
  floor_ = chunk;
  int64_t index = starts_.indexFor(chunk);
  if (index > startIndex_) loadPage(index);
}

bool StoredEntryCursor::next(StoredEntry* entry) {
  const uint32_t total = starts_.totalChunks();
  while (startIndex_ >= 0) {
    if (chain_.done()) {
      if (startIndex_ + 1 >= starts_.count()) break;
      if (!loadPage(startIndex_ + 1)) return false;
      continue;
    }
    int64_t at = chain_.position();
    EntryHeader header = chain_.header();
    chain_.advance(header.payloadSize);
    int64_t number = clampTo(header.chunkNum, total);
    if (number <= greatest_) continue;  // never found by a lookup
    greatest_ = number;
    if (number == total || header.chunkNum > last_) break;
    if (header.chunkNum < floor_) continue;
    entry->page = starts_.pageAt(startIndex_);
    entry->position = at;
    entry->header = header;
    return true;
  }
  startIndex_ = -1;
  return false;
}

}  // namespace holap
