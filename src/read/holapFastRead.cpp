#include "read/holapFastRead.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "console/holapCatalog.h"
#include "format/pageIndex.h"
#include "read/holapFastReadInternal.h"
#include "util/faultInjection.h"
#include "util/fileIdentity.h"
#include "util/mappedGuard.h"

// The test builds' counters of the calling thread.
#ifdef HOLAP_FAULT_INJECTION
namespace holap {
namespace fastpath {
thread_local int64_t chunkLookups = 0;
thread_local int64_t chunkReads = 0;
thread_local int64_t pageVisits = 0;
}  // namespace fastpath
}  // namespace holap
#endif

using namespace holap::fastpath;

namespace {

using holap::ChunkLocation;
using holap::ChunkState;
using holap::CubeGrid;
using holap::PayloadView;

void rememberChunk(const HolapCube* cube, const ChunkLocation& location) {
  if (location.state == ChunkState::kCorrupt) return;
  if (static_cast<int64_t>(location.chunkNum) >= cube->rememberedChunks) return;
  RememberedChunk& slot = cube->remembered[location.chunkNum];
  uint64_t place = (static_cast<uint64_t>(static_cast<uint32_t>(location.page)) << 12) |
                   static_cast<uint64_t>(location.position & 0xFFF);
  uint64_t entry = static_cast<uint64_t>(static_cast<uint32_t>(location.payloadSize)) |
                   (static_cast<uint64_t>(location.encoding) << 32) | (static_cast<uint64_t>(location.state) << 40) |
                   kRemembered;
  __atomic_store_n(&slot.place, place, __ATOMIC_RELAXED);
  __atomic_store_n(&slot.entry, entry, __ATOMIC_RELEASE);
}

ChunkLocation corrupt(ChunkLocation location, int32_t page, int64_t position, holap::BrokenChunk broken,
                      holap::EntryFault entryFault = holap::EntryFault::kNone) {
  location.state = ChunkState::kCorrupt;
  location.page = page;
  location.position = static_cast<int32_t>(position);
  location.broken = broken;
  location.entryFault = entryFault;
  return location;
}

// The location of an entry found for chunk `chunkNum`, checked against the
// data pages and the end of the file.
ChunkLocation foundLocation(const HolapCube* cube, uint32_t chunkNum, int32_t page, int64_t position,
                            const holap::EntryHeader& header) {
  ChunkLocation location;
  location.cube = cube;
  location.chunkNum = chunkNum;
  holap::EntryFault fault = holap::checkFoundEntry(header, page, position, cube->grid.numDataPages, cube->mapLength);
  if (fault != holap::EntryFault::kNone)
    return corrupt(location, page, position, holap::BrokenChunk::kBrokenEntry, fault);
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
      return corrupt(location, search.page, search.position, holap::BrokenChunk::kNegativePassed);
    default:
      return corrupt(location, search.page, 0, holap::BrokenChunk::kEndlessSearch);
  }
}

}  // namespace

namespace holap {
namespace fastpath {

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

std::string outOfRangeText(const CubeGrid& grid, const int32_t* coordinates, int dimension) {
  return formatMessage("coordinate %d of dimension %d is outside 0 to %d", coordinates[dimension], dimension,
                       grid.dimensionSizes[dimension] - 1);
}

holap::Status answerLocated(const ChunkLocation& location, int64_t offset, unsigned char* out) {
  if (location.state == ChunkState::kCorrupt) return holap::locationStatus(location);
  return holap::readCell(location, offset, out);
}

}  // namespace fastpath
}  // namespace holap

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
  int32_t startPage = pageIndexStart(cube->header->pageIndex, cube->header->numDataPages, chunkNum);
  location = searchedLocation(cube, chunkNum, lookupEntry(pages, cube->starts, startPage, chunkNum));
  if (cube->cutAfterChunk >= 0 && chunkNum > cube->cutAfterChunk && location.state != ChunkState::kCorrupt)
    location = corrupt(location, cube->grid.numDataPages - 1, 0, BrokenChunk::kCutBefore);
  rememberChunk(cube, location);
  return location;
}

PayloadView::PayloadView(const ChunkLocation& location)
    : bytes_(PayloadBytes::mapped(location.cube->map, location.cube->mapLength,
                                  payloadAreaStart(location.page, location.position),
                                  location.state == ChunkState::kStored ? location.payloadSize : 0)) {}

std::string brokenChunkText(const ChunkLocation& location, const Status& status) {
  return formatMessage("chunk %u is unreadable (data page %d, position %d): %s", location.chunkNum, location.page,
                       location.position, status.message.c_str());
}

Status brokenLayout(LayoutFault fault, bool walking) { return Status::failure(layoutFaultText(fault, walking)); }

Status locationStatus(const ChunkLocation& location) {
  if (location.state != ChunkState::kCorrupt) return Status{};
  switch (location.broken) {
    case BrokenChunk::kBrokenEntry:
      return Status::failure(entryFaultText(location.entryFault));
    case BrokenChunk::kNegativePassed:
      return Status::failure("an entry before the chunk has a negative payloadSize");
    case BrokenChunk::kCutBefore:
      return Status::failure(
          "the file ends inside an earlier payload of its last data page, before the entry of this chunk");
    default:
      return Status::failure("the search for the chunk does not end");
  }
}

Status chunkLayout(const ChunkLocation& location, ChunkLayout* layout) {
  PayloadView view(location);
  LayoutFault fault = parseLayout(location.cube->grid, location.encoding, view.bytes(), layout);
  return fault == LayoutFault::kNone ? Status{} : brokenLayout(fault, false);
}

Status readCell(const ChunkLocation& location, int64_t inChunkOffset, unsigned char* out) {
  const CubeGrid& grid = location.cube->grid;
  // An empty dense or sparse payload holds no cell; an empty mixed one lacks
  // its bitmap, which the layout refuses.
  if (location.state != ChunkState::kStored || (location.payloadSize == 0 && location.encoding != CHUNK_MIXED)) {
    memset(out, 0, static_cast<size_t>(grid.cellSize));
    return Status{};
  }
  countRead();
  PayloadView view(location);
  ChunkLayout layout;
  if (LayoutFault fault = parseLayout(grid, location.encoding, view.bytes(), &layout); fault != LayoutFault::kNone)
    return brokenLayout(fault, false);
  // A small sparse section is fetched whole at once rather than line by
  // line as the search's reads depend on each other.
  int64_t section = layout.size - layout.sparseBase;
  if (layout.encoding != CHUNK_DENSE && section <= kPrefetchedSection) view.prefetch(layout.sparseBase, section);
  LayoutFault fault;
  int64_t at = cellPosition(grid, layout, view.bytes(), inChunkOffset, &fault);
  if (fault != LayoutFault::kNone) return brokenLayout(fault, false);
  if (at < 0)
    memset(out, 0, static_cast<size_t>(grid.cellSize));
  else if (const unsigned char* cell = view.contiguous(at, grid.cellSize))
    memcpy(out, cell, static_cast<size_t>(grid.cellSize));
  else
    view.copy(at, grid.cellSize, out);
  return Status{};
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

namespace {

// Hands `count` cells from payload offset `at` to runs.denseRun as cells
// from in-chunk offset `first` on, in pieces that never cross a page
// boundary (a cell across one copied alone). False when runs stops.
bool densePieces(const CubeGrid& grid, const PayloadBytes& payload, int64_t at, int64_t first, int64_t count,
                 CellRuns& runs) {
  return payload.forEachPiece(at, count, grid.cellSize, [&](const unsigned char* cells, int64_t whole) {
    const bool goOn = runs.denseRun(first, cells, whole);
    first += whole;
    return goOn;
  });
}

// A mixed or sparse chunk's cells in the range low..high (inside the
// chunk's cells of the cube) for readers that take runs in any order: a
// mixed core's spans of consecutive present values first, row by row, then
// the sparse entries a point query reads (in the range, and in a mixed
// chunk some value absent from the core), judged by per-value marks rather
// than a bitmap lookup per entry. That needs keys
// that ascend strictly below cellsPerChunk, checked before anything is
// given: false (nothing given) when they do not, for the decoder's walk.
bool runsAnyOrder(const CubeGrid& grid, const ChunkLayout& layout, const PayloadBytes& payload, const int32_t* low,
                  const int32_t* high, CellRuns& runs) {
  const int n = grid.numDimensions;
  if (grid.cellSize > 8) return false;
  const bool mixed = layout.encoding == CHUNK_MIXED;  // a sparse chunk is one without a core
  const int64_t entrySize = grid.entrySize;
  const int64_t count = sparseEntryCount(grid, layout);
  thread_local std::vector<unsigned char> copied;
  const unsigned char* section = payload.contiguous(layout.sparseBase, count * entrySize);
  if (!section && count > 0) {
    copied.resize(static_cast<size_t>(count * entrySize));
    payload.copy(layout.sparseBase, count * entrySize, copied.data());
    section = copied.data();
  }
  int64_t previous = -1;
  for (int64_t i = 0; i < count; i++) {
    const int64_t key = decodeKey(section + i * entrySize, grid.keyWidth);
    if (key <= previous || key >= grid.cellsPerChunk) return false;
    previous = key;
  }
  // Per dimension and in-chunk value: 0 outside the range, 1 in it and
  // absent from the core, 2 in it and present; and the present values in
  // the range with their core positions.
  thread_local std::vector<uint8_t> marks;
  marks.assign(static_cast<size_t>(grid.bitmapBits), 0);
  thread_local std::vector<std::pair<int32_t, int32_t>> present[MAX_DIMENSIONS];
  bool coreMet = true;
  for (int d = 0; d < n; d++) {
    uint8_t* mark = marks.data() + grid.bitmapRunStart[d];
    present[d].clear();
    int32_t position = 0;
    for (int32_t v = 0; v < grid.chunkSizes[d]; v++) {
      const bool isPresent = mixed && valuePresent(grid, layout, payload, d, v);
      const bool inRange = v >= low[d] && v <= high[d];
      mark[v] = static_cast<uint8_t>(inRange ? 1 + isPresent : 0);
      if (isPresent && inRange) present[d].emplace_back(v, position);
      position += isPresent;
    }
    if (present[d].empty()) coreMet = false;
  }
  if (coreMet && mixed) {
    int32_t at[MAX_DIMENSIONS] = {0};
    const auto& last = present[n - 1];
    for (;;) {
      int64_t rowFirst = 0, rowCore = 0;
      for (int d = 0; d < n - 1; d++) {
        rowFirst += present[d][at[d]].first * grid.offsetStride[d];
        rowCore = (rowCore + present[d][at[d]].second) * layout.valueCounts[d + 1];
      }
      for (size_t i = 0; i < last.size();) {
        size_t end = i + 1;
        while (end < last.size() && last[end].first == last[i].first + static_cast<int32_t>(end - i)) end++;
        if (!densePieces(grid, payload, layout.denseBase + (rowCore + last[i].second) * grid.cellSize,
                         rowFirst + last[i].first, static_cast<int64_t>(end - i), runs))
          return true;
        i = end;
      }
      int d = n - 2;
      while (d >= 0 && ++at[d] == static_cast<int32_t>(present[d].size())) {
        at[d] = 0;
        d--;
      }
      if (d < 0) break;
    }
  }
  const int64_t extent = grid.chunkSizes[n - 1];
  const uint8_t* lastMarks = marks.data() + grid.bitmapRunStart[n - 1];
  int64_t row = -1;
  bool rowInRange = false, rowAbsent = false;
  for (int64_t i = 0; i < count; i++) {
    const unsigned char* entry = section + i * entrySize;
    const int64_t key = decodeKey(entry, grid.keyWidth);
    if (key / extent != row) {
      row = key / extent;
      rowInRange = true;
      rowAbsent = false;
      for (int d = 0; d < n - 1; d++) {
        const uint8_t mark = marks[grid.bitmapRunStart[d] + key / grid.offsetStride[d] % grid.chunkSizes[d]];
        rowInRange &= mark != 0;
        rowAbsent |= mark == 1;
      }
    }
    const uint8_t mark = lastMarks[key - row * extent];
    if (rowInRange && mark != 0 && (rowAbsent || mark == 1) && !runs.sparseCell(key, entry + grid.keyWidth))
      return true;
  }
  return true;
}

}  // namespace

Status forEachStoredRun(const ChunkLocation& location, const int32_t* low, const int32_t* high, CellRuns& runs,
                        bool anyOrder) {
  if (location.state != ChunkState::kStored || (location.payloadSize == 0 && location.encoding != CHUNK_MIXED))
    return Status{};
  const CubeGrid& grid = location.cube->grid;
  countRead();
  ChunkLayout layout;
  Status laidOut = chunkLayout(location, &layout);
  if (!laidOut.ok()) return laidOut;
  if (anyOrder && low && high && layout.encoding != CHUNK_DENSE &&
      runsAnyOrder(grid, layout, PayloadView(location).bytes(), low, high, runs))
    return Status{};
  LayoutFault fault = walkRuns(grid, location.chunkNum, layout, PayloadView(location).bytes(), low, high, runs);
  return fault == LayoutFault::kNone ? Status{} : brokenLayout(fault, true);
}

Status forEachStoredCell(const ChunkLocation& location, const int32_t* low, const int32_t* high, CellVisitor visit,
                         void* context) {
  CellsOfRuns cells(location.cube ? location.cube->grid.cellSize : 0, visit, context);
  return forEachStoredRun(location, low, high, cells, false);
}

Status forEachStoredCell(const ChunkLocation& location, CellVisitor visit, void* context) {
  return forEachStoredCell(location, nullptr, nullptr, visit, context);
}

StoredChunks::StoredChunks(const HolapCube* cube, uint32_t first, uint32_t last)
    : cube_(cube),
      pages_(cube),
      cursor_(pages_, cube->starts, cube->starts.orderly() ? first : 1, cube->starts.orderly() ? last : 0) {
  if (cube->cutAfterChunk >= 0 && last > cube->cutAfterChunk) {
    status_ = Status::failure("the file ends inside the payload of chunk " + std::to_string(cube->cutAfterChunk) +
                              " on its last data page: the entries after it are missing");
    return;
  }
  if (cube->starts.orderly()) return;
  EntryStarts::Place place = cube->starts.disorder();
  status_ =
      Status::failure(formatMessage("the entries are not in chunk order (data page %d, position %lld): "
                                    "a walk over the stored chunks cannot follow them",
                                    place.page, static_cast<long long>(place.position)));
}

bool StoredChunks::next(ChunkLocation* location) {
  StoredEntry entry;
  while (cursor_.next(&entry)) {
    // A page index that starts the search after the last page on which an
    // entry begins keeps it from the chunk, for every reader. The search
    // starts on a data page, so that needs a data page after that one.
    const int32_t lastStart = cube_->starts.lastStart();
    if (lastStart < cube_->grid.numDataPages - 1 &&
        pageIndexStart(cube_->header->pageIndex, cube_->header->numDataPages, entry.header.chunkNum) > lastStart)
      continue;
    *location = foundLocation(cube_, entry.header.chunkNum, entry.page, entry.position, entry.header);
    return true;
  }
  return false;
}

}  // namespace holap

namespace {

// The open's reports that name the file have always been cut to 399 bytes,
// "holapCubeOpen: " included: a long path is cut where it always was.
constexpr size_t kPathMessageBytes = 400 - (sizeof "holapCubeOpen: " - 1);

// A file that ends before its last data page's header words is refused: its
// missing pages would read as zeros. Bytes missing from the last page itself
// read as zeros where they are no payload (a writer may stop after its last
// entry), but not inside an entry header; payloads past the end are refused
// by the lookups.
holap::Status checkFileLength(const char* path, const HolapFileHeader& header, int64_t length) {
  if (header.numDataPages <= 0) return holap::Status{};
  int64_t lastPageStart = holap::dataPageOffset(header.numDataPages - 1);
  int64_t needed = lastPageStart + HOLAP_PAGE_HEADER_SIZE;
  if (length >= needed) return holap::Status{};
  char message[kPathMessageBytes];
  snprintf(message, sizeof message,
           "%s is %lld bytes long, but its header implies at least %lld bytes: its last data page (%d) begins at "
           "byte %lld",
           escapeForMessage(path).c_str(), static_cast<long long>(length), static_cast<long long>(needed),
           header.numDataPages - 1, static_cast<long long>(lastPageStart));
  return holap::Status::failure(message);
}

// The last data page's chain must not end in an entry header that the end of
// the file cuts or leaves out. After the page's first entry, a file that
// ends at a header, or inside one whose bytes there are all zeros, reads as
// the zero padding a writer may stop before; the first entry, which
// firstEntryOffset says begins there, must be in the file.
holap::Status checkLastPageChain(const char* path, HolapCube* cube) {
  const int32_t last = cube->grid.numDataPages - 1;
  if (last < 0) return holap::Status{};
  const int64_t areaStart = holap::dataPageOffset(last) + HOLAP_PAGE_HEADER_SIZE;
  if (areaStart + HOLAP_DATA_AREA_SIZE <= cube->mapLength) return holap::Status{};
  holap::MemoryPages pages(cube->map, cube->mapLength, cube->grid.numDataPages);
  const unsigned char* page = pages.page(last);
  bool first = true;
  int64_t previousChunk = -1;
  for (holap::EntryChain chain(page); !chain.done(); first = false) {
    const int64_t q = chain.position();
    int64_t present = cube->mapLength - (areaStart + q);
    if (present < 0 && !first) {
      // The entry before ends past the end of the file: what followed it is missing.
      cube->cutAfterChunk = previousChunk;
      break;
    }
    if (present < CHUNK_ENTRY_HEADER_SIZE) {
      if (!first && std::all_of(page + HOLAP_PAGE_HEADER_SIZE + q,
                                page + HOLAP_PAGE_HEADER_SIZE + q + std::max<int64_t>(present, 0),
                                [](unsigned char byte) { return byte == 0; }))
        break;
      char message[kPathMessageBytes];
      snprintf(message, sizeof message,
               "%s is %lld bytes long and ends %s the entry header at byte %lld of its last data page (%d)",
               escapeForMessage(path).c_str(), static_cast<long long>(cube->mapLength),
               present > 0 ? "inside" : "before", static_cast<long long>(q + HOLAP_PAGE_HEADER_SIZE), last);
      return holap::Status::failure(message);
    }
    holap::EntryHeader entry = chain.header();
    if (entry.payloadSize < 0) break;
    previousChunk = std::min<int64_t>(entry.chunkNum, cube->grid.totalChunks);
    chain.advance(entry.payloadSize);
  }
  return holap::Status{};
}

// The mapped pages of a cube, with the holes of a sparse file found through
// its descriptor, so that the map's pass costs what the file stores rather
// than the data pages its header claims.
class MappedFilePages : public holap::MemoryPages {
 public:
  explicit MappedFilePages(const HolapCube* cube)
      : MemoryPages(cube->map, cube->mapLength, cube->grid.numDataPages),
        fd_(cube->header->fd),
        numDataPages_(cube->grid.numDataPages),
        opened_(cube->identity) {}

  int32_t nextPageWithBytes(int32_t p) override {
    if (p >= numDataPages_ || changed_) return numDataPages_;
    const off_t at = static_cast<off_t>(holap::dataPageOffset(p));
    // Pages are asked for in order: a page that meets the run of data found
    // last needs no system call, so a file without holes costs two in all
    // rather than one a page.
    if (at < runEnd_ && at + HOLAP_PAGE_SIZE > runStart_) return p;
    const off_t data = holapSeekHoles(fd_, at, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return p;  // no answer: read the page as it is
      // No data from here on, or no file here any more: a file truncated to
      // be written anew says ENXIO too. Only the file that was opened, with
      // holes to its end, is past its data.
      holap::FileIdentity now;
      if (!holap::descriptorIdentity(fd_, &now) || !holap::sameVersion(opened_, now)) changed_ = true;
      return numDataPages_;
    }
    const off_t hole = holapSeekHoles(fd_, data, SEEK_HOLE);
    if (hole > data) {
      runStart_ = data;
      runEnd_ = hole;
    }
    if (data < at + HOLAP_PAGE_SIZE) return p;
    return static_cast<int32_t>(std::min<int64_t>(data / HOLAP_PAGE_SIZE - 1, numDataPages_));
  }

  // Whether the pass ended at a file that is no longer the one mapped.
  bool changed() const { return changed_; }

 private:
  int fd_;
  int32_t numDataPages_;
  const holap::FileIdentity& opened_;
  off_t runStart_ = 0;  // the run of data bytes found last: [runStart_, runEnd_)
  off_t runEnd_ = 0;
  bool changed_ = false;
};

// "FILE changed while it was being read", the readers' words for a file
// that is no longer the one they began on.
holap::Status fileChanged(const char* path) {
  char message[kPathMessageBytes];
  snprintf(message, sizeof message, "%s changed while it was being read", escapeForMessage(path).c_str());
  return holap::Status::failure(ERR_READ, message);
}

// The map of entry-start pages and the remembered locations.
holap::Status prepareLookups(const char* path, HolapCube* cube) {
  try {
    MappedFilePages pages(cube);
    cube->starts.build(pages, cube->grid.totalChunks);
    if (pages.changed()) return fileChanged(path);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return holap::Status::systemCall(ERR_NOMEM, "no memory for the map of entry-start pages");
  }
  int64_t chunks = cube->grid.totalChunks;
  if (chunks > kRememberedChunksLimit) return holap::Status{};
  cube->remembered = static_cast<RememberedChunk*>(holapCalloc(static_cast<size_t>(chunks), sizeof(RememberedChunk)));
  if (!cube->remembered) return holap::Status::systemCall(ERR_NOMEM, "call to calloc failed");
  cube->rememberedChunks = chunks;
  return holap::Status{};
}

// The reads of the mapping that opening makes: the last page's chain and
// the map's pass. They run under the SIGBUS guard, for the file may shrink
// meanwhile; a page lost on the way makes the open fail as changed rather
// than end the process.
holap::Status readMappedPages(const char* path, HolapCube* cube) {
  return holap::readGuarded(cube, [&] {
    holap::Status prepared = checkLastPageChain(path, cube);
    if (prepared.ok()) prepared = prepareLookups(path, cube);
    // The schema's trailer is read as the pages are, under the guard; a
    // damaged one leaves the open to succeed (cubeSchema says why).
    if (prepared.ok()) holap::loadCubeSchema(cube);
    return prepared;
  });
}

// Maps the file of the file's `identity` length: its size before the open
// read its first byte. A file that has grown or shrunk since is found out
// when the open ends.
holap::Status mapCube(const char* path, HolapFileHeader* header, const holap::FileIdentity& identity,
                      HolapCube** cube) {
  const int64_t length = identity.size;
  if (holap::Status fits = checkFileLength(path, *header, length); !fits.ok()) return fits;
  // The length check keeps the header page in the file, so the mapping is
  // never empty.
  void* map = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, header->fd, 0);
  if (map == MAP_FAILED) return holap::Status::systemCall(ERR_OPEN, "call to mmap failed");
  void* memory = holapCalloc(1, sizeof(HolapCube));
  if (!memory) {
    holap::Status failed = holap::Status::systemCall(ERR_NOMEM, "call to calloc failed");
    munmap(map, static_cast<size_t>(length));
    return failed;
  }
  HolapCube* opened = new (memory) HolapCube();
  opened->header = header;
  opened->map = static_cast<const unsigned char*>(map);
  opened->mapLength = length;
  opened->grid = holap::gridOf(*header);
  opened->cutAfterChunk = -1;
  opened->identity = identity;
  holap::Status prepared;
  try {
    opened->path = path;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    prepared = holap::Status::systemCall(ERR_NOMEM, "no memory for the cube's path");
  }
  if (prepared.ok()) {
    opened->guard = holapGuardMapping(map, static_cast<size_t>(length));
    prepared = readMappedPages(path, opened);
  }
  if (!prepared.ok()) {
    holapGuardRelease(opened->guard);
    munmap(map, static_cast<size_t>(length));
    free(opened->remembered);
    opened->~HolapCube();
    free(opened);
    return prepared;
  }
  *cube = opened;
  return holap::Status{};
}

}  // namespace

namespace holap {

Status openCube(const char* path, HolapCube** cube) {
  *cube = nullptr;
  HolapFileHeader* header = nullptr;
  FileIdentity identity;
  // The catalog reports why at each level, as the console's modules do.
  if (openReadOnlyIdentified(path, &header, &identity) != STATUS_OK)
    return Status::failure("call to holapFileOpenReadOnly failed");
  HolapCube* opened = nullptr;
  Status status = mapCube(path, header, identity, &opened);
  // The open is an answer too: of one version of the file, or none. A change
  // on the way explains whatever else failed.
  FileIdentity now;
  if (!descriptorIdentity(header->fd, &now) || !sameVersion(identity, now)) status = fileChanged(path);
  if (!status.ok()) {
    if (opened)
      closeCube(opened);
    else
      holapFileClose(header);
    return status;
  }
  *cube = opened;
  return Status{};
}

Status checkUnchanged(const HolapCube* cube) {
  FileIdentity now;
  if (descriptorIdentity(cube->header->fd, &now) && sameVersion(cube->identity, now)) return Status{};
  return fileChanged(cube->path.c_str());
}

Status changedWhileRead(const char* path) { return fileChanged(path); }

Status unchangedAnswer(const HolapCube* cube, Status answer) {
  Status unchanged = checkUnchanged(cube);
  return unchanged.ok() ? answer : unchanged;
}

const FileIdentity& cubeIdentity(const HolapCube* cube) { return cube->identity; }

Status closeCube(HolapCube* cube) {
  if (!cube) return Status{};
  Status result;
  holapGuardRelease(cube->guard);
  if (munmap(const_cast<unsigned char*>(cube->map), static_cast<size_t>(cube->mapLength)) != 0)
    result = Status::systemCall(ERR_FAIL, "call to munmap failed");
  if (holapFileClose(cube->header) != STATUS_OK) {
    if (result.ok())
      result = Status::failure("call to holapFileClose failed");
    else
      result.add("call to holapFileClose failed");
  }
  free(cube->remembered);
  cube->~HolapCube();
  free(cube);
  return result;
}

}  // namespace holap

const HolapFileHeader* holapCubeHeader(const HolapCube* cube) { return cube->header; }

namespace holap {

const HolapMappingGuard* cubeGuard(const HolapCube* cube) { return cube->guard; }

Status changedWhileRead(const HolapCube* cube) { return fileChanged(cube->path.c_str()); }

}  // namespace holap

namespace holap {

Status getCell(const HolapCube* cube, const int32_t* coordinates, void* cellOut) {
  const CubeGrid& grid = cube->grid;
  int bad = holap::firstInvalidDimension(grid, coordinates);
  if (bad >= 0) return Status::failure(ERR_DIM_RANGE, outOfRangeText(grid, coordinates, bad));
  uint32_t chunkNum;
  int64_t offset;
  holap::locateCell(grid, coordinates, &chunkNum, &offset);
  if (const unsigned char* cell = rememberedDenseCell(cube, chunkNum, offset)) {
    countLookup();
    countRead();
    memcpy(cellOut, cell, static_cast<size_t>(grid.cellSize));
    return Status{};
  }
  ChunkLocation location = holap::findChunk(cube, chunkNum);
  Status answered = answerLocated(location, offset, static_cast<unsigned char*>(cellOut));
  if (!answered.ok()) return Status::failure(brokenChunkText(location, answered));
  return Status{};
}

}  // namespace holap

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
