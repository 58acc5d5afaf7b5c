// The strict row parser: a table of lines and their verdicts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rowParser.h"

namespace {

using holap::LineVerdict;
using holap::RowFault;
using holap::RowLayout;
using holap::RowParser;

// The filled members choose the verdict expected: a fault means kRejected, values without a fault
// mean kRow, and neither means kNoRow, as for the blank line and the comments.
struct LineCase {
  const char* name;
  // A std::string and not a C string, so that a line can carry a NUL byte: the "NUL byte" case
  // gives its length, 8, explicitly.
  std::string line;
  // For a row: the coordinates and the measure. For a rejection: the
  // description after "line N". Empty for a line that is no row.
  std::vector<int32_t> values;
  // Compared whole with the parser's text, so the wording is part of the test. It begins with ",
  // position" when one field is at fault and with ": " when the number of columns is.
  std::string fault;
};

// A cube of 10 x 20 x 30 cells of 2 bytes (0 to 65535), or of 4 bytes.
void expectVerdicts(const RowParser& parser, const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No accepted row can yield -1 for a coordinate, nor for a measure in the 2-byte cells that
    // these tables use, so an output the parser leaves unwritten shows up as a mismatch.
    int32_t coordinates[3] = {-1, -1, -1};
    int32_t measure = -1;
    RowFault fault;
    LineVerdict verdict = parser.parse(c.line.data(), c.line.size(), coordinates, &measure, &fault);
    // Tested before the values, because a rejection leaves them empty too and would otherwise pass
    // for a line that is no row.
    if (!c.fault.empty()) {
      EXPECT_EQ(verdict, LineVerdict::kRejected);
      EXPECT_EQ(fault.text, c.fault);
    } else if (c.values.empty()) {
      EXPECT_EQ(verdict, LineVerdict::kNoRow) << fault.text;
    } else {
      // Stops before outputs of a refused line are compared. The assertion leaves only this
      // helper: the table's remaining cases are skipped, but the calling test goes on.
      ASSERT_EQ(verdict, LineVerdict::kRow) << fault.text;
      // Values are listed in coordinate order with the measure last, whatever the order of the
      // fields in the line. A row case needs all four, since the first three and values[3] are
      // read unchecked.
      EXPECT_EQ(std::vector<int32_t>(coordinates, coordinates + 3),
                std::vector<int32_t>(c.values.begin(), c.values.begin() + 3));
      EXPECT_EQ(measure, c.values[3]);
    }
  }
}

TEST(RowParserTest, BlankSeparatedLines) {
  RowParser parser({10, 20, 30}, 2, RowLayout{});
  using std::string;
  // Positions count bytes from 1. A malformed number is reported at the byte that spoils it: in "1
  // 2 3 1e3" the measure starts at 7 and the 'e' stands at 8. A number out of range is reported at
  // its first byte, so 65536 gives 7.
  expectVerdicts(
      parser,
      {
          {"plain", "4 7 0 12", {4, 7, 0, 12}, ""},
          {"blanks and tabs around and between", " \t4\t 7  0 12 \t", {4, 7, 0, 12}, ""},
          {"carriage return at the end", "4 7 0 12\r", {4, 7, 0, 12}, ""},
          {"signs and leading zeros are decimal", "+4 -0 010 +0012", {4, 0, 10, 12}, ""},
          {"largest coordinates and measure", "9 19 29 65535", {9, 19, 29, 65535}, ""},
          {"blank line", "", {}, ""},
          {"line of blanks", " \t \r", {}, ""},
          {"comment", "# x y z sales", {}, ""},
          {"indented comment", "   #4 7 0 12", {}, ""},
          {"decimal measure", "1 12 3 1.5", {}, ", position 9 (column 4): measure '1.5' is not an integer"},
          {"exponent", "1 2 3 1e3", {}, ", position 8 (column 4): measure '1e3' is not an integer"},
          {"sign inside", "1 2 3 5-3", {}, ", position 8 (column 4): measure '5-3' is not an integer"},
          {"lone point", "1 2 3 .5", {}, ", position 7 (column 4): measure '.5' is not an integer"},
          {"lone sign", "1 2 3 -", {}, ", position 7 (column 4): measure '-' is not an integer"},
          {"two signs", "1 2 3 --5", {}, ", position 8 (column 4): measure '--5' is not an integer"},
          {"negative coordinate", "0 -1 2 3", {}, ", position 3 (column 2): coordinate '-1' is negative"},
          {"coordinate beyond the cube", "10 0 0 1", {}, ", position 1 (column 1): coordinate '10' is outside 0 to 9"},
          {"huge coordinate",
           "0 0 99999999999999999999 1",
           {},
           ", position 5 (column 3): coordinate '99999999999999999999' is outside 0 to 29"},
          {"letter in a coordinate", "1 2x 3 4", {}, ", position 4 (column 2): coordinate '2x' is not an integer"},
          {"measure beyond the cell",
           "1 2 3 65536",
           {},
           ", position 7 (column 4): measure '65536' does not fit a cell of 2 bytes (0 to 65535)"},
          {"negative measure in unsigned cells",
           "1 2 3 -1",
           {},
           ", position 7 (column 4): measure '-1' does not fit a cell of 2 bytes (0 to 65535)"},
          {"NUL byte", string("1 2\0 3 4", 8), {}, ", position 4 (column 2): coordinate '2\\x00' is not an integer"},
          {"byte beyond ASCII", "1 2 3 4\xe9", {}, ", position 8 (column 4): measure '4\xe9' is not an integer"},
          {"control character", "1 \x1b 3 4", {}, ", position 3 (column 2): coordinate '\\x1b' is not an integer"},
          {"missing column", "1 2 3", {}, ": 3 columns where 4 are expected (3 coordinates and a measure)"},
          {"extra column", "1 2 3 4 5", {}, ": 5 columns where 4 are expected (3 coordinates and a measure)"},
          {"a wrong count says more than a bad token",
           "1 x 3",
           {},
           ": 3 columns where 4 are expected (3 coordinates and a measure)"},
          {"carriage return inside", "1 2\r3 4", {1, 2, 3, 4}, ""},
      });
  // The first fault of a row is the one described.
  expectVerdicts(parser, {{"two faults", "1 x 3 y", {}, ", position 3 (column 2): coordinate 'x' is not an integer"}});
}

TEST(RowParserTest, TokensAreQuotedShortAndEscaped) {
  // Cells of 4 bytes are signed, unlike the 2-byte ones above, so the limits tested below are
  // those of int32_t.
  RowParser parser({10, 20, 30}, 4, RowLayout{});
  std::string longToken(200, '7');
  int32_t coordinates[3];
  int32_t measure;
  RowFault fault;
  // The measure starts at position 7 and its 200 digits fill 7 to 206, which puts the 'x' at 207.
  // The quote stops after 80 characters, so the position is the only pointer to the bad byte.
  std::string line = "1 2 3 " + longToken + "x";
  ASSERT_EQ(parser.parse(line.data(), line.size(), coordinates, &measure, &fault), LineVerdict::kRejected);
  EXPECT_EQ(fault.text, ", position 207 (column 4): measure '" + std::string(80, '7') + "...' is not an integer");
  line = "1 2 3 2147483648";
  ASSERT_EQ(parser.parse(line.data(), line.size(), coordinates, &measure, &fault), LineVerdict::kRejected);
  EXPECT_EQ(fault.text,
            ", position 7 (column 4): measure '2147483648' does not fit a cell of 4 bytes (-2147483648 to 2147483647)");
  // The magnitude 2147483648 does not fit a positive int32_t, so a parser that gathered the digits
  // in 32 bits and negated them afterwards would fail here.
  line = "1 2 3 -2147483648";
  ASSERT_EQ(parser.parse(line.data(), line.size(), coordinates, &measure, &fault), LineVerdict::kRow);
  EXPECT_EQ(measure, INT32_MIN);
}

TEST(RowParserTest, HintsForHeadersAndSeparators) {
  RowParser parser({10, 20, 30}, 2, RowLayout{});
  int32_t coordinates[3];
  int32_t measure;
  RowFault fault;
  // Four words match the expected column count, so the line is refused for its tokens and not for
  // its count.
  std::string header = "x y z sales";
  ASSERT_EQ(parser.parse(header.data(), header.size(), coordinates, &measure, &fault), LineVerdict::kRejected);
  EXPECT_TRUE(fault.notNumeric);
  EXPECT_EQ(fault.delimiterHint, 0);
  // Without blanks the whole line is a single column. The hint names the comma, and notNumeric
  // stays false, which keeps this case apart from a header.
  std::string commas = "1,2,3,4";
  // Clears the notNumeric left by the header line, so that the check below sees only what the
  // second parse sets.
  fault = RowFault{};
  ASSERT_EQ(parser.parse(commas.data(), commas.size(), coordinates, &measure, &fault), LineVerdict::kRejected);
  EXPECT_EQ(fault.delimiterHint, ',');
  EXPECT_FALSE(fault.notNumeric);
}

TEST(RowParserTest, DelimitedLinesAndChosenColumns) {
  RowLayout csv;
  csv.delimiter = ',';
  RowParser parser({10, 20, 30}, 2, csv);
  // Each delimiter ends a field, so neighbouring ones enclose an empty field and a trailing one
  // opens another. "4,7,0," therefore has four fields, the last empty at position 7, one past its
  // six bytes. Blanks are trimmed around a field but not accepted inside it.
  expectVerdicts(
      parser,
      {
          {"plain", "4,7,0,12", {4, 7, 0, 12}, ""},
          {"blanks around fields", " 4 , 7,\t0 ,12 \r", {4, 7, 0, 12}, ""},
          {"empty field", "4,,0,12", {}, ", position 3 (column 2): coordinate is empty"},
          {"empty measure at the end", "4,7,0,", {}, ", position 7 (column 4): measure is empty"},
          {"blanks inside a field", "4,7 1,0,12", {}, ", position 4 (column 2): coordinate '7 1' is not an integer"},
          {"extra field", "4,7,0,12,", {}, ": 5 columns where 4 are expected (3 coordinates and a measure)"},
          {"comment", "#4,7,0,12", {}, ""},
      });

  // Fields 2, 4 and 1 are the coordinates, field 5 the measure; rows have
  // six fields, as the header does.
  RowLayout chosen;
  chosen.delimiter = ';';
  // Indices count from 0, coordinates first and the measure last. In "5;4;note;7;12;x" they pick
  // 4, 7, 5 and then 12.
  chosen.columns = {1, 3, 0, 4};
  // Counts unused fields too: "5;4;;7;12" holds every chosen field but is refused, having five
  // fields and not six.
  chosen.fieldCount = 6;
  RowParser picker({10, 20, 30}, 2, chosen);
  // The column in a message is the place among the chosen columns, not in the line: the 'x' of
  // "5;x;;7;1;" is the line's second field but column 1, while its position still counts bytes of
  // the line.
  expectVerdicts(
      picker, {
                  {"chosen columns", "5;4;note;7;12;x", {4, 7, 5, 12}, ""},
                  {"unused fields are not judged", "5;4;1.5e3;7;12;", {4, 7, 5, 12}, ""},
                  {"a chosen field is", "5;4;;7;1.5;", {}, ", position 9 (column 4): measure '1.5' is not an integer"},
                  {"columns are counted over the coordinates and the measure",
                   "5;x;;7;1;",
                   {},
                   ", position 3 (column 1): coordinate 'x' is not an integer"},
                  {"too few fields", "5;4;;7;12", {}, ": 5 columns where 6 are expected"},
              });
}

TEST(RowParserTest, HeaderFieldsSplitAsRows) {
  // The length, 14, takes in the carriage return, which must not end up in the last name.
  EXPECT_EQ(holap::splitHeaderFields("x, y ,z,sales\r", 14, ','), (std::vector<std::string>{"x", "y", "z", "sales"}));
  // Delimiter 0 means separation by blanks: the two spaces before z and the blanks at both ends
  // give no empty names.
  EXPECT_EQ(holap::splitHeaderFields(" x\ty  z sales ", 14, 0), (std::vector<std::string>{"x", "y", "z", "sales"}));
}

}  // namespace
