// Chunks encoded apart from the writer and laid out by it: the same bytes as
// cells given one by one, whatever the cut into batches; batches out of
// order refused; the ranges in which a build's runs are cut; and the keys a
// build gives its rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "build/buildRanges.h"
#include "support/testSupport.h"
#include "write/holapWriter.h"

namespace {

using holap::ChunkBatch;
using holap::CubeShape;
using holap::SortedCubeWriter;
using holap::Status;
using testing_support::listDirectory;
using testing_support::readFile;
using testing_support::TempDir;

// Cell i has the key keys[i] and the bytes of `values` from i * cellSize on, so a range of cells
// can be passed on as two pointers and a count.
struct Cells {
  std::vector<uint64_t> keys;  // ascending
  std::string values;          // cellSize bytes each, some all zero
};

// Visits every position of the cube and keeps each with a chance of density in ten, from sparse
// cubes up to full ones. The result may hold no cells at all, and the tests must cope with that.
Cells randomCells(std::mt19937& random, const CubeShape& shape) {
  holap::CubeGrid g;
  EXPECT_TRUE(holap::detail::gridOfShape(shape, &g).ok());
  std::vector<uint64_t> keys;
  std::vector<int32_t> at(shape.dimensionSizes.size(), 0);
  unsigned density = 1 + random() % 10;
  for (bool more = true; more;) {
    uint64_t key;
    int bad;
    if (random() % 10 < density && holap::detail::chunkOrderKey(g, at.data(), &key, &bad)) keys.push_back(key);
    more = false;
    // Counts like an odometer with the last dimension fastest. For sizes {2, 3}, (0, 2) is
    // followed by (1, 0); after (1, 2) every digit wraps to 0, `more` stays false and the outer
    // loop ends.
    for (size_t d = at.size(); d-- > 0;) {
      if (++at[d] < shape.dimensionSizes[d]) {
        more = true;
        break;
      }
      at[d] = 0;
    }
  }
  // Position order is not chunk order: with chunks of 2 by 2, (0, 2) is visited before (1, 0)
  // although (1, 0) belongs to the chunk already begun at (0, 0). The writer needs ascending keys.
  std::sort(keys.begin(), keys.end());
  Cells cells;
  cells.keys = keys;
  for (size_t i = 0; i < keys.size(); i++)
    for (int b = 0; b < shape.cellSize; b++) cells.values += static_cast<char>(random() % 7 == 0 ? 0 : random());
  return cells;
}

// A small random shape of one to three dimensions and cells of 1 to 4 bytes.
CubeShape randomShape(std::mt19937& random) {
  // Chunk sizes are drawn without regard to the dimension, so a chunk may be longer than the
  // dimension it divides.
  CubeShape shape;
  int dimensions = 1 + static_cast<int>(random() % 3);
  for (int d = 0; d < dimensions; d++) {
    shape.dimensionSizes.push_back(1 + static_cast<int32_t>(random() % (d == 0 ? 300 : 30)));
    shape.chunkSizes.push_back(1 + static_cast<int32_t>(random() % 12));
  }
  shape.cellSize = 1 + static_cast<int32_t>(random() % 4);
  return shape;
}

// Writes cells [from, to) with SortedCubeWriter::add.
Status addCells(SortedCubeWriter& writer, const Cells& cells, size_t from, size_t to, int cellSize) {
  // Returns before the subscripts below, which would be out of bounds for a cube without cells.
  if (to == from) return Status{};
  return writer.add(&cells.keys[from], &cells.values[from * cellSize], to - from);
}

// The cube of `cells` given one by one, as "plain.holap": what every other
// way of giving them must write.
void writePlain(const TempDir& dir, const CubeShape& shape, const Cells& cells, holap::CubeWriteSummary* summary) {
  SortedCubeWriter plain(shape);
  ASSERT_TRUE(plain.open(dir.file("plain.holap")).ok());
  ASSERT_TRUE(addCells(plain, cells, 0, cells.keys.size(), shape.cellSize).ok());
  ASSERT_TRUE(plain.commit().ok());
  *summary = plain.summary();
}

// The committed cube `name`, written by `writer`, is the plain one.
void expectPlainCube(const TempDir& dir, const SortedCubeWriter& writer, const std::string& name,
                     const holap::CubeWriteSummary& plain) {
  // The counts by chunk kind are compared as well, because a mismatch there says more than two
  // files that merely differ.
  EXPECT_EQ(writer.summary().storedCells, plain.storedCells);
  EXPECT_EQ(writer.summary().denseChunks, plain.denseChunks);
  EXPECT_EQ(writer.summary().mixedChunks, plain.mixedChunks);
  EXPECT_EQ(writer.summary().sparseChunks, plain.sparseChunks);
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both binary files in full on a mismatch.
  EXPECT_TRUE(readFile(dir.file("plain.holap")) == readFile(dir.file(name)));
}

TEST(ChunkBatchTest, BatchesGiveTheBytesOfCellsGivenOneByOne) {
  TempDir dir;
  // With a fixed seed mt19937 gives the same numbers on every run, so the traced round number is
  // enough to find a failing case again.
  std::mt19937 random(20261222);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    CubeShape shape = randomShape(random);
    Cells cells = randomCells(random, shape);
    const size_t n = cells.keys.size();
    holap::CubeWriteSummary plain;
    // An ASSERT inside a helper leaves only that helper; this wrapper ends the test too, instead
    // of comparing with a plain cube that was never finished.
    ASSERT_NO_FATAL_FAILURE(writePlain(dir, shape, cells, &plain));

    // Cut at chunk starts; some ranges go in as batches, others as cells.
    holap::CubeGrid g;
    ASSERT_TRUE(holap::detail::gridOfShape(shape, &g).ok());
    // Indices into the cells, the first 0 and the last n. A cut is allowed only where the chunk
    // number changes: with 10 cells per chunk and keys 3, 8, 12, 15, 31, that is before index 2 or
    // 4. A cut inside a chunk would make the next batch begin in a chunk already written, which
    // the writer refuses. Without cells the cuts are 0 and 0, one empty range.
    std::vector<size_t> cuts{0};
    for (size_t i = 1; i < n; i++)
      if (cells.keys[i] / g.cellsPerChunk != cells.keys[i - 1] / g.cellsPerChunk && random() % 3 == 0)
        cuts.push_back(i);
    cuts.push_back(n);
    SortedCubeWriter batched(shape);
    ASSERT_TRUE(batched.open(dir.file("batched.holap")).ok());
    ChunkBatch batch(shape);
    for (size_t c = 0; c + 1 < cuts.size(); c++) {
      // About one range in four goes in as plain cells, so the writer has to switch between the
      // two ways within one cube.
      if (random() % 4 == 0) {
        ASSERT_TRUE(addCells(batched, cells, cuts[c], cuts[c + 1], shape.cellSize).ok());
        continue;
      }
      // The same batch serves every range; without clearing, the chunks already written would be
      // given again.
      batch.clear();
      size_t from = cuts[c];
      while (from < cuts[c + 1]) {  // in pieces, as a build's batches come
        // Pieces of 1 to 50 cells may end inside a chunk, so the batch must keep that chunk open
        // until the next piece continues it.
        size_t to = std::min(cuts[c + 1], from + 1 + random() % 50);
        ASSERT_TRUE(batch.add(&cells.keys[from], &cells.values[from * shape.cellSize], to - from).ok());
        from = to;
      }
      if (random() % 2) {
        ASSERT_TRUE(batch.finish().ok());  // else the writer finishes it
      }
      Status status = batched.add(batch);
      ASSERT_TRUE(status.ok()) << status.message;
    }
    ASSERT_TRUE(batched.commit().ok());
    expectPlainCube(dir, batched, "batched.holap", plain);
  }
}

// The cells of chunk `chunk` among `cells`, as a dense payload lays them
// out, with the ascending offsets of those not zero.
struct DenseChunk {
  // All cells of the chunk, cellsPerChunk * cellSize bytes, with zeros where no cell was given.
  std::string cells;
  std::vector<uint32_t> offsets;
};
// Cells [from, to) must all belong to one chunk, since the remainder drops the chunk number. With
// 10 cells per chunk of 2 bytes each, key 35 gets offset 5 and fills bytes 10 and 11.
DenseChunk denseChunk(const Cells& cells, size_t from, size_t to, uint64_t cellsPerChunk, int cellSize) {
  DenseChunk chunk;
  chunk.cells.assign(cellsPerChunk * static_cast<size_t>(cellSize), '\0');
  for (size_t i = from; i < to; i++) {
    uint32_t offset = static_cast<uint32_t>(cells.keys[i] % cellsPerChunk);
    std::string value = cells.values.substr(i * static_cast<size_t>(cellSize), static_cast<size_t>(cellSize));
    chunk.cells.replace(offset * static_cast<size_t>(cellSize), value.size(), value);
    // In a dense payload a zero cell looks the same as an absent one, so it is neither listed nor
    // counted. The offsets ascend because the keys do.
    if (value != std::string(value.size(), '\0')) chunk.offsets.push_back(offset);
  }
  return chunk;
}

TEST(ChunkBatchTest, WholeChunksGiveTheBytesOfTheirCells) {
  TempDir dir;
  std::mt19937 random(20261223);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    CubeShape shape = randomShape(random);
    Cells cells = randomCells(random, shape);
    const size_t n = cells.keys.size();
    holap::CubeGrid g;
    ASSERT_TRUE(holap::detail::gridOfShape(shape, &g).ok());
    holap::CubeWriteSummary plain;
    ASSERT_NO_FATAL_FAILURE(writePlain(dir, shape, cells, &plain));

    // Chunk by chunk: as cells, or whole, with the offsets or without, or cell by cell.
    SortedCubeWriter whole(shape);
    ASSERT_TRUE(whole.open(dir.file("whole.holap")).ok());
    ChunkBatch batch(shape);
    for (size_t from = 0; from < n;) {
      const uint64_t chunk = cells.keys[from] / g.cellsPerChunk;
      // Moves `to` to the first cell of the next chunk, so that [from, to) is exactly one chunk's
      // cells.
      size_t to = from;
      while (to < n && cells.keys[to] / g.cellsPerChunk == chunk) to++;
      // 0 gives plain cells, 1 the whole chunk with its offsets, 2 the whole chunk without them,
      // and 3 the cells by their offsets.
      int way = static_cast<int>(random() % 4);
      if (way == 0) {
        ASSERT_TRUE(batch.add(&cells.keys[from], &cells.values[from * shape.cellSize], to - from).ok());
      } else if (way == 3) {  // cell by cell, zero ones among them
        std::vector<uint32_t> offsets;
        // Zero cells keep their offsets here, unlike in denseChunk, because offsets and values
        // must match one to one.
        for (size_t i = from; i < to; i++) offsets.push_back(static_cast<uint32_t>(cells.keys[i] % g.cellsPerChunk));
        Status status = batch.addChunkCells(chunk, offsets.data(), &cells.values[from * shape.cellSize], to - from);
        ASSERT_TRUE(status.ok()) << status.message;
      } else {
        DenseChunk dense = denseChunk(cells, from, to, g.cellsPerChunk, shape.cellSize);
        // Without offsets the batch has only the payload and the count to go by. A chunk whose
        // given cells are all zero arrives with a count of 0 and must be accepted as well.
        Status status =
            batch.addChunk(chunk, dense.cells.data(), dense.offsets.size(), way == 1 ? dense.offsets.data() : nullptr);
        ASSERT_TRUE(status.ok()) << status.message;
      }
      // Handing over at random moments makes batches of one chunk and of many. The batch added
      // after the loop may therefore be empty.
      if (random() % 4 == 0) {
        ASSERT_TRUE(whole.add(batch).ok());
        batch.clear();
      }
      from = to;
    }
    ASSERT_TRUE(whole.add(batch).ok());
    ASSERT_TRUE(whole.commit().ok());
    expectPlainCube(dir, whole, "whole.holap", plain);
  }
}

TEST(ChunkBatchTest, WholeChunksOutOfChunkOrderAreRefused) {
  CubeShape shape{{100}, {10}, 2};
  const std::string value = "\x01\x02";
  const std::string cells = value + std::string(18, '\0');  // one cell at offset 0
  struct Case {
    const char* name;
    std::vector<uint64_t> keys;  // cells given first
    uint64_t chunk;
  };
  // Key 35 lies in chunk 35 / 10 = 3. A whole chunk must come after it, so 2 is too early and 3 is
  // already begun; the cube's chunks run from 0 to 9, so 10 does not exist.
  const Case cases[] = {
      {"a chunk before a cell", {35}, 2},
      {"a chunk on a cell's chunk", {35}, 3},
      {"a chunk beyond the cube", {}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkBatch batch(shape);
    for (uint64_t key : c.keys) ASSERT_TRUE(batch.add(&key, value.data(), 1).ok());
    Status status = batch.addChunk(c.chunk, cells.data(), 1, nullptr);
    EXPECT_EQ(status.message, "cells given out of chunk order");
    // A fresh batch, because the refusal has to come from addChunkCells itself and not from the
    // earlier failure.
    ChunkBatch byCells(shape);
    for (uint64_t key : c.keys) ASSERT_TRUE(byCells.add(&key, value.data(), 1).ok());
    const uint32_t offset = 0;
    EXPECT_EQ(byCells.addChunkCells(c.chunk, &offset, value.data(), 1).message, "cells given out of chunk order");
  }
  ChunkBatch batch(shape);
  ASSERT_TRUE(batch.addChunk(4, cells.data(), 1, nullptr).ok());
  // Chunk 4 holds keys 40 to 49. Giving it whole closes it, so even its unused last offset can no
  // longer be filled.
  uint64_t key = 49;  // in the chunk given whole
  EXPECT_EQ(batch.add(&key, value.data(), 1).message, "cells given out of chunk order");
  // This stores key 53. The chunk counts as complete afterwards, so key 55 is refused although it
  // is greater. The temporary vector lives until the end of the statement, long enough for the
  // call.
  ASSERT_TRUE(batch.addChunkCells(5, std::vector<uint32_t>{3}.data(), value.data(), 1).ok());
  key = 55;
  EXPECT_EQ(batch.add(&key, value.data(), 1).message, "cells given out of chunk order");
}

// Offsets given to addChunkCells that do not strictly ascend inside the chunk.
TEST(ChunkBatchTest, ChunkCellsOutOfOrderAreRefused) {
  CubeShape shape{{100}, {10}, 2};
  const std::string values = "\x01\x02\x03\x04\x05\x06";
  // In turn: a repeated offset, a step back, an offset past the chunk's last one, 9, and the
  // largest 32-bit value in first place, where adding one would wrap to 0.
  const std::vector<std::vector<uint32_t>> cases = {{4, 4, 6}, {4, 6, 5}, {4, 6, 10}, {0xFFFFFFFFu, 1, 2}};
  for (const std::vector<uint32_t>& offsets : cases) {
    SCOPED_TRACE(testing::PrintToString(offsets));
    ChunkBatch batch(shape);
    EXPECT_EQ(batch.addChunkCells(3, offsets.data(), values.data(), offsets.size()).message,
              "cells given out of chunk order");
  }
}

TEST(ChunkBatchTest, BatchesOutOfChunkOrderAreRefused) {
  TempDir dir;
  CubeShape shape{{100}, {10}, 2};
  const std::string value = "\x01\x02";
  struct Case {
    const char* name;
    std::vector<uint64_t> before;  // cells given to the writer first
    std::vector<uint64_t> batch;
    std::vector<uint64_t> after;  // and after the batch
  };
  // Keys divide by 10 into chunks. A batch may not begin at or before the chunk of the writer's
  // last cell, here 5. Nor may a cell follow into the batch's last chunk: 27 shares chunk 2 with
  // 25 despite being greater, and 31 shares chunk 3 with 35.
  const Case cases[] = {
      {"batch before the cells", {50}, {20}, {}},
      {"batch on the last cell", {50}, {50}, {}},
      {"a cell in the batch's last chunk", {}, {20, 25}, {27}},
      {"a cell before the batch's last chunk", {}, {20, 35}, {31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortedCubeWriter writer(shape);
    ASSERT_TRUE(writer.open(dir.file("cube.holap")).ok());
    for (uint64_t key : c.before) ASSERT_TRUE(writer.add(key, value.data()).ok());
    ChunkBatch batch(shape);
    for (uint64_t key : c.batch) ASSERT_TRUE(batch.add(&key, value.data(), 1).ok());
    Status status = writer.add(batch);
    // The refusal may come from the batch or from a cell after it; the first failure is kept and
    // nothing more is given.
    for (uint64_t key : c.after)
      if (status.ok()) status = writer.add(key, value.data());
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message, "cells given out of chunk order");
    // The writer is still alive here, so it is the refusal that removes the file and not the
    // destructor.
    EXPECT_TRUE(listDirectory(dir.path()).empty());  // the temporary file is gone
  }
  SortedCubeWriter writer(shape);
  ASSERT_TRUE(writer.open(dir.file("cube.holap")).ok());
  // Key 5 would fit either cube, so the differing chunk size is the only ground for refusal.
  ChunkBatch other(CubeShape{{100}, {20}, 2});
  uint64_t key = 5;
  ASSERT_TRUE(other.add(&key, value.data(), 1).ok());
  EXPECT_FALSE(writer.add(other).ok());
  EXPECT_TRUE(listDirectory(dir.path()).empty());
}

TEST(ChunkBatchTest, RangesStartAtChunksAndNeverSplitACell) {
  std::mt19937 random(5);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t cellsPerChunk = 1 + random() % 100;
    const uint64_t keys = 1 + random() % 100000;
    std::vector<std::vector<holap::BuildRecord>> runs(1 + random() % 6);
    for (auto& run : runs) {
      size_t count = random() % 20000;
      // Keys are drawn with repetition, so one key can occur several times in a run and in several
      // runs, which is what a careless cut could separate.
      for (size_t i = 0; i < count; i++) run.push_back({random() % keys, i, 1, 0});
      std::sort(run.begin(), run.end(), holap::recordBefore);
    }
    std::vector<holap::MemoryRun> inMemory;
    size_t total = 0;
    for (auto& run : runs) {
      inMemory.push_back(holap::wideRun(run.data(), run.size()));
      total += run.size();
    }
    const size_t rangeRecords = 1 + random() % 3000;
    std::vector<uint64_t> starts = holap::rangeStarts(inMemory, cellsPerChunk, rangeRecords);
    ASSERT_FALSE(starts.empty());
    // Starts are keys, not record positions, and the first is 0 even if the runs hold no records.
    // As ranges are divided by key, all records of one cell fall into the same range.
    EXPECT_EQ(starts[0], 0u);
    for (size_t i = 1; i < starts.size(); i++) {
      // Strictly ascending starts rule out a range that covers no keys, and multiples of
      // cellsPerChunk keep each chunk within a single range.
      EXPECT_GT(starts[i], starts[i - 1]);
      EXPECT_EQ(starts[i] % cellsPerChunk, 0u);
    }
    // At most the total divided by rangeRecords, rounded up, and at least one: 5000 records in
    // ranges of 2000 allow (5000 + 1999) / 2000 = 3.
    EXPECT_LE(starts.size(), std::max<size_t>(1, (total + rangeRecords - 1) / rangeRecords));
  }
}

// The keys of a build's rows, from tables or computed: those of the writer,
// for cubes of every shape, at the corners of chunks and anywhere.
TEST(CellKeysTest, KeysAreTheWritersChunkOrderKeys) {
  std::mt19937 random(41);
  int tested = 0;
  for (int round = 0; round < 200; round++) {
    CubeShape shape;
    bool large = round % 10 == 0;  // past the tables
    int dimensions = 1 + static_cast<int>(random() % (large ? 3 : 5));
    for (int d = 0; d < dimensions; d++) {
      int32_t size = 1 + static_cast<int32_t>(random() % (large ? 40000 : 300));
      shape.dimensionSizes.push_back(size);
      // Capped by the dimension's size here, so a chunk is at most as long as its dimension.
      shape.chunkSizes.push_back(1 + static_cast<int32_t>(random() % std::min(size, 40)));
    }
    shape.cellSize = 4;
    holap::CubeGrid g;
    if (!holap::detail::gridOfShape(shape, &g).ok()) continue;  // too many chunks for a cube
    tested++;
    holap::CellKeys keys(g);
    for (int i = 0; i < 500; i++) {
      std::vector<int32_t> at;
      for (int d = 0; d < dimensions; d++) {
        int32_t size = shape.dimensionSizes[static_cast<size_t>(d)];
        // Aims at the places where key arithmetic is most easily wrong: the last position, whose
        // chunk may be cut short by the cube's edge, and the first position of a chunk. The rest
        // fall anywhere.
        switch (random() % 3) {
          case 0:
            at.push_back(size - 1);
            break;
          case 1:
            // Whole-number division and multiplication round down to a chunk's start: position 37
            // with chunks of 10 gives 30.
            at.push_back(static_cast<int32_t>(random() % size) / shape.chunkSizes[static_cast<size_t>(d)] *
                         shape.chunkSizes[static_cast<size_t>(d)]);
            break;
          default:
            at.push_back(static_cast<int32_t>(random() % size));
        }
      }
      ASSERT_EQ(keys.key(at.data()), holap::detail::chunkOrderKeyInside(g, at.data())) << "round " << round;
    }
  }
  // Shapes refused by gridOfShape are skipped, so this makes sure that more than 150 of the 200
  // rounds really compared keys.
  EXPECT_GT(tested, 150);
}

}  // namespace
