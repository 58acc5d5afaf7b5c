// The holap tool driven as a process: outputs and exit statuses.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console/holapCatalog.h"
#include "console/holapDataAccess.h"
#include "format/holapFormat.h"
#include "scan/holapScan.h"
#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using cube_fixture::mixedPayload;
using cube_fixture::sparseEntries;
using testing_support::fileExists;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::splitLines;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

ProcessResult holap(const std::vector<std::string>& arguments, const std::string& input = "") {
  return testing_support::runTool(arguments, input);
}

// Compares long outputs line by line, reporting only the first difference.
void expectSameLines(const std::string& actual, const std::string& expected) {
  std::vector<std::string> got = splitLines(actual), want = splitLines(expected);
  // The loop ends with the shorter list. A difference in the number of lines is left to the checks
  // after it.
  for (size_t i = 0; i < got.size() && i < want.size(); i++)
    if (got[i] != want[i]) {
      ADD_FAILURE() << "line " << i + 1 << ": got '" << got[i] << "', want '" << want[i] << "'";
      return;
    }
  EXPECT_EQ(got.size(), want.size());
  // Compares bytes as well as lines, so that a difference which splitting into lines can hide,
  // such as a missing last newline, still fails.
  EXPECT_EQ(actual.size(), expected.size());
}

// A 10 x 7 cube in 4 x 3 chunks with one chunk in each encoding and 19
// non-zero cells inside the cube (see the expected dump below). The entry
// of chunk 8, the last, begins at *lastEntry when asked for.
CubeFileBuilder sampleCube(cube_fixture::Place* lastEntry = nullptr) {
  CubeFileBuilder cube;
  // The grid is 3 x 3, since 10 / 4 and 7 / 3 both round up to 3, and its nine chunks are numbered
  // row by row. Chunk 4 is the middle one, beginning at (4, 3), and chunk 8 the last corner,
  // beginning at (8, 6).
  cube.setHeader({10, 7}, {4, 3}, 4);
  // Closed as our writer closes a file: the last page's baseChunkNum is the
  // number of chunks, so the zeros after the last entry name no chunk.
  cube.page(0).setBase(9);
  std::vector<int32_t> dense;
  // Offset o of chunk 0 is cell (o / 3, o % 3). Offset 5, cell (1, 2), becomes a zero that is
  // stored all the same, which queries must treat like an absent cell. Offset 11, cell (3, 2), is
  // then made negative.
  for (int o = 0; o < 12; o++) dense.push_back(o == 5 ? 0 : o + 1);
  dense[11] = -12;
  cube.appendEntry(0, CHUNK_DENSE, denseCells(dense));
  // The dense part takes rows 1 and 3 and columns 0 and 2 of the chunk, which gives cells (5, 3),
  // (5, 5), (7, 3) and (7, 5). Sparse keys 2 and 10 are offsets (0, 2) and (3, 1), the cells (4,
  // 5) and (7, 4).
  cube.appendEntry(4, CHUNK_MIXED,
                   mixedPayload({4, 3}, {{1, 3}, {0, 2}}, denseCells({31, 33, 51, 53}),
                                sparseEntries(1, {{2, cell32(2)}, {10, cell32(10)}})));
  // The cube ends at row 9 and column 6, so of this chunk only offsets 0 and 3, the cells (8, 6)
  // and (9, 6), belong to it. Offset 4 would be (9, 7), outside the cube, so its 99 must not turn
  // up in any output or count. That leaves 11 + 6 + 2 = 19 cells.
  cube_fixture::Place last =
      cube.appendEntry(8, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(80)}, {3, cell32(83)}, {4, cell32(99)}}));
  if (lastEntry) *lastEntry = last;
  return cube;
}

// Eleven rows come from chunk 0, six from chunk 4 and two from chunk 8. Within the mixed chunk the
// two parts are merged in cell order: the sparse "4 5 2" stands before the dense "5 3 31", and the
// sparse "7 4 10" between two dense cells.
const char kSampleDump[] =
    "0 0 1\n0 1 2\n0 2 3\n1 0 4\n1 1 5\n2 0 7\n2 1 8\n2 2 9\n3 0 10\n3 1 11\n3 2 -12\n"
    "4 5 2\n5 3 31\n5 5 33\n7 3 51\n7 4 10\n7 5 53\n"
    "8 6 80\n9 6 83\n";

class HolapToolTest : public testing_support::ToolTest {
 protected:
  // Returns the path, so a cube can be written and named in one expression. Two cubes that a test
  // needs at the same time must be given different names.
  std::string write(const CubeFileBuilder& cube, const std::string& name = "cube.holap") {
    std::string path = dir.file(name);
    cube.writeTo(path);
    return path;
  }
  TempDir dir;
};

// ---- usage ----

TEST_F(HolapToolTest, HelpOnEverySubcommandExitsZero) {
  // The first element spells out its type because the type of the whole list is deduced from it;
  // an inner list in braces has no type of its own.
  for (std::vector<std::string> arguments : {std::vector<std::string>{"--help"},
                                             {"build", "--help"},
                                             {"info", "--help"},
                                             {"get", "--help"},
                                             {"check", "--help"},
                                             {"dump", "--help"}}) {
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("Usage"), std::string::npos) << result.out;
  }
}

TEST_F(HolapToolTest, BadUsageExitsTwo) {
  std::string cube = write(sampleCube());
  // The cases are no command, an unknown one, missing, surplus and unknown arguments, and a build
  // that names its input but no output.
  for (std::vector<std::string> arguments : {
           std::vector<std::string>{},
           {"frobnicate"},
           {"info"},
           {"info", cube, "extra"},
           {"info", "--colour", cube},
           {"check"},
           {"dump"},
           {"get"},
           {"build"},
           {"build", "--dims", "10,7", "--chunks", "4,3", "--cell-size", "4", dir.file("rows.txt")},
       }) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 2) << result.out << result.err;
    EXPECT_FALSE(result.err.empty());
  }
}

// Every command that opens a cube says in one line why it cannot: the path
// as given, then what is wrong. check gives a header's fault as its finding,
// on standard output.
TEST_F(HolapToolTest, AFileThatCannotBeReadIsOneLineNamingItAsGiven) {
  ASSERT_EQ(mkdir(dir.file("folder.holap").c_str(), 0755), 0);
  writeFile(dir.file("empty.holap"), "");
  // Two pages of text, long enough to pass for a file with a header page, so the header words
  // decide. The first four bytes are 31 2c 32 2c in hexadecimal, which read as a little-endian
  // number are 0x2c322c31 = 741485617.
  std::string csv;
  while (csv.size() < 2 * HOLAP_PAGE_SIZE) csv += "1,2,3,4\n";
  writeFile(dir.file("sales.holap"), csv);
  writeFile(dir.file("notes.holap"), "not a cube\n");
  // Cut before its only data page.
  CubeFileBuilder cut = sampleCube();
  // The header page is all that is left, while the header still counts one data page. That page
  // would begin at byte 4096 and has 8 bytes of header words, which is where the 4104 in the
  // expected report comes from.
  cut.setFileLength(HOLAP_PAGE_SIZE);
  write(cut, "cut.holap");
  // Cut inside the page index, which goes on after the data pages.
  CubeFileBuilder longIndex;
  longIndex.setHeader({5}, {5}, 1);
  // One data page more than the header page has index entries for, so the last entry of the index
  // belongs to an index page behind the data pages.
  longIndex.setNumDataPages(HEADER_INDEX_ENTRIES + 1);
  // The length covers the header page and the data pages and stops there. The one index entry
  // still needed takes 4 bytes, so the index ends 4 bytes past the end of the file, as `indexEnd`
  // says.
  longIndex.setFileLength(int64_t{HEADER_INDEX_ENTRIES + 2} * HOLAP_PAGE_SIZE);
  write(longIndex, "index.holap");
  const std::string indexEnd = std::to_string(int64_t{HEADER_INDEX_ENTRIES + 2} * HOLAP_PAGE_SIZE + 4);
  const std::string indexFault = "the file is " + std::to_string(int64_t{HEADER_INDEX_ENTRIES + 2} * HOLAP_PAGE_SIZE) +
                                 " bytes, shorter than its page index, which ends at byte " + indexEnd;
  const struct {
    const char* name;
    std::string fault;         // after the path, as every command but check reports it
    std::string checkFinding;  // check's finding after "PATH: error: ", when check has one
  } cases[] = {
      {"missing.holap", std::string(": cannot open: ") + strerror(ENOENT), ""},
      {"notes.holap/inner.holap", std::string(": cannot open: ") + strerror(ENOTDIR), ""},
      {"folder.holap", " is not a regular file", ""},
      {"empty.holap", " is not a holap cube file (the file is 0 bytes, shorter than its header page)",
       "not a holap cube file (the file is 0 bytes, shorter than its header page)"},
      {"notes.holap", " is not a holap cube file (the file is 11 bytes, shorter than its header page)",
       "not a holap cube file (the file is 11 bytes, shorter than its header page)"},
      // "1,2," read as numDimensions.
      {"sales.holap", " is not a holap cube file (numDimensions 741485617 is outside 1 to 128)",
       "not a holap cube file (numDimensions 741485617 is outside 1 to 128)"},
      {"cut.holap",
       " is 4096 bytes long, but its header implies at least 4104 bytes: its last data page (0) begins at byte 4096",
       "truncated: the file is 4096 bytes and ends before its last data page, which begins at byte 4096 with 8 bytes "
       "of header words"},
      {"index.holap", ": " + indexFault, indexFault},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    for (const char* command : {"get", "sum", "info", "check", "dump"}) {
      SCOPED_TRACE(std::string(command) + " " + c.name);
      std::vector<std::string> arguments{command, path};
      // With a tuple given, get does not turn to standard input. The cube of index.holap has one
      // dimension, so "0,0" would not suit it; the report expected is still the file's fault
      // alone, found before the tuple matters.
      if (std::string(command) == "get") arguments.push_back("0,0");
      ProcessResult result = holap(arguments);
      // What is wrong inside a file is what check is there to find, so it goes to standard output
      // with status 1. A path that cannot be opened, or is no regular file, leaves nothing to
      // examine, and check then fails like the other commands.
      if (std::string(command) == "check" && !c.checkFinding.empty()) {
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out, path + ": error: " + c.checkFinding + "\n");
        EXPECT_EQ(result.err, "");
        continue;
      }
      EXPECT_EQ(result.exitStatus, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "holap " + std::string(command) + ": " + path + c.fault + "\n");
    }
  }
}

// (The table above has a path that cannot be opened for another reason,
// which root meets too.)
TEST_F(HolapToolTest, AFileWithoutReadPermissionIsOneLine) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its permissions";
  std::string path = write(sampleCube());
  // Mode 0 takes the read permission away from the file's owner as well.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  for (const char* command : {"get", "sum", "info", "check", "dump"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> arguments{command, path};
    if (std::string(command) == "get") arguments.push_back("0,0");
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, "holap " + std::string(command) + ": " + path + ": cannot open: " + strerror(EACCES) + "\n");
  }
}

// ---- info ----

TEST_F(HolapToolTest, InfoPrintsAShortSummaryShapeFirst) {
  std::string cube = write(sampleCube());
  ProcessResult result = holap({"info", cube});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // 19 of 70 cells are 27.1%. The zero stored at (1, 2) and the value 99 outside the cube are not
  // among the 19. Six of the nine chunks have no entry, and two pages of 4096 bytes make the 8192.
  EXPECT_EQ(result.out, cube +
                            "\n"
                            "shape:          10 x 7 (70 cells)\n"
                            "chunks:         4 x 3 (9 in the grid)\n"
                            "cell size:      4 bytes\n"
                            "cells stored:   19 (27.1%)\n"
                            "chunks stored:  1 dense, 1 mixed, 1 sparse, 6 not stored\n"
                            "pages:          1 header, 1 data, 0 index\n"
                            "file size:      8192 bytes\n"
                            "notes:          0\n");
  EXPECT_TRUE(result.err.empty()) << result.err;
}

TEST_F(HolapToolTest, InfoCountsThePagesOfEveryKind) {
  // One data page more than the header page's index holds: the page index
  // goes on in an index page after the data pages.
  CubeFileBuilder cube;
  cube.setHeader({5}, {5}, 1);
  // The listing below expects 764 data pages, one more than the 763 entries of the header page's
  // index. With the header page and one index page the file has 1 + 764 + 1 = 766 pages.
  cube.setNumDataPages(HEADER_INDEX_ENTRIES + 1);
  std::string path = write(cube);
  ProcessResult result = holap({"info", path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, path +
                            "\n"
                            "shape:          5 (5 cells)\n"
                            "chunks:         5 (1 in the grid)\n"
                            "cell size:      1 byte\n"
                            "cells stored:   0 (0%)\n"
                            "chunks stored:  0 dense, 0 mixed, 0 sparse, 1 not stored\n"
                            "pages:          1 header, 764 data, 1 index\n"
                            "file size:      " +
                            std::to_string(766 * HOLAP_PAGE_SIZE) +
                            " bytes\n"
                            "notes:          0\n");
}

TEST_F(HolapToolTest, InfoPagesListsTheHeaderAndEveryPageThenTheSummary) {
  std::string cube = write(sampleCube());
  ProcessResult result = holap({"info", "--pages", cube});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // This listing gives the fill as a fraction, 19 / 70 = 0.271429, where the short summary gives a
  // percentage. The comparison is exact, blank lines and spelling included, so a change to the
  // wording of the listing shows here.
  EXPECT_EQ(result.out,
            "\n\nPrinting File Header....\n"
            "numDimensions: 2\n"
            "cellSize: 4\n"
            "numDataPages: 1\n"
            "Dimesnion Size for DIM 0 is 10\n"
            "Dimesnion Size for DIM 1 is 7\n"
            "Chunk Size for DIM 0 is 4\n"
            "Chunk Size for DIM 1 is 3\n"
            "Page Num:   0  ChunkNum:     0\n"
            "\n\n"
            "dense chunks: 1\n"
            "mixed chunks: 1\n"
            "sparse chunks: 1\n"
            "not-stored chunks: 6\n"
            "stored cells: 19\n"
            "fill ratio: 0.271429\n"
            "file size: 8192\n"
            "notes: 0\n");
  EXPECT_TRUE(result.err.empty()) << result.err;
  // The two options ask for different forms of the same output, so together they are refused
  // before anything is printed.
  ProcessResult both = holap({"info", "--pages", "--json", cube});
  EXPECT_EQ(both.exitStatus, 2);
  EXPECT_TRUE(both.out.empty()) << both.out;
  EXPECT_EQ(both.err, "holap info: " + cube + ": --pages and --json cannot be given together\n");
}

TEST_F(HolapToolTest, InfoJsonHoldsTheSameFacts) {
  CubeFileBuilder cube;
  cube.setHeader({10, 7}, {4, 3}, 4);
  // Twelve ones are the cube's 12 stored cells. The zero in chunk 3 makes that chunk count as
  // sparse but adds no cell, so the ratio is 12 / 70 = 0.171429. The header page and two data
  // pages make the 12288 bytes.
  cube.appendEntry(0, CHUNK_DENSE, denseCells(std::vector<int32_t>(12, 1)));
  cube.setCursor(1, 0);
  cube.appendEntry(3, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(0)}}));  // a stored zero cell
  // A quotation mark is legal in a file name but ends a JSON string, so the output must put a
  // backslash before it.
  std::string path = write(cube, "a\"b.holap");
  ProcessResult result = holap({"info", "--json", path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::string escaped = path;
  escaped.replace(escaped.find('"'), 1, "\\\"");
  EXPECT_EQ(result.out, "{\n  \"file\": \"" + escaped +
                            "\",\n"
                            "  \"header\": {\n"
                            "    \"numDimensions\": 2,\n"
                            "    \"cellSize\": 4,\n"
                            "    \"numDataPages\": 2,\n"
                            "    \"dimensionSizes\": [10, 7],\n"
                            "    \"chunkSizes\": [4, 3]\n"
                            "  },\n"
                            "  \"pageIndex\": [0, 3],\n"
                            "  \"summary\": {\n"
                            "    \"chunks\": 9,\n"
                            "    \"denseChunks\": 1,\n"
                            "    \"mixedChunks\": 0,\n"
                            "    \"sparseChunks\": 1,\n"
                            "    \"notStoredChunks\": 7,\n"
                            "    \"storedCells\": 12,\n"
                            "    \"cubeCells\": 70,\n"
                            "    \"fillRatio\": 0.171429,\n"
                            "    \"fileSize\": 12288,\n"
                            "    \"violations\": 0,\n"
                            "    \"notes\": 2\n"
                            "  }\n}\n");
}

TEST_F(HolapToolTest, InfoOnAFaultyCubeReportsTheErrorsAndExitsOne) {
  CubeFileBuilder cube = sampleCube();
  // The builder takes the entry as it is given, which allows a cube to be made that breaks the
  // order of chunks.
  cube.appendEntry(8, CHUNK_SPARSE, sparseEntries(1, {{1, cell32(1)}}));  // chunk 8 twice
  std::string path = write(cube);
  ProcessResult result = holap({"info", path});
  EXPECT_EQ(result.exitStatus, 1);
  // The second entry of chunk 8 adds nothing: the count is the same 19 as for the sound cube, so
  // the summary is still printed in full next to the error.
  EXPECT_NE(result.out.find("cells stored:   19 (27.1%)\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, path +
                            ": error: data page 0 offset 125: chunk 8 does not follow chunk 8: entries must be in "
                            "strictly increasing chunk order\n");
}

TEST_F(HolapToolTest, InfoPrintsTheNotesThatCheckPrintsAndExitsZero) {
  CubeFileBuilder cube = sampleCube();
  cube.setIndexEntry(0, 2);  // another form of index: every search still starts at page 0
  std::string path = write(cube);
  const std::string note =
      path + ": note: page index entry 0 is 2, but the first entry that begins on data page 0 is chunk 0\n";
  ProcessResult result = holap({"info", path});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("file size:      8192 bytes\nnotes:          1\n" + note), std::string::npos) << result.out;
  // The notes come last, after the line that counts them.
  EXPECT_EQ(result.out.substr(result.out.size() - note.size()), note);
  EXPECT_TRUE(result.err.empty()) << result.err;
  // The line of the note is the same in both commands. check prints it before its verdict, info
  // after its summary, and neither lets a note change the exit status from 0.
  ProcessResult checked = holap({"check", path});
  EXPECT_EQ(checked.exitStatus, 0);
  EXPECT_EQ(checked.out, note + path + ": ok, 1 note\n");
  // The listing of --pages counts them only, as it always did.
  ProcessResult pages = holap({"info", "--pages", path});
  EXPECT_NE(pages.out.find("stored cells: 19\nfill ratio: 0.271429\nfile size: 8192\nnotes: 1\n"), std::string::npos)
      << pages.out;
  EXPECT_EQ(pages.out.find("note:"), std::string::npos) << pages.out;
}

// 150 data pages without entries whose index entries climb: every page from
// 1 on has an index entry of another form than ours, harmless in a cube
// that stores nothing, so each is a note.
CubeFileBuilder cubeOfManyNotes() {
  CubeFileBuilder cube;
  cube.setHeader({10, 7}, {4, 3}, 4);
  cube.setNumDataPages(150);
  std::vector<int32_t> index;
  // Entry k is k. Entry 0 is 0 and draws no note, which leaves 149 notes for the 150 pages.
  for (int k = 0; k < 150; k++) index.push_back(k);
  cube.setIndex(index);
  return cube;
}

TEST_F(HolapToolTest, InfoCapsTheNoteLinesAsCheckDoes) {
  std::string path = write(cubeOfManyNotes());
  ProcessResult info = holap({"info", path});
  EXPECT_EQ(info.exitStatus, 0) << info.err;
  ProcessResult checked = holap({"check", path});
  // The same 100 notes and the line that counts the rest, after the summary.
  std::string findings = checked.out.substr(0, checked.out.rfind(path + ": ok"));
  // 100 notes and the line that counts the rest; the verdict of check was cut off above.
  ASSERT_EQ(splitLines(findings).size(), 101u);
  EXPECT_NE(info.out.find("notes:          149\n" + findings), std::string::npos) << info.out;
  EXPECT_EQ(info.out.substr(info.out.size() - findings.size()), findings);
}

// ---- check ----

TEST_F(HolapToolTest, CheckPassesASoundCube) {
  std::string path = write(sampleCube());
  ProcessResult result = holap({"check", path});
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
  // A bare "ok" with no count of notes: sampleCube closes its last page the way the writer does,
  // so there is nothing to remark on.
  EXPECT_EQ(result.out, path + ": ok\n");
  EXPECT_TRUE(result.err.empty()) << result.err;
}

TEST_F(HolapToolTest, CheckPrintsOneLinePerViolation) {
  CubeFileBuilder cube = sampleCube();
  // The place returned counts its position from the end of the page's 8 header bytes, while the
  // finding counts from the start of the page. That is why 8 is added below.
  cube_fixture::Place repeated = cube.appendEntry(8, CHUNK_SPARSE, sparseEntries(1, {{1, cell32(1)}}));
  std::string path = write(cube);
  ProcessResult result = holap({"check", path});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, path + ": error: data page 0 offset " + std::to_string(repeated.position + 8) +
                            ": chunk 8 does not follow chunk 8: entries must be in strictly increasing chunk order\n");
}

TEST_F(HolapToolTest, CheckReportsAHeaderFaultWithoutAPlace) {
  CubeFileBuilder cube;
  cube.setHeader({10, 7}, {4, 3}, 4);
  cube.setNumDataPages(1);
  // Overwrites the 2 that setHeader put there with the first value above the limit of 128. The
  // fault is in the header, so the finding names no data page and no offset.
  cube.poke32(HEADER_NUM_DIMENSIONS_OFFSET, 129);
  std::string path = write(cube);
  ProcessResult result = holap({"check", path});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, path + ": error: not a holap cube file (numDimensions 129 is outside 1 to 128)\n");
}

TEST_F(HolapToolTest, CheckCapsTheFindingLines) {
  std::string path = write(cubeOfManyNotes());
  ProcessResult result = holap({"check", path});
  EXPECT_EQ(result.exitStatus, 0);
  std::vector<std::string> lines = splitLines(result.out);
  // 100 notes, the line that counts them all and the verdict make 102 lines.
  ASSERT_EQ(lines.size(), 102u);
  EXPECT_EQ(
      lines[0],
      path + ": note: page index entry 1 is 1, but no entry begins on data page 1, so it would equal entry 0 (0)");
  EXPECT_EQ(lines[100], path + ": 0 errors and 149 notes, the first 100 shown");
  EXPECT_EQ(lines[101], path + ": ok, 149 notes");
}

// ---- dump ----

TEST_F(HolapToolTest, DumpPrintsEveryStoredNonZeroCellAsARow) {
  ProcessResult result = holap({"dump", write(sampleCube())});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, kSampleDump);
  EXPECT_TRUE(result.err.empty()) << result.err;
}

TEST_F(HolapToolTest, DumpPrintsNarrowCellsAsNonNegative) {
  CubeFileBuilder cube;
  // The chunk grid is 2 x 2 x 1, so chunk 1 is (0, 1, 0) and begins at cell (0, 2, 0). Key 7, the
  // last of its eight cells, is offset (1, 1, 1), which makes it cell (1, 3, 1).
  cube.setHeader({4, 4, 2}, {2, 2, 2}, 1);
  cube.appendEntry(1, CHUNK_SPARSE, sparseEntries(1, {{0, "\xff"}, {7, "\x80"}}));
  ProcessResult result = holap({"dump", write(cube)});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // One-byte cells are unsigned. If the bytes ff and 80 were widened with their sign, these rows
  // would end in -1 and -128.
  EXPECT_EQ(result.out, "0 2 0 255\n1 3 1 128\n");
}

TEST_F(HolapToolTest, DumpRefusesCellsWiderThanAMeasure) {
  CubeFileBuilder cube;
  // A cube may have cells of 5 bytes, and get prints them, but a row's measure has at most 4
  // bytes. dump therefore refuses the cube before it prints a row.
  cube.setHeader({4}, {4}, 5);
  cube.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{1, std::string("\1\2\3\4\5", 5)}}));
  std::string path = write(cube);
  ProcessResult result = holap({"dump", path});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_TRUE(result.out.empty());
  EXPECT_EQ(result.err, "holap dump: " + path + ": cells of 5 bytes do not fit a row's measure (at most 4 bytes)\n");
}

TEST_F(HolapToolTest, DumpOfAFaultyCubeSkipsTheBadChunkAndExitsOne) {
  CubeFileBuilder cube;
  cube.setHeader({10, 7}, {4, 3}, 4);
  // Key 1 after key 4 breaks the ascending order within the chunk. Chunk 1, which follows, is
  // sound.
  cube.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{4, cell32(6)}, {1, cell32(7)}}));
  cube.appendEntry(1, CHUNK_SPARSE, sparseEntries(1, {{0, cell32(9)}}));
  std::string path = write(cube);
  ProcessResult result = holap({"dump", path});
  EXPECT_EQ(result.exitStatus, 1);
  // The one row is that of chunk 1, which begins at cell (0, 3). Key 4 of chunk 0 was in order
  // when it was met, yet it gives no row either: a faulty chunk is left out as a whole.
  EXPECT_EQ(result.out, "0 3 9\n");
  EXPECT_EQ(result.err, path + ": error: data page 0 offset 8: sparse key 1 does not ascend from the previous key 4\n");
}

// ---- get ----

TEST_F(HolapToolTest, GetPrintsOneValuePerTuple) {
  std::string path = write(sampleCube());
  // The tuples meet each kind of cell: (0, 0), (3, 2) and the stored zero (1, 2) in the dense
  // chunk, (7, 4) and (5, 5) in the sparse and the dense part of the mixed one, (9, 6) in the
  // sparse one. (9, 0) lies in chunk 6, which is not stored, and (4, 4) is absent from a chunk
  // that is.
  ProcessResult result = holap({"get", path, "0,0", "3,2", "1,2", "7,4", "5,5", "9,6", "9,0", "4,4"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "1\n-12\n0\n10\n33\n83\n0\n0\n");
}

TEST_F(HolapToolTest, GetAnswersEveryTupleAndExitsOneAfterABadOne) {
  std::string path = write(sampleCube());
  // 99999999999 does not fit in 32 bits. It must be reported as out of range with its own digits,
  // not wrapped into a number that might fall inside the cube.
  ProcessResult result = holap({"get", path, "0,1", "10,0", "0,-1", "1,2,3", "x", "0,2", "0,99999999999"});
  EXPECT_EQ(result.exitStatus, 1);
  // A bad tuple still takes one line of output, so answer n belongs to tuple n whatever came
  // before it.
  EXPECT_EQ(result.out,
            "2\nerror: out of range\nerror: out of range\nerror: malformed tuple\nerror: malformed tuple\n3\n"
            "error: out of range\n");
  EXPECT_EQ(splitLines(result.err),
            (std::vector<std::string>{
                "holap get: " + path + ": tuple '10,0': coordinate 0 is 10, outside 0 to 9",
                "holap get: " + path + ": tuple '0,-1': coordinate 1 is -1, outside 0 to 6",
                "holap get: " + path + ": tuple '1,2,3': expected 2 integers separated by commas or blanks",
                "holap get: " + path + ": tuple 'x': expected 2 integers separated by commas or blanks",
                "holap get: " + path + ": tuple '0,99999999999': coordinate 1 is 99999999999, outside 0 to 6",
            }));
}

TEST_F(HolapToolTest, GetReadsTuplesFromStandardInput) {
  std::string path = write(sampleCube());
  std::string input;
  std::string expected;
  const std::vector<std::string> dump = splitLines(kSampleDump);
  // 200 rounds of 19 rows make 3800 tuples. Odd rounds end their lines in CR LF, so the carriage
  // return must not be taken as part of the last number.
  for (int round = 0; round < 200; round++) {
    for (const std::string& row : dump) {
      std::istringstream fields(row);
      int x, y;
      std::string value;
      fields >> x >> y >> value;
      input += std::to_string(x) + "," + std::to_string(y) + (round % 2 ? "\r\n" : "\n");
      expected += value + "\n";
    }
  }
  // An empty line gets an answer too, or the lines after it would no longer match. Blanks around
  // the numbers are allowed: (2, 0) is 7. The last tuple has no newline and is still answered; its
  // 8 is outside 0 to 6.
  input += "\n 2 , 0 \n8,8";
  expected += "error: malformed tuple\n7\nerror: out of range\n";
  ProcessResult result = holap({"get", path}, input);
  EXPECT_EQ(result.exitStatus, 1);
  expectSameLines(result.out, expected);
}

TEST_F(HolapToolTest, GetPrintsWideCellsAsHexBytes) {
  CubeFileBuilder cube;
  cube.setHeader({4}, {4}, 5);
  // The length is passed with the text so that the cell is exactly these five bytes.
  cube.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{1, std::string("\1\2\3\4\xfe", 5)}}));
  ProcessResult result = holap({"get", write(cube), "1", "2"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // The bytes appear in the order in which they are stored. Cell 2 is absent and prints as a full
  // cell of zero bytes.
  EXPECT_EQ(result.out, "01 02 03 04 fe\n00 00 00 00 00\n");
}

// ---- build ----

// Rows of a 40 x 30 x 20 cube: a dense block, a mixed-looking slab, scattered
// cells and a few negative measures; enough to fill several pages.
std::string manyRows() {
  std::string rows;
  uint32_t state = 12345;
  // A linear congruential generator with a fixed start, so the rows are the same on each run. The
  // comma operator updates the state first and then returns bits 8 to 23, a number from 0 to
  // 65535; the lowest bits of such a generator repeat in short cycles and are dropped.
  auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 8) & 0xffff; };
  // 512 cells with the measures 1 to 512. With the chunks of 8 x 8 x 8 that the tests use, they
  // fill the first chunk completely.
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++)
      for (int z = 0; z < 8; z++)
        rows += std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + " " +
                std::to_string(x * 64 + y * 8 + z + 1) + "\n";
  // Takes every second x only, so 4 x 8 x 4 = 128 cells lie in a regular pattern with gaps. The
  // measures are negative, and a tab after the first coordinate shows that build takes tabs and
  // blanks alike.
  for (int x = 16; x < 24; x += 2)
    for (int y = 8; y < 16; y++)
      for (int z = 8; z < 12; z++)
        rows += std::to_string(x) + "\t" + std::to_string(y) + " " + std::to_string(z) + " " +
                std::to_string(-(x + y + z)) + "\n";
  for (int i = 0; i < 3000; i++) {
    // The three initialisers are evaluated from left to right, so the coordinates come from the
    // sequence in a fixed order.
    int x = static_cast<int>(next() % 40), y = static_cast<int>(next() % 30), z = static_cast<int>(next() % 20);
    // These two tests keep the scattered rows out of the block and the slab, whose measures would
    // otherwise be replaced. Scattered cells can still repeat one another, which is why builds
    // from these rows ask for --on-duplicate last.
    if (x < 8 && y < 8 && z < 8) continue;
    if (x >= 16 && x < 24 && y >= 8 && y < 16 && z >= 8 && z < 12) continue;
    rows += std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + " " + std::to_string(next()) + "\n";
  }
  return rows;
}

// The last measure given for each cell, as "x,y,z" -> value.
std::map<std::string, std::string> lastValues(const std::string& rows) {
  std::map<std::string, std::string> cells;
  std::istringstream in(rows);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string x, y, z, value;
    // Reading with >> skips blanks and tabs alike, so both kinds of row are split correctly.
    fields >> x >> y >> z >> value;
    // A later row overwrites an earlier one for the same cell, which is the rule of --on-duplicate
    // last. The map sorts its keys as text, so "10,0,0" comes before "2,0,0"; that does no harm,
    // because get answers tuples in whatever order they come.
    cells[x + "," + y + "," + z] = value;
  }
  return cells;
}

TEST_F(HolapToolTest, BuildDumpBuildGivesTheSameCube) {
  std::string rows = manyRows();
  // Repeated cells keep their last measure; zero measures store nothing.
  rows += "3 3 3 0\n39 29 19 5\n39 29 19 6\n";
  writeFile(dir.file("rows.txt"), rows);
  std::vector<std::string> shape{"--dims",      "40,30,20", "--chunks",       "8,8,8",
                                 "--cell-size", "4",        "--on-duplicate", "last"};
  std::vector<std::string> first{"build"};
  first.insert(first.end(), shape.begin(), shape.end());
  first.insert(first.end(), {dir.file("rows.txt"), dir.file("a.holap")});
  ProcessResult built = holap(first);
  ASSERT_EQ(built.exitStatus, 0) << built.err;
  EXPECT_NE(built.out.find("data pages: "), std::string::npos) << built.out;

  ProcessResult checked = holap({"check", dir.file("a.holap")});
  EXPECT_EQ(checked.out, dir.file("a.holap") + ": ok\n");
  ProcessResult info = holap({"info", dir.file("a.holap")});
  EXPECT_EQ(info.exitStatus, 0);

  ProcessResult dumped = holap({"dump", dir.file("a.holap")});
  ASSERT_EQ(dumped.exitStatus, 0) << dumped.err;
  std::vector<std::string> second{"build"};
  second.insert(second.end(), shape.begin(), shape.end());
  // The input "-" stands for standard input, through which the dump of the first cube is fed.
  second.insert(second.end(), {"-", dir.file("b.holap")});
  ProcessResult rebuilt = holap(second, dumped.out);
  ASSERT_EQ(rebuilt.exitStatus, 0) << rebuilt.err;
  ProcessResult redumped = holap({"dump", dir.file("b.holap")});
  // The first cube was built from rows in mixed order with repeated cells, the second from rows in
  // the order of the dump with each cell once. Equal dumps show that neither difference leaves a
  // trace in the cells.
  expectSameLines(redumped.out, dumped.out);
  EXPECT_EQ(holap({"check", dir.file("b.holap")}).exitStatus, 0);

  // Every cell given reads back as its last measure, zero ones as 0.
  std::map<std::string, std::string> cells = lastValues(rows);
  std::string tuples, expected;
  // Builds the questions and the answers in one pass over the map, so line n of one belongs to
  // line n of the other.
  for (const auto& [tuple, value] : cells) {
    tuples += tuple + "\n";
    expected += value + "\n";
  }
  EXPECT_EQ(cells["3,3,3"], "0");
  EXPECT_EQ(cells["39,29,19"], "6");
  // Both cubes are asked, so a cell lost on the way through the dump would show as well.
  for (const std::string& cube : {dir.file("a.holap"), dir.file("b.holap")}) {
    ProcessResult values = holap({"get", cube}, tuples);
    EXPECT_EQ(values.exitStatus, 0) << values.err;
    expectSameLines(values.out, expected);
  }
  size_t dumpedCells = splitLines(dumped.out).size();
  EXPECT_EQ(dumpedCells, cells.size() - 1);  // all but the zero cell
  EXPECT_NE(info.out.find("cells stored:   " + std::to_string(dumpedCells) + " ("), std::string::npos) << info.out;
}

TEST_F(HolapToolTest, BuildPrintsASummaryOfTheSampleCube) {
  std::string sample = std::string(HOLAP_SOURCE_DIR) + "/data/experiment.txt";
  ProcessResult result = holap(
      {"build", "--dims", "12,12,10", "--chunks", "4,4,4", "--cell-size", "4", sample, dir.file("experiment.holap")});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Everything but the memory and the time, which vary from run to run.
  std::string out = result.out;
  // The lines up to this one depend on the input alone and are compared exactly. For the time it
  // is enough that its line follows.
  size_t varying = out.find("peak memory: ");
  ASSERT_NE(varying, std::string::npos) << out;
  EXPECT_NE(out.find("\ntime: ", varying), std::string::npos) << out;
  // One header page and one data page are 8192 bytes, and 8192 / 97 cells gives the 84.45 bytes
  // per cell.
  EXPECT_EQ(out.substr(0, varying),
            "rows read: 97\n"
            "stored cells: 97\n"
            "zero rows: 0 (not stored: a zero cell reads as absent)\n"
            "duplicates resolved: 0\n"
            "runs spilled: 0\n"
            "dense chunks: 1\n"
            "mixed chunks: 1\n"
            "sparse chunks: 2\n"
            "data pages: 1\n"
            "file size: 8192\n"
            "bytes per stored cell: 84.45\n");
  EXPECT_TRUE(result.err.empty()) << result.err;  // no progress without a terminal
  EXPECT_EQ(holap({"check", dir.file("experiment.holap")}).exitStatus, 0);
  EXPECT_EQ(holap({"get", dir.file("experiment.holap"), "0,0,0", "1,10,5", "5,5,5", "10,11,9"}).out,
            "100\n-42\n1111\n101109\n");
}

TEST_F(HolapToolTest, BuildOfNoRowsGivesAnEmptyCube) {
  writeFile(dir.file("rows.txt"), "");
  ProcessResult result =
      holap({"build", "--dims", "5", "--chunks", "2", "--cell-size", "2", dir.file("rows.txt"), dir.file("e.holap")});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("stored cells: 0\n"), std::string::npos);
  // With no cell stored there is nothing to divide by, so a dash stands in place of a number.
  EXPECT_NE(result.out.find("bytes per stored cell: -\n"), std::string::npos);
  EXPECT_EQ(holap({"check", dir.file("e.holap")}).exitStatus, 0);
  // 4 is the last coordinate of the dimension. A cube without a single entry must still answer for
  // it.
  EXPECT_EQ(holap({"get", dir.file("e.holap"), "4"}).out, "0\n");
}

TEST_F(HolapToolTest, DuplicatePoliciesLastAndSum) {
  // Cell (0, 0) gets 7 and 9, cell (1, 1) gets 5 and 0, cell (2, 1) gets 250 and 5. "last" leaves
  // 9, 0 and 5, so a final zero removes the cell's value; "sum" gives 16, 5 and 255, and 255 is
  // the largest number a cell of 1 byte holds.
  const std::string rows = "0 0 7\n1 1 5\n0 0 9\n1 1 0\n2 1 250\n2 1 5\n";
  struct Case {
    const char* policy;
    const char* values;
  } cases[] = {{"last", "9\n0\n5\n"}, {"sum", "16\n5\n255\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    std::string out = dir.file(std::string(c.policy) + ".holap");
    ProcessResult result = holap(
        {"build", "--dims", "3,2", "--chunks", "2,2", "--cell-size", "1", "--on-duplicate", c.policy, "-", out}, rows);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(holap({"get", out, "0,0", "1,1", "2,1"}).out, c.values);
  }
}

// `text` with every `word` replaced by `by`.
std::string replaceWord(std::string text, const std::string& word, const std::string& by) {
  // The search goes on behind the text just put in, so the loop ends even when `by` itself
  // contains `word`.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size()))
    text.replace(at, word.size(), by);
  return text;
}

// One build that must fail: `options` are added to the shape the cases share, and `rows` is the
// whole input file.
struct BuildFailure {
  const char* name;
  std::vector<std::string> options;
  const char* rows;
  std::vector<std::string>
      messages;  // each must appear on standard error, in this order; {in} and {out} name the files
};

TEST_F(HolapToolTest, RejectedRowsFailTheBuildAndWriteNothing) {
  const std::vector<std::string> shape{"--dims", "3,7", "--chunks", "2,2"};
  const BuildFailure failures[] = {
      {"invalid character",
       {"--cell-size", "4"},
       "0 0 1\n1 x 2\n2 2 2\n",
       {"holap build: {in}: line 2, position 3 (column 2): coordinate 'x' is not an integer",
        "{in}: 1 row rejected; {out} not written"}},
      {"token count",
       {"--cell-size", "4"},
       "0 0 1\n1 2\n",
       {"holap build: {in}: line 2: 2 columns where 3 are expected (2 coordinates and a measure)"}},
      {"coordinate out of range",
       {"--cell-size", "4"},
       "0 0 1\n1 2 2\n2 7 1\n",
       {"holap build: {in}: line 3, position 3 (column 2): coordinate '7' is outside 0 to 6",
        "{in}: 1 row rejected; {out} not written"}},
      {"measure too large",
       {"--cell-size", "1"},
       "0 0 256\n0 1 255\n",
       {"holap build: {in}: line 1, position 5 (column 3): measure '256' does not fit a cell of 1 byte (0 to 255)"}},
      {"negative measure in unsigned cells",
       {"--cell-size", "2"},
       "0 0 -1\n",
       {"holap build: {in}: line 1, position 5 (column 3): measure '-1' does not fit a cell of 2 bytes (0 to 65535)"}},
      {"measure too large for 3 bytes",
       {"--cell-size", "3"},
       "0 0 16777216\n",
       {"holap build: {in}: line 1, position 5 (column 3): measure '16777216' does not fit a cell of 3 bytes (0 to "
        "16777215)"}},
      {"duplicate",
       {"--cell-size", "4"},
       "0 0 1\n1 2 5\n2 2 2\n1 2 6\n1 2 7\n",
       {"holap build: {in}: line 4: cell (1, 2) is already given at line 2",
        "holap build: {in}: line 5: cell (1, 2) is already given at line 2",
        "{in}: 2 rows rejected; {out} not written"}},
      {"sum overflow",
       {"--cell-size", "1", "--on-duplicate", "sum"},
       "0 0 200\n1 1 1\n0 0 100\n",
       {"holap build: {in}: line 3: the sum for cell (0, 0) reaches 300, which does not fit a cell of 1 byte (0 to "
        "255)"}},
      {"every fault reported",
       {"--cell-size", "1"},
       "0 0 1\n9 0 1\n0 0 2\n0 0 999\n",
       {"line 2, position 1 (column 1): coordinate '9'", "line 3: cell (0, 0) is already given at line 1",
        "line 4, position 5 (column 3): measure '999'", "{in}: 3 rows rejected; {out} not written"}},
  };
  for (const BuildFailure& failure : failures) {
    SCOPED_TRACE(failure.name);
    std::string in = dir.file("IN"), out = dir.file("OUT");
    writeFile(in, failure.rows);
    std::vector<std::string> arguments{"build"};
    arguments.insert(arguments.end(), shape.begin(), shape.end());
    arguments.insert(arguments.end(), failure.options.begin(), failure.options.end());
    arguments.insert(arguments.end(), {in, out});
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(result.out.empty()) << result.out;
    std::string err = result.err;
    // Taken by value, because the placeholders are replaced in this copy while the table stays as
    // it is.
    for (std::string message : failure.messages) {
      message = replaceWord(replaceWord(message, "{in}", in), "{out}", out);
      size_t at = err.find(message);
      EXPECT_NE(at, std::string::npos) << "missing: " << message << "\nin: " << result.err;
      // Drops the text up to the end of the message just found. The next one is searched for in
      // the rest only, and that is how the order of the messages is checked.
      if (at != std::string::npos) err = err.substr(at + message.size());
    }
    EXPECT_FALSE(fileExists(out));
    // The input is the one file left in the directory: neither the output nor a temporary file
    // beside it may remain.
    EXPECT_EQ(testing_support::listDirectory(dir.path()), std::vector<std::string>{"IN"});
  }
}

TEST_F(HolapToolTest, BuildRefusesBadShapesAndUnreadableInput) {
  writeFile(dir.file("rows.txt"), "0 0 1\n");
  // Each list breaks one rule: one chunk size for two dimensions, a dimension of 0, a negative
  // chunk size, a value that is no number, cell sizes of 5 and 0 where 1 to 4 are allowed, an
  // unknown policy, and chunk sizes that do not match the rows.
  const std::vector<std::vector<std::string>> badUsage{
      {"--dims", "3,7", "--chunks", "2", "--cell-size", "4"},
      {"--dims", "3,0", "--chunks", "2,2", "--cell-size", "4"},
      {"--dims", "3,7", "--chunks", "2,-2", "--cell-size", "4"},
      {"--dims", "3,x", "--chunks", "2,2", "--cell-size", "4"},
      {"--dims", "3,7", "--chunks", "2,2", "--cell-size", "5"},
      {"--dims", "3,7", "--chunks", "2,2", "--cell-size", "0"},
      {"--dims", "3,7", "--chunks", "2,2", "--cell-size", "4", "--on-duplicate", "max"},
      {"--chunks", "2,2,2", "--cell-size", "4"},  // the rows have 2 coordinates
  };
  for (const auto& options : badUsage) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> arguments{"build"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {dir.file("rows.txt"), dir.file("out.holap")});
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_FALSE(result.err.empty());
    EXPECT_FALSE(fileExists(dir.file("out.holap")));
  }

  // An input that cannot be opened ends with status 2, like bad usage. An output that cannot be
  // created, in the case after this one, ends with status 1.
  ProcessResult missing = holap({"build", "--dims", "3,7", "--chunks", "2,2", "--cell-size", "4",
                                 dir.file("missing.txt"), dir.file("out.holap")});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_NE(missing.err.find("holap build: " + dir.file("missing.txt") + ": cannot open the input"), std::string::npos)
      << missing.err;
  EXPECT_FALSE(fileExists(dir.file("out.holap")));

  ProcessResult unwritable = holap({"build", "--dims", "3,7", "--chunks", "2,2", "--cell-size", "4",
                                    dir.file("rows.txt"), dir.file("no/such/dir/out.holap")});
  EXPECT_EQ(unwritable.exitStatus, 1);
  EXPECT_NE(unwritable.err.find("holap build: " + dir.file("no/such/dir/out.holap") + ": "), std::string::npos)
      << unwritable.err;
}

// ---- damaged files ----

TEST_F(HolapToolTest, DamagedFilesNeverCrashTheTool) {
  std::string rows = manyRows();
  writeFile(dir.file("rows.txt"), rows);
  ASSERT_EQ(holap({"build", "--dims", "40,30,20", "--chunks", "8,8,8", "--cell-size", "4", "--on-duplicate", "last",
                   dir.file("rows.txt"), dir.file("sound.holap")})
                .exitStatus,
            0);
  const std::string sound = readFile(dir.file("sound.holap"));
  // A fixed seed, so that a round that fails can be run again; SCOPED_TRACE gives its number.
  std::mt19937 random(99);
  std::string damaged = dir.file("damaged.holap");
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string bytes = sound;
    // One to five bytes are overwritten, depending on the round. About half of them fall in the
    // first 64 bytes of data page 0, 1 or 2, where page words and entry headers steer the reading
    // of what follows; the rest fall anywhere in the file.
    for (int e = 0; e < 1 + round % 5; e++) {
      // Page words and entry headers of the first pages, or any byte.
      size_t at = random() % 2 ? HOLAP_PAGE_SIZE * (1 + random() % 3) + random() % 64 : random() % bytes.size();
      bytes[at] = static_cast<char>(random());
    }
    // One round in ten also cuts the file at a random length, which can be 0.
    if (round % 10 == 9) bytes.resize(random() % bytes.size());
    writeFile(damaged, bytes);
    for (std::vector<std::string> arguments : {std::vector<std::string>{"check", damaged},
                                               {"info", damaged},
                                               {"dump", damaged},
                                               {"get", damaged, "0,0,0", "39,29,19", "20,10,10"},
                                               {"stats", damaged},
                                               {"dump", damaged, "--box", "10:30,*,5:15"}}) {
      ProcessResult result = holap(arguments);
      // Damage inside a measure can go unnoticed and damage to the structure can be reported, so
      // any of the tool's own statuses will do. What must not happen is an end by a signal or with
      // some other status.
      EXPECT_TRUE(result.exitStatus == 0 || result.exitStatus == 1 || result.exitStatus == 2)
          << arguments[0] << " ended with " << result.exitStatus << "\n"
          << result.err;
      if (arguments[0] == "check") {
        // 100 findings and the line that counts them are the most that may appear, however much of
        // the file the damage upsets.
        EXPECT_LE(splitLines(result.out).size(), 101u);
      }
    }
  }
}

// ---- get through the mapped cube ----

using fast_read_cubes::ModelCube;

// A random cube written by the cube writer, its model kept for the answers.
ModelCube writtenCube(std::mt19937& rng, int maxDimensions, int64_t maxCells, int32_t cellSize, double density,
                      const std::string& path) {
  // The generator is passed by reference, so successive calls draw different cubes from one seed.
  // The same model is first filled, then written, then returned, which makes its cells the answers
  // to expect from the file.
  ModelCube model = fast_read_cubes::randomShape(rng, maxDimensions, maxCells, cellSize);
  fast_read_cubes::fillRandom(model, rng, density);
  std::string fault = fast_read_cubes::writeWithWriter(model, path);
  // An empty text means that the writer met no fault. gtest's fatal ASSERT macros can be used only
  // in functions that return void, so this one goes on after a failure.
  EXPECT_EQ(fault, "");
  return model;
}

std::string tupleText(const std::vector<int32_t>& coordinates, const char* separator = ",") {
  std::string text;
  // The separator goes in front of each coordinate but the first, so the tuple (3, 4) becomes
  // "3,4" with nothing left over at the end.
  for (size_t d = 0; d < coordinates.size(); d++) text += (d ? separator : "") + std::to_string(coordinates[d]);
  return text;
}

TEST_F(HolapToolTest, GetThroughTheMappedCubeAnswersAsTheValueQuery) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string path = dir.file("r" + std::to_string(round) + ".holap");
    // The eight rounds use the cell sizes 1 to 4 twice. Rounds 0, 3 and 6 fill most of the cells
    // and the others about a fifth, so both crowded and thin chunks are read.
    ModelCube model = writtenCube(rng, 5, 3000, 1 + round % 4, round % 3 == 0 ? 0.9 : 0.2, path);
    // Every cell, in a random order, each answered in-process by getHOLAPValue.
    std::vector<int64_t> order(model.cellCount());
    for (int64_t i = 0; i < model.cellCount(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    HolapFileHeader* header = nullptr;
    // The cube is opened in the test's own process too, so that the tool's answers can be set
    // against those of the query function on the same file.
    ASSERT_EQ(holapFileOpenReadOnly(path.c_str(), &header), STATUS_OK);
    std::vector<unsigned char> cell(model.cellSize);
    std::string input, expected;
    std::vector<std::string> arguments{"get", path};
    for (int64_t i : order) {
      std::vector<int32_t> coordinates = model.coordinatesOf(i);
      ASSERT_EQ(getHOLAPValue(header, coordinates.data(), cell.data()), STATUS_OK);
      std::string value = holap::formatCellValue(cell.data(), model.cellSize);
      // Holds the reference itself against the model. A mistake shared by the tool and the query
      // function would otherwise pass as agreement.
      ASSERT_EQ(value, std::to_string(model.values[i]));
      input += tupleText(coordinates) + "\n";
      expected += value + "\n";
      // The list begins with the command and the path, so the limit of 40 leaves room for 38
      // tuples. The whole set goes through standard input instead.
      if (arguments.size() < 40) arguments.push_back(tupleText(coordinates));
    }
    holapFileClose(header);
    ProcessResult fromInput = holap({"get", path}, input);
    EXPECT_EQ(fromInput.exitStatus, 0) << fromInput.err;
    EXPECT_TRUE(fromInput.err.empty()) << fromInput.err;
    expectSameLines(fromInput.out, expected);
    ProcessResult fromArguments = holap(arguments);
    EXPECT_EQ(fromArguments.exitStatus, 0) << fromArguments.err;
    std::vector<std::string> lines = splitLines(expected);
    // Takes away the command and the path, which leaves one expected answer for each tuple that
    // was given as an argument.
    lines.resize(arguments.size() - 2);
    EXPECT_EQ(splitLines(fromArguments.out), lines);
  }
}

TEST_F(HolapToolTest, GetKeepsManyTuplesFromStandardInputAligned) {
  // 200000 tuples: several batches, with bad tuples on and around their
  // boundaries, line ends of both kinds and no newline after the last.
  std::mt19937 rng(7);
  ModelCube model;
  // 60 x 50 x 40 = 120000 cells. None of the chunk sizes 8, 7 and 9 divides its dimension, so the
  // cube has chunks cut short at the far end of each one.
  model.dimensionSizes = {60, 50, 40};
  model.chunkSizes = {8, 7, 9};
  model.cellSize = 4;
  fast_read_cubes::fillRandom(model, rng, 0.3);
  std::string path = dir.file("many.holap");
  ASSERT_EQ(fast_read_cubes::writeWithWriter(model, path), "");
  const int kTuples = 200000;
  // The places are the first and the last tuple, one in between, and the multiples 65536 and
  // 131072 of 64K with a neighbour on either side. An answer lost or doubled where one batch meets
  // the next would shift all the lines after it.
  const std::vector<int> bad{0, 1000, 65535, 65536, 65537, 131071, 131072, 131073, kTuples - 1};
  std::string input, expected;
  std::vector<std::string> reports;
  std::uniform_int_distribution<int64_t> anyCell(0, model.cellCount() - 1);
  for (int i = 0; i < kTuples; i++) {
    if (std::find(bad.begin(), bad.end(), i) != bad.end()) {
      // Tuples at odd places have two numbers instead of three and are malformed. Those at even
      // places have 50 as second coordinate, one past the end. So 65535 and 65537 draw one kind of
      // error and 65536 between them the other.
      std::string tuple = i % 2 ? "3,4" : "3,50,0";
      input += tuple;
      expected += i % 2 ? "error: malformed tuple\n" : "error: out of range\n";
      reports.push_back(
          "holap get: " + path + ": tuple '" + tuple + "': " +
          (i % 2 ? "expected 3 integers separated by commas or blanks" : "coordinate 1 is 50, outside 0 to 49"));
    } else {
      int64_t cell = anyCell(rng);
      input += tupleText(model.coordinatesOf(cell));
      expected += std::to_string(model.values[cell]) + "\n";
    }
    // One line in three, starting with the first, ends in CR LF. The last tuple gets no line end
    // at all.
    if (i < kTuples - 1) input += i % 3 ? "\n" : "\r\n";
  }
  ProcessResult result = holap({"get", path}, input);
  EXPECT_EQ(result.exitStatus, 1);
  expectSameLines(result.out, expected);
  // The reports must come in the order of the tuples, also across batches.
  EXPECT_EQ(splitLines(result.err), reports);
}

// The sample cube with the entry of chunk 8 (8..9 x 6) claiming a payload
// that runs past the last data page: the fast path refuses that chunk only.
std::string sampleWithBrokenLastChunk(const TempDir& dir) {
  cube_fixture::Place last;
  CubeFileBuilder cube = sampleCube(&last);
  // The header page comes first in the file, so data page p begins at page size x (p + 1). To that
  // are added the page's header bytes, the position of the entry and the place of the payload size
  // within the entry. The 100000 bytes claimed are more than the whole file of 8192.
  cube.poke32(HOLAP_PAGE_SIZE * (last.page + 1) + HOLAP_PAGE_HEADER_SIZE + last.position + ENTRY_PAYLOAD_SIZE_OFFSET,
              100000);
  std::string path = dir.file("broken.holap");
  cube.writeTo(path);
  return path;
}

TEST_F(HolapToolTest, GetFailsOnlyTheTuplesOfAnUnreadableChunk) {
  std::string path = sampleWithBrokenLastChunk(dir);
  for (bool fromInput : {false, true}) {
    SCOPED_TRACE(fromInput ? "standard input" : "arguments");
    // "9,6" and "8,6" lie in the broken chunk 8. "8,5" is right beside it but in chunk 7, which is
    // not stored, so it must still be answered with 0.
    const std::vector<std::string> tuples{"0,0", "9,6", "8,6", "x", "5,5", "8,5", "7,4"};
    std::vector<std::string> arguments{"get", path};
    std::string input;
    // One statement serves both forms: the tuple goes to the end of the input with a newline, or
    // into a new, empty argument without one.
    for (const std::string& tuple : tuples)
      (fromInput ? input : arguments.emplace_back()) += tuple + (fromInput ? "\n" : "");
    ProcessResult result = holap(arguments, input);
    EXPECT_EQ(result.exitStatus, 1);
    // The two failed tuples keep their lines in the output, and the tuples after them are answered
    // from the sound chunks.
    EXPECT_EQ(result.out, "1\nerror: query failed\nerror: query failed\nerror: malformed tuple\n33\n0\n10\n");
    for (const char* tuple : {"9,6", "8,6"})
      EXPECT_NE(result.err.find("holap get: " + path + ": tuple '" + tuple + "': the value query failed\n"),
                std::string::npos)
          << result.err;
  }
}

// ---- box queries ----

// A box as --box writes it, each range in one of its three forms.
std::string boxSpec(const ModelCube& model, const std::vector<int32_t>& low, const std::vector<int32_t>& high) {
  std::string boxText;
  for (int d = 0; d < model.numDimensions(); d++) {
    if (d) boxText += ",";
    // The full range is tested first, so a dimension of size 1 is written as * and not as the
    // single coordinate 0. Both mean the same box.
    if (low[d] == 0 && high[d] == model.dimensionSizes[d] - 1)
      boxText += "*";
    else if (low[d] == high[d])
      boxText += std::to_string(low[d]);
    else
      boxText += std::to_string(low[d]) + ":" + std::to_string(high[d]);
  }
  return boxText;
}

bool inBox(const std::vector<int32_t>& coordinates, const std::vector<int32_t>& low, const std::vector<int32_t>& high) {
  // Both ends belong to the box, as they do in lo:hi.
  for (size_t d = 0; d < coordinates.size(); d++)
    if (coordinates[d] < low[d] || coordinates[d] > high[d]) return false;
  return true;
}

// What `holap stats` prints for the box, from the model's cells.
std::string expectedStats(const ModelCube& model, const std::vector<int32_t>& low, const std::vector<int32_t>& high) {
  int64_t count = 0, sum = 0, least = 0, greatest = 0;
  for (int64_t i = 0; i < model.cellCount(); i++) {
    int64_t value = model.values[i];
    // A zero counts as absent, as it does for the tool, so it affects neither the count nor the
    // least value.
    if (value == 0 || !inBox(model.coordinatesOf(i), low, high)) continue;
    // While `count` is 0 the value becomes both least and greatest. Comparing with the initial 0
    // instead would give a least value of 0 for a box of positive cells.
    least = count ? std::min(least, value) : value;
    greatest = count ? std::max(greatest, value) : value;
    sum += value;
    count++;
  }
  // For a box without cells the count and the sum are 0, while the least and the greatest value do
  // not exist and print as a dash.
  return "count: " + std::to_string(count) + "\nsum: " + std::to_string(sum) +
         "\nmin: " + (count ? std::to_string(least) : "-") + "\nmax: " + (count ? std::to_string(greatest) : "-") +
         "\n";
}

// Boxes worth asking of a cube: whole, one cell, the first chunk, the valid
// part of the last (edge) chunk, and a random box.
std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> interestingBoxes(const ModelCube& model,
                                                                                    std::mt19937& rng) {
  const int n = model.numDimensions();
  std::vector<int32_t> zeros(n, 0), last(n), chunkEnd(n), edgeStart(n), oneCell(n), randomLow(n), randomHigh(n);
  for (int d = 0; d < n; d++) {
    int32_t size = model.dimensionSizes[d], extent = model.chunkSizes[d];
    last[d] = size - 1;
    // A chunk can be larger than its dimension, so the end of the first chunk is held within the
    // cube.
    chunkEnd[d] = std::min(extent, size) - 1;
    // Integer division rounds down to the start of the chunk that holds the last coordinate: for
    // size 10 and extent 4 that is 9 / 4 * 4 = 8.
    edgeStart[d] = (size - 1) / extent * extent;
    oneCell[d] = std::uniform_int_distribution<int32_t>(0, size - 1)(rng);
    int32_t a = std::uniform_int_distribution<int32_t>(0, size - 1)(rng);
    int32_t b = std::uniform_int_distribution<int32_t>(0, size - 1)(rng);
    // The two draws come in any order, and a box must have its low end first.
    randomLow[d] = std::min(a, b);
    randomHigh[d] = std::max(a, b);
  }
  return {{zeros, last}, {oneCell, oneCell}, {zeros, chunkEnd}, {edgeStart, last}, {randomLow, randomHigh}};
}

TEST_F(HolapToolTest, BoxAggregatesEqualThoseOfTheCubesCells) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string path = dir.file("r" + std::to_string(round) + ".holap");
    // The six rounds use the cell sizes 1, 2, 3, 4, 1 and 2. Odd rounds fill about 60 cells in a
    // hundred and even ones about 10.
    ModelCube model = writtenCube(rng, 4, 4000, 1 + round % 4, round % 2 ? 0.6 : 0.1, path);
    for (const auto& [low, high] : interestingBoxes(model, rng)) {
      std::string boxText = boxSpec(model, low, high);
      SCOPED_TRACE("--box " + boxText);
      ProcessResult result = holap({"stats", path, "--box", boxText});
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_EQ(result.out, expectedStats(model, low, high));
      EXPECT_TRUE(result.err.empty()) << result.err;
    }
    // Without --box: the whole cube; each single aggregate prints its line.
    std::vector<int32_t> zeros(model.numDimensions(), 0), last;
    for (int32_t size : model.dimensionSizes) last.push_back(size - 1);
    std::vector<std::string> stats = splitLines(expectedStats(model, zeros, last));
    // The names stand in the order of the lines that stats prints, so the same index picks a
    // command and its expected figure.
    const char* commands[] = {"count", "sum", "min", "max"};
    for (int c = 0; c < 4; c++) {
      ProcessResult result = holap({commands[c], path});
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      // A single aggregate prints the bare number, so the label up to the first blank is cut off:
      // "sum: 391" becomes "391".
      EXPECT_EQ(result.out, stats[c].substr(stats[c].find(' ') + 1) + "\n") << commands[c];
    }
  }
}

TEST_F(HolapToolTest, BoxAggregatesOfTheSampleCube) {
  // Cells: chunk 0 (0..3 x 0..2) sums to 48, chunk 4 (4..7 x 3..5) to 180,
  // the edge chunk 8 (8..9 x 6) to 163; chunks 1 and 2 are not stored.
  std::string path = write(sampleCube());
  // The box " 5 : 7 , 4:5" shows that blanks are allowed around the numbers; it holds 33, 10 and
  // 53, which sum to 96. "8:9,6" has a count of 2 because the 99 stored in that chunk lies outside
  // the cube. "0:3,3:6" covers the chunks 1 and 2, which are not stored.
  struct Case {
    const char* box;  // null: no --box
    const char* stats;
  } cases[] = {
      {nullptr, "count: 19\nsum: 391\nmin: -12\nmax: 83\n"},
      {"*,*", "count: 19\nsum: 391\nmin: -12\nmax: 83\n"},
      {"0:9,0:6", "count: 19\nsum: 391\nmin: -12\nmax: 83\n"},
      {"3,2", "count: 1\nsum: -12\nmin: -12\nmax: -12\n"},
      {"1,2", "count: 0\nsum: 0\nmin: -\nmax: -\n"},  // a stored zero cell
      {"0:3,0:2", "count: 11\nsum: 48\nmin: -12\nmax: 11\n"},
      {"4:7,3:5", "count: 6\nsum: 180\nmin: 2\nmax: 53\n"},
      {"8:9,6", "count: 2\nsum: 163\nmin: 80\nmax: 83\n"},
      {"*,6", "count: 2\nsum: 163\nmin: 80\nmax: 83\n"},
      {"0:3,3:6", "count: 0\nsum: 0\nmin: -\nmax: -\n"},
      {" 5 : 7 , 4:5", "count: 3\nsum: 96\nmin: 10\nmax: 53\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box ? c.box : "(whole cube)");
    std::vector<std::string> arguments{"stats", path};
    if (c.box) arguments.insert(arguments.end(), {"--box", c.box});
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, c.stats);
    EXPECT_TRUE(result.err.empty()) << result.err;
  }
  EXPECT_EQ(holap({"min", path, "--box", "0:3,3:6"}).out, "-\n");
  EXPECT_EQ(holap({"max", path, "--box", "0:3,3:6"}).out, "-\n");
  EXPECT_EQ(holap({"count", path, "--box", "0:3,3:6"}).out, "0\n");
  EXPECT_EQ(holap({"sum", path, "--box", "0:3,3:6"}).out, "0\n");
  // The box leaves out chunk 0 and with it the -12, so the least value is the 2 at (4, 5).
  EXPECT_EQ(holap({"min", path, "--box", "4:9,*"}).out, "2\n");
  EXPECT_EQ(holap({"max", path, "--box", "0:3,*"}).out, "11\n");
}

TEST_F(HolapToolTest, StatsJson) {
  std::string path = write(sampleCube());
  ProcessResult result = holap({"stats", "--json", path, "--box", "4:7,3:5"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "{\n  \"count\": 6,\n  \"sum\": 180,\n  \"min\": 2,\n  \"max\": 53\n}\n");
  // The options stand on either side of the path in these two calls, and both orders are accepted.
  // An empty box has null for min and max, since a dash would not be valid JSON.
  ProcessResult empty = holap({"stats", path, "--box", "0:3,3:6", "--json"});
  EXPECT_EQ(empty.out, "{\n  \"count\": 0,\n  \"sum\": 0,\n  \"min\": null,\n  \"max\": null\n}\n");
}

TEST_F(HolapToolTest, BadBoxesExitTwoNamingTheDimension) {
  std::string path = write(sampleCube());
  // The order of the checks shows in the messages. The number of ranges comes before their
  // contents, and "-1:-3" is faulted for its reversed ends although both also lie outside the
  // cube. The last case needs more than 32 bits for its high end and must still be reported with
  // the digits as typed.
  struct Case {
    const char* box;
    const char* message;
  } cases[] = {
      {"0:9", "--box gives 1 range, the cube has 2 dimensions"},
      {" ", "--box gives 1 range, the cube has 2 dimensions"},  // an empty value: the usage tests
      {"*,*,*", "--box gives 3 ranges, the cube has 2 dimensions"},
      {"0:x,*", "--box: dimension 0: '0:x' is not lo:hi, a single coordinate or *"},
      {"*,3:", "--box: dimension 1: '3:' is not lo:hi, a single coordinate or *"},
      {"*,:3", "--box: dimension 1: ':3' is not lo:hi, a single coordinate or *"},
      {"1:2:3,*", "--box: dimension 0: '1:2:3' is not lo:hi, a single coordinate or *"},
      {"**,1", "--box: dimension 0: '**' is not lo:hi, a single coordinate or *"},
      {"1 2,1", "--box: dimension 0: '1 2' is not lo:hi, a single coordinate or *"},
      {"*,", "--box: dimension 1: '' is not lo:hi, a single coordinate or *"},
      {"5:4,*", "--box: dimension 0: '5:4' has its low end above its high end"},
      {"*,-1:-3", "--box: dimension 1: '-1:-3' has its low end above its high end"},
      {"0:10,*", "--box: dimension 0: '0:10' leaves the cube (0 to 9)"},
      {"*,-1", "--box: dimension 1: '-1' leaves the cube (0 to 6)"},
      {"*,7", "--box: dimension 1: '7' leaves the cube (0 to 6)"},
      {"*,0:99999999999", "--box: dimension 1: '0:99999999999' leaves the cube (0 to 6)"},
  };
  const char* commands[] = {"sum", "count", "min", "max", "stats", "dump"};
  int next = 0;
  for (const Case& c : cases) {
    // The commands take turns, so the 16 cases reach all six of them without each case being run
    // for each command.
    const char* command = commands[next++ % 6];
    SCOPED_TRACE(std::string(command) + " --box '" + c.box + "'");
    ProcessResult result = holap({command, path, "--box", c.box});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(result.err, "holap " + std::string(command) + ": " + path + ": " + c.message + "\n");
  }
}

TEST_F(HolapToolTest, BoxCommandsRefuseBadUsageAndUnusableCubes) {
  std::string path = write(sampleCube());
  // --json belongs to stats and not to a single aggregate, so min refuses it. The other cases have
  // no cube, no value after --box, a surplus argument and an unknown option.
  for (std::vector<std::string> arguments : {
           std::vector<std::string>{"sum"},
           {"stats", path, "--box"},
           {"count", path, "extra"},
           {"min", path, "--json"},
           {"max", "--colour", path},
       }) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_FALSE(result.err.empty());
  }
  for (const char* command : {"sum", "count", "min", "max", "stats"}) {
    SCOPED_TRACE(command);
    ProcessResult help = holap({command, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("--box"), std::string::npos) << help.out;
    ProcessResult missing = holap({command, dir.file("missing.holap")});
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_EQ(missing.err, std::string("holap ") + command + ": " + dir.file("missing.holap") +
                               ": cannot open: " + strerror(ENOENT) + "\n");
  }
  CubeFileBuilder wide;
  wide.setHeader({4}, {4}, 5);
  wide.appendEntry(0, CHUNK_SPARSE, sparseEntries(1, {{1, std::string("\1\2\3\4\5", 5)}}));
  std::string widePath = write(wide, "wide.holap");
  ProcessResult result = holap({"sum", widePath});
  EXPECT_EQ(result.exitStatus, 2);
  // The aggregates work on cells of 1 to 4 or 8 bytes, while dump stops at 4. The same cube is
  // therefore refused by both with different reasons.
  EXPECT_EQ(result.err, "holap sum: " + widePath + ": cells of 5 bytes are not numbers (1 to 4 or 8 bytes)\n");
  ProcessResult dumped = holap({"dump", widePath, "--box", "*"});
  EXPECT_EQ(dumped.exitStatus, 2);
  EXPECT_EQ(dumped.err,
            "holap dump: " + widePath + ": cells of 5 bytes do not fit a row's measure (at most 4 bytes)\n");
}

// 8-byte cells are signed 64-bit numbers to the aggregates: each command's
// figure over boxes and groups is that of the cells, worked out here, and a
// sum past 64 bits exits 1 rather than print a wrapped number.
TEST_F(HolapToolTest, AggregatesReadEightByteCellsAsSigned64BitNumbers) {
  // The values are chosen around the limits of 64 bits. The two large cells of column 0 sum to
  // INT64_MAX - 1, which fits; with the 7 beside them the sum passes the limit. The last cell,
  // near INT64_MIN, brings the sum of the whole cube back to 2^40 + 6, so it fits although a part
  // of it does not.
  const std::vector<std::vector<int64_t>> cells = {
      {INT64_MAX / 2, 0, -(int64_t{1} << 40)}, {INT64_MAX / 2, 7, 1}, {0, 0, INT64_MIN + (int64_t{1} << 41)}};
  CubeFileBuilder cube;
  cube.setHeader({3, 3}, {2, 2}, 8);
  auto chunk = [&](int x0, int y0) {
    std::string payload;
    // A chunk on the edge reaches past the 3 x 3 cube: the one that begins at (0, 2) has a column
    // 3. Those places are filled with zeros, and the condition below keeps `cells` from being read
    // outside its bounds.
    for (int x = x0; x < x0 + 2; x++)
      for (int y = y0; y < y0 + 2; y++)
        payload += cube_fixture::cellBytes(x < 3 && y < 3 ? static_cast<uint64_t>(cells[x][y]) : 0, 8);
    return payload;
  };
  cube.appendEntry(0, CHUNK_DENSE, chunk(0, 0));
  cube.appendEntry(1, CHUNK_DENSE, chunk(0, 2));
  // Chunk 2 holds the cells (2, 0) and (2, 1), both zero. It stores one of them as an explicit
  // zero, which must not be counted.
  cube.appendEntry(2, CHUNK_SPARSE, sparseEntries(1, {{0, cube_fixture::cellBytes(0, 8)}}));
  cube.appendEntry(3, CHUNK_SPARSE,
                   sparseEntries(1, {{0, cube_fixture::cellBytes(static_cast<uint64_t>(cells[2][2]), 8)}}));
  std::string path = write(cube, "eight.holap");
  // The figures of the cells in x0..x1, y0..y1, as the commands print them.
  auto figures = [&](int x0, int x1, int y0, int y1) {
    // With 128 bits the sum of these nine cells cannot overflow, so the test can tell exactly
    // whether it fits in 64.
    __int128 sum = 0;
    int64_t count = 0, least = INT64_MAX, most = INT64_MIN;
    for (int x = x0; x <= x1; x++)
      for (int y = y0; y <= y1; y++) {
        int64_t value = cells[x][y];
        if (value == 0) continue;
        sum += value;
        count++;
        least = std::min(least, value);
        most = std::max(most, value);
      }
    // For cells that are all zero, least and most would keep their starting values. Each box asked
    // for below holds at least one cell that is not zero.
    std::map<std::string, std::string> out = {
        {"count", std::to_string(count)}, {"min", std::to_string(least)}, {"max", std::to_string(most)}};
    out["sum"] = sum >= INT64_MIN && sum <= INT64_MAX ? std::to_string(static_cast<int64_t>(sum)) : "overflow";
    return out;
  };
  struct Case {
    std::string box;
    int x0, x1, y0, y1;
  };
  // Of these boxes "0:1,0:1" is the one whose sum does not fit. "*,0" comes within one of the
  // limit, and "*,*" contains the box that overflows and still has a sum that fits.
  for (const Case& c : std::vector<Case>{{"0:2,2", 0, 2, 2, 2},
                                         {"1:2,*", 1, 2, 0, 2},
                                         {"0,0:1", 0, 0, 0, 1},
                                         {"*,1:2", 0, 2, 1, 2},
                                         {"*,0", 0, 2, 0, 0},
                                         {"0:1,0:1", 0, 1, 0, 1},
                                         {"*,*", 0, 2, 0, 2}}) {
    std::map<std::string, std::string> expected = figures(c.x0, c.x1, c.y0, c.y1);
    for (const char* command : {"sum", "count", "min", "max"}) {
      SCOPED_TRACE(std::string(command) + " --box " + c.box);
      ProcessResult result = holap({command, path, "--box", c.box});
      // The box's figures fail with its sum, but for a count, which is
      // counted without summing.
      if (expected["sum"] == "overflow" && std::string(command) != "count") {
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.err.find("does not fit in 64 bits"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        continue;
      }
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_EQ(result.out, expected[command] + "\n");
    }
  }
  // Grouped by d1, each column's sum fits: every group printed.
  ProcessResult grouped = holap({"sum", path, "--by", "1"});
  EXPECT_EQ(grouped.exitStatus, 0) << grouped.err;
  // Column 0 gives INT64_MAX - 1, column 1 gives 7 and column 2 a number near INT64_MIN, so both
  // signs are printed close to their limits.
  EXPECT_EQ(grouped.out, "d1 sum\n0 " + figures(0, 2, 0, 0)["sum"] + "\n1 " + figures(0, 2, 1, 1)["sum"] + "\n2 " +
                             figures(0, 2, 2, 2)["sum"] + "\n");
}

TEST_F(HolapToolTest, BoxQueriesMeetingAnUnreadableChunkExitOne) {
  std::string path = sampleWithBrokenLastChunk(dir);
  for (const char* command : {"sum", "stats", "min"}) {
    SCOPED_TRACE(command);
    ProcessResult result = holap({command, path});
    EXPECT_EQ(result.exitStatus, 1);
    // A figure over a part of the box would look like an answer, so nothing is printed when one of
    // its chunks cannot be read.
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_NE(result.err.find("chunk 8 is unreadable"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(std::string("holap ") + command + ": " + path + ": the box query failed\n"),
              std::string::npos)
        << result.err;
  }
  // A box that leaves the broken chunk out is answered.
  EXPECT_EQ(holap({"sum", path, "--box", "*,0:5"}).out, "228\n");
  // dump --box, like the full dump, gives the rows of the sound chunks and
  // names the broken entry.
  ProcessResult dumped = holap({"dump", path, "--box", "4:9,*"});
  EXPECT_EQ(dumped.exitStatus, 1);
  // The box takes in chunk 8 as well, whose rows for (8, 6) and (9, 6) are missing here. Rows
  // stand on their own, so dump prints those it can read and marks the loss with status 1.
  EXPECT_EQ(dumped.out, "4 5 2\n5 3 31\n5 5 33\n7 3 51\n7 4 10\n7 5 53\n");
  EXPECT_NE(dumped.err.find(path + ": error: data page 0 offset "), std::string::npos) << dumped.err;
}

// The rows of a full dump whose coordinates lie in the box.
std::string rowsInBox(const std::string& dump, const std::vector<int32_t>& low, const std::vector<int32_t>& high) {
  std::string rows;
  for (const std::string& row : splitLines(dump)) {
    std::istringstream fields(row);
    std::vector<int32_t> coordinates(low.size());
    // Reads as many numbers as the box has dimensions; the measure at the end of the row stays
    // unread.
    for (int32_t& coordinate : coordinates) fields >> coordinate;
    if (inBox(coordinates, low, high)) rows += row + "\n";
  }
  return rows;
}

TEST_F(HolapToolTest, DumpOfABoxIsThePartOfTheFullDumpInsideIt) {
  std::mt19937 rng(31);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string path = dir.file("r" + std::to_string(round) + ".holap");
    ModelCube model = writtenCube(rng, 4, 4000, 1 + round % 4, round % 2 ? 0.5 : 0.15, path);
    // The full dump is the reference for the boxes that follow. Filtering it keeps its order, so
    // the dump of a box must agree with it in the order of rows as well as in their content.
    ProcessResult full = holap({"dump", path});
    ASSERT_EQ(full.exitStatus, 0) << full.err;
    for (const auto& [low, high] : interestingBoxes(model, rng)) {
      std::string boxText = boxSpec(model, low, high);
      SCOPED_TRACE("--box " + boxText);
      ProcessResult result = holap({"dump", path, "--box", boxText});
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_TRUE(result.err.empty()) << result.err;
      expectSameLines(result.out, rowsInBox(full.out, low, high));
    }
  }
  std::string sample = write(sampleCube());
  EXPECT_EQ(holap({"dump", sample, "--box", "*,*"}).out, kSampleDump);
  // This box cuts through the three stored chunks: (3, 2) is all it takes from chunk 0 and (8, 6)
  // all it takes from chunk 8, while the six cells of chunk 4 lie wholly inside.
  EXPECT_EQ(holap({"dump", sample, "--box", "3:8,2:6"}).out,
            "3 2 -12\n4 5 2\n5 3 31\n5 5 33\n7 3 51\n7 4 10\n7 5 53\n8 6 80\n");
  // The box covers chunks that are not stored, so the dump is empty.
  EXPECT_EQ(holap({"dump", sample, "--box", "0:3,3:6"}).out, "");
}

}  // namespace
