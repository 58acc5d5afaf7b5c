#include "holapFastRead.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>

#include "faultInjection.h"
#include "holapDataAccess.h"

// Where the search found a chunk, kept so that later queries of the chunk
// go straight to its payload: the search reads the page map and a page's
// entry headers, memory reads that each miss the caches on a large cube,
// before the cell's own read. Two words, written by whichever query searched
// the chunk first (queries on other threads may write the same values at the
// same time, hence the atomic accesses):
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
  holap::EntryStarts starts;
  RememberedChunk* remembered = nullptr;  // one per chunk number, or null
  int64_t rememberedChunks = 0;
};

namespace {

using holap::ChunkLocation;
using holap::ChunkState;
using holap::CubeGrid;
using holap::PayloadView;

#ifdef HOLAP_FAULT_INJECTION
thread_local int64_t chunkLookups = 0;
thread_local int64_t chunkReads = 0;
thread_local int64_t pageVisits = 0;
inline void countLookup() { chunkLookups++; }
inline void countRead() { chunkReads++; }
inline void countPageVisit() { pageVisits++; }
#else
inline void countLookup() {}
inline void countRead() {}
inline void countPageVisit() {}
#endif

// Sparse sections up to this size are prefetched whole before a search.
constexpr int64_t kPrefetchedSection = 4096;

// Cubes of up to this many chunks keep the chunks' locations (16 bytes each,
// allocated zeroed, so that pages never touched cost no memory).
constexpr int64_t kRememberedChunksLimit = int64_t{1} << 22;
constexpr uint64_t kRemembered = uint64_t{1} << 63;

// The location found earlier for chunk `chunkNum`, if any.
bool recallChunk(const HolapCube* cube, uint32_t chunkNum, ChunkLocation* location) {
  if (static_cast<int64_t>(chunkNum) >= cube->rememberedChunks) return false;
  const RememberedChunk& slot = cube->remembered[chunkNum];
  uint64_t entry = __atomic_load_n(&slot.entry, __ATOMIC_ACQUIRE);
  if (!(entry & kRemembered)) return false;
  uint64_t place = __atomic_load_n(&slot.place, __ATOMIC_RELAXED);
  location->cube = cube;
  location->chunkNum = chunkNum;
  location->state = static_cast<ChunkState>((entry >> 40) & 0xFF);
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
// (that work kept consecutive queries from overlapping their cache misses).
// Null otherwise; readCell then answers.
const unsigned char* rememberedDenseCell(const HolapCube* cube, uint32_t chunkNum, int64_t offset) {
  if (static_cast<int64_t>(chunkNum) >= cube->rememberedChunks) return nullptr;
  const RememberedChunk& slot = cube->remembered[chunkNum];
  uint64_t entry = __atomic_load_n(&slot.entry, __ATOMIC_ACQUIRE);
  constexpr uint64_t kStoredDense = kRemembered | (static_cast<uint64_t>(ChunkState::kStored) << 40) |
                                    (static_cast<uint64_t>(CHUNK_DENSE) << 32);
  if ((entry & ~uint64_t{0xFFFFFFFF}) != kStoredDense) return nullptr;
  const int64_t cellSize = cube->grid.cellSize;
  const int64_t at = offset * cellSize;
  if (at + cellSize > static_cast<int64_t>(static_cast<uint32_t>(entry))) return nullptr;
  uint64_t place = __atomic_load_n(&slot.place, __ATOMIC_RELAXED);
  int64_t area = holap::payloadAreaStart(static_cast<int32_t>(place >> 12), static_cast<int64_t>(place & 0xFFF)) + at;
  if (area % HOLAP_DATA_AREA_SIZE + cellSize > HOLAP_DATA_AREA_SIZE) return nullptr;
  int64_t fileOffset = holap::areaFileOffset(area);
  return fileOffset + cellSize <= cube->mapLength ? cube->map + fileOffset : nullptr;
}

void rememberChunk(const HolapCube* cube, const ChunkLocation& location) {
  if (location.state == ChunkState::kCorrupt) return;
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

ChunkLocation corrupt(ChunkLocation location, int32_t page, int64_t position, const char* reason) {
  location.state = ChunkState::kCorrupt;
  location.page = page;
  location.position = static_cast<int32_t>(position);
  location.reason = reason;
  return location;
}

// The location of an entry found for chunk `chunkNum`, checked against the
// data pages and the end of the file.
ChunkLocation foundLocation(const HolapCube* cube, uint32_t chunkNum, int32_t page, int64_t position,
                            const holap::EntryHeader& header) {
  ChunkLocation location;
  location.cube = cube;
  location.chunkNum = chunkNum;
  holap::EntryFault fault =
      holap::checkFoundEntry(header, page, position, cube->grid.numDataPages, cube->mapLength);
  if (fault != holap::EntryFault::kNone) return corrupt(location, page, position, holap::entryFaultText(fault));
  location.state = ChunkState::kStored;
  location.page = page;
  location.position = static_cast<int32_t>(position);
  location.encoding = header.encoding;
  location.payloadSize = header.payloadSize;
  return location;
}

ChunkLocation searchedLocation(const HolapCube* cube, uint32_t chunkNum, const holap::EntrySearch& search) {
  ChunkLocation location;
  location.cube = cube;
  location.chunkNum = chunkNum;
  switch (search.outcome) {
    case holap::EntrySearch::kFound:
      return foundLocation(cube, chunkNum, search.page, search.position, search.header);
    case holap::EntrySearch::kNotStored:
      return location;
    case holap::EntrySearch::kNegativePassed:
      return corrupt(location, search.page, search.position, "an entry before the chunk has a negative payloadSize");
    default:
      return corrupt(location, search.page, 0, "the search for the chunk does not end");
  }
}

// Starts the memory reads of a lookup of `chunkNum` ahead of it: the page
// that an orderly file's lookup scans, its header and first entry.
void prefetchLookup(const HolapCube* cube, uint32_t chunkNum) {
  if (!cube->starts.orderly()) return;
  int32_t page = cube->starts.pageFor(chunkNum);
  if (page < 0) return;
  int64_t start = holap::dataPageOffset(page);
  if (start + HOLAP_PAGE_SIZE > cube->mapLength) return;
  __builtin_prefetch(cube->map + start);
  int64_t first = holap::firstEntryPosition(cube->map + start);
  if (first >= 0) __builtin_prefetch(cube->map + start + HOLAP_PAGE_HEADER_SIZE + first);
}

}  // namespace

namespace holap {

MappedPages::MappedPages(const HolapCube* cube) : MemoryPages(cube->map, cube->mapLength, cube->grid.numDataPages) {}

const unsigned char* MappedPages::page(int32_t p) {
  countPageVisit();
  return MemoryPages::page(p);
}

const CubeGrid& cubeGrid(const HolapCube* cube) { return cube->grid; }
const EntryStarts& cubeEntryStarts(const HolapCube* cube) { return cube->starts; }

// The search of getHOLAPDataChunk, through the map of entry-start pages: it
// finds what the value query finds, without walking pages that hold no entry.
ChunkLocation findChunk(const HolapCube* cube, uint32_t chunkNum) {
  countLookup();
  ChunkLocation location;
  location.cube = cube;
  location.chunkNum = chunkNum;
  if (cube->grid.numDataPages <= 0) return location;  // nothing is stored without data pages
  if (recallChunk(cube, chunkNum, &location)) return location;
  MappedPages pages(cube);
  int32_t startPage = cube->starts.orderly() ? 0 : findPageNumber(cube->header, chunkNum);
  location = searchedLocation(cube, chunkNum, lookupEntry(pages, cube->starts, startPage, chunkNum));
  rememberChunk(cube, location);
  return location;
}

PayloadView::PayloadView(const ChunkLocation& location)
    : bytes_(PayloadBytes::mapped(location.cube->map, location.cube->mapLength,
                                  payloadAreaStart(location.page, location.position),
                                  location.state == ChunkState::kStored ? location.payloadSize : 0)) {}

int chunkLayout(const ChunkLocation& location, ChunkLayout* layout, const char** reason) {
  PayloadView view(location);
  LayoutFault fault = parseLayout(location.cube->grid, location.encoding, view.bytes(), layout);
  if (fault == LayoutFault::kNone) return STATUS_OK;
  *reason = layoutFaultText(fault, false);
  return ERR_FAIL;
}

int readCell(const ChunkLocation& location, int64_t inChunkOffset, unsigned char* out, const char** reason) {
  const CubeGrid& grid = location.cube->grid;
  // An empty dense or sparse payload holds no cell; an empty mixed one lacks
  // its bitmap, which the layout refuses.
  if (location.state != ChunkState::kStored || (location.payloadSize == 0 && location.encoding != CHUNK_MIXED)) {
    memset(out, 0, static_cast<size_t>(grid.cellSize));
    return STATUS_OK;
  }
  countRead();
  PayloadView view(location);
  ChunkLayout layout;
  if (chunkLayout(location, &layout, reason) != STATUS_OK) return ERR_FAIL;
  // A small sparse section is fetched whole at once rather than line by
  // line as the search's reads depend on each other.
  int64_t section = layout.size - layout.sparseBase;
  if (layout.encoding != CHUNK_DENSE && section <= kPrefetchedSection) view.prefetch(layout.sparseBase, section);
  LayoutFault fault;
  int64_t at = cellPosition(grid, layout, view.bytes(), inChunkOffset, &fault);
  if (fault != LayoutFault::kNone) {
    *reason = layoutFaultText(fault, false);
    return ERR_FAIL;
  }
  if (at < 0)
    memset(out, 0, static_cast<size_t>(grid.cellSize));
  else if (const unsigned char* cell = view.contiguous(at, grid.cellSize))
    memcpy(out, cell, static_cast<size_t>(grid.cellSize));
  else
    view.copy(at, grid.cellSize, out);
  return STATUS_OK;
}

namespace {

// Hands each cell of the decoder's runs to a per-cell visitor.
class CellsOfRuns : public CellRuns {
 public:
  CellsOfRuns(int32_t cellSize, CellVisitor visit, void* context)
      : cellSize_(cellSize), visit_(visit), context_(context) {}
  bool denseRun(int64_t first, const unsigned char* cells, int64_t count) override {
    for (int64_t i = 0; i < count; i++)
      if (!visit_(context_, first + i, cells + i * cellSize_)) return false;
    return true;
  }
  bool sparseCell(int64_t offset, const unsigned char* cell) override { return visit_(context_, offset, cell); }

 private:
  int64_t cellSize_;
  CellVisitor visit_;
  void* context_;
};

}  // namespace

int forEachStoredCell(const ChunkLocation& location, const int32_t* low, const int32_t* high, CellVisitor visit,
                      void* context, const char** reason) {
  if (location.state != ChunkState::kStored || (location.payloadSize == 0 && location.encoding != CHUNK_MIXED))
    return STATUS_OK;
  const CubeGrid& grid = location.cube->grid;
  countRead();
  ChunkLayout layout;
  if (chunkLayout(location, &layout, reason) != STATUS_OK) return ERR_FAIL;
  CellsOfRuns cells(grid.cellSize, visit, context);
  LayoutFault fault = walkRuns(grid, location.chunkNum, layout, PayloadView(location).bytes(), low, high, cells);
  if (fault == LayoutFault::kNone) return STATUS_OK;
  *reason = layoutFaultText(fault, true);
  return ERR_FAIL;
}

int forEachStoredCell(const ChunkLocation& location, CellVisitor visit, void* context, const char** reason) {
  return forEachStoredCell(location, nullptr, nullptr, visit, context, reason);
}

StoredChunks::StoredChunks(const HolapCube* cube, uint32_t first, uint32_t last)
    : cube_(cube),
      pages_(cube),
      cursor_(pages_, cube->starts, cube->starts.orderly() ? first : 1, cube->starts.orderly() ? last : 0) {
  if (cube->starts.orderly()) return;
  EntryStarts::Place place = cube->starts.disorder();
  char text[200];
  snprintf(text, sizeof text,
           "the entries are not in chunk order (data page %d, position %lld): a walk over the stored chunks "
           "cannot follow them",
           place.page, static_cast<long long>(place.position));
  fault_ = text;
}

bool StoredChunks::next(ChunkLocation* location) {
  StoredEntry entry;
  if (!cursor_.next(&entry)) return false;
  *location = foundLocation(cube_, entry.header.chunkNum, entry.page, entry.position, entry.header);
  return true;
}

}  // namespace holap

namespace {

void reportOutOfRange(const char* operation, const CubeGrid& grid, const int32_t* coordinates, int dimension) {
  char message[200];
  snprintf(message, sizeof message, "%s: coordinate %d of dimension %d is outside 0 to %d", operation,
           coordinates[dimension], dimension, grid.dimensionSizes[dimension] - 1);
  printusrerr(message);
}

void reportBrokenChunk(const char* operation, const ChunkLocation& location, const char* reason) {
  char message[300];
  snprintf(message, sizeof message, "%s: chunk %u is unreadable (data page %d, position %d): %s", operation,
           location.chunkNum, location.page, location.position, reason);
  printusrerr(message);
}

// A file that ends before its last data page begins is refused: its missing
// pages would read as zeros. Bytes missing from the last page itself read as
// zeros only where they are no payload (a writer may stop after its last
// entry); payloads past the end are refused by the lookups.
int checkFileLength(const char* path, const HolapFileHeader& header, int64_t length) {
  if (header.numDataPages <= 0) return STATUS_OK;
  int64_t lastPageStart = holap::dataPageOffset(header.numDataPages - 1);
  if (length >= lastPageStart) return STATUS_OK;
  char message[400];
  snprintf(message, sizeof message,
           "holapCubeOpen: %s is %lld bytes long, but its header implies at least %lld bytes: its last data "
           "page (%d) begins at byte %lld",
           path, static_cast<long long>(length), static_cast<long long>(lastPageStart), header.numDataPages - 1,
           static_cast<long long>(lastPageStart));
  printusrerr(message);
  return ERR_FAIL;
}

// The map of entry-start pages and the remembered locations.
int prepareLookups(HolapCube* cube) {
  try {
    holap::MemoryPages pages(cube->map, cube->mapLength, cube->grid.numDataPages);
    cube->starts.build(pages, cube->grid.totalChunks);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    printsyserr("holapCubeOpen: no memory for the map of entry-start pages");
    return ERR_NOMEM;
  }
  int64_t chunks = cube->grid.totalChunks;
  if (chunks > kRememberedChunksLimit) return STATUS_OK;
  cube->remembered = static_cast<RememberedChunk*>(holapCalloc(static_cast<size_t>(chunks), sizeof(RememberedChunk)));
  if (!cube->remembered) {
    printsyserr("holapCubeOpen: call to calloc failed");
    return ERR_NOMEM;
  }
  cube->rememberedChunks = chunks;
  return STATUS_OK;
}

int mapCube(const char* path, HolapFileHeader* header, HolapCube** cube) {
  struct stat status;
  if (fstat(header->fd, &status) != 0) {
    printsyserr("holapCubeOpen: call to fstat failed");
    return ERR_OPEN;
  }
  if (checkFileLength(path, *header, status.st_size) != STATUS_OK) return ERR_FAIL;
  // The header check guarantees at least the header page, so the mapping is never empty.
  void* map = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, header->fd, 0);
  if (map == MAP_FAILED) {
    printsyserr("holapCubeOpen: call to mmap failed");
    return ERR_OPEN;
  }
  void* memory = holapCalloc(1, sizeof(HolapCube));
  if (!memory) {
    printsyserr("holapCubeOpen: call to calloc failed");
    munmap(map, static_cast<size_t>(status.st_size));
    return ERR_NOMEM;
  }
  HolapCube* opened = new (memory) HolapCube();
  opened->header = header;
  opened->map = static_cast<const unsigned char*>(map);
  opened->mapLength = status.st_size;
  opened->grid = holap::gridOf(*header);
  int prepared = prepareLookups(opened);
  if (prepared != STATUS_OK) {
    munmap(map, static_cast<size_t>(status.st_size));
    free(opened->remembered);
    opened->~HolapCube();
    free(opened);
    return prepared;
  }
  *cube = opened;
  return STATUS_OK;
}

}  // namespace

int holapCubeOpen(const char* path, HolapCube** cube) {
  *cube = nullptr;
  HolapFileHeader* header = nullptr;
  if (holapFileOpenReadOnly(path, &header) != STATUS_OK) {
    printusrerr("holapCubeOpen: call to holapFileOpenReadOnly failed");
    return ERR_FAIL;
  }
  int status = mapCube(path, header, cube);
  if (status != STATUS_OK) holapFileClose(header);
  return status;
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

// The answer of one located query: STATUS_OK or ERR_FAIL with *reason.
static int answerLocated(const ChunkLocation& location, int64_t offset, unsigned char* out, const char** reason) {
  *reason = location.reason;
  if (location.state == ChunkState::kCorrupt) return ERR_FAIL;
  return holap::readCell(location, offset, out, reason);
}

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
  const char* reason = nullptr;
  if (answerLocated(location, offset, static_cast<unsigned char*>(cellOut), &reason) != STATUS_OK) {
    reportBrokenChunk("holapCubeGetCell", location, reason);
    return ERR_FAIL;
  }
  return STATUS_OK;
}

namespace {

// Queries are answered in blocks, so that the work space stays bounded; each
// chunk is located once per block.
constexpr int64_t kBatchBlock = int64_t{1} << 22;
// Queries in chunks located before are answered a window at a time: the
// memory of every query of the window is asked for before the first is read,
// so that their cache misses overlap.
constexpr int64_t kWindow = 32;
// Chunks to locate are taken a group at a time, each step done for the whole
// group before the next, for the same reason.
constexpr int kGroup = 16;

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

// One block of a batch: its queries, outputs and work space.
struct Block {
  const HolapCube* cube;
  int64_t begin, length;  // the queries begin .. begin + length - 1
  const int32_t* coordinates;
  unsigned char* cellsOut;
  int* statusesOut;
  uint64_t* keys;     // queries left for the sorted pass: chunk << 32 | query
  uint64_t* spare;
  uint32_t* offsets;  // in-chunk offset of each query
  int64_t queued = 0;
  BatchFailures* failures;

  unsigned char* out(int64_t i) const { return cellsOut + (begin + i) * cube->grid.cellSize; }
  int& status(int64_t i) const { return statusesOut[begin + i]; }
};

// A query of a window: a remembered dense cell, a chunk located before whose
// answer cannot fail (not stored, or sparse), or neither (queued).
struct Direct {
  const unsigned char* cell;
  bool located;
  ChunkLocation location;
  int64_t offset;
};

void classifyQuery(Block& block, int64_t i, Direct* answer) {
  const HolapCube* cube = block.cube;
  const CubeGrid& grid = cube->grid;
  answer->cell = nullptr;
  answer->located = false;
  const int32_t* query = block.coordinates + (block.begin + i) * grid.numDimensions;
  int bad = holap::firstInvalidDimension(grid, query);
  if (bad >= 0) {
    block.status(i) = ERR_DIM_RANGE;
    if (block.failures->outOfRange++ == 0) {
      block.failures->firstOutOfRange = block.begin + i;
      block.failures->firstBadDimension = bad;
    }
    return;
  }
  uint32_t chunkNum;
  int64_t offset;
  holap::locateCell(grid, query, &chunkNum, &offset);
  if (const unsigned char* cell = rememberedDenseCell(cube, chunkNum, offset)) {
    __builtin_prefetch(cell);
    answer->cell = cell;
    return;
  }
  ChunkLocation& location = answer->location;
  if (recallChunk(cube, chunkNum, &location) &&
      (location.state == ChunkState::kNotStored || location.encoding == CHUNK_SPARSE)) {
    if (location.state == ChunkState::kStored)
      PayloadView(location).prefetch(0, std::min<int64_t>(location.payloadSize, 512));
    answer->located = true;
    answer->offset = offset;
    return;
  }
  block.keys[block.queued++] = (static_cast<uint64_t>(chunkNum) << 32) | static_cast<uint64_t>(i);
  block.offsets[i] = static_cast<uint32_t>(offset);
}

void answerDirect(const Block& block, int64_t i, const Direct& answer) {
  if (answer.cell) {
    countRead();
    memcpy(block.out(i), answer.cell, static_cast<size_t>(block.cube->grid.cellSize));
    block.status(i) = STATUS_OK;
  } else if (answer.located) {
    const char* reason = nullptr;
    block.status(i) = holap::readCell(answer.location, answer.offset, block.out(i), &reason);
  }
}

void answerWindows(Block& block) {
  Direct direct[kWindow];
  for (int64_t window = 0; window < block.length; window += kWindow) {
    const int64_t end = std::min(block.length, window + kWindow);
    for (int64_t i = window; i < end; i++) classifyQuery(block, i, &direct[i - window]);
    for (int64_t i = window; i < end; i++) answerDirect(block, i, direct[i - window]);
  }
}

// The queries of one chunk among the sorted keys, and where the chunk lies.
struct Pending {
  int64_t begin, end;  // keys[begin..end)
  ChunkLocation location;
};

// Fills `group` with the chunks of the keys from `at` on; returns how many.
int gatherGroup(const Block& block, int64_t* at, Pending* group) {
  int size = 0;
  for (; size < kGroup && *at < block.queued; size++) {
    uint32_t chunkNum = static_cast<uint32_t>(block.keys[*at] >> 32);
    int64_t end = *at;
    while (end < block.queued && static_cast<uint32_t>(block.keys[end] >> 32) == chunkNum) end++;
    group[size].begin = *at;
    group[size].end = end;
    group[size].location.chunkNum = chunkNum;
    *at = end;
  }
  return size;
}

// Locates the group's chunks, then asks for the memory of their cells.
void locateGroup(const Block& block, Pending* group, int size) {
  const int64_t cellSize = block.cube->grid.cellSize;
  for (int g = 0; g < size; g++) prefetchLookup(block.cube, group[g].location.chunkNum);
  for (int g = 0; g < size; g++) {
    group[g].location = holap::findChunk(block.cube, group[g].location.chunkNum);
    const ChunkLocation& location = group[g].location;
    if (location.state != ChunkState::kStored) continue;
    PayloadView view(location);
    if (location.encoding != CHUNK_DENSE) {
      view.prefetch(0, std::min<int64_t>(view.size(), kPrefetchedSection));
      continue;
    }
    for (int64_t k = group[g].begin; k < group[g].end; k++)
      view.prefetch(static_cast<int64_t>(block.offsets[block.keys[k] & 0xFFFFFFFFu]) * cellSize, cellSize);
  }
}

void answerGroup(const Block& block, const Pending* group, int size) {
  for (int g = 0; g < size; g++) {
    const ChunkLocation& location = group[g].location;
    bool broken = false;
    for (int64_t k = group[g].begin; k < group[g].end; k++) {
      int64_t i = static_cast<int64_t>(block.keys[k] & 0xFFFFFFFFu);
      const char* reason = nullptr;
      int status = answerLocated(location, block.offsets[i], block.out(i), &reason);
      block.status(i) = status;
      if (status == STATUS_OK) continue;
      block.failures->failedQueries++;
      if (!broken && block.failures->brokenChunks++ == 0) reportBrokenChunk("holapCubeGetCells", location, reason);
      broken = true;
    }
  }
}

void answerBlock(Block& block) {
  answerWindows(block);
  sortByChunk(block.keys, block.spare, block.queued, bitsFor(static_cast<int64_t>(block.cube->grid.totalChunks) - 1));
  Pending group[kGroup];
  for (int64_t at = 0; at < block.queued;) {
    int size = gatherGroup(block, &at, group);
    locateGroup(block, group, size);
    answerGroup(block, group, size);
  }
}

void reportBatchFailures(const HolapCube* cube, const int32_t* coordinates, const BatchFailures& failures) {
  if (failures.outOfRange > 0) {
    char operation[120];
    snprintf(operation, sizeof operation, "holapCubeGetCells: query %lld (one of %lld out of range)",
             static_cast<long long>(failures.firstOutOfRange), static_cast<long long>(failures.outOfRange));
    reportOutOfRange(operation, cube->grid, coordinates + failures.firstOutOfRange * cube->grid.numDimensions,
                     failures.firstBadDimension);
  }
  if (failures.brokenChunks > 1) {
    char message[160];
    snprintf(message, sizeof message, "holapCubeGetCells: %lld chunks unreadable, %lld queries failed",
             static_cast<long long>(failures.brokenChunks), static_cast<long long>(failures.failedQueries));
    printusrerr(message);
  }
}

}  // namespace

int holapCubeGetCells(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut,
                      int* statusesOut) {
  if (count <= 0) return STATUS_OK;
  int64_t blockSize = std::min(count, kBatchBlock);
  // Two key arrays and one array of in-chunk offsets (half a key each).
  size_t words = static_cast<size_t>(2 * blockSize + (blockSize + 1) / 2);
  auto* work = static_cast<uint64_t*>(holapCalloc(words, sizeof(uint64_t)));
  if (!work) {
    printsyserr("holapCubeGetCells: call to calloc failed");
    for (int64_t i = 0; i < count; i++) statusesOut[i] = ERR_NOMEM;
    return ERR_NOMEM;
  }
  BatchFailures failures;
  for (int64_t begin = 0; begin < count; begin += blockSize) {
    int64_t length = std::min(blockSize, count - begin);
    Block block{cube, begin, length, coordinates, static_cast<unsigned char*>(cellsOut), statusesOut,
                work, work + length, reinterpret_cast<uint32_t*>(work + 2 * length), 0, &failures};
    answerBlock(block);
  }
  free(work);
  reportBatchFailures(cube, coordinates, failures);
  if (failures.failedQueries > 0) return ERR_FAIL;
  if (failures.outOfRange > 0) return ERR_DIM_RANGE;
  return STATUS_OK;
}

#ifdef HOLAP_FAULT_INJECTION
void holapChunkCountersReset(void) {
  chunkLookups = 0;
  chunkReads = 0;
  pageVisits = 0;
}
int64_t holapChunkLookupCount(void) { return chunkLookups; }
int64_t holapChunkReadCount(void) { return chunkReads; }
int64_t holapPageVisitCount(void) { return pageVisits; }
#endif
