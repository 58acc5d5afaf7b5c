// The fixture builder lays files out as the reader expects them.
#include <gtest/gtest.h>

#include "cubeFixture.h"
#include "testSupport.h"

using cube_fixture::CubeFileBuilder;
using cube_fixture::Place;

namespace {

// Reads the four bytes at a file offset as an int32, so each check below looks at the stored file
// and not at the builder's own state.
int32_t word(const std::string& file, int64_t offset) {
  return decodeInt32(reinterpret_cast<const unsigned char*>(file.data()) + offset);
}

// Page 0 is the header page, so data page p starts at (p + 1) * HOLAP_PAGE_SIZE. The position
// counts from the end of that page's own header, as it does in a Place.
int64_t dataOffset(int32_t page, int32_t position) {
  return static_cast<int64_t>(page + 1) * HOLAP_PAGE_SIZE + HOLAP_PAGE_HEADER_SIZE + position;
}

TEST(CubeFixtureTest, HeaderPageHoldsTheShapeAndTheIndex) {
  CubeFileBuilder cube;
  cube.setHeader({10, 20}, {5, 5}, 4);
  cube.setNumDataPages(2).setIndex({0, 5});
  std::string file = cube.bytes();
  ASSERT_EQ(file.size(), 3u * HOLAP_PAGE_SIZE);
  EXPECT_EQ(word(file, HEADER_NUM_DIMENSIONS_OFFSET), 2);
  EXPECT_EQ(word(file, HEADER_DIMENSION_SIZES_OFFSET + 4), 20);
  EXPECT_EQ(word(file, HEADER_CHUNK_SIZES_OFFSET), 5);
  EXPECT_EQ(word(file, HEADER_CELL_SIZE_OFFSET), 4);
  EXPECT_EQ(word(file, HEADER_NUM_DATA_PAGES_OFFSET), 2);
  EXPECT_EQ(word(file, HEADER_INDEX_OFFSET), 0);
  EXPECT_EQ(word(file, HEADER_INDEX_OFFSET + 4), 5);
}

// The index begins inside the header page, which has room for entries 0 to 762. Entry 763
// therefore opens page 765, past page 0 and the 764 data pages.
TEST(CubeFixtureTest, IndexEntriesBeyondThePageGoAfterTheDataPages) {
  CubeFileBuilder cube;
  cube.setNumDataPages(764).setIndexEntry(762, 41).setIndexEntry(763, 42);
  std::string file = cube.bytes();
  ASSERT_EQ(file.size(), (1u + 764u + 1u) * HOLAP_PAGE_SIZE);
  EXPECT_EQ(word(file, HEADER_INDEX_OFFSET + 4 * 762), 41);
  EXPECT_EQ(word(file, 765 * HOLAP_PAGE_SIZE), 42);
}

// An entry header takes 9 bytes: length at 0, chunk number at 4, encoding at 8. A page body of
// 4088 bytes so holds 4079 payload bytes of the first entry. The other 921 fill positions 0 to 920
// of the next page, and the second entry starts at 921.
TEST(CubeFixtureTest, AppendedEntriesFlowAcrossPagesAndDeriveTheIndex) {
  CubeFileBuilder cube;
  cube.setHeader({100}, {2000}, 4);
  Place first = cube.appendEntry(7, CHUNK_DENSE, std::string(5000, 'a'));
  Place second = cube.appendEntry(9, CHUNK_SPARSE, std::string(10, 'b'));
  EXPECT_EQ(first, (Place{0, 0}));
  EXPECT_EQ(second, (Place{1, 5000 - 4079}));
  cube.setNumDataPages(3);
  // No entry starts on the third page, so its index value repeats the last chunk number.
  EXPECT_EQ(cube.index(), (std::vector<int32_t>{7, 9, 9}));

  std::string file = cube.bytes();
  EXPECT_EQ(word(file, HOLAP_PAGE_SIZE + PAGE_BASE_CHUNK_OFFSET), 7);
  EXPECT_EQ(word(file, HOLAP_PAGE_SIZE + PAGE_FIRST_ENTRY_OFFSET), 8);
  EXPECT_EQ(word(file, dataOffset(0, 0)), 5000);
  EXPECT_EQ(file[dataOffset(0, 8)], CHUNK_DENSE);
  EXPECT_EQ(file[dataOffset(0, 4087)], 'a');
  EXPECT_EQ(file[dataOffset(1, 920)], 'a');
  // This stored offset counts from the start of the page, hence the 8 bytes of page header on top
  // of the position.
  EXPECT_EQ(word(file, 2 * HOLAP_PAGE_SIZE + PAGE_FIRST_ENTRY_OFFSET), 921 + 8);
  EXPECT_EQ(word(file, dataOffset(1, 921)), 10);
  EXPECT_EQ(word(file, dataOffset(1, 925)), 0);  // relative to the page's base 9
  // Zero marks a page on which no entry starts.
  EXPECT_EQ(word(file, 3 * HOLAP_PAGE_SIZE + PAGE_FIRST_ENTRY_OFFSET), 0);
}

// A header is never split: 4080 + 9 exceeds the 4088 body bytes, while 4079 + 9 fills them exactly
// and leaves the payload to the next page. Placing an entry by hand throws instead of moving on.
TEST(CubeFixtureTest, AnEntryThatCannotFitItsHeaderStartsOnTheNextPage) {
  CubeFileBuilder cube;
  cube.setCursor(0, 4080);
  EXPECT_EQ(cube.appendEntry(3, CHUNK_SPARSE, ""), (Place{1, 0}));
  cube.setCursor(1, 4079);
  EXPECT_EQ(cube.appendEntry(4, CHUNK_SPARSE, "xy"), (Place{1, 4079}));
  EXPECT_EQ(cube.cursor(), (Place{2, 2}));
  EXPECT_THROW(cube.putEntryAt(0, 4080, 0, 0, CHUNK_DENSE, ""), std::out_of_range);
}

// Pokes and the length change only the stored bytes, so the file can disagree with the header that
// open() returns.
TEST(CubeFixtureTest, OpenGivesAReadyHeaderAndPokesAndLengthApplyLast) {
  testing_support::TempDir dir;
  CubeFileBuilder cube;
  cube.setHeader({6}, {3}, 2);
  cube.appendEntry(1, CHUNK_DENSE, "abcdef");
  cube.poke32(HEADER_CELL_SIZE_OFFSET, 99).setFileLength(HOLAP_PAGE_SIZE + 100);
  cube_fixture::OpenCube open = cube.open(dir.file("c.holap"));
  HolapFileHeader* header = open.header();
  EXPECT_GE(header->fd, 0);
  EXPECT_EQ(header->numDimensions, 1);
  EXPECT_EQ(header->cellSize, 2);  // the in-memory header keeps the builder's shape
  EXPECT_EQ(header->numDataPages, 1);
  ASSERT_NE(header->pageIndex, nullptr);
  EXPECT_EQ(header->pageIndex[0], 1);
  std::string file = testing_support::readFile(open.path());
  EXPECT_EQ(file.size(), HOLAP_PAGE_SIZE + 100u);
  EXPECT_EQ(word(file, HEADER_CELL_SIZE_OFFSET), 99);
}

}  // namespace
