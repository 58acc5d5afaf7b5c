// The holap tool's shared parsing and formatting, in-process.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "toolText.h"

namespace {

using namespace holap_tool;

// Runs tables of inputs through the tool's text helpers and compares results and messages word for
// word. The parsing side covers coordinate tuples, decimal options and boxes; the printing side
// covers escaped names, cell values, JSON, percentages and name suggestions. Two tuple readers are
// held together: the strict parsePlainTupleLine may refuse a line, but what it accepts must equal
// what parseTuple reads. Refusals matter as much as results, so many rows sit just beyond a limit.
// The tests share no state.
TEST(ToolTextTest, TuplesTakeCommasOrBlanks) {
  // The characters ':' and '/' are the neighbours of the digits in ASCII, so they catch a digit
  // test that is off by one. The literal with \xff is split because \xff3 would be read as one
  // escape. Values above 32 bits are accepted here: parseTuple knows no sizes and leaves the range
  // to its caller.
  struct Case {
    const char* text;
    int dimensions;
    std::vector<int64_t> coordinates;  // empty: malformed
  } cases[] = {
      {"3,4,0", 3, {3, 4, 0}},
      {"3 4 0", 3, {3, 4, 0}},
      {"3\t4  0", 3, {3, 4, 0}},
      {" 3 , 4 ,0 ", 3, {3, 4, 0}},
      {"3, 4 0", 3, {3, 4, 0}},
      {"-1 +2", 2, {-1, 2}},
      {"7", 1, {7}},
      {"1234567,12345678,123456789", 3, {1234567, 12345678, 123456789}},
      {"0000012,007", 2, {12, 7}},
      {"12:3", 2, {}},
      {"12\xff"
       "3",
       2,
       {}},
      {"12/3", 2, {}},
      {"99999999999,0", 2, {99999999999, 0}},
      {"", 1, {}},
      {"3,4", 3, {}},
      {"3,4,0,1", 3, {}},
      {"3,,4", 2, {}},
      {"3,4,", 2, {}},
      {",3,4", 2, {}},
      {"3-4", 2, {}},
      {"3x 4", 2, {}},
      {"3 x", 2, {}},
      {"0x10", 1, {}},
      {"1e3", 1, {}},
      {"- 1", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // Read a byte at a time, and a word at a time from a buffer whose
    // bytes past the text are digits that must not count.
    std::string padded = std::string(c.text) + "99999999";
    for (bool readablePast : {false, true}) {
      SCOPED_TRACE(readablePast ? "word at a time" : "byte at a time");
      int64_t coordinates[4] = {};
      // The view ends where the text does, though eight more digits follow in memory. For "7", a
      // reader that ran on would return 799999999.
      std::string_view text(padded.data(), strlen(c.text));
      bool parsed = parseTuple(text, c.dimensions, coordinates, readablePast);
      EXPECT_EQ(parsed, !c.coordinates.empty());
      if (parsed) {
        EXPECT_EQ(std::vector<int64_t>(coordinates, coordinates + c.dimensions), c.coordinates);
      }
    }
  }
}

// The plain reader wants single commas, unsigned numbers of at most seven digits, each within its
// size, and an end of \n or \r\n. Anything else gives null, which means "not plain" rather than
// "wrong": "3 4 0" is refused here and still good for parseTuple.
TEST(ToolTextTest, PlainTupleLinesReadAsTheGeneralReaderReadsThem) {
  // Sizes are exclusive limits: 1999999 is the last index of the middle dimension and also uses
  // all seven digits, while 9 in the last dimension is one too many.
  const int32_t sizes[3] = {10, 2000000, 9};
  struct Case {
    const char* line;
    std::vector<int32_t> coordinates;  // empty: left to parseTuple
  } cases[] = {
      {"3,4,0\n", {3, 4, 0}},
      {"3,4,0\r\n", {3, 4, 0}},
      {"0,1999999,8\n", {0, 1999999, 8}},
      {"0000007,0000001,0\n", {7, 1, 0}},
      {"3,4,9\n", {}},         // out of range: the general road reports it
      {"10,0,0\n", {}},        // so is this
      {"1,00000001,0\n", {}},  // eight digits
      {"3,4,0\r\r\n", {}},
      {"3,4,0 \n", {}},
      {"3, 4,0\n", {}},
      {"3 4 0\n", {}},
      {"+3,4,0\n", {}},
      {"3,4\n", {}},
      {"3,4,0,1\n", {}},
      {"3,,4,0\n", {}},
      {"\n", {}},
      {"\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.line + "'");
    // Digits after the line must not count.
    std::string padded = std::string(c.line) + "12345678";
    int32_t coordinates[3] = {};
    const char* after = parsePlainTupleLine(padded.data(), 3, sizes, coordinates);
    if (c.coordinates.empty()) {
      EXPECT_EQ(after, nullptr);
      continue;
    }
    ASSERT_NE(after, nullptr);
    // The result points just past the line ending, where the next line starts: 7 bytes on for
    // "3,4,0\r\n".
    EXPECT_EQ(after, padded.data() + strlen(c.line));
    EXPECT_EQ(std::vector<int32_t>(coordinates, coordinates + 3), c.coordinates);
    int64_t general[3] = {};
    // parseTuple takes the text without its line ending, so it is cut at the first \r or \n.
    std::string_view text(c.line, strcspn(c.line, "\r\n"));
    ASSERT_TRUE(parseTuple(text, 3, general));
    EXPECT_EQ(std::vector<int64_t>(general, general + 3),
              std::vector<int64_t>(c.coordinates.begin(), c.coordinates.end()));
  }
}

// Numbers are decimal even with leading zeros, so "010" is ten and not octal eight. A number too
// long for 64 bits is still reported as out of range, not as malformed. A plus sign is refused
// here, although parseTuple takes one.
TEST(ToolTextTest, DecimalOptionsRefuseOtherSpellingsNamingTheValue) {
  struct Case {
    const char* text;
    int64_t value;      // when fault is ""
    const char* fault;  // what follows the option's name
  } cases[] = {
      {"10", 10, ""},
      {"010", 10, ""},
      {"08", 8, ""},
      {" 12 ", 12, ""},
      {"0x10", 0, "'0x10' is not a decimal number"},
      {"1e3", 0, "'1e3' is not a decimal number"},
      {"", 0, "a number is missing"},
      {"  ", 0, "a number is missing"},
      {"-1", 0, "'-1' is outside 1 to 20"},
      {"21", 0, "'21' is outside 1 to 20"},
      {"+3", 0, "'+3' is not a decimal number"},
      {"3.0", 0, "'3.0' is not a decimal number"},
      {"-", 0, "'-' is not a decimal number"},
      {"99999999999999999999999", 0, "'99999999999999999999999' is outside 1 to 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // Lies outside the range 1 to 20, so a parse that reports success without storing a value is
    // noticed.
    int64_t value = -7;
    holap::Status parsed = parseDecimalOption(c.text, 1, 20, &value);
    EXPECT_EQ(parsed.code, *c.fault == 0 ? STATUS_OK : ERR_FAIL);
    EXPECT_EQ(parsed.message, c.fault);
    if (*c.fault == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
  std::vector<int32_t> values;
  // The list follows the rules of a single option for each item, blanks around it included, and
  // the fault names the item rather than the whole list.
  EXPECT_EQ(parseDecimalListOption("010,8, 200", 1, INT32_MAX, &values).message, "");
  EXPECT_EQ(values, (std::vector<int32_t>{10, 8, 200}));
  EXPECT_EQ(parseDecimalListOption("10,,5", 1, INT32_MAX, &values).message, "a number is missing");
  EXPECT_EQ(parseDecimalListOption("10,0x10", 1, INT32_MAX, &values).message, "'0x10' is not a decimal number");
  // One more than INT32_MAX, so the limit must be tested before the value is narrowed to 32 bits.
  EXPECT_EQ(parseDecimalListOption("2147483648", 1, INT32_MAX, &values).message,
            "'2147483648' is outside 1 to 2147483647");
}

TEST(ToolTextTest, NamesAndInputsAreEscapedAndCut) {
  EXPECT_EQ(escapeName("plain/cube.holap"), "plain/cube.holap");
  // A raw newline in a file name would let the rest of the name pass for a message line of its
  // own.
  EXPECT_EQ(escapeName("a\nDB_USR_ERR: forged"), "a\\nDB_USR_ERR: forged");
  // Tab and carriage return have short escapes; other control bytes, such as ESC and 0x7f, are
  // written as \x and two hex digits.
  EXPECT_EQ(escapeName("\x1b[31mred\t\r\x7f"), "\\x1b[31mred\\t\\r\\x7f");
  // Bytes of UTF-8 letters are above 0x7f and stay as they are.
  EXPECT_EQ(escapeName("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(escapeName("a\\n"), "a\\\\n");  // a backslash cannot pass for an escape
  std::string longInput(200, '7');
  // The cut comes after 80 characters, and the dots are added only when something was dropped, as
  // the next check shows for exactly 80.
  EXPECT_EQ(quoteInput(longInput), std::string(80, '7') + "...");
  EXPECT_EQ(quoteInput(std::string(80, '7')), std::string(80, '7'));
  EXPECT_EQ(quoteInput("1,\n2"), "1,\\n2");
}

// Bytes are read lowest first: 00 80 is 0x8000, or 32768. Sizes of 1 to 3 bytes are unsigned, 4
// bytes are signed, and the 5-byte cell is printed as hex bytes. Rows holding a NUL give their
// length, as the literal would otherwise end there.
TEST(ToolTextTest, CellValuesAsTheConsolePrintsThem) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"\xff", "255"},
      {std::string("\x00\x80", 2), "32768"},
      {"\xff\xff\xff", "16777215"},
      {"\xff\xff\xff\xff", "-1"},
      {std::string("\x00\x00\x00\x80", 4), "-2147483648"},
      {std::string("\x0c\x00\x00\x00", 4), "12"},
      {std::string("\x01\x02\x03\x04\xfe", 5), "01 02 03 04 fe"},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that the value is appended and the text before it kept.
    std::string text = "x";
    appendCellValue(text, reinterpret_cast<const unsigned char*>(c.bytes.data()), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(text, std::string("x") + c.text);
  }
  std::string integers;
  // INT64_MIN has no positive counterpart in 64 bits, so it cannot be printed by negating it as a
  // signed number.
  for (int64_t value : {int64_t{0}, int64_t{-5}, INT64_MIN, INT64_MAX}) {
    appendInteger(integers, value);
    integers += ' ';
  }
  EXPECT_EQ(integers, "0 -5 -9223372036854775808 9223372036854775807 ");
  // Every count of digits, at both of its ends.
  for (uint64_t power = 1; power <= UINT64_C(1000000000000000000); power *= 10) {
    // For a power of 100 the values are 100, 99, -100 and 999. The power is unsigned because the
    // loop ends on 10^19, which fits in uint64_t but not in int64_t.
    for (int64_t value : {static_cast<int64_t>(power), static_cast<int64_t>(power - 1), -static_cast<int64_t>(power),
                          static_cast<int64_t>(power * 9 + (power - 1))}) {
      std::string text;
      appendInteger(text, value);
      EXPECT_EQ(text, std::to_string(value));
    }
  }
}

// Both ends of a range are inclusive: with a size of 7, "*" gives 0 to 6, and a lone "3" gives 3
// to 3. The same box is parsed into twice, so a second parse must replace the old ranges, not add
// to them.
TEST(ToolTextTest, BoxesGiveOneRangePerDimension) {
  const int32_t sizes[] = {10, 7};
  Box box;
  EXPECT_EQ(parseBox(" 5 : 7 , *", 2, sizes, box).message, "");
  EXPECT_EQ(box.low, (std::vector<int32_t>{5, 0}));
  EXPECT_EQ(box.high, (std::vector<int32_t>{7, 6}));
  EXPECT_EQ(parseBox("3,2", 2, sizes, box).message, "");
  EXPECT_EQ(box.low, (std::vector<int32_t>{3, 2}));
  // The second point is outside in its last dimension alone, so insideBox must look at every
  // dimension.
  const int32_t inside[] = {3, 2}, outside[] = {3, 3};
  EXPECT_TRUE(insideBox(box, inside));
  EXPECT_FALSE(insideBox(box, outside));
  // Since the end is inclusive, 10 is already one past the last index of a dimension of size 10.
  EXPECT_EQ(parseBox("0:10,*", 2, sizes, box).message, "--box: dimension 0: '0:10' leaves the cube (0 to 9)");
  EXPECT_EQ(parseBox("*", 2, sizes, box).message, "--box gives 1 range, the cube has 2 dimensions");
  // A hundred digits overflow any integer, yet the fault is the usual one, with the input cut to
  // 80 characters.
  EXPECT_EQ(parseBox(std::string(100, '1') + ",*", 2, sizes, box).message,
            "--box: dimension 0: '" + std::string(80, '1') + "...' leaves the cube (0 to 9)");
  Box whole = wholeCube(2, sizes);
  EXPECT_EQ(whole.high, (std::vector<int32_t>{9, 6}));
}

TEST(ToolTextTest, JsonEscapesQuotesAndControls) {
  EXPECT_EQ(jsonString("a\"b\\c\nd"), "\"a\\\"b\\\\c\\u000ad\"");
  const int32_t values[] = {1, -2, 3};
  EXPECT_EQ(jsonArray(values, 3), "[1, -2, 3]");
  EXPECT_EQ(jsonArray(values, 0), "[]");
}

// Swapping neighbours counts as one slip, so "inof" is one away from "info", while "onfi" needs
// two swaps and gets no suggestion at its length. An empty result means that no name is close
// enough.
TEST(ToolTextTest, ClosestNameSuggestsOnlyLikelySlips) {
  const std::vector<std::string> names{"build", "info", "get", "check", "dump", "sum", "count", "min", "max", "stats"};
  const struct {
    const char* given;
    const char* suggested;
  } cases[] = {
      // Two neighbouring letters swapped are one slip, wherever they are.
      {"inof", "info"},
      {"chekc", "check"},
      {"biuld", "build"},
      {"buidl", "build"},
      {"gte", "get"},
      {"stast", "stats"},
      {"ifno", "info"},
      // A letter too many, too few or wrong.
      {"sumn", "sum"},
      {"chek", "check"},
      {"dumo", "dump"},
      // Two slips in a longer name, a swap and a letter.
      {"chekcs", "check"},
      {"bilud", "build"},
      // Too far from every name.
      {"frobnicate", ""},
      {"onfi", ""},  // two slips are too many in a four-letter name
      {"xyz", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(closestName(c.given, names), c.suggested) << c.given;
  // A very long input must also end without a suggestion.
  EXPECT_EQ(closestName(std::string(1000, 'x'), names), "");
}

TEST(ToolTextTest, SharesArePercentagesWithOneDecimal) {
  // One part in 2000 is 0.05% and rounds up to 0.1%; a smaller share that is not zero shows as
  // <0.1%, never as nothing. At the other end 99.99% would round to 100 and is held at 99.9%. A
  // whole of zero gives 0%, with no division by it.
  const struct {
    uint64_t part, whole;
    const char* text;
  } cases[] = {
      {97, 1440, "6.7%"},     {3, 1440, "0.2%"},
      {1, 3, "33.3%"},        {0, 1440, "0%"},
      {1440, 1440, "100%"},   {0, 0, "0%"},
      {1, 1000000, "<0.1%"},  {1, 2000, "0.1%"},
      {9999, 10000, "99.9%"}, {999999, 1000000, "99.9%"},  // short of all: never 100%
  };
  for (const auto& c : cases) EXPECT_EQ(sharePercent(c.part, c.whole), c.text) << c.part << " of " << c.whole;
}

}  // namespace
