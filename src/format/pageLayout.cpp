#include "format/pageLayout.h"

#include <string.h>

#include <algorithm>

#include "format/chunkDecoder.h"

namespace holap {

Status DataPageLayout::addEntry(uint32_t chunk, uint8_t encoding, const unsigned char* payload, uint32_t size) {
  // An entry header needs 9 bytes of one data area; with fewer left, the
  // next entry begins on the next page.
  if (pageOpen_ && pos_ > kLastHeaderPosition) {
    Status closed = closePage();
    if (!closed.ok()) return closed;
  }
  openPage();
  int64_t end = pos_ + CHUNK_ENTRY_HEADER_SIZE + static_cast<int64_t>(size);
  // The reader takes the position after an entry that ends on its own page
  // for the next header. An end in the last 8 bytes of the data area would
  // put that header across the page end, so the page's entries move up to
  // make this one end exactly at the end of the data area.
  if (end > kLastHeaderPosition && end < HOLAP_DATA_AREA_SIZE)
    shiftEntries(static_cast<int>(HOLAP_DATA_AREA_SIZE - end));
  // The header is written when the page closes, once its base is known.
  entries_.push_back({pos_, chunk, size, encoding});
  pos_ += CHUNK_ENTRY_HEADER_SIZE;
  while (size > 0) {
    if (pos_ == HOLAP_DATA_AREA_SIZE) {
      Status closed = closePage();
      if (!closed.ok()) return closed;
      openPage();
    }
    uint32_t part = std::min<uint32_t>(size, static_cast<uint32_t>(HOLAP_DATA_AREA_SIZE - pos_));
    memcpy(area() + pos_, payload, part);
    payload += part;
    size -= part;
    pos_ += static_cast<int>(part);
  }
  return Status{};
}

Status DataPageLayout::finish(uint32_t finalBase) {
  if (!pageOpen_) return Status{};
  if (!entries_.empty()) baseOverride_ = finalBase;
  return closePage();
}

void DataPageLayout::openPage() {
  if (pageOpen_) return;
  page_ = sink_.nextPage();
  memset(page_, 0, HOLAP_PAGE_SIZE);
  pos_ = 0;
  entries_.clear();
  pageOpen_ = true;
}

// Moves the entries that begin on this page, and the position, up by
// `distance` bytes. The bytes before the first of them (the end of a payload
// that began on an earlier page, if any) stay where they are; the gap is
// never read, since the page's firstEntryOffset leads past it.
void DataPageLayout::shiftEntries(int distance) {
  int start = entries_.empty() ? pos_ : entries_.front().position;
  memmove(area() + start + distance, area() + start, static_cast<size_t>(pos_ - start));
  memset(area() + start, 0, static_cast<size_t>(distance));
  for (EntryStart& entry : entries_) entry.position += distance;
  pos_ += distance;
}

Status DataPageLayout::closePage() {
  if (entries_.empty()) {
    // No entry begins here: the page continues a payload. Its index entry
    // repeats the one before (page 0 always has an entry start).
    encodePageHeader(page_, lastBase_, 0);
    index_.push_back(index_.empty() ? 0 : index_.back());
  } else {
    uint32_t base = baseOverride_.value_or(entries_.front().chunk);
    encodePageHeader(page_, base, static_cast<uint32_t>(entries_.front().position + HOLAP_PAGE_HEADER_SIZE));
    for (const EntryStart& entry : entries_)
      encodeEntryHeader(page_, entry.position, entry.size, entry.chunk, base, entry.encoding);
    index_.push_back(static_cast<int32_t>(entries_.front().chunk));
    lastBase_ = base;
  }
  pageOpen_ = false;
  if (index_.size() > static_cast<size_t>(INT32_MAX))
    return Status::failure(ERR_FAIL, "the cube needs more data pages than a cube file can count");
  return sink_.pageDone();
}

}  // namespace holap
