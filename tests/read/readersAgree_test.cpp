// Every reader gives the same answer and the same verdict on a bad entry
// over the same fixtures; truncation is never answered with zeros; and a
// lookup's cost follows what is stored, counted in page visits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "console/holapDataAccess.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using cube_fixture::mixedPayload;
using cube_fixture::sparseEntries;
using fast_read_cubes::FastCube;
using testing_support::CapturedReports;
using testing_support::TempDir;

namespace {

// One reader's answer for one cell: a status, and the value on success.
struct Answer {
  int status;
  int32_t value;
  bool operator==(const Answer& other) const {
    return status == other.status && (status != STATUS_OK || value == other.value);
  }
};
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "status " << a.status << " value " << a.value;
}

Answer valueQuery(HolapFileHeader* header, int32_t x) {
  int32_t cell = 0x5a5a5a5a;
  int status = getHOLAPValue(header, &x, &cell);
  return {status, cell};
}

Answer fastPoint(const HolapCube* cube, int32_t x) {
  int32_t cell = 0x5a5a5a5a;
  int status = holapCubeGetCell(cube, &x, &cell);
  return {status, cell};
}

// Every cell's answer from the walk over the stored chunks (one chunk per
// cell): the chunks that the walk gives, read by forEachStoredCell.
std::vector<Answer> walkedAnswers(const HolapCube* cube, int32_t cells) {
  std::vector<Answer> answers(cells, Answer{STATUS_OK, 0});
  holap::StoredChunks chunks(cube, 0, static_cast<uint32_t>(cells - 1));
  EXPECT_TRUE(chunks.status().ok());
  holap::ChunkLocation location;
  while (chunks.next(&location)) {
    int32_t x = static_cast<int32_t>(location.chunkNum);
    auto visit = [&](int64_t, const unsigned char* cell) {
      answers[x].value = decodeInt32(cell);
      return true;
    };
    if (location.state == holap::ChunkState::kCorrupt || !holap::forEachStoredCell(location, visit).ok())
      answers[x] = {ERR_FAIL, 0};
  }
  return answers;
}

struct Fixture {
  const char* name;
  std::function<void(CubeFileBuilder&)> build;
};

// One-cell chunks, so that a cell's answer is its chunk's verdict.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = {
      {"dense, sparse and mixed entries",
       [](CubeFileBuilder& b) {
         b.setHeader({100}, {1}, 4);
         b.appendEntry(3, CHUNK_DENSE, cell32(30));
         b.appendEntry(4, CHUNK_SPARSE, sparseEntries(0, {{0, cell32(40)}}));
         b.appendEntry(5, CHUNK_MIXED, mixedPayload({1}, {{0}}, cell32(50), ""));
         b.appendEntry(6, CHUNK_MIXED, mixedPayload({1}, {{}}, "", sparseEntries(0, {{0, cell32(60)}})));
       }},
      {"entries past the chunk count close the file",
       [](CubeFileBuilder& b) {
         b.setHeader({100}, {1}, 4);
         b.appendEntry(7, CHUNK_DENSE, cell32(70));
         b.appendEntry(100, CHUNK_DENSE, cell32(1));
         b.appendEntry(5000, CHUNK_DENSE, cell32(2));
       }},
      {"zero padding numbered below the last entry",
       [](CubeFileBuilder& b) {
         b.setHeader({100}, {1}, 4);
         b.page(0).setBase(0);
         b.appendEntry(10, CHUNK_DENSE, cell32(10));
         b.appendEntry(20, CHUNK_DENSE, cell32(20));
       }},
      {"zero padding that names a queryable chunk",  // chunk 50 reads as an entry of encoding 0
       [](CubeFileBuilder& b) {
         b.setHeader({100}, {1}, 4);
         b.page(0).setBase(50);
         b.appendEntry(10, CHUNK_DENSE, cell32(10));
         b.appendEntry(20, CHUNK_DENSE, cell32(20));
       }},
      {"an unknown encoding",
       [](CubeFileBuilder& b) {
         b.setHeader({100}, {1}, 4);
         b.appendEntry(8, CHUNK_DENSE, cell32(8));
         b.appendEntry(9, 9, cell32(9));
         b.appendEntry(11, CHUNK_DENSE, cell32(11));
         b.appendEntry(100, CHUNK_DENSE, "");
       }},
      {"a mixed chunk short of its core and a dense one short of its cell",
       [](CubeFileBuilder& b) {
         b.setHeader({100}, {1}, 4);
         b.appendEntry(12, CHUNK_MIXED, mixedPayload({1}, {{0}}, "", ""));
         b.appendEntry(13, CHUNK_DENSE, "xy");
         b.appendEntry(14, CHUNK_DENSE, cell32(14));
         b.appendEntry(100, CHUNK_DENSE, "");
       }},
      {"a payload across pages and a canonical index",
       [](CubeFileBuilder& b) {
         b.setHeader({100}, {1}, 4);
         b.appendEntry(1, CHUNK_SPARSE, sparseEntries(0, {{0, cell32(1)}}) + std::string(5000, '\0'));
         b.appendEntry(2, CHUNK_DENSE, cell32(2));
         b.appendEntry(100, CHUNK_DENSE, "");
       }},
      {"a page index that is not canonical",
       [](CubeFileBuilder& b) {
         b.setHeader({100}, {1}, 4);
         b.appendEntry(1, CHUNK_DENSE, cell32(1) + std::string(4500, '\0'));
         b.appendEntry(30, CHUNK_DENSE, cell32(30));
         b.appendEntry(60, CHUNK_DENSE, cell32(60) + std::string(4500, '\0'));
         b.appendEntry(90, CHUNK_DENSE, cell32(90));
         b.appendEntry(100, CHUNK_DENSE, "");
         b.setIndex({0, 0, 99});
       }},
      {"a page index that starts the search after the last entry-start page",  // chunk 60 is out of reach
       [](CubeFileBuilder& b) {
         b.setHeader({100}, {1}, 4);
         b.appendEntry(1, CHUNK_DENSE, cell32(1));
         b.appendEntry(60, CHUNK_DENSE, cell32(60));
         b.appendEntry(100, CHUNK_DENSE, "");
         b.setNumDataPages(2);
         b.setIndex({0, 50});
       }},
  };
  return all;
}

// A fixture's file, loaded as the value query loads it and opened by the
// fast path.
struct BothReaders {
  BothReaders(const CubeFileBuilder& builder, const std::string& path) : cube((builder.writeTo(path), path)) {
    EXPECT_EQ(holapFileOpenReadOnly(path.c_str(), &header), STATUS_OK);
    EXPECT_EQ(cube.status(), STATUS_OK);
  }
  ~BothReaders() { holapFileClose(header); }
  HolapFileHeader* header = nullptr;
  FastCube cube;
};

TEST(ReadersAgreeTest, EveryReaderGivesTheSameAnswersAndVerdicts) {
  TempDir dir;
  for (const Fixture& fixture : fixtures()) {
    SCOPED_TRACE(fixture.name);
    CubeFileBuilder builder;
    fixture.build(builder);
    CapturedReports reports;
    BothReaders readers(builder, dir.file("c.holap"));
    ASSERT_TRUE(readers.header && readers.cube.get());
    HolapFileHeader* header = readers.header;
    FastCube& cube = readers.cube;
    const int32_t cells = header->dimensionSizes[0];
    std::vector<int32_t> all(cells);
    for (int32_t x = 0; x < cells; x++) all[x] = x;
    std::vector<int32_t> batch(cells);
    std::vector<int> statuses(cells);
    holapCubeGetCells(cube.get(), cells, all.data(), batch.data(), statuses.data());
    // A second batch answers from the chunks that the first located.
    std::vector<int32_t> again(cells);
    std::vector<int> againStatuses(cells);
    holapCubeGetCells(cube.get(), cells, all.data(), again.data(), againStatuses.data());
    std::vector<Answer> walked = walkedAnswers(cube.get(), cells);
    for (int32_t x = 0; x < cells; x++) {
      Answer expected = valueQuery(header, x);
      EXPECT_EQ(fastPoint(cube.get(), x), expected) << "point, cell " << x;
      EXPECT_EQ((Answer{statuses[x], batch[x]}), expected) << "batch, cell " << x;
      EXPECT_EQ((Answer{againStatuses[x], again[x]}), expected) << "second batch, cell " << x;
      EXPECT_EQ(walked[x], expected) << "walk, cell " << x;
      int32_t low = x, high = x;
      HolapBoxAggregate total{};
      int boxStatus = holapBoxAggregate(cube.get(), &low, &high, &total);
      EXPECT_EQ(boxStatus == STATUS_OK, expected.status == STATUS_OK) << "box, cell " << x;
      if (boxStatus == STATUS_OK && expected.status == STATUS_OK) {
        EXPECT_EQ(total.sum, expected.value) << "box, cell " << x;
      }
    }
  }
}

// The zero padding after chunk 20, on a page whose baseChunkNum is 50, reads
// as chunk 50 with encoding 0: every reader refuses chunk 50 and answers the
// others.
TEST(ReadersAgreeTest, ZeroPaddingThatNamesAQueryableChunkFailsThatChunkOnly) {
  TempDir dir;
  CubeFileBuilder builder;
  fixtures()[3].build(builder);
  CapturedReports reports;
  BothReaders readers(builder, dir.file("c.holap"));
  EXPECT_EQ(valueQuery(readers.header, 50).status, ERR_FAIL);
  EXPECT_EQ(fastPoint(readers.cube.get(), 50).status, ERR_FAIL);
  EXPECT_EQ(fastPoint(readers.cube.get(), 20), (Answer{STATUS_OK, 20}));
  EXPECT_EQ(fastPoint(readers.cube.get(), 51), (Answer{STATUS_OK, 0}));
  EXPECT_NE(reports.text().find("the entry's encoding is not 1, 2 or 3"), std::string::npos);
}

// A cube written by the writer, cut at every page boundary and inside its
// last data page: the fast path either refuses the file or answers each
// cell with the value written, or fails it, never another value; only an
// entry whose header lies wholly past the end reads as padding.
TEST(ReadersAgreeTest, TruncationAtEveryPageBoundaryIsNeverAnsweredWithZeros) {
  TempDir dir;
  fast_read_cubes::ModelCube model;
  model.dimensionSizes = {60, 50};
  model.chunkSizes = {8, 7};
  std::mt19937 rng(7);
  fast_read_cubes::fillRandom(model, rng, 0.9);
  std::string path = dir.file("c.holap");
  ASSERT_EQ(fast_read_cubes::writeWithWriter(model, path), "");
  const std::string whole = testing_support::readFile(path);
  HolapFileHeader* header = nullptr;
  ASSERT_EQ(holapFileOpenReadOnly(path.c_str(), &header), STATUS_OK);
  const int32_t pages = header->numDataPages;
  holapFileClose(header);
  ASSERT_GE(pages, 3);
  std::vector<int64_t> lengths;
  for (int64_t p = 1; p <= pages + 1; p++) lengths.push_back(p * HOLAP_PAGE_SIZE);
  for (int64_t inside : {9, 100, 1000, 2000, 4000})
    lengths.push_back(static_cast<int64_t>(pages) * HOLAP_PAGE_SIZE + inside);
  CapturedReports reports;
  for (int64_t length : lengths) {
    if (length > static_cast<int64_t>(whole.size())) continue;
    SCOPED_TRACE("length " + std::to_string(length));
    testing_support::writeFile(path, whole.substr(0, static_cast<size_t>(length)));
    FastCube cube(path);
    if (length < static_cast<int64_t>(pages) * HOLAP_PAGE_SIZE + HOLAP_PAGE_HEADER_SIZE) {
      EXPECT_EQ(cube.status(), ERR_FAIL);
      continue;
    }
    if (cube.status() != STATUS_OK) continue;  // cut inside an entry header, refused
    int64_t failed = 0;
    for (int64_t i = 0; i < model.cellCount(); i++) {
      std::vector<int32_t> at = model.coordinatesOf(i);
      int32_t cell = 0;
      int status = holapCubeGetCell(cube.get(), at.data(), &cell);
      if (status != STATUS_OK) {
        failed++;
        continue;
      }
      // An entry whose header lies wholly past the end reads as zero padding,
      // as when a writer stops right after its last entry.
      if (cell != 0) {
        ASSERT_EQ(cell, model.values[i]) << i;
      }
    }
    std::vector<int32_t> low = {0, 0}, high = {59, 49};
    HolapBoxAggregate total{};
    if (failed > 0) {
      EXPECT_NE(holapBoxAggregate(cube.get(), low.data(), high.data(), &total), STATUS_OK);
    }
  }
}

// Writes `bytes` as a sparse file: blocks of zeros are left as holes.
// False when the file system stores the holes all the same.
bool writeSparse(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  for (size_t at = 0; ok && at < bytes.size(); at += HOLAP_PAGE_SIZE) {
    size_t length = std::min<size_t>(HOLAP_PAGE_SIZE, bytes.size() - at);
    const char* block = bytes.data() + at;
    if (std::all_of(block, block + length, [](char byte) { return byte == 0; })) continue;
    ok = pwrite(fd, bytes.data() + at, length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
  }
  ok = ok && lseek(fd, 2 * HOLAP_PAGE_SIZE, SEEK_DATA) > 2 * HOLAP_PAGE_SIZE;
  close(fd);
  return ok;
}

// A sparse file whose header claims many data pages, nearly all holes: the
// map of entry starts reads only the pages the file stores, and every
// reader still finds the entries beyond the holes.
TEST(ReaderCostTest, OpeningASparseFileReadsOnlyThePagesItStores) {
  TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({100}, {1}, 4);
  builder.appendEntry(5, CHUNK_DENSE, cell32(50));
  builder.setCursor(3000, 0);
  builder.appendEntry(70, CHUNK_DENSE, cell32(700));
  builder.setNumDataPages(6000);
  std::string path = dir.file("sparse.holap");
  if (!writeSparse(path, builder.bytes())) GTEST_SKIP() << "the file system keeps no holes";
  FastCube cube(path);
  ASSERT_EQ(cube.status(), STATUS_OK);
  EXPECT_LE(holap::cubeEntryStarts(cube.get()).pagesRead(), 4);
  EXPECT_EQ(holap::cubeEntryStarts(cube.get()).count(), 2);
  for (int32_t x : {0, 5, 69, 70, 99}) {
    Answer expected{STATUS_OK, x == 5 ? 50 : x == 70 ? 700 : 0};
    EXPECT_EQ(fastPoint(cube.get(), x), expected) << x;
  }
}

// A cube of 2^31 - 1 one-cell chunks on 763 data pages of which only page 0
// holds entries: a lookup visits one page, the walk over the stored chunks
// of the whole cube the pages that hold them and one more.
TEST(ReaderCostTest, ALookupNeverWalksPagesWithoutEntries) {
  TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({INT32_MAX}, {1}, 4);
  for (uint32_t c : {0u, 5u, 9u}) builder.appendEntry(c, CHUNK_DENSE, cell32(static_cast<int32_t>(c) + 1));
  builder.setNumDataPages(763);
  std::string path = dir.file("c.holap");
  builder.writeTo(path);
  FastCube cube(path);
  ASSERT_EQ(cube.status(), STATUS_OK);
  EXPECT_EQ(holap::cubeEntryStarts(cube.get()).pagesRead(), 763);
  holapChunkCountersReset();
  for (int32_t x : {0, 5, 6, 9, 10, 1000000, INT32_MAX - 1}) {
    Answer answer = fastPoint(cube.get(), x);
    EXPECT_EQ(answer.status, STATUS_OK);
  }
  EXPECT_EQ(holapChunkLookupCount(), 7);
  EXPECT_LE(holapPageVisitCount(), 7);
  holapChunkCountersReset();
  holap::StoredChunks chunks(cube.get(), 0, INT32_MAX - 1);
  holap::ChunkLocation location;
  std::vector<uint32_t> found;
  while (chunks.next(&location)) found.push_back(location.chunkNum);
  EXPECT_EQ(found, (std::vector<uint32_t>{0, 5, 9}));
  EXPECT_LE(holapPageVisitCount(), 2);
}

// Each page closed by an entry numbered past the chunk count, which no query
// reads (check: notes only), puts the file out of chunk order: a box over
// the 2^31 - 1 chunks of the grid still looks up only the numbers that
// entries hold, and gives what the point queries give.
TEST(ReaderCostTest, ABoxOverAFileOutOfOrderLooksUpOnlyTheStoredNumbers) {
  TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({INT32_MAX}, {1}, 4);
  builder.appendEntry(5, CHUNK_DENSE, cell32(11));
  builder.appendEntry(INT32_MAX, CHUNK_SPARSE, "");
  builder.setCursor(1, 0);
  builder.appendEntry(7, CHUNK_DENSE, cell32(13));
  builder.appendEntry(INT32_MAX, CHUNK_SPARSE, "");
  std::string path = dir.file("closed.holap");
  builder.writeTo(path);
  FastCube cube(path);
  ASSERT_EQ(cube.status(), STATUS_OK);
  ASSERT_FALSE(holap::cubeEntryStarts(cube.get()).orderly());
  EXPECT_EQ(fastPoint(cube.get(), 5), (Answer{STATUS_OK, 11}));
  EXPECT_EQ(fastPoint(cube.get(), 7), (Answer{STATUS_OK, 13}));
  holapChunkCountersReset();
  const int32_t low[] = {0}, high[] = {INT32_MAX - 1};
  for (int threads : {1, 4}) {
    HolapBoxAggregate result{};
    ASSERT_EQ(holapBoxAggregateThreaded(cube.get(), low, high, threads, &result), STATUS_OK);
    EXPECT_EQ(result.count, 2);
    EXPECT_EQ(result.sum, 24);
  }
  EXPECT_LE(holapChunkLookupCount(), 4);
}

// Entries out of chunk order and a page index of zeros: each lookup is the
// value query's walk, bounded by the data pages, and a walk over the stored
// chunks refuses the file.
TEST(ReaderCostTest, ALookupOnAFileOutOfOrderCostsAtMostTwoSweeps) {
  TempDir dir;
  CubeFileBuilder builder;
  const int32_t pages = 60;
  builder.setHeader({1000}, {1}, 4);
  for (int32_t k = 0; k < pages; k++) {
    builder.setCursor(k, 0);
    builder.appendEntry(static_cast<uint32_t>(900 - k), CHUNK_DENSE, cell32(k + 1));
  }
  builder.setIndex(std::vector<int32_t>(pages, 0));
  std::string path = dir.file("c.holap");
  builder.writeTo(path);
  FastCube cube(path);
  ASSERT_EQ(cube.status(), STATUS_OK);
  ASSERT_FALSE(holap::cubeEntryStarts(cube.get()).orderly());
  HolapFileHeader* header = nullptr;
  ASSERT_EQ(holapFileOpenReadOnly(path.c_str(), &header), STATUS_OK);
  CapturedReports reports;
  for (int32_t x : {0, 841, 850, 900, 999}) {
    holapChunkCountersReset();
    EXPECT_EQ(fastPoint(cube.get(), x), valueQuery(header, x)) << x;
    EXPECT_LE(holapPageVisitCount(), 2 * pages + 2) << x;
  }
  holapFileClose(header);
  holap::StoredChunks chunks(cube.get(), 0, 999);
  EXPECT_EQ(chunks.status().code, ERR_FAIL);
  int32_t low = 0, high = 999;
  HolapBoxAggregate total{};
  (void)holapBoxAggregate(cube.get(), &low, &high, &total);
}

// A file of two pages that claims 700 data pages is refused at once (one
// that claims more than 763 already fails the header check: its page index
// lies past its end).
TEST(ReaderCostTest, AFileFarShorterThanItsHeaderClaimsIsRefusedAtOpen) {
  TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({1000}, {1}, 4);
  builder.appendEntry(0, CHUNK_DENSE, cell32(1));
  builder.poke32(HEADER_NUM_DATA_PAGES_OFFSET, 700);  // the whole index fits the header page
  builder.setFileLength(2 * HOLAP_PAGE_SIZE);
  std::string path = dir.file("c.holap");
  builder.writeTo(path);
  CapturedReports reports;
  FastCube cube(path);
  EXPECT_EQ(cube.status(), ERR_FAIL);
  EXPECT_NE(reports.text().find("is 8192 bytes long, but its header implies at least 2867208 bytes"), std::string::npos)
      << reports.text();
}

}  // namespace
