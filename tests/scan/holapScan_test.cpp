/*
 * These tests build cube files with CubeFileBuilder or the cube writer, run the scanner over them,
 * and compare the cells, counts and findings that come out with values worked out by hand. Most go
 * through scanBytes, which scans an image held in memory; the rest scan through a page source on
 * an open descriptor, or through the C entry points and the public check. Damage in a file is
 * expected as a finding with STATUS_OK, while a failed read is expected as an error status. Fault
 * injection, the report handler and captured output are shared by the whole process, so a test
 * that uses them must put them back before it ends.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "format/holapFormat.h"
#include "holap/check.h"
#include "scan/holapScan.h"
#include "support/cubeFixture.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"
#include "util/holapStatus.h"
#include "write/holapWriter.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using cube_fixture::mixedPayload;
using cube_fixture::sparseEntries;
using testing_support::TempDir;

namespace {

// A cell as the scan yields it: its coordinates in the whole cube, not in its chunk, and its value
// as text. Holding text lets cells of every size be compared in the same way.
struct StoredCell {
  std::vector<int32_t> coordinates;
  std::string value;
  bool operator==(const StoredCell& other) const { return coordinates == other.coordinates && value == other.value; }
};

// GoogleTest prints cells with this when a comparison fails; without it a mismatch would show as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const StoredCell& cell) {
  for (int32_t c : cell.coordinates) out << c << ' ';
  return out << '=' << cell.value;
}

// Everything one scan produced, with findings and cells in the order the callbacks received them,
// so that comparing the vectors also checks the order.
struct ScanResult {
  int status = 0;
  HolapScanSummary summary{};
  std::vector<holap::ScanViolation> violations;
  std::vector<StoredCell> cells;
  // Findings as text under the fixed file name "f", which is why the expected lines in the tests
  // begin with "f: ".
  std::vector<std::string> lines() const {
    std::vector<std::string> text;
    for (const auto& v : violations) text.push_back(holap::formatViolation("f", v));
    return text;
  }
};

// Scans an image of any length, even an empty one. The cell callback gets bare pointers without
// lengths, so the cell size and the number of dimensions are first read from the image itself.
ScanResult scanBytes(const std::string& bytes) {
  ScanResult result;
  int cellSize = 0;
  // An image shorter than the header page keeps cell size 0, as the field may lie beyond its end.
  if (bytes.size() >= HOLAP_PAGE_SIZE)
    cellSize = decodeInt32(reinterpret_cast<const unsigned char*>(bytes.data()) + HEADER_CELL_SIZE_OFFSET);
  // The count is taken as it stands, unchecked. It is used only when a cell is yielded, so the
  // callback relies on the scan to yield nothing under a header it refuses.
  int numDimensions = bytes.size() >= 4 ? decodeInt32(reinterpret_cast<const unsigned char*>(bytes.data())) : 0;
  result.status = holap::scanImage(
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      [&](const holap::ScanViolation& v) { result.violations.push_back(v); }, &result.summary,
                      [&](const int32_t* coordinates, const unsigned char* cell) {
                        // Coordinates and value are copied at once, so the result does not depend
                        // on how long the scan keeps its buffers.
                        result.cells.push_back({std::vector<int32_t>(coordinates, coordinates + numDimensions),
                                                holap::formatCellValue(cell, cellSize)});
                      })
                      .code;
  return result;
}

// The worked example of a mixed chunk with extents 4 x 3: values 1 and 3 of
// dimension 0 and 0 and 2 of dimension 1 in the core, sparse keys 2 and 10.
std::string workedMixedPayload() {
  // With 3 cells to a row, an offset is row * 3 + column. The core pairs rows 1 and 3 with columns
  // 0 and 2, so 31, 33, 51 and 53 lie at offsets 3, 5, 9 and 11. The sparse keys 2 and 10 are (0,
  // 2) and (3, 1), both outside the core.
  return mixedPayload({4, 3}, {{1, 3}, {0, 2}}, denseCells({31, 33, 51, 53}),
                      sparseEntries(1, {{2, cell32(2)}, {10, cell32(10)}}));
}

// A 10 x 7 cube in 4 x 3 chunks (9 chunks, 12 cells each, 1-byte keys) with
// one chunk in each encoding.
CubeFileBuilder soundMixedCube() {
  CubeFileBuilder cube;
  // 10 / 4 and 7 / 3 both round up to 3 chunks, and the last chunk of each dimension reaches
  // beyond the cube.
  cube.setHeader({10, 7}, {4, 3}, 4);
  std::vector<int32_t> dense;
  // Offset 5 holds zero, which counts as no cell, so this full payload yields 11 cells and not 12.
  for (int o = 0; o < 12; o++) dense.push_back(o == 5 ? 0 : o + 1);
  cube.appendEntry(0, CHUNK_DENSE, denseCells(dense));
  // Chunk 4 is row 1, column 1 of the chunk grid and lies wholly inside the cube.
  cube.appendEntry(4, CHUNK_MIXED, workedMixedPayload());
  // Chunk 8 is the corner edge chunk: only offsets 0 and 3 lie in the cube.
  cube.appendEntry(8, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(80)}, {3, cell32(83)}, {4, cell32(99)}}));
  return cube;
}

TEST(HolapScanTest, SoundCubeYieldsEveryStoredCellInChunkAndOffsetOrder) {
  ScanResult result = scanBytes(soundMixedCube().bytes());
  ASSERT_EQ(result.status, STATUS_OK);
  EXPECT_TRUE(result.violations.empty()) << testing::PrintToString(result.lines());

  // The list is built in the order the scan must keep: ascending chunk number, then ascending
  // offset within the chunk.
  std::vector<StoredCell> expected;
  for (int o = 0; o < 12; o++)
    if (o != 5) expected.push_back({{o / 3, o % 3}, std::to_string(o + 1)});
  // Mixed chunk 4 starts at (4, 3): core and sparse cells merged by offset.
  expected.push_back({{4, 5}, "2"});   // sparse key 2
  expected.push_back({{5, 3}, "31"});  // core (1, 0)
  expected.push_back({{5, 5}, "33"});  // core (1, 2)
  expected.push_back({{7, 3}, "51"});  // core (3, 0)
  expected.push_back({{7, 4}, "10"});  // sparse key 10
  expected.push_back({{7, 5}, "53"});  // core (3, 2)
  // Sparse chunk 8 starts at (8, 6); key 4 is (9, 7), beyond the cube.
  expected.push_back({{8, 6}, "80"});
  expected.push_back({{9, 6}, "83"});
  EXPECT_EQ(result.cells, expected);

  EXPECT_EQ(result.summary.denseChunks, 1u);
  EXPECT_EQ(result.summary.mixedChunks, 1u);
  EXPECT_EQ(result.summary.sparseChunks, 1u);
  // Nine chunks in the grid less the three appended.
  EXPECT_EQ(result.summary.notStoredChunks, 6u);
  // 11 dense, 6 mixed and 2 sparse cells. The 99 at key 4 of chunk 8 lies outside the cube and is
  // not counted.
  EXPECT_EQ(result.summary.storedCells, 19u);
  EXPECT_EQ(result.summary.cubeCells, 70u);
  EXPECT_DOUBLE_EQ(result.summary.fillRatio, 19.0 / 70.0);
  // The header page and one data page, which holds all three entries.
  EXPECT_EQ(result.summary.fileSize, 2 * HOLAP_PAGE_SIZE);
  EXPECT_EQ(result.summary.violations, 0u);
}

TEST(HolapScanTest, PayloadsAssembledAcrossPagesThroughTheFile) {
  // Dense chunks of 40 x 30 cells take 4800 bytes: each spans two pages.
  CubeFileBuilder cube;
  cube.setHeader({80, 30}, {40, 30}, 4);
  std::vector<int32_t> first, second;
  // Neither formula ever gives zero, so each of the 1200 cells in both chunks must be yielded and
  // a lost one shows in the count.
  for (int o = 0; o < 1200; o++) {
    first.push_back(o * 7 + 1);
    second.push_back(-o - 1);
  }
  cube.appendEntry(0, CHUNK_DENSE, denseCells(first));
  cube.appendEntry(1, CHUNK_DENSE, denseCells(second));
  // Each entry is a 9-byte header and 4800 bytes, 9618 for both, while two data areas of 4088
  // bytes hold only 8176. The second entry thus starts in the middle of a page, at position 721 of
  // data page 1.
  ASSERT_EQ(cube.numDataPages(), 3);
  TempDir dir;
  cube.writeTo(dir.file("c.holap"));

  HolapFileHeader* header = nullptr;
  ASSERT_EQ(holapFileOpenReadOnly(dir.file("c.holap").c_str(), &header), STATUS_OK);
  // The page source reads through the header's own descriptor, so the header must stay open until
  // the scan is over.
  holap::FilePageSource pages(header->fd);
  std::vector<std::string> violations;
  std::vector<StoredCell> cells;
  HolapScanSummary summary{};
  int status =
      holap::scanCube(
          *header, pages, [&](const holap::ScanViolation& v) { violations.push_back(holap::formatViolation("c", v)); },
          &summary,
          [&](const int32_t* c, const unsigned char* cell) {
            cells.push_back({{c[0], c[1]}, holap::formatCellValue(cell, 4)});
          })
          .code;
  holapFileClose(header);
  ASSERT_EQ(status, STATUS_OK);
  EXPECT_TRUE(violations.empty()) << testing::PrintToString(violations);
  ASSERT_EQ(cells.size(), 2400u);
  EXPECT_EQ(cells[0], (StoredCell{{0, 0}, "1"}));
  // Offset 1199 is 39 * 30 + 29, the last cell of chunk 0. The next cell yielded opens chunk 1, at
  // (40, 0).
  EXPECT_EQ(cells[1199], (StoredCell{{39, 29}, std::to_string(1199 * 7 + 1)}));
  EXPECT_EQ(cells[1200], (StoredCell{{40, 0}, "-1"}));
  EXPECT_EQ(cells[2399], (StoredCell{{79, 29}, "-1200"}));
  EXPECT_EQ(summary.denseChunks, 2u);
  EXPECT_EQ(summary.notStoredChunks, 0u);
}

TEST(HolapScanTest, ZeroPaddingAfterTheLastEntryOfAPageIsNoEntry) {
  // The first payload ends at data-area position 4080: the 8 bytes after it
  // are too few for a header, so the next entry goes to the next page.
  CubeFileBuilder cube;
  cube.setHeader({10, 7}, {4, 3}, 4);
  // The length is chosen for where the entry ends: 9 header bytes and 4071 payload bytes reach
  // position 4080. The chunk's 12 cells need only 48 bytes, and the test expects no finding about
  // the rest.
  cube.appendEntry(0, CHUNK_DENSE, std::string(4071, '\1'));
  ASSERT_EQ(cube.cursor().position, 4080);
  cube.appendEntry(1, CHUNK_SPARSE, sparseEntries(1, {{3, cell32(9)}}));
  ScanResult result = scanBytes(cube.bytes());
  EXPECT_TRUE(result.violations.empty()) << testing::PrintToString(result.lines());
  EXPECT_EQ(result.summary.denseChunks, 1u);
  EXPECT_EQ(result.summary.sparseChunks, 1u);
}

// Every rule of the entry chain, the payloads, the chunk search and
// truncation has its case in holapScanRules_test.cpp, beside what the
// readers do on it. A header outside its limits is refused before any of
// them: no reader gets to read such a file.
TEST(HolapScanTest, AHeaderOutsideItsLimitsIsTheOneError) {
  CubeFileBuilder cube;
  // A chunk size of 0 would be a divisor when the chunk grid is worked out, so the header has to
  // be judged before any geometry is made from it.
  cube.setHeader({10, 7}, {0, 3}, 4);
  cube.setNumDataPages(1);
  ScanResult result = scanBytes(cube.bytes());
  // The scan itself succeeded. What it finds in the file is told by the findings and the summary,
  // not by the status.
  EXPECT_EQ(result.status, STATUS_OK);
  EXPECT_EQ(result.lines(), std::vector<std::string>{"f: chunkSizes[0] is 0, below 1"});
  EXPECT_EQ(result.summary.violations, 1u);
  EXPECT_EQ(result.summary.notes, 0u);
}

TEST(HolapScanTest, DenseEdgeChunkMayStopAtItsLastCellInTheCube) {
  CubeFileBuilder cube;
  cube.setHeader({10, 7}, {4, 3}, 4);
  // Four cells are 16 bytes instead of the full 48. Offset 3 is (9, 6), the last cell inside the
  // cube; offsets 1 and 2 are columns 7 and 8, outside it.
  cube.appendEntry(8, CHUNK_DENSE, denseCells({1, 0, 0, 4}));
  ScanResult result = scanBytes(cube.bytes());
  EXPECT_TRUE(result.violations.empty()) << testing::PrintToString(result.lines());
  EXPECT_EQ(result.cells, (std::vector<StoredCell>{{{8, 6}, "1"}, {{9, 6}, "4"}}));
}

TEST(HolapScanTest, EntriesWithBrokenHeadersAreNotDecoded) {
  CubeFileBuilder cube;
  cube.setHeader({10, 7}, {4, 3}, 4);
  // Chunk 2 after chunk 5 breaks the ascending order, while 7 is above both. The walk must skip
  // the one bad entry and still reach the next.
  cube.appendEntry(5, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(1)}}));
  cube.appendEntry(2, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(2)}}));  // out of order
  cube.appendEntry(7, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(3)}}));
  ScanResult result = scanBytes(cube.bytes());
  ASSERT_EQ(result.violations.size(), 1u);
  ASSERT_EQ(result.cells.size(), 2u);
  EXPECT_EQ(result.cells[0].value, "1");
  EXPECT_EQ(result.cells[1].value, "3");
  // The refused entry is left out of the count of chunks as well as out of the cells.
  EXPECT_EQ(result.summary.sparseChunks, 2u);
}

TEST(HolapScanTest, DecodePayloadYieldsCellsInOffsetOrder) {
  CubeFileBuilder shape;
  // The builder serves only to make a header for the geometry; no entry is added, and the payloads
  // go straight to decodePayload.
  shape.setHeader({10, 7}, {4, 3}, 4);
  const HolapFileHeader header = shape.header();
  const holap::CubeGrid geometry = holap::gridOf(header);
  std::vector<std::pair<uint32_t, std::string>> cells;
  // Decoding a payload yields offsets within the chunk, where a scan yields coordinates in the
  // cube.
  auto collect = [&](uint32_t offset, const unsigned char* cell) {
    cells.emplace_back(offset, holap::formatCellValue(cell, 4));
  };
  std::string mixed = workedMixedPayload();
  EXPECT_EQ(holap::decodePayload(geometry, 4, CHUNK_MIXED, reinterpret_cast<const unsigned char*>(mixed.data()),
                                 mixed.size(), collect)
                .message,
            "");
  // Core and sparse cells are stored apart in the payload but must come out merged: 2 before the
  // core's 3, and 10 between 9 and 11.
  std::vector<std::pair<uint32_t, std::string>> expected{{2, "2"},  {3, "31"},  {5, "33"},
                                                         {9, "51"}, {10, "10"}, {11, "53"}};
  EXPECT_EQ(cells, expected);

  // A mixed chunk with a dimension that has no present value has an empty core.
  cells.clear();
  // Two present rows times no present column give 0 core cells, so the core bytes are empty and
  // only sparse key 4 is left to yield.
  std::string coreless = mixedPayload({4, 3}, {{1, 3}, {}}, "", sparseEntries(1, {{4, cell32(-4)}}));
  EXPECT_EQ(holap::decodePayload(geometry, 4, CHUNK_MIXED, reinterpret_cast<const unsigned char*>(coreless.data()),
                                 coreless.size(), collect)
                .message,
            "");
  EXPECT_EQ(cells, (std::vector<std::pair<uint32_t, std::string>>{{4, "-4"}}));

  // An empty sparse payload holds no cell and breaks no rule.
  cells.clear();
  // A null pointer is a valid payload here because its length is 0.
  EXPECT_TRUE(holap::decodePayload(geometry, 4, CHUNK_SPARSE, nullptr, 0, collect).ok());
  EXPECT_TRUE(cells.empty());
}

TEST(HolapScanTest, SingleCellChunksHaveKeysOfNoBytes) {
  CubeFileBuilder cube;
  // A chunk of one cell has offset 0 as its only offset, so the key takes no bytes and a sparse
  // entry is just the cell's value.
  cube.setHeader({3, 2}, {1, 1}, 2);
  // In a grid of 3 x 2 chunks, chunk 1 is cell (0, 1) and chunk 4 is cell (2, 0).
  cube.appendEntry(1, CHUNK_SPARSE, cube_fixture::cellBytes(513, 2));
  cube.appendEntry(4, CHUNK_DENSE, cube_fixture::cellBytes(7, 2));
  ScanResult result = scanBytes(cube.bytes());
  EXPECT_TRUE(result.violations.empty()) << testing::PrintToString(result.lines());
  EXPECT_EQ(result.cells, (std::vector<StoredCell>{{{0, 1}, "513"}, {{2, 0}, "7"}}));

  CubeFileBuilder twice;
  twice.setHeader({3, 2}, {1, 1}, 2);
  // Four bytes make two entries of 2 bytes, both with the implied key 0, so the second cannot
  // ascend from the first.
  twice.appendEntry(1, CHUNK_SPARSE, cube_fixture::cellBytes(1, 2) + cube_fixture::cellBytes(2, 2));
  EXPECT_EQ(scanBytes(twice.bytes()).lines(),
            std::vector<std::string>{"f: data page 0 offset 8: sparse key 0 does not ascend from the previous key 0"});
}

// Damages known files at random and requires that the scan always returns with STATUS_OK. Which
// findings it makes is not checked, as the damage may or may not break a rule.
TEST(HolapScanTest, SurvivesArbitraryBytes) {
  std::string sound = soundMixedCube().bytes();
  CubeFileBuilder spanning;
  spanning.setHeader({80, 30}, {40, 30}, 4);
  spanning.appendEntry(0, CHUNK_DENSE, std::string(4800, '\3'));
  spanning.appendEntry(1, CHUNK_MIXED, mixedPayload({40, 30}, {{0, 5}, {1}}, cell32(1) + cell32(2), ""));
  // The seeds are a cube with all three encodings, a cube whose payload crosses pages, and 100
  // bytes that are too short for a header page.
  std::vector<std::string> seeds{sound, spanning.bytes(), std::string(100, '\xff')};

  // The fixed seed makes every run do the same edits, so a failure can be repeated.
  std::mt19937 random(20240611);
  // Words whose damage matters most: header counts, page words, entry headers.
  const std::vector<size_t> hotWords{0, 4, 516, 1028, 1032, 1044, 4096, 4100, 4104, 4108, 4112, 8192, 8196};
  for (int round = 0; round < 4000; round++) {
    std::string bytes = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); e++) {
      // Half of the edits put a chosen value into a word of structure, the other half change one
      // byte anywhere.
      if (random() % 2) {
        size_t at = hotWords[random() % hotWords.size()];
        // Skips a word beyond the end of the image. In the 100-byte seed only the words at 0 and 4
        // fit.
        if (at + 4 <= bytes.size()) {
          // The fixed values sit at limits: 0 and 1, 4087 and 4088 around the size of a data area,
          // and the edges of signed and unsigned 32-bit numbers.
          uint32_t values[] = {0u,    1u,          7u,          8u,          4087u,
                               4088u, 0x7fffffffu, 0x80000000u, 0xffffffffu, static_cast<uint32_t>(random())};
          encodeFixed32(reinterpret_cast<unsigned char*>(&bytes[at]), values[random() % 10]);
        }
      } else {
        bytes[random() % bytes.size()] = static_cast<char>(random());
      }
    }
    // About one round in eight also cuts the image, to any length from 0 to its full size.
    if (random() % 8 == 0) bytes.resize(random() % (bytes.size() + 1));
    ScanResult result = scanBytes(bytes);
    EXPECT_EQ(result.status, STATUS_OK);
    if (::testing::Test::HasFailure()) break;
  }
}

// A round trip: random cubes go through the real writer, and the scan must find nothing to report
// and give back exactly the nonzero cells.
TEST(HolapScanTest, EveryCubeTheWriterMakesIsSoundAndYieldsItsCells) {
  TempDir dir;
  std::mt19937 random(777);
  HolapScanSummary all{};
  for (int round = 0; round < 80; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    holap::CubeShape shape;
    int dimensions = 1 + static_cast<int>(random() % 4);
    int64_t cells = 1;
    for (int d = 0; d < dimensions; d++) {
      int32_t size = 1 + static_cast<int32_t>(random() % (d == 0 ? 3000 : 40));
      // Keeps the walk over all cells short. An extent that would take the product past 40000 is
      // drawn again from 1 to 3, so the product may still pass that figure by a small factor.
      if (cells * size > 40000) size = 1 + static_cast<int32_t>(random() % 3);
      cells *= size;
      shape.dimensionSizes.push_back(size);
      // The range runs from 1 to size + 3, so it covers chunks of one cell as well as chunks
      // larger than the dimension.
      shape.chunkSizes.push_back(1 + static_cast<int32_t>(random() % (size + 3)));
    }
    shape.cellSize = 1 + static_cast<int32_t>(random() % 4);
    // Dense, clustered or scattered cells, with some zero values.
    int style = static_cast<int>(random() % 3);
    std::vector<int32_t> coordinates;
    std::vector<unsigned char> values;
    std::map<std::vector<int32_t>, std::string> expected;
    std::vector<int32_t> cell(dimensions, 0);
    for (int64_t n = 0; n < cells; n++) {
      int64_t rest = n;
      // Turns the running number into coordinates, last dimension fastest. With sizes 3 x 4, n = 7
      // gives 7 % 4 = 3 and then 7 / 4 = 1, the cell (1, 3). Each cell comes up once, so the
      // writer gets no duplicates.
      for (int d = dimensions - 1; d >= 0; d--) {
        cell[d] = static_cast<int32_t>(rest % shape.dimensionSizes[d]);
        rest /= shape.dimensionSizes[d];
      }
      // Style 0 takes about nine cells in ten, style 1 takes whole bands where the first
      // coordinate modulo 7 is 0 or 1, and style 2 takes about one cell in fifty.
      bool take = style == 0 ? random() % 10 < 9 : style == 1 ? cell[0] % 7 < 2 : random() % 50 == 0;
      if (!take) continue;
      uint32_t value = random() % 5 == 0 ? 0 : static_cast<uint32_t>(random());
      // Keeps the value within the cell's bytes. Size 4 is left out because shifting a 32-bit
      // number by 32 bits is undefined.
      if (shape.cellSize < 4) value &= (1u << (8 * shape.cellSize)) - 1;
      unsigned char bytes[4];
      encodeFixed32(bytes, value);
      coordinates.insert(coordinates.end(), cell.begin(), cell.end());
      values.insert(values.end(), bytes, bytes + shape.cellSize);
      // Zero values are still handed to the writer but not expected back, since a zero cell counts
      // as not stored.
      if (!holap::isAllZero(bytes, shape.cellSize)) expected[cell] = holap::formatCellValue(bytes, shape.cellSize);
    }
    holap::CellRows rows;
    // The rows point into the vectors, so they are set only after the loop; a later insert could
    // move the storage.
    rows.coordinates = coordinates.data();
    rows.values = values.data();
    rows.count = values.size() / static_cast<size_t>(shape.cellSize);
    std::string path = dir.file("cube" + std::to_string(round) + ".holap");
    holap::Status written = holap::writeCube(path, shape, rows);
    ASSERT_TRUE(written.ok()) << written.message;

    ScanResult result = scanBytes(testing_support::readFile(path));
    EXPECT_TRUE(result.violations.empty()) << testing::PrintToString(result.lines());
    EXPECT_EQ(result.summary.notes, 0u) << "our writer makes a file with something unusual in it";
    std::map<std::vector<int32_t>, std::string> got;
    for (const StoredCell& stored : result.cells) got[stored.coordinates] = stored.value;
    // The map keeps one value for each set of coordinates, so a cell yielded twice makes it
    // smaller than the list.
    EXPECT_EQ(got.size(), result.cells.size()) << "a cell came twice";
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(result.summary.storedCells, expected.size());
    // Summed over the rounds, because a single random cube need not contain every encoding.
    all.denseChunks += result.summary.denseChunks;
    all.mixedChunks += result.summary.mixedChunks;
    all.sparseChunks += result.summary.sparseChunks;
    if (::testing::Test::HasFailure()) break;
  }
  // The rounds met every encoding.
  EXPECT_GT(all.denseChunks, 0u);
  EXPECT_GT(all.mixedChunks, 0u);
  EXPECT_GT(all.sparseChunks, 0u);
}

TEST(HolapScanTest, FailedPageReadEndsTheScan) {
  TempDir dir;
  // The cube is opened before the fault is armed, so the header is read normally and the fault
  // meets the scan's own first read.
  cube_fixture::OpenCube open = soundMixedCube().open(dir.file("c.holap"));
  holap::FilePageSource pages(open.header()->fd);
  faultReset();
  faultArm(FAULT_READ, 1, EIO);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // The callback for findings and the summary are optional; a caller that wants only the status
  // passes null for both.
  holap::Status status = holap::scanCube(*open.header(), pages, nullptr, nullptr);
  testing::internal::GetCapturedStdout();
  std::string reported = testing::internal::GetCapturedStderr();
  // Disarmed before the checks, so that no fault is left for the tests that follow.
  faultReset();
  EXPECT_EQ(status.code, ERR_READ);
  // The failed read is the scan's answer, reported by whoever called it.
  EXPECT_EQ(status.message, "call to read failed");
  EXPECT_TRUE(status.systemError);
  EXPECT_EQ(status.errorNumber, EIO);
  // The scan prints nothing about the failure; the returned status carries the message and the
  // errno.
  EXPECT_EQ(reported, "");
}

TEST(HolapScanTest, TheStoredHeaderCheckTellsAHeaderFaultFromAnUnreadableFile) {
  TempDir dir;
  CubeFileBuilder bad;
  // Only the cell size of 0 is out of range; the dimensions and chunk sizes are the ones used for
  // valid cubes.
  bad.setHeader({10, 7}, {4, 3}, 0);
  bad.setNumDataPages(1);
  bad.writeTo(dir.file("bad.holap"));
  soundMixedCube().writeTo(dir.file("good.holap"));

  holap::Status header = holap::checkStoredHeader(dir.file("bad.holap").c_str());
  // The caller gets the reason inside the message, so one line tells both that the file was
  // refused and why.
  EXPECT_EQ(header.code, ERR_FAIL);
  EXPECT_EQ(header.message, "not a holap cube file (cellSize 0 is outside 1 to 67108864)");

  // A file that cannot be read is left to the open, which reports it.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(holap::checkStoredHeader(dir.file("missing.holap").c_str()).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_TRUE(holap::checkStoredHeader(dir.file("good.holap").c_str()).ok());
}

TEST(HolapScanTest, CEntryPointsSummarize) {
  std::string bytes = soundMixedCube().bytes();
  HolapScanSummary summary{};
  EXPECT_EQ(holapScanImage(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &summary), STATUS_OK);
  EXPECT_EQ(summary.storedCells, 19u);
  EXPECT_EQ(summary.violations, 0u);

  // The first 100 bytes are less than a header page: one finding, and still STATUS_OK.
  EXPECT_EQ(holapScanImage(reinterpret_cast<const unsigned char*>(bytes.data()), 100, &summary), STATUS_OK);
  EXPECT_EQ(summary.violations, 1u);

  TempDir dir;
  soundMixedCube().writeTo(dir.file("c.holap"));
  HolapFileHeader* header = nullptr;
  ASSERT_EQ(holapFileOpenReadOnly(dir.file("c.holap").c_str(), &header), STATUS_OK);
  EXPECT_EQ(holapScanFile(header, &summary), STATUS_OK);
  holapFileClose(header);
  EXPECT_EQ(summary.mixedChunks, 1u);
  // The same summary has served all three calls and holds 19 again, not 38, so a call must start
  // it afresh rather than add to it.
  EXPECT_EQ(summary.storedCells, 19u);
}

TEST(HolapScanTest, CellValuesPrintAsTheConsolePrintsThem) {
  // Cells of up to three bytes print as unsigned numbers with the lowest byte first, so 01 02 is 1
  // + 2 * 256 = 513. Four bytes print as a signed number, so fb ff ff ff is -5. Longer cells print
  // as hex bytes.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\x00", "0"},
      {"\xff", "255"},
      {std::string("\x01\x02", 2), "513"},
      {"\xff\xff\xff", "16777215"},
      {std::string("\x00\x00\x00\x00", 4), "0"},
      {"\xfb\xff\xff\xff", "-5"},
      {std::string("\xff\xff\xff\x7f", 4), "2147483647"},
      {std::string("\x01\x02\x03\x04\xab", 5), "01 02 03 04 ab"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(holap::formatCellValue(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                     static_cast<int>(c.bytes.size())),
              c.text);
}

}  // namespace

namespace {

// A page read that fails under the public check is its one report: the
// check's words, and the failed read's errno for a caller that asks.
TEST(HolapScanTest, APageReadFailedUnderThePublicCheckIsItsOneReport) {
  TempDir dir;
  const std::string file = dir.file("c.holap");
  soundMixedCube().writeTo(file);
  // The first read of a data page comes after the reads of the header.
  faultReset();
  // A first run without a fault counts the reads of a whole check, which bounds the search below
  // for the read that belongs to the scan.
  HolapCheckVerdict verdict{};
  ASSERT_EQ(holapCheckFile(file.c_str(), nullptr, nullptr, &verdict), STATUS_OK);
  const long reads = faultCallCount(FAULT_READ);
  bool failedInTheScan = false;
  // Fails the first read, then the second and so on, each in a fresh run, until the error names
  // scanCube. This way the test need not know how many reads the open makes.
  for (long nth = 1; nth <= reads && !failedInTheScan; nth++) {
    std::vector<std::pair<int, std::string>> reports;
    // The handler takes a plain function pointer, so the lambda captures nothing and reaches the
    // vector through userData.
    holapSetReportHandler(
        [](void* userData, int kind, int, const char* message) {
          static_cast<std::vector<std::pair<int, std::string>>*>(userData)->emplace_back(kind, message);
        },
        &reports);
    // The count of reads must start again for each run, or nth would not mean the nth read of this
    // check.
    faultReset();
    faultArm(FAULT_READ, nth, EIO);
    int status = holapCheckFile(file.c_str(), nullptr, nullptr, &verdict);
    faultReset();
    // The handler is removed before the round ends, because the vector it points to lives only for
    // that round.
    holapSetReportHandler(nullptr, nullptr);
    // Earlier reads are the header's, which the catalog reports for itself.
    if (status == STATUS_OK || std::string(holapLastError()).find("scanCube") == std::string::npos) continue;
    failedInTheScan = true;
    EXPECT_EQ(status, HOLAP_ERR_READ);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (std::pair<int, std::string>{HOLAP_REPORT_USER_ERROR,
                                                       "holapCheckFile: call to scanCube failed for " + file}));
    EXPECT_EQ(holapLastError(), "call to scanCube failed for " + file);
    EXPECT_TRUE(holap::lastFailure().systemError);
    EXPECT_EQ(holap::lastFailure().errorNumber, EIO);
    // A check that could not finish counts neither errors nor notes.
    EXPECT_EQ(verdict.errors + verdict.notes, 0u);
  }
  // Without this the test would pass with none of the checks above having run, if no failed read
  // ever reached the scan.
  EXPECT_TRUE(failedInTheScan);
}

TEST(HolapScanTest, ThePublicCheckTellsNotesFromErrors) {
  TempDir dir;
  // Zero padding after the last entry, named by the page's first chunk: a note.
  CubeFileBuilder cube;
  cube.setHeader({10, 7}, {4, 3}, 4);
  cube.appendEntry(4, CHUNK_SPARSE, sparseEntries(1, {{3, cell32(9)}}));
  cube.writeTo(dir.file("c.holap"));
  std::vector<std::pair<int, std::string>> findings;
  // Copies each text into a string, so the findings can be read after the check has returned.
  auto collect = [](void* userData, int kind, const char* text) {
    static_cast<std::vector<std::pair<int, std::string>>*>(userData)->emplace_back(kind, text);
  };
  HolapCheckVerdict verdict{};
  ASSERT_EQ(holapCheckFile(dir.file("c.holap").c_str(), collect, &findings, &verdict), STATUS_OK);
  // A note leaves the error count at 0, so a caller can accept a file that is merely unusual.
  EXPECT_EQ(verdict.errors, 0u);
  EXPECT_EQ(verdict.notes, 1u);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].first, HOLAP_FINDING_NOTE);
  EXPECT_EQ(findings[0].second, dir.file("c.holap") +
                                    ": data page 0 offset 0: the zeros after the last entry read as entries of "
                                    "chunk 4 (baseChunkNum), below the entries before them: every search passes them");
}

}  // namespace

// A file whose length reads short once, as one that is being rewritten may:
// the scan judges the header against the one length it took, so it finds
// the file short and decodes nothing, rather than walking entries with a
// geometry it never made (a division by zero).
namespace {

// A page source that gives a false length on the first question and the true one afterwards, while
// page reads go to the real file. A scan that asked twice would therefore work with two different
// lengths.
class LengthReadShortOnce : public holap::PageSource {
 public:
  LengthReadShortOnce(int fd, int64_t shortLength) : file_(fd), shortLength_(shortLength) {}
  // The counter goes up on every call, also after the short answer, so that asked() gives the
  // total.
  int64_t fileSize() override { return asked_++ == 0 ? shortLength_ : file_.fileSize(); }
  holap::Status readDataPage(int32_t page, unsigned char* buffer, int64_t* got) override {
    return file_.readDataPage(page, buffer, got);
  }
  int asked() const { return asked_; }

 private:
  holap::FilePageSource file_;
  int64_t shortLength_;
  int asked_ = 0;
};

}  // namespace

// The header comes from the whole file and promises a data page, while the length says that page
// is not fully there.
TEST(HolapScanTest, ALengthThatReadsShortOnceIsAFindingNotACrash) {
  TempDir dir;
  cube_fixture::OpenCube open = soundMixedCube().open(dir.file("c.holap"));
  // An empty file, part of a header page, a header page alone, and a header page with 10 bytes of
  // a data page.
  for (int64_t length : {int64_t{0}, int64_t{100}, int64_t{HOLAP_PAGE_SIZE}, int64_t{HOLAP_PAGE_SIZE + 10}}) {
    SCOPED_TRACE("length " + std::to_string(length));
    LengthReadShortOnce pages(open.header()->fd, length);
    std::vector<std::string> findings;
    uint64_t cells = 0;
    HolapScanSummary summary{};
    holap::Status status = holap::scanCube(
        *open.header(), pages,
        [&](const holap::ScanViolation& v) { findings.push_back(holap::formatViolation("f", v)); }, &summary,
        [&](const int32_t*, const unsigned char*) { cells++; });
    EXPECT_EQ(status.code, STATUS_OK);
    // One question is the rule under test: a second would get the true length and hide that the
    // first was short.
    EXPECT_EQ(pages.asked(), 1);
    EXPECT_EQ(summary.fileSize, length);
    EXPECT_EQ(cells, 0u);
    EXPECT_EQ(summary.denseChunks + summary.mixedChunks + summary.sparseChunks, 0u);
    // Exactly one finding is allowed, so the missing page must not lead to further findings about
    // entries or chunks.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(summary.violations, 1u);
    EXPECT_EQ(findings[0].rfind("f: ", 0), 0u) << findings[0];
    // The finding must name the length the scan was given, not the real length of the file.
    EXPECT_NE(findings[0].find(std::to_string(length)), std::string::npos) << findings[0];
  }
}
