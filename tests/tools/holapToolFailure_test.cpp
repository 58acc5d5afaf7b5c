// The holap tool when things go wrong around it: output that cannot be
// written, memory that runs out, a cube that changes while it is read,
// FIFOs, endless lines, and numbers spelt in ways the user did not mean.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "format/holapFormat.h"
#include "support/cubeFixture.h"
#include "support/testSupport.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using cube_fixture::denseCells;
using cube_fixture::sparseEntries;
using testing_support::Coprocess;
using testing_support::listDirectory;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

ProcessResult holap(const std::vector<std::string>& arguments, const std::string& input = "") {
  return testing_support::runTool(arguments, input);
}

// The tool run by the shell, for redirections and limits: `line` follows
// "holap".
ProcessResult holapInShell(const std::string& line, const std::string& input = "") {
  // The word exec replaces the shell with the tool, so the exit status and standard error
  // collected are the tool's own. The tool's path is quoted but `line` is left open to the shell,
  // which is what makes a redirection in it work; file names put into `line` must therefore need
  // no quoting.
  return runProcess({"/bin/sh", "-c", std::string("exec '") + HOLAP_TOOL_PATH + "' " + line}, input);
}

// A 1-D cube of 40 cells in chunks of 4: chunk 0 dense (1 2 3 4) on data
// page 0, chunk 3 (cell 13 = 31) on data page 1, chunk 6 (cell 25 = 61) on
// data page 2.
std::string threePageCube(const TempDir& dir, const std::string& name = "cube.holap") {
  CubeFileBuilder cube;
  cube.setHeader({40}, {4}, 4);
  cube.appendEntry(0, CHUNK_DENSE, denseCells({1, 2, 3, 4}));
  // Moving the cursor to the next data page leaves the rest of the current one unused, so three
  // small entries spread over three pages. A test can then cut the file between a page that was
  // asked for and one that was not.
  cube.setCursor(1, 0);
  // Chunk 3 begins at cell 3 x 4 = 12, so key 1 is cell 13. Likewise chunk 6 begins at cell 24,
  // and its key 1 is cell 25.
  cube.appendEntry(3, CHUNK_SPARSE, sparseEntries(1, {{1, cell32(31)}}));
  cube.setCursor(2, 0);
  cube.appendEntry(6, CHUNK_SPARSE, sparseEntries(1, {{1, cell32(61)}}));
  std::string path = dir.file(name);
  cube.writeTo(path);
  return path;
}

class HolapToolFailureTest : public testing_support::ToolTest {
 protected:
  // gtest builds a new fixture for each test, so files written by one test are not in the
  // directory of another.
  TempDir dir;
};

// ---- output that cannot be written ----

TEST_F(HolapToolFailureTest, EveryCommandReportsOutputThatCannotBeWritten) {
  std::string cube = threePageCube(dir);
  writeFile(dir.file("rows.txt"), "0 5\n3 7\n");
  // `command` is the name the report must begin with, `arguments` the whole command line, and
  // `input` feeds the `get` that is given no tuples.
  struct Case {
    const char* command;
    std::string arguments;
    std::string input;
  } cases[] = {
      {"info", "info " + cube, ""},
      {"info", "info --json " + cube, ""},
      {"check", "check " + cube, ""},
      {"dump", "dump " + cube, ""},
      {"dump", "dump --box 0:20 " + cube, ""},
      {"get", "get " + cube + " 0 13 25", ""},
      {"get", "get " + cube, "0\n13\n"},
      {"sum", "sum " + cube, ""},
      {"stats", "stats --json " + cube, ""},
      {"build", "build --dims 4 --chunks 2 --cell-size 1 " + dir.file("rows.txt") + " " + dir.file("built.holap"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // On Linux, opening /dev/full succeeds and every write to it fails with ENOSPC. The
    // redirection therefore works, and the failure first shows when the tool writes or flushes its
    // output.
    ProcessResult result = holapInShell(c.arguments + " > /dev/full", c.input);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    // The whole of standard error is compared, so a second report after the first would fail the
    // case.
    EXPECT_EQ(result.err, std::string("holap ") + c.command + ": cannot write the output: No space left on device\n");
  }
  for (const char* line : {"--help", "--version", "help get"}) {
    ProcessResult result = holapInShell(std::string(line) + " > /dev/full");
    EXPECT_EQ(result.exitStatus, 1) << line;
    // The reason alone is looked for here, which leaves the words in front of it free.
    EXPECT_NE(result.err.find("cannot write the output: No space left on device"), std::string::npos) << line;
  }
}

// A cube whose dump is 100,000 lines long: 100 dense chunks of 1000 cells.
std::string writeLongCube(const TempDir& dir) {
  CubeFileBuilder cube;
  // 100,000 cells in chunks of 1000 make the 100 chunks of the loop. Each holds 4000 bytes of
  // cells, so the entries need at least 98 pages of 4096 bytes. The cells are 7 because a zero
  // cell would give no row in a dump.
  cube.setHeader({100000}, {1000}, 4);
  for (uint32_t chunk = 0; chunk < 100; chunk++)
    cube.appendEntry(chunk, CHUNK_DENSE, denseCells(std::vector<int32_t>(1000, 7)));
  std::string path = dir.file("long.holap");
  cube.writeTo(path);
  return path;
}

TEST_F(HolapToolFailureTest, ALongDumpIntoAFullDeviceStopsAtOnce) {
  std::string path = writeLongCube(dir);
  ProcessResult result = holapInShell("dump " + path + " > /dev/full");
  EXPECT_EQ(result.exitStatus, 1);
  // One report and nothing else: a dump that went on and complained at each later write would
  // print more than this.
  EXPECT_EQ(result.err, "holap dump: cannot write the output: No space left on device\n");
}

// ---- memory ----

TEST_F(HolapToolFailureTest, RunningOutOfMemoryIsReportedAndLeavesNoFile) {
  if (testing_support::kAddressSanitizer)
    GTEST_SKIP() << "under AddressSanitizer the tool reserves more than the 64 MB of address space this test allows";
  // Two million rows do not fit in 64 MB of address space.
  std::string rows;
  // i % 1000 and i / 1000 name each cell of the 1000 x 2000 cube once, up to "999 1999 1" for the
  // last row. With no duplicate and no coordinate out of range, the rows give the build no other
  // reason to fail.
  for (int i = 0; i < 2000000; i++) rows += std::to_string(i % 1000) + " " + std::to_string(i / 1000) + " 1\n";
  writeFile(dir.file("rows.txt"), rows);
  // ulimit -v counts in units of 1024 bytes, so 65536 is 64 MB. The limit is set in the shell and
  // passes to the tool through exec, which leaves the test's own process without one.
  ProcessResult result = runProcess({"/bin/sh", "-c",
                                     std::string("ulimit -v 65536; exec '") + HOLAP_TOOL_PATH +
                                         "' build --dims 1000,2000 --chunks 10,10 --cell-size 4 " +
                                         dir.file("rows.txt") + " " + dir.file("small.holap")},
                                    "");
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("holap build: out of memory\n"), std::string::npos) << result.err;
  std::vector<std::string> files = listDirectory(dir.path());
  EXPECT_EQ(std::count(files.begin(), files.end(), "small.holap"), 0);
  // This catches a leftover that is not the output itself but carries its name after a dot, as a
  // temporary file beside it might.
  for (const std::string& name : files) EXPECT_EQ(name.find(".small.holap"), std::string::npos) << name;
}

// ---- a cube that changes while it is read ----

TEST_F(HolapToolFailureTest, GetAnswersEachTupleAsItComes) {
  std::string path = threePageCube(dir);
  // The tool runs beside the test with its input and output on pipes, so a tuple can be sent after
  // the answer to the one before has been read.
  Coprocess get({HOLAP_TOOL_PATH, "get", path});
  std::string line;
  for (auto [tuple, value] :
       {std::pair{"0", "1"}, {"13", "31"}, {" 25 ", "61"}, {"x", "error: malformed tuple"}, {"2", "3"}}) {
    get.write(std::string(tuple) + "\n");
    // The answer must arrive while the tool's input is still open. A tool that kept its answers
    // back until the input ended would not get through this loop.
    ASSERT_TRUE(get.readLine(line)) << tuple;
    EXPECT_EQ(line, value);
  }
  std::string err;
  // The malformed "x" makes the final status 1, although the tuple after it was still answered.
  EXPECT_EQ(get.wait(&err), 1);
}

TEST_F(HolapToolFailureTest, ACubeCutShortUnderGetIsReportedNotACrash) {
  std::string path = threePageCube(dir);
  Coprocess get({HOLAP_TOOL_PATH, "get", path});
  std::string line;
  // This answer shows that the cube is open and in use before it is cut. It comes from data page
  // 2, so no tuple has asked for data page 1 yet.
  get.write("25\n");
  ASSERT_TRUE(get.readLine(line));
  EXPECT_EQ(line, "61");
  // Only the header page is left. The entry of cell 13 is on data page 1, which began at byte 2 x
  // 4096 = 8192 and now lies past the end of the file. Touching such a page through a memory
  // mapping raises SIGBUS, which would end the tool without a report.
  ASSERT_EQ(truncate(path.c_str(), HOLAP_PAGE_SIZE), 0);
  get.write("13\n");
  EXPECT_FALSE(get.readLine(line)) << line;  // no value that was not read
  std::string err;
  EXPECT_EQ(get.wait(&err), 2);
  EXPECT_EQ(err, "holap get: " + path + " changed while it was being read\n");
}

TEST_F(HolapToolFailureTest, ACubeReplacedUnderGetIsReported) {
  std::string path = threePageCube(dir);
  std::string other = threePageCube(dir, "other.holap");
  Coprocess get({HOLAP_TOOL_PATH, "get", path});
  std::string line;
  get.write("0\n");
  ASSERT_TRUE(get.readLine(line));
  usleep(20000);  // a modification time apart, even on coarse clocks
  // Both cubes have the same bytes and the same length, and cp writes into the existing file. The
  // contents and the size therefore give nothing away, and the change has to be noticed by the
  // file's times.
  ASSERT_EQ(runProcess({"/bin/cp", other, path}, "").exitStatus, 0);
  get.write("13\n");
  EXPECT_FALSE(get.readLine(line)) << line;
  std::string err;
  EXPECT_EQ(get.wait(&err), 2);
  EXPECT_EQ(err, "holap get: " + path + " changed while it was being read\n");
}

TEST_F(HolapToolFailureTest, ACubeCutShortUnderDumpIsReported) {
  std::string path = writeLongCube(dir);
  // The dump waits on a full pipe while the file is cut.
  Coprocess dump({HOLAP_TOOL_PATH, "dump", path});
  std::string line;
  ASSERT_TRUE(dump.readLine(line));
  // The rows come to more than 700 KB, while a Linux pipe holds 64 KB by default. With nobody
  // reading during this pause, the dump blocks with most of its rows still to write.
  usleep(50000);
  // Keeps the header page and data page 0, so the chunks stored further on are gone when the dump
  // resumes.
  ASSERT_EQ(truncate(path.c_str(), 2 * HOLAP_PAGE_SIZE), 0);
  // Starts at 1 for the row read before the cut.
  size_t rows = 1;
  while (dump.readLine(line)) rows++;
  std::string err;
  EXPECT_EQ(dump.wait(&err), 2);
  EXPECT_LT(rows, 100000u);
  EXPECT_NE(err.find("holap dump: " + path + " changed while it was being read\n"), std::string::npos) << err;
}

// ---- files that are not files ----

TEST_F(HolapToolFailureTest, AFifoIsRefusedWithoutWaiting) {
  // Opening a FIFO for reading normally blocks until a writer opens it, and this one has no
  // writer. A tool that simply opened it would hang here.
  std::string fifo = dir.file("pipe.holap");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"info", fifo}, {"check", fifo}, {"dump", fifo}, {"get", fifo, "0"}, {"stats", fifo}}) {
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 2) << arguments[0];
    EXPECT_NE(result.err.find("not a regular file\n"), std::string::npos) << result.err;
    // rfind with position 0 can match at the start of the text only, which makes this a "begins
    // with" check.
    EXPECT_EQ(result.err.rfind("holap " + arguments[0] + ": ", 0), 0u) << result.err;
  }
  ProcessResult folder = holap({"info", dir.path()});
  EXPECT_EQ(folder.exitStatus, 2);
  EXPECT_NE(folder.err.find("not a regular file\n"), std::string::npos) << folder.err;
}

TEST_F(HolapToolFailureTest, ControlCharactersInANameAreEscapedInReports) {
  // The name holds a newline and an escape byte. Printed as they are, the newline would start a
  // line that looks like a report of its own, and the escape byte would act on the terminal.
  std::string name = dir.file("bad\nDB_USR_ERR: forged\x1b[0m.holap");
  // The doubled backslashes make this the text the report must show: a backslash and an n, then
  // \x1b spelt out in four characters.
  std::string escaped = dir.file("bad\\nDB_USR_ERR: forged\\x1b[0m.holap");
  ProcessResult missing = holap({"info", name});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.err, "holap info: " + escaped + ": cannot open: " + strerror(ENOENT) + "\n");
  std::string cube = threePageCube(dir, "bad\nname.holap");
  ProcessResult checked = holap({"check", cube});
  // Every line, the notes' included, names the file escaped.
  std::istringstream lines(checked.out);
  std::string line, last;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind(dir.file("bad\\nname.holap") + ": ", 0), 0u) << line;
    last = line;
  }
  EXPECT_EQ(last, dir.file("bad\\nname.holap") + ": ok, 3 notes");
  ProcessResult got = holap({"get", cube, "99"});
  EXPECT_EQ(got.err,
            "holap get: " + dir.file("bad\\nname.holap") + ": tuple '99': coordinate 0 is 99, outside 0 to 39\n");
}

// The library's reason comes as the tool's own report, in one line, without
// the library's tags or the name of the function that reported it.
TEST_F(HolapToolFailureTest, TheLibrarysReportsComePlainUnderTheCommandsName) {
  std::string missing = dir.file("missing.holap");
  std::string zeros = dir.file("zeros.holap");
  // 5000 zero bytes are more than the 4096 of a header page, so the length passes and the first
  // thing found wrong is the dimension count of 0.
  writeFile(zeros, std::string(5000, '\0'));
  const std::pair<std::string, std::string> cases[] = {
      {missing, missing + ": cannot open: " + strerror(ENOENT)},
      {zeros, zeros + " is not a holap cube file (numDimensions 0 is outside 1 to 128)"},
  };
  for (const auto& [file, line] : cases) {
    for (const char* command : {"info", "get", "sum"}) {
      SCOPED_TRACE(std::string(command) + " " + file);
      std::vector<std::string> arguments{command, file};
      // Without a tuple among its arguments, get would read tuples from standard input.
      if (arguments[0] == "get") arguments.push_back("0");
      ProcessResult result = holap(arguments);
      EXPECT_EQ(result.exitStatus, 2);
      EXPECT_EQ(result.err, "holap " + std::string(command) + ": " + line + "\n");
    }
  }
}

// ---- tuples ----

TEST_F(HolapToolFailureTest, AnEndlessLineIsCutAndQuotedShort) {
  std::string path = threePageCube(dir);
  // One length is a little over the limit of 65536 bytes, the other is 3 x 1048576 = 3145728
  // bytes.
  for (size_t length : {size_t{70000}, size_t{3} << 20}) {
    SCOPED_TRACE(length);
    // The second long line has no newline and is closed by the end of the input. The "0" between
    // the two shows that reading picks up again at the next line after one that was cut.
    std::string input = "13\n" + std::string(length, '7') + "\n0\n" + std::string(length, '1');
    ProcessResult result = holap({"get", path}, input);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "31\nerror: malformed tuple\n1\nerror: malformed tuple\n");
    std::string reason = "': the line is longer than 65536 bytes\n";
    EXPECT_EQ(result.err, "holap get: " + path + ": tuple '" + std::string(80, '7') + "..." + reason +
                              "holap get: " + path + ": tuple '" + std::string(80, '1') + "..." + reason);
  }
  // A line of the limit's length is still a tuple; a bad one is quoted
  // short.
  ProcessResult under = holap({"get", path}, std::string(65535, ' ') + "0\n");
  EXPECT_EQ(under.out, "1\n");
  ProcessResult wide = holap({"get", path}, "1," + std::string(100, '2') + "\n");
  EXPECT_EQ(wide.out, "error: malformed tuple\n");
  // The quotation is 80 bytes long here too: "1," and 78 of the hundred digits.
  EXPECT_EQ(wide.err, "holap get: " + path + ": tuple '1," + std::string(78, '2') +
                          "...': expected 1 integers separated by commas or blanks\n");
}

TEST_F(HolapToolFailureTest, DumpRowsFeedGetThroughCut) {
  CubeFileBuilder cube;
  cube.setHeader({5, 6, 7}, {2, 3, 4}, 4);
  cube.appendEntry(0, CHUNK_DENSE,
                   denseCells({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
  // The chunk grid is 3 x 2 x 2, so chunk 7 is (1, 1, 1) and begins at cell (2, 3, 4). Key 5 in a
  // 2 x 3 x 4 chunk is (0, 1, 1), which makes this cell (2, 4, 5).
  cube.appendEntry(7, CHUNK_SPARSE, sparseEntries(1, {{5, cell32(-70)}}));
  std::string path = dir.file("three.holap");
  cube.writeTo(path);
  // cut keeps the three coordinates of each row and drops the measure, so get is asked for the
  // dumped cells in the dump's order.
  ProcessResult result = runProcess({"/bin/sh", "-c",
                                     std::string("'") + HOLAP_TOOL_PATH + "' dump " + path + " | cut -d' ' -f1-3 | '" +
                                         HOLAP_TOOL_PATH + "' get " + path},
                                    "");
  ProcessResult dump = holap({"dump", path});
  std::string values;
  for (size_t at = 0; at < dump.out.size();) {
    size_t end = dump.out.find('\n', at);
    std::string row = dump.out.substr(at, end - at);
    // The text after the last blank of a row is its measure, the answer that get must give for it.
    values += row.substr(row.rfind(' ') + 1) + "\n";
    at = end + 1;
  }
  // The status of a shell pipeline is that of its last command, so this one speaks for get.
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, values);
  // 24 cells of the dense chunk and one of the sparse chunk; without this count, two empty outputs
  // would compare equal.
  EXPECT_EQ(std::count(values.begin(), values.end(), '\n'), 25);
}

// ---- numeric options ----

TEST_F(HolapToolFailureTest, NumericOptionsAreDecimalOnly) {
  writeFile(dir.file("rows.txt"), "1 1 5\n");
  struct Case {
    const char* option;
    const char* value;
    const char* fault;  // "" when the build succeeds
  } cases[] = {
      {"--dims", "010,010", ""},
      {"--dims", "08,9", ""},
      {"--dims", "0x10,8", "holap build: --dims: '0x10' is not a decimal number\n"},
      {"--dims", "1e3,8", "holap build: --dims: '1e3' is not a decimal number\n"},
      {"--dims", "-1,8", "holap build: --dims: '-1' is outside 1 to 2147483647\n"},
      {"--dims", ",8", "holap build: --dims: a number is missing\n"},
      {"--dims", "", "holap build: --dims: the value is empty\n"},
      {"--chunks", "4,0x4", "holap build: --chunks: '0x4' is not a decimal number\n"},
      {"--cell-size", "04", ""},
      {"--cell-size", "5", "holap build: --cell-size: '5' is outside 1 to 4\n"},
      {"--cell-size", "1e0", "holap build: --cell-size: '1e0' is not a decimal number\n"},
      {"--cell-size", "", "holap build: --cell-size: the value is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
    // On its own this is a build that succeeds. The option under test gets its value replaced, so
    // a refusal comes from that value.
    std::vector<std::string> arguments{"build", "--dims", "10,10", "--chunks", "4,4", "--cell-size", "4"};
    // The options stand at indexes 1, 3 and 5, each followed by its value.
    for (size_t i = 1; i < arguments.size(); i += 2)
      if (arguments[i] == c.option) arguments[i + 1] = c.value;
    std::string out = dir.file("out.holap");
    // Removes the output of an earlier case that succeeded, which would otherwise look like a file
    // written by a refused build.
    unlink(out.c_str());
    arguments.insert(arguments.end(), {dir.file("rows.txt"), out});
    ProcessResult result = holap(arguments);
    if (*c.fault) {
      EXPECT_EQ(result.exitStatus, 2);
      EXPECT_EQ(result.err, c.fault);
      EXPECT_TRUE(access(out.c_str(), F_OK) != 0);
      continue;
    }
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    ProcessResult info = holap({"info", "--json", out});
    // A leading zero does not mean octal: 010 is ten, and 08, which octal cannot spell, is eight.
    // The other builds that succeed keep the 10 x 10 shape.
    std::string dims = std::string(c.option) == "--dims" && std::string(c.value) == "08,9" ? "[8, 9]" : "[10, 10]";
    EXPECT_NE(info.out.find("\"dimensionSizes\": " + dims), std::string::npos) << info.out;
  }
}

}  // namespace
