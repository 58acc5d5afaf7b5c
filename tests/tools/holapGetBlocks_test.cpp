// holap get on input that waits in quantity: standard input is cut into
// blocks of lines that worker threads answer side by side. Whatever the
// number of threads and wherever the cuts fall, the values, the reports and
// the exit status are those of one thread reading a line at a time.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "format/holapFormat.h"
#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"

using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using fast_read_cubes::ModelCube;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::runTool;
using testing_support::splitLines;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The tool reads a pipe this much at a time, each read beginning at the
// first line not yet answered, and cuts a regular file into blocks of
// kFileBlockBytes at fixed offsets, each block the lines that begin in it:
// the lines below are placed around the cuts these give.
constexpr size_t kReadBytes = size_t{128} << 10;
constexpr size_t kFileBlockBytes = size_t{256} << 10;
constexpr size_t kMaxLine = size_t{64} << 10;

// `get CUBE --threads N < FILE`: standard input a regular file, all of it
// waiting.
ProcessResult getFromFile(const std::string& cube, const std::string& file, const std::string& threads) {
  return runProcess(
      {"/bin/sh", "-c",
       std::string("exec '") + HOLAP_TOOL_PATH + "' get '" + cube + "' --threads " + threads + " < '" + file + "'"},
      "");
}

// Tuple lines with the values and reports they must give.
struct Input {
  std::string text;
  std::string values;
  std::vector<std::string> reports;
};

// Lines of a 3-D model cube, ordinary ones between the lines under test,
// each of those placed where a read of the tool ends.
class InputAtCuts {
 public:
  // `fixedCuts`: at the multiples of kFileBlockBytes, as a file is cut; else
  // where the reads of a pipe kept full end.
  InputAtCuts(const ModelCube& model, const std::string& path, bool fixedCuts = false)
      : model_(model), path_(path), fixedCuts_(fixedCuts), rng_(99) {}

  // How a line under test meets the end of a read.
  enum class At { kEndsThere, kCrosses, kCarriageReturnLast };

  // Ordinary lines up to the point where `line` must start to meet the end
  // of the current read as `at` says, then `line`.
  void addAtCut(const std::string& line, At at, const std::string& value, const std::string& report = "") {
    size_t cut = readStart_ + kReadBytes;
    if (fixedCuts_) {
      cut = (input_.text.size() / kFileBlockBytes + 1) * kFileBlockBytes;
      if (cut < input_.text.size() + 2000) cut += kFileBlockBytes;
    }
    size_t start = cut - 3;
    if (at == At::kEndsThere) start = cut - line.size() - 1;
    if (at == At::kCarriageReturnLast) start = cut - line.size();  // line ends in "\r"
    if (line.size() > 100) start = cut - 1000;
    fillTo(start);
    add(line, value, report);
    // The next read begins after the last newline that this one holds.
    readStart_ = input_.text.rfind('\n', cut - 1) + 1;
  }

  void addOrdinary(bool withNewline = true) {
    int64_t cell = std::uniform_int_distribution<int64_t>(0, model_.cellCount() - 1)(rng_);
    std::vector<int32_t> at = model_.coordinatesOf(cell);
    std::string text = std::to_string(at[0]) + "," + std::to_string(at[1]) + "," + std::to_string(at[2]);
    if (cell % 5 == 0) text = std::to_string(at[0]) + " " + std::to_string(at[1]) + "\t" + std::to_string(at[2]);
    if (cell % 7 == 0) text += "\r";
    input_.text += text + (withNewline ? "\n" : "");
    input_.values += std::to_string(model_.values[cell]) + "\n";
  }

  void add(const std::string& line, const std::string& value, const std::string& report) {
    input_.text += line + "\n";
    input_.values += value + "\n";
    if (!report.empty()) input_.reports.push_back("holap get: " + path_ + ": tuple '" + report);
  }

  const Input& input() const { return input_; }

 private:
  // Ordinary lines, the last one padded with leading blanks, up to `end`.
  void fillTo(size_t end) {
    while (input_.text.size() + 60 < end) addOrdinary();
    const size_t gap = end - input_.text.size();
    ASSERT_GE(gap, 20u);
    std::vector<int32_t> at = model_.coordinatesOf(0);
    std::string line = std::to_string(at[0]) + "," + std::to_string(at[1]) + "," + std::to_string(at[2]);
    input_.text += std::string(gap - 1 - line.size(), ' ') + line + "\n";
    input_.values += std::to_string(model_.values[0]) + "\n";
  }

  const ModelCube& model_;
  const std::string path_;
  const bool fixedCuts_;
  std::mt19937 rng_;
  Input input_;
  size_t readStart_ = 0;
};

class HolapGetBlocksTest : public testing_support::ToolTest {
 protected:
  // Lines under test at the cuts, answered from a file by any number of
  // threads and through a pipe.
  void expectAnswersOfOne(bool fixedCuts);

  TempDir dir;
};

TEST_F(HolapGetBlocksTest, AnyNumberOfThreadsGivesTheAnswersOfOne) {
  for (bool fixedCuts : {false, true}) {
    SCOPED_TRACE(fixedCuts ? "lines at the cuts of a file" : "lines at the cuts of a pipe");
    expectAnswersOfOne(fixedCuts);
  }
}

void HolapGetBlocksTest::expectAnswersOfOne(bool fixedCuts) {
  std::mt19937 rng(31);
  ModelCube model;
  model.dimensionSizes = {60, 50, 40};
  model.chunkSizes = {8, 7, 9};
  model.cellSize = 4;
  fast_read_cubes::fillRandom(model, rng, 0.3);
  const std::string cube = dir.file("cube.holap");
  ASSERT_EQ(fast_read_cubes::writeWithWriter(model, cube), "");
  const std::string malformed = "': expected 3 integers separated by commas or blanks";
  const std::string longer = "...': the line is longer than 65536 bytes";
  const std::string sound = "  1,2,3";  // padded below to the longest sound line
  const std::string soundValue = std::to_string(model.values[(1 * 50 + 2) * 40 + 3]);
  using At = InputAtCuts::At;

  InputAtCuts lines(model, cube, fixedCuts);
  lines.addAtCut("3,4", At::kEndsThere, "error: malformed tuple", "3,4" + malformed);
  lines.addAtCut("3,50,0", At::kCrosses, "error: out of range", "3,50,0': coordinate 1 is 50, outside 0 to 49");
  lines.addAtCut("1,2,3\r", At::kCarriageReturnLast, soundValue);
  lines.addAtCut("1 2 3", At::kEndsThere, soundValue);
  lines.addAtCut(std::string(70000, '7'), At::kCrosses, "error: malformed tuple", std::string(80, '7') + longer);
  lines.addAtCut(std::string(kMaxLine - sound.size(), ' ') + sound, At::kCrosses, soundValue);
  lines.addAtCut("x,1,2", At::kCrosses, "error: malformed tuple", "x,1,2" + malformed);
  for (int i = 0; i < 20000; i++) lines.addOrdinary();
  // Longer than a read: only its start is kept, the rest is passed over.
  lines.add(std::string(3 * kReadBytes, '1'), "error: malformed tuple", std::string(80, '1') + longer);
  for (int i = 0; i < 5000; i++) lines.addOrdinary();
  lines.addOrdinary(false);  // the last line, without a newline
  const Input& input = lines.input();
  ASSERT_GT(input.text.size(), 6 * kReadBytes);

  const std::string file = dir.file("tuples.txt");
  writeFile(file, input.text);
  for (const char* threads : {"1", "2", "3", "8", "0"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    ProcessResult result = getFromFile(cube, file, threads);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(result.out == input.values)
        << "the values differ from line "
        << std::mismatch(result.out.begin(), result.out.end(), input.values.begin(), input.values.end()).first -
               result.out.begin();
    EXPECT_EQ(splitLines(result.err), input.reports);
  }
  // Through a pipe, whose reads end elsewhere.
  ProcessResult piped = runTool({"get", cube, "--threads", "4"}, input.text);
  EXPECT_EQ(piped.exitStatus, 1);
  EXPECT_TRUE(piped.out == input.values);
  EXPECT_EQ(splitLines(piped.err), input.reports);
}

TEST_F(HolapGetBlocksTest, AFileIsReadFromWhereItStandsToItsEnd) {
  CubeFileBuilder builder;
  builder.setHeader({40}, {4}, 4);
  builder.appendEntry(0, CHUNK_DENSE, denseCells({1, 2, 3, 4}));
  const std::string cube = dir.file("cube.holap");
  builder.writeTo(cube);
  const std::string file = dir.file("tuples.txt");
  // Small files of every ending: as through a pipe, for any threads.
  for (const char* text : {"", "\n", "2", "2\n", "2\r\n3", "1\n\n2\n3\r", "x\n2"}) {
    SCOPED_TRACE(std::string("'") + text + "'");
    writeFile(file, text);
    const ProcessResult piped = runTool({"get", cube}, text);
    for (const char* threads : {"1", "4"}) {
      const ProcessResult result = getFromFile(cube, file, threads);
      EXPECT_EQ(result.exitStatus, piped.exitStatus);
      EXPECT_EQ(result.out, piped.out);
      EXPECT_EQ(result.err, piped.err);
    }
  }
  // Standard input read from where it stands, not from the file's start,
  // and left at its end for whoever reads it next; the size is no multiple
  // of a block.
  std::string skipped, tuples, values;
  for (int i = 0; i < 1000; i++) skipped += "x\n";
  for (int i = 0; i < 300000; i++) {
    tuples += std::to_string(i % 4) + "\n";
    values += std::to_string(i % 4 + 1) + "\n";
  }
  writeFile(file, skipped + tuples);
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    ProcessResult result = runProcess(
        {"/bin/sh", "-c",
         "{ dd bs=" + std::to_string(skipped.size()) + " count=1 of=/dev/null 2>/dev/null; '" + HOLAP_TOOL_PATH +
             "' get '" + cube + "' --threads " + threads + "; echo end; cat; } < '" + file + "'"},
        "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.out == values + "end\n") << result.out.substr(0, 100);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(HolapGetBlocksTest, TheLibrarysReportsStayWithTheirBlock) {
  // A 1-D cube of 4-cell chunks whose chunk 6 has an entry of no known
  // encoding: every batch query that meets it reports it, and fails its
  // tuples.
  CubeFileBuilder builder;
  builder.setHeader({40}, {4}, 4);
  builder.appendEntry(0, CHUNK_DENSE, denseCells({1, 2, 3, 4}));
  builder.appendEntry(6, 9, denseCells({5, 6, 7, 8}));
  const std::string cube = dir.file("broken.holap");
  builder.writeTo(cube);
  std::string text, values;
  size_t failed = 0;
  for (int i = 0; i < 400000; i++) {
    const int kind = i % 9973 == 0 ? 2 : i % 7919 == 0 ? 1 : 0;
    text += kind == 2 ? "25\n" : kind == 1 ? "x\n" : "2\n";
    values += kind == 2 ? "error: query failed\n" : kind == 1 ? "error: malformed tuple\n" : "3\n";
    failed += kind == 2;
  }
  const std::string file = dir.file("tuples.txt");
  writeFile(file, text);
  ProcessResult one = getFromFile(cube, file, "1");
  EXPECT_EQ(one.exitStatus, 1);
  EXPECT_TRUE(one.out == values);
  const std::vector<std::string> reports = splitLines(one.err);
  const std::string own = "holap get: " + cube + ": tuple '";
  EXPECT_EQ(std::count(reports.begin(), reports.end(), own + "25': the value query failed"),
            static_cast<std::ptrdiff_t>(failed));
  // The library's report of a batch comes before the reports of its tuples.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().rfind(own, 0), std::string::npos) << reports.front();
  for (const char* threads : {"2", "3", "8"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    ProcessResult many = getFromFile(cube, file, threads);
    EXPECT_EQ(many.exitStatus, 1);
    EXPECT_TRUE(many.out == values);
    EXPECT_EQ(many.err, one.err);
  }
}

TEST_F(HolapGetBlocksTest, ThreadsMustBeADecimalCountAndTheCubeReadable) {
  CubeFileBuilder builder;
  builder.setHeader({40}, {4}, 4);
  builder.appendEntry(0, CHUNK_DENSE, denseCells({1, 2, 3, 4}));
  const std::string cube = dir.file("cube.holap");
  builder.writeTo(cube);
  for (auto [threads, fault] : {std::pair{"-2", "'-2' is outside 0 to 1024"},
                                {"1025", "'1025' is outside 0 to 1024"},
                                {"4x", "'4x' is not a decimal number"}}) {
    ProcessResult result = runTool({"get", cube, "--threads", threads}, "1\n");
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "holap get: " + cube + ": --threads: " + fault + "\n");
  }
  // Read from a file while the cube opens: the cube's fault comes first.
  const std::string file = dir.file("tuples.txt");
  std::string tuples;
  for (int i = 0; i < 150000; i++) tuples += "1\n";
  writeFile(file, tuples);
  ProcessResult missing = getFromFile(dir.file("missing.holap"), file, "x");
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "holap get: " + dir.file("missing.holap") + ": cannot open: " + strerror(ENOENT) + "\n");
  EXPECT_EQ(missing.err.find("--threads"), std::string::npos) << missing.err;
  ProcessResult badThreads = getFromFile(cube, file, "x");
  EXPECT_EQ(badThreads.exitStatus, 2);
  EXPECT_EQ(badThreads.out, "");
  EXPECT_EQ(badThreads.err, "holap get: " + cube + ": --threads: 'x' is not a decimal number\n");
  ProcessResult result = runTool({"get", cube, "--threads", "010", "1", "3"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "2\n4\n");
}

}  // namespace
