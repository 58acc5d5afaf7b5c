// The scan's verdict as the holap tool gives it: files that another writer
// closes otherwise than ours are checked with a note and read exactly by
// every command; a file cut short at any page is an error of check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/holapFormat.h"
#include "support/cubeFixture.h"
#include "support/testSupport.h"
#include "write/holapWriter.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using cube_fixture::mixedPayload;
using cube_fixture::sparseEntries;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::splitLines;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

ProcessResult holap(const std::vector<std::string>& arguments, const std::string& input = "") {
  return testing_support::runTool(arguments, input);
}

// A 10 x 7 cube in 4 x 3 chunks with a chunk of each encoding; `closeAsOurs`
// names the chunk count in the page's baseChunkNum, as our writer does.
CubeFileBuilder threeChunks(bool closeAsOurs) {
  CubeFileBuilder cube;
  cube.setHeader({10, 7}, {4, 3}, 4);
  if (closeAsOurs) cube.page(0).setBase(9);
  std::vector<int32_t> dense;
  for (int o = 0; o < 12; o++) dense.push_back(o == 5 ? 0 : o + 1);
  dense[11] = -12;
  cube.appendEntry(0, CHUNK_DENSE, denseCells(dense));
  cube.appendEntry(4, CHUNK_MIXED,
                   mixedPayload({4, 3}, {{1, 3}, {0, 2}}, denseCells({31, 33, 51, 53}),
                                sparseEntries(1, {{2, cell32(2)}, {10, cell32(10)}})));
  cube.appendEntry(8, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(80)}, {3, cell32(83)}, {4, cell32(99)}}));
  return cube;
}

// The cells written above, as dump rows, in chunk and in-chunk order.
const char kWrittenRows[] =
    "0 0 1\n0 1 2\n0 2 3\n1 0 4\n1 1 5\n2 0 7\n2 1 8\n2 2 9\n3 0 10\n3 1 11\n3 2 -12\n"
    "4 5 2\n5 3 31\n5 5 33\n7 3 51\n7 4 10\n7 5 53\n"
    "8 6 80\n9 6 83\n";

struct OtherWriterCase {
  const char* name;
  CubeFileBuilder cube;
  std::string note;  // the one note check prints, after the file name
};

std::vector<OtherWriterCase> otherWriterCases() {
  std::vector<OtherWriterCase> cases;
  // The last data area closed by an entry that no query can ask for.
  CubeFileBuilder closed = threeChunks(false);
  cube_fixture::Place closing = closed.appendEntry(9, 0, "");
  cases.push_back({"closed by an entry past the chunk count", closed,
                   "note: data page 0 offset " + std::to_string(closing.position + HOLAP_PAGE_HEADER_SIZE) +
                       ": chunk 9 is not below the number of chunks, 9: no query reads this entry or what follows "
                       "it on the page"});
  // Zero padding after the last entry of a page that names its first chunk:
  // it reads as entries of chunk 0, which every search passes.
  cases.push_back({"closed by zero padding", threeChunks(false),
                   "note: data page 0 offset 0: the zeros after the last entry read as entries of chunk 0 "
                   "(baseChunkNum), below the entries before them: every search passes them"});
  return cases;
}

class HolapScanToolTest : public testing_support::ToolTest {
 protected:
  TempDir dir;
};

TEST_F(HolapScanToolTest, FilesClosedByAnotherWriterAreCheckedWithANoteAndReadExactly) {
  for (const OtherWriterCase& c : otherWriterCases()) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("other.holap");
    c.cube.writeTo(path);

    ProcessResult checked = holap({"check", path});
    EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out, path + ": " + c.note + "\n" + path + ": ok, 1 note\n");

    ProcessResult info = holap({"info", path});
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_NE(info.out.find("cells stored:   19 (27.1%)\n"), std::string::npos) << info.out;
    // The summary ends with the count of notes and the note as check prints it.
    EXPECT_NE(info.out.find("notes:          1\n" + path + ": " + c.note + "\n"), std::string::npos) << info.out;
    EXPECT_TRUE(info.err.empty()) << info.err;
    ProcessResult json = holap({"info", "--json", path});
    EXPECT_NE(json.out.find("\"violations\": 0,\n    \"notes\": 1\n"), std::string::npos) << json.out;

    ProcessResult dumped = holap({"dump", path});
    EXPECT_EQ(dumped.exitStatus, 0) << dumped.err;
    EXPECT_EQ(dumped.out, kWrittenRows);
    EXPECT_TRUE(dumped.err.empty()) << dumped.err;
    EXPECT_EQ(holap({"dump", path, "--box", "4:9,3:6"}).out,
              "4 5 2\n5 3 31\n5 5 33\n7 3 51\n7 4 10\n7 5 53\n8 6 80\n9 6 83\n");

    // get over every cell of the cube: the written values, zeros elsewhere.
    std::string tuples, expected;
    std::string rows = kWrittenRows;
    for (int x = 0; x < 10; x++)
      for (int y = 0; y < 7; y++) {
        tuples += std::to_string(x) + " " + std::to_string(y) + "\n";
        std::string prefix = std::to_string(x) + " " + std::to_string(y) + " ";
        std::string value = "0";
        for (const std::string& row : splitLines(rows))
          if (row.rfind(prefix, 0) == 0) value = row.substr(prefix.size());
        expected += value + "\n";
      }
    ProcessResult got = holap({"get", path}, tuples);
    EXPECT_EQ(got.exitStatus, 0) << got.err;
    EXPECT_EQ(got.out, expected);

    ProcessResult stats = holap({"stats", path});
    EXPECT_EQ(stats.exitStatus, 0) << stats.err;
    EXPECT_EQ(stats.out, "count: 19\nsum: 391\nmin: -12\nmax: 83\n");
    EXPECT_EQ(holap({"sum", path, "--box", "*,0:5"}).out, "228\n");
    EXPECT_EQ(holap({"count", path, "--box", "8:9,*"}).out, "2\n");
  }
}

// A cube of four data pages from our writer: 30 dense chunks of 100 cells,
// each cell's last byte non-zero, so that the file's last non-zero byte ends
// its last payload.
std::string fourPageCube(const TempDir& dir) {
  holap::CubeShape shape{{3000}, {100}, 4};
  std::vector<int32_t> coordinates, values;
  for (int32_t x = 0; x < 3000; x++) {
    coordinates.push_back(x);
    values.push_back(0x01000000 + x);
  }
  holap::CellRows rows;
  rows.coordinates = coordinates.data();
  rows.values = values.data();
  rows.count = values.size();
  std::string path = dir.file("whole.holap");
  holap::Status written = holap::writeCube(path, shape, rows);
  EXPECT_TRUE(written.ok()) << written.message;
  return path;
}

TEST_F(HolapScanToolTest, CheckNamesTheTruncationAtEveryPageBoundary) {
  std::string whole = readFile(fourPageCube(dir));
  const int32_t numDataPages =
      decodeInt32(reinterpret_cast<const unsigned char*>(whole.data()) + HEADER_NUM_DATA_PAGES_OFFSET);
  ASSERT_EQ(numDataPages, 4);
  ASSERT_EQ(whole.size(), 5u * HOLAP_PAGE_SIZE);
  EXPECT_EQ(holap({"check", dir.file("whole.holap")}).out, dir.file("whole.holap") + ": ok\n");

  std::string path = dir.file("cut.holap");
  for (int64_t pages = 1; pages <= numDataPages; pages++) {
    SCOPED_TRACE(std::to_string(pages) + " pages kept");
    writeFile(path, whole.substr(0, static_cast<size_t>(pages * HOLAP_PAGE_SIZE)));
    ProcessResult checked = holap({"check", path});
    EXPECT_EQ(checked.exitStatus, 1) << checked.out << checked.err;
    EXPECT_EQ(checked.out, path + ": error: truncated: the file is " + std::to_string(pages * HOLAP_PAGE_SIZE) +
                               " bytes and ends before its last data page, which begins at byte " +
                               std::to_string(numDataPages * HOLAP_PAGE_SIZE) + " with 8 bytes of header words\n");
    // No row comes from a file cut short.
    ProcessResult dumped = holap({"dump", path});
    EXPECT_NE(dumped.exitStatus, 0);
    EXPECT_TRUE(dumped.out.empty()) << dumped.out;
  }
}

TEST_F(HolapScanToolTest, InsideTheLastDataPageOnlyAMissingPayloadIsAnError) {
  std::string whole = readFile(fourPageCube(dir));
  const size_t lastPage = 4 * HOLAP_PAGE_SIZE;
  size_t end = whole.find_last_not_of('\0');
  ASSERT_GT(end, lastPage);
  std::string path = dir.file("cut.holap");
  // Right after the last written byte: the zeros that are missing read as
  // the padding they were.
  writeFile(path, whole.substr(0, end + 1));
  EXPECT_EQ(holap({"check", path}).exitStatus, 0);
  EXPECT_EQ(holap({"dump", path}).out, holap({"dump", dir.file("whole.holap")}).out);
  // One byte less: the last payload runs past the end of the file.
  writeFile(path, whole.substr(0, end));
  ProcessResult checked = holap({"check", path});
  EXPECT_EQ(checked.exitStatus, 1);
  EXPECT_NE(checked.out.find("truncated: the payload of 400 bytes runs past the end of the file, at byte " +
                             std::to_string(end) + "\n"),
            std::string::npos)
      << checked.out;
}

}  // namespace
