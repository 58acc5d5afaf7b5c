// The fast path's batches: many point queries, each chunk located once.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "read/holapFastReadInternal.h"
#include "read/holapWorkers.h"
#include "read/sparseSearches.h"
#include "util/cellBytes.h"
#include "util/faultInjection.h"

using namespace holap::fastpath;
using holap::ChunkLocation;
using holap::ChunkState;
using holap::copyCell;
using holap::CubeGrid;
using holap::KeysInPlace;
using holap::PayloadBytes;
using holap::PayloadView;
using holap::runSparseSearch;

namespace {

// Queries are answered in blocks, so that the work space stays bounded; each
// chunk is located once per block.
constexpr int64_t kBatchBlock = int64_t{1} << 22;
// Queries are looked up and their cells asked for a window at a time,
// while the window before is answered.
constexpr int64_t kWindow = 32;
// The queries of a sparse chunk are searched this many at a time, in lock
// step.
constexpr int kLanes = 4;
// The other queries are answered by chunk, in chunk order, the memory of
// the chunks of the next kAheadQueries queries (at least one chunk, at most
// kAheadChunks) asked for while one is answered; a ring of kPipeline chunks
// holds those taken and not yet answered.
constexpr int64_t kAheadQueries = 128;
constexpr int64_t kAheadChunks = 32;
constexpr int64_t kPipeline = 64;
static_assert(kPipeline >= 2 * kAheadChunks && (kPipeline & (kPipeline - 1)) == 0, "a ring of chunks");
// A sparse section of up to this many bytes that lies in two pieces is
// joined into one, so that its searches read each key with one load, when
// at least kJoinedQueries queries search it (the copy costs about as much
// as a few searches key by key).
constexpr int64_t kJoinedSection = kPrefetchedSection;
constexpr int64_t kJoinedQueries = 3;

// Sorts `keys` (chunk number in the high 32 bits, query index in the low)
// by chunk number, keeping query order within a chunk: an LSD radix sort
// over the bits that chunk numbers of this cube use, in as few passes of at
// most 12 bits as they need (one for a cube of up to 4096 chunks), the
// bits shared evenly between the passes. Returns the sorted keys: `keys`
// or `spare`, whichever the last pass wrote.
uint64_t* sortByChunk(uint64_t* keys, uint64_t* spare, int64_t count, int chunkBits) {
  if (count < 256) {
    std::sort(keys, keys + count);
    return keys;
  }
  constexpr int kMaxDigitBits = 12;
  const int passes = std::max(1, (chunkBits + kMaxDigitBits - 1) / kMaxDigitBits);
  const int digitBits = (chunkBits + passes - 1) / passes;
  const uint64_t mask = (uint64_t{1} << digitBits) - 1;
  uint32_t histogram[size_t{1} << kMaxDigitBits];
  uint64_t* from = keys;
  uint64_t* to = spare;
  for (int shift = 32; shift < 32 + chunkBits; shift += digitBits) {
    std::fill(histogram, histogram + mask + 1, 0);
    for (int64_t i = 0; i < count; i++) histogram[(from[i] >> shift) & mask]++;
    uint32_t position = 0;
    for (uint64_t bucket = 0; bucket <= mask; bucket++) {
      const uint32_t size = histogram[bucket];
      histogram[bucket] = position;
      position += size;
    }
    for (int64_t i = 0; i < count; i++) to[histogram[(from[i] >> shift) & mask]++] = from[i];
    std::swap(from, to);
  }
  return from;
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
  std::string firstBroken;  // what the first unreadable chunk found says
  // The numbers of the unreadable chunks, in the order found (in chunk
  // order within a block), so that the pieces of a threaded batch count
  // each once and tell the same first one.
  std::vector<uint32_t> brokenNumbers;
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

inline void zeroCell(unsigned char* out, int64_t cellSize) {
  switch (cellSize) {
    case 4:
      memset(out, 0, 4);
      break;
    case 8:
      memset(out, 0, 8);
      break;
    default:
      memset(out, 0, static_cast<size_t>(cellSize));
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
    if (at + kWidth <= pieces->split) return KeysInPlace<kWidth>::read(pieces->first + at);
    if (at >= pieces->split) return KeysInPlace<kWidth>::read(pieces->second + (at - pieces->split));
    unsigned char key[4];  // the one key that the split cuts
    pieces->copy(at, kWidth, key);
    return static_cast<int32_t>(decodeKey(key, kWidth));
  }
};

// `pick` ? a : b, without a branch.
inline const unsigned char* either(bool pick, const unsigned char* a, const unsigned char* b) {
  const uintptr_t mask = -static_cast<uintptr_t>(pick);
  return reinterpret_cast<const unsigned char*>((reinterpret_cast<uintptr_t>(a) & mask) |
                                                (reinterpret_cast<uintptr_t>(b) & ~mask));
}

// Zeros for a cell that is not stored, of the common sizes.
constexpr int64_t kZeroCellSize = 8;
const unsigned char kZeroCell[kZeroCellSize] = {};

// Writes the cell of entry `found` of a sparse section in one piece (-1:
// not stored, a zero cell) to `out`. Whether a cell is stored is as good as
// random, so for the common cell sizes the copy's source is picked without
// a branch.
template <int kWidth>
inline void answerFound(const Block& block, const unsigned char* section, int64_t found, unsigned char* out) {
  countRead();
  const bool missing = found < 0;
  const unsigned char* cell = section + (found & ~(found >> 63)) * block.cube->grid.entrySize + kWidth;  // 0: missing
  if (block.cellSize <= kZeroCellSize)
    copyCell(out, either(missing, kZeroCell, cell), block.cellSize);
  else if (missing)
    zeroCell(out, block.cellSize);
  else
    copyCell(out, cell, block.cellSize);
}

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

// ---- The pass in query order ----

// Checks and locates query i. Answers it at once when that needs no memory
// (a coordinate out of range, a remembered chunk that is not stored); gives
// the cell to read when the query falls in a remembered dense chunk that
// holds it whole on one mapped page; otherwise queues it for the pass by
// chunk. Null unless a cell is given.
// kDims: the cube's number of dimensions, or 0 for any (see dimensionsOf).
template <int kDims>
inline const unsigned char* lookUp(Block& block, int64_t i) {
  const HolapCube* cube = block.cube;
  const CubeGrid& grid = cube->grid;
  const int32_t* query = block.coordinates + (block.begin + i) * holap::dimensionsOf<kDims>(grid);
  if (!holap::coordinatesValid<kDims>(grid, query)) {
    block.status(i) = ERR_DIM_RANGE;
    if (block.failures->outOfRange++ == 0) {
      block.failures->firstOutOfRange = block.begin + i;
      block.failures->firstBadDimension = holap::firstInvalidDimension(grid, query);
    }
    return nullptr;
  }
  uint32_t chunkNum;
  int64_t offset;
  holap::locateCell<kDims>(grid, query, &chunkNum, &offset);
  if (const unsigned char* cell = rememberedDenseCell(cube, chunkNum, offset)) return cell;
  if (rememberedNotStored(cube, chunkNum)) {
    zeroCell(block.out(i), block.cellSize);
    block.status(i) = STATUS_OK;
    return nullptr;
  }
  block.keys[block.queued++] = (static_cast<uint64_t>(chunkNum) << 32) | static_cast<uint64_t>(i);
  block.offsets[i] = static_cast<uint32_t>(offset);
  return nullptr;
}

// The queries of one window and the cells they read (null: answered or
// queued by lookUp).
struct Window {
  int64_t begin = 0, end = 0;
  const unsigned char* cells[kWindow];
};

// Looks up a window's queries, then asks for their cells' memory in a loop
// of its own: a prefetch may hold up the instructions after it until its
// page is translated, so prefetches issued among the many instructions of a
// look-up would be few in flight at a time.
template <int kDims>
void lookUpWindow(Block& block, int64_t begin, Window* window) {
  window->begin = begin;
  window->end = std::min(block.length, begin + kWindow);
  const int64_t size = window->end - begin;
  for (int64_t j = 0; j < size; j++) window->cells[j] = lookUp<kDims>(block, begin + j);
  const int64_t lastByte = block.cellSize - 1;  // a cell may end on the next line
  for (int64_t j = 0; j < size; j++) {
    if (!window->cells[j]) continue;
    __builtin_prefetch(window->cells[j]);
    __builtin_prefetch(window->cells[j] + lastByte);
  }
}

void answerWindow(const Block& block, const Window& window) {
  for (int64_t j = 0; j < window.end - window.begin; j++) {
    if (!window.cells[j]) continue;
    countRead();
    copyCell(block.out(window.begin + j), window.cells[j], block.cellSize);
    block.status(window.begin + j) = STATUS_OK;
  }
}

// Goes over the queries in order, a window at a time: each window is looked
// up (its cells asked for) before the one before it is answered, so that
// the cache misses of two windows are in flight.
template <int kDims>
void answerInQueryOrder(Block& block) {
  Window windows[2];
  int turn = 0;
  lookUpWindow<kDims>(block, 0, &windows[0]);
  while (windows[turn].begin < windows[turn].end) {
    lookUpWindow<kDims>(block, windows[turn].end, &windows[turn ^ 1]);
    answerWindow(block, windows[turn]);
    turn ^= 1;
  }
}

// The pass in query order, its look-ups built for the cube's number of
// dimensions when it is a small one.
void answerInQueryOrder(Block& block) {
  switch (block.cube->grid.numDimensions) {
    case 1:
      return answerInQueryOrder<1>(block);
    case 2:
      return answerInQueryOrder<2>(block);
    case 3:
      return answerInQueryOrder<3>(block);
    case 4:
      return answerInQueryOrder<4>(block);
    default:
      return answerInQueryOrder<0>(block);
  }
}

// ---- The pass by chunk ----

// The queries of one chunk among the sorted keys, and where the chunk lies.
struct Pending {
  int64_t begin, end;  // keys[begin..end)
  bool known;          // the location was recalled: no search needed
  ChunkLocation location;
};

// Takes the chunk of the keys from *next on: recalls where it lies, or asks
// for the memory that its search reads.
void takeChunk(const Block& block, int64_t* next, Pending* chunk) {
  const uint32_t chunkNum = static_cast<uint32_t>(block.keys[*next] >> 32);
  int64_t end = *next + 1;
  while (end < block.queued && static_cast<uint32_t>(block.keys[end] >> 32) == chunkNum) end++;
  chunk->begin = *next;
  chunk->end = end;
  *next = end;
  chunk->known = recallChunk(block.cube, chunkNum, &chunk->location);
  if (!chunk->known) {
    chunk->location.chunkNum = chunkNum;
    prefetchLookup(block.cube, chunkNum);
  }
}

// Where the searches of a sparse section of `entries` entries that ascend
// strictly start: keys are in-chunk offsets.
inline holap::KeyGuess guessFor(const Block& block, int64_t entries) {
  return holap::KeyGuess(entries, block.cube->grid.cellsPerChunk);
}

// Asks for the memory that the searches of a sparse chunk's queries read
// when its keys were found to ascend: each query's window, a few cache
// lines rather than the whole section. False when they read more.
bool prefetchNearKeys(const Block& block, const Pending& chunk, const PayloadView& view) {
  if (rememberedKeyOrder(block.cube, chunk.location.chunkNum) != KeyOrder::kAscending) return false;
  const int64_t entrySize = block.cube->grid.entrySize;
  const holap::KeyGuess guess = guessFor(block, view.size() / entrySize);
  // A section in two pieces is searched whole (see searchChunk).
  if (!guess.useful() || !view.contiguous(0, guess.count() * entrySize)) return false;
  for (int64_t k = chunk.begin; k < chunk.end; k++) {
    const int32_t key = static_cast<int32_t>(block.offsets[block.keys[k] & 0xFFFFFFFFu]);
    view.prefetch(guess.windowStart(key) * entrySize, holap::KeyGuess::kNearEntries * entrySize);
  }
  return true;
}

// Locates a taken chunk, then asks for the memory of its cells: a dense
// chunk's cells one by one, the first kPrefetchedSection bytes of any other
// (a sparse chunk's searches then run in the cache).
void locateChunk(const Block& block, Pending* chunk) {
  if (chunk->known)
    countLookup();
  else
    chunk->location = holap::findChunk(block.cube, chunk->location.chunkNum);
  const ChunkLocation& location = chunk->location;
  if (location.state != ChunkState::kStored) return;
  PayloadView view(location);
  if (location.encoding != CHUNK_DENSE) {
    if (location.encoding == CHUNK_SPARSE && prefetchNearKeys(block, *chunk, view)) return;
    view.prefetch(0, std::min<int64_t>(view.size(), kPrefetchedSection));
    return;
  }
  for (int64_t k = chunk->begin; k < chunk->end; k++)
    view.prefetch(static_cast<int64_t>(block.offsets[block.keys[k] & 0xFFFFFFFFu]) * block.cellSize, block.cellSize);
}

// How the queries of a sparse chunk find their entries, kLanes keys at a
// time: the search of readCell, or over keys checked to ascend strictly
// the search from each key's window, which finds the same entries.
template <typename KeyAt>
struct PlainSearch {
  KeyAt keyAt;
  int64_t entries;
  template <int kLanes>
  void run(const int32_t* keys, int64_t* found) const {
    holap::runSparseSearches<kLanes>(keyAt, entries, keys, found);
  }
};

template <typename KeyAt>
struct AscendingSearch {
  KeyAt keyAt;
  int64_t entries;
  template <int kLanes>
  void run(const int32_t* keys, int64_t* found) const {
    holap::findAscendingKeys<kLanes>(keyAt, entries, keys, found);
  }
};

template <typename KeyAt>
struct NearSearch {
  KeyAt keyAt;
  holap::KeyGuess guess;
  template <int kLanes>
  void run(const int32_t* keys, int64_t* found) const {
    holap::findAscendingKeysNear<kLanes>(keyAt, guess, keys, found);
  }
};

// Searches for the queries keys[k .. k + kLanes) of a chunk in lock step
// and answers them from its section in one piece.
template <int kLanes, int kWidth, typename Search>
void searchLanes(const Block& block, int64_t k, const unsigned char* section, const Search& search) {
  int64_t queries[kLanes], found[kLanes];
  int32_t keys[kLanes];
  for (int l = 0; l < kLanes; l++) {
    queries[l] = static_cast<int64_t>(block.keys[k + l] & 0xFFFFFFFFu);
    keys[l] = static_cast<int32_t>(block.offsets[queries[l]]);
  }
  search.template run<kLanes>(keys, found);
  for (int l = 0; l < kLanes; l++) {
    answerFound<kWidth>(block, section, found[l], block.out(queries[l]));
    block.status(queries[l]) = STATUS_OK;
  }
}

// Every query of the chunk: kLanes at a time, the rest in fewer lanes.
template <int kWidth, typename Search>
void searchQueries(const Block& block, const Pending& chunk, const unsigned char* section, const Search& search) {
  int64_t k = chunk.begin;
  for (; k + kLanes <= chunk.end; k += kLanes) searchLanes<kLanes, kWidth>(block, k, section, search);
  for (; k + 2 <= chunk.end; k += 2) searchLanes<2, kWidth>(block, k, section, search);
  if (k < chunk.end) searchLanes<1, kWidth>(block, k, section, search);
}

// The same over a section in two pieces, not joined: key by key.
template <int kWidth>
void searchPieces(const Block& block, const Pending& chunk, const SectionPieces& section, int64_t entries) {
  const KeysInPieces<kWidth> keyAt{&section, block.cube->grid.entrySize};
  for (int64_t k = chunk.begin; k < chunk.end; k++) {
    const int64_t i = static_cast<int64_t>(block.keys[k] & 0xFFFFFFFFu);
    const int64_t found = runSparseSearch(keyAt, entries, static_cast<int32_t>(block.offsets[i]));
    countRead();
    if (found < 0)
      zeroCell(block.out(i), block.cellSize);
    else
      section.copy(found * block.cube->grid.entrySize + kWidth, block.cellSize, block.out(i));
    block.status(i) = STATUS_OK;
  }
}

// What the searches may take of the keys of a sparse section: checked once
// for a remembered chunk.
template <typename KeyAt>
KeyOrder keyOrder(const Block& block, uint32_t chunkNum, const KeyAt& keyAt, int64_t entries) {
  KeyOrder order = rememberedKeyOrder(block.cube, chunkNum);
  if (order != KeyOrder::kUnknown || static_cast<int64_t>(chunkNum) >= block.cube->rememberedChunks) return order;
  const bool ascending = holap::sparseKeysAscend(keyAt, entries);
  rememberKeyOrder(block.cube, chunkNum, ascending);
  return ascending ? KeyOrder::kAscending : KeyOrder::kUnordered;
}

// A section in one piece whose keys ascend is searched from each key's
// window; any other by the value query's search, in lock step over a
// section in one piece (joined when it lies in two and enough queries
// search it), key by key otherwise.
template <int kWidth>
void searchChunk(const Block& block, const Pending& chunk, const SectionPieces& pieces, int64_t entries) {
  const uint32_t chunkNum = chunk.location.chunkNum;
  const int32_t entrySize = block.cube->grid.entrySize;
  const int64_t length = entries * entrySize;
  const unsigned char* section = pieces.first;
  unsigned char joined[kJoinedSection];
  if (pieces.split < length) {
    if (length > kJoinedSection || chunk.end - chunk.begin < kJoinedQueries)
      return searchPieces<kWidth>(block, chunk, pieces, entries);
    memcpy(joined, pieces.first, static_cast<size_t>(pieces.split));
    memcpy(joined + pieces.split, pieces.second, static_cast<size_t>(length - pieces.split));
    section = joined;
  }
  using Keys = KeysInPlace<kWidth>;
  const Keys keyAt{section, entrySize};
  if (keyOrder(block, chunkNum, keyAt, entries) != KeyOrder::kAscending)
    return searchQueries<kWidth>(block, chunk, section, PlainSearch<Keys>{keyAt, entries});
  if (section == joined)  // its memory was read whole
    return searchQueries<kWidth>(block, chunk, section, AscendingSearch<Keys>{keyAt, entries});
  searchQueries<kWidth>(block, chunk, section, NearSearch<Keys>{keyAt, guessFor(block, entries)});
}

// Answers the queries of a stored sparse chunk whose entries lie in at most
// two mapped pieces, as readCell would, and returns true; false for any
// other chunk.
bool answerSparseChunk(const Block& block, const Pending& chunk) {
  const ChunkLocation& location = chunk.location;
  if (location.state != ChunkState::kStored || location.encoding != CHUNK_SPARSE || location.payloadSize <= 0)
    return false;
  SectionPieces pieces;
  int64_t entries = 0;
  if (!sectionPieces(location, block.cube->grid.entrySize, &pieces, &entries)) return false;
  switch (block.cube->grid.keyWidth) {
    case 0:
      searchChunk<0>(block, chunk, pieces, entries);
      break;
    case 1:
      searchChunk<1>(block, chunk, pieces, entries);
      break;
    case 2:
      searchChunk<2>(block, chunk, pieces, entries);
      break;
    case 3:
      searchChunk<3>(block, chunk, pieces, entries);
      break;
    default:
      searchChunk<4>(block, chunk, pieces, entries);
      break;
  }
  return true;
}

void answerChunk(const Block& block, const Pending& chunk) {
  if (answerSparseChunk(block, chunk)) return;
  const ChunkLocation& location = chunk.location;
  bool broken = false;
  for (int64_t k = chunk.begin; k < chunk.end; k++) {
    int64_t i = static_cast<int64_t>(block.keys[k] & 0xFFFFFFFFu);
    holap::Status status = answerLocated(location, block.offsets[i], block.out(i));
    block.status(i) = status.code;
    if (status.ok()) continue;
    block.failures->failedQueries++;
    if (!broken) {
      if (block.failures->brokenChunks++ == 0) block.failures->firstBroken = brokenChunkText(location, status);
      block.failures->brokenNumbers.push_back(location.chunkNum);
    }
    broken = true;
  }
}

// The queued queries by chunk, in chunk order. A chunk is taken (twice the
// look-ahead before its answer) and then located (kAheadQueries queries or
// kAheadChunks chunks before it), so that the memory reads of the chunks in
// between are in flight at a steady depth while a chunk is answered.
void answerByChunk(Block& block) {
  uint64_t* sorted = sortByChunk(block.keys, block.spare, block.queued,
                                 bitsFor(static_cast<int64_t>(block.cube->grid.totalChunks) - 1));
  if (sorted != block.keys) std::swap(block.keys, block.spare);
  Pending ring[kPipeline];
  auto slot = [&](int64_t n) -> Pending& { return ring[n & (kPipeline - 1)]; };
  // Whether the chunks from `answered` up to `upTo` hold fewer than `queries` queries.
  auto fewer = [&](int64_t answered, int64_t upTo, int64_t queries) {
    return upTo == answered || slot(upTo - 1).end - slot(answered).begin < queries;
  };
  int64_t next = 0, taken = 0, located = 0;
  for (int64_t answered = 0;; answered++) {
    while (next < block.queued && taken < answered + 2 * kAheadChunks && fewer(answered, taken, 2 * kAheadQueries))
      takeChunk(block, &next, &slot(taken++));
    while (located < taken && located < answered + kAheadChunks && fewer(answered, located, kAheadQueries))
      locateChunk(block, &slot(located++));
    if (answered == taken) return;
    answerChunk(block, slot(answered));
  }
}

void answerBlock(Block& block) {
  answerInQueryOrder(block);
  if (block.queued > 0) answerByChunk(block);
}

// What went wrong in a batch, in the order it is told: the first unreadable
// chunk, the first query out of range, how many chunks were unreadable.
holap::Status batchStatus(const HolapCube* cube, const int32_t* coordinates, const BatchFailures& failures) {
  holap::Status status;
  if (failures.failedQueries > 0)
    status.code = ERR_FAIL;
  else if (failures.outOfRange > 0)
    status.code = ERR_DIM_RANGE;
  if (failures.brokenChunks > 0) status.add(failures.firstBroken);
  if (failures.outOfRange > 0)
    status.add(
        formatMessage("query %lld (one of %lld out of range): ", static_cast<long long>(failures.firstOutOfRange),
                      static_cast<long long>(failures.outOfRange)) +
        outOfRangeText(cube->grid, coordinates + failures.firstOutOfRange * cube->grid.numDimensions,
                       failures.firstBadDimension));
  if (failures.brokenChunks > 1)
    status.add(formatMessage("%lld chunks unreadable, %lld queries failed",
                             static_cast<long long>(failures.brokenChunks),
                             static_cast<long long>(failures.failedQueries)));
  return status;
}

// The queries begin .. begin + length - 1 of a batch, answered in blocks
// through the work space `work` (room for blocks of blockSize queries),
// what went wrong added to *failures.
void answerRange(const HolapCube* cube, int64_t begin, int64_t length, const int32_t* coordinates, void* cellsOut,
                 int* statusesOut, uint64_t* work, int64_t blockSize, BatchFailures* failures) {
  for (int64_t at = begin; at < begin + length; at += blockSize) {
    const int64_t size = std::min(blockSize, begin + length - at);
    Block block{cube,
                at,
                size,
                coordinates,
                static_cast<unsigned char*>(cellsOut),
                statusesOut,
                work,
                work + size,
                reinterpret_cast<uint32_t*>(work + 2 * size),
                0,
                failures,
                cube->grid.cellSize};
    answerBlock(block);
  }
}

// The work space of blocks of blockSize queries: two key arrays and one
// array of in-chunk offsets (half a key each). Null when it cannot be had.
uint64_t* workSpace(int64_t blockSize) {
  const size_t words = static_cast<size_t>(2 * blockSize + (blockSize + 1) / 2);
  return static_cast<uint64_t*>(holapCalloc(words, sizeof(uint64_t)));
}

holap::Status noWorkSpace(int64_t count, int* statusesOut) {
  for (int64_t i = 0; i < count; i++) statusesOut[i] = ERR_NOMEM;
  return holap::Status::systemCall(ERR_NOMEM, "call to calloc failed");
}

// The failures of the pieces of a threaded batch, told as one batch of
// them would tell them: the first query out of range is that of the
// earliest piece, the first unreadable chunk the one of least number, and
// a chunk that several pieces met is counted once.
BatchFailures joinFailures(std::vector<BatchFailures>& pieces) {
  BatchFailures all;
  std::vector<uint32_t> broken;
  uint32_t firstBroken = 0;
  for (BatchFailures& piece : pieces) {
    if (all.outOfRange == 0 && piece.outOfRange > 0) {
      all.firstOutOfRange = piece.firstOutOfRange;
      all.firstBadDimension = piece.firstBadDimension;
    }
    all.outOfRange += piece.outOfRange;
    all.failedQueries += piece.failedQueries;
    if (piece.brokenNumbers.empty()) continue;
    if (broken.empty() || piece.brokenNumbers.front() < firstBroken) {
      firstBroken = piece.brokenNumbers.front();
      all.firstBroken = std::move(piece.firstBroken);
    }
    broken.insert(broken.end(), piece.brokenNumbers.begin(), piece.brokenNumbers.end());
  }
  std::sort(broken.begin(), broken.end());
  all.brokenChunks = std::unique(broken.begin(), broken.end()) - broken.begin();
  return all;
}

// A threaded batch is cut into pieces of consecutive queries that the
// threads take in turn, about kPiecesPerThread a thread so that a thread
// slowed by the machine holds up little of the batch, and none shorter than
// kLeastPiece: waking a thread costs tens of microseconds, what a few
// thousand look-ups take. A batch of fewer than two such pieces is answered
// on the calling thread.
constexpr int64_t kLeastPiece = 16384;
constexpr int64_t kPiecesPerThread = 4;

}  // namespace

namespace holap {

Status getCells(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut, int* statusesOut) {
  if (count <= 0) return Status{};
  const int64_t blockSize = std::min(count, kBatchBlock);
  uint64_t* work = workSpace(blockSize);
  if (!work) return noWorkSpace(count, statusesOut);
  BatchFailures failures;
  answerRange(cube, 0, count, coordinates, cellsOut, statusesOut, work, blockSize, &failures);
  free(work);
  return batchStatus(cube, coordinates, failures);
}

Status getCellsThreaded(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut,
                        int* statusesOut, int threads) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int64_t most = count / kLeastPiece;  // the pieces of at least kLeastPiece queries there are
  threads = static_cast<int>(std::min<int64_t>(threads, most));
  if (threads <= 1) return getCells(cube, count, coordinates, cellsOut, statusesOut);
  const int64_t pieces = std::min<int64_t>(most, int64_t{threads} * kPiecesPerThread);
  const int64_t pieceSize = (count + pieces - 1) / pieces;
  const int64_t blockSize = std::min(pieceSize, kBatchBlock);
  std::vector<BatchFailures> failures(static_cast<size_t>(pieces));
  std::atomic<int64_t> nextPiece{0};
  // Every piece is answered by the threads that did start (the calling
  // thread at least), so a worker that could not be started costs only time.
  (void)runSharedWork(threads, [&](int) {
    uint64_t* work = workSpace(blockSize);
    if (!work) return;  // the other threads take its pieces
    for (int64_t piece; (piece = nextPiece++) < pieces;) {
      const int64_t begin = piece * pieceSize;
      answerRange(cube, begin, std::min(pieceSize, count - begin), coordinates, cellsOut, statusesOut, work, blockSize,
                  &failures[static_cast<size_t>(piece)]);
    }
    free(work);
  });
  // The pieces that no thread took: every thread that ran lacked work space.
  const int64_t untaken = std::min<int64_t>(nextPiece.load(), pieces);
  if (untaken < pieces) {
    uint64_t* work = workSpace(blockSize);
    if (!work) return noWorkSpace(count, statusesOut);
    for (int64_t piece = untaken; piece < pieces; piece++) {
      const int64_t begin = piece * pieceSize;
      answerRange(cube, begin, std::min(pieceSize, count - begin), coordinates, cellsOut, statusesOut, work, blockSize,
                  &failures[static_cast<size_t>(piece)]);
    }
    free(work);
  }
  return batchStatus(cube, coordinates, joinFailures(failures));
}

}  // namespace holap
