// The cube writer: files decoded with the format helpers and checked against
// what the reader relies on, the choice of encodings, failure cleanup and
// input validation.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "format/holapFormat.h"
#include "support/cubeFileCheck.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"
#include "write/holapWriter.h"

namespace {

using cube_check::CubeFile;
using holap::CellRows;
using holap::CubeShape;
using holap::CubeWriter;
using holap::Status;
using testing_support::listDirectory;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

using Cells = std::map<std::vector<int32_t>, std::string>;

// `value` as a cell of `size` bytes, least significant byte first.
std::string cellBytes(uint64_t value, int size) {
  // The loop stops at byte 8 because a 64-bit value has no more to give, and shifting it by 64 or
  // more is undefined. Wider cells keep zeros in the rest; narrower ones keep only the low bytes,
  // so 0x01FE in one byte becomes FE.
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int i = 0; i < size && i < 8; i++) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A value that is never all zeros, different for neighbouring cells.
std::string nonZeroCell(uint64_t seed, int size) {
  // The multiplier is odd, so neighbouring seeds differ even in the low byte, the only one that a
  // 1-byte cell keeps.
  std::string bytes = cellBytes(seed * 2654435761u + 1, size);
  // A narrow cell can still come out as zero: seed 175 in one byte gives 175 * 177 + 1 = 30976 =
  // 121 * 256, low byte 0. The writer does not store zero cells, so such a value is replaced by 1.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; })) bytes[0] = 1;
  return bytes;
}

// Every cell of the cube for which `keep` holds, with a non-zero value.
template <typename Keep>
Cells cellsWhere(const CubeShape& shape, Keep keep) {
  Cells cells;
  uint64_t n = 0;
  cube_check::forEachCell(shape.dimensionSizes, [&](const std::vector<int32_t>& c) {
    // Counted before `keep` is asked, so a cell's value depends on its place in the cube and not
    // on which other cells are kept.
    n++;
    if (keep(c)) cells[c] = nonZeroCell(n, shape.cellSize);
  });
  return cells;
}

// Feeds the cells in the map's order, which is by coordinates and not by chunk: with 4 x 4 chunks,
// (0, 4) of chunk 1 comes before (1, 0) of chunk 0. Stops at the first refused cell and returns
// its status, in which case no file is written.
Status writeCells(const std::string& path, const CubeShape& shape, const Cells& cells) {
  CubeWriter writer(shape);
  for (const auto& [coordinates, value] : cells) {
    Status status = writer.addCell(coordinates.data(), value.data());
    if (!status.ok()) return status;
  }
  return writer.write(path);
}

class HolapWriterTest : public ::testing::Test {
 protected:
  // Armed faults and call counts outlast a test body that an ASSERT leaves early, so they are
  // cleared on both sides of each test.
  void SetUp() override { faultReset(); }
  void TearDown() override { faultReset(); }

  // Writes the cells, parses the file and checks every constraint and
  // every cell of the cube.
  CubeFile writeAndCheck(const CubeShape& shape, const Cells& cells, const std::string& name = "cube.holap") {
    std::string path = dir.file(name);
    Status status = writeCells(path, shape, cells);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns a CubeFile.
    EXPECT_TRUE(status.ok()) << status.message;
    return checkFile(path, shape, cells);
  }

  // Parses the file, compares its shape, then reads back the whole cube, so that a stored cell
  // that was never given is caught as well as a lost one.
  CubeFile checkFile(const std::string& path, const CubeShape& shape, const Cells& cells) {
    std::vector<std::string> faults;
    CubeFile cube = cube_check::parseCubeFile(readFile(path), &faults);
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    EXPECT_EQ(cube.dimensionSizes, shape.dimensionSizes);
    EXPECT_EQ(cube.chunkSizes, shape.chunkSizes);
    EXPECT_EQ(cube.cellSize, shape.cellSize);
    // Reading cells relies on a sound structure; after a parse fault it would only add noise or go
    // astray.
    if (!faults.empty()) return cube;
    // The expected cells, flat in row-major order.
    size_t cellSize = static_cast<size_t>(shape.cellSize);
    size_t total = 1;
    for (int32_t size : shape.dimensionSizes) total *= static_cast<size_t>(size);
    // Starts as all zeros, which is what a cell absent from `cells` must read as.
    std::string expected(total * cellSize, '\0');
    // Row-major index, last dimension fastest: (2, 5) in an 8 x 8 cube is 2 * 8 + 5 = 21.
    auto flatIndex = [&](const std::vector<int32_t>& c) {
      size_t index = 0;
      for (size_t d = 0; d < c.size(); d++) index = index * shape.dimensionSizes[d] + c[d];
      return index;
    };
    for (const auto& [coordinates, value] : cells) expected.replace(flatIndex(coordinates) * cellSize, cellSize, value);
    int wrong = 0;
    size_t index = 0;
    cube_check::forEachCell(shape.dimensionSizes, [&](const std::vector<int32_t>& c) {
      // `index` must advance on every visit, so it sits in the comparison, which always runs; it
      // matches flatIndex() only because forEachCell goes in row-major order. `wrong` advances on
      // a mismatch alone, and only the first five are printed; the check after the loop still
      // reports the total.
      if (cube_check::cellAt(cube, c).compare(0, cellSize, expected, index++ * cellSize, cellSize) != 0 && wrong++ < 5)
        ADD_FAILURE() << "wrong cell at " << testing::PrintToString(c);
    });
    EXPECT_EQ(wrong, 0);
    return cube;
  }

  // Keeps the order of the entries, so comparing the result with a list checks their order as well
  // as their presence.
  std::vector<uint32_t> chunksOf(const CubeFile& cube) {
    std::vector<uint32_t> chunks;
    for (const auto& entry : cube.entries) chunks.push_back(entry.chunk);
    return chunks;
  }

  TempDir dir;
};

// One cube with a chunk for each outcome: full, a single cell, a small box, and empty. Chunks are
// numbered row-major over the 2 x 2 grid, so chunk 1 is rows 0 to 3 of columns 4 to 7.
TEST_F(HolapWriterTest, ChoosesTheSmallestEncodingPerChunk) {
  CubeShape shape{{8, 8}, {4, 4}, 4};
  Cells cells = cellsWhere(shape, [](const std::vector<int32_t>& c) {
    bool fullChunk = c[0] < 4 && c[1] < 4;
    bool single = c[0] == 2 && c[1] == 5;
    bool subBox = c[0] >= 5 && c[0] <= 6 && c[1] >= 1 && c[1] <= 3;
    return fullChunk || single || subBox;
  });
  CubeFile cube = writeAndCheck(shape, cells);
  ASSERT_EQ(cube.entries.size(), 3u);  // chunk 3 has no cell and is left out
  EXPECT_EQ(chunksOf(cube), (std::vector<uint32_t>{0, 1, 2}));
  // 16 cells of 4 bytes take 64 bytes dense, 16 * 5 = 80 sparse, and 1 + 64 = 65 mixed.
  EXPECT_EQ(cube.entries[0].encoding, CHUNK_DENSE);
  EXPECT_EQ(cube.entries[0].payload.size(), 64u);
  // A mixed layout would also take 5 bytes, a bitmap byte and a 1 x 1 core; the tie goes to
  // sparse.
  EXPECT_EQ(cube.entries[1].encoding, CHUNK_SPARSE);
  EXPECT_EQ(cube.entries[1].payload.size(), 5u);  // a 1-byte key and the cell
  // Six cells take 6 * 5 = 30 bytes sparse and 64 dense, so the mixed 1 + 6 * 4 = 25 wins.
  EXPECT_EQ(cube.entries[2].encoding, CHUNK_MIXED);
  EXPECT_EQ(cube.entries[2].payload.size(), 25u);  // bitmap byte and a 2 x 3 core
  // The bitmap gives bits 0 to 3 to the rows and 4 to 7 to the columns, lowest bit first. Rows 1
  // and 2 of the chunk set bits 1 and 2, columns 1 to 3 set bits 5 to 7: 0x06 + 0xE0 = 0xE6.
  EXPECT_EQ(static_cast<unsigned char>(cube.entries[2].payload[0]), 0xE6);
  EXPECT_EQ(cube.numDataPages, 1);
  // Three entries begin on this page, and its index value is the chunk of the first.
  EXPECT_EQ(cube.pageIndex, (std::vector<int32_t>{0}));
}

TEST_F(HolapWriterTest, MixedChunkLeavesOutlyingCellsToSparseEntries) {
  // The outlier makes or breaks the mixed layout. Kept in the core, row 7 and column 7 would make
  // it 5 x 5, 2 + 100 = 102 bytes, worse than the 17 * 5 = 85 of sparse. Left out, the chunk takes
  // 71.
  CubeShape shape{{8, 8}, {8, 8}, 4};
  Cells cells = cellsWhere(
      shape, [](const std::vector<int32_t>& c) { return (c[0] < 4 && c[1] < 4) || (c[0] == 7 && c[1] == 7); });
  CubeFile cube = writeAndCheck(shape, cells);
  ASSERT_EQ(cube.entries.size(), 1u);
  const auto& entry = cube.entries[0];
  EXPECT_EQ(entry.encoding, CHUNK_MIXED);
  // 2 bitmap bytes, a 4 x 4 core, and the cell at (7, 7) as one sparse entry.
  EXPECT_EQ(entry.payload.size(), 2u + 16u * 4u + 5u);
  // Rows fill the first byte and columns the second; values 0 to 3 of each are present, and 7 is
  // in neither.
  EXPECT_EQ(entry.payload.substr(0, 2), std::string("\x0F\x0F"));
}

// Outlying cells that add values in every dimension make the core's own
// slices look half empty until those values are dropped; the core must
// survive that and the chunk be written mixed.
TEST_F(HolapWriterTest, MixedChunkKeepsItsCoreAgainstOutliersInEveryDimension) {
  // With the outliers, 7 x 6 x 6 values are present, so a core slice such as x = 0 holds 16 cells
  // of 36. Storing it costs 36 * 4 = 144 bytes against 16 * 6 = 96 as sparse entries, so judged
  // first it would be dropped. Once the outliers' values are gone it is 16 of 16, 64 bytes against
  // 96, and stays.
  CubeShape shape{{8, 8, 8}, {8, 8, 8}, 4};
  const std::vector<std::vector<int32_t>> outliers = {{7, 0, 5}, {6, 5, 1}, {5, 6, 7}};
  Cells cells = cellsWhere(shape, [&](const std::vector<int32_t>& c) {
    return (c[0] < 4 && c[1] < 4 && c[2] < 4) || std::find(outliers.begin(), outliers.end(), c) != outliers.end();
  });
  CubeFile cube = writeAndCheck(shape, cells);
  ASSERT_EQ(cube.entries.size(), 1u);
  EXPECT_EQ(cube.entries[0].encoding, CHUNK_MIXED);
  EXPECT_EQ(cube_check::presentValueCounts(cube.entries[0]), (std::vector<int>{4, 4, 4}));
  // 3 bitmap bytes, a 4 x 4 x 4 core, the outliers as sparse entries of 6 bytes
  // (a sparse payload would take 67 x 6 = 402 bytes)
  EXPECT_EQ(cube.entries[0].payload.size(), 3u + 64u * 4u + 3u * 6u);
}

TEST_F(HolapWriterTest, MixedChunkHasAtMost128PresentValues) {
  // All 150 rows are full, so only the limit on present values keeps any out of the core: 26 + 300
  // * 4 = 1226 bytes without it, 1314 with it. That still beats 1600 dense and 300 * 6 = 1800
  // sparse, so the chunk stays mixed.
  CubeShape shape{{200, 2}, {200, 2}, 4};
  Cells cells = cellsWhere(shape, [](const std::vector<int32_t>& c) { return c[0] < 150; });
  CubeFile cube = writeAndCheck(shape, cells);
  ASSERT_EQ(cube.entries.size(), 1u);
  EXPECT_EQ(cube.entries[0].encoding, CHUNK_MIXED);
  EXPECT_EQ(cube_check::presentValueCounts(cube.entries[0]), (std::vector<int>{128, 2}));
  // bitmap of 202 bits, a 128 x 2 core, 22 x 2 sparse entries of 6 bytes
  EXPECT_EQ(cube.entries[0].payload.size(), 26u + 256u * 4u + 44u * 6u);
}

TEST_F(HolapWriterTest, EdgeChunksStoreWhatTheCubeReaches) {
  // The grid is 3 x 3 chunks. The last row of chunks reaches 2 of its 4 rows, the last column 1 of
  // its 3 columns.
  CubeShape shape{{10, 7}, {4, 3}, 1};
  Cells cells = cellsWhere(shape, [](const std::vector<int32_t>&) { return true; });
  CubeFile cube = writeAndCheck(shape, cells);
  EXPECT_EQ(cube.entries.size(), 9u);
  const auto& interior = cube.entries[cube.entryOfChunk.at(0)];
  // A full chunk gains nothing from a mixed layout: 1 + 12 bytes against 12.
  EXPECT_EQ(interior.encoding, CHUNK_DENSE);
  EXPECT_EQ(interior.payload.size(), 12u);
  // Chunk 6 holds rows 8 and 9 of columns 0 to 2: offsets 0 to 5 of 12.
  const auto& bottom = cube.entries[cube.entryOfChunk.at(6)];
  // The dense payload stops after the last cell inside the cube, so 6 bytes beat the 7 of a mixed
  // one.
  EXPECT_EQ(bottom.encoding, CHUNK_DENSE);
  EXPECT_EQ(bottom.payload.size(), 6u);
  // The corner chunk holds (8, 6) and (9, 6), offsets 0 and 3: as a dense
  // payload it would take 4 bytes, as a mixed one a bitmap byte and 2 cells.
  const auto& corner = cube.entries[cube.entryOfChunk.at(8)];
  EXPECT_EQ(corner.encoding, CHUNK_MIXED);
  EXPECT_EQ(corner.payload.size(), 3u);
  // Rows 0 and 1 set bits 0 and 1; column 0 sets bit 4, after the four row bits: 0x03 + 0x10 =
  // 0x13.
  EXPECT_EQ(static_cast<unsigned char>(corner.payload[0]), 0x13);
}

TEST_F(HolapWriterTest, PayloadContinuesAcrossPages) {
  CubeShape shape{{10000}, {10000}, 4};
  Cells cells = cellsWhere(shape, [](const std::vector<int32_t>&) { return true; });
  CubeFile cube = writeAndCheck(shape, cells);
  ASSERT_EQ(cube.entries.size(), 1u);
  EXPECT_EQ(cube.entries[0].payload.size(), 40000u);
  EXPECT_EQ(cube.numDataPages, 10);  // 9 + 40000 bytes over data areas of 4088
  // The first entry follows the 8 bytes that a page holds before its data area of 4088.
  EXPECT_EQ(cube.firstEntryOffsets[0], 8);
  // 0 marks a page on which no entry begins, only a payload continues.
  for (int k = 1; k < 10; k++) EXPECT_EQ(cube.firstEntryOffsets[k], 0) << "page " << k;
  // Pages without an entry of their own carry the chunk whose payload they continue, so each of
  // the ten lists chunk 0.
  EXPECT_EQ(cube.pageIndex, std::vector<int32_t>(10, 0));
}

TEST_F(HolapWriterTest, EntryAfterAContinuedPayload) {
  CubeShape shape{{10000}, {5000}, 1};
  Cells cells = cellsWhere(shape, [](const std::vector<int32_t>&) { return true; });
  CubeFile cube = writeAndCheck(shape, cells);
  ASSERT_EQ(cube.entries.size(), 2u);
  // Chunk 0 takes 5009 bytes: the data area of page 0 and 921 bytes of page 1.
  EXPECT_EQ(cube.entries[1].page, 1);
  EXPECT_EQ(cube.entries[1].position, 921);
  // Counted from the start of the page, unlike `position`, which counts from the data area: 8 +
  // 921 = 929.
  EXPECT_EQ(cube.firstEntryOffsets[1], 929);
  // Page 1 ends chunk 0 but lists chunk 1, the first entry to begin there; page 2 only continues
  // chunk 1.
  EXPECT_EQ(cube.pageIndex, (std::vector<int32_t>{0, 1, 1}));
}

// An entry may not end in the last 8 bytes of a data area, where the search
// would read the next header across the page end.
TEST_F(HolapWriterTest, NoHeaderPositionInTheLastBytesOfAPage) {
  struct Case {
    const char* name;
    CubeShape shape;
    std::vector<int32_t> firstEntryOffsets;
  };
  const std::vector<Case> cases = {
      // One entry of 9 + 4075 bytes on each page would end at 4084.
      {"one entry a page", {{8150}, {4075}, 1}, {12, 12}},
      // Two entries of 9 + 2032 bytes would end at 4082.
      {"two entries", {{4064}, {2032}, 1}, {14}},
      // After 921 continued bytes, an edge chunk of 3150 bytes would end at 4080.
      {"after a continued payload", {{8150}, {5000}, 1}, {8, 937}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cells cells = cellsWhere(c.shape, [](const std::vector<int32_t>&) { return true; });
    CubeFile cube = writeAndCheck(c.shape, cells);
    // The writer pads before the page's first new entry by just enough to make the last one end at
    // 4088. For 4084 that is 4 bytes, offset 8 + 4 = 12; for 4082 it is 6, offset 14; for 4080
    // after continued bytes it is 8, offset 8 + 921 + 8 = 937.
    EXPECT_EQ(cube.firstEntryOffsets, c.firstEntryOffsets);
  }
}

// Past the last entry the search reads one more header; it must read as a
// chunk above every chunk of the cube.
TEST_F(HolapWriterTest, SearchPastTheLastEntryEndsAsNotStored) {
  CubeShape shape{{10}, {5}, 1};
  // Listed out of order on purpose or not, the cells reach the writer sorted, as Cells is a map: 1
  // in chunk 0, then 7 in chunk 1.
  Cells cells = {{{7}, std::string("\x2A")}, {{1}, std::string("\x07")}};
  CubeFile cube = writeAndCheck(shape, cells);
  ASSERT_EQ(cube.numDataPages, 1);
  // The base of the page that ends the data is the chunk count, here 2, one above the last chunk
  // number.
  EXPECT_EQ(static_cast<uint32_t>(cube.baseChunkNums[0]), cube.chunkCount);
  EXPECT_EQ(chunksOf(cube), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(cube.pageIndex, (std::vector<int32_t>{0}));
}

TEST_F(HolapWriterTest, PageIndexContinuesAfterTheDataPages) {
  // 2000 dense chunks of 4009 bytes: more data pages than the header page
  // and the first index page after the data pages can list.
  CubeShape shape{{2000000}, {1000}, 4};
  // Rows go in as flat arrays, one coordinate each, rather than through a map of two million
  // strings.
  std::vector<int32_t> coordinates(2000000);
  std::vector<uint32_t> values(2000000);
  for (int32_t i = 0; i < 2000000; i++) {
    coordinates[i] = i;
    // One more than the index, so that cell 0 is not zero, which would leave it unstored.
    values[i] = static_cast<uint32_t>(i) + 1;
  }
  std::string path = dir.file("big.holap");
  Status status = holap::writeCube(path, shape, CellRows{coordinates.data(), values.data(), values.size()});
  ASSERT_TRUE(status.ok()) << status.message;
  std::vector<std::string> faults;
  CubeFile cube = cube_check::parseCubeFile(readFile(path), &faults);
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  // Guards the test itself: with fewer pages the index would fit the header page and one index
  // page, and its continuation would go untested.
  EXPECT_GT(cube.numDataPages, HEADER_INDEX_ENTRIES + INDEX_ENTRIES_PER_PAGE);
  EXPECT_EQ(cube.entries.size(), 2000u);
  EXPECT_EQ(cube.pageIndex.back(), 1999);
  // A step of 997 over chunks of 1000 moves the offset back by 3 each time, so the samples do not
  // keep hitting the same place in a chunk. The values went in as raw memory, so this comparison
  // expects a little-endian host.
  for (int32_t i = 0; i < 2000000; i += 997) ASSERT_EQ(cube_check::cellAt(cube, {i}), cellBytes(values[i], 4)) << i;
}

TEST_F(HolapWriterTest, CubeWithoutCellsHasNoDataPages) {
  CubeShape shape{{5, 5}, {2, 2}, 2};
  Cells none;
  CubeFile cube = writeAndCheck(shape, none);
  EXPECT_EQ(cube.numDataPages, 0);
  // The header page alone makes up the file.
  EXPECT_EQ(readFile(dir.file("cube.holap")).size(), static_cast<size_t>(HOLAP_PAGE_SIZE));

  // Cells of zero bytes are not stored either.
  CubeWriter writer(shape);
  // An explicit zero is accepted like any other value, yet must give the same result as a cell
  // never added.
  ASSERT_TRUE(writer.addCell({1, 1}, uint32_t{0}).ok());
  ASSERT_TRUE(writer.write(dir.file("zeros.holap")).ok());
  EXPECT_EQ(checkFile(dir.file("zeros.holap"), shape, none).numDataPages, 0);
}

// Repeated cells must be settled before zeros are left out. If the zero for (4, 4) were skipped
// first, the earlier 6 would survive and chunk 3 would be stored.
TEST_F(HolapWriterTest, LastValueOfACellCounts) {
  CubeShape shape{{6, 6}, {3, 3}, 2};
  CubeWriter writer(shape);
  ASSERT_TRUE(writer.addCell({1, 1}, int32_t{5}).ok());
  ASSERT_TRUE(writer.addCell({4, 4}, int32_t{6}).ok());
  ASSERT_TRUE(writer.addCell({1, 1}, int32_t{-2}).ok());
  ASSERT_TRUE(writer.addCell({4, 4}, int32_t{0}).ok());  // zero again: chunk 3 is not stored
  // Counts the accepted calls, not the distinct cells, of which there are two.
  EXPECT_EQ(writer.cellCount(), 4u);
  std::string path = dir.file("cube.holap");
  ASSERT_TRUE(writer.write(path).ok());
  // -2 in two bytes is 0xFFFE, stored low byte first.
  CubeFile cube = checkFile(path, shape, {{{1, 1}, std::string("\xFE\xFF")}});
  EXPECT_EQ(chunksOf(cube), (std::vector<uint32_t>{0}));
}

TEST_F(HolapWriterTest, CellsOfAnySize) {
  // Sizes that are no power of two, and one far wider than an integer; at 300 bytes only the first
  // 8 of a cell are filled, the rest must survive as zeros.
  for (int cellSize : {1, 3, 5, 300}) {
    SCOPED_TRACE(cellSize);
    CubeShape shape{{9, 5, 4}, {4, 2, 3}, cellSize};
    uint64_t n = 0;
    // Leaves out the first cell and each third one after it. The lambda counts its own calls, so
    // this relies on cellsWhere() asking once per cell.
    Cells cells = cellsWhere(shape, [&](const std::vector<int32_t>&) { return n++ % 3 != 0; });
    writeAndCheck(shape, cells, "cube" + std::to_string(cellSize) + ".holap");
  }
}

// The same rows go in three ways: cell by cell, straight from memory through writeCube(), and as
// one batch. 2000 draws from 4200 cells repeat some coordinates, so the files agree only if each
// way lets the later row win.
TEST_F(HolapWriterTest, RowsInMemoryGiveTheSameFile) {
  CubeShape shape{{30, 20, 7}, {4, 6, 7}, 3};
  std::mt19937 random(7);
  std::vector<int32_t> coordinates;
  std::string values;
  CubeWriter writer(shape);
  for (int i = 0; i < 2000; i++) {
    std::vector<int32_t> c{static_cast<int32_t>(random() % 30), static_cast<int32_t>(random() % 20),
                           static_cast<int32_t>(random() % 7)};
    // About a fifth of the values are zero, so some rows erase what an earlier row set.
    std::string value = cellBytes(random() % 5 == 0 ? 0 : random(), 3);
    coordinates.insert(coordinates.end(), c.begin(), c.end());
    values += value;
    ASSERT_TRUE(writer.addCell(c.data(), value.data()).ok());
  }
  ASSERT_TRUE(writer.write(dir.file("one.holap")).ok());
  ASSERT_TRUE(holap::writeCube(dir.file("two.holap"), shape, CellRows{coordinates.data(), values.data(), 2000}).ok());
  CubeWriter bulk(shape);
  ASSERT_TRUE(bulk.addRows(CellRows{coordinates.data(), values.data(), 2000}).ok());
  ASSERT_TRUE(bulk.write(dir.file("three.holap")).ok());
  std::string one = readFile(dir.file("one.holap"));
  EXPECT_EQ(one, readFile(dir.file("two.holap")));
  EXPECT_EQ(one, readFile(dir.file("three.holap")));
}

TEST_F(HolapWriterTest, RandomCubesKeepEveryConstraint) {
  // The fixed seed makes a failing round repeatable; SCOPED_TRACE names it.
  std::mt19937 random(20240611);
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    CubeShape shape;
    int dimensions = 1 + static_cast<int>(random() % 6);
    int64_t cells = 1;
    for (int d = 0; d < dimensions; d++) {
      int32_t size = 1 + static_cast<int32_t>(random() % (d == 0 ? 400 : 12));
      // Caps the cube at 30000 cells: after 400 x 12, another 12 would make 57600, so that
      // dimension becomes 1.
      if (cells * size > 30000) size = 1;
      cells *= size;
      shape.dimensionSizes.push_back(size);
      // From 1 to size + 2, so some chunks are wider than the cube itself.
      shape.chunkSizes.push_back(1 + static_cast<int32_t>(random() % (size + 2)));
    }
    shape.cellSize = 1 + static_cast<int32_t>(random() % 4);
    // Steps of a tenth from 0 to 1, both included: at 0 the cube is empty, and at 1 it is full, as
    // the draws stay below 1.
    double density = (random() % 11) / 10.0;
    std::uniform_real_distribution<double> uniform(0, 1);
    Cells given = cellsWhere(shape, [&](const std::vector<int32_t>&) { return uniform(random) < density; });
    writeAndCheck(shape, given, "cube" + std::to_string(round) + ".holap");
  }
}

// ---- Failures ----

class HolapWriterFailureTest : public HolapWriterTest {
 protected:
  CubeShape shape{{100000}, {1000}, 4};  // about a hundred data pages
  // Initialized from `shape`, so it must be declared after it.
  Cells cells = cellsWhere(shape, [](const std::vector<int32_t>& c) { return c[0] % 3 != 0; });
};

// Fails the first write call, then the second, and so on to the last, and expects neither the
// target nor a temporary file to remain.
TEST_F(HolapWriterFailureTest, FailedWriteLeavesNothing) {
  std::string path = dir.file("cube.holap");
  ASSERT_TRUE(writeCells(path, shape, cells).ok());
  // A clean run since SetUp's reset tells how many write calls there are; the loop relies on later
  // runs making the same ones.
  long writes = faultCallCount(FAULT_WRITE);
  ASSERT_GE(writes, 3);
  // The good file must go, or the listings below would not be empty.
  ASSERT_EQ(remove(path.c_str()), 0);
  for (long n = 1; n <= writes; n++) {
    SCOPED_TRACE("write " + std::to_string(n));
    faultArm(FAULT_WRITE, n, ENOSPC);
    Status status = writeCells(path, shape, cells);
    // Shows that the run really got as far as call n; without it a fault that never struck could
    // pass unnoticed.
    EXPECT_TRUE(faultFired(FAULT_WRITE));
    EXPECT_EQ(status.code, ERR_FAIL);
    EXPECT_NE(status.message.find(strerror(ENOSPC)), std::string::npos) << status.message;
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{});
    // Also restarts the count, so that the next n is counted from the start of its own run.
    faultReset();
  }
}

TEST_F(HolapWriterFailureTest, EveryFailingCallLeavesNothing) {
  struct Case {
    FaultKind kind;
    int code;
  };
  // Each kind fails at its first call. The expected codes tell a failed open and a failed seek
  // apart from the other failures, which share ERR_FAIL.
  for (Case c : {Case{FAULT_OPEN, ERR_OPEN}, Case{FAULT_LSEEK, ERR_SEEK}, Case{FAULT_FSYNC, ERR_FAIL},
                 Case{FAULT_CLOSE, ERR_FAIL}}) {
    SCOPED_TRACE(c.kind);
    faultReset();
    faultArm(c.kind, 1, EIO);
    Status status = writeCells(dir.file("cube.holap"), shape, cells);
    // Fails if the writer no longer makes this kind of call, which would leave the case testing
    // nothing.
    EXPECT_TRUE(faultFired(c.kind));
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_FALSE(status.message.empty());
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{});
  }
}

TEST_F(HolapWriterFailureTest, FailedWriteKeepsTheOldFile) {
  std::string path = dir.file("cube.holap");
  writeFile(path, "old contents");
  // By the sync the cube's bytes have been written, so this catches a writer that puts them into
  // the target before they are known to be on disk.
  faultArm(FAULT_FSYNC, 1, EIO);
  EXPECT_FALSE(writeCells(path, shape, cells).ok());
  EXPECT_EQ(readFile(path), "old contents");
  // Only the old file is listed, so the temporary one is gone too.
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"cube.holap"});

  faultReset();
  ASSERT_TRUE(writeCells(path, shape, cells).ok());  // a good write replaces it
  checkFile(path, shape, cells);
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"cube.holap"});
}

TEST_F(HolapWriterTest, MissingFolderCannotHoldTheFile) {
  Status status = writeCells(dir.file("absent/cube.holap"), CubeShape{{2}, {2}, 1}, {});
  // The temporary file is made in the target's own folder, so a missing folder shows up as a
  // failure to open.
  EXPECT_EQ(status.code, ERR_OPEN);
  EXPECT_EQ(status.message, "cannot create a temporary file in " + dir.path() + "/absent/: " + strerror(ENOENT));
  // Nothing follows the last slash, so the path is refused for itself, with ERR_FAIL and not
  // ERR_OPEN.
  status = writeCells(dir.path() + "/", CubeShape{{2}, {2}, 1}, {});
  EXPECT_EQ(status.code, ERR_FAIL);
  EXPECT_EQ(status.message, "the path " + dir.path() + "/ names no file");
}

// ---- Validation ----

TEST(HolapWriterShapeTest, ShapesOutsideTheFormatAreRefused) {
  struct Case {
    CubeShape shape;
    std::string fault;
  };
  // The two cases of 65536 x 65536 give 2^32 chunks and 2^32 cells in a chunk. In 32 bits either
  // product would wrap to 0 and pass, so the check has to count wider. In the second the cube is a
  // single chunk, so only the cell limit can refuse it.
  const std::vector<Case> cases = {
      {{{}, {}, 4}, "the cube has 0 dimensions; it needs 1 to 128"},
      {{std::vector<int32_t>(129, 1), std::vector<int32_t>(129, 1), 4},
       "the cube has 129 dimensions; it needs 1 to 128"},
      {{{4, 4}, {2}, 4}, "the cube has 2 dimension sizes but 1 chunk extents"},
      {{{4, 0}, {2, 2}, 4}, "dimension 1 has size 0; sizes must be at least 1"},
      {{{-3}, {2}, 4}, "dimension 0 has size -3; sizes must be at least 1"},
      {{{4, 4}, {2, 0}, 4}, "dimension 1 has chunk extent 0; extents must be at least 1"},
      {{{65536, 65536}, {1, 1}, 4}, "the cube has more than 2147483647 chunks (the chunk numbers must fit 32 bits)"},
      {{{65536, 65536}, {65536, 65536}, 4},
       "a chunk has more than 2147483647 cells (the in-chunk offsets must fit 32 bits)"},
      {{{4}, {2}, 0}, "cellSize is 0; it must be 1 to 67108864"},
      {{{4}, {2}, MAX_CELL_SIZE + 1}, "cellSize is 67108865; it must be 1 to 67108864"},
  };
  for (const Case& c : cases) {
    holap::Status shape = holap::checkShape(c.shape);
    EXPECT_EQ(shape.code, ERR_FAIL);
    EXPECT_EQ(shape.message, c.fault);
    // The constructor cannot return a status, so the writer keeps the fault and gives it back from
    // each later call.
    CubeWriter writer(c.shape);
    EXPECT_EQ(writer.shapeStatus().code, ERR_FAIL);
    EXPECT_EQ(writer.shapeStatus().message, "invalid cube shape: " + c.fault);
    EXPECT_EQ(writer.addCell({0}, uint32_t{1}).message, "invalid cube shape: " + c.fault);
    // The folder does not exist either; getting the shape's message shows that the shape is judged
    // before the file is touched.
    EXPECT_EQ(writer.write("/nonexistent/cube.holap").message, "invalid cube shape: " + c.fault);
  }
  // The limits themselves are accepted.
  EXPECT_EQ(holap::checkShape({std::vector<int32_t>(128, 1), std::vector<int32_t>(128, 1), MAX_CELL_SIZE}).message, "");
  // One chunk of 2147483647 cells, the most that is allowed. Only the shape is checked, so no
  // memory or file of that size is needed.
  EXPECT_TRUE(holap::checkShape({{INT32_MAX}, {INT32_MAX}, 1}).ok());
  EXPECT_TRUE(holap::checkShape({{3}, {100}, 1}).ok());  // a chunk wider than the cube
}

TEST(HolapWriterShapeTest, CellsOutsideTheCubeAreRefused) {
  CubeWriter writer(CubeShape{{8, 5}, {4, 4}, 1});
  EXPECT_EQ(writer.addCell({8, 0}, uint32_t{1}).message, "coordinate 8 of dimension 0 is outside 0 to 7");
  EXPECT_EQ(writer.addCell({0, -1}, uint32_t{1}).message, "coordinate -1 of dimension 1 is outside 0 to 4");
  EXPECT_EQ(writer.addCell({1}, uint32_t{1}).message, "1 coordinates given for a cube of 2 dimensions");
  // The argument's type sets the range for a 1-byte cell: unsigned values up to 255, signed ones
  // down to -128. The accepted calls below sit right on these limits.
  EXPECT_EQ(writer.addCell({1, 1}, uint32_t{256}).message, "the value 256 does not fit a cell of 1 bytes");
  EXPECT_EQ(writer.addCell({1, 1}, int32_t{-129}).message, "the value -129 does not fit a cell of 1 bytes");
  EXPECT_TRUE(writer.addCell({1, 1}, int32_t{-128}).ok());
  EXPECT_TRUE(writer.addCell({7, 4}, uint32_t{255}).ok());
  EXPECT_EQ(writer.cellCount(), 2u);

  // Row by row (0, 0), (1, 1), (2, 5): only the last is outside, after two good rows that a writer
  // adding as it checks would have kept.
  int32_t rows[] = {0, 0, 1, 1, 2, 5};
  unsigned char values[] = {1, 2, 3};
  Status status = writer.addRows(CellRows{rows, values, 3});
  EXPECT_EQ(status.code, ERR_FAIL);
  EXPECT_EQ(status.message, "row 2: coordinate 5 of dimension 1 is outside 0 to 4");
  EXPECT_EQ(writer.cellCount(), 2u) << "a refused batch adds nothing";
  // Again a folder that does not exist: the rows are checked before a file is created.
  EXPECT_EQ(
      holap::writeCube("/nonexistent/cube.holap", CubeShape{{8, 5}, {4, 4}, 1}, CellRows{rows, values, 3}).message,
      "row 2: coordinate 5 of dimension 1 is outside 0 to 4");

  // Integers are taken for narrower cells only; an 8-byte cell has to be given as raw bytes.
  CubeWriter wide(CubeShape{{2}, {2}, 8});
  EXPECT_EQ(wide.addCell({0}, uint32_t{1}).message, "a cell of 8 bytes cannot be given as an integer");
}

}  // namespace

namespace {

TEST(HolapWriterDivisorTest, QuotientsAreExactBelow2To31) {
  // The divisors are where a shortcut for division is likeliest to slip: 1, small odd numbers,
  // powers of two with their neighbours, and the top of the range. 200 random ones from 1 to 2^31
  // - 1 follow.
  std::mt19937 random(5);
  std::vector<uint32_t> divisors = {1,           2,          3,    5,     7,     10,    255,      256,
                                    257,         1000,       4095, 65535, 65536, 65537, 1u << 30, (1u << 30) + 1,
                                    0x7FFFFFFEu, 0x7FFFFFFFu};
  for (int i = 0; i < 200; i++) divisors.push_back(1 + random() % 0x7FFFFFFFu);
  for (uint32_t divisor : divisors) {
    holap::detail::FastDivisor fast(divisor);
    std::vector<uint32_t> numbers = {0, 1, divisor - 1, divisor, 0x7FFFFFFFu, 0x7FFFFFFEu};
    // For the largest divisor, one more would be 2^31, beyond the range that quotient() is tested
    // for.
    if (divisor < 0x7FFFFFFFu) numbers.push_back(divisor + 1);
    // Quotients change at multiples, so an error of one shows there: for 7, the numbers 20, 21 and
    // 22 must give 2, 3 and 3. The bound keeps multiple + 1 below 2^31, and the cap of 40 numbers
    // ends the loop for small divisors.
    for (uint32_t multiple = divisor; multiple < 0x7FFFFFFFu - divisor && numbers.size() < 40; multiple *= 3)
      for (uint32_t n : {multiple - 1, multiple, multiple + 1}) numbers.push_back(n);
    for (int j = 0; j < 50; j++) numbers.push_back(random() % 0x80000000u);
    for (uint32_t n : numbers) ASSERT_EQ(fast.quotient(n), n / divisor) << n << " / " << divisor;
  }
}

}  // namespace
