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
using holap::PayloadView;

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
  int64_t queued;
  BatchFailures* failures;
  int64_t cellSize;

  unsigned char* out(int64_t i) const { return cellsOut + (begin + i) * cellSize; }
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

inline void classifyQuery(Block& block, int64_t i, Direct* answer) {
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

inline void answerDirect(const Block& block, int64_t i, const Direct& answer) {
  if (answer.cell) {
    countRead();
    memcpy(block.out(i), answer.cell, static_cast<size_t>(block.cellSize));
    block.status(i) = STATUS_OK;
  } else if (answer.located) {
    block.status(i) = holap::readCell(answer.location, answer.offset, block.out(i)).code;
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
    Block block{cube, begin, length, coordinates, static_cast<unsigned char*>(cellsOut), statusesOut,
                work, work + length, reinterpret_cast<uint32_t*>(work + 2 * length), 0, &failures,
                cube->grid.cellSize};
    answerBlock(block);
  }
  free(work);
  reportBatchFailures(cube, coordinates, failures);
  if (failures.failedQueries > 0) return ERR_FAIL;
  if (failures.outOfRange > 0) return ERR_DIM_RANGE;
  return STATUS_OK;
}

