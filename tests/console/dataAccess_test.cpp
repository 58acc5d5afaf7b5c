// Cell addressing, chunk retrieval, cell extraction and the value query, on
// cube files laid out byte by byte.
#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "console/holapDataAccess.h"
#include "support/cubeFixture.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using cube_fixture::mixedPayload;
using cube_fixture::OpenCube;
using cube_fixture::sparseEntries;

namespace {

// A header held in memory only: no file, an index of the given entries.
struct MemoryCube {
  // The header points into this object's own vector, so the vector must not be resized, and a copy
  // of the object would still point at the original's entries. With fd at -1, a real seek or read
  // could not succeed.
  explicit MemoryCube(std::vector<int32_t> entries = {}) : index(std::move(entries)) {
    header.numDataPages = static_cast<int32_t>(index.size());
    header.pageIndex = index.empty() ? nullptr : index.data();
    header.fd = -1;
  }
  // Needs at least as many extents as sizes. Dimensions beyond those given stay zero from the
  // header's initialisation, and returning the object allows chaining.
  MemoryCube& shape(const std::vector<int32_t>& sizes, const std::vector<int32_t>& extents, int32_t cellSize) {
    header.numDimensions = static_cast<int32_t>(sizes.size());
    for (size_t d = 0; d < sizes.size(); d++) {
      header.dimensionSizes[d] = sizes[d];
      header.chunkSizes[d] = extents[d];
    }
    header.cellSize = cellSize;
    return *this;
  }
  std::vector<int32_t> index;
  HolapFileHeader header{};
};

// Takes a byte range without checking it, so the caller keeps it inside the payload. The explicit
// length preserves zero bytes.
std::string payloadBytes(const HOLAPDataChunk& chunk, int64_t from, int64_t count) {
  return std::string(reinterpret_cast<const char*>(chunk.payload) + from, static_cast<size_t>(count));
}

// The tail of a system error report for errno 5, with the description Linux gives it.
const std::string kEio = " ERR_NO: 5 ERR_DESC: Input/output error\n";

// Base for tests that read real cube files. A test lays out a cube with the builder, opens it,
// then uses value() for a whole query or retrieve() for the chunk record alone. Call counts and
// armed faults are global state, which is why they are cleared on both sides of each test.
class DataAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { faultReset(); }
  void TearDown() override { faultReset(); }

  // Uses one file name for all cubes of a test, so tests with several cubes open them one after
  // another.
  OpenCube open(const CubeFileBuilder& cube) { return cube.open(dir.file("cube.holap")); }

  // Runs `call` with standard output captured into `output`.
  int captured(const std::function<int()>& call, std::string* output) {
    // GoogleTest allows one capture of standard output at a time, so `call` must not start
    // another.
    testing::internal::CaptureStdout();
    int status = call();
    // Pushes buffered stdio text out, so that it is in the capture before the capture is read
    // back.
    fflush(stdout);
    *output = testing::internal::GetCapturedStdout();
    return status;
  }

  // The 4-byte cell at `coordinates`; fails the test on a failed query or
  // on any output.
  int32_t value(OpenCube& cube, const std::vector<int32_t>& coordinates) {
    // An unlikely start value, so that a query which succeeds without writing the cell does not
    // pass for a stored 0.
    int32_t cell = -12345;
    std::string output;
    int status = captured([&] { return getHOLAPValue(cube.header(), coordinates.data(), &cell); }, &output);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_EQ(status, STATUS_OK) << output;
    EXPECT_EQ(output, "");
    return cell;
  }

  // Retrieval of `chunkNumber` from `startPage`, without output expected.
  HOLAPDataChunk retrieve(OpenCube& cube, int32_t startPage, uint32_t chunkNumber) {
    // Starts zeroed, so the pointers are null until retrieval sets them. The caller releases the
    // returned record with freeHOLAPDataChunk.
    HOLAPDataChunk chunk{};
    std::string output;
    int status = captured([&] { return getHOLAPDataChunk(cube.header(), startPage, chunkNumber, &chunk); }, &output);
    EXPECT_EQ(status, STATUS_OK) << output;
    EXPECT_EQ(output, "");
    return chunk;
  }

  // Counts since the last faultReset, so tests that loop over cases reset before each one. Opening
  // a cube adds nothing, as the tests that count right after open() rely on.
  long reads() const { return faultCallCount(FAULT_READ); }
  void checkCoveredPageSearches(OpenCube& cube);

  testing_support::TempDir dir;
};

/* ---- Cell addressing ---- */

TEST(DataAccessAddressingTest, CoordinatesAreCheckedAgainstEverySize) {
  MemoryCube cube;
  // Chunks of 4 x 3 cover 12 x 9 cells, more than the cube's 10 x 7. Coordinates such as (10, 0)
  // fall inside that padding and must still be refused.
  cube.shape({10, 7}, {4, 3}, 4);
  struct Case {
    std::vector<int32_t> coordinates;
    int expected;
  };
  const std::vector<Case> cases = {
      {{0, 0}, STATUS_OK}, {{9, 6}, STATUS_OK}, {{10, 0}, ERR_FAIL},        {{0, 7}, ERR_FAIL},
      {{-1, 0}, ERR_FAIL}, {{0, -1}, ERR_FAIL}, {{INT32_MIN, 0}, ERR_FAIL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isDimValueValid_HOLAP(&cube.header, c.coordinates.data()), c.expected)
        << c.coordinates[0] << "," << c.coordinates[1];
}

TEST(DataAccessAddressingTest, OneAndMaximalDimensionCounts) {
  MemoryCube one;
  one.shape({5}, {2}, 1);
  int32_t inRange = 4;
  EXPECT_EQ(isDimValueValid_HOLAP(&one.header, &inRange), STATUS_OK);

  MemoryCube wide;
  // Fills the header's arrays to their full length. Only the last coordinate is then made invalid,
  // which shows that the check reaches the last dimension.
  wide.shape(std::vector<int32_t>(MAX_DIMENSIONS, 2), std::vector<int32_t>(MAX_DIMENSIONS, 1), 1);
  std::vector<int32_t> coordinates(MAX_DIMENSIONS, 1);
  EXPECT_EQ(isDimValueValid_HOLAP(&wide.header, coordinates.data()), STATUS_OK);
  coordinates[MAX_DIMENSIONS - 1] = 2;
  EXPECT_EQ(isDimValueValid_HOLAP(&wide.header, coordinates.data()), ERR_FAIL);
}

TEST(DataAccessAddressingTest, ChunkNumbersAreRowMajorOverTheChunkGrid) {
  MemoryCube cube;
  // The grid is 3 x 3 chunks, since 10 / 4 and 7 / 3 both round up to 3. Cell (5, 6) lies in grid
  // row 5 / 4 = 1 and column 6 / 3 = 2, giving chunk 1 * 3 + 2 = 5.
  cube.shape({10, 7}, {4, 3}, 4);
  struct Case {
    std::vector<int32_t> coordinates;
    int32_t chunk;
  };
  const std::vector<Case> cases = {{{0, 0}, 0}, {{5, 6}, 5}, {{9, 6}, 8}, {{3, 2}, 0}, {{4, 0}, 3}, {{0, 3}, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(findChunkNumber(&cube.header, c.coordinates.data()), c.chunk)
        << c.coordinates[0] << "," << c.coordinates[1];

  // 8 / 4 gives exactly 2 chunks along the first dimension, 5 / 2 rounds up to 3.
  MemoryCube exact;
  exact.shape({8, 5, 3}, {4, 2, 3}, 1);
  std::vector<int32_t> last = {7, 4, 2};
  // Cell (7, 4, 2) has grid position (1, 2, 0) in a 2 x 3 x 1 grid; the last dimension has one
  // chunk and changes nothing.
  EXPECT_EQ(findChunkNumber(&exact.header, last.data()), 1 * 3 + 2);
}

// The result is the first page whose entry equals the greatest entry not above the chunk. In {2,
// 5, 5, 5, 8}, chunk 6 selects entry 5 and so page 1, the first of three. A chunk below every
// entry gives page 0.
TEST(DataAccessAddressingTest, PageSearchStopsAtTheFirstPageOfARun) {
  struct Case {
    std::vector<int32_t> index;
    uint32_t chunk;
    int32_t page;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 4, 9}, 0, 0},
      {{0, 0, 0, 4, 9}, 3, 0},
      {{0, 0, 0, 4, 9}, 4, 3},
      {{0, 0, 0, 4, 9}, 7, 3},
      {{0, 0, 0, 4, 9}, 9, 4},
      {{0, 0, 0, 4, 9}, 12, 4},
      {{2, 5, 5, 5, 8}, 1, 0},
      {{2, 5, 5, 5, 8}, 2, 0},
      {{2, 5, 5, 5, 8}, 5, 1},
      {{2, 5, 5, 5, 8}, 6, 1},
      {{2, 5, 5, 5, 8}, 8, 4},
      {{2, 5, 5, 5, 8}, 20, 4},
      {{7}, 0, 0},
      {{7}, 7, 0},
      {{7}, 900, 0},
      {{3, 3, 3, 3}, 3, 0},
      {{3, 3, 3, 3}, 1, 0},
      {{3, 3, 3, 3}, 9, 0},
      // Entries are compared as unsigned: -2 is the greatest of these.
      {{5, -2}, 0xFFFFFFFFu, 1},
      {{5, -2}, 6, 0},
  };
  for (const Case& c : cases) {
    MemoryCube cube(c.index);
    EXPECT_EQ(findPageNumber(&cube.header, c.chunk), c.page) << "chunk " << c.chunk;
  }
}

TEST(DataAccessAddressingTest, NoDataPagesGivesPageZeroWithoutProbing) {
  MemoryCube cube;  // pageIndex is null: a probe would crash
  EXPECT_EQ(findPageNumber(&cube.header, 0), 0);
  EXPECT_EQ(findPageNumber(&cube.header, 77), 0);
}

/* ---- Page reads ---- */

TEST_F(DataAccessTest, PageReadReadsTheDataPageAndBoundsThePageNumber) {
  CubeFileBuilder builder;
  // Marks each data page with its own base, the page's first word, so the page actually read can
  // be told from the buffer.
  for (int32_t k = 0; k < 3; k++) builder.page(k).setBase(100 + k);
  // Data page k starts at file offset (k + 1) * HOLAP_PAGE_SIZE, after the header page. This
  // length keeps data pages 0 and 1 whole and 100 bytes of page 2.
  builder.setFileLength(3 * HOLAP_PAGE_SIZE + 100);  // the last data page is cut short
  OpenCube cube = open(builder);

  unsigned char page[HOLAP_PAGE_SIZE];
  ASSERT_EQ(getHOLAPDataPage(cube.header(), 1, page), STATUS_OK);
  EXPECT_EQ(decodeFixed32(page), 101u);

  // A fill that the file does not contain there, to tell bytes that were read from bytes left
  // alone.
  memset(page, 0xAA, sizeof page);
  ASSERT_EQ(getHOLAPDataPage(cube.header(), 7, page), STATUS_OK);  // the last data page instead
  EXPECT_EQ(decodeFixed32(page), 102u);
  EXPECT_EQ(page[99], 0);
  EXPECT_EQ(page[100], 0xAA);  // a short read leaves the rest as it was
  EXPECT_EQ(page[HOLAP_PAGE_SIZE - 1], 0xAA);
}

TEST_F(DataAccessTest, PageReadReportsAFailedSeekOrRead) {
  OpenCube cube = open(CubeFileBuilder().setNumDataPages(1));
  unsigned char page[HOLAP_PAGE_SIZE];
  std::string output;

  // Makes the first lseek fail with EIO. At this level seek and read failures have separate
  // statuses; getHOLAPDataChunk later turns both into ERR_FAIL.
  faultArm(FAULT_LSEEK, 1, EIO);
  EXPECT_EQ(captured([&] { return getHOLAPDataPage(cube.header(), 0, page); }, &output), ERR_SEEK);
  EXPECT_EQ(output, "DB_SYS_ERR: getHOLAPDataPage: call to lseek failed" + kEio);

  faultArm(FAULT_READ, 1, EIO);
  EXPECT_EQ(captured([&] { return getHOLAPDataPage(cube.header(), 0, page); }, &output), ERR_READ);
  EXPECT_EQ(output, "DB_SYS_ERR: getHOLAPDataPage: call to read failed" + kEio);
}

/* ---- Chunk search ---- */

// Pages 0 to 2 with the chunks 1, 3 | 6, 8 | 11: sparse chunks of one cell
// whose value is 10 times the chunk number.
CubeFileBuilder threePageCube() {
  CubeFileBuilder cube;
  // An extent of 1 makes the coordinate equal to the chunk number. A chunk of one cell needs no
  // key bytes, so its sparse payload is just the 4-byte cell.
  cube.setHeader({40}, {1}, 4);
  auto entry = [&](uint32_t chunk) { cube.appendEntry(chunk, CHUNK_SPARSE, cell32(10 * chunk)); };
  entry(1);
  entry(3);
  // Moves the writing position to the start of data page 1, leaving the rest of page 0 without
  // entries.
  cube.setCursor(1, 0);
  entry(6);
  entry(8);
  cube.setCursor(2, 0);
  entry(11);
  return cube;
}

// Entries are in ascending chunk order, so an absent chunk is ruled out by the first greater
// entry. For chunk 7 the search starts on page 1, passes 6, meets 8 and stops after one read.
TEST_F(DataAccessTest, SearchFindsOrRulesOutChunksReadingOnlyWhatItMust) {
  OpenCube cube = open(threePageCube());
  struct Case {
    int32_t coordinate;
    int32_t expected;
    long pageReads;
  };
  const std::vector<Case> cases = {
      {1, 10, 1},                                                   // first entry of the start page
      {3, 30, 1},                                                   // after passing one
      {2, 0, 1},                                                    // between two entries of one page
      {0, 0, 1},                                                    // below the first stored chunk: back past page 0
      {6, 60, 1}, {8, 80, 1}, {7, 0, 1}, {11, 110, 1}, {12, 0, 1},  // above everything: forward past the last page
      {39, 0, 1},
  };
  for (const Case& c : cases) {
    // Restarts the count, so the expected reads are those of this case alone.
    faultReset();
    EXPECT_EQ(value(cube, {c.coordinate}), c.expected) << c.coordinate;
    EXPECT_EQ(reads(), c.pageReads) << c.coordinate;
  }
}

// Start pages are passed in directly here instead of being derived from the page index. Page 1
// begins with chunk 6, so a search for 3 or 4 has to step back to page 0. There 3 is found, while
// 4 lies beyond the last entry and needs page 1 again to be ruled out.
TEST_F(DataAccessTest, SearchMovesBackAPageWhenTheStartPageBeginsAbove) {
  OpenCube cube = open(threePageCube());
  struct Case {
    int32_t startPage;
    uint32_t chunk;
    int32_t size;
    long pageReads;
  };
  const std::vector<Case> cases = {
      {1, 3, 4, 2},   // found on the page before
      {1, 4, 0, 3},   // page before passed, back at the start page: not stored
      {2, 1, 4, 3},   // two pages back
      {2, 0, 0, 3},   // back past page 0
      {5, 11, 4, 1},  // a start page past the end is taken as the last one
  };
  for (const Case& c : cases) {
    faultReset();
    HOLAPDataChunk chunk = retrieve(cube, c.startPage, c.chunk);
    EXPECT_EQ(chunk.size, c.size) << c.chunk;
    // The requested number is recorded even when the chunk is not stored.
    EXPECT_EQ(chunk.chunkNum, c.chunk);
    EXPECT_EQ(reads(), c.pageReads) << c.chunk;
    freeHOLAPDataChunk(cube.header(), &chunk);
  }
}

TEST_F(DataAccessTest, ALastPageWithoutEntriesEndsTheSearchAsNotStored) {
  CubeFileBuilder builder = threePageCube();
  // Adds a data page 3 that holds no entry. Nothing on it is greater than chunk 20, so only
  // running out of pages ends the search.
  builder.setNumDataPages(4);
  OpenCube cube = open(builder);
  EXPECT_EQ(value(cube, {20}), 0);
  EXPECT_EQ(reads(), 2);  // page 2, then the empty page 3
}

// Readable first-entry offsets run from 8, just after the page header, to 4087, the last place
// where a 9-byte entry header still fits in the page. The values tried lie on both sides of that
// range, next to its limits and far from them.
TEST_F(DataAccessTest, PagesWithoutAReadableFirstEntryAreSkippedForward) {
  // Page 0 holds, at every position a misread offset could give, an entry of
  // chunk 5 with the value 1; the real entry of chunk 5 is on page 1.
  for (int32_t firstEntry : {0, 1, 7, 4088, 4095, 4096, 5000, -1, -8, INT32_MIN}) {
    CubeFileBuilder builder;
    builder.setHeader({10}, {1}, 4);
    builder.page(0).setBase(0).setFirstEntry(firstEntry);
    // Chunk 5 on page 0 is a decoy with value 1, and a second decoy stands at the last entry
    // position. Following an invalid offset could land on one of them.
    builder.putEntryAt(0, 0, 4, 5, CHUNK_SPARSE, cell32(1));
    builder.putEntryAt(0, 4079, 0, 5, CHUNK_SPARSE, "");
    // The real entry has base 5 and relative number 0, so it also resolves to chunk 5. Its value
    // 55 shows which entry was taken.
    builder.page(1).setBase(5).setFirstEntry(8);
    builder.putEntryAt(1, 0, 4, 0, CHUNK_SPARSE, cell32(55));
    builder.setIndex({0, 5});
    OpenCube cube = open(builder);
    faultReset();
    HOLAPDataChunk chunk = retrieve(cube, 0, 5);
    ASSERT_EQ(chunk.size, 4) << firstEntry;
    EXPECT_EQ(payloadBytes(chunk, 0, 4), cell32(55)) << firstEntry;
    EXPECT_EQ(reads(), 2) << firstEntry;
    freeHOLAPDataChunk(cube.header(), &chunk);
  }
}

TEST_F(DataAccessTest, ChunkNumbersAddModuloTwoToTheThirtyTwoAndCompareUnsigned) {
  CubeFileBuilder builder;
  // Base 0xFFFFFFF0 plus relative number 0x15 is 0x100000005, which keeps its low 32 bits and
  // gives chunk 5.
  builder.page(0).setBase(0xFFFFFFF0u);
  builder.appendEntry(5, CHUNK_SPARSE, cell32(50));  // relChunkNum 0x15
  builder.setCursor(1, 0);
  builder.page(1).setBase(0x7FFFFFFFu);
  builder.appendEntry(0x7FFFFFFFu, CHUNK_SPARSE, cell32(1));
  // As a signed number 0x80000000 would be negative and sort before 0x7FFFFFFF, and the search
  // would give up at the first entry instead of passing it.
  builder.appendEntry(0x80000000u, CHUNK_SPARSE, cell32(2));
  OpenCube cube = open(builder);

  HOLAPDataChunk low = retrieve(cube, 0, 5);
  EXPECT_EQ(low.size, 4);
  freeHOLAPDataChunk(cube.header(), &low);

  HOLAPDataChunk high = retrieve(cube, 1, 0x80000000u);
  ASSERT_EQ(high.size, 4);
  EXPECT_EQ(payloadBytes(high, 0, 4), cell32(2));
  freeHOLAPDataChunk(cube.header(), &high);
}

// Chunk 1's payload covers page 1 whole, so no entry begins there; chunk 5
// begins on page 2. Moving back from page 2 must go on to page 0.
CubeFileBuilder coveredPageCube(int32_t coveredPages) {
  CubeFileBuilder cube;
  // Eight chunks of a single one-byte cell. The payload sizes below do not match that shape, which
  // does not matter here because these tests retrieve chunks and never extract a cell.
  cube.setHeader({1, 8}, {1, 1}, 1);
  // After the 9-byte entry header, page 0 takes 4079 bytes and each covered page 4088. With one
  // covered page, 8176 - 4079 - 4088 leaves 9 bytes for page 2, where chunk 5's entry follows.
  std::string payload(static_cast<size_t>(HOLAP_DATA_AREA_SIZE) * (coveredPages + 1), 'p');
  // The first byte identifies the chunk: 'A' for chunk 1 and 'B' for chunk 5.
  payload[0] = 'A';
  cube.appendEntry(1, CHUNK_SPARSE, payload);
  cube.appendEntry(5, CHUNK_SPARSE, "B");
  return cube;
}

TEST_F(DataAccessTest, MovingBackOntoACoveredPageGoesOnBackwards) {
  // The covered page says that no entry begins on it, or gives no readable
  // entry position.
  for (int32_t coveredFirstEntry : {0, 4090, 3, -1}) {
    SCOPED_TRACE(coveredFirstEntry);
    CubeFileBuilder builder = coveredPageCube(1);
    builder.page(1).setFirstEntry(coveredFirstEntry);
    OpenCube cube = open(builder);
    ASSERT_EQ(cube.header()->numDataPages, 3);
    checkCoveredPageSearches(cube);
  }
}

// Runs on the three-page cube with page 1 covered, and checks both the result and the exact number
// of page reads. A search that bounced between pages 1 and 2 would show up in the counts.
void DataAccessTest::checkCoveredPageSearches(OpenCube& cube) {
  struct Case {
    int32_t startPage;
    uint32_t chunk;
    int32_t size;
    long pageReads;
  };
  // 8176 bytes spread over all three pages, so copying the payload costs two reads beyond the page
  // where the entry was found.
  const int32_t chunk1Size = 2 * HOLAP_DATA_AREA_SIZE;
  const std::vector<Case> cases = {
      {2, 1, chunk1Size, 3 + 2},  // pages 2, 1, 0, then the payload's two further pages
      {2, 3, 0, 5},               // 2, 1, 0 (passes chunk 1), 1, 2: not stored
      {2, 0, 0, 3},               // 2, 1, 0, then past page 0
      {1, 1, chunk1Size, 3 + 2},  // 1 (no entry), 2, straight back to 0
      {1, 0, 0, 3},
      {1, 5, 1, 2},
      {2, 9, 0, 1},
  };
  for (const Case& c : cases) {
    faultReset();
    HOLAPDataChunk chunk = retrieve(cube, c.startPage, c.chunk);
    ASSERT_EQ(chunk.size, c.size) << c.startPage << "/" << c.chunk;
    EXPECT_EQ(reads(), c.pageReads) << c.startPage << "/" << c.chunk;
    // Upper bound of 8: each of the three pages read at most twice by the search, plus two payload
    // reads.
    EXPECT_LE(reads(), 2 * 3 + 2);
    if (c.size) {
      ASSERT_NE(chunk.payload, nullptr);
      EXPECT_EQ(chunk.payload[0], c.chunk == 1 ? 'A' : 'B');
    }
    freeHOLAPDataChunk(cube.header(), &chunk);
  }
}

TEST_F(DataAccessTest, SearchOverLongRunsOfCoveredPagesEnds) {
  // The long covered run is entered from every start page, with chunks below, between, above and
  // equal to the stored ones.
  OpenCube cube = open(coveredPageCube(6));  // pages 1 to 6 covered, chunk 5 on page 7
  const int32_t pages = cube.header()->numDataPages;
  ASSERT_EQ(pages, 8);
  for (int32_t start = 0; start < pages; start++) {
    for (uint32_t chunkNumber : {0u, 1u, 3u, 5u, 6u}) {
      faultReset();
      HOLAPDataChunk chunk = retrieve(cube, start, chunkNumber);
      EXPECT_EQ(chunk.size != 0, chunkNumber == 1 || chunkNumber == 5) << start << "/" << chunkNumber;
      // Chunk 1's payload reaches from page 0 to page 7, so copying it reads 7 further pages.
      // These are subtracted to bound the search alone.
      long payloadReads = chunkNumber == 1 ? pages - 1 : 0;
      // Allows each page twice, once on the way back and once on the way forward. A search that
      // went round in circles would exceed this or never return.
      EXPECT_LE(reads() - payloadReads, 2 * pages) << start << "/" << chunkNumber;
      freeHOLAPDataChunk(cube.header(), &chunk);
    }
  }
}

TEST_F(DataAccessTest, APositionInTheLastEightBytesEndsThePageScan) {
  // Chunk 1's payload ends at data-area position 4080; the 8 bytes left there
  // look like the start of an entry of chunk 2, which must not be read.
  CubeFileBuilder builder;
  builder.setHeader({10}, {1}, 4);
  // The payload is 4071 bytes long, and with the 9-byte entry header it ends at 4080. An entry
  // header needs one byte more than the 8 that are left.
  builder.appendEntry(1, CHUNK_DENSE, std::string(4080 - CHUNK_ENTRY_HEADER_SIZE, 'x'));
  std::string bait(8, '\0');
  // The bait takes the form of a payload size of 4 and a relative number of 1, which together with
  // page base 1 would name chunk 2.
  encodeFixed32(reinterpret_cast<unsigned char*>(&bait[0]), 4);
  encodeFixed32(reinterpret_cast<unsigned char*>(&bait[4]), 1);
  builder.page(0).putData(4080, bait);
  builder.setCursor(1, 0);
  builder.appendEntry(2, CHUNK_SPARSE, cell32(22));
  builder.setIndex({1, 1});  // the search for chunk 2 starts on page 0
  OpenCube cube = open(builder);
  EXPECT_EQ(value(cube, {2}), 22);
  // Page 0 is left and page 1 is read. Taking the bait would find chunk 2 on page 0 and give
  // another value.
  EXPECT_EQ(reads(), 2);
}

/* ---- Payload copy ---- */

TEST_F(DataAccessTest, AnEntryHeaderAtTheLastPositionContinuesOnTheNextPage) {
  CubeFileBuilder builder;
  builder.setHeader({3}, {3}, 4);
  builder.page(0).setBase(0).setFirstEntry(4079 + HOLAP_PAGE_HEADER_SIZE);
  builder.putEntryAt(0, 4079, 12, 0, CHUNK_DENSE, denseCells({7, 8, 9}));
  // Values that would mislead a search. The copy takes only the data area of a page it continues
  // onto and must not act on its header words.
  builder.page(1).setBase(0xDEAD).setFirstEntry(0);
  OpenCube cube = open(builder);
  HOLAPDataChunk chunk = retrieve(cube, 0, 0);
  EXPECT_EQ(chunk.size, 12);
  EXPECT_EQ(payloadBytes(chunk, 0, 12), denseCells({7, 8, 9}));
  EXPECT_EQ(reads(), 2);
  freeHOLAPDataChunk(cube.header(), &chunk);
  EXPECT_EQ(value(cube, {2}), 9);
}

TEST_F(DataAccessTest, APayloadEndingAtTheDataAreaEndReadsNoFurtherPage) {
  CubeFileBuilder builder;
  builder.setHeader({1019}, {1019}, 4);  // 9 + 4076 bytes: 3 bytes short of the end
  // Starting at position 3 closes the gap: 3 + 9 + 4076 = 4088, so the payload ends exactly with
  // the page.
  builder.setCursor(0, 3);
  builder.page(0).setFirstEntry(3 + HOLAP_PAGE_HEADER_SIZE);
  std::vector<int32_t> cells(1019);
  for (int32_t i = 0; i < 1019; i++) cells[i] = 1000 + i;
  builder.appendEntry(0, CHUNK_DENSE, denseCells(cells));
  ASSERT_EQ(builder.cursor().position, HOLAP_DATA_AREA_SIZE);
  // A second page is made available so that a needless read would succeed and be visible in the
  // count, not as an error.
  builder.setNumDataPages(2);
  OpenCube cube = open(builder);
  EXPECT_EQ(value(cube, {1018}), 2018);
  EXPECT_EQ(reads(), 1);
}

TEST_F(DataAccessTest, APayloadSpanningSeveralPagesTakesTheirWholeDataAreas) {
  CubeFileBuilder builder;
  const int32_t cellCount = 3000;  // 12000 bytes: pages 0 to 2
  builder.setHeader({cellCount}, {cellCount}, 4);
  std::vector<int32_t> cells(cellCount);
  for (int32_t i = 0; i < cellCount; i++) cells[i] = i * 3;
  builder.appendEntry(0, CHUNK_DENSE, denseCells(cells));
  builder.page(1).setBase(77).setFirstEntry(12);  // header words of a covered page are not looked at
  OpenCube cube = open(builder);
  ASSERT_EQ(cube.header()->numDataPages, 3);
  // The chosen cells lie around the page seams. Page 0 holds payload bytes 0 to 4078, so cell 1019
  // at bytes 4076 to 4079 has its last byte on page 1. Cell 2041 crosses from page 1 to page 2 in
  // the same way.
  for (int32_t i : {0, 1019, 1020, 1021, 2040, 2041, 2999}) {
    faultReset();
    EXPECT_EQ(value(cube, {i}), i * 3) << i;
    // A query copies the complete payload before extracting, so even cell 0 costs all three page
    // reads.
    EXPECT_EQ(reads(), 3);
  }
}

TEST_F(DataAccessTest, APayloadFillingTheLastDataPageIsAccepted) {
  // Gives 8167 bytes: 4079 on page 0 and 4088 on page 1, which is the last data page.
  const int32_t bytes = 2 * HOLAP_DATA_AREA_SIZE - CHUNK_ENTRY_HEADER_SIZE;  // one byte more runs past
  CubeFileBuilder builder;
  builder.setHeader({bytes}, {bytes}, 1);
  std::string payload(static_cast<size_t>(bytes), 'm');
  // A distinct last byte, so the query proves that the copy reached the very end.
  payload.back() = 'z';
  builder.appendEntry(0, CHUNK_DENSE, payload);
  OpenCube cube = open(builder);
  ASSERT_EQ(cube.header()->numDataPages, 2);
  int32_t last = bytes - 1;
  char cell = '?';
  ASSERT_EQ(getHOLAPValue(cube.header(), &last, &cell), STATUS_OK);
  EXPECT_EQ(cell, 'z');
}

TEST_F(DataAccessTest, APagePastTheEndOfTheFileLeavesTheBufferAsItWas) {
  // The payload continues onto data page 1, which the file does not hold:
  // the read of it returns nothing, and the one page buffer of the search
  // still holds data page 0, whose data area the copy takes again.
  CubeFileBuilder builder;
  builder.setHeader({2000}, {2000}, 4);
  std::vector<int32_t> cells(2000, 0x01010101);
  builder.appendEntry(0, CHUNK_DENSE, denseCells(cells));
  // Keeps the header page and data page 0 only. Of the 8000 payload bytes, the first 4079 are in
  // the file and the remaining 3921 are not.
  builder.setFileLength(2 * HOLAP_PAGE_SIZE);
  OpenCube cube = open(builder);
  ASSERT_EQ(cube.header()->numDataPages, 2);
  EXPECT_EQ(value(cube, {1018}), 0x01010101);
  // Its last byte is data-area byte 0 of the buffer: the low byte of payloadSize 8000.
  EXPECT_EQ(value(cube, {1019}), static_cast<int32_t>(0x40010101));
  // This cell's bytes come from positions 3917 to 3920 of the buffered page 0, which hold payload
  // bytes of value 1.
  EXPECT_EQ(value(cube, {1999}), 0x01010101);
}

/* ---- Decoding and extraction ---- */

TEST_F(DataAccessTest, MixedChunkDecodesItsBitmapIntoMapsAndSections) {
  CubeFileBuilder builder;
  builder.setHeader({4, 3}, {4, 3}, 4);
  std::string payload =
      mixedPayload({4, 3}, {{0, 2}, {1}}, denseCells({500, 521}), sparseEntries(1, {{4, cell32(411)}}));
  // One bit per dimension value, lowest bit first, with the dimensions one after another. Values 0
  // and 2 of the first dimension set bits 0 and 2, and value 1 of the second sets bit 4 + 1, so
  // 0x05 + 0x20 = 0x25.
  ASSERT_EQ(payload[0], 0x25);
  builder.appendEntry(0, CHUNK_MIXED, payload);
  OpenCube cube = open(builder);

  HOLAPDataChunk chunk = retrieve(cube, 0, 0);
  // One bitmap byte, two core cells of 4 bytes and one sparse entry of 5 bytes.
  ASSERT_EQ(chunk.size, 14);
  EXPECT_EQ(chunk.encoding, CHUNK_MIXED);
  ASSERT_NE(chunk.valueMaps, nullptr);
  ASSERT_NE(chunk.valueCounts, nullptr);
  // A map gives each local value its position among the present ones, and 0xFF marks an absent
  // value. Value 2 is the second present value here and so has position 1.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(chunk.valueMaps[0]), 4), std::string("\x00\xFF\x01\xFF", 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(chunk.valueMaps[1]), 3), std::string("\xFF\x00\xFF", 3));
  EXPECT_EQ(chunk.valueCounts[0], 2);
  EXPECT_EQ(chunk.valueCounts[1], 1);
  EXPECT_EQ(chunk.denseBase, chunk.payload + 1);
  EXPECT_EQ(chunk.sparseBase, chunk.payload + 9);
  // 4 cell bytes plus one key byte, which is enough to number the 12 cells of the chunk.
  EXPECT_EQ(chunk.entrySize, 5);
  // Cell (2, 1) has core positions 1 and 0, so its index is 1 * 1 + 0 = 1 and it starts at payload
  // byte 1 + 4.
  EXPECT_EQ(payloadBytes(chunk, 5, 4), cell32(521));
  freeHOLAPDataChunk(cube.header(), &chunk);
  // Release resets the pointers, which lets the second call below find nothing left to free.
  EXPECT_EQ(chunk.denseBase, nullptr);
  EXPECT_EQ(chunk.sparseBase, nullptr);
  EXPECT_EQ(freeHOLAPDataChunk(cube.header(), &chunk), STATUS_OK);  // a second release is harmless

  EXPECT_EQ(value(cube, {2, 1}), 521);
  EXPECT_EQ(value(cube, {0, 1}), 500);
  // Value 1 is absent in the first dimension, so the cell is looked up among the sparse entries
  // under key 1 * 3 + 1 = 4.
  EXPECT_EQ(value(cube, {1, 1}), 411);
  EXPECT_EQ(value(cube, {1, 2}), 0);
}

TEST_F(DataAccessTest, MixedChunkLooksCellsUpInTheCoreOrAmongTheSparseEntries) {
  CubeFileBuilder builder;
  builder.setHeader({8, 3}, {4, 3}, 4);
  builder.appendEntry(0, CHUNK_SPARSE, "");  // chunk 0 stored empty
  // Chunk 1 covers x from 4 to 7, so its present local values 1 and 3 mean x = 5 and x = 7. The
  // core is row-major over present values: (5, 0), (5, 2), (7, 0), (7, 2).
  builder.appendEntry(1, CHUNK_MIXED,
                      mixedPayload({4, 3}, {{1, 3}, {0, 2}}, denseCells({100, 101, 102, 103}),
                                   sparseEntries(1, {{2, cell32(200)}, {10, cell32(210)}})));
  OpenCube cube = open(builder);
  struct Case {
    int32_t x, y, expected;
  };
  // A cell belongs to the core only if every coordinate is present. At (7, 1) the x is present but
  // the y is not, so the sparse key 3 * 3 + 1 = 10 is used. Sparse keys count over the full chunk
  // extents, not over the absent values.
  const std::vector<Case> cases = {
      {5, 0, 100}, {7, 2, 103}, {5, 2, 101}, {7, 0, 102},  // dense core
      {7, 1, 210}, {4, 2, 200},                            // sparse keys 10 and 2
      {4, 0, 0},   {5, 1, 0},   {6, 2, 0},                 // absent keys 0, 4 and 8
      {1, 0, 0},   {3, 2, 0},                              // the empty chunk
  };
  for (const Case& c : cases) EXPECT_EQ(value(cube, {c.x, c.y}), c.expected) << c.x << "," << c.y;
}

TEST_F(DataAccessTest, MixedChunkWithAnEmptyDimensionHasNoCore) {
  CubeFileBuilder builder;
  builder.setHeader({4, 3}, {4, 3}, 4);
  // A core of 4 * 0 cells takes no bytes, so the sparse entries begin right after the one-byte
  // bitmap. All cells, including those with a present x, are then found by key: (2, 1) has key 7.
  builder.appendEntry(0, CHUNK_MIXED,
                      mixedPayload({4, 3}, {{0, 1, 2, 3}, {}}, "", sparseEntries(1, {{7, cell32(70)}})));
  OpenCube cube = open(builder);
  HOLAPDataChunk chunk = retrieve(cube, 0, 0);
  EXPECT_EQ(chunk.valueCounts[1], 0);
  EXPECT_EQ(chunk.sparseBase, chunk.denseBase);
  EXPECT_EQ(chunk.denseBase, chunk.payload + 1);
  freeHOLAPDataChunk(cube.header(), &chunk);
  EXPECT_EQ(value(cube, {2, 1}), 70);
  EXPECT_EQ(value(cube, {2, 0}), 0);
}

TEST_F(DataAccessTest, MixedChunkWithExactly128PresentValuesIsAccepted) {
  CubeFileBuilder builder;
  builder.setHeader({200}, {200}, 1);
  std::vector<int32_t> present;
  std::string core;
  // Positions run from 0 to 127, the most that is accepted; 129 present values are refused as
  // corrupt. The shift by 50 keeps the cell's coordinate different from its position, so mixing
  // them up would show.
  for (int32_t v = 0; v < 128; v++) {
    present.push_back(v + 50);
    core += static_cast<char>(v);
  }
  builder.appendEntry(0, CHUNK_MIXED, mixedPayload({200}, {present}, core, ""));
  OpenCube cube = open(builder);
  for (int32_t x : {50, 100, 177}) {
    // 0xEE is 238, which is none of the expected 0, 50 and 127.
    unsigned char cell = 0xEE;
    ASSERT_EQ(getHOLAPValue(cube.header(), &x, &cell), STATUS_OK);
    EXPECT_EQ(cell, x - 50);
  }
}

TEST_F(DataAccessTest, SparseSearchFindsStoredKeysOnly) {
  CubeFileBuilder builder;
  builder.setHeader({12}, {12}, 4);
  // Three entries of 5 bytes and 3 spare bytes that form no entry. The keys queried fall before,
  // between, on and after the stored ones.
  builder.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{2, cell32(20)}, {5, cell32(50)}, {10, cell32(100)}}) + "xyz");
  OpenCube cube = open(builder);
  for (int32_t key : {0, 1, 2, 3, 5, 7, 10, 11}) {
    int32_t expected = key == 2 ? 20 : key == 5 ? 50 : key == 10 ? 100 : 0;
    EXPECT_EQ(value(cube, {key}), expected) << key;
  }
}

TEST_F(DataAccessTest, SparseChunksTooShortForAnEntryOrEmptyReadAsZeros) {
  CubeFileBuilder builder;
  builder.setHeader({4, 12}, {1, 12}, 4);
  // An entry is the key followed by the cell. The key byte here is 3, the very one queried below,
  // so a search that accepted an incomplete entry would match it.
  builder.appendEntry(0, CHUNK_SPARSE, std::string("\x03\x01\x02\x03", 4));  // 4 of 5 bytes
  builder.appendEntry(1, CHUNK_SPARSE, "");
  builder.appendEntry(2, CHUNK_DENSE, "");
  builder.appendEntry(3, CHUNK_SPARSE, sparseEntries(1, {{3, cell32(33)}}));
  OpenCube cube = open(builder);
  for (int32_t chunk = 0; chunk < 3; chunk++) EXPECT_EQ(value(cube, {chunk, 3}), 0) << chunk;
  EXPECT_EQ(value(cube, {3, 3}), 33);

  HOLAPDataChunk empty = retrieve(cube, 0, 2);
  EXPECT_EQ(empty.size, 0);
  // An empty chunk keeps its stored encoding, unlike a chunk that is not stored, which is reported
  // as sparse.
  EXPECT_EQ(empty.encoding, CHUNK_DENSE);
  freeHOLAPDataChunk(cube.header(), &empty);
}

TEST_F(DataAccessTest, KeysOfZeroToThreeBytesAreLittleEndian) {
  struct Case {
    int32_t extent;
    int keyWidth;
    uint32_t key;
  };
  // The key width is the number of bytes needed to number all cells of the chunk: 0 bytes for one
  // cell, 1 for 12, 2 for 300 and 3 for 70000.
  const std::vector<Case> cases = {{1, 0, 0}, {12, 1, 11}, {300, 2, 0x0102}, {70000, 3, 0x010203}};
  for (const Case& c : cases) {
    CubeFileBuilder builder;
    builder.setHeader({c.extent}, {c.extent}, 2);
    ASSERT_EQ(builder.keyWidth(), c.keyWidth);
    std::vector<std::pair<uint32_t, std::string>> entries;
    // The neighbour differs from the wanted key by one, so ignoring the lowest byte or reading the
    // key in the wrong byte order can find "ab" or nothing.
    if (c.key > 0) entries.push_back({c.key - 1, std::string("ab")});
    entries.push_back({c.key, std::string("KY")});
    builder.appendEntry(0, CHUNK_SPARSE, sparseEntries(c.keyWidth, entries));
    OpenCube cube = open(builder);
    if (c.keyWidth == 3) {  // b0, b1, b2 in entry order read as b0 + b1 * 2^8 + b2 * 2^16
      HOLAPDataChunk chunk = retrieve(cube, 0, 0);
      EXPECT_EQ(payloadBytes(chunk, 5, 3), std::string("\x03\x02\x01", 3));
      freeHOLAPDataChunk(cube.header(), &chunk);
    }
    int32_t coordinate = static_cast<int32_t>(c.key);
    char cell[2] = {'?', '?'};
    ASSERT_EQ(getHOLAPValue(cube.header(), &coordinate, cell), STATUS_OK);
    EXPECT_EQ(std::string(cell, 2), "KY") << c.extent;
  }
}

TEST_F(DataAccessTest, DenseEdgeChunkIsAddressedOverTheFullExtents) {
  // An edge chunk reaches beyond the cube but keeps offsets over its full 4 x 3 extents. Chunk 5
  // starts at (4, 6), so cell (5, 6) has offset 1 * 3 + 0 = 3 although y = 7 and y = 8 do not
  // exist.
  CubeFileBuilder builder;
  builder.setHeader({10, 7}, {4, 3}, 4);
  std::vector<int32_t> cells(12);
  for (int32_t i = 0; i < 12; i++) cells[i] = 800 + i;
  builder.appendEntry(5, CHUNK_DENSE, denseCells({1, 2, 3, 4}));  // offsets 0 to 3: reaches (4, 6) and (5, 6)
  builder.appendEntry(8, CHUNK_DENSE, denseCells(cells));
  OpenCube cube = open(builder);
  // Chunk 8 starts at (8, 6), which gives (9, 6) offset 3 and so 803.
  EXPECT_EQ(value(cube, {9, 6}), 803);
  EXPECT_EQ(value(cube, {8, 6}), 800);
  EXPECT_EQ(value(cube, {5, 6}), 4);
  EXPECT_EQ(value(cube, {4, 6}), 1);
  EXPECT_EQ(value(cube, {0, 0}), 0);  // chunk 0 is not stored
}

TEST_F(DataAccessTest, EntrySizeIsTheCellSizePlusTheKeyWidth) {
  struct Case {
    std::vector<int32_t> extents;
    int32_t entrySize;
  };
  // The pairs sit on either side of each byte boundary: 256 cells use keys 0 to 255 and need one
  // byte, 257 need two. The count is the product of the extents, so 4096 x 4096 = 2^24 cells need
  // three.
  const std::vector<Case> cases = {
      {{1}, 4},     {{256}, 5},        {{257}, 6},      {{256, 256}, 6},
      {{65537}, 7}, {{4096, 4096}, 7}, {{16777217}, 8}, {{2, 3, 2}, 5},
  };
  for (const Case& c : cases) {
    MemoryCube cube;  // no data pages: a not-stored record without any read
    cube.shape(c.extents, c.extents, 4);
    HOLAPDataChunk chunk{};
    ASSERT_EQ(getHOLAPDataChunk(&cube.header, 0, 0, &chunk), STATUS_OK);
    EXPECT_EQ(chunk.entrySize, c.entrySize);
    double cells = 1;
    for (int32_t extent : c.extents) cells *= extent;
    // The same width from a logarithm: bits per key divided by 8, added to the cell size and
    // rounded up. For 257 cells, about 8.006 bits give 5.0007 and so 6.
    EXPECT_EQ(chunk.entrySize, static_cast<int32_t>(ceil(log(cells) / log(2) / 8.0 + 4)));
    EXPECT_EQ(chunk.size, 0);
    // This is what a chunk that is not stored looks like: sparse, with size 0 and null pointers.
    // The entry size is filled in all the same.
    EXPECT_EQ(chunk.encoding, CHUNK_SPARSE);
    EXPECT_EQ(chunk.payload, nullptr);
    EXPECT_EQ(chunk.sparseBase, nullptr);
    EXPECT_EQ(freeHOLAPDataChunk(&cube.header, &chunk), STATUS_OK);
    EXPECT_EQ(chunk.denseBase, nullptr);
  }
  EXPECT_EQ(faultCallCount(FAULT_READ), 0);
}

TEST_F(DataAccessTest, ACubeWithoutDataPagesAnswersZerosWithoutReading) {
  OpenCube cube = open(CubeFileBuilder().setHeader({10, 7}, {4, 3}, 4));
  ASSERT_EQ(cube.header()->numDataPages, 0);
  EXPECT_EQ(value(cube, {9, 6}), 0);
  EXPECT_EQ(faultCallCount(FAULT_READ), 0);
  // Not even a seek takes place, as the query is settled by the page count of 0.
  EXPECT_EQ(faultCallCount(FAULT_LSEEK), 0);
}

TEST_F(DataAccessTest, OutOfRangeCoordinatesReadNothingAndKeepTheCell) {
  OpenCube cube = open(threePageCube());
  // The first coordinate past the end, the one before the start, and the int32 minimum.
  for (int32_t coordinate : {40, -1, INT32_MIN}) {
    int32_t cell = 4242;
    std::string output;
    faultReset();
    EXPECT_EQ(captured([&] { return getHOLAPValue(cube.header(), &coordinate, &cell); }, &output), ERR_DIM_RANGE);
    EXPECT_EQ(output, "DB_USR_ERR: getCellFromDataChunk: input dimension values are not valid!\n");
    EXPECT_EQ(cell, 4242);
    // Coordinates are checked before any chunk is looked for, so a refused query costs no read and
    // no allocation.
    EXPECT_EQ(faultCallCount(FAULT_READ), 0);
    EXPECT_EQ(faultCallCount(FAULT_CALLOC), 0);
  }
}

/* ---- Failures ---- */

// One query that must fail: its status, its output, and the cell untouched.
struct FailedQuery {
  int status;
  std::string output;
  bool cellKept;
};

// Adds a query that is expected to fail. The message, the status and the caller's cell are
// collected together, so a test can check that an error leaves no half-written result.
class DataAccessFailureTest : public DataAccessTest {
 protected:
  FailedQuery failingQuery(OpenCube& cube, const std::vector<int32_t>& coordinates) {
    int32_t cell = 4242;
    FailedQuery result;
    result.status = captured([&] { return getHOLAPValue(cube.header(), coordinates.data(), &cell); }, &result.output);
    // Tells an untouched cell by its start value, so it cannot notice a write of 4242 itself.
    result.cellKept = cell == 4242;
    return result;
  }
};

TEST_F(DataAccessFailureTest, AFailedPageReadDuringTheSearchFailsTheQuery) {
  OpenCube cube = open(threePageCube());
  struct Case {
    FaultKind kind;
    long nth;
    std::string report;
  };
  // The first fault hits the start page, the other two hit the step back to page 0, once at the
  // read and once at the seek.
  const std::vector<Case> cases = {
      {FAULT_READ, 1, "DB_SYS_ERR: getHOLAPDataPage: call to read failed" + kEio},
      {FAULT_READ, 2, "DB_SYS_ERR: getHOLAPDataPage: call to read failed" + kEio},
      {FAULT_LSEEK, 2, "DB_SYS_ERR: getHOLAPDataPage: call to lseek failed" + kEio},
  };
  for (const Case& c : cases) {
    // From page 1 the search for chunk 4 moves back to page 0: two reads.
    faultReset();
    faultArm(c.kind, c.nth, EIO);
    HOLAPDataChunk chunk{};
    std::string output;
    EXPECT_EQ(captured([&] { return getHOLAPDataChunk(cube.header(), 1, 4, &chunk); }, &output), ERR_FAIL);
    // Each level adds its own line, the innermost first. A full query ends with a third line from
    // getHOLAPValue.
    EXPECT_EQ(output, c.report + "DB_USR_ERR: getHOLAPDataChunk: call to getHOLAPDataPage failed!\n");
    EXPECT_EQ(chunk.payload, nullptr);  // the record is untouched
    EXPECT_EQ(chunk.size, 0);
  }

  faultReset();
  faultArm(FAULT_READ, 1, EIO);
  FailedQuery query = failingQuery(cube, {6});
  EXPECT_EQ(query.status, ERR_FAIL);
  EXPECT_EQ(query.output, "DB_SYS_ERR: getHOLAPDataPage: call to read failed" + kEio +
                              "DB_USR_ERR: getHOLAPDataChunk: call to getHOLAPDataPage failed!\n"
                              "DB_USR_ERR: getHOLAPValue: call to getHOLAPDataChunk failed!\n");
  EXPECT_TRUE(query.cellKept);
}

TEST_F(DataAccessFailureTest, AFailedPageReadInTheMiddleOfAPayloadLeavesNothingAllocated) {
  CubeFileBuilder builder;
  builder.setHeader({3000}, {3000}, 4);
  builder.appendEntry(0, CHUNK_DENSE, denseCells(std::vector<int32_t>(3000, 9)));
  OpenCube cube = open(builder);

  // The 12000 payload bytes lie on three pages. Read 1 finds the entry, so reads 2 and 3 fail
  // while the payload is being copied.
  for (long nth : {2, 3}) {
    faultReset();
    faultArm(FAULT_READ, nth, EIO);
    FailedQuery query = failingQuery(cube, {2999});
    EXPECT_EQ(query.status, ERR_FAIL);
    EXPECT_EQ(query.output, "DB_SYS_ERR: getHOLAPDataPage: call to read failed" + kEio +
                                "DB_USR_ERR: getHOLAPDataChunk: call to getHOLAPDataPage failed!\n"
                                "DB_USR_ERR: getHOLAPValue: call to getHOLAPDataChunk failed!\n");
    EXPECT_TRUE(query.cellKept);
  }

  // Retrieval itself keeps the partly copied payload for the caller to free.
  faultReset();
  faultArm(FAULT_READ, 2, EIO);
  HOLAPDataChunk chunk{};
  std::string output;
  EXPECT_EQ(captured([&] { return getHOLAPDataChunk(cube.header(), 0, 0, &chunk); }, &output), ERR_FAIL);
  ASSERT_NE(chunk.payload, nullptr);
  // The size is recorded before the copy, so after a failure it does not tell how many bytes are
  // valid. Here only those from page 0 are.
  EXPECT_EQ(chunk.size, 12000);
  EXPECT_EQ(payloadBytes(chunk, 0, 4), cell32(9));
  // Section pointers are set only once the payload is complete.
  EXPECT_EQ(chunk.denseBase, nullptr);
  EXPECT_EQ(freeHOLAPDataChunk(cube.header(), &chunk), STATUS_OK);
}

TEST_F(DataAccessFailureTest, AFailedAllocationLeavesAReleasableRecord) {
  CubeFileBuilder builder;
  builder.setHeader({4, 3}, {4, 3}, 4);
  // One bitmap byte and two 4-byte core cells make the 9 bytes expected below.
  builder.appendEntry(0, CHUNK_MIXED, mixedPayload({4, 3}, {{0, 2}, {1}}, denseCells({1, 2}), ""));
  OpenCube cube = open(builder);
  const std::string report =
      "DB_SYS_ERR: getHOLAPDataChunk: call to calloc failed ERR_NO: 12 ERR_DESC: Cannot allocate memory\n";
  // payload, valueMaps, valueCounts, valueMaps[0], valueMaps[1]
  for (long nth = 1; nth <= 5; nth++) {
    faultReset();
    faultArm(FAULT_CALLOC, nth, ENOMEM);
    HOLAPDataChunk chunk{};
    std::string output;
    EXPECT_EQ(captured([&] { return getHOLAPDataChunk(cube.header(), 0, 0, &chunk); }, &output), ERR_NOMEM);
    EXPECT_EQ(output, report) << nth;
    EXPECT_EQ(chunk.size, 9);
    // The record shows how far retrieval came: a pointer is null exactly if its allocation failed
    // or was not reached. With nth = 3 the payload and the map table exist and the counts do not.
    EXPECT_EQ(chunk.payload == nullptr, nth == 1);
    EXPECT_EQ(chunk.valueMaps == nullptr, nth <= 2);
    EXPECT_EQ(chunk.valueCounts == nullptr, nth <= 3);
    // valueMaps itself is null for the first two failures, so its elements may be looked at only
    // from the fourth on.
    if (nth >= 4) {
      EXPECT_EQ(chunk.valueMaps[0] == nullptr, nth == 4);
      EXPECT_EQ(chunk.valueMaps[1], nullptr);
    }
    // Release must cope with each partly filled stage, including a map table whose elements are
    // still null.
    EXPECT_EQ(freeHOLAPDataChunk(cube.header(), &chunk), STATUS_OK);

    faultReset();
    faultArm(FAULT_CALLOC, nth, ENOMEM);
    FailedQuery query = failingQuery(cube, {2, 1});
    // The query reports a plain ERR_FAIL, although retrieval itself returned ERR_NOMEM.
    EXPECT_EQ(query.status, ERR_FAIL);
    EXPECT_EQ(query.output, report + "DB_USR_ERR: getHOLAPValue: call to getHOLAPDataChunk failed!\n");
    EXPECT_TRUE(query.cellKept);
  }
}

// Each layout holds one faulty entry of chunk 0 (at page offset 8 of data
// page 0 unless said otherwise), and the query of cell `coordinates` fails
// with `fault` reported.
struct CorruptCase {
  std::string name;
  // Writes the faulty layout into an empty builder. Several layouts first append a valid entry,
  // which sets up the page, and then overwrite it in place with the faulty header.
  std::function<void(CubeFileBuilder&)> layout;
  std::vector<int32_t> coordinates;
  std::string report;
};

// Offsets in the message count from the start of the page, so they are 8 above the data-area
// position: an entry put at position 100 is reported at 108.
std::string entryFault(int32_t page, int32_t offset, const std::string& fault) {
  return "DB_USR_ERR: getHOLAPDataChunk: corrupt chunk entry on data page " + std::to_string(page) + " at offset " +
         std::to_string(offset) + ": " + fault + "\n";
}

TEST_F(DataAccessFailureTest, CorruptEntriesFailCleanly) {
  const std::vector<CorruptCase> cases = {
      {"negative size of the found entry",
       [](CubeFileBuilder& c) {
         c.setHeader({4, 3}, {4, 3}, 4);
         c.page(0).setFirstEntry(8);
         c.putEntryAt(0, 0, -5, 0, CHUNK_DENSE, "");
       },
       {0, 0},
       entryFault(0, 8, "negative payload size")},
      {"negative size of a passed entry",
       [](CubeFileBuilder& c) {
         c.setHeader({8, 3}, {4, 3}, 4);
         c.page(0).setFirstEntry(8);
         c.putEntryAt(0, 0, -9, 0, CHUNK_DENSE, "");  // would rescan itself for ever
       },
       {4, 0},
       entryFault(0, 8, "negative payload size")},
      {"payload past the last data page",
       [](CubeFileBuilder& c) {
         c.setHeader({4, 3}, {4, 3}, 4);
         c.appendEntry(0, CHUNK_SPARSE, "");
         // This size is 8168. From position 0, two data pages leave room for 2 * 4088 - 9 = 8167
         // payload bytes, so it is one too many.
         c.putEntryAt(0, 0, 2 * HOLAP_DATA_AREA_SIZE - 8, 0, CHUNK_SPARSE, "");
         c.setNumDataPages(2);
       },
       {0, 0},
       entryFault(0, 8, "payload runs past the last data page")},
      {"payload size at the int32 limit",
       [](CubeFileBuilder& c) {
         c.setHeader({4, 3}, {4, 3}, 4);
         c.setCursor(0, 100);
         c.appendEntry(0, CHUNK_SPARSE, "");
         // Adding the position and the entry header to INT32_MAX exceeds the int32 range, so the
         // end of the payload has to be worked out in a wider type to be seen as too far.
         c.putEntryAt(0, 100, INT32_MAX, 0, CHUNK_SPARSE, "");
       },
       {0, 0},
       entryFault(0, 108, "payload runs past the last data page")},
      {"encoding 0",
       [](CubeFileBuilder& c) {
         c.setHeader({4, 3}, {4, 3}, 4);
         c.appendEntry(0, 0, "abcd");
       },
       {0, 0},
       entryFault(0, 8, "unknown encoding 0")},
      {"encoding 255 on a later page",
       [](CubeFileBuilder& c) {
         c.setHeader({8, 3}, {4, 3}, 4);
         c.appendEntry(0, CHUNK_DENSE, std::string(48, 'd'));
         c.setCursor(1, 20);
         c.appendEntry(1, 255, "abcd");
       },
       {4, 0},
       entryFault(1, 28, "unknown encoding 255")},
      {"129 present values",
       [](CubeFileBuilder& c) {
         c.setHeader({3, 200}, {3, 200}, 1);
         std::vector<int32_t> present;
         // Values 0 to 128, one more than a dimension may have. The first dimension is valid, so
         // the message must name dimension 1.
         for (int32_t v = 0; v < 129; v++) present.push_back(v);
         c.appendEntry(0, CHUNK_MIXED, mixedPayload({3, 200}, {{0}, present}, std::string(129, 'c'), ""));
       },
       {0, 0},
       entryFault(0, 8, "more than 128 present values in dimension 1")},
      {"mixed payload shorter than its bitmap",
       [](CubeFileBuilder& c) {
         c.setHeader({6, 6}, {6, 6}, 4);  // 12 bits: 2 bytes
         c.appendEntry(0, CHUNK_MIXED, std::string(1, '\x01'));
       },
       {0, 0},
       entryFault(0, 8, "payload shorter than its bitmap and dense core")},
      {"empty mixed payload",
       [](CubeFileBuilder& c) {
         c.setHeader({6, 6}, {6, 6}, 4);
         // Size 0 is fine for a sparse or dense chunk, which then reads as zeros, but a mixed
         // chunk always needs its bitmap.
         c.appendEntry(0, CHUNK_MIXED, "");
       },
       {0, 0},
       entryFault(0, 8, "payload shorter than its bitmap and dense core")},
      {"mixed payload shorter than its dense core",
       [](CubeFileBuilder& c) {
         c.setHeader({4, 3}, {4, 3}, 4);
         // A core of 3 * 2 cells needs 24 bytes after the bitmap, and 5 cells plus 3 bytes give
         // 23.
         c.appendEntry(0, CHUNK_MIXED,
                       mixedPayload({4, 3}, {{0, 1, 2}, {0, 1}}, denseCells({1, 2, 3, 4, 5}) + "abc", ""));
       },
       {0, 0},
       entryFault(0, 8, "payload shorter than its bitmap and dense core")},
      {"dense core of 2^30 cells",
       [](CubeFileBuilder& c) {
         // With both values present in 30 dimensions the core would need 2^30 bytes, against the
         // 100 supplied. The size must be multiplied out without overflow and compared before the
         // core is used.
         std::vector<int32_t> extents(30, 2);
         c.setHeader(extents, extents, 1);
         std::vector<std::vector<int32_t>> present(30, std::vector<int32_t>{0, 1});
         c.appendEntry(0, CHUNK_MIXED, mixedPayload(extents, present, std::string(100, 'c'), ""));
       },
       std::vector<int32_t>(30, 1), entryFault(0, 8, "payload shorter than its bitmap and dense core")},
  };
  for (const CorruptCase& c : cases) {
    CubeFileBuilder builder;
    c.layout(builder);
    OpenCube cube = open(builder);

    faultReset();
    FailedQuery query = failingQuery(cube, c.coordinates);
    EXPECT_EQ(query.status, ERR_FAIL) << c.name;
    EXPECT_EQ(query.output, c.report + "DB_USR_ERR: getHOLAPValue: call to getHOLAPDataChunk failed!\n") << c.name;
    EXPECT_TRUE(query.cellKept) << c.name;

    // Retrieval clears what it allocated, so a later release is harmless.
    HOLAPDataChunk chunk{};
    std::string output;
    // Retrieval takes a chunk number, so the query's coordinates are converted first. The search
    // starts on page 0, also for the case whose faulty entry is on page 1.
    uint32_t chunkNumber = static_cast<uint32_t>(findChunkNumber(cube.header(), c.coordinates.data()));
    EXPECT_EQ(captured([&] { return getHOLAPDataChunk(cube.header(), 0, chunkNumber, &chunk); }, &output), ERR_FAIL)
        << c.name;
    EXPECT_EQ(output, c.report) << c.name;
    // A corrupt entry leaves the record with null pointers, whereas a failed page read in mid-copy
    // leaves the payload for the caller to free.
    EXPECT_EQ(chunk.payload, nullptr) << c.name;
    EXPECT_EQ(chunk.valueMaps, nullptr) << c.name;
    EXPECT_EQ(chunk.valueCounts, nullptr) << c.name;
    EXPECT_EQ(chunk.denseBase, nullptr) << c.name;
    EXPECT_EQ(freeHOLAPDataChunk(cube.header(), &chunk), STATUS_OK);
  }
}

TEST_F(DataAccessFailureTest, ADensePayloadThatDoesNotReachTheCellFailsExtraction) {
  CubeFileBuilder builder;
  builder.setHeader({4, 3}, {4, 3}, 4);
  // 19 bytes hold four whole cells and 3 spare bytes. Retrieval accepts such a short dense
  // payload, and only extraction finds out whether the wanted cell is there.
  builder.appendEntry(0, CHUNK_DENSE, denseCells({1, 2, 3, 4}) + "xyz");
  OpenCube cube = open(builder);
  EXPECT_EQ(value(cube, {1, 0}), 4);  // offset 3 is the last whole cell

  // Cell (2, 0) has offset 2 * 3 + 0 = 6 and would need payload bytes 24 to 27.
  FailedQuery query = failingQuery(cube, {2, 0});
  EXPECT_EQ(query.status, ERR_FAIL);
  EXPECT_EQ(
      query.output,
      "DB_USR_ERR: getCellFromDataChunk: corrupt chunk 0: dense payload of 19 bytes does not reach cell offset 6\n"
      "DB_USR_ERR: getHOLAPValue: call to getCellFromDataChunk failed!\n");
  EXPECT_TRUE(query.cellKept);
}

// The record is built by hand to be inconsistent in ways that retrieval would have refused, so
// extraction's own checks are what is tested. Its arrays are local variables, so it is not passed
// to freeHOLAPDataChunk.
TEST_F(DataAccessFailureTest, ExtractionRefusesARecordThatPointsOutsideItsPayload) {
  MemoryCube cube;
  cube.shape({4, 3}, {4, 3}, 4);
  unsigned char payload[9] = {0};
  unsigned char map0[4] = {0, 1, 2, 3};
  unsigned char map1[3] = {0, 0x80, 2};  // 0x80 is no position
  unsigned char* maps[2] = {map0, map1};
  // Counts of 4 and 3 claim a core of 12 cells, or 48 bytes, where 8 bytes follow denseBase.
  int32_t counts[2] = {4, 3};
  HOLAPDataChunk chunk{};
  chunk.size = 9;
  chunk.chunkNum = 3;
  chunk.encoding = CHUNK_MIXED;
  chunk.payload = payload;
  chunk.denseBase = payload + 1;  // room for two cells, not twelve
  chunk.sparseBase = payload + 9;
  chunk.valueMaps = maps;
  chunk.valueCounts = counts;
  chunk.entrySize = 5;

  struct Case {
    std::vector<int32_t> coordinates;
    int status;
    std::string output;
  };
  // Cell (0, 0) is core cell 0 and lies within the payload. Cell (3, 2) is core cell 3 * 3 + 2 =
  // 11, past its end. Cell (0, 1) meets 0x80, which is neither a position from 0 to 127 nor the
  // mark 0xFF for an absent value.
  const std::vector<Case> cases = {
      {{0, 0}, STATUS_OK, ""},
      {{3, 2},
       ERR_FAIL,
       "DB_USR_ERR: getCellFromDataChunk: corrupt chunk 3: dense core cell 11 lies beyond the payload of 9 bytes\n"},
      {{0, 1},
       ERR_FAIL,
       "DB_USR_ERR: getCellFromDataChunk: corrupt chunk 3: value map of dimension 1 has no position for value 1\n"},
  };
  for (const Case& c : cases) {
    int32_t cell = 4242;
    std::string output;
    EXPECT_EQ(
        captured([&] { return getCellFromDataChunk(&cube.header, &chunk, c.coordinates.data(), &cell); }, &output),
        c.status);
    EXPECT_EQ(output, c.output);
    // The successful case reads 0 from the zeroed payload; the failing ones must leave the start
    // value.
    EXPECT_EQ(cell, c.status == STATUS_OK ? 0 : 4242);
  }

  // The rest of the record is unchanged, so the origin, which could be read a moment ago, now
  // fails because of the encoding alone.
  chunk.encoding = 9;
  int32_t cell = 4242;
  std::string output;
  std::vector<int32_t> origin = {0, 0};
  EXPECT_EQ(captured([&] { return getCellFromDataChunk(&cube.header, &chunk, origin.data(), &cell); }, &output),
            ERR_FAIL);
  EXPECT_EQ(output, "DB_USR_ERR: getCellFromDataChunk: corrupt chunk 3: unknown encoding 9\n");
}

}  // namespace
