/* The one decoder of data pages, chunk entries and payloads. It does no I/O
 * of its own: pages come from a DataPages source (a mapped file, a file image,
 * or pages read one at a time by the caller), payloads from PayloadBytes.
 *
 * Layers, from the page up:
 *   page and entry layout      firstEntryPosition, entryHeaderAt, nextEntryPosition,
 *                              and their encoders encodePageHeader, encodeEntryHeader
 *   the entry chain            EntryChain: one page's entries, as every reader walks them
 *   the chunk search           searchEntry: the walk of the value query
 *   found-entry checks         checkFoundEntry
 *   payload layouts            parseLayout: dense, mixed, sparse, or a named fault
 *   cell lookup                cellPosition
 *   the walk over a range      walkRuns: spans of dense cells and sparse cells
 *
 * Every function takes the file as untrusted: it reads nothing outside the
 * bytes it is given and never loops on any input. */
#ifndef HOLAP_CHUNK_DECODER_H
#define HOLAP_CHUNK_DECODER_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "format/holapFormat.h"
#include "format/holapGrid.h"

namespace holap {

class EntryStarts;

/* ---- Page and entry layout ---- */

/* The last data-area position at which a whole 9-byte entry header fits.
 * A chain position above it ends the page's entries, as the end of the data
 * area does: a data area ends at its last byte or at a payload that runs on
 * to the next page. */
constexpr int64_t kLastHeaderPosition = HOLAP_LAST_HEADER_POSITION;

struct EntryHeader {
  int32_t payloadSize = 0;
  uint32_t chunkNum = 0;  // baseChunkNum + relChunkNum, modulo 2^32
  uint8_t encoding = 0;
};

inline uint32_t pageBaseChunk(const unsigned char* page) { return decodeFixed32(page + PAGE_BASE_CHUNK_OFFSET); }
// The firstEntryOffset field as it is stored, whatever its value.
inline int32_t pageFirstEntryOffset(const unsigned char* page) { return decodeInt32(page + PAGE_FIRST_ENTRY_OFFSET); }

/* Data-area position of the first entry header that begins on the page, or
 * -1 when none can be read there. The subtraction wraps, so a
 * firstEntryOffset of 0 (no entry), 1 to 7 or a negative one lands far above
 * the data area. */
inline int64_t firstEntryPosition(const unsigned char* page) {
  uint32_t position = decodeFixed32(page + PAGE_FIRST_ENTRY_OFFSET) - HOLAP_PAGE_HEADER_SIZE;
  return position <= kLastHeaderPosition ? static_cast<int64_t>(position) : -1;
}

/* The entry header at data-area position `position` (0..kLastHeaderPosition). */
inline EntryHeader entryHeaderAt(const unsigned char* page, int64_t position) {
  const unsigned char* entry = page + HOLAP_PAGE_HEADER_SIZE + position;
  EntryHeader header;
  header.payloadSize = decodeInt32(entry + ENTRY_PAYLOAD_SIZE_OFFSET);
  header.chunkNum = pageBaseChunk(page) + decodeFixed32(entry + ENTRY_REL_CHUNK_OFFSET);
  header.encoding = entry[ENTRY_ENCODING_OFFSET];
  return header;
}

/* The encoders of the two headers the functions above read: the page's
 * baseChunkNum and firstEntryOffset (0 when no entry begins on the page),
 * and the entry header at data-area position `position`, its chunk number
 * stored as `chunkNum - base` (modulo 2^32) for the page's base `base`. */
inline void encodePageHeader(unsigned char* page, uint32_t baseChunk, uint32_t firstEntryOffset) {
  encodeFixed32(page + PAGE_BASE_CHUNK_OFFSET, baseChunk);
  encodeFixed32(page + PAGE_FIRST_ENTRY_OFFSET, firstEntryOffset);
}
inline void encodeEntryHeader(unsigned char* page, int64_t position, uint32_t payloadSize, uint32_t chunkNum,
                              uint32_t base, uint8_t encoding) {
  unsigned char* entry = page + HOLAP_PAGE_HEADER_SIZE + position;
  encodeFixed32(entry + ENTRY_PAYLOAD_SIZE_OFFSET, payloadSize);
  encodeFixed32(entry + ENTRY_REL_CHUNK_OFFSET, chunkNum - base);
  entry[ENTRY_ENCODING_OFFSET] = encoding;
}

/* Position of the next entry of the page's chain after an entry at
 * `position` with a payload of `payloadSize` (>= 0) bytes, or -1 when the
 * chain leaves the page there. */
inline int64_t nextEntryPosition(int64_t position, int32_t payloadSize) {
  int64_t next = position + CHUNK_ENTRY_HEADER_SIZE + payloadSize;
  return next <= kLastHeaderPosition ? next : -1;
}

/* The chain of entries that begin on one data page, as every reader walks
 * it: from the page's first entry header, from each header past its payload
 * to the next, until the chain leaves the page (a position past
 * kLastHeaderPosition, the end of the data area, or a payload that runs on
 * to the next page). The caller reads each header and decides whether to go
 * on; the chain decides where the next step lands.
 *
 *   for (EntryChain chain(page); !chain.done(); chain.advance(entry.payloadSize)) {
 *     EntryHeader entry = chain.header();
 *     ...
 *   }
 */
class EntryChain {
 public:
  /* A chain that is done at once. */
  EntryChain() = default;
  explicit EntryChain(const unsigned char* page) : page_(page), position_(firstEntryPosition(page)) {
    reach_ = position_;
  }
  /* Whether the chain has left the page (or none begins on it). */
  bool done() const { return position_ < 0; }
  /* Data-area position of the current entry header (not done()). */
  int64_t position() const { return position_; }
  /* The current entry header (not done()). */
  EntryHeader header() const { return entryHeaderAt(page_, position_); }
  /* Steps past the current entry, whose payload is `payloadSize` (>= 0)
   * bytes. */
  void advance(int32_t payloadSize) {
    reach_ = position_ + CHUNK_ENTRY_HEADER_SIZE + payloadSize;
    position_ = nextEntryPosition(position_, payloadSize);
  }
  /* Where the last step landed, even off the chain: the data-area position
   * after the last entry's payload (past the data area when that runs on),
   * or -1 when no entry begins on the page. */
  int64_t reach() const { return reach_; }

 private:
  const unsigned char* page_ = nullptr;
  int64_t position_ = -1;
  int64_t reach_ = -1;
};

/* Index of the payload's first byte among the data areas of all data pages
 * laid end to end (4088 bytes each). */
inline int64_t payloadAreaStart(int32_t page, int64_t position) {
  return static_cast<int64_t>(page) * HOLAP_DATA_AREA_SIZE + position + CHUNK_ENTRY_HEADER_SIZE;
}

/* File offset of data-area index `area`. */
inline int64_t areaFileOffset(int64_t area) {
  return (area / HOLAP_DATA_AREA_SIZE + 1) * HOLAP_PAGE_SIZE + HOLAP_PAGE_HEADER_SIZE + area % HOLAP_DATA_AREA_SIZE;
}

/* File offset of the first byte of data page `page`. */
inline int64_t dataPageOffset(int64_t page) { return (page + 1) * HOLAP_PAGE_SIZE; }

/* ---- Page sources ---- */

/* The data pages of one cube file. */
class DataPages {
 public:
  virtual ~DataPages() = default;
  virtual int32_t numDataPages() const = 0;
  /* The HOLAP_PAGE_SIZE bytes of data page p (0 <= p < numDataPages), valid
   * until the next call; null after a failed read, which the source has
   * reported. */
  virtual const unsigned char* page(int32_t p) = 0;
  /* The first data page at or after p that may hold anything but zeros
   * (numDataPages when none does). A page of zeros begins no entry, so a
   * pass over the entry starts may skip the pages before it: a sparse file's
   * holes then cost nothing. Every page may hold bytes unless the source
   * knows better. */
  virtual int32_t nextPageWithBytes(int32_t p) { return p; }
};

/* The data pages of a file image in memory (a mapping, or a whole file read
 * in). A page that the image holds only in part is copied, its missing tail
 * zeros. Cheap to make: one per search, so that threads never share it. */
class MemoryPages : public DataPages {
 public:
  MemoryPages(const unsigned char* image, int64_t length, int32_t numDataPages)
      : image_(image), length_(length), numDataPages_(numDataPages) {}
  int32_t numDataPages() const override { return numDataPages_; }
  const unsigned char* page(int32_t p) override;

 private:
  const unsigned char* image_;
  int64_t length_;
  int32_t numDataPages_;
  unsigned char partial_[HOLAP_PAGE_SIZE];
};

/* ---- The chunk search ---- */

/* What a search for one chunk's entry found. */
struct EntrySearch {
  enum Outcome {
    kFound,           // the entry: page, position, header
    kNotStored,       // no entry: every cell of the chunk reads as zeros
    kNegativePassed,  // an entry before the chunk has a negative payloadSize: page, position, header
    kEndless,         // the search did not end within its bound of page reads
    kReadFailed,      // the page source failed (and reported)
  };
  Outcome outcome = kNotStored;
  int32_t page = 0;
  int64_t position = 0;  // data-area position of the entry header
  EntryHeader header;
};

/* The search of the value query for chunk `wanted`, from data page
 * `startPage` (clamped to the data pages): it passes entries below the wanted
 * number, moves forward a page at the end of a page's chain or on a page
 * without entry start, back a page when the first entry it meets is above
 * the wanted one, and ends at the first entry above it once a lower one has
 * been passed. Moving back onto a page without entry start goes on backwards
 * to the page where one begins (the pages just walked forward are skipped).
 * `maxReads` bounds the page reads (2 x numDataPages never binds). With
 * `starts` (the cube's entry-start map), runs of pages without entry start
 * are jumped over instead of read one by one; the outcome is the same. */
EntrySearch searchEntry(DataPages& pages, int32_t startPage, uint32_t wanted, int64_t maxReads,
                        const EntryStarts* starts = nullptr);

/* ---- Found-entry checks ---- */

enum class EntryFault {
  kNone,
  kNegativeSize,     // payloadSize < 0
  kPastLastPage,     // the payload runs past the last data page
  kPastEndOfFile,    // the payload runs past the end of the file
  kUnknownEncoding,  // encoding not 1, 2 or 3
};

/* Checks a found entry, in this order: size, last data page, end of file
 * (when fileLength >= 0), encoding. */
EntryFault checkFoundEntry(const EntryHeader& header, int32_t page, int64_t position, int32_t numDataPages,
                           int64_t fileLength);

/* A fault's name as our readers print it ("the payload runs past the end of
 * the file"); null for kNone. */
const char* entryFaultText(EntryFault fault);

/* ---- Payload bytes ---- */

/* A payload, either copied into one buffer or in place on mapped pages, where
 * it runs across the data areas of consecutive pages. Never copies by itself. */
class PayloadBytes {
 public:
  PayloadBytes() = default;
  /* `size` bytes at `bytes`. */
  static PayloadBytes copied(const unsigned char* bytes, int64_t size) {
    PayloadBytes payload;
    payload.bytes_ = bytes;
    payload.size_ = size;
    return payload;
  }
  /* In place: payload byte o is data-area index areaStart + o of the image
   * (`length` bytes). Bytes outside the image read as zeros. */
  static PayloadBytes mapped(const unsigned char* image, int64_t length, int64_t areaStart, int64_t size) {
    PayloadBytes payload;
    payload.image_ = image;
    payload.length_ = length;
    payload.areaStart_ = areaStart;
    payload.size_ = size;
    return payload;
  }

  int64_t size() const { return size_; }
  /* Pointer to `length` bytes at payload offset `offset` when they lie
   * contiguous (one data area, inside the bytes), else null. */
  const unsigned char* contiguous(int64_t offset, int64_t length) const {
    if (!image_) return offset + length <= size_ ? bytes_ + offset : nullptr;
    return mappedContiguous(offset, length);
  }
  /* The longest contiguous piece from `offset`, at most `length` bytes:
   * returns its pointer (null outside the image) and sets *piece. */
  const unsigned char* piece(int64_t offset, int64_t length, int64_t* piece) const {
    if (!image_) {
      *piece = offset < size_ ? (length < size_ - offset ? length : size_ - offset) : 0;
      return bytes_ + offset;
    }
    int64_t area = areaStart_ + offset;
    int64_t room = HOLAP_DATA_AREA_SIZE - area % HOLAP_DATA_AREA_SIZE;
    *piece = length < room ? length : room;
    int64_t fileOffset = areaFileOffset(area);
    return fileOffset + *piece <= length_ ? image_ + fileOffset : nullptr;
  }
  void copy(int64_t offset, int64_t length, unsigned char* out) const;
  unsigned char byte(int64_t offset) const;
  /* An unsigned little-endian key of `width` (0..4) bytes. */
  uint32_t key(int64_t offset, int width) const;
  /* Calls take(items, n) for `count` items of `itemSize` bytes from
   * `offset` on, in pieces of whole items that lie contiguous; an item
   * across a data area's end (or outside the image) is copied alone, into
   * room of its own size, and handed over by itself. Stops when take
   * returns false; returns whether every piece was taken. */
  template <typename Take>
  bool forEachPiece(int64_t offset, int64_t count, int64_t itemSize, Take&& take) const {
    unsigned char small[64];
    std::vector<unsigned char> large;
    while (count > 0) {
      int64_t bytes;
      const unsigned char* items = piece(offset, count * itemSize, &bytes);
      // Most pieces hold the rest of the items and need no division; a
      // piece is shorter than a payload, whose size is a 32-bit number, so
      // the narrower division serves the others.
      int64_t whole = !items                      ? 0
                      : bytes >= count * itemSize ? count
                                                  : static_cast<uint32_t>(bytes) / static_cast<uint32_t>(itemSize);
      if (whole == 0) {
        unsigned char* item = small;
        if (itemSize > static_cast<int64_t>(sizeof small)) {
          large.resize(static_cast<size_t>(itemSize));
          item = large.data();
        }
        copy(offset, itemSize, item);
        items = item;
        whole = 1;
      }
      if (!take(items, whole)) return false;
      offset += whole * itemSize;
      count -= whole;
    }
    return true;
  }
  /* A hint that `length` bytes from `offset` will be read soon. */
  void prefetch(int64_t offset, int64_t length) const {
    while (length > 0) {
      int64_t size;
      const unsigned char* bytes = piece(offset, length, &size);
      if (size <= 0) return;
      if (bytes) {
        const unsigned char* end = bytes + size;
        for (uintptr_t at = reinterpret_cast<uintptr_t>(bytes) & ~uintptr_t{63}; at < reinterpret_cast<uintptr_t>(end);
             at += 64)
          __builtin_prefetch(reinterpret_cast<const void*>(at));
      }
      offset += size;
      length -= size;
    }
  }

 private:
  const unsigned char* mappedContiguous(int64_t offset, int64_t length) const {
    int64_t area = areaStart_ + offset;
    int64_t position = area % HOLAP_DATA_AREA_SIZE;
    if (position + length > HOLAP_DATA_AREA_SIZE) return nullptr;
    int64_t fileOffset = areaFileOffset(area);
    if (fileOffset + length > length_) return nullptr;
    return image_ + fileOffset;
  }
  const unsigned char* bytes_ = nullptr;  // copied
  const unsigned char* image_ = nullptr;  // mapped
  int64_t length_ = 0;
  int64_t areaStart_ = 0;
  int64_t size_ = 0;
};

/* ---- Payload layouts ---- */

enum class LayoutFault {
  kNone,
  kUnknownEncoding,    // encoding not 1, 2 or 3
  kShorterThanBitmap,  // a mixed payload shorter than its bitmap
  kTooManyValues,      // more than 128 present values in one dimension (faultDimension)
  kShorterThanCore,    // a mixed payload shorter than its bitmap and dense core
  kDenseShort,         // a dense payload that does not reach a cell asked for
  kKeysNotAscending,   // sparse keys that do not ascend strictly (no longer given: walks follow the search)
  kKeyBeyondChunk,     // a sparse key at or past cellsPerChunk (no longer given)
};

/* Where a payload's sections lie. Offsets are payload offsets. */
struct ChunkLayout {
  uint8_t encoding = 0;
  int64_t size = 0;
  int64_t denseBase = 0;                  // first dense cell (dense: 0; mixed: after the bitmap)
  int64_t sparseBase = 0;                 // first sparse entry (dense: size)
  int64_t coreCells = 0;                  // mixed: cells of the dense core
  int32_t valueCounts[MAX_DIMENSIONS];    // mixed: present values per dimension
  const unsigned char* bitmap = nullptr;  // mixed: in place when contiguous, else null
  LayoutFault fault = LayoutFault::kNone;
  int32_t faultDimension = -1;  // kTooManyValues
};

/* Whole sparse entries of a parsed layout. */
inline int64_t sparseEntryCount(const CubeGrid& grid, const ChunkLayout& layout) {
  int64_t bytes = layout.size - layout.sparseBase;
  return bytes > 0 ? static_cast<uint32_t>(bytes) / static_cast<uint32_t>(grid.entrySize) : 0;
}

/* A fault's name as our readers print it; `walking` picks the wording of a
 * short dense payload met by a walk rather than by one cell's lookup. */
const char* layoutFaultText(LayoutFault fault, bool walking);

/* Parses the payload's layout. A mixed bitmap's bits are counted one
 * dimension at a time and refused as soon as a count passes 128, so neither
 * time nor memory follows a claimed extent beyond that. Dense payloads are
 * measured per cell (cellPosition) or per range (walkRuns), not here. */
LayoutFault parseMixedLayout(const CubeGrid& grid, const PayloadBytes& payload, ChunkLayout* layout);
inline LayoutFault parseLayout(const CubeGrid& grid, uint8_t encoding, const PayloadBytes& payload,
                               ChunkLayout* layout) {
  layout->encoding = encoding;
  layout->size = payload.size();
  layout->denseBase = 0;
  layout->sparseBase = encoding == CHUNK_SPARSE ? 0 : payload.size();
  layout->coreCells = 0;
  layout->bitmap = nullptr;
  layout->faultDimension = -1;
  layout->fault = LayoutFault::kNone;
  if (encoding == CHUNK_MIXED) return parseMixedLayout(grid, payload, layout);
  if (encoding != CHUNK_DENSE && encoding != CHUNK_SPARSE) layout->fault = LayoutFault::kUnknownEncoding;
  return layout->fault;
}

/* Whether in-chunk value `value` of dimension d is present in a mixed
 * chunk's dense core. */
inline bool valuePresent(const CubeGrid& grid, const ChunkLayout& layout, const PayloadBytes& payload, int d,
                         int64_t value) {
  int64_t bit = grid.bitmapRunStart[d] + value;
  unsigned char byte = layout.bitmap ? layout.bitmap[bit >> 3] : payload.byte(bit >> 3);
  return (byte >> (bit & 7)) & 1;
}

/* The keys of a section in one piece, their width fixed at compile time
 * (0..4) so that a probe is one load rather than a loop over the bytes. */
template <int kWidth>
struct KeysInPlace {
  const unsigned char* section;
  int32_t entrySize;
  int32_t operator()(int64_t entry) const { return read(section + entry * entrySize); }
  /* The key whose bytes begin at `key`. */
  static int32_t read(const unsigned char* key) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The compilers leave decodeKey's bytes as separate loads.
    if constexpr (kWidth == 2) {
      uint16_t value;
      memcpy(&value, key, 2);
      return value;
    }
    if constexpr (kWidth == 4) {
      uint32_t value;
      memcpy(&value, key, 4);
      return static_cast<int32_t>(value);
    }
#endif
    return static_cast<int32_t>(decodeKey(key, kWidth));
  }
};

/* The binary search of the value query over `count` (>= 1) keys:
 * `keyAt(i)` gives the key of entry i as a signed 32-bit number; the index
 * of the entry found for `key`, or -1. From lo 0 and hi count a search
 * probes mid = (lo + hi) / 2; a key equal to the one sought ends it with
 * that entry, lo meeting mid ends it with -1, and otherwise the half above
 * or below mid is kept. On keys that do not ascend the answer is still the
 * one these probes give. Written plainly: a point query's probes wait on
 * each other anyway, and the early end of a hit makes it the quicker for one
 * key; the batch queries run the same search for many keys in lock step
 * (read/sparseSearches.h). */
template <typename KeyAt>
inline int64_t runSparseSearch(const KeyAt& keyAt, int64_t count, int32_t key) {
  int64_t lo = 0, hi = count;
  for (;;) {
    const int64_t mid = (lo + hi) / 2;
    const int32_t at = keyAt(mid);
    if (at == key) return mid;
    if (lo == mid) return -1;
    if (at > key)
      hi = mid;
    else
      lo = mid;
  }
}

/* The payload offset of the sparse entry with key `key` between payload
 * offsets `begin` and `end` (its cell follows the key), or -1: the binary
 * search of the value query, keys compared as signed 32-bit numbers, ending
 * when lo meets mid. */
inline int64_t findSparseEntry(const PayloadBytes& payload, int64_t begin, int64_t end, int32_t entrySize,
                               int32_t keyWidth, int32_t key) {
  if (entrySize <= 0 || end - begin < entrySize) return -1;
  // Sections are shorter than a payload, whose size is a 32-bit number: the
  // narrower division is the quicker.
  int64_t count = static_cast<uint32_t>(end - begin) / static_cast<uint32_t>(entrySize);
  // A section that lies whole in one piece, as most do, is searched in
  // place; the others key by key.
  int64_t found = -2;
  if (const unsigned char* section = payload.contiguous(begin, count * entrySize)) {
    switch (keyWidth) {
      case 0:
        found = runSparseSearch(KeysInPlace<0>{section, entrySize}, count, key);
        break;
      case 1:
        found = runSparseSearch(KeysInPlace<1>{section, entrySize}, count, key);
        break;
      case 2:
        found = runSparseSearch(KeysInPlace<2>{section, entrySize}, count, key);
        break;
      case 3:
        found = runSparseSearch(KeysInPlace<3>{section, entrySize}, count, key);
        break;
      case 4:
        found = runSparseSearch(KeysInPlace<4>{section, entrySize}, count, key);
        break;
    }
  }
  if (found == -2) {
    auto keyAt = [&](int64_t entry) { return static_cast<int32_t>(payload.key(begin + entry * entrySize, keyWidth)); };
    found = runSparseSearch(keyAt, count, key);
  }
  return found < 0 ? -1 : begin + found * entrySize;
}

/* The payload offset of the cell of the sparse entry with key `offset`
 * between `begin` and `end`, or -1. */
inline int64_t sparseCellPosition(const CubeGrid& grid, const PayloadBytes& payload, int64_t begin, int64_t end,
                                  int64_t offset) {
  int64_t at = findSparseEntry(payload, begin, end, grid.entrySize, grid.keyWidth, static_cast<int32_t>(offset));
  return at < 0 ? -1 : at + grid.keyWidth;
}

/* ---- Cell lookup ---- */

/* Payload offset of the cell at in-chunk offset `offset`, or -1 when it is
 * not stored. kDenseShort (and -1) when a dense payload does not reach the
 * cell. The layout must have parsed without fault. */
int64_t mixedCellPosition(const CubeGrid& grid, const ChunkLayout& layout, const PayloadBytes& payload, int64_t offset);
inline int64_t cellPosition(const CubeGrid& grid, const ChunkLayout& layout, const PayloadBytes& payload,
                            int64_t offset, LayoutFault* fault) {
  *fault = LayoutFault::kNone;
  if (layout.encoding == CHUNK_MIXED) return mixedCellPosition(grid, layout, payload, offset);
  if (layout.size == 0) return -1;  // an empty dense or sparse payload holds no cell
  if (layout.encoding == CHUNK_SPARSE) return sparseCellPosition(grid, payload, 0, layout.size, offset);
  int64_t at = offset * grid.cellSize;
  if (at + grid.cellSize <= layout.size) return at;
  *fault = LayoutFault::kDenseShort;
  return -1;
}

/* ---- The walk over the cells of a range ---- */

/* Receives the stored cells of a range, in ascending in-chunk order. */
class CellRuns {
 public:
  virtual ~CellRuns() = default;
  /* `count` dense cells at in-chunk offsets first .. first + count - 1, one
   * after another from `cells` (count x cellSize bytes). A span never
   * crosses a page boundary: a row that does comes in pieces. False stops
   * the walk. */
  virtual bool denseRun(int64_t first, const unsigned char* cells, int64_t count) = 0;
  /* One cell kept as a sparse entry. */
  virtual bool sparseCell(int64_t offset, const unsigned char* cell) = 0;
};

/* Walks the cells of chunk `chunkNum` that a point query can read and whose
 * in-chunk position along every dimension d lies in low[d]..high[d] (null:
 * the whole chunk; clipped to the chunk's cells inside the cube). Dense
 * cells come as spans per innermost row of the range, the dense core of a
 * mixed chunk as spans of consecutive present values, sparse entries one by
 * one (a mixed chunk's entries whose cell lies in the core are skipped, as a
 * point query never reads them). Sparse entries are exactly those that the
 * point query's binary search finds: in a section whose keys do not ascend
 * strictly below cellsPerChunk, only the entries found for their own key.
 * Returns kNone, or kDenseShort when a dense payload does not reach the
 * range's last cell (nothing given then). */
LayoutFault walkRuns(const CubeGrid& grid, uint32_t chunkNum, const ChunkLayout& layout, const PayloadBytes& payload,
                     const int32_t* low, const int32_t* high, CellRuns& visitor);

}  // namespace holap

#endif
