/* The layout of chunk entries on data pages, the encoder beside the
 * decoder's page and entry layout (chunkDecoder.h): where each entry header
 * goes, how a payload runs on across data areas, each page's baseChunkNum,
 * firstEntryOffset and relChunkNums, and the page-index entry of each page.
 * The pages themselves come from a PageSink, so that the writer lays them
 * out in place in its own buffer and decides when they reach the file. */
#ifndef HOLAP_PAGE_LAYOUT_H
#define HOLAP_PAGE_LAYOUT_H

#include <stdint.h>

#include <optional>
#include <vector>

#include "format/holapFormat.h"
#include "util/holapStatus.h"

namespace holap {

/* Where data pages are laid out, one after another. */
class PageSink {
 public:
  virtual ~PageSink() = default;
  /* HOLAP_PAGE_SIZE bytes for the next page, valid until pageDone. */
  virtual unsigned char* nextPage() = 0;
  /* The page given by nextPage is complete. */
  virtual Status pageDone() = 0;
};

/* Lays entries out in increasing chunk order, page after page. */
class DataPageLayout {
 public:
  explicit DataPageLayout(PageSink& sink) : sink_(sink) {}

  /* Appends the entry of chunk `chunk`: its header, then its `size` bytes
   * of payload, continued on the next pages as far as it needs. */
  Status addEntry(uint32_t chunk, uint8_t encoding, const unsigned char* payload, uint32_t size);

  /* Closes the last data page. `finalBase` becomes the base chunk number of
   * that page when an entry begins on it: the reader looks for one more
   * header after the last entry, and the zeros there then read as a chunk
   * number above every chunk of the cube rather than below the entries met. */
  Status finish(uint32_t finalBase);

  /* One page-index entry per data page closed so far. */
  const std::vector<int32_t>& pageIndex() const { return index_; }

 private:
  struct EntryStart {
    int position;  // in the data area
    uint32_t chunk;
    uint32_t size;
    uint8_t encoding;
  };

  unsigned char* area() { return page_ + HOLAP_PAGE_HEADER_SIZE; }
  void openPage();
  void shiftEntries(int distance);
  Status closePage();

  PageSink& sink_;
  unsigned char* page_ = nullptr;  // the open page
  bool pageOpen_ = false;
  int pos_ = 0;                      // data-area position in the open page
  std::vector<EntryStart> entries_;  // entries that begin on the open page
  std::optional<uint32_t> baseOverride_;
  uint32_t lastBase_ = 0;
  std::vector<int32_t> index_;  // one entry per closed data page
};

}  // namespace holap

#endif
