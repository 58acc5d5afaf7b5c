/* The fast read path's own parts, shared by its point queries
 * (holapFastRead.cpp) and its batches (holapFastBatch.cpp): the open cube and
 * the locations it remembers. Not for other modules. */
#ifndef HOLAP_FAST_READ_INTERNAL_H
#define HOLAP_FAST_READ_INTERNAL_H

#include <stdint.h>

#include <memory>

#include "format/cubeSchema.h"
#include "format/entryStarts.h"
#include "read/holapFastRead.h"

// Where the search found a chunk, kept so that later queries of the chunk
// go straight to its payload: the search reads the page map and a page's
// entry headers, memory reads that each miss the caches on a large cube,
// before the cell's own read. Two words, written by whichever query searched
// the chunk first (queries on other threads may write the same values at the
// same time, hence the atomic accesses):
//   place  page << 12 | data-area position of the entry header
//   entry  payloadSize | encoding << 32 | state << 40 | key order << 48 | kRemembered
// An entry word of 0 means not searched yet. Broken chunks are not kept:
// their search runs again, with its report. The key order of a stored
// sparse chunk is filled in by the batches once they have checked the keys
// (see rememberedKeyOrder).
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
  // When the file ends inside the payload of an entry of the last data page,
  // that entry's chunk number: the entries after it are missing, so no chunk
  // above it can be answered. -1 otherwise.
  int64_t cutAfterChunk = -1;
  // The cube's names (cubeNames.h), decoded once at open from the bytes
  // after its pages: the stored schema, or the default one of its shape
  // when it has none (schemaStored false); null, with schemaStatus saying
  // why, when the trailer is damaged.
  std::unique_ptr<const holap::Schema> schema;
  bool schemaStored = false;
  holap::Status schemaStatus;
};

namespace holap {

// Decodes the schema's trailer of a cube being opened, whose pages are
// mapped, into its schema fields (cubeNames.cpp). Reads the mapping: the
// caller holds the SIGBUS guard.
void loadCubeSchema(HolapCube* cube);

namespace fastpath {

#ifdef HOLAP_FAULT_INJECTION
extern thread_local int64_t chunkLookups;
extern thread_local int64_t chunkReads;
extern thread_local int64_t pageVisits;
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
// The bits of an entry word that say what the chunk is (all but the key order).
constexpr uint64_t kRememberedKind = kRemembered | (uint64_t{0xFFFF} << 32) | 0xFFFFFFFFu;
constexpr uint64_t kKeysChecked = uint64_t{1} << 48;
constexpr uint64_t kKeysAscend = uint64_t{1} << 49;

// The location found earlier for chunk `chunkNum`, if any.
inline bool recallChunk(const HolapCube* cube, uint32_t chunkNum, ChunkLocation* location) {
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
  location->broken = holap::BrokenChunk::kNone;
  location->entryFault = holap::EntryFault::kNone;
  return true;
}

// The cell at in-chunk offset `offset` of a remembered dense chunk, when its
// payload reaches the cell and the cell lies whole on one mapped page: most
// point queries, answered without building a location and a payload view
// (that work kept consecutive queries from overlapping their cache misses).
// Null otherwise; readCell then answers.
inline const unsigned char* rememberedDenseCell(const HolapCube* cube, uint32_t chunkNum, int64_t offset) {
  if (static_cast<int64_t>(chunkNum) >= cube->rememberedChunks) return nullptr;
  const RememberedChunk& slot = cube->remembered[chunkNum];
  uint64_t entry = __atomic_load_n(&slot.entry, __ATOMIC_ACQUIRE);
  constexpr uint64_t kStoredDense =
      kRemembered | (static_cast<uint64_t>(ChunkState::kStored) << 40) | (static_cast<uint64_t>(CHUNK_DENSE) << 32);
  if ((entry & kRememberedKind & ~uint64_t{0xFFFFFFFF}) != kStoredDense) return nullptr;
  const int64_t cellSize = cube->grid.cellSize;
  const int64_t at = offset * cellSize;
  if (at + cellSize > static_cast<int64_t>(static_cast<uint32_t>(entry))) return nullptr;
  uint64_t place = __atomic_load_n(&slot.place, __ATOMIC_RELAXED);
  int64_t area = holap::payloadAreaStart(static_cast<int32_t>(place >> 12), static_cast<int64_t>(place & 0xFFF)) + at;
  if (area % HOLAP_DATA_AREA_SIZE + cellSize > HOLAP_DATA_AREA_SIZE) return nullptr;
  int64_t fileOffset = holap::areaFileOffset(area);
  return fileOffset + cellSize <= cube->mapLength ? cube->map + fileOffset : nullptr;
}

// Whether chunk `chunkNum` was found not stored (every cell zeros).
inline bool rememberedNotStored(const HolapCube* cube, uint32_t chunkNum) {
  if (static_cast<int64_t>(chunkNum) >= cube->rememberedChunks) return false;
  uint64_t entry = __atomic_load_n(&cube->remembered[chunkNum].entry, __ATOMIC_ACQUIRE);
  return (entry & kRemembered) && ((entry >> 40) & 0xFF) == static_cast<uint64_t>(ChunkState::kNotStored);
}

// What is known of the keys of a remembered stored sparse chunk: unknown
// until rememberKeyOrder, or for a chunk that is not remembered.
enum class KeyOrder { kUnknown, kAscending, kUnordered };

inline KeyOrder rememberedKeyOrder(const HolapCube* cube, uint32_t chunkNum) {
  if (static_cast<int64_t>(chunkNum) >= cube->rememberedChunks) return KeyOrder::kUnknown;
  uint64_t entry = __atomic_load_n(&cube->remembered[chunkNum].entry, __ATOMIC_RELAXED);
  if (!(entry & kRemembered) || !(entry & kKeysChecked)) return KeyOrder::kUnknown;
  return entry & kKeysAscend ? KeyOrder::kAscending : KeyOrder::kUnordered;
}

// Keeps what a check of the keys of remembered chunk `chunkNum` found. Any
// thread that checks them finds the same, so the bits are only ever added.
inline void rememberKeyOrder(const HolapCube* cube, uint32_t chunkNum, bool ascending) {
  if (static_cast<int64_t>(chunkNum) >= cube->rememberedChunks) return;
  uint64_t* entry = &cube->remembered[chunkNum].entry;
  if (!(__atomic_load_n(entry, __ATOMIC_RELAXED) & kRemembered)) return;
  __atomic_fetch_or(entry, kKeysChecked | (ascending ? kKeysAscend : 0), __ATOMIC_RELAXED);
}

// Starts the memory reads of a lookup of `chunkNum` ahead of it.
void prefetchLookup(const HolapCube* cube, uint32_t chunkNum);
// "coordinate C of dimension D is outside 0 to S".
std::string outOfRangeText(const CubeGrid& grid, const int32_t* coordinates, int dimension);
// The answer of one located query.
Status answerLocated(const ChunkLocation& location, int64_t offset, unsigned char* out);

}  // namespace fastpath
}  // namespace holap

#endif
