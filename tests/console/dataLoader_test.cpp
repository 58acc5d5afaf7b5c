// The row loader: line validation, token conversion, positions and counts in
// its messages, and its stream handling.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/dataLoader.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"
#include "util/utils.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// Adds the tag and closing newline of a user error, so the tests compare captured output as a
// whole string and a stray extra line fails them.
std::string usrerr(const std::string& message) { return "DB_USR_ERR: " + message + "\n"; }

// Both numbers start at 1, and pos counts every character before the bad one, whitespace included
// and a tab as one. In "\t\t  1 2 3 a" four blanks and six further characters precede the letter,
// so pos is 11.
std::string invalidCharacter(int line, int pos) {
  return usrerr("loadData: Invalid character at line: " + std::to_string(line) + " pos: " + std::to_string(pos) + "!");
}

// The count is the one printed, which is one below the tokens found when the text ends without a
// newline. "5 6 7 8" at the end of a file reports 3, and blanks alone report -1. With a newline
// the count is exact, so an empty line reports 0.
std::string tokenCount(int count, int line) {
  return usrerr("loadData: Invalid number of tokens(" + std::to_string(count) + ") at line: " + std::to_string(line) +
                "!");
}

// Here pos is where the token starts, unlike the invalid character message, which points at the
// character itself. In "1 " followed by a 32-character token it is 3.
std::string tokenTooLong(int line, int pos) {
  return usrerr("loadData: Token too long at line: " + std::to_string(line) + " pos: " + std::to_string(pos) + "!");
}

// This pos is also the start of the token: 7 for the measure in "1 2 3 2147483648", and 8 when one
// more blank precedes it.
std::string outOfRange(int line, int pos) {
  return usrerr("loadData: Number out of range at line: " + std::to_string(line) + " pos: " + std::to_string(pos) +
                "!");
}

// The expected outcome of one getNextRow call.
struct Call {
  int status;
  std::vector<int32_t> coordinates;  // checked when not empty
  // Left unset, the measure is not compared. A rejected row may still have written it, and a few
  // cases pin that by giving a value here.
  std::optional<int32_t> measure;
  // The loader's global lineNum after the call. Rejected rows advance it too, while reaching the
  // end leaves it where it was.
  int32_t lineNum;
  // Compared exactly, so an empty string demands that the call prints nothing.
  std::string output;  // what the call writes to standard output
};

Call valid(std::vector<int32_t> coordinates, int32_t measure, int32_t line) {
  return {STATUS_OK, std::move(coordinates), measure, line, ""};
}
// Leaves coordinates and measure unchecked. Cases that care what a rejected row left behind spell
// out the Call instead, such as the five-token row, which still stores its first three
// coordinates.
Call rejected(int32_t line, std::string output) { return {ERR_FAIL, {}, std::nullopt, line, std::move(output)}; }
Call endOfRows(int32_t line) { return {END_OF_ROWS, {}, std::nullopt, line, ""}; }

struct LoaderCase {
  const char* name;
  std::string contents;
  int numDimensions;
  // Calls made in order on one open file, so each entry depends on how much input the earlier ones
  // consumed. The list may stop before the end of the file.
  std::vector<Call> calls;
};

// Pads lines around the size of one read, which takes at most 1023 characters. "1 2 3 4" plus 1016
// blanks fills it exactly, so the newline falls outside and the first piece is rejected.
std::string blanks(size_t count) { return std::string(count, ' '); }

class DataLoaderTest : public ::testing::Test {
 protected:
  // Faults and the open file are global state that outlives a fixture, so both are cleared around
  // each test.
  void SetUp() override { faultReset(); }
  void TearDown() override {
    // Closes whatever a test left open, including after a failed ASSERT that returned early. This
    // works when nothing is open, because the exit call then still returns STATUS_OK.
    loadDataRowByRowExit();
    faultReset();
  }

  // Always writes the same name, so a second call in one test replaces the earlier contents. The
  // table test therefore closes the loader before moving on to its next case.
  std::string dataFile(const std::string& contents) {
    std::string path = dir.file("rows.txt");
    writeFile(path, contents);
    return path;
  }

  // Runs one call of getNextRow and returns its result and what it printed.
  int nextRow(int numDimensions, std::vector<int32_t>& coordinates, int32_t& measure, std::string& output) {
    // Capture surrounds only the loader call, so output holds this call's text alone and assertion
    // messages stay visible.
    testing::internal::CaptureStdout();
    int status = getNextRow(numDimensions, coordinates.data(), &measure);
    output = testing::internal::GetCapturedStdout();
    return status;
  }

  TempDir dir;
};

// Measures accept signs and points and keep the leading integer: "1.2.3" gives 1, "3-4" gives 3
// and "+-5" gives 0. Coordinates accept digits only, so "+1" fails at its sign. Tokens of 31
// characters pass and 32 fail, even when leading zeros keep the value small. An invalid character
// wins over excess length: after "1 " and 31 zeros, the x is reported at 34, not the token at 3.
const std::vector<LoaderCase>& loaderCases() {
  static const std::vector<LoaderCase> cases = {
      {"plain row", "4 7 0 12.5\n", 3, {valid({4, 7, 0}, 12, 1), endOfRows(1)}},
      {"blanks tabs and carriage return", " \t4\t 7  0 12.5 \t\r\n", 3, {valid({4, 7, 0}, 12, 1)}},
      {"other whitespace separates", "4\v7\f0 1\n", 3, {valid({4, 7, 0}, 1, 1)}},
      {"measures convert as atoi",
       "1 2 3 -3\n1 2 3 +5\n1 2 3 5.\n1 2 3 1.2.3\n1 2 3 3-4\n1 2 3 .\n1 2 3 +-5\n1 2 3 007\n",
       3,
       {valid({1, 2, 3}, -3, 1), valid({1, 2, 3}, 5, 2), valid({1, 2, 3}, 5, 3), valid({1, 2, 3}, 1, 4),
        valid({1, 2, 3}, 3, 5), valid({1, 2, 3}, 0, 6), valid({1, 2, 3}, 0, 7), valid({1, 2, 3}, 7, 8), endOfRows(8)}},
      {"sign in a coordinate, then the next line",
       "4 -7 0 3\n1 2 3 4\n",
       3,
       {rejected(1, invalidCharacter(1, 3)), valid({1, 2, 3}, 4, 2)}},
      {"point in a coordinate", "4 7. 0 3\n", 3, {rejected(1, invalidCharacter(1, 4))}},
      {"letter in a coordinate", "4 7 x 3\n", 3, {rejected(1, invalidCharacter(1, 5))}},
      {"letter in the measure", "1 2 3 4e\n", 3, {rejected(1, invalidCharacter(1, 8))}},
      {"position counts leading whitespace", "\t\t  1 2 3 a\n", 3, {rejected(1, invalidCharacter(1, 11))}},
      {"sign in a token past the measure", "1 2 3 4 -5\n", 3, {rejected(1, invalidCharacter(1, 9))}},
      {"byte 0xE9 in a token", "1 2\xE9 3 4\n", 3, {rejected(1, invalidCharacter(1, 4))}},
      {"control character", "1 2 3\x01 4\n", 3, {rejected(1, invalidCharacter(1, 6))}},
      {"empty line is not skipped", "\n1 2 3 4\n", 3, {{ERR_FAIL, {}, 0, 1, tokenCount(0, 1)}, valid({1, 2, 3}, 4, 2)}},
      {"blank line counts no token", "  \t \n", 3, {{ERR_FAIL, {}, 0, 1, tokenCount(0, 1)}}},
      {"three tokens", "1 2 3\n", 3, {{ERR_FAIL, {}, 3, 1, tokenCount(3, 1)}}},
      {"five tokens", "1 2 3 4 5\n", 3, {{ERR_FAIL, {1, 2, 3}, 5, 1, tokenCount(5, 1)}}},
      {"last line without newline",
       "1 2 3 4\n5 6 7 8",
       3,
       {valid({1, 2, 3}, 4, 1), rejected(2, tokenCount(3, 2)), endOfRows(2), endOfRows(2)}},
      {"whitespace without newline at the end",
       "1 2 3 4\n   ",
       3,
       {valid({1, 2, 3}, 4, 1), rejected(2, tokenCount(-1, 2)), endOfRows(2)}},
      {"empty file", "", 3, {endOfRows(0), endOfRows(0)}},
      {"NUL ends the scan",
       std::string("1 2 3\0 4\n5 6 7 8\n", 17),
       3,
       {rejected(1, tokenCount(2, 1)), valid({5, 6, 7}, 8, 2)}},
      {"NUL after a complete row", std::string("1 2 3 4\0\n", 9), 3, {rejected(1, tokenCount(3, 1))}},
      {"long line judged in pieces",
       "1 2 3 4" + blanks(1016) + "5 6 7 8\n",
       3,
       {rejected(1, tokenCount(3, 1)), valid({5, 6, 7}, 8, 2), endOfRows(2)}},
      {"long line split inside a token",
       blanks(1020) + "123 4 5 6\n",
       3,
       {rejected(1, tokenCount(0, 1)), rejected(2, tokenCount(3, 2))}},
      {"position in the second piece",
       blanks(1023) + "1 x 2 3\n",
       3,
       {rejected(1, tokenCount(-1, 1)), rejected(2, invalidCharacter(2, 3))}},
      {"1022 characters and a newline fit", blanks(1014) + "1 2 3 4\n", 3, {valid({1, 2, 3}, 4, 1)}},
      {"31-character tokens fit",
       "1 " + std::string(30, '0') + "2 3 " + std::string(30, '0') + "4\n",
       3,
       {valid({1, 2, 3}, 4, 1)}},
      {"32-character coordinate",
       "1 " + std::string(31, '0') + "2 3 4\n2 3 4 5\n",
       3,
       {rejected(1, tokenTooLong(1, 3)), valid({2, 3, 4}, 5, 2)}},
      {"32-character measure", "1 2 3 " + std::string(31, '.') + "4\n", 3, {rejected(1, tokenTooLong(1, 7))}},
      {"32-character token past the measure",
       "1 2 3 4 " + std::string(32, '9') + "\n",
       3,
       {rejected(1, tokenTooLong(1, 9))}},
      {"invalid character in a long token comes first",
       "1 " + std::string(31, '0') + "x 3 4\n",
       3,
       {rejected(1, invalidCharacter(1, 34))}},
      {"limits of 32 bits",
       "2147483647 0 0 2147483647\n0 0 0 -2147483648\n0 0 0 2147483647.99\n",
       3,
       {valid({INT32_MAX, 0, 0}, INT32_MAX, 1), valid({0, 0, 0}, INT32_MIN, 2), valid({0, 0, 0}, INT32_MAX, 3)}},
      {"coordinate out of range",
       "1 2147483648 3 4\n1 2 3 4\n",
       3,
       {rejected(1, outOfRange(1, 3)), valid({1, 2, 3}, 4, 2)}},
      {"measure out of range", "1 2 3 2147483648\n", 3, {rejected(1, outOfRange(1, 7))}},
      {"negative measure out of range", "1 2 3 -2147483649\n", 3, {rejected(1, outOfRange(1, 7))}},
      {"digits before the point decide the range", "1 2 3  99999999999.5\n", 3, {rejected(1, outOfRange(1, 8))}},
      {"leading zeros keep the value small", "1 2 3 " + std::string(25, '0') + "12\n", 3, {valid({1, 2, 3}, 12, 1)}},
      {"no dimensions", "5\n  -5.5 \n1 2\n", 0, {valid({}, 5, 1), valid({}, -5, 2), rejected(3, tokenCount(2, 3))}},
      {"one dimension", "1 +2\n+1 2\n", 1, {valid({1}, 2, 1), rejected(2, invalidCharacter(2, 1))}},
  };
  return cases;
}

TEST_F(DataLoaderTest, LinesGiveTheirRowsAndReports) {
  for (const LoaderCase& c : loaderCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(loadDataRowByRowInit(dataFile(c.contents).c_str()), STATUS_OK);
    EXPECT_EQ(lineNum, 0);
    for (size_t n = 0; n < c.calls.size(); n++) {
      SCOPED_TRACE("call " + std::to_string(n + 1));
      const Call& expected = c.calls[n];
      // One element more than the loader may write, filled with a marker so that an overrun shows.
      // It also keeps the vector non-empty for zero dimensions.
      std::vector<int32_t> coordinates(c.numDimensions + 1, -77);
      int32_t measure = -77;
      std::string output;
      int status = nextRow(c.numDimensions, coordinates, measure, output);
      EXPECT_EQ(status, expected.status);
      EXPECT_EQ(output, expected.output);
      EXPECT_EQ(lineNum, expected.lineNum);
      // The optional separates "not checked" from an expected 0, which the empty line case needs.
      if (expected.measure) {
        EXPECT_EQ(measure, *expected.measure);
      }
      if (!expected.coordinates.empty()) {
        std::vector<int32_t> stored(coordinates.begin(), coordinates.begin() + c.numDimensions);
        EXPECT_EQ(stored, expected.coordinates);
      }
      EXPECT_EQ(coordinates[c.numDimensions], -77) << "wrote past the coordinates";
    }
    // Must come before the next case rewrites the file, and it checks that closing succeeds even
    // when rows were left unread.
    EXPECT_EQ(loadDataRowByRowExit(), STATUS_OK);
  }
}

TEST_F(DataLoaderTest, MissingFileFailsToOpen) {
  testing::internal::CaptureStdout();
  int status = loadDataRowByRowInit(dir.file("absent.txt").c_str());
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, ERR_OPEN);
  // Errno 2 is ENOENT; the description comes from strerror so the test does not depend on the
  // library's wording.
  EXPECT_EQ(output, "DB_SYS_ERR: loadDataRowByRowInit: Call to fopen failed! ERR_NO: 2 ERR_DESC: " +
                        std::string(strerror(ENOENT)) + "\n");
  EXPECT_EQ(f, nullptr);
}

TEST_F(DataLoaderTest, FailedOpenLeavesNoFileOpen) {
  std::string path = dataFile("1 2 3 4\n");
  // The file exists and is readable, so only the injected fault can make this open fail.
  faultArm(FAULT_FOPEN, 1, EACCES);
  testing::internal::CaptureStdout();
  EXPECT_EQ(loadDataRowByRowInit(path.c_str()), ERR_OPEN);
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("ERR_NO: 13"), std::string::npos) << output;

  int32_t coordinates[3];
  int32_t measure;
  testing::internal::CaptureStdout();
  // The arrays are deliberately left unset: with no file open the call must fail before it uses
  // them.
  EXPECT_EQ(getNextRow(3, coordinates, &measure), ERR_FAIL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), usrerr("getNextRow: no data file is open"));
}

TEST_F(DataLoaderTest, FailedReadKeepsTheFileOpen) {
  ASSERT_EQ(loadDataRowByRowInit(dataFile("1 2 3 4\n").c_str()), STATUS_OK);
  // The fault hits the next fgets only, so the same file can be read normally by the following
  // call.
  faultArm(FAULT_FGETS, 1, EIO);
  std::vector<int32_t> coordinates(3);
  int32_t measure = 0;
  std::string output;
  EXPECT_EQ(nextRow(3, coordinates, measure, output), ERR_READ);
  EXPECT_EQ(output,
            "DB_SYS_ERR: loadData: Call to fgets failed! ERR_NO: 5 ERR_DESC: " + std::string(strerror(EIO)) + "\n");
  // A failed read consumes no line. The retry below therefore gets the first row and makes lineNum
  // 1.
  EXPECT_EQ(lineNum, 0);

  EXPECT_EQ(nextRow(3, coordinates, measure, output), STATUS_OK);
  EXPECT_EQ(coordinates, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(lineNum, 1);
}

TEST_F(DataLoaderTest, RealReadFailureIsReported) {
  // A folder opens as a stream, but reading it fails.
  ASSERT_EQ(loadDataRowByRowInit(dir.path().c_str()), STATUS_OK);
  std::vector<int32_t> coordinates(3);
  int32_t measure = 0;
  std::string output;
  EXPECT_EQ(nextRow(3, coordinates, measure, output), ERR_READ);
  // Errno 21 is EISDIR on Linux. Searching backwards from position 0 can only match at the start,
  // so this checks the prefix and leaves the description open.
  EXPECT_EQ(output.rfind("DB_SYS_ERR: loadData: Call to fgets failed! ERR_NO: 21 ", 0), 0u) << output;
}

TEST_F(DataLoaderTest, EarlierErrnoDoesNotMakeTheEndAFailure) {
  ASSERT_EQ(loadDataRowByRowInit(dataFile("1 2 3 4\n").c_str()), STATUS_OK);
  std::vector<int32_t> coordinates(3);
  int32_t measure = 0;
  std::string output;
  ASSERT_EQ(nextRow(3, coordinates, measure, output), STATUS_OK);
  // fgets returns null both at the end and on failure, and success does not clear errno. A loader
  // that judged by errno alone would report this stale value as a read error.
  errno = EIO;
  EXPECT_EQ(nextRow(3, coordinates, measure, output), END_OF_ROWS);
  EXPECT_EQ(output, "");
  // Repeats the check once the end has already been reached, with a different stale value.
  errno = ENOENT;
  EXPECT_EQ(nextRow(3, coordinates, measure, output), END_OF_ROWS);
  EXPECT_EQ(output, "");
}

TEST_F(DataLoaderTest, NoFileOpen) {
  int32_t measure = 0;
  testing::internal::CaptureStdout();
  // Null coordinates are passed with zero dimensions, and the call must still give the ordinary
  // error.
  EXPECT_EQ(getNextRow(0, nullptr, &measure), ERR_FAIL);
  EXPECT_EQ(loadDataRowByRowExit(), STATUS_OK);
  EXPECT_EQ(loadDataRowByRowExit(), STATUS_OK);
  // The capture spans all three calls, so this also proves that the two exits print nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), usrerr("getNextRow: no data file is open"));
}

TEST_F(DataLoaderTest, ReopeningStartsCountingAgain) {
  std::string first = dir.file("first.txt");
  std::string second = dir.file("second.txt");
  writeFile(first, "1 1\n2 2\n");
  writeFile(second, "9 9\n");
  std::vector<int32_t> coordinates(1);
  int32_t measure = 0;
  std::string output;
  ASSERT_EQ(loadDataRowByRowInit(first.c_str()), STATUS_OK);
  ASSERT_EQ(nextRow(1, coordinates, measure, output), STATUS_OK);
  ASSERT_EQ(loadDataRowByRowExit(), STATUS_OK);
  EXPECT_EQ(f, nullptr);

  ASSERT_EQ(loadDataRowByRowInit(second.c_str()), STATUS_OK);
  EXPECT_EQ(lineNum, 0);
  EXPECT_EQ(nextRow(1, coordinates, measure, output), STATUS_OK);
  EXPECT_EQ(coordinates[0], 9);
  EXPECT_EQ(lineNum, 1);
  EXPECT_EQ(nextRow(1, coordinates, measure, output), END_OF_ROWS);

  // Opening while a file is open replaces it and starts from the top.
  ASSERT_EQ(loadDataRowByRowInit(first.c_str()), STATUS_OK);
  // Only the first row of this file was read earlier, so getting 1 rather than 2 shows that the
  // old position is gone.
  EXPECT_EQ(nextRow(1, coordinates, measure, output), STATUS_OK);
  EXPECT_EQ(coordinates[0], 1);
  EXPECT_EQ(lineNum, 1);
}

TEST_F(DataLoaderTest, AdoptedStreamIsReadAndClosed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char rows[] = "3 4 5\n6 7 8";
  // The terminating NUL is left out, so the input ends after "6 7 8" with no newline.
  ASSERT_EQ(write(fds[1], rows, sizeof rows - 1), static_cast<ssize_t>(sizeof rows - 1));
  // The write end has to be closed before reading, or the reader would wait for more input instead
  // of seeing the end.
  close(fds[1]);
  FILE* stream = fdopen(fds[0], "r");
  ASSERT_NE(stream, nullptr);

  // From here the loader owns the stream, so the test does not close it itself.
  ASSERT_EQ(loadDataRowByRowInitStream(stream), STATUS_OK);
  std::vector<int32_t> coordinates(2);
  int32_t measure = 0;
  std::string output;
  EXPECT_EQ(nextRow(2, coordinates, measure, output), STATUS_OK);
  EXPECT_EQ(coordinates, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(measure, 5);
  EXPECT_EQ(nextRow(2, coordinates, measure, output), ERR_FAIL);
  // Three tokens are the right number for two dimensions, but the missing newline rejects the row
  // and the count prints as 2.
  EXPECT_EQ(output, tokenCount(2, 2));
  EXPECT_EQ(nextRow(2, coordinates, measure, output), END_OF_ROWS);
  EXPECT_EQ(loadDataRowByRowExit(), STATUS_OK);
  // F_GETFD fails on a closed descriptor, which shows that the exit call released the pipe and not
  // just the loader's pointer.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "the adopted stream was not closed";
}

TEST_F(DataLoaderTest, StandardInputStaysOpen) {
  ASSERT_EQ(loadDataRowByRowInitStream(stdin), STATUS_OK);
  EXPECT_EQ(f, stdin);
  EXPECT_EQ(loadDataRowByRowExit(), STATUS_OK);
  EXPECT_EQ(f, nullptr);
  // The loader lets go of stdin without closing it, because the rest of the process shares that
  // stream.
  EXPECT_NE(fcntl(fileno(stdin), F_GETFD), -1);
}

}  // namespace
