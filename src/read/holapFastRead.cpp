#include "holapFastRead.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "faultInjection.h"
#include "holapDataAccess.h"

// Where the search found a chunk, kept so that later queries of the chunk
// go straight to its payload: the search reads the page index and a page
// header and entry headers on the mapped pages, memory reads that each miss
// the caches on a large cube, before the cell's own read. Two words, written
// by whichever query searched the chunk first (queries on other threads may
// write the same values at the same time, hence the atomic accesses):
//   place  page << 12 | data-area position of the entry header
//   entry  payloadSize | encoding << 32 | state << 40 | kRemembered
// An entry word of 0 means not searched yet. Broken chunks are not kept:
// their search runs again, with its report.
struct RememberedChunk {
  uint64_t place;
  uint64_t entry;
};

struct HolapCube {
  HolapFileHeader* header = nullptr;
  const unsigned char* map = nullptr;
  int64_t mapLength = 0;
  holap::CubeGrid grid{};
  RememberedChunk* remembered = nullptr;  // one per chunk number, or null
  int64_t rememberedChunks = 0;
};

namespace {

#ifdef HOLAP_FAULT_INJECTION
thread_local int64_t chunkLookups = 0;
thread_local int64_t chunkReads = 0;
inline void countLookup() { chunkLookups++; }
inline void countRead() { chunkReads++; }
#else
inline void countLookup() {}
inline void countRead() {}
#endif

// How far ahead of its position a page scan asks for the page's bytes.
constexpr int64_t kScanLookahead = 512;

// Sparse sections up to this size are prefetched whole before a search.
constexpr int64_t kPrefetchedSection = 4096;
// What a batch asks for of a sparse chunk's payload ahead of its search.
constexpr int64_t kDirectPrefetch = 512;

// Cubes of up to this many chunks keep the chunks' locations (16 bytes each,
// allocated zeroed, so that pages never touched cost no memory).
constexpr int64_t kRememberedChunksLimit = int64_t{1} << 22;
constexpr uint64_t kRemembered = uint64_t{1} << 63;

// The last data-area position at which a 9-byte entry header still fits.
constexpr uint32_t kLastHeaderPosition = HOLAP_DATA_AREA_SIZE - CHUNK_ENTRY_HEADER_SIZE;

int64_t dataPageOffset(int64_t page) { return (page + 1) * HOLAP_PAGE_SIZE; }

// Copies `length` bytes at file offset `offset` out of the mapping; the part
// past the end of the file reads as zeros.
void copyMapped(const HolapCube* cube, int64_t offset, int64_t length, unsigned char* out) {
  int64_t available = cube->mapLength - offset;
  if (available <= 0) {
    memset(out, 0, static_cast<size_t>(length));
    return;
  }
  int64_t taken = std::min(available, length);
  memcpy(out, cube->map + offset, static_cast<size_t>(taken));
  if (taken < length) memset(out + taken, 0, static_cast<size_t>(length - taken));
}

uint32_t mappedFixed32(const HolapCube* cube, int64_t offset) {
  if (offset + 4 <= cube->mapLength) return decodeFixed32(cube->map + offset);
  unsigned char bytes[4];
  copyMapped(cube, offset, 4, bytes);
  return decodeFixed32(bytes);
}

// The `length` bytes at index `area` of the data areas (all data pages' data
// areas one after another), when they lie on one page inside the mapping;
// null otherwise.
inline const unsigned char* mappedPayloadBytes(const unsigned char* map, int64_t mapLength, int64_t area,
                                               int64_t length) {
  int64_t position = area % HOLAP_DATA_AREA_SIZE;
  if (position + length > HOLAP_DATA_AREA_SIZE) return nullptr;
  int64_t fileOffset = dataPageOffset(area / HOLAP_DATA_AREA_SIZE) + HOLAP_PAGE_HEADER_SIZE + position;
  if (fileOffset + length > mapLength) return nullptr;
  return map + fileOffset;
}

// The search from data page p (0 <= p < numDataPages).
holap::ChunkLocation findChunkFrom(const HolapCube* cube, uint32_t chunkNum, int32_t p);

// A hint that the bytes at file offsets [offset, offset + length) will be
// read soon; bytes outside the mapping are skipped.
void prefetchFile(const HolapCube* cube, int64_t offset, int64_t length) {
  int64_t end = std::min(offset + length, cube->mapLength);
  for (int64_t at = std::max<int64_t>(offset, 0) & ~int64_t{63}; at < end; at += 64)
    __builtin_prefetch(cube->map + at);
}

// The location found earlier for chunk `chunkNum`, if any.
bool recallChunk(const HolapCube* cube, uint32_t chunkNum, holap::ChunkLocation* location) {
  if (static_cast<int64_t>(chunkNum) >= cube->rememberedChunks) return false;
  const RememberedChunk& slot = cube->remembered[chunkNum];
  uint64_t entry = __atomic_load_n(&slot.entry, __ATOMIC_ACQUIRE);
  if (!(entry & kRemembered)) return false;
  uint64_t place = __atomic_load_n(&slot.place, __ATOMIC_RELAXED);
  location->cube = cube;
  location->chunkNum = chunkNum;
  location->state = static_cast<holap::ChunkState>((entry >> 40) & 0xFF);
  location->encoding = static_cast<uint8_t>(entry >> 32);
  location->payloadSize = static_cast<int32_t>(static_cast<uint32_t>(entry));
  location->page = static_cast<int32_t>(place >> 12);
  location->position = static_cast<int32_t>(place & 0xFFF);
  location->reason = nullptr;
  return true;
}

// The cell at in-chunk offset `offset` of a remembered dense chunk, when its
// payload reaches the cell and the cell lies whole on one mapped page: most
// point queries, answered without building a location and a payload view
// (that work, some 150 instructions, kept consecutive queries from
// overlapping their cache misses). Null otherwise; readCell then answers.
const unsigned char* rememberedDenseCell(const HolapCube* cube, uint32_t chunkNum, int64_t offset) {
  if (static_cast<int64_t>(chunkNum) >= cube->rememberedChunks) return nullptr;
  const RememberedChunk& slot = cube->remembered[chunkNum];
  uint64_t entry = __atomic_load_n(&slot.entry, __ATOMIC_ACQUIRE);
  constexpr uint64_t kStoredDense = kRemembered |
                                    (static_cast<uint64_t>(holap::ChunkState::kStored) << 40) |
                                    (static_cast<uint64_t>(CHUNK_DENSE) << 32);
  if ((entry & ~uint64_t{0xFFFFFFFF}) != kStoredDense) return nullptr;
  const int64_t cellSize = cube->grid.cellSize;
  const int64_t at = offset * cellSize;
  if (at + cellSize > static_cast<int64_t>(static_cast<uint32_t>(entry))) return nullptr;
  uint64_t place = __atomic_load_n(&slot.place, __ATOMIC_RELAXED);
  int64_t payloadStart = static_cast<int64_t>(place >> 12) * HOLAP_DATA_AREA_SIZE +
                         static_cast<int64_t>(place & 0xFFF) + CHUNK_ENTRY_HEADER_SIZE;
  return mappedPayloadBytes(cube->map, cube->mapLength, payloadStart + at, cellSize);
}

void rememberChunk(const HolapCube* cube, const holap::ChunkLocation& location) {
  if (location.state == holap::ChunkState::kCorrupt) return;
  if (static_cast<int64_t>(location.chunkNum) >= cube->rememberedChunks) return;
  RememberedChunk& slot = cube->remembered[location.chunkNum];
  uint64_t place = (static_cast<uint64_t>(static_cast<uint32_t>(location.page)) << 12) |
                   static_cast<uint64_t>(location.position & 0xFFF);
  uint64_t entry = static_cast<uint64_t>(static_cast<uint32_t>(location.payloadSize)) |
                   (static_cast<uint64_t>(location.encoding) << 32) |
                   (static_cast<uint64_t>(location.state) << 40) | kRemembered;
  __atomic_store_n(&slot.place, place, __ATOMIC_RELAXED);
  __atomic_store_n(&slot.entry, entry, __ATOMIC_RELEASE);
}

holap::ChunkLocation corrupt(holap::ChunkLocation location, int32_t page, int64_t position,
                             const char* reason) {
  location.state = holap::ChunkState::kCorrupt;
  location.page = page;
  location.position = static_cast<int32_t>(position);
  location.reason = reason;
  return location;
}

}  // namespace

namespace holap {

const CubeGrid& cubeGrid(const HolapCube* cube) { return cube->grid; }

// The search of getHOLAPDataChunk on the mapped pages. Two choices where
// that search is open: a scan position above 4079 ends the page's scan (a
// header would not fit), and a backward move onto a page on which no entry
// begins goes on backwards, to the page where the covering payload's entry
// begins, instead of bouncing forward again.
ChunkLocation findChunk(const HolapCube* cube, uint32_t chunkNum) {
  countLookup();
  if (cube->grid.numDataPages <= 0) {  // nothing is stored in a cube without data pages
    ChunkLocation location;
    location.cube = cube;
    location.chunkNum = chunkNum;
    return location;
  }
  ChunkLocation location;
  if (recallChunk(cube, chunkNum, &location)) return location;
  location = findChunkFrom(cube, chunkNum, findPageNumber(cube->header, chunkNum));
  rememberChunk(cube, location);
  return location;
}

}  // namespace holap

namespace {

using holap::ChunkLocation;
using holap::ChunkState;

ChunkLocation findChunkFrom(const HolapCube* cube, uint32_t chunkNum, int32_t p) {
  ChunkLocation location;
  location.cube = cube;
  location.chunkNum = chunkNum;
  const int32_t pages = cube->grid.numDataPages;
  uint32_t lastPassed = UINT32_MAX;
  bool movingBack = false;
  // A page that the file holds only in part is read from a copy, its
  // missing tail zeros, so that the scan never looks past the mapping.
  unsigned char partialPage[HOLAP_PAGE_SIZE];
  // Before an entry is passed the search moves forward, then only back; after,
  // only forward. So it ends within three sweeps; the bound guards that.
  for (int64_t moves = 0; moves <= 3 * static_cast<int64_t>(pages) + 3; moves++) {
    int64_t pageStart = dataPageOffset(p);
    const unsigned char* page = cube->map + pageStart;
    if (pageStart + HOLAP_PAGE_SIZE > cube->mapLength) {
      copyMapped(cube, pageStart, HOLAP_PAGE_SIZE, partialPage);
      page = partialPage;
    }
    uint32_t base = decodeFixed32(page + PAGE_BASE_CHUNK_OFFSET);
    int32_t firstEntry = decodeInt32(page + PAGE_FIRST_ENTRY_OFFSET);
    int step = +1;
    bool readEntry = false;
    if (firstEntry != 0) {
      uint64_t q = static_cast<uint32_t>(firstEntry) - static_cast<uint32_t>(HOLAP_PAGE_HEADER_SIZE);
      // The scan hops from header to header, each read waiting for the one
      // before; asking for the bytes ahead of it overlaps those reads.
      if (q <= kLastHeaderPosition)
        for (int64_t line = 0; line < kScanLookahead; line += 64)
          __builtin_prefetch(page + std::min<int64_t>(HOLAP_PAGE_HEADER_SIZE + q + line, HOLAP_PAGE_SIZE - 1));
      while (q <= kLastHeaderPosition) {
        readEntry = true;
        __builtin_prefetch(page + std::min<int64_t>(HOLAP_PAGE_HEADER_SIZE + q + kScanLookahead, HOLAP_PAGE_SIZE - 1));
        const unsigned char* entry = page + HOLAP_PAGE_HEADER_SIZE + q;
        int32_t payloadSize = decodeInt32(entry + ENTRY_PAYLOAD_SIZE_OFFSET);
        uint32_t number = base + decodeFixed32(entry + ENTRY_REL_CHUNK_OFFSET);
        if (number > chunkNum && lastPassed < chunkNum) return location;  // between two entries
        if (number > chunkNum) {
          step = -1;
          break;
        }
        if (number == chunkNum) {
          if (payloadSize < 0) return corrupt(location, p, q, "the entry's payloadSize is negative");
          uint8_t encoding = entry[ENTRY_ENCODING_OFFSET];
          int64_t areaEnd = static_cast<int64_t>(p) * HOLAP_DATA_AREA_SIZE + static_cast<int64_t>(q) +
                            CHUNK_ENTRY_HEADER_SIZE + payloadSize;
          if (areaEnd > static_cast<int64_t>(pages) * HOLAP_DATA_AREA_SIZE)
            return corrupt(location, p, q, "the payload runs past the last data page");
          if (encoding != CHUNK_DENSE && encoding != CHUNK_MIXED && encoding != CHUNK_SPARSE)
            return corrupt(location, p, q, "the entry's encoding is not 1, 2 or 3");
          location.state = ChunkState::kStored;
          location.page = p;
          location.position = static_cast<int32_t>(q);
          location.encoding = encoding;
          location.payloadSize = payloadSize;
          return location;
        }
        if (payloadSize < 0)
          return corrupt(location, p, q, "an entry before the chunk has a negative payloadSize");
        lastPassed = number;
        q += CHUNK_ENTRY_HEADER_SIZE + static_cast<uint64_t>(payloadSize);
      }
    }
    if (!readEntry && movingBack) step = -1;
    movingBack = step < 0;
    p += step;
    if (p < 0 || p >= pages) return location;
  }
  return corrupt(location, p, 0, "the search for the chunk does not end");
}

}  // namespace

namespace holap {

PayloadView::PayloadView(const ChunkLocation& location)
    : map_(location.cube->map),
      mapLength_(location.cube->mapLength),
      areaStart_(static_cast<int64_t>(location.page) * HOLAP_DATA_AREA_SIZE + location.position +
                 CHUNK_ENTRY_HEADER_SIZE),
      size_(location.state == ChunkState::kStored ? location.payloadSize : 0) {}

const unsigned char* PayloadView::contiguous(int64_t offset, int64_t length) const {
  return mappedPayloadBytes(map_, mapLength_, areaStart_ + offset, length);
}

void PayloadView::copy(int64_t offset, int64_t length, unsigned char* out) const {
  int64_t area = areaStart_ + offset;
  while (length > 0) {
    int64_t position = area % HOLAP_DATA_AREA_SIZE;
    int64_t piece = std::min<int64_t>(length, HOLAP_DATA_AREA_SIZE - position);
    int64_t fileOffset = dataPageOffset(area / HOLAP_DATA_AREA_SIZE) + HOLAP_PAGE_HEADER_SIZE + position;
    int64_t available = std::max<int64_t>(0, std::min(piece, mapLength_ - fileOffset));
    if (available > 0) memcpy(out, map_ + fileOffset, static_cast<size_t>(available));
    if (available < piece) memset(out + available, 0, static_cast<size_t>(piece - available));
    out += piece;
    area += piece;
    length -= piece;
  }
}

void PayloadView::prefetch(int64_t offset, int64_t length) const {
  int64_t area = areaStart_ + offset;
  while (length > 0) {
    int64_t position = area % HOLAP_DATA_AREA_SIZE;
    int64_t piece = std::min<int64_t>(length, HOLAP_DATA_AREA_SIZE - position);
    int64_t fileOffset = dataPageOffset(area / HOLAP_DATA_AREA_SIZE) + HOLAP_PAGE_HEADER_SIZE + position;
    int64_t end = std::min(fileOffset + piece, mapLength_);
    for (int64_t at = fileOffset & ~int64_t{63}; at < end; at += 64) __builtin_prefetch(map_ + at);
    area += piece;
    length -= piece;
  }
}

unsigned char PayloadView::byte(int64_t offset) const {
  unsigned char value;
  copy(offset, 1, &value);
  return value;
}

uint32_t PayloadView::key(int64_t offset, int width) const {
  if (const unsigned char* bytes = contiguous(offset, width)) return decodeKey(bytes, width);
  unsigned char bytes[4];
  copy(offset, width, bytes);
  return decodeKey(bytes, width);
}

}  // namespace holap

namespace {

using holap::ChunkLocation;
using holap::ChunkState;
using holap::CubeGrid;
using holap::PayloadView;

void copyCell(const PayloadView& view, int64_t offset, int32_t cellSize, unsigned char* out) {
  if (const unsigned char* bytes = view.contiguous(offset, cellSize))
    memcpy(out, bytes, static_cast<size_t>(cellSize));
  else
    view.copy(offset, cellSize, out);
}

// The binary search of the sparse entries between payload offsets `begin`
// and `end`, exactly as the extraction does it: keys compared as signed
// 32-bit numbers, ending when lo meets mid. Returns the entry's payload
// offset, or -1.
int64_t findSparseEntry(const PayloadView& view, const CubeGrid& grid, int64_t begin, int64_t end,
                        int64_t wanted) {
  if (end - begin < grid.entrySize) return -1;
  // Sections are shorter than a payload, whose size is a 32-bit number: the
  // narrower division is the quicker.
  int64_t count = static_cast<uint32_t>(end - begin) / static_cast<uint32_t>(grid.entrySize);
  // A small section is fetched whole at once rather than line by line as
  // the search's reads depend on each other.
  if (end - begin <= kPrefetchedSection) view.prefetch(begin, end - begin);
  int32_t key = static_cast<int32_t>(wanted);
  int64_t lo = 0;
  int64_t hi = count;
  // A section that lies whole on one mapped page, as most do, is searched
  // in place; the others key by key through the view.
  const unsigned char* section = view.contiguous(begin, count * grid.entrySize);
  for (;;) {
    int64_t mid = (lo + hi) / 2;
    int64_t at = begin + mid * grid.entrySize;
    int32_t found = static_cast<int32_t>(section ? decodeKey(section + mid * grid.entrySize, grid.keyWidth)
                                                 : view.key(at, grid.keyWidth));
    if (found == key) return at + grid.keyWidth;
    if (lo == mid) return -1;
    if (found > key)
      hi = mid;
    else
      lo = mid;
  }
}

// Bits [from, to) of the payload's bitmap, counted.
int64_t countBits(const PayloadView& view, const unsigned char* bitmap, int64_t from, int64_t to) {
  int64_t count = 0;
  int64_t bit = from;
  while (bit < to && (bit & 7) != 0) {
    unsigned char byte = bitmap ? bitmap[bit >> 3] : view.byte(bit >> 3);
    count += (byte >> (bit & 7)) & 1;
    bit++;
  }
  if (bitmap) {
    for (; bit + 64 <= to; bit += 64) {
      uint64_t word;
      memcpy(&word, bitmap + (bit >> 3), 8);
      count += __builtin_popcountll(word);
    }
  }
  for (; bit + 8 <= to; bit += 8)
    count += __builtin_popcount(bitmap ? bitmap[bit >> 3] : view.byte(bit >> 3));
  for (; bit < to; bit++) {
    unsigned char byte = bitmap ? bitmap[bit >> 3] : view.byte(bit >> 3);
    count += (byte >> (bit & 7)) & 1;
  }
  return count;
}

bool testBit(const PayloadView& view, const unsigned char* bitmap, int64_t bit) {
  unsigned char byte = bitmap ? bitmap[bit >> 3] : view.byte(bit >> 3);
  return (byte >> (bit & 7)) & 1;
}

// A mixed chunk's layout: where the dense core and the sparse section lie.
struct MixedLayout {
  const unsigned char* bitmap;  // in place when contiguous, else null (read through the view)
  int64_t denseBase;
  int64_t sparseBase;
  int32_t valueCounts[MAX_DIMENSIONS];
};

const char* readMixedLayout(const PayloadView& view, const CubeGrid& grid, MixedLayout* layout) {
  int64_t bitmapBytes = (grid.bitmapBits + 7) / 8;
  if (bitmapBytes > view.size()) return "the mixed payload is shorter than its bitmap";
  layout->bitmap = view.contiguous(0, bitmapBytes);
  int64_t coreCells = 1;
  for (int d = 0; d < grid.numDimensions; d++) {
    int64_t start = grid.bitmapRunStart[d];
    int64_t present = countBits(view, layout->bitmap, start, start + grid.chunkSizes[d]);
    if (present > MAX_MIXED_VALUES)
      return "the mixed chunk has more than 128 present values in one dimension";
    layout->valueCounts[d] = static_cast<int32_t>(present);
    coreCells *= present;  // at most cellsPerChunk
  }
  layout->denseBase = bitmapBytes;
  layout->sparseBase = bitmapBytes + coreCells * grid.cellSize;
  if (layout->sparseBase > view.size())
    return "the mixed payload is shorter than its bitmap and dense core";
  return nullptr;
}

int readMixedCell(const PayloadView& view, const CubeGrid& grid, int64_t offset, unsigned char* out,
                  const char** reason) {
  MixedLayout layout;
  if ((*reason = readMixedLayout(view, grid, &layout))) return ERR_FAIL;
  int64_t coreIndex = 0;
  bool inCore = true;
  for (int d = 0; d < grid.numDimensions && inCore; d++) {
    int64_t value = offset / grid.offsetStride[d] % grid.chunkSizes[d];
    int64_t start = grid.bitmapRunStart[d];
    if (!testBit(view, layout.bitmap, start + value)) {
      inCore = false;
      break;
    }
    coreIndex = coreIndex * layout.valueCounts[d] + countBits(view, layout.bitmap, start, start + value);
  }
  if (inCore) {
    copyCell(view, layout.denseBase + coreIndex * grid.cellSize, grid.cellSize, out);
    return STATUS_OK;
  }
  int64_t at = findSparseEntry(view, grid, layout.sparseBase, view.size(), offset);
  if (at < 0)
    memset(out, 0, static_cast<size_t>(grid.cellSize));
  else
    copyCell(view, at, grid.cellSize, out);
  return STATUS_OK;
}

}  // namespace

namespace holap {

int readCell(const ChunkLocation& location, int64_t inChunkOffset, unsigned char* out,
             const char** reason) {
  const CubeGrid& grid = location.cube->grid;
  size_t cellSize = static_cast<size_t>(grid.cellSize);
  // An empty dense or sparse payload holds no cell; an empty mixed one lacks
  // its bitmap, which readMixedCell refuses.
  if (location.state != ChunkState::kStored ||
      (location.payloadSize == 0 && location.encoding != CHUNK_MIXED)) {
    memset(out, 0, cellSize);
    return STATUS_OK;
  }
  countRead();
  PayloadView view(location);
  switch (location.encoding) {
    case CHUNK_DENSE: {
      int64_t at = inChunkOffset * grid.cellSize;
      if (at + grid.cellSize > view.size()) {
        *reason = "the dense payload does not reach the cell";
        return ERR_FAIL;
      }
      copyCell(view, at, grid.cellSize, out);
      return STATUS_OK;
    }
    case CHUNK_SPARSE: {
      int64_t at = findSparseEntry(view, grid, 0, view.size(), inChunkOffset);
      if (at < 0)
        memset(out, 0, cellSize);
      else
        copyCell(view, at, grid.cellSize, out);
      return STATUS_OK;
    }
    case CHUNK_MIXED:
      return readMixedCell(view, grid, inChunkOffset, out, reason);
  }
  *reason = "the entry's encoding is not 1, 2 or 3";
  return ERR_FAIL;
}

}  // namespace holap

namespace {

// One walk over the stored cells of a chunk that lie in a range of in-chunk
// positions; see forEachStoredCell.
class CellWalk {
 public:
  CellWalk(const ChunkLocation& location, const int32_t* low, const int32_t* high,
           holap::CellVisitor visit, void* context)
      : grid_(location.cube->grid), view_(location), visit_(visit), context_(context) {
    int32_t first[MAX_DIMENSIONS];
    edge_ = holap::chunkBounds(grid_, location.chunkNum, first, extent_);
    whole_ = true;
    for (int d = 0; d < grid_.numDimensions; d++) {
      low_[d] = low ? std::max(low[d], 0) : 0;
      high_[d] = high ? std::min(high[d], extent_[d] - 1) : extent_[d] - 1;
      if (low_[d] > high_[d]) empty_ = true;
      if (low_[d] != 0 || high_[d] != extent_[d] - 1) whole_ = false;
    }
    if (grid_.cellSize > static_cast<int32_t>(sizeof small_)) scratch_.resize(grid_.cellSize);
  }

  bool empty() const { return empty_; }

  int dense(const char** reason) {
    int n = grid_.numDimensions;
    int64_t last = 0;  // the highest in-chunk offset of the range
    for (int d = 0; d < n; d++) last += high_[d] * grid_.offsetStride[d];
    if ((last + 1) * grid_.cellSize > view_.size()) {
      *reason = "the dense payload does not reach every cell of the chunk";
      return ERR_FAIL;
    }
    if (whole_ && !edge_) {
      for (int64_t offset = 0; offset < grid_.cellsPerChunk; offset++)
        if (!visitAt(offset, offset * grid_.cellSize)) return STATUS_OK;
      return STATUS_OK;
    }
    // Row by row of the last dimension, over the range only.
    int32_t position[MAX_DIMENSIONS];
    for (int d = 0; d < n; d++) position[d] = low_[d];
    for (;;) {
      int64_t rowStart = 0;
      for (int d = 0; d < n - 1; d++) rowStart += position[d] * grid_.offsetStride[d];
      for (int64_t v = low_[n - 1]; v <= high_[n - 1]; v++)
        if (!visitAt(rowStart + v, (rowStart + v) * grid_.cellSize)) return STATUS_OK;
      if (!advance(position, n - 2)) return STATUS_OK;
    }
  }

  int sparse(const char** reason) {
    int64_t count = view_.size() / grid_.entrySize;
    int64_t previous = -1;
    for (int64_t i = 0; i < count; i++) {
      int64_t at = i * grid_.entrySize;
      int64_t key = view_.key(at, grid_.keyWidth);
      if ((*reason = checkKey(key, previous))) return ERR_FAIL;
      previous = key;
      if (!reachable(key, nullptr)) continue;
      if (!visitAt(key, at + grid_.keyWidth)) return STATUS_OK;
    }
    return STATUS_OK;
  }

  // A mixed chunk: the dense core and the sparse section, merged in in-chunk
  // order.
  int mixed(const char** reason) {
    MixedLayout layout;
    if ((*reason = readMixedLayout(view_, grid_, &layout))) return ERR_FAIL;
    int n = grid_.numDimensions;
    // Per dimension, the present values in the range and their positions
    // among all present values of the dimension.
    std::vector<std::pair<int32_t, int32_t>> present[MAX_DIMENSIONS];
    bool coreLeft = true;
    for (int d = 0; d < n; d++) {
      int64_t start = grid_.bitmapRunStart[d];
      int32_t position = 0;
      for (int32_t v = 0; v <= high_[d]; v++) {
        if (!testBit(view_, layout.bitmap, start + v)) continue;
        if (v >= low_[d]) present[d].emplace_back(v, position);
        position++;
      }
      if (present[d].empty()) coreLeft = false;
    }
    int64_t sparseAt = layout.sparseBase;
    int64_t sparseEnd =
        layout.sparseBase + (view_.size() - layout.sparseBase) / grid_.entrySize * grid_.entrySize;
    int64_t previousKey = -1;
    int64_t sparseKey = -1;
    // Moves sparseAt to the next entry that a point query in the range can
    // read, its key in sparseKey (-1 at the end).
    auto nextSparse = [&]() -> const char* {
      for (; sparseAt < sparseEnd; sparseAt += grid_.entrySize) {
        int64_t key = view_.key(sparseAt, grid_.keyWidth);
        if (const char* fault = checkKey(key, previousKey)) return fault;
        previousKey = key;
        if (reachable(key, &layout)) {
          sparseKey = key;
          return nullptr;
        }
      }
      sparseKey = -1;
      return nullptr;
    };
    if ((*reason = nextSparse())) return ERR_FAIL;
    int32_t index[MAX_DIMENSIONS] = {0};
    while (coreLeft || sparseKey >= 0) {
      int64_t coreOffset = -1;
      int64_t coreIndex = 0;
      if (coreLeft) {
        coreOffset = 0;
        for (int d = 0; d < n; d++) {
          coreOffset += present[d][index[d]].first * grid_.offsetStride[d];
          coreIndex = coreIndex * layout.valueCounts[d] + present[d][index[d]].second;
        }
      }
      if (coreOffset >= 0 && (sparseKey < 0 || coreOffset < sparseKey)) {
        if (!visitAt(coreOffset, layout.denseBase + coreIndex * grid_.cellSize)) return STATUS_OK;
        int d = n - 1;
        while (d >= 0 && ++index[d] == static_cast<int32_t>(present[d].size())) {
          index[d] = 0;
          d--;
        }
        coreLeft = d >= 0;
      } else {
        if (!visitAt(sparseKey, sparseAt + grid_.keyWidth)) return STATUS_OK;
        sparseAt += grid_.entrySize;
        if ((*reason = nextSparse())) return ERR_FAIL;
      }
    }
    return STATUS_OK;
  }

 private:
  // Steps the positions of dimensions 0..top through the range, last fastest.
  bool advance(int32_t* position, int top) const {
    int d = top;
    while (d >= 0 && ++position[d] > high_[d]) {
      position[d] = low_[d];
      d--;
    }
    return d >= 0;
  }

  // Keys must ascend strictly and name cells of the chunk; otherwise the
  // binary search of a point query could miss entries that a walk finds.
  const char* checkKey(int64_t key, int64_t previous) const {
    if (key <= previous) return "the sparse keys do not ascend";
    if (key >= grid_.cellsPerChunk) return "a sparse key lies beyond the chunk's cells";
    return nullptr;
  }

  // Whether a point query in the range reads the sparse entry of `key`: its
  // cell lies in the range (and so in the cube), and in a mixed chunk one of
  // its values is absent from the core (else the query reads the core).
  bool reachable(int64_t key, const MixedLayout* mixed) const {
    bool checkRange = edge_ || !whole_;
    if (!checkRange && !mixed) return true;
    bool allPresent = mixed != nullptr;
    for (int d = 0; d < grid_.numDimensions; d++) {
      int64_t value = key / grid_.offsetStride[d] % grid_.chunkSizes[d];
      if (value < low_[d] || value > high_[d]) return false;
      if (allPresent && !testBit(view_, mixed->bitmap, grid_.bitmapRunStart[d] + value))
        allPresent = false;
      if (!allPresent && !checkRange) return true;
    }
    return !allPresent;
  }

  bool visitAt(int64_t inChunkOffset, int64_t payloadOffset) {
    const unsigned char* bytes = view_.contiguous(payloadOffset, grid_.cellSize);
    if (!bytes) {
      unsigned char* buffer = scratch_.empty() ? small_ : scratch_.data();
      view_.copy(payloadOffset, grid_.cellSize, buffer);
      bytes = buffer;
    }
    return visit_(context_, inChunkOffset, bytes);
  }

  const CubeGrid& grid_;
  PayloadView view_;
  holap::CellVisitor visit_;
  void* context_;
  bool edge_ = false;
  bool whole_ = true;
  bool empty_ = false;
  int32_t extent_[MAX_DIMENSIONS];
  int32_t low_[MAX_DIMENSIONS];
  int32_t high_[MAX_DIMENSIONS];
  unsigned char small_[16];
  std::vector<unsigned char> scratch_;
};

}  // namespace

namespace holap {

int forEachStoredCell(const ChunkLocation& location, const int32_t* low, const int32_t* high,
                      CellVisitor visit, void* context, const char** reason) {
  if (location.state != ChunkState::kStored ||
      (location.payloadSize == 0 && location.encoding != CHUNK_MIXED))
    return STATUS_OK;
  CellWalk walk(location, low, high, visit, context);
  if (walk.empty()) return STATUS_OK;
  countRead();
  switch (location.encoding) {
    case CHUNK_DENSE:
      return walk.dense(reason);
    case CHUNK_SPARSE:
      return walk.sparse(reason);
    case CHUNK_MIXED:
      return walk.mixed(reason);
  }
  *reason = "the entry's encoding is not 1, 2 or 3";
  return ERR_FAIL;
}

int forEachStoredCell(const ChunkLocation& location, CellVisitor visit, void* context,
                      const char** reason) {
  return forEachStoredCell(location, nullptr, nullptr, visit, context, reason);
}

}  // namespace holap

namespace {

void reportOutOfRange(const char* operation, const CubeGrid& grid, const int32_t* coordinates,
                      int dimension) {
  char message[200];
  snprintf(message, sizeof message, "%s: coordinate %d of dimension %d is outside 0 to %d", operation,
           coordinates[dimension], dimension, grid.dimensionSizes[dimension] - 1);
  printusrerr(message);
}

void reportBrokenChunk(const char* operation, const ChunkLocation& location, const char* reason) {
  char message[300];
  snprintf(message, sizeof message, "%s: chunk %u is unreadable (data page %d, position %d): %s",
           operation, location.chunkNum, location.page, location.position, reason);
  printusrerr(message);
}

}  // namespace

int holapCubeOpen(const char* path, HolapCube** cube) {
  *cube = nullptr;
  HolapFileHeader* header = nullptr;
  if (holapFileOpenReadOnly(path, &header) != STATUS_OK) {
    printusrerr("holapCubeOpen: call to holapFileOpenReadOnly failed");
    return ERR_FAIL;
  }
  struct stat status;
  if (fstat(header->fd, &status) != 0) {
    printsyserr("holapCubeOpen: call to fstat failed");
    holapFileClose(header);
    return ERR_OPEN;
  }
  // The header check guarantees at least the header page, so the mapping is never empty.
  void* map = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, header->fd, 0);
  if (map == MAP_FAILED) {
    printsyserr("holapCubeOpen: call to mmap failed");
    holapFileClose(header);
    return ERR_OPEN;
  }
  void* memory = holapCalloc(1, sizeof(HolapCube));
  if (!memory) {
    printsyserr("holapCubeOpen: call to calloc failed");
    munmap(map, static_cast<size_t>(status.st_size));
    holapFileClose(header);
    return ERR_NOMEM;
  }
  HolapCube* opened = new (memory) HolapCube();
  opened->header = header;
  opened->map = static_cast<const unsigned char*>(map);
  opened->mapLength = status.st_size;
  opened->grid = holap::gridOf(*header);
  int64_t chunks = 1;
  for (int d = 0; d < opened->grid.numDimensions; d++) chunks *= opened->grid.chunksAlong[d];
  if (chunks <= kRememberedChunksLimit) {
    opened->remembered =
        static_cast<RememberedChunk*>(holapCalloc(static_cast<size_t>(chunks), sizeof(RememberedChunk)));
    if (!opened->remembered) {
      printsyserr("holapCubeOpen: call to calloc failed");
      opened->~HolapCube();
      free(opened);
      munmap(map, static_cast<size_t>(status.st_size));
      holapFileClose(header);
      return ERR_NOMEM;
    }
    opened->rememberedChunks = chunks;
  }
  *cube = opened;
  return STATUS_OK;
}

int holapCubeClose(HolapCube* cube) {
  if (!cube) return STATUS_OK;
  int result = STATUS_OK;
  if (munmap(const_cast<unsigned char*>(cube->map), static_cast<size_t>(cube->mapLength)) != 0) {
    printsyserr("holapCubeClose: call to munmap failed");
    result = ERR_FAIL;
  }
  if (holapFileClose(cube->header) != STATUS_OK) {
    printusrerr("holapCubeClose: call to holapFileClose failed");
    result = ERR_FAIL;
  }
  free(cube->remembered);
  cube->~HolapCube();
  free(cube);
  return result;
}

const HolapFileHeader* holapCubeHeader(const HolapCube* cube) { return cube->header; }

int holapCubeGetCell(const HolapCube* cube, const int32_t* coordinates, void* cellOut) {
  const CubeGrid& grid = cube->grid;
  int bad = holap::firstInvalidDimension(grid, coordinates);
  if (bad >= 0) {
    reportOutOfRange("holapCubeGetCell", grid, coordinates, bad);
    return ERR_DIM_RANGE;
  }
  uint32_t chunkNum;
  int64_t offset;
  holap::locateCell(grid, coordinates, &chunkNum, &offset);
  if (const unsigned char* cell = rememberedDenseCell(cube, chunkNum, offset)) {
    countLookup();
    countRead();
    memcpy(cellOut, cell, static_cast<size_t>(grid.cellSize));
    return STATUS_OK;
  }
  ChunkLocation location = holap::findChunk(cube, chunkNum);
  const char* reason = location.reason;
  if (location.state == ChunkState::kCorrupt ||
      holap::readCell(location, offset, static_cast<unsigned char*>(cellOut), &reason) != STATUS_OK) {
    reportBrokenChunk("holapCubeGetCell", location, reason);
    return ERR_FAIL;
  }
  return STATUS_OK;
}

namespace {

// Queries are answered in blocks, so that the work space stays bounded; each
// chunk is located once per block.
constexpr int64_t kBatchBlock = int64_t{1} << 22;

// Sorts `keys` (chunk number in the high 32 bits, query index in the low)
// by chunk number, keeping query order within a chunk: an LSD radix sort
// over the bits that chunk numbers of this cube use.
void sortByChunk(uint64_t* keys, uint64_t* spare, int64_t count, int chunkBits) {
  if (count < 256) {
    std::sort(keys, keys + count);
    return;
  }
  constexpr int kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  int64_t histogram[kBuckets];
  uint64_t* from = keys;
  uint64_t* to = spare;
  for (int shift = 32; shift < 32 + chunkBits; shift += kDigitBits) {
    std::fill(histogram, histogram + kBuckets, 0);
    for (int64_t i = 0; i < count; i++) histogram[(from[i] >> shift) & (kBuckets - 1)]++;
    int64_t position = 0;
    for (auto& bucket : histogram) {
      int64_t size = bucket;
      bucket = position;
      position += size;
    }
    for (int64_t i = 0; i < count; i++) to[histogram[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys) memcpy(keys, from, static_cast<size_t>(count) * sizeof(uint64_t));
}

int bitsFor(int64_t value) {
  int bits = 0;
  while (bits < 32 && (value >> bits) != 0) bits++;
  return bits;
}

struct BatchFailures {
  int64_t outOfRange = 0;
  int64_t firstOutOfRange = -1;
  int firstBadDimension = 0;
  int64_t brokenChunks = 0;
  int64_t failedQueries = 0;
};

int answerBlock(const HolapCube* cube, int64_t begin, int64_t length, const int32_t* coordinates,
                unsigned char* cellsOut, int* statusesOut, uint64_t* work, BatchFailures* failures) {
  const CubeGrid& grid = cube->grid;
  const int n = grid.numDimensions;
  const int64_t cellSize = grid.cellSize;
  uint64_t* keys = work;
  uint64_t* spare = work + length;
  uint32_t* offsets = reinterpret_cast<uint32_t*>(work + 2 * length);
  int64_t valid = 0;
  // Queries in chunks located before, whose answer cannot fail (a cell that
  // rememberedDenseCell serves, a chunk not stored, a sparse chunk), are
  // answered at once, a window at a time: the memory of every query of the
  // window is asked for before the first is read, so that their cache
  // misses overlap. The others are sorted by chunk and answered below.
  constexpr int64_t kWindow = 32;
  struct Direct {
    const unsigned char* cell;  // a dense cell, or null
    bool located;               // else: the location below
    ChunkLocation location;
    int64_t offset;
  };
  Direct direct[kWindow];
  for (int64_t window = 0; window < length; window += kWindow) {
    const int64_t windowEnd = std::min(length, window + kWindow);
    for (int64_t i = window; i < windowEnd; i++) {
      Direct& answer = direct[i - window];
      answer.cell = nullptr;
      answer.located = false;
      const int32_t* query = coordinates + (begin + i) * n;
      int bad = holap::firstInvalidDimension(grid, query);
      if (bad >= 0) {
        statusesOut[begin + i] = ERR_DIM_RANGE;
        if (failures->outOfRange++ == 0) {
          failures->firstOutOfRange = begin + i;
          failures->firstBadDimension = bad;
        }
        continue;
      }
      uint32_t chunkNum;
      int64_t offset;
      holap::locateCell(grid, query, &chunkNum, &offset);
      if (const unsigned char* cell = rememberedDenseCell(cube, chunkNum, offset)) {
        __builtin_prefetch(cell);
        answer.cell = cell;
        continue;
      }
      if (recallChunk(cube, chunkNum, &answer.location) &&
          (answer.location.state == ChunkState::kNotStored || answer.location.encoding == CHUNK_SPARSE)) {
        if (answer.location.state == ChunkState::kStored)
          PayloadView(answer.location).prefetch(0, std::min<int64_t>(answer.location.payloadSize, kDirectPrefetch));
        answer.located = true;
        answer.offset = offset;
        continue;
      }
      keys[valid++] = (static_cast<uint64_t>(chunkNum) << 32) | static_cast<uint64_t>(i);
      offsets[i] = static_cast<uint32_t>(offset);
    }
    for (int64_t i = window; i < windowEnd; i++) {
      const Direct& answer = direct[i - window];
      unsigned char* out = cellsOut + (begin + i) * cellSize;
      if (answer.cell) {
        countRead();
        memcpy(out, answer.cell, static_cast<size_t>(cellSize));
        statusesOut[begin + i] = STATUS_OK;
      } else if (answer.located) {
        const char* reason = nullptr;
        statusesOut[begin + i] = holap::readCell(answer.location, answer.offset, out, &reason);
      }
    }
  }
  int64_t chunks = 1;
  for (int d = 0; d < n; d++) chunks *= grid.chunksAlong[d];
  sortByChunk(keys, spare, valid, bitsFor(chunks - 1));

  // Chunks are taken kGroup at a time, each step done for the whole group
  // before the next, so that the memory reads of a group overlap: page
  // headers, then first entries, then the search and cell addresses, then
  // the cells. Only hints are added; every answer comes from findChunk's
  // search and readCell.
  constexpr int kGroup = 16;
  struct Pending {
    int64_t begin, end;  // its queries: keys[begin..end)
    int32_t startPage;
    bool known;  // located by an earlier search
    ChunkLocation location;
  };
  Pending group[kGroup];
  for (int64_t at = 0; at < valid;) {
    int size = 0;
    for (; size < kGroup && at < valid; size++) {
      uint32_t chunkNum = static_cast<uint32_t>(keys[at] >> 32);
      int64_t end = at;
      while (end < valid && static_cast<uint32_t>(keys[end] >> 32) == chunkNum) end++;
      group[size].begin = at;
      group[size].end = end;
      group[size].known = false;
      group[size].location = ChunkLocation{};
      group[size].location.cube = cube;
      group[size].location.chunkNum = chunkNum;
      at = end;
    }
    if (grid.numDataPages > 0) {
      for (int g = 0; g < size; g++) {
        group[g].known = recallChunk(cube, group[g].location.chunkNum, &group[g].location);
        if (group[g].known) continue;
        group[g].startPage = findPageNumber(cube->header, group[g].location.chunkNum);
        prefetchFile(cube, dataPageOffset(group[g].startPage), HOLAP_PAGE_HEADER_SIZE);
      }
      for (int g = 0; g < size; g++) {
        if (group[g].known) continue;
        int64_t page = dataPageOffset(group[g].startPage);
        uint32_t first = mappedFixed32(cube, page + PAGE_FIRST_ENTRY_OFFSET);
        if (first >= HOLAP_PAGE_HEADER_SIZE && first < HOLAP_PAGE_SIZE)
          prefetchFile(cube, page + first, CHUNK_ENTRY_HEADER_SIZE);
      }
    }
    for (int g = 0; g < size; g++) {
      countLookup();
      if (grid.numDataPages > 0 && !group[g].known) {
        group[g].location = findChunkFrom(cube, group[g].location.chunkNum, group[g].startPage);
        rememberChunk(cube, group[g].location);
      }
      const ChunkLocation& location = group[g].location;
      if (location.state != ChunkState::kStored) continue;
      PayloadView view(location);
      if (location.encoding == CHUNK_DENSE) {
        for (int64_t k = group[g].begin; k < group[g].end; k++)
          view.prefetch(static_cast<int64_t>(offsets[keys[k] & 0xFFFFFFFFu]) * cellSize, cellSize);
      } else {
        view.prefetch(0, std::min<int64_t>(view.size(), kPrefetchedSection));
      }
    }
    for (int g = 0; g < size; g++) {
      const ChunkLocation& location = group[g].location;
      bool broken = false;
      for (int64_t k = group[g].begin; k < group[g].end; k++) {
        int64_t i = static_cast<int64_t>(keys[k] & 0xFFFFFFFFu);
        const char* reason = location.reason;
        int status = location.state == ChunkState::kCorrupt
                         ? ERR_FAIL
                         : holap::readCell(location, offsets[i], cellsOut + (begin + i) * cellSize, &reason);
        statusesOut[begin + i] = status;
        if (status != STATUS_OK) {
          failures->failedQueries++;
          if (!broken) {
            broken = true;
            if (failures->brokenChunks++ == 0) reportBrokenChunk("holapCubeGetCells", location, reason);
          }
        }
      }
    }
  }
  return STATUS_OK;
}

}  // namespace

int holapCubeGetCells(const HolapCube* cube, int64_t count, const int32_t* coordinates,
                      void* cellsOut, int* statusesOut) {
  if (count <= 0) return STATUS_OK;
  int64_t block = std::min(count, kBatchBlock);
  // Two key arrays and one array of in-chunk offsets (half a key each).
  size_t words = static_cast<size_t>(2 * block + (block + 1) / 2);
  auto* work = static_cast<uint64_t*>(holapCalloc(words, sizeof(uint64_t)));
  if (!work) {
    printsyserr("holapCubeGetCells: call to calloc failed");
    for (int64_t i = 0; i < count; i++) statusesOut[i] = ERR_NOMEM;
    return ERR_NOMEM;
  }
  BatchFailures failures;
  for (int64_t begin = 0; begin < count; begin += block) {
    int64_t length = std::min(block, count - begin);
    answerBlock(cube, begin, length, coordinates, static_cast<unsigned char*>(cellsOut), statusesOut,
                work, &failures);
  }
  free(work);
  if (failures.outOfRange > 0) {
    char operation[120];
    snprintf(operation, sizeof operation, "holapCubeGetCells: query %lld (one of %lld out of range)",
             static_cast<long long>(failures.firstOutOfRange), static_cast<long long>(failures.outOfRange));
    reportOutOfRange(operation, cube->grid,
                     coordinates + failures.firstOutOfRange * cube->grid.numDimensions,
                     failures.firstBadDimension);
  }
  if (failures.brokenChunks > 1) {
    char message[160];
    snprintf(message, sizeof message, "holapCubeGetCells: %lld chunks unreadable, %lld queries failed",
             static_cast<long long>(failures.brokenChunks), static_cast<long long>(failures.failedQueries));
    printusrerr(message);
  }
  if (failures.failedQueries > 0) return ERR_FAIL;
  if (failures.outOfRange > 0) return ERR_DIM_RANGE;
  return STATUS_OK;
}

#ifdef HOLAP_FAULT_INJECTION
void holapChunkCountersReset(void) {
  chunkLookups = 0;
  chunkReads = 0;
}
int64_t holapChunkLookupCount(void) { return chunkLookups; }
int64_t holapChunkReadCount(void) { return chunkReads; }
#endif
