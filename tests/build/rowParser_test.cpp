// The strict row parser: a table of lines and their verdicts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "build/rowParser.h"

namespace {

using holap::LineVerdict;
using holap::RowFault;
using holap::RowLayout;
using holap::RowParser;

// One line and the verdict it should get. expectVerdicts looks at the fault first: a non-empty
// fault expects a rejection, then empty values expect a line that is no row, and otherwise values
// holds what the row should read as.
struct LineCase {
  const char* name;
  std::string line;
  // For a row: the coordinates and the measure. For a rejection: the
  // description after "line N". Empty for a line that is no row.
  std::vector<int32_t> values;
  // Compared whole with RowFault::text, so it carries the leading comma or colon, which lets a
  // caller put "line N" straight in front.
  std::string fault;
};

// A cube of 10 x 20 x 30 cells of 2 bytes (0 to 65535), or of 4 bytes.
void expectVerdicts(const RowParser& parser, const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No table here expects a negative value, so a coordinate or measure that parse() leaves
    // unwritten shows up as -1 instead of passing by chance.
    int32_t coordinates[3] = {-1, -1, -1};
    int32_t measure = -1;
    RowFault fault;
    // The length goes in explicitly, so a line with a NUL byte inside is judged to its end.
    LineVerdict verdict = parser.parse(c.line.data(), c.line.size(), coordinates, &measure, &fault);
    if (!c.fault.empty()) {
      EXPECT_EQ(verdict, LineVerdict::kRejected);
      EXPECT_EQ(fault.text, c.fault);
    } else if (c.values.empty()) {
      EXPECT_EQ(verdict, LineVerdict::kNoRow) << fault.text;
    } else {
      // A failed assertion returns from this function, which drops the remaining cases of the
      // table but not the rest of the calling test. The reads below need at least four entries in
      // values.
      ASSERT_EQ(verdict, LineVerdict::kRow) << fault.text;
      EXPECT_EQ(std::vector<int32_t>(coordinates, coordinates + 3),
                std::vector<int32_t>(c.values.begin(), c.values.begin() + 3));
      EXPECT_EQ(measure, c.values[3]);
    }
  }
}

TEST(RowParserTest, BlankSeparatedLines) {
  RowParser parser({10, 20, 30}, 2, RowLayout{});
  using std::string;
  // Positions count bytes from 1. For a token that is no integer they point at the character that
  // spoils it: in "1 12 3 1.5" the point is byte 9, though the token starts at 8. For a value out
  // of range or a negative coordinate they point at the start of the token. The string with a NUL
  // is built with its length, since a plain literal would end at that byte.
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
  RowParser parser({10, 20, 30}, 4, RowLayout{});
  std::string longToken(200, '7');
  int32_t coordinates[3];
  int32_t measure;
  RowFault fault;
  // The prefix takes 6 bytes and the sevens bytes 7 to 206, so the x that spoils the token is byte
  // 207.
  std::string line = "1 2 3 " + longToken + "x";
  ASSERT_EQ(parser.parse(line.data(), line.size(), coordinates, &measure, &fault), LineVerdict::kRejected);
  // Only the first 80 characters are quoted. The x lies beyond them, so the position alone tells
  // where the fault is.
  EXPECT_EQ(fault.text, ", position 207 (column 4): measure '" + std::string(80, '7') + "...' is not an integer");
  line = "1 2 3 2147483648";
  ASSERT_EQ(parser.parse(line.data(), line.size(), coordinates, &measure, &fault), LineVerdict::kRejected);
  EXPECT_EQ(fault.text,
            ", position 7 (column 4): measure '2147483648' does not fit a cell of 4 bytes (-2147483648 to 2147483647)");
  // The magnitude 2147483648 was just rejected as a positive measure. With a minus sign it is the
  // smallest value of a signed 4-byte cell and has to pass.
  line = "1 2 3 -2147483648";
  ASSERT_EQ(parser.parse(line.data(), line.size(), coordinates, &measure, &fault), LineVerdict::kRow);
  EXPECT_EQ(measure, INT32_MIN);
}

TEST(RowParserTest, HintsForHeadersAndSeparators) {
  RowParser parser({10, 20, 30}, 2, RowLayout{});
  int32_t coordinates[3];
  int32_t measure;
  RowFault fault;
  std::string header = "x y z sales";
  ASSERT_EQ(parser.parse(header.data(), header.size(), coordinates, &measure, &fault), LineVerdict::kRejected);
  EXPECT_TRUE(fault.notNumeric);
  EXPECT_EQ(fault.delimiterHint, 0);
  std::string commas = "1,2,3,4";
  // A fresh fault keeps the notNumeric set by the header line from reaching the checks below,
  // whether or not parse() clears it.
  fault = RowFault{};
  ASSERT_EQ(parser.parse(commas.data(), commas.size(), coordinates, &measure, &fault), LineVerdict::kRejected);
  // Without blanks the whole text is one token under this layout, so the row is rejected, and the
  // hint names the character that would have split it.
  EXPECT_EQ(fault.delimiterHint, ',');
  EXPECT_FALSE(fault.notNumeric);
}

TEST(RowParserTest, DelimitedLinesAndChosenColumns) {
  RowLayout csv;
  csv.delimiter = ',';
  RowParser parser({10, 20, 30}, 2, csv);
  // Unlike runs of blanks, every delimiter counts: "4,7,0," has four fields, the last one empty
  // and reported at position 7, one past the end of the line, while "4,7,0,12," has five.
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
  // Indices count from 0, the coordinates in order and then the measure. "5;4;note;7;12;x" gives
  // fields 1, 3, 0 and 4, which are 4, 7, 5 and 12.
  chosen.columns = {1, 3, 0, 4};
  chosen.fieldCount = 6;
  RowParser picker({10, 20, 30}, 2, chosen);
  // The column in a message is the place in the chosen list, not in the line: the x in "5;x;;7;1;"
  // is the second field but the first coordinate, hence column 1. The position still counts bytes
  // of the whole line.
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
  // The length of 14 takes in the carriage return, which must not end up in the last name. A
  // delimiter of 0, as in the next check, splits at runs of blanks.
  EXPECT_EQ(holap::splitHeaderFields("x, y ,z,sales\r", 14, ','), (std::vector<std::string>{"x", "y", "z", "sales"}));
  EXPECT_EQ(holap::splitHeaderFields(" x\ty  z sales ", 14, 0), (std::vector<std::string>{"x", "y", "z", "sales"}));
}

// What parseRows makes of `text`: the rows it reads, and where it stops.
struct Quick {
  // Four values for each row: the three coordinates, then the measure.
  std::vector<std::vector<int32_t>> rows;
  // Offset in the text of the first byte not consumed, which is the start of the line left to
  // parse().
  size_t stop = 0;
};

Quick quickRows(const RowParser& parser, const std::string& text, size_t maxLineBytes = 65536, size_t maxRows = 1000) {
  // parseRows writes rows back to back, four values each, so the buffer must have room for maxRows
  // of them.
  std::vector<int32_t> values(4 * maxRows);
  const char* next = nullptr;
  size_t count = parser.parseRows(text.data(), text.data() + text.size(), maxLineBytes, values.data(), maxRows, &next);
  Quick quick;
  for (size_t r = 0; r < count; r++) quick.rows.emplace_back(values.begin() + 4 * r, values.begin() + 4 * r + 4);
  quick.stop = static_cast<size_t>(next - text.data());
  return quick;
}

// The lines of `text` that parseRows reads are rows that parse() reads
// alike, and the line it stops at, if parse() reads it as a row, is one it
// may leave: a number of more than 18 digits.
void expectQuickAgrees(const RowParser& parser, const std::string& text, size_t maxLineBytes = 65536) {
  Quick quick = quickRows(parser, text, maxLineBytes);
  // Start of the line that the next quick row must have come from. Rows are matched to consecutive
  // lines, so a blank or faulty line that parseRows skipped would fail here.
  size_t at = 0;
  for (const std::vector<int32_t>& row : quick.rows) {
    size_t newline = text.find('\n', at);
    ASSERT_NE(newline, std::string::npos);
    int32_t coordinates[3];
    int32_t measure;
    RowFault fault;
    std::string line = text.substr(at, newline - at);
    ASSERT_EQ(parser.parse(line.data(), line.size(), coordinates, &measure, &fault), LineVerdict::kRow)
        << testing::PrintToString(line);
    EXPECT_EQ(row, (std::vector<int32_t>{coordinates[0], coordinates[1], coordinates[2], measure}))
        << testing::PrintToString(line);
    at = newline + 1;
  }
  // The stop must fall right behind the last row read, neither inside a line nor beyond one that
  // gave no row.
  ASSERT_EQ(quick.stop, at);
  size_t newline = text.find('\n', at);
  if (newline == std::string::npos) return;  // a last line without its newline is never read here
  std::string line = text.substr(at, newline - at);
  int32_t coordinates[3];
  int32_t measure;
  RowFault fault;
  // A line over the limit may be left even if valid. A full batch is not allowed for, so the text
  // must hold fewer rows than the default batch of quickRows.
  if (line.size() <= maxLineBytes &&
      parser.parse(line.data(), line.size(), coordinates, &measure, &fault) == LineVerdict::kRow) {
    size_t longest = 0;
    // Longest run of digits: run grows by one on a digit and falls back to 0 on anything else, so
    // signs and blanks do not count.
    for (size_t run = 0, i = 0; i < line.size(); i++)
      longest = std::max(longest, run = line[i] >= '0' && line[i] <= '9' ? run + 1 : 0);
    EXPECT_GT(longest, 18u) << testing::PrintToString(line);
  }
}

TEST(RowParserTest, QuickRowsAtTheEdgesOfTheirRanges) {
  // Cells of 1 to 4 bytes: the largest measure, one more, and signs.
  struct {
    // Cells of 1 to 3 bytes are unsigned, so -0 is read but -1 is not. Cells of 4 bytes are
    // signed.
    int32_t cellSize;
    std::string line;
    std::vector<int32_t> row;  // empty: left to parse()
  } cases[] = {
      {1, "9 19 29 255\n", {9, 19, 29, 255}},
      {1, "0 0 0 256\n", {}},
      {2, "0 0 0 65535\n", {0, 0, 0, 65535}},
      {2, "0 0 0 65536\n", {}},
      {3, "0 0 0 16777215\n", {0, 0, 0, 16777215}},
      {3, "0 0 0 16777216\n", {}},
      {3, "0 0 0 -0\n", {0, 0, 0, 0}},
      {3, "0 0 0 -1\n", {}},
      {4, "0 0 0 2147483647\n", {0, 0, 0, INT32_MAX}},
      {4, "0 0 0 -2147483648\n", {0, 0, 0, INT32_MIN}},
      {4, "0 0 0 2147483648\n", {}},
      {4, "0 0 0 -2147483649\n", {}},
      {4, "0 0 0 99999999999999999999\n", {}},
      {4, "+9 -0 +029 +17\n", {9, 0, 29, 17}},
      {4, "10 0 0 1\n", {}},
      {4, "0 20 0 1\n", {}},
      {4, "0 0 -1 1\n", {}},
      {4, "0 0 0 +-1\n", {}},
      {4, "0 0 0 -\n", {}},
      {4, "000000000000000009 0 0 000000000000000001\n", {9, 0, 0, 1}},
      {4, "0000000000000000009 0 0 1\n", {}},  // 19 digits: parse() reads it
      {4, " \t1\t2  3 4 \r\n", {1, 2, 3, 4}},
      {4, "1 2\r3 4\n", {1, 2, 3, 4}},
      {4, "1 2 3 4\v\f\n", {1, 2, 3, 4}},
      {4, "1 2 3\n", {}},
      {4, "1 2 3 4 5\n", {}},
      {4, std::string("1 2 3 4\0\n", 9), {}},
      {4, "1 2 3 4#\n", {}},
      {4, "# 1 2 3 4\n", {}},
      {4, " \t\n", {}},
      {4, "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    RowParser parser({10, 20, 30}, c.cellSize, RowLayout{});
    Quick quick = quickRows(parser, c.line);
    if (c.row.empty()) {
      EXPECT_TRUE(quick.rows.empty());
      // Each text is a single line, so leaving it means stopping at its very start.
      EXPECT_EQ(quick.stop, 0u);
    } else {
      EXPECT_EQ(quick.rows, std::vector<std::vector<int32_t>>{c.row});
      EXPECT_EQ(quick.stop, c.line.size());
    }
    expectQuickAgrees(parser, c.line);
  }
}

TEST(RowParserTest, QuickRowsStopAtTheBlocksEndTheLimitAndTheBatch) {
  RowParser parser({10, 20, 30}, 4, RowLayout{});
  // A block that ends inside a token leaves its last line to parse().
  std::string text = "1 2 3 45\n6 7 8 9\n1 2 3 123";
  // A cut after 7 bytes leaves "1 2 3 4", which looks like a valid row but has lost a digit of its
  // measure 45. Only a newline proves that a line is complete.
  for (size_t cut = 0; cut <= text.size(); cut++) {
    SCOPED_TRACE(cut);
    Quick quick = quickRows(parser, text.substr(0, cut));
    // The first line ends with its newline at 9 bytes and the second at 17. The third has no
    // newline, so it is not read even at full length.
    size_t lines = cut >= 17 ? 2 : cut >= 9 ? 1 : 0;
    EXPECT_EQ(quick.rows.size(), lines);
    EXPECT_EQ(quick.stop, (std::vector<size_t>{0, 9, 17}[lines]));
  }
  // A row padded beyond the line limit is too long, valid or not.
  std::string padded = "1 2 3 4\n1" + std::string(20, ' ') + "2 3 4\n5 6 7 8\n";
  // The middle line is 26 bytes long: a digit, 20 blanks and "2 3 4". A limit of 20 stops before
  // it, at offset 8, and the limit of 27 below lets all three rows through.
  Quick quick = quickRows(parser, padded, 20);
  EXPECT_EQ(quick.rows.size(), 1u);
  EXPECT_EQ(quick.stop, 8u);
  EXPECT_EQ(quickRows(parser, padded, 27).rows.size(), 3u);
  // At most the batch.
  quick = quickRows(parser, "1 1 1 1\n2 2 2 2\n3 3 3 3\n", 65536, 2);
  EXPECT_EQ(quick.rows, (std::vector<std::vector<int32_t>>{{1, 1, 1, 1}, {2, 2, 2, 2}}));
  // Two lines of 8 bytes each, so the next call can start at the third row.
  EXPECT_EQ(quick.stop, 16u);
}

// Lines of random characters, and of rows with faults strewn in, under
// every layout: parseRows reads no line otherwise than parse() does, and
// leaves no valid row of short numbers to it.
TEST(RowParserTest, QuickRowsAgreeWithParseOnRandomLines) {
  std::vector<RowLayout> layouts(6);
  layouts[1].delimiter = ',';
  layouts[2].delimiter = '\t';
  layouts[3].delimiter = ' ';
  layouts[4].delimiter = ';';
  layouts[4].columns = {2, 0, 3, 1};
  layouts[4].fieldCount = 5;
  // No fieldCount here: the highest index, 5, asks for six fields, which is where the 6 in
  // validLine comes from.
  layouts[5].columns = {3, 1, 0, 5};
  const char characters[] = "0123456789  \t\r\v+-,;#x.\0\xe9";
  // Built with its size so that the NUL in the middle stays in, less one for the terminator. It
  // has no newline, so a changed line remains one line.
  const std::string alphabet(characters, sizeof characters - 1);
  // The fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (size_t l = 0; l < layouts.size(); l++) {
    SCOPED_TRACE(l);
    const RowLayout& layout = layouts[l];
    // Cell sizes run 1, 2, 3, 4, 1, 2 over the six layouts. Single digits fit every extent and
    // every cell size, so an unchanged line is valid under all of them.
    RowParser parser({10, 200, 3000}, 1 + static_cast<int32_t>(l % 4), layout);
    // A valid row of this layout, of digits below `below`.
    auto validLine = [&](unsigned below) {
      int fields = layout.columns.empty() ? 4 : layout.fieldCount > 0 ? layout.fieldCount : 6;
      std::string line;
      for (int f = 0; f < fields; f++) {
        // A layout without a delimiter gets one or two blanks between fields, since runs of blanks
        // separate there. A set delimiter is written exactly once, as a second one would add an
        // empty field.
        if (f > 0) line += layout.delimiter ? std::string(1, layout.delimiter) : std::string(1 + random() % 2, ' ');
        line += std::to_string(random() % below);
      }
      return line;
    };
    // Numbers below 1 are all 0, so this is a valid row that puts the changed line in the middle
    // of a text.
    const std::string before = validLine(1) + "\n";
    for (int round = 0; round < 3000; round++) {
      // A valid row, then a few characters changed.
      std::string line = validLine(10);
      int changes = static_cast<int>(random() % 4);
      for (int c = 0; c < changes && !line.empty(); c++) {
        // The place may be one past the last character. Erasing and replacing are ruled out there,
        // which leaves inserting at the end.
        size_t at = random() % (line.size() + 1);
        char with = alphabet[random() % alphabet.size()];
        if (random() % 3 == 0 && at < line.size())
          line.erase(at, 1);
        else if (random() % 2 == 0 && at < line.size())
          line[at] = with;
        else
          line.insert(at, 1, with);
      }
      // An unchanged line must really be read. The comparison below would also be content if
      // parseRows and parse() both refused it.
      if (changes == 0) {
        Quick quick = quickRows(parser, line + "\n");
        EXPECT_EQ(quick.rows.size(), 1u) << testing::PrintToString(line);
      }
      expectQuickAgrees(parser, line + "\n");
      expectQuickAgrees(parser, line + "\r\n");
      // No line here is longer than 19 bytes, which is six digits, five double blanks and three
      // insertions, but the two lines together can exceed 24. A limit counted over the text
      // instead of over each line would leave a valid row behind and fail.
      expectQuickAgrees(parser, before + line + "\n", 24);
    }
  }
}

}  // namespace
