// holap build as a user meets it: its reports and summary, and what a kill
// leaves behind.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/testSupport.h"

using testing_support::fileExists;
using testing_support::listDirectory;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Runs the tool with `arguments` and gives back its exit status and both output streams. In the
// tests below status 0 means the command did its work, 1 that rows were rejected, and 2 that the
// command line, the output or an input without rows was refused.
ProcessResult holap(const std::vector<std::string>& arguments, const std::string& input = "") {
  return testing_support::runTool(arguments, input);
}

// A folder is listed in no fixed order, so the names are sorted before they are compared. The
// tests compare the whole list, so a temporary file left beside the expected ones fails them too.
std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names = listDirectory(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// The value of summary line `name`, or "" when there is none.
std::string summaryValue(const std::string& out, const std::string& name) {
  // The added newline lets the first line match as the others do, and keeps `name` from matching
  // in the middle of a line.
  const std::string lines = "\n" + out;  // every line after a newline
  size_t at = lines.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Steps over the newline, the name and the colon with its space: for "rows read" that is 9 + 3 =
  // 12 characters, up to the first one of the value.
  at += name.size() + 3;
  // On a last line without a newline find gives npos, and substr then stops at the end of the
  // text.
  return lines.substr(at, lines.find('\n', at) - at);
}

// The shape most builds here share: 60000 cells. The chunk extent 8 divides 40 but neither 50 nor
// 30, so the chunks at those two edges are only partly filled.
const std::vector<std::string> kShape{"build", "--dims", "50,40,30", "--chunks", "8,8,8", "--cell-size", "4"};

// Appends `extra` to a copy of the shape, in the order given, so callers put further options first
// and then the input and the output.
std::vector<std::string> buildArguments(std::vector<std::string> extra) {
  std::vector<std::string> arguments = kShape;
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// Rows of the 50 x 40 x 30 cube in row-major order, every cell once.
std::string denseRows(int cells) {
  // For i = 1234 the row is "1 1 4 71": 1234 / 1200 = 1, 1234 / 30 = 41 and 41 % 40 = 1, 1234 % 30
  // = 4, and 1234 % 97 + 1 = 71. The measure runs from 1 to 97, so no row is a zero row. At 60000
  // cells each cell has come once; beyond that they repeat.
  std::string rows;
  // The longest row, such as "49 39 29 97" with its newline, takes 12 characters.
  rows.reserve(static_cast<size_t>(cells) * 12);
  for (int i = 0; i < cells; i++)
    rows += std::to_string(i / 1200 % 50) + " " + std::to_string(i / 30 % 40) + " " + std::to_string(i % 30) + " " +
            std::to_string(i % 97 + 1) + "\n";
  return rows;
}

class BuildToolTest : public testing_support::ToolTest {};

TEST_F(BuildToolTest, TheSummarySaysWhatBecameOfTheRows) {
  TempDir dir;
  // Six rows among a comment and a blank line, which are not counted. One row ends in a carriage
  // return and the last has no newline, and both must still be read. Three cells come twice, which
  // gives three duplicates, and two of the rows have the measure 0.
  std::string rows = "# a comment\n\n1 2 3 0\n1 2 3 5\n4 4 4 0\n4 4 4 -2\r\n7 7 7 1\n7 7 7 1";
  writeFile(dir.file("rows.txt"), rows);
  ProcessResult result =
      holap(buildArguments({"--on-duplicate", "sum", "--memory", "16M", dir.file("rows.txt"), dir.file("c.holap")}));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(summaryValue(result.out, "rows read"), "6");
  EXPECT_EQ(summaryValue(result.out, "stored cells"), "3");
  EXPECT_EQ(summaryValue(result.out, "zero rows"), "2 (not stored: a zero cell reads as absent)");
  EXPECT_EQ(summaryValue(result.out, "duplicates resolved"), "3");
  EXPECT_EQ(summaryValue(result.out, "runs spilled"), "0");
  EXPECT_EQ(summaryValue(result.out, "rows skipped"), "");
  EXPECT_NE(summaryValue(result.out, "peak memory"), "");
  EXPECT_NE(summaryValue(result.out, "time"), "");
  // The sums are 0 + 5 = 5, 0 - 2 = -2 and 1 + 1 = 2. A zero row takes part in the sum without
  // removing the cell.
  EXPECT_EQ(holap({"get", dir.file("c.holap"), "1,2,3", "4,4,4", "7,7,7"}).out, "5\n-2\n2\n");

  // The least budget spills a million rows; the cube is the same.
  std::string many;
  // Every cell of the 1000 x 1000 cube comes once, so no duplicate option is needed. The first
  // coordinate runs fastest, so the rows do not arrive in row-major order.
  for (int i = 0; i < 1000000; i++)
    many += std::to_string(i % 1000) + " " + std::to_string(i / 1000) + " " + std::to_string(i % 97 + 1) + "\n";
  writeFile(dir.file("many.txt"), many);
  const std::vector<std::string> wide = {"build", "--dims", "1000,1000", "--chunks", "64,64"};
  auto wideBuild = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments = wide;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return holap(arguments);
  };
  // No budget is given here, and the checks below expect no spilled run. This cube is the
  // reference for the one built with 16M and three threads.
  ProcessResult memory = wideBuild({dir.file("many.txt"), dir.file("memory.holap")});
  ProcessResult spilled =
      wideBuild({"--memory", "16M", "--threads", "3", dir.file("many.txt"), dir.file("spilled.holap")});
  ASSERT_EQ(spilled.exitStatus, 0) << spilled.err;
  EXPECT_EQ(summaryValue(memory.out, "runs spilled"), "0");
  // Without this check the comparison of the two files would also pass when neither build had
  // spilled.
  EXPECT_NE(summaryValue(spilled.out, "runs spilled"), "0");
  // EXPECT_TRUE on == rather than EXPECT_EQ, so that a failure does not print two whole binary
  // files.
  EXPECT_TRUE(readFile(dir.file("memory.holap")) == readFile(dir.file("spilled.holap")));
  EXPECT_EQ(holap({"check", dir.file("spilled.holap")}).exitStatus, 0);
}

TEST_F(BuildToolTest, ManyRejectedRowsAreCountedAfterTwenty) {
  TempDir dir;
  std::string rows;
  // Odd lines are good rows of 25 different cells, such as "7 2 3 4"; even lines have a fractional
  // measure, such as "1 2 3 8.5". That makes 25 rejected rows, five more than are reported one by
  // one.
  for (int i = 1; i <= 50; i++) rows += i % 2 ? std::to_string(i) + " 2 3 4\n" : "1 2 3 " + std::to_string(i) + ".5\n";
  ProcessResult result = holap(buildArguments({"-", dir.file("c.holap")}), rows);
  EXPECT_EQ(result.exitStatus, 1);
  std::vector<std::string> lines;
  // Cuts the error output into lines, so that each report can be checked by its index.
  for (size_t at = 0; at < result.err.size();) {
    size_t end = result.err.find('\n', at);
    lines.push_back(result.err.substr(at, end - at));
    at = end + 1;
  }
  // Twenty single reports, one line for the other five and one closing line.
  ASSERT_EQ(lines.size(), 22u) << result.err;
  // The position is that of the character that stops the integer, counted from 1: in "1 2 3 2.5"
  // the measure starts at 7 and its point is at 8. In "1 2 3 40.5" below, the point is at 9.
  EXPECT_EQ(lines[0], "holap build: <stdin>: line 2, position 8 (column 4): measure '2.5' is not an integer");
  EXPECT_EQ(lines[19], "holap build: <stdin>: line 40, position 9 (column 4): measure '40.5' is not an integer");
  EXPECT_EQ(lines[20], "holap build: <stdin>: \u2026 and 5 more rows rejected (first at line 42)");
  EXPECT_EQ(lines[21], "holap build: <stdin>: 25 rows rejected; " + dir.file("c.holap") + " not written");
  // One bad row is enough to keep the cube from being written, although 25 good rows were read.
  EXPECT_FALSE(fileExists(dir.file("c.holap")));
  EXPECT_EQ(result.err.find("DB_USR_ERR"), std::string::npos);

  // With --skip-bad-rows the rest is written, and the summary counts what was skipped.
  result = holap(buildArguments({"--skip-bad-rows", "--on-duplicate", "last", "-", dir.file("c.holap")}), rows);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(summaryValue(result.out, "rows skipped"), "25");
  EXPECT_EQ(summaryValue(result.out, "stored cells"), "25");
}

// --threads 0 is one thread per core, as with the option left out: the
// cube is the one a single thread builds, by coordinates and by name.
TEST_F(BuildToolTest, ThreadsZeroIsOnePerCore) {
  TempDir dir;
  std::string rows;
  // The three coordinates together repeat after 600 rows, the least common multiple of 50, 40 and
  // 30, so each of 600 cells comes five times with a different measure. The last row wins: cell 0
  // 0 0 comes at i = 0, 600, 1200, 1800 and 2400 and keeps 2400 - 1500 = 900. A build that lost
  // the order of the rows among its threads would give another file.
  for (int i = 0; i < 3000; i++)
    rows += std::to_string(i % 50) + " " + std::to_string(i * 7 % 40) + " " + std::to_string(i * 13 % 30) + " " +
            std::to_string(i - 1500) + "\n";
  writeFile(dir.file("rows.txt"), rows);
  writeFile(dir.file("sales.csv"), "store,day,units\nNorth,1,5\nSouth,2,7\nNorth,2,9\n");
  for (const char* threads : {"1", "0"}) {
    SCOPED_TRACE(threads);
    ProcessResult result = holap(buildArguments({"--on-duplicate", "last", "--threads", threads, dir.file("rows.txt"),
                                                 dir.file(std::string(threads) + ".holap")}));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The second build takes its dimensions by name from the header line, so the coordinates are
    // names such as North that are numbered during the build. That numbering must not depend on
    // the threads either.
    result = holap({"build", "--dims", "store,day", "--delimiter", ",", "--header", "--threads", threads,
                    dir.file("sales.csv"), dir.file(std::string("named") + threads + ".holap")});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }
  EXPECT_EQ(readFile(dir.file("0.holap")), readFile(dir.file("1.holap")));
  EXPECT_EQ(readFile(dir.file("named0.holap")), readFile(dir.file("named1.holap")));
  EXPECT_NE(holap({"build", "--help"}).out.find("0 (the default) for one per core"), std::string::npos);
}

TEST_F(BuildToolTest, CommaSeparatedRowsAsTheReadmeShows) {
  TempDir dir;
  writeFile(dir.file("sales.csv"), "store,product,day,units\n3,14,2,5\n3,14,3,7\n9,0,29,12\n");
  ProcessResult result = holap(buildArguments({"--delimiter", ",", "--header", "--columns", "store,product,day,units",
                                               dir.file("sales.csv"), dir.file("sales.holap")}));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The last cell, 0,0,0, is in no row and reads as 0.
  EXPECT_EQ(holap({"get", dir.file("sales.holap"), "3,14,2", "9,0,29", "0,0,0"}).out, "5\n12\n0\n");

  // The same file without the options: one report, with both hints.
  result = holap(buildArguments({dir.file("sales.csv"), dir.file("x.holap")}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("line 1: 1 column where 4 are expected (3 coordinates and a measure); if the fields are "
                            "separated by ',', use --delimiter ','"),
            std::string::npos)
      << result.err;

  // Values at or past the edge of what is accepted: 16383K is 1K short of the least budget of 16M
  // = 16384K, --columns 1,2 gives two columns where three coordinates and a measure need four, and
  // a,b,c,d are names given without --header. The first entry spells out its type because the loop
  // takes its element type from it; a bare inner brace list gives nothing to deduce from.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--delimiter", "ab"},
                                              {"--delimiter", "7"},
                                              {"--memory", "0x10"},
                                              {"--memory", "1X"},
                                              {"--memory", "1"},
                                              {"--memory", "1K"},
                                              {"--memory", "16383K"},
                                              {"--threads", "-1"},
                                              {"--threads", "1025"},
                                              {"--threads", "010x"},
                                              {"--columns", "1,2"},
                                              {"--columns", "a,b,c,d"}}) {
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    std::vector<std::string> arguments = buildArguments(bad);
    arguments.insert(arguments.end(), {dir.file("sales.csv"), dir.file("y.holap")});
    ProcessResult refused = holap(arguments);
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_NE(refused.err.find("holap build: "), std::string::npos);
    // A refused option must not create the output, not even an empty file.
    EXPECT_FALSE(fileExists(dir.file("y.holap")));
  }
  // A budget below the least is refused naming both.
  std::vector<std::string> small = buildArguments({"--memory", "1K", dir.file("sales.csv"), dir.file("y.holap")});
  ProcessResult refused = holap(small);
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.err,
            "holap build: " + dir.file("y.holap") + ": --memory 1K is below the least the build can work in, 16M\n");
}

// Every option of the shape may be left out: the cube is the one built
// with the sizes found, the default extents and 4-byte cells given, and the
// summary says what was found and chosen.
TEST_F(BuildToolTest, TheShapeLeftOutIsFoundAndChosen) {
  TempDir dir;
  // The largest coordinates are 11, 11 and 9, so the sizes found are 12, 12 and 10. They come from
  // different rows, the first from the third row and the other two from the second, so no single
  // row gives the answer.
  std::string rows = "1 2 3 5\n0 11 9 7\n# a comment\n11 0 0 -1\n4 4 4 2\n";
  writeFile(dir.file("rows.txt"), rows);
  // The reference cube, with everything spelled out. Its summary has no lines for dimensions and
  // chunks, since those name only what was found or chosen.
  ProcessResult given = holap({"build", "--dims", "12,12,10", "--chunks", "12,12,10", "--cell-size", "4",
                               dir.file("rows.txt"), dir.file("given.holap")});
  ASSERT_EQ(given.exitStatus, 0) << given.err;
  EXPECT_EQ(summaryValue(given.out, "dimensions"), "");
  EXPECT_EQ(summaryValue(given.out, "chunks"), "");
  struct Case {
    std::vector<std::string> options;
    std::string dimensions;  // the summary's lines, "" for none
    std::string chunks;
  } cases[] = {
      {{}, "12,12,10 (from the data)", "12,12,10 (the default for the shape)"},
      {{"--cell-size", "4"}, "12,12,10 (from the data)", "12,12,10 (the default for the shape)"},
      {{"--chunks", "12,12,10"}, "12,12,10 (from the data)", ""},
      {{"--dims", "12,12,10"}, "", "12,12,10 (the default for the shape)"},
      {{"--dims", "12,12,10", "--chunks", "12,12,10"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    // A file and standard input must lead to the same cube and the same summary, also when the
    // sizes have to be found before the rows can be stored.
    for (bool fromStdin : {false, true}) {
      std::vector<std::string> arguments{"build"};
      arguments.insert(arguments.end(), c.options.begin(), c.options.end());
      arguments.insert(arguments.end(), {fromStdin ? "-" : dir.file("rows.txt"), dir.file("left.holap")});
      ProcessResult result = holap(arguments, fromStdin ? rows : "");
      ASSERT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(summaryValue(result.out, "dimensions"), c.dimensions);
      EXPECT_EQ(summaryValue(result.out, "chunks"), c.chunks);
      EXPECT_EQ(summaryValue(result.out, "rows read"), "4");
      // left.holap is written again in every round, so a later build also has to replace an output
      // that already exists.
      EXPECT_TRUE(readFile(dir.file("left.holap")) == readFile(dir.file("given.holap")));
    }
  }
  // The lines come first, before the counts.
  ProcessResult result = holap({"build", dir.file("rows.txt"), dir.file("left.holap")});
  // rfind from position 0 matches only at the very start, so this tests for a prefix.
  EXPECT_EQ(result.out.rfind("dimensions: 12,12,10 (from the data)\nchunks: 12,12,10 (the default for the shape)\n"
                             "rows read: 4\n",
                             0),
            0u)
      << result.out;
  EXPECT_EQ(holap({"get", dir.file("left.holap"), "11,0,0", "0,11,9"}).out, "-1\n7\n");
  // Nothing else stays in the folder, whether the rows came from a file or from standard input.
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"given.holap", "left.holap", "rows.txt"}));
}

// The tool run with standard error on a terminal (the progress line shows
// only there): what the terminal received.
std::string standardErrorOnATerminal(const std::vector<std::string>& arguments) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
  // ptsname returns a buffer that a later call may overwrite, so the name is copied, and before
  // the fork so that the child has it.
  std::string terminal = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    // A new session frees the child from the terminal the tests run on, before it opens its own.
    setsid();
    int slave = open(terminal.c_str(), O_RDWR);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    // execv wants a null-terminated array of pointers to writable strings. The pointers are taken
    // once argv is complete, because a later insertion could move the strings.
    std::vector<std::string> argv = arguments;
    argv.insert(argv.begin(), HOLAP_TOOL_PATH);
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    execv(HOLAP_TOOL_PATH, pointers.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers and flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  // The terminal is read to its end before waitpid: a tool that blocks on a full terminal buffer
  // would never exit, and the wait would never return.
  for (;;) {
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO once the tool has closed the terminal
    seen.append(buffer, static_cast<size_t>(got));
  }
  close(master);
  waitpid(pid, nullptr, 0);
  return seen;
}

// On a terminal the first pass shows its progress on the line that the
// build's own progress then takes over, and a report starts a line of its own.
TEST_F(BuildToolTest, TheFirstPassShowsItsProgressOnATerminal) {
  TempDir dir;
  writeFile(dir.file("rows.txt"), "1 2 3 5\n1 2 3 6\n");
  // The dimensions are left out so that a first pass is needed to find them, and the second row
  // repeats the first one's cell so that there is a report to show.
  std::string seen = standardErrorOnATerminal({"build", dir.file("rows.txt"), dir.file("c.holap")});
  // The carriage return goes back to the start of the line, and the escape sequence erases what an
  // earlier, longer text left to the right of it.
  size_t scanned = seen.find("\rholap build: finding the dimensions: 100%\033[K");
  size_t reading = seen.find("\rholap build: reading: ");
  EXPECT_NE(scanned, std::string::npos) << seen;
  EXPECT_NE(reading, std::string::npos) << seen;
  EXPECT_LT(scanned, reading) << seen;
  // The terminal turns the tool's newline into a carriage return and a newline, so the match shows
  // that the report does not continue the progress line.
  EXPECT_NE(
      seen.find("\r\nholap build: " + dir.file("rows.txt") + ": line 2: cell (1, 2, 3) is already given at line 1"),
      std::string::npos)
      << seen;
}

TEST_F(BuildToolTest, AnInputWithoutRowsGivesNoDimensions) {
  TempDir dir;
  writeFile(dir.file("empty.txt"), "# nothing but a comment\n\n");
  // There is no row to take a largest coordinate from, so no shape can be found, and the build
  // ends before any output or summary.
  ProcessResult result = holap({"build", dir.file("empty.txt"), dir.file("c.holap")});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "holap build: " + dir.file("empty.txt") + ": no rows to take the dimensions from\n");
  result = holap({"build", "-", dir.file("c.holap")}, "");
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.err, "holap build: <stdin>: no rows to take the dimensions from\n");
  // With sizes given, an empty input is an empty cube, as it always was.
  result = holap(buildArguments({dir.file("empty.txt"), dir.file("c.holap")}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(summaryValue(result.out, "stored cells"), "0");
}

TEST_F(BuildToolTest, EveryMissingArgumentIsNamedAtOnce) {
  // In the second case 2 is the value of --cell-size and rows.txt is taken as the input, so only
  // the output is missing. The test writes no such file: the arguments are counted first.
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"build"},
       "holap build: missing INPUT (text file of rows \"c0 c1 ... measure\", or - for stdin) and OUTPUT (cube file to "
       "write)\nRun 'holap build --help' for the options.\n"},
      {{"build", "--cell-size", "2", "rows.txt"},
       "holap build: missing OUTPUT (cube file to write)\nRun 'holap build --help' for the options.\n"},
      {{"info"}, "holap info: missing FILE (cube file)\nRun 'holap info --help' for the options.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    ProcessResult result = holap(c.arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// A cell given twice is refused with the way out named once, on the first
// duplicate, however many there are.
TEST_F(BuildToolTest, TheFirstDuplicateNamesTheWaysToResolveThem) {
  TempDir dir;
  ProcessResult result =
      holap(buildArguments({"-", dir.file("c.holap")}), "1 2 3 4\n1 2 3 5\n9 9 9 1\n1 2 3 6\n9 9 9 1\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "holap build: <stdin>: line 2: cell (1, 2, 3) is already given at line 1 (use --on-duplicate sum to add "
            "the measures, or --on-duplicate last to keep the last row)\n"
            "holap build: <stdin>: line 4: cell (1, 2, 3) is already given at line 1\n"
            "holap build: <stdin>: line 5: cell (9, 9, 9) is already given at line 3\n"
            "holap build: <stdin>: 3 rows rejected; " +
                dir.file("c.holap") + " not written\n");
  EXPECT_FALSE(fileExists(dir.file("c.holap")));
}

TEST_F(BuildToolTest, AnOutputThatIsTheInputIsRefusedBeforeAnythingIsRead) {
  TempDir dir;
  const std::string rows = "1 2 3 4\n";
  writeFile(dir.file("in.txt"), rows);
  // A second name for the same file: comparing the two paths as text would not notice that they
  // are one.
  ASSERT_EQ(symlink(dir.file("in.txt").c_str(), dir.file("alias").c_str()), 0);
  for (const std::string& output : {dir.file("in.txt"), dir.file("alias")}) {
    ProcessResult result = holap(buildArguments({dir.file("in.txt"), output}));
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, "holap build: " + output + ": the output is the input file; it is not overwritten\n");
    // A refusal that came after the output had been opened for writing could already have emptied
    // the input.
    EXPECT_EQ(readFile(dir.file("in.txt")), rows);
  }
  // Standard input that is the output file.
  ProcessResult result =
      runProcess({"/bin/sh", "-c",
                  "exec '" + std::string(HOLAP_TOOL_PATH) + "' build --dims 50,40,30 --chunks 8,8,8 --cell-size 4 - '" +
                      dir.file("in.txt") + "' < '" + dir.file("in.txt") + "'"},
                 "");
  EXPECT_EQ(result.exitStatus, 2) << result.err;
  EXPECT_EQ(readFile(dir.file("in.txt")), rows);
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"alias", "in.txt"}));
}

// A build of `input` into dir/big.holap, killed with `signal` after `delay`.
// Returns how it ended: true when the signal ended it.
bool killBuild(const TempDir& dir, const std::string& input, int signal, std::chrono::milliseconds delay) {
  // The child becomes the tool while the parent keeps its PID to send the signal to. With a delay
  // of 0 the signal may arrive before execv, which also counts as killed.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<std::string> arguments = buildArguments({"--on-duplicate", "sum", input, dir.file("big.holap")});
    arguments.insert(arguments.begin(), HOLAP_TOOL_PATH);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    execv(HOLAP_TOOL_PATH, argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(delay);
  // A build that has already ended stays a zombie until waitpid, so its PID cannot have passed to
  // another process and the signal does no harm.
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  // False when the build ended by itself first, and also when it caught the signal and then exited
  // normally.
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

TEST_F(BuildToolTest, AKilledBuildLeavesNoOutputAndNoTemporaryFile) {
  TempDir dir;
  // Each of the 60000 cells comes three times, 180000 rows in all, to give the build enough work
  // to be caught at different stages. killBuild passes --on-duplicate sum, without which the
  // repeats would be rejected.
  writeFile(dir.file("rows.txt"), denseRows(60000) + denseRows(60000) + denseRows(60000));
  int killed = 0;
  for (int signal : {SIGTERM, SIGINT}) {
    // The delays only spread the kills over the build. How far it has come at each depends on the
    // machine, so both outcomes are accepted below.
    for (int delay : {0, 2, 10, 30, 60, 120}) {
      SCOPED_TRACE(std::to_string(signal) + " after " + std::to_string(delay) + " ms");
      if (killBuild(dir, dir.file("rows.txt"), signal, std::chrono::milliseconds(delay))) killed++;
      // Killed before the cube was complete, nothing; after, the whole cube.
      std::vector<std::string> names = sortedNames(dir.path());
      // Two names can only be the input and one more, which must be the finished cube. Any other
      // count goes to the second branch, which accepts the input alone.
      if (names.size() == 2) {
        EXPECT_EQ(names, (std::vector<std::string>{"big.holap", "rows.txt"}));
        EXPECT_EQ(holap({"check", dir.file("big.holap")}).exitStatus, 0);
        // Removed so that the next round starts without an output; otherwise an old cube would
        // pass for one of that round.
        unlink(dir.file("big.holap").c_str());
      } else {
        EXPECT_EQ(names, std::vector<std::string>{"rows.txt"});
      }
    }
  }
  // If every build had finished before its signal, the checks above would have said nothing about
  // a kill.
  EXPECT_GT(killed, 0);
}

TEST_F(BuildToolTest, TheNextBuildRemovesWhatAKillLeft) {
  TempDir dir;
  writeFile(dir.file("rows.txt"), denseRows(60000) + denseRows(60000));
  // A writer's temporary file and a spill file whose process is long gone,
  // as a SIGKILL leaves them, and one that a live writer holds locked, its
  // PID one of another PID namespace that looks gone here.
  const std::string liveName = ".other.holap.tmp-999999996-0-1f";
  // These PIDs are above the highest that Linux gives out, so no running process can have them.
  // The names cover another output's temporary file and a spill file besides those of big.holap.
  for (const std::string& name :
       {std::string(".big.holap.tmp-999999999-3-abc"), std::string(".other.holap.tmp-999999998-0-1"),
        std::string(".holap-build-spill-999999997-0"), liveName})
    writeFile(dir.file(name), "left behind");
  // flock works on a descriptor opened for reading. O_CLOEXEC keeps this one from passing into the
  // tools started below, so the test process is the one that holds the lock.
  int live = open(dir.file(liveName).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  // SIGKILL cannot be caught, so the tool has no chance to clean up and may leave real temporary
  // files beside the made-up ones. The result is not used, since a build may also finish first.
  for (int delay : {0, 5, 20, 50}) killBuild(dir, dir.file("rows.txt"), SIGKILL, std::chrono::milliseconds(delay));
  // One of the builds may have finished, and its cube is no leftover that the next build would
  // remove. Without this the list below would depend on timing.
  unlink(dir.file("big.holap").c_str());
  writeFile(dir.file("small.txt"), "1 1 1 1\n");
  // The output has another name than the killed builds had, so the clean-up has to cover the
  // folder and not just the files of its own output.
  ProcessResult result = holap(buildArguments({dir.file("small.txt"), dir.file("small.holap")}));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The locked file stays although its PID looks gone: the lock decides, not the PID.
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{liveName, "rows.txt", "small.holap", "small.txt"}));
  // Closing releases the lock, so it has to come after the build and the check of the folder.
  close(live);
}

}  // namespace
