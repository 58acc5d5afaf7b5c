// The fast path's batches: many point queries, each chunk located once.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "faultInjection.h"
#include "holapFastReadInternal.h"

using namespace holap::fastpath;
using holap::ChunkLocation;
using holap::ChunkState;
using holap::CubeGrid;
using holap::PayloadBytes;
using holap::PayloadView;
using holap::SparseSearch;
using holap::stepSparseSearch;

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
  uint64_t* keys;  // queries left for the sorted pass: chunk << 32 | query
  uint64_t* spare;
  uint32_t* offsets;  // in-chunk offset of each query
  int64_t queued;
  BatchFailures* failures;
  int64_t cellSize;

  unsigned char* out(int64_t i) const { return cellsOut + (begin + i) * cellSize; }
  int& status(int64_t i) const { return statusesOut[begin + i]; }
};

// Copies one cell: a fixed-size copy for the common cell sizes, a single
// move instead of a call to the library's memcpy for every query.
inline void copyCell(unsigned char* out, const unsigned char* cell, int64_t cellSize) {
  switch (cellSize) {
    case 1:
      *out = *cell;
      break;
    case 2:
      memcpy(out, cell, 2);
      break;
    case 4:
      memcpy(out, cell, 4);
      break;
    case 8:
      memcpy(out, cell, 8);
      break;
    default:
      memcpy(out, cell, static_cast<size_t>(cellSize));
      break;
  }
}

// A sparse section in at most two pieces, as a section shorter than a data
// area is: bytes [0, split) from `first`, the rest from `second`.
struct SectionPieces {
  const unsigned char* first;
  const unsigned char* second;
  int64_t split;
  unsigned char byte(int64_t at) const { return at < split ? first[at] : second[at - split]; }
  void copy(int64_t at, int64_t length, unsigned char* out) const {
    if (at + length <= split)
      copyCell(out, first + at, length);
    else if (at >= split)
      copyCell(out, second + (at - split), length);
    else
      for (int64_t k = 0; k < length; k++) out[k] = byte(at + k);
  }
};

// The keys of such a section, their width fixed at compile time.
template <int kWidth>
struct KeysInPieces {
  const SectionPieces* pieces;
  int32_t entrySize;
  int32_t operator()(int64_t entry) const {
    const int64_t at = entry * entrySize;
    if (at + kWidth <= pieces->split) return static_cast<int32_t>(decodeKey(pieces->first + at, kWidth));
    unsigned char key[4];
    pieces->copy(at, kWidth, key);
    return static_cast<int32_t>(decodeKey(key, kWidth));
  }
};

// A query of a window: a remembered dense cell, a sparse section to search,
// a chunk located before whose answer cannot fail (not stored, or sparse),
// or none of these (queued).
struct Direct {
  const unsigned char* cell;
  bool inSection;  // searched side by side with the window's other sections
  SectionPieces section;
  SparseSearch search;
  bool located;
  ChunkLocation location;
  int64_t offset;
};

// The entries of a stored sparse chunk when it holds one and they lie in at
// most two mapped pieces; false otherwise (readCell then answers).
inline bool sectionPieces(const ChunkLocation& location, int64_t entrySize, SectionPieces* pieces, int64_t* entries) {
  *entries = static_cast<uint32_t>(location.payloadSize) / static_cast<uint32_t>(entrySize);
  if (*entries == 0) return false;
  PayloadView view(location);
  const PayloadBytes& bytes = view.bytes();
  const int64_t length = *entries * entrySize;
  int64_t firstSize = 0, secondSize = 0;
  pieces->first = bytes.piece(0, length, &firstSize);
  pieces->split = firstSize;
  pieces->second = firstSize < length ? bytes.piece(firstSize, length - firstSize, &secondSize) : nullptr;
  if (!pieces->first || firstSize <= 0) return false;
  return firstSize == length || (pieces->second && firstSize + secondSize == length);
}

inline void classifyQuery(Block& block, int64_t i, Direct* answer) {
  const HolapCube* cube = block.cube;
  const CubeGrid& grid = cube->grid;
  answer->cell = nullptr;
  answer->inSection = false;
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
    int64_t entries = 0;
    if (location.state == ChunkState::kStored && location.payloadSize > 0 &&
        sectionPieces(location, cube->grid.entrySize, &answer->section, &entries)) {
      answer->inSection = true;
      answer->search = SparseSearch{0, entries, -1};
      answer->offset = offset;
      return;
    }
    answer->located = true;
    answer->offset = offset;
    return;
  }
  block.keys[block.queued++] = (static_cast<uint64_t>(chunkNum) << 32) | static_cast<uint64_t>(i);
  block.offsets[i] = static_cast<uint32_t>(offset);
}

// Advances the window's sparse searches a probe each in turn, until every
// one is done: the probes of one search depend on each other, those of
// different searches do not, so their cache misses overlap.
template <int kWidth>
void searchSideBySide(Direct* direct, int64_t count, int32_t entrySize) {
  int active[kWindow];
  int actives = 0;
  for (int64_t j = 0; j < count; j++)
    if (direct[j].inSection) active[actives++] = static_cast<int>(j);
  while (actives > 0) {
    for (int a = 0; a < actives;) {
      Direct& query = direct[active[a]];
      if (stepSparseSearch(KeysInPieces<kWidth>{&query.section, entrySize}, static_cast<int32_t>(query.offset),
                           &query.search))
        active[a] = active[--actives];
      else
        a++;
    }
  }
}

void searchSections(const CubeGrid& grid, Direct* direct, int64_t count) {
  switch (grid.keyWidth) {
    case 0:
      searchSideBySide<0>(direct, count, grid.entrySize);
      break;
    case 1:
      searchSideBySide<1>(direct, count, grid.entrySize);
      break;
    case 2:
      searchSideBySide<2>(direct, count, grid.entrySize);
      break;
    case 3:
      searchSideBySide<3>(direct, count, grid.entrySize);
      break;
    default:
      searchSideBySide<4>(direct, count, grid.entrySize);
      break;
  }
}

inline void answerDirect(const Block& block, int64_t i, const Direct& answer) {
  if (answer.cell) {
    countRead();
    copyCell(block.out(i), answer.cell, block.cellSize);
    block.status(i) = STATUS_OK;
  } else if (answer.inSection) {
    countRead();
    const CubeGrid& grid = block.cube->grid;
    if (answer.search.found < 0)
      memset(block.out(i), 0, static_cast<size_t>(block.cellSize));
    else
      answer.section.copy(answer.search.found * grid.entrySize + grid.keyWidth, block.cellSize, block.out(i));
    block.status(i) = STATUS_OK;
  } else if (answer.located) {
    block.status(i) = holap::readCell(answer.location, answer.offset, block.out(i)).code;
  }
}

// Each window is classified (its memory asked for) before the one before it
// is answered, so that the misses of two windows are in flight at a time.
void answerWindows(Block& block) {
  Direct direct[2][kWindow];
  auto classify = [&](int64_t window, Direct* into) {
    const int64_t end = std::min(block.length, window + kWindow);
    for (int64_t i = window; i < end; i++) classifyQuery(block, i, &into[i - window]);
  };
  if (block.length > 0) classify(0, direct[0]);
  for (int64_t window = 0, turn = 0; window < block.length; window += kWindow, turn ^= 1) {
    const int64_t end = std::min(block.length, window + kWindow);
    if (end < block.length) classify(end, direct[turn ^ 1]);
    Direct* current = direct[turn];
    searchSections(block.cube->grid, current, end - window);
    for (int64_t i = window; i < end; i++) answerDirect(block, i, current[i - window]);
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
  bool known[kGroup];
  for (int g = 0; g < size; g++) {
    known[g] = recallChunk(block.cube, group[g].location.chunkNum, &group[g].location);
    if (!known[g]) prefetchLookup(block.cube, group[g].location.chunkNum);
  }
  for (int g = 0; g < size; g++) {
    if (known[g])
      countLookup();
    else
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
      holap::Status status = answerLocated(location, block.offsets[i], block.out(i));
      block.status(i) = status.code;
      if (status.ok()) continue;
      block.failures->failedQueries++;
      if (!broken && block.failures->brokenChunks++ == 0) reportBrokenChunk("holapCubeGetCells", location, status);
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
    Block block{cube,
                begin,
                length,
                coordinates,
                static_cast<unsigned char*>(cellsOut),
                statusesOut,
                work,
                work + length,
                reinterpret_cast<uint32_t*>(work + 2 * length),
                0,
                &failures,
                cube->grid.cellSize};
    answerBlock(block);
  }
  free(work);
  reportBatchFailures(cube, coordinates, failures);
  if (failures.failedQueries > 0) return ERR_FAIL;
  if (failures.outOfRange > 0) return ERR_DIM_RANGE;
  return STATUS_OK;
}
