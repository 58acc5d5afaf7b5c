/* The fast read path: a cube opened once and mapped into memory, answering
 * the same cell values as getHOLAPValue without a read call, a copy of the
 * payload or an allocation per query.
 *
 * Every file is taken as untrusted: any access to the mapping is bounded by
 * the file's length, and an entry that breaks the format makes its query
 * fail with ERR_FAIL and a report, never read outside the mapping or loop.
 * Within the last data page, header bytes past the end of the file read as
 * zeros (a writer may stop right after its last entry); a payload that runs
 * past the end of the file is an error for the queries that need it.
 * Lookups go through the map of entry-start pages built at open, so a query
 * never walks pages without entries. */
#ifndef HOLAP_FAST_READ_H
#define HOLAP_FAST_READ_H

#include <stdint.h>

#include <holap/cube.h>

#include "console/holapCatalog.h"
#include "format/holapFormat.h"
#include "format/holapGrid.h"
#include "util/utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* HolapCube is declared once, in the public header included above; the
 * entry points of src/api/cubeApi.cpp open, query and close it through
 * holap::openCube and its kin below. Opening costs one pass over the data pages' headers and entry headers
 * (no payload is read), which builds the map of the pages where entries
 * begin; a file that ends before its last data page begins is refused. */

/* The loaded header (fields as the catalog loads them). */
const HolapFileHeader* holapCubeHeader(const HolapCube* cube);

#ifdef HOLAP_FAULT_INJECTION
/* Test builds: counters of the calling thread since the last reset. A lookup
 * is one search for a chunk's entry; a read is one visit of a stored,
 * non-empty chunk's payload (a cell read or a walk over its cells); a page
 * visit is one data page looked at by a search or a walk over stored chunks
 * (the pass of holapCubeOpen not counted). */
void holapChunkCountersReset(void);
int64_t holapChunkLookupCount(void);
int64_t holapChunkReadCount(void);
int64_t holapPageVisitCount(void);
#endif

#ifdef __cplusplus
}

#include <stddef.h>

#include <string>

#include "format/chunkDecoder.h"
#include "format/entryStarts.h"
#include "util/fileIdentity.h"
#include "util/holapStatus.h"
#include "util/mappedGuard.h"

namespace holap {

/* The calls behind holapCubeOpen, holapCubeClose, holapCubeGetCell and
 * holapCubeGetCells: the same arguments and answers, and how they went as a
 * Status that the entry point reports (the catalog beneath reports for
 * itself, as the console's modules do). getCells still fills in each
 * query's status. */
Status openCube(const char* path, HolapCube** cube);
Status closeCube(HolapCube* cube);
Status getCell(const HolapCube* cube, const int32_t* coordinates, void* cellOut);
Status getCells(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut, int* statusesOut);
/* getCells on `threads` threads (0: one per core), each answering pieces of
 * consecutive queries: the same cells, statuses and status. A batch too
 * small to gain from threads is answered on the calling thread. */
Status getCellsThreaded(const HolapCube* cube, int64_t count, const int32_t* coordinates, void* cellsOut,
                        int* statusesOut, int threads);

/* The cube's mapping as registered with the SIGBUS guard (mappedGuard.h);
 * null when the guard could not be had. */
const HolapMappingGuard* cubeGuard(const HolapCube* cube);

/* ERR_READ, "FILE changed while it was being read", FILE the path the cube
 * was opened by. */
Status changedWhileRead(const HolapCube* cube);

/* Runs read(), which reads the cube's mapping and gives a Status, under the
 * SIGBUS guard: changedWhileRead when a page of this cube's mapping went
 * missing, during the read or before it (the read is then not made); the
 * read's own status otherwise. Without a guard the read runs as is. */
template <typename Read>
Status readGuarded(const HolapCube* cube, Read&& read) {
  Status result;
  auto call = [&] {
    result = read();
    return result.code;
  };
  int guard = guardedCall(cubeGuard(cube), call, nullptr);
  if (guard == ERR_FAIL) return read();
  if (guard == ERR_READ) return changedWhileRead(cube);
  return result;
}

/* What a search for one chunk's entry found. */
enum class ChunkState {
  kStored,     // an entry: page, position, encoding and payloadSize are set
  kNotStored,  // no entry: every cell reads as zeros
  kCorrupt,    // the entry, or the way to it, breaks the format: see locationStatus
};

/* Why a chunk is kCorrupt. */
enum class BrokenChunk : uint8_t {
  kNone,
  kBrokenEntry,     // the entry found breaks the format (ChunkLocation::entryFault)
  kNegativePassed,  // an entry before the chunk has a negative payloadSize
  kEndlessSearch,   // the search for the chunk does not end
  kCutBefore,       // the file ends inside an earlier payload of its last data page
};

struct ChunkLocation {
  const HolapCube* cube = nullptr;
  uint32_t chunkNum = 0;
  ChunkState state = ChunkState::kNotStored;
  int32_t page = 0;      // data page of the entry header
  int32_t position = 0;  // data-area position of the entry header
  uint8_t encoding = 0;
  int32_t payloadSize = 0;
  BrokenChunk broken = BrokenChunk::kNone;    // kCorrupt: why
  EntryFault entryFault = EntryFault::kNone;  // kBrokenEntry: how
};

/* Succeeds unless the location is kCorrupt; then ERR_FAIL with what is broken. */
Status locationStatus(const ChunkLocation& location);
/* "chunk N is unreadable (data page P, position Q): WHY", WHY the message
 * of `status`, the failure of reading the chunk at `location`. */
std::string brokenChunkText(const ChunkLocation& location, const Status& status);

/* Succeeds while the cube's file is still the version that was opened: a
 * fresh fstat of its descriptor gives the identity (fileIdentity.h) taken
 * before the open read its first byte. Otherwise ERR_READ with "FILE changed
 * while it was being read", FILE the path the cube was opened by. Every
 * answer read from a cube is checked by it at its end, so that an answer
 * read across a rewrite in place, a truncation or an overwrite at the same
 * size is an error rather than a mix of versions or zeros. */
Status checkUnchanged(const HolapCube* cube);
/* `answer` when the cube's file is unchanged (checkUnchanged); else the
 * change, which then stands for whatever the answer said: cells of a
 * changed file make neither a value nor a fault of the format. */
Status unchangedAnswer(const HolapCube* cube, Status answer);
/* ERR_READ with "FILE changed while it was being read", FILE `path`: the
 * words of checkUnchanged, for the readers of a file open otherwise. */
Status changedWhileRead(const char* path);
/* The identity of the file taken when the cube was opened. */
const FileIdentity& cubeIdentity(const HolapCube* cube);

const CubeGrid& cubeGrid(const HolapCube* cube);
/* The map of entry-start pages built when the cube was opened. */
const EntryStarts& cubeEntryStarts(const HolapCube* cube);

/* Locates the entry of chunk `chunkNum`, starting where pageIndexStart
 * would. Never fails for a chunk that is merely absent. */
ChunkLocation findChunk(const HolapCube* cube, uint32_t chunkNum);

/* The payload of a stored chunk, read in place on the mapped pages. Offsets
 * are payload offsets. A thin view over the decoder's PayloadBytes. */
class PayloadView {
 public:
  explicit PayloadView(const ChunkLocation& location);
  int64_t size() const { return bytes_.size(); }
  // Copies `length` bytes from payload offset `offset` (caller keeps it
  // inside size()); bytes outside the file read as zeros.
  void copy(int64_t offset, int64_t length, unsigned char* out) const { bytes_.copy(offset, length, out); }
  unsigned char byte(int64_t offset) const { return bytes_.byte(offset); }
  // An unsigned little-endian integer of `width` (0..4) bytes.
  uint32_t key(int64_t offset, int width) const { return bytes_.key(offset, width); }
  // Pointer to `length` bytes at `offset` when they lie contiguous in the
  // mapping, else null.
  const unsigned char* contiguous(int64_t offset, int64_t length) const { return bytes_.contiguous(offset, length); }
  // A hint that `length` bytes from `offset` will be read soon.
  void prefetch(int64_t offset, int64_t length) const { bytes_.prefetch(offset, length); }
  const PayloadBytes& bytes() const { return bytes_; }

 private:
  PayloadBytes bytes_;
};

/* ERR_FAIL with the text of a layout fault (`walking`: met by a walk over
 * the cells rather than a point query). */
Status brokenLayout(LayoutFault fault, bool walking);

/* The decoder's layout of a stored chunk's payload, or ERR_FAIL with the
 * layout's fault. `location` must be kStored. */
Status chunkLayout(const ChunkLocation& location, ChunkLayout* layout);

/* The data pages of an open cube, read in place on the mapping (visits
 * counted in test builds). One per search or walk; never shared by threads. */
class MappedPages : public MemoryPages {
 public:
  explicit MappedPages(const HolapCube* cube);
  const unsigned char* page(int32_t p) override;
};

/* The stored chunks numbered first..last in chunk order: exactly the chunks
 * for which findChunk gives kStored or kCorrupt (an entry found but broken),
 * at a cost of the pages and entry headers from the one holding `first` on,
 * never of the chunk numbers between. A box walk takes the chunks of its
 * range from here and skips the others. On a file whose entries are out of
 * chunk order (see EntryStarts) status() fails, naming the place, and next()
 * gives nothing. Not to be shared between threads. */
class StoredChunks {
 public:
  StoredChunks(const HolapCube* cube, uint32_t first, uint32_t last);
  const Status& status() const { return status_; }
  bool next(ChunkLocation* location);
  /* Moves on to the chunks from `chunk` on (never backwards). */
  void seek(uint32_t chunk) { cursor_.seek(chunk); }

 private:
  const HolapCube* cube_;
  MappedPages pages_;
  StoredEntryCursor cursor_;
  Status status_;
};

/* Copies the cellSize bytes of the cell at `inChunkOffset` of the located
 * chunk (zeros when not stored), or gives ERR_FAIL with the fault when the
 * chunk's payload breaks its layout. `location` must not be kCorrupt. */
Status readCell(const ChunkLocation& location, int64_t inChunkOffset, unsigned char* out);

/* Calls visit(context, inChunkOffset, cellBytes) for every cell that a point
 * query can read from the stored chunk, in ascending in-chunk order: every
 * cell of the cube in a dense chunk, the present cells of a mixed chunk, the
 * entries of a sparse one. Cells beyond the cube's end in an edge chunk are
 * never visited. cellBytes points at cellSize bytes, valid during the call.
 * A visit returning false stops the walk (still a success). ERR_FAIL with
 * the fault when the payload breaks its layout (sparse keys must ascend and
 * stay below cellsPerChunk); cells visited before the fault was found stay
 * visited. A not-stored or empty chunk visits nothing. */
using CellVisitor = bool (*)(void* context, int64_t inChunkOffset, const unsigned char* cell);
Status forEachStoredCell(const ChunkLocation& location, CellVisitor visit, void* context);
template <typename Visit>
bool visitThrough(void* context, int64_t inChunkOffset, const unsigned char* cell) {
  return (*static_cast<Visit*>(context))(inChunkOffset, cell);
}
/* The same over the cells whose in-chunk position along every dimension d
 * lies in low[d]..high[d] (inclusive; clipped to the chunk's cells in the
 * cube). A dense chunk is read over that range only. */
Status forEachStoredCell(const ChunkLocation& location, const int32_t* low, const int32_t* high, CellVisitor visit,
                         void* context);

/* The same walk handing over the decoder's runs: the dense cells (a dense
 * chunk's rows, a mixed core's spans of consecutive present values) a span
 * at a time, the sparse entries one by one. For readers that copy whole
 * spans rather than take cells one at a time. With `anyOrder` (and low and
 * high given, inside the chunk's cells of the cube) a mixed or sparse chunk
 * whose keys ascend strictly, as a writer lays them out, gives a mixed
 * core's spans first and then the sparse entries, not in in-chunk order,
 * for a reader to whom the order is nothing: the same cells, without the
 * ordered walk's merge. */
Status forEachStoredRun(const ChunkLocation& location, const int32_t* low, const int32_t* high, CellRuns& runs,
                        bool anyOrder);

/* Either of the above with any callable bool(int64_t inChunkOffset, const
 * unsigned char* cell). */
template <typename Visit>
Status forEachStoredCell(const ChunkLocation& location, Visit& visit) {
  return forEachStoredCell(location, nullptr, nullptr, &visitThrough<Visit>, &visit);
}
template <typename Visit>
Status forEachStoredCell(const ChunkLocation& location, const int32_t* low, const int32_t* high, Visit& visit) {
  return forEachStoredCell(location, low, high, &visitThrough<Visit>, &visit);
}

}  // namespace holap

#endif

#endif
