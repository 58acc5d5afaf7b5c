/* Writes ".holap" cube files.
 *
 * A CubeWriter takes a cube's shape and its non-zero cells, in any order,
 * and writes a file that the reader can query: every stored chunk in the
 * smallest of the three encodings, chunks without a non-zero cell left out,
 * entries in increasing chunk order, and a page index that leads the chunk
 * search to every stored chunk. The file appears under its name only when
 * it is complete and synced, by a rename that is synced in turn; a failed
 * write leaves nothing behind (see CubeOutput for the one exception).
 *
 *   holap::CubeShape shape{{100, 80}, {10, 10}, 4};
 *   holap::CubeWriter writer(shape);
 *   writer.addCell({3, 4}, int32_t{17});
 *   holap::Status status = writer.write("/data/cubes/sales.holap");
 *   if (!status.ok()) fprintf(stderr, "%s\n", status.message.c_str());
 *
 * A program that gathers its cells for a long time makes sure first that it
 * can write the file at all:
 *
 *   holap::CubeOutput output;
 *   holap::Status status = output.open(path);   // fails now on a missing folder
 *   ... read the input, collect the cells ...
 *   status = holap::writeCube(output, shape, rows);
 */
#ifndef HOLAP_WRITER_H
#define HOLAP_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "format/cubeSchema.h"
#include "format/holapGrid.h"
#include "util/holapStatus.h"
#include "util/utils.h"

namespace holap {

struct CubeShape {
  std::vector<int32_t> dimensionSizes;  // one per dimension, each at least 1
  std::vector<int32_t> chunkSizes;      // chunk extent per dimension, each at least 1
  int32_t cellSize = 0;                 // bytes per cell, 1 to MAX_CELL_SIZE
  /* The names the cube carries, written in the trailer after its last page
   * (format/cubeSchema.h); it must fit the shape (fitsShape), or the shape
   * cannot be written. Null: no trailer, the file as a cube without names. */
  std::shared_ptr<const Schema> schema = nullptr;
};

/* Succeeds when `shape` (its schema included) can be written; otherwise
 * ERR_FAIL with why not. */
Status checkShape(const CubeShape& shape);

/* Cells that the caller holds in memory: `count` rows of numDimensions
 * coordinates each, row after row, and `count` values of cellSize bytes,
 * value i belonging to row i. */
struct CellRows {
  const int32_t* coordinates = nullptr;
  const void* values = nullptr;
  size_t count = 0;
};

namespace detail {

// Cells of up to this many bytes travel inside their record, so that the
// records, once sorted, hold the cells in the order in which they are stored.
constexpr int32_t kInlineCellBytes = 8;

struct CellRecord {
  uint64_t key;    // position of the cell in chunk order: chunk number * cellsPerChunk + in-chunk offset
  uint64_t value;  // the cell's bytes (first byte first in memory), or where they lie for wider cells
};

// The chunk-order key (as CellRecord::key) of a cell whose coordinates all
// lie inside the cube: chunk number * cellsPerChunk + in-chunk offset, both
// row-major with the last dimension fastest. Inline, for it is computed for
// every row a build reads.
inline uint64_t chunkOrderKeyInside(const CubeGrid& g, const int32_t* coordinates) {
  uint64_t chunk = 0;
  uint64_t offset = 0;
  for (int d = 0; d < g.numDimensions; d++) {
    const uint32_t x = static_cast<uint32_t>(coordinates[d]);
    const uint32_t extent = g.chunkSizes[d];
    const uint32_t along = g.byChunkSize[d].quotient(x);
    chunk = chunk * g.chunksAlong[d] + along;
    offset = offset * extent + (x - along * extent);
  }
  return chunk * g.cellsPerChunk + offset;
}

// Checks the shape and, when it is sound, fills `grid`; otherwise ERR_FAIL with why not.
Status gridOfShape(const CubeShape& shape, CubeGrid* grid);
// The cell's chunk-order key, as CellRecord::key; false, with the
// dimension, when a coordinate lies outside the cube.
bool chunkOrderKey(const CubeGrid& g, const int32_t* coordinates, uint64_t* key, int* badDimension);
// The coordinates of the cell whose chunk-order key is `key`.
void coordinatesOfKey(const CubeGrid& g, uint64_t key, int32_t* coordinates);
}  // namespace detail

/* The file that one cube is written to, made ready before the first cell.
 *
 * open(path):
 *  - follows `path` through symbolic links to the file that it names (a
 *    dangling link names the file to create): that file is replaced, and the
 *    temporary file is made beside it, in its own folder, so the replacement
 *    is one atomic rename and the link keeps pointing at the new cube;
 *  - refuses a target that exists and is not a regular file;
 *  - keeps the permission bits (0777) of a target that exists; a new file
 *    gets 0666 less the umask;
 *  - removes the temporary files that writers of the same target left when
 *    they died (their process no longer exists);
 *  - creates the temporary file ".NAME.tmp-PID-N-NS" now and registers it
 *    with tempFiles.h, so that SIGINT, SIGTERM and SIGHUP remove it.
 * A missing or unwritable folder therefore fails open(), before any input
 * is read. The temporary file is removed by discard(), by the destructor,
 * and by a failed write; a successful write renames it over the target and
 * then syncs the folder. Should only that last sync fail, the status says
 * so, and the new file is in place but may not survive a power loss. */
class CubeOutput;
namespace detail {
struct OutputAccess;
}

class CubeOutput {
 public:
  CubeOutput() = default;
  ~CubeOutput();
  CubeOutput(const CubeOutput&) = delete;
  CubeOutput& operator=(const CubeOutput&) = delete;

  /* Prepares to write `path` as above; an output already open is discarded. */
  Status open(const std::string& path);
  bool isOpen() const { return fd_ >= 0; }
  /* The path as given to open. */
  const std::string& path() const { return path_; }
  /* The file that the write replaces: path() with its links followed. */
  const std::string& targetPath() const { return target_; }
  /* The temporary file, while the output is open. */
  const std::string& temporaryPath() const { return temporary_; }
  /* Closes and removes the temporary file; the target stays as it was. */
  void discard();

 private:
  friend struct detail::OutputAccess;
  Status commit();

  int fd_ = -1;
  int folderFd_ = -1;
  std::string path_;
  std::string target_;
  std::string folder_;
  std::string temporary_;
};

/* Collects cells and writes them as one cube file. A cell given more than
 * once takes its last value; a cell whose value is all zero bytes is not
 * stored, since a cell that is not stored reads as zeros. */
class CubeWriter {
 public:
  explicit CubeWriter(CubeShape shape);

  const CubeShape& shape() const { return shape_; }
  /* The shape's validation: every other operation fails with it too. */
  const Status& shapeStatus() const { return shapeStatus_; }

  /* One cell: numDimensions coordinates and cellSize value bytes. */
  Status addCell(const int32_t* coordinates, const void* value);
  /* One cell whose value is an integer stored in cellSize bytes (1 to 4),
   * least significant byte first. An unsigned value must fit those bytes;
   * a signed one may also be negative down to the smallest value that they
   * hold in two's complement. */
  Status addCell(const std::vector<int32_t>& coordinates, uint32_t value);
  Status addCell(const std::vector<int32_t>& coordinates, int32_t value);
  /* Many cells at once; the values are copied. */
  Status addRows(const CellRows& rows);

  /* Cells given so far, repeated ones and zero ones included. */
  size_t cellCount() const { return records_.size(); }

  /* Opens the output for `path` now (CubeOutput::open), before any cell is
   * given, so that a target that cannot be written fails at once. */
  Status prepare(const std::string& path);
  /* Writes the cube to `path`, replacing the file that it names (links
   * followed). A writer prepared for `path` writes into that output; one
   * prepared for another path refuses. */
  Status write(const std::string& path);
  /* Writes the cube into `output`, which is committed on success and
   * discarded on failure. */
  Status write(CubeOutput& output);

 private:
  CubeShape shape_;
  Status shapeStatus_;
  CubeGrid grid_;
  std::vector<detail::CellRecord> records_;
  std::vector<unsigned char> values_;
  std::unique_ptr<CubeOutput> output_;  // set by prepare
};

/* What a written cube file holds, counted while it is written. */
struct CubeWriteSummary {
  uint64_t storedCells = 0;
  uint64_t denseChunks = 0;
  uint64_t mixedChunks = 0;
  uint64_t sparseChunks = 0;
  int64_t dataPages = 0;
  int64_t fileSize = 0;
};

/* Writes a cube file from cells given in chunk order, holding only the chunk
 * being gathered: the writer for more cells than memory holds. open()
 * creates the temporary file beside the target, so a target that cannot be
 * written is found before any cell is made; the cube appears under its name
 * at commit(), and a writer dropped before that leaves nothing behind.
 *
 *   holap::SortedCubeWriter writer(shape);
 *   holap::Status status = writer.open(path);
 *   for (each cell in ascending key order) status = writer.add(key, bytes);
 *   status = writer.commit();
 */
class ChunkBatch;

class SortedCubeWriter {
 public:
  explicit SortedCubeWriter(const CubeShape& shape);
  ~SortedCubeWriter();
  SortedCubeWriter(const SortedCubeWriter&) = delete;
  SortedCubeWriter& operator=(const SortedCubeWriter&) = delete;

  Status open(const std::string& path);
  /* One cell of cellSize bytes; `key` is detail::chunkOrderKey's, and keys
   * strictly ascend. A cell of zero bytes is not stored. */
  Status add(uint64_t key, const void* value);
  /* `count` cells at once: their keys, and their values one after another. */
  Status add(const uint64_t* keys, const void* values, size_t count);
  /* The chunks of `batch` (finished here if it was not), whose cells all
   * lie in chunks after those of every cell given before; cells given after
   * it lie in later chunks still. */
  Status add(ChunkBatch& batch);
  Status commit();
  /* Drops the cube: the temporary file goes, the target stays as it was. */
  void discard();
  /* What the committed cube holds. */
  const CubeWriteSummary& summary() const { return summary_; }

 private:
  struct Impl;
  Status shapeStatus_;
  CubeWriteSummary summary_;
  std::unique_ptr<Impl> impl_;
};

/* The chunks of a range of cells, encoded apart from the writer: several
 * threads each encode a batch while one SortedCubeWriter lays the batches
 * out, in chunk order, into the bytes it would have written from the cells.
 *
 *   holap::ChunkBatch batch(shape);          // in a thread of its own
 *   status = batch.add(keys, values, count);  // ascending keys, as SortedCubeWriter::add
 *   status = batch.finish();                  // encodes the last chunk
 *   status = writer.add(batch);               // batches in chunk order
 *   batch.clear();                            // for the next range
 */
class ChunkBatch {
 public:
  explicit ChunkBatch(const CubeShape& shape);
  ~ChunkBatch();
  ChunkBatch(const ChunkBatch&) = delete;
  ChunkBatch& operator=(const ChunkBatch&) = delete;

  const Status& shapeStatus() const { return shapeStatus_; }
  /* Cells in ascending key order; a chunk is encoded once a cell of a later
   * chunk comes, or at finish(). A cell of zero bytes is not stored. */
  Status add(const uint64_t* keys, const void* values, size_t count);
  /* One whole chunk, in a later chunk than every cell given before (and
   * cells given after it lie in later chunks still): `cells` holds its
   * cellsPerChunk cells as a dense payload lays them out, zero bytes where
   * no cell is stored, and `stored` of them are not zero. `offsets`, when
   * not null, lists those in ascending order; else they are looked for. */
  Status addChunk(uint64_t chunk, const void* cells, size_t stored, const uint32_t* offsets);
  /* The cells of one chunk, ordered as for addChunk, given one by one:
   * `count` in-chunk offsets, strictly ascending, and their values, cellSize
   * bytes each, one after another. A cell of zero bytes is not stored. */
  Status addChunkCells(uint64_t chunk, const uint32_t* offsets, const void* values, size_t count);
  /* Encodes the chunk still being gathered: the batch then holds whole chunks. */
  Status finish();
  /* Empties the batch for another range, keeping its memory. */
  void clear();

 private:
  friend class SortedCubeWriter;
  struct Impl;
  Status shapeStatus_;
  std::unique_ptr<Impl> impl_;
};

/* Writes the cells of `rows` (read in place, not copied) as a cube file at
 * `path`: the fast path for cells that are already in memory. */
Status writeCube(const std::string& path, const CubeShape& shape, const CellRows& rows);
/* The same into an output opened beforehand; it is committed on success
 * and discarded on failure. */
Status writeCube(CubeOutput& output, const CubeShape& shape, const CellRows& rows);

}  // namespace holap

#endif
