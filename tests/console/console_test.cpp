// The console driven as a process, with its dialogue piped in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "format/holapFormat.h"
#include "support/cubeFixture.h"
#include "support/testSupport.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::TempDir;

namespace {

// Tests compare the console's output byte for byte, so spelling and column padding here count. The
// listing comes once per run, before the first prompt, while kPrompts, the value line and
// kContinue repeat with each pass.
const std::string kListing =
    "\n\nPrinting File Header....\n"
    "numDimensions: 2\n"
    "cellSize: 4\n"
    "numDataPages: 1\n"
    "Dimesnion Size for DIM 0 is 10\n"
    "Dimesnion Size for DIM 1 is 20\n"
    "Chunk Size for DIM 0 is 5\n"
    "Chunk Size for DIM 1 is 5\n"
    "Page Num:   0  ChunkNum:     0\n"
    "\n\n";

// Piped input is not echoed, so the second prompt follows the first on the same line. It fits
// two-dimensional cubes only.
const std::string kPrompts = "Enter dimension values...\nDimension   0 : Dimension   1 : ";
// Has no line break, so the prompts of a further pass follow directly after it.
const std::string kContinue = "Do you want to continue? (Y/N) :";
// The first line also goes to error.log, the second to standard output only.
const std::string kOutOfRange =
    "DB_USR_ERR: getCellFromDataChunk: input dimension values are not valid!\n"
    "DimensionValues are out of range!\n";

// A 10 x 20 cube of 5 x 5 chunks: chunk 0 dense with cell (x, y) = 10x + y
// but (3, 4) = 17; chunk 1 sparse with (1, 7) = -5; chunk 2 mixed with
// (0, 10) = 1000 in its core and sparse cells (0, 12) = 12 and (4, 14) = 7.
CubeFileBuilder exampleCube() {
  CubeFileBuilder cube;
  // This gives a grid of 2 x 4 chunks numbered row by row, so chunks 0, 1 and 2 start at y = 0, 5
  // and 10 with x from 0 to 4. Chunks 3 to 7 are not stored.
  cube.setHeader({10, 20}, {5, 5}, 4);
  std::vector<int32_t> dense(25);
  for (int x = 0; x < 5; x++)
    for (int y = 0; y < 5; y++) dense[x * 5 + y] = 10 * x + y;
  dense[3 * 5 + 4] = 17;
  cube.appendEntry(0, CHUNK_DENSE, cube_fixture::denseCells(dense));
  // Cell (1, 7) is local cell (1, 2) of chunk 1, hence key 1 * 5 + 2 = 7. The 25 cells of a chunk
  // need one key byte.
  cube.appendEntry(1, CHUNK_SPARSE, cube_fixture::sparseEntries(1, {{1 * 5 + 2, cell32(-5)}}));
  cube.appendEntry(
      2, CHUNK_MIXED,
      cube_fixture::mixedPayload({5, 5}, {{0}, {0}}, cell32(1000),
                                 cube_fixture::sparseEntries(1, {{2, cell32(12)}, {4 * 5 + 4, cell32(7)}})));
  return cube;
}

// Each test gets its own folder for the cube and the logs, and the console learns both paths from
// its environment. The cube must be written before the process runs.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLAP_SKIP_WITHOUT_CONSOLE();
    // Made before any run, because the console is told to log into this folder.
    mkdir(dir.file("logs").c_str(), 0755);
  }

  // The default name is the one the console looks for; another name makes the cube count as
  // missing.
  void writeCube(const CubeFileBuilder& cube, const std::string& name = "experiment.holap") {
    cube.writeTo(dir.file(name));
  }
  // Starts a new process per call and pipes the whole dialogue in at once, so no remembered cell
  // value carries over from one run to the next.
  ProcessResult run(const std::string& input) {
    return runProcess({HOLAP_CONSOLE_PATH}, input,
                      {"HOLAP_CUBE_DIR=" + dir.path(), "HOLAP_LOG_DIR=" + dir.file("logs")});
  }

  TempDir dir;
};

TEST_F(ConsoleTest, ExampleDialogue) {
  writeCube(exampleCube());
  ProcessResult result = run("3\n4\nn\n");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, kListing + kPrompts + "Cell Value:    17\n" + kContinue);
  EXPECT_EQ(result.err, "");
}

// The whole answer token is compared, so "yes" ends the dialogue although it begins with y.
TEST_F(ConsoleTest, OnlyYOrLowercaseYGoesOn) {
  writeCube(exampleCube());
  struct Case {
    std::string answer;
    int passes;
  };
  for (const Case& c : std::vector<Case>{{"Y", 2}, {"y", 2}, {"yes", 1}, {"n", 1}, {"N", 1}, {"1", 1}}) {
    SCOPED_TRACE(c.answer);
    // Input for a second pass is supplied in every case, so ending after one pass is a decision
    // and not a lack of input.
    ProcessResult result = run("0 0 " + c.answer + " 0 1 n\n");
    EXPECT_EQ(result.exitStatus, 0);
    // Cell (0, 0) holds 0, which the console prints as six blanks.
    std::string expected = kListing + kPrompts + "Cell Value:      \n" + kContinue;
    if (c.passes == 2) expected += kPrompts + "Cell Value:     1\n" + kContinue;
    EXPECT_EQ(result.out, expected);
  }
}

TEST_F(ConsoleTest, TokensReadAsAtoiDoes) {
  writeCube(exampleCube());
  // abc reads 0, 12abc reads 12 (chunk 2's sparse cell (0, 12)), -3 is out of range.
  ProcessResult result = run("abc 12abc y\n-3 0 y 0 10 y 1 7 y 4 14 n");
  EXPECT_EQ(result.exitStatus, 0);
  // The second pass is out of range and shows 12 again, because a refused query leaves the
  // previous value in place.
  EXPECT_EQ(result.out, kListing + kPrompts + "Cell Value:    12\n" + kContinue +         //
                            kPrompts + kOutOfRange + "Cell Value:    12\n" + kContinue +  //
                            kPrompts + "Cell Value:  1000\n" + kContinue +                //
                            kPrompts + "Cell Value:    -5\n" + kContinue +                //
                            kPrompts + "Cell Value:     7\n" + kContinue);
}

TEST_F(ConsoleTest, OutOfRangeBeforeAnySuccessPrintsBlanks) {
  writeCube(exampleCube());
  // One coordinate too large by one, one beyond int32 and one at the int32 minimum. With no
  // earlier success the value stays 0 and prints as blanks.
  ProcessResult result = run("10 0 y 99999999999 0 y 0 -2147483648 n\n");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, kListing + kPrompts + kOutOfRange + "Cell Value:      \n" + kContinue +  //
                            kPrompts + kOutOfRange + "Cell Value:      \n" + kContinue +         //
                            kPrompts + kOutOfRange + "Cell Value:      \n" + kContinue);
}

TEST_F(ConsoleTest, LongTokensAreReadWhole) {
  writeCube(exampleCube());
  std::string longToken(5000, '7');
  // If the 3000 letters were split into pieces, a leftover piece could be taken for the next
  // answer or coordinate. Read whole, the token is not "y" and ends the dialogue.
  ProcessResult result = run("00000000000000000000000000003 4 " + std::string(3000, 'y') + "\n");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, kListing + kPrompts + "Cell Value:    17\n" + kContinue);
  result = run(longToken + " 0 n\n");
  EXPECT_EQ(result.out, kListing + kPrompts + kOutOfRange + "Cell Value:      \n" + kContinue);
}

TEST_F(ConsoleTest, SmallAndSignedCells) {
  CubeFileBuilder small;
  small.setHeader({4}, {4}, 1);
  // The explicit length is needed because the bytes include a zero, which would end a C string.
  small.appendEntry(0, CHUNK_DENSE, std::string("\x01\xff\x00\x80", 4));
  writeCube(small);
  ProcessResult result = run("1 y 3 n");
  EXPECT_EQ(result.exitStatus, 0);
  const std::string prompt = "Enter dimension values...\nDimension   0 : ";
  // One-byte cells print as unsigned, so 0xff gives 255 and not -1. A search is used because this
  // cube's listing differs from kListing.
  EXPECT_NE(result.out.find(prompt + "Cell Value:   255\n" + kContinue + prompt + "Cell Value:   128\n" + kContinue),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Dimension   1"), std::string::npos);
}

TEST_F(ConsoleTest, FailedQueryEndsWithStatus25) {
  CubeFileBuilder cube;
  cube.setHeader({10, 20}, {5, 5}, 4);
  cube.appendEntry(0, 9, cell32(1));  // an encoding the reader does not know
  writeCube(cube);
  ProcessResult result = run("0 0 y\n");
  EXPECT_EQ(result.exitStatus, 25);
  const std::string tail =
      "DB_USR_ERR: getHOLAPValue: call to getHOLAPDataChunk failed!\n"
      "DB_USR_ERR: test.main: getHOLAPValues returned error!\n";
  // Must hold before the substr below, since the unsigned subtraction would wrap on shorter
  // output.
  ASSERT_GE(result.out.size(), tail.size());
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
  EXPECT_EQ(result.out.find(kContinue), std::string::npos);
}

TEST_F(ConsoleTest, MissingCubeIsReported) {
  writeCube(exampleCube(), "other.holap");
  ProcessResult result = run("0 0 n\n");
  EXPECT_EQ(result.exitStatus, 25);
  EXPECT_EQ(result.out, "DB_USR_ERR: test.main: experiment.holap not found in the cube directory\n");
}

TEST_F(ConsoleTest, CellsWiderThanFourBytesAreRefused) {
  CubeFileBuilder cube;
  cube.setHeader({4}, {4}, 5);
  // The cube has no chunks, so the refusal rests on the header alone.
  writeCube(cube);
  ProcessResult result = run("0 n\n");
  EXPECT_EQ(result.exitStatus, 25);
  EXPECT_NE(result.out.find("DB_USR_ERR: test.main: experiment.holap has cells of 5 bytes; the console reads "
                            "cells of 1 to 4 bytes\n"),
            std::string::npos);
  EXPECT_EQ(result.out.find("Enter dimension values"), std::string::npos);
}

TEST_F(ConsoleTest, EndOfInputEndsLikeDeclining) {
  writeCube(exampleCube());
  // Input ends before the first coordinate, between the two, and at the question. Each time the
  // console closes its open line with a line break and exits with 0.
  for (const std::string& input : {std::string(""), std::string("3"), std::string("3 4")}) {
    SCOPED_TRACE(input);
    ProcessResult result = run(input);
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
  }
  EXPECT_EQ(run("3 4").out, kListing + kPrompts + "Cell Value:    17\n" + kContinue + "\n");
}

TEST_F(ConsoleTest, LogsGoToTheConfiguredFolder) {
  writeCube(exampleCube());
  run("10 0 n\n");
  EXPECT_EQ(testing_support::readFile(dir.file("logs/error.log")),
            "DB_USR_ERR: getCellFromDataChunk: input dimension values are not valid!\n");
}

}  // namespace
