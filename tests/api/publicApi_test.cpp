// The public C interface of include/holap/, as a program sees it: write a
// cube, open it, read cells one by one and in a batch, aggregate and slice
// boxes, check files, and receive the failures through the report hook.
#include <errno.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "holap/holap.h"
#include "support/testSupport.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

struct Report {
  int kind;
  std::string message;
};

void collectReport(void* userData, int kind, int, const char* message) {
  static_cast<std::vector<Report>*>(userData)->push_back({kind, message});
}

// A 6 x 5 cube of 4-byte cells in 4 x 2 chunks, with five non-zero cells,
// one negative and one given twice.
class PublicApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holapSetReportHandler(collectReport, &reports);
    path = dir.file("small.holap");
    const int32_t coordinates[] = {0, 0, 5, 4, 2, 3, 3, 1, 2, 3, 4, 0};
    const int32_t values[] = {7, -3, 100, 11, 40, 0};
    ASSERT_EQ(holapWriteCube(path.c_str(), 2, sizes, chunks, 4, coordinates, values, 6), HOLAP_STATUS_OK);
    ASSERT_EQ(holapCubeOpen(path.c_str(), &cube), HOLAP_STATUS_OK);
  }
  void TearDown() override {
    EXPECT_EQ(holapCubeClose(cube), HOLAP_STATUS_OK);
    holapSetReportHandler(nullptr, nullptr);
  }

  int32_t cellAt(int32_t x, int32_t y) {
    int32_t at[] = {x, y};
    int32_t value = -12345;
    EXPECT_EQ(holapCubeGetCell(cube, at, &value), HOLAP_STATUS_OK);
    return value;
  }

  const int32_t sizes[2] = {6, 5};
  const int32_t chunks[2] = {4, 2};
  TempDir dir;
  std::string path;
  HolapCube* cube = nullptr;
  std::vector<Report> reports;
};

TEST_F(PublicApiTest, ShapeAndCellsReadBackAsWritten) {
  EXPECT_EQ(holapCubeNumDimensions(cube), 2);
  EXPECT_EQ(holapCubeDimensionSize(cube, 0), 6);
  EXPECT_EQ(holapCubeDimensionSize(cube, 1), 5);
  EXPECT_EQ(holapCubeChunkSize(cube, 0), 4);
  EXPECT_EQ(holapCubeChunkSize(cube, 1), 2);
  EXPECT_EQ(holapCubeDimensionSize(cube, 2), 0);
  EXPECT_EQ(holapCubeChunkSize(cube, -1), 0);
  EXPECT_EQ(holapCubeCellSize(cube), 4);

  EXPECT_EQ(cellAt(0, 0), 7);
  EXPECT_EQ(cellAt(5, 4), -3);
  EXPECT_EQ(cellAt(2, 3), 40);  // the later of the two values
  EXPECT_EQ(cellAt(3, 1), 11);
  EXPECT_EQ(cellAt(4, 0), 0);  // given as zero: not stored
  EXPECT_EQ(cellAt(1, 1), 0);  // never given

  int32_t outside[] = {6, 0};
  int32_t untouched = 99;
  EXPECT_EQ(holapCubeGetCell(cube, outside, &untouched), HOLAP_ERR_DIM_RANGE);
  EXPECT_EQ(untouched, 99);
}

TEST_F(PublicApiTest, BatchAnswersEachQueryWithItsOwnStatus) {
  const int32_t queries[] = {5, 4, 0, 0, 9, 9, 2, 3};
  int32_t cells[4] = {};
  int statuses[4] = {};
  EXPECT_EQ(holapCubeGetCells(cube, 4, queries, cells, statuses), HOLAP_ERR_DIM_RANGE);
  EXPECT_EQ(cells[0], -3);
  EXPECT_EQ(cells[1], 7);
  EXPECT_EQ(cells[3], 40);
  EXPECT_EQ(statuses[0], HOLAP_STATUS_OK);
  EXPECT_EQ(statuses[2], HOLAP_ERR_DIM_RANGE);
  EXPECT_EQ(statuses[3], HOLAP_STATUS_OK);
}

TEST_F(PublicApiTest, BoxAggregateAndSliceSeeTheStoredNonZeroCells) {
  const int32_t low[] = {0, 0}, high[] = {5, 4};
  HolapBoxAggregate all{};
  ASSERT_EQ(holapBoxAggregate(cube, low, high, &all), HOLAP_STATUS_OK);
  EXPECT_EQ(all.count, 4);
  EXPECT_EQ(all.sum, 7 - 3 + 40 + 11);
  EXPECT_EQ(all.minimum, -3);
  EXPECT_EQ(all.maximum, 40);

  const int32_t partLow[] = {1, 1}, partHigh[] = {3, 3};
  HolapBoxAggregate part{};
  ASSERT_EQ(holapBoxAggregate(cube, partLow, partHigh, &part), HOLAP_STATUS_OK);
  EXPECT_EQ(part.count, 2);
  EXPECT_EQ(part.sum, 51);

  int32_t coordinates[2 * 8];
  int64_t values[8];
  int64_t found = 0;
  ASSERT_EQ(holapBoxSliceToArray(cube, partLow, partHigh, 8, coordinates, values, &found), HOLAP_STATUS_OK);
  ASSERT_EQ(found, 2);
  EXPECT_EQ(values[0] + values[1], 51);

  const int32_t reversed[] = {3, 0};
  EXPECT_EQ(holapBoxAggregate(cube, reversed, partLow, &part), HOLAP_ERR_DIM_RANGE);
}

TEST_F(PublicApiTest, CheckFindsNothingInASoundFileAndErrorsInBrokenOnes) {
  struct Finding {
    int kind;
    std::string text;
  };
  auto check = [](const std::string& file, std::vector<Finding>* findings, HolapCheckVerdict* verdict) {
    auto collect = [](void* userData, int kind, const char* text) {
      static_cast<std::vector<Finding>*>(userData)->push_back({kind, text});
    };
    return holapCheckFile(file.c_str(), collect, findings, verdict);
  };

  std::vector<Finding> findings;
  HolapCheckVerdict verdict{1, 1};
  EXPECT_EQ(check(path, &findings, &verdict), HOLAP_STATUS_OK);
  EXPECT_EQ(verdict.errors, 0u);
  EXPECT_EQ(verdict.notes, 0u);
  EXPECT_TRUE(findings.empty());

  // A header without dimensions breaks its limits: one error, named.
  std::string bytes = readFile(path);
  std::string noDimensions = bytes;
  noDimensions.replace(0, 4, std::string(4, '\0'));
  writeFile(dir.file("header.holap"), noDimensions);
  EXPECT_EQ(check(dir.file("header.holap"), &findings, &verdict), HOLAP_STATUS_OK);
  EXPECT_EQ(verdict.errors, 1u);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].kind, HOLAP_FINDING_ERROR);
  EXPECT_EQ(findings[0].text.rfind(dir.file("header.holap") + ": ", 0), 0u) << findings[0].text;

  // A data area of garbage breaks the entry chain. (Garbage over the page's
  // header words too would read as a page on which no entry begins: a note.)
  std::string garbage = bytes;
  garbage.replace(4096 + 8, 4088, std::string(4088, '\xff'));
  writeFile(dir.file("data.holap"), garbage);
  findings.clear();
  EXPECT_EQ(holapCheckFile(dir.file("data.holap").c_str(), nullptr, nullptr, &verdict), HOLAP_STATUS_OK);
  EXPECT_GT(verdict.errors, 0u);

  reports.clear();
  EXPECT_NE(check(dir.file("missing.holap"), &findings, &verdict), HOLAP_STATUS_OK);
  EXPECT_EQ(verdict.errors, 0u);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().message.find("missing.holap"), std::string::npos) << reports.back().message;
}

// Bad input to the writer: a failure status, one report naming the entry
// point and the fault, and no file.
TEST(PublicApiWriterTest, RefusedInputIsReportedAndWritesNothing) {
  TempDir dir;
  std::vector<Report> reports;
  holapSetReportHandler(collectReport, &reports);
  const int32_t sizes[] = {4, 4}, chunks[] = {2, 2}, zeroChunks[] = {2, 0};
  const int32_t inside[] = {1, 1}, outside[] = {1, 4};
  const int32_t value = 5;
  struct Case {
    const char* name;
    int32_t numDimensions;
    const int32_t* chunkSizes;
    int32_t cellSize;
    const int32_t* coordinates;
    int64_t count;
    const char* fault;
  } cases[] = {
      {"no dimensions", 0, chunks, 4, inside, 1, "dimensions"},
      {"zero chunk extent", 2, zeroChunks, 4, inside, 1, "chunk extent"},
      {"zero cell size", 2, chunks, 0, inside, 1, "cellSize"},
      {"coordinate outside", 2, chunks, 4, outside, 1, "row 0"},
      {"negative count", 2, chunks, 4, inside, -1, "count is -1; it must be 0 or more"},
      {"cells without coordinates", 2, chunks, 4, nullptr, 1, "coordinates is null"},
  };
  for (const Case& c : cases) {
    reports.clear();
    std::string file = dir.file(std::string(c.name) + ".holap");
    EXPECT_EQ(
        holapWriteCube(file.c_str(), c.numDimensions, sizes, c.chunkSizes, c.cellSize, c.coordinates, &value, c.count),
        HOLAP_ERR_FAIL)
        << c.name;
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].kind, HOLAP_REPORT_USER_ERROR);
    EXPECT_EQ(reports[0].message.rfind("holapWriteCube: ", 0), 0u) << reports[0].message;
    EXPECT_NE(reports[0].message.find(c.fault), std::string::npos) << reports[0].message;
    EXPECT_FALSE(testing_support::fileExists(file)) << c.name;
  }
  std::string unwritable = dir.file("no/such/folder/cube.holap");
  EXPECT_EQ(holapWriteCube(unwritable.c_str(), 2, sizes, chunks, 4, inside, &value, 1), HOLAP_ERR_OPEN);
  holapSetReportHandler(nullptr, nullptr);
}

TEST(PublicApiWriterTest, EmptyCubeIsWrittenAndReadsZeros) {
  TempDir dir;
  std::string file = dir.file("empty.holap");
  const int32_t sizes[] = {3}, chunks[] = {2};
  ASSERT_EQ(holapWriteCube(file.c_str(), 1, sizes, chunks, 2, nullptr, nullptr, 0), HOLAP_STATUS_OK);
  HolapCube* cube = nullptr;
  ASSERT_EQ(holapCubeOpen(file.c_str(), &cube), HOLAP_STATUS_OK);
  int32_t at[] = {2};
  uint16_t cell = 77;
  EXPECT_EQ(holapCubeGetCell(cube, at, &cell), HOLAP_STATUS_OK);
  EXPECT_EQ(cell, 0);
  EXPECT_EQ(holapCubeClose(cube), HOLAP_STATUS_OK);
  EXPECT_EQ(holapCubeClose(nullptr), HOLAP_STATUS_OK);
}

// The extents of the rule for shapes of every kind: a divisor of the size
// near the ideal root, else a power of two. Files built without --chunks
// depend on them, so the library must keep choosing exactly these.
TEST(PublicApiDefaultChunksTest, ExtentsAreThoseTheRuleChooses) {
  struct Case {
    std::vector<int32_t> sizes;
    int32_t cellSize;
    std::vector<int32_t> chunks;
  } cases[] = {
      {{256, 256, 256}, 4, {16, 16, 16}},
      {{1000, 1000}, 4, {50, 100}},  // divisors, where 64 leaves an edge chunk
      {{100, 3}, 4, {100, 3}},       // a short dimension is taken whole
      {{1048576}, 1, {16384}},
      {{7, 7, 7}, 2, {7, 7, 7}},  // a small cube is one chunk
      {{512, 512}, 16, {32, 32}},
      {{12, 12, 10}, 4, {12, 12, 10}},
      {{50, 40, 30}, 4, {10, 20, 15}},
      {{2147483647}, 4, {4096}},
      {{2147483647, 2147483647}, 1, {128, 128}},
      {{1, 1, 1, 1}, 4, {1, 1, 1, 1}},
      {{1000, 5, 1000}, 4, {25, 5, 40}},
      {{5, 1000, 5}, 4, {5, 200, 5}},
      {{30, 30, 30, 30}, 4, {10, 6, 10, 6}},
      {{10, 10, 10, 10, 10, 10, 10, 10}, 1, {4, 4, 4, 4, 2, 4, 2, 5}},
      {{3, 2147483646, 7}, 3, {3, 279, 7}},
      {{100, 100, 100}, 3, {20, 20, 10}},
      {{64, 64}, 20000, {1, 1}},  // cells wider than a chunk's bytes: one cell a chunk
      {{1000, 1000}, 16384, {1, 1}},
      {{1000, 1000}, 67108864, {1, 1}},
      {{9, 9, 9, 9, 9}, 2, {8, 8, 4, 8, 3}},  // no divisor near 6: powers of two
      {{17, 1000, 17}, 1, {17, 50, 17}},
      // Equal sizes are placed in their order, each from the cells still left.
      {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 4, {2, 2, 2, 2, 2, 1, 1, 2, 1, 2,
                                                                         2, 1, 2, 1, 1, 2, 2, 1, 2, 1}},
      {{100000, 100000, 100000, 100000, 100000}, 4, {5, 5, 5, 5, 8}},
      {{32, 32, 32, 32, 32}, 4, {4, 8, 4, 8, 4}},  // no chunk sticks out, where 5 and 6 did
      {{40, 90, 40}, 4, {20, 10, 20}},
      {{97, 97}, 4, {64, 64}},  // a prime size: the nearest power of two
      {{10, 50, 31}, 4, {10, 25, 16}},
      {{200, 300, 400}, 4, {20, 15, 16}},
      {{256, 256, 256}, 1, {32, 32, 16}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> chunks(c.sizes.size(), -1);
    ASSERT_EQ(holapDefaultChunks(static_cast<int32_t>(c.sizes.size()), c.sizes.data(), c.cellSize, chunks.data()),
              HOLAP_STATUS_OK);
    EXPECT_EQ(chunks, c.chunks) << "cell size " << c.cellSize << ", " << c.sizes.size() << " dimensions from "
                                << c.sizes[0];
  }
}

TEST(PublicApiDefaultChunksTest, AShapeTheFormatCannotHoldIsReported) {
  std::vector<Report> reports;
  holapSetReportHandler(collectReport, &reports);
  const int32_t sizes[] = {10, 0, 10}, good[] = {10, 10, 10};
  int32_t chunks[3] = {-7, -7, -7};
  struct Case {
    const char* name;
    int32_t numDimensions;
    const int32_t* sizes;
    int32_t cellSize;
    int32_t* out;
    const char* fault;
  } cases[] = {
      {"no dimensions", 0, good, 4, chunks, "0 dimensions given; a cube has 1 to 128"},
      {"too many dimensions", 129, good, 4, chunks, "129 dimensions given"},
      {"a size of zero", 3, sizes, 4, chunks, "dimension 1 has size 0"},
      {"cells of no bytes", 3, good, 0, chunks, "cellSize is 0; it must be 1 to 67108864"},
      {"too wide a cell", 3, good, (1 << 26) + 1, chunks, "cellSize is 67108865"},
      {"no sizes", 3, nullptr, 4, chunks, "dimensionSizes is null"},
      {"no output", 3, good, 4, nullptr, "chunksOut is null"},
      // The count is judged before the arrays it says how to read, the sizes before the cells.
      {"no dimensions and no sizes", 0, nullptr, 4, chunks, "0 dimensions given; a cube has 1 to 128"},
      {"a size of zero and cells of no bytes", 3, sizes, 0, chunks, "dimension 1 has size 0"},
  };
  for (const Case& c : cases) {
    reports.clear();
    EXPECT_EQ(holapDefaultChunks(c.numDimensions, c.sizes, c.cellSize, c.out), HOLAP_ERR_FAIL) << c.name;
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].message.rfind("holapDefaultChunks: ", 0), 0u) << reports[0].message;
    EXPECT_NE(reports[0].message.find(c.fault), std::string::npos) << reports[0].message;
    EXPECT_EQ(chunks[0], -7) << c.name;  // untouched on failure
  }
  holapSetReportHandler(nullptr, nullptr);
}

TEST(PublicApiTextTest, VersionAndStatusTexts) {
  EXPECT_STREQ(holapVersion(), HOLAP_VERSION);
  EXPECT_EQ(std::to_string(HOLAP_VERSION_MAJOR) + "." + std::to_string(HOLAP_VERSION_MINOR) + "." +
                std::to_string(HOLAP_VERSION_PATCH),
            HOLAP_VERSION);
  for (int status : {HOLAP_STATUS_OK, HOLAP_ERR_DIM_RANGE, HOLAP_ERR_OPEN, HOLAP_ERR_NOMEM, HOLAP_ERR_SEEK,
                     HOLAP_ERR_READ, HOLAP_ERR_FAIL}) {
    EXPECT_STRNE(holapStatusText(status), "unknown status") << status;
  }
  EXPECT_STREQ(holapStatusText(-3), "unknown status");
}

}  // namespace
