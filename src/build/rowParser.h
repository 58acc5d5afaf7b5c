/* Strict reading of one row of text: the coordinates of a cell, then its
 * measure, as decimal integers.
 *
 * A row is a line of fields, separated by runs of blanks and tabs, or by one
 * delimiter character (then blanks and tabs around a field are trimmed). A
 * coordinate is an optional sign and digits, inside its dimension; a measure
 * is an optional sign and digits that fit the cell (0 to 2^(8 cellSize) - 1
 * for cells of 1 to 3 bytes, a signed 32-bit integer for 4). Lines of blanks
 * only, and lines whose first non-blank character is '#', are no rows.
 *
 * A rejected row is described by where it goes wrong: the position (the
 * first character at fault, or the token's start when the whole token is
 * at fault, counted from 1 like every character of the line), the column
 * (counted from 1 over the coordinates and then the measure), the token and
 * the reason:
 *
 *   position 9 (column 4): measure '1.5' is not an integer
 */
#ifndef HOLAP_ROW_PARSER_H
#define HOLAP_ROW_PARSER_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace holap {

/* The largest coordinate of any cube: its sizes are at most INT32_MAX. */
constexpr int32_t kMaxCoordinate = INT32_MAX - 1;

/* How the fields of a line are laid out. */
struct RowLayout {
  char delimiter = 0;  // 0: runs of blanks and tabs separate the fields
  /* The field (counted from 0) of each coordinate, then of the measure;
   * empty: the fields in that order and no others. */
  std::vector<int> columns;
  /* Fields every row must have when `columns` is given (0: any number that
   * holds the fields used). */
  int fieldCount = 0;
};

enum class LineVerdict {
  kRow,       // a valid row
  kNoRow,     // a blank line or a comment
  kRejected,  // see the fault
};

struct RowFault {
  std::string text;         // what follows "line N": ", position P (column C): ..." or ": ..."
  char delimiterHint = 0;   // blanks separate the fields, yet the row holds this comma, semicolon or bar
  bool notNumeric = false;  // a token holds a letter: the line may be a header
};

class RowParser {
 public:
  /* `dimensionSizes` holds one size per coordinate; `cellSize` is 1 to 4.
   * The layout's columns, when given, are one per coordinate and one for
   * the measure, none repeated. With `sizesFromData` the sizes were found
   * as one more than the largest coordinate of the rows, so a coordinate
   * past a size is past every cube's, and is described so. */
  RowParser(const std::vector<int32_t>& dimensionSizes, int32_t cellSize, const RowLayout& layout,
            bool sizesFromData = false);

  /* Reads the line of `length` bytes at `line` (without its newline; a
   * carriage return at its end is dropped). For a row it fills
   * `coordinates` and `measure`; for a rejected row, `fault`. */
  LineVerdict parse(const char* line, size_t length, int32_t* coordinates, int32_t* measure, RowFault* fault) const;

  /* Reads the lines from `at` on, up to `end`, for as long as each is a
   * valid row that ends in a newline and holds at most `maxLineBytes`
   * bytes before it, and at most `maxRows` of them. Row i goes to
   * `values` from i * (coordinates + 1) on: its coordinates, then its
   * measure. Returns the rows read; `*next` is where the first line left
   * unread begins, for parse() to judge. Every line read here is one that
   * parse() reads as the same row; what else a line is, it leaves to
   * parse(). */
  size_t parseRows(const char* at, const char* end, size_t maxLineBytes, int32_t* values, size_t maxRows,
                   const char** next) const;

 private:
  template <bool kDelimited, bool kInOrder>
  size_t parseRowsIn(const char* at, const char* last, size_t maxLineBytes, int32_t* values, size_t maxRows,
                     const char** next) const;
  template <bool kDelimited>
  bool readRow(const char*& at, int32_t* values) const;
  template <bool kDelimited>
  bool readRowInOrder(const char*& at, int32_t* values) const;
  bool readValue(const char* begin, const char* end, int role, const char* line, int32_t* out, RowFault* fault) const;
  std::string countFault(int fields) const;

  std::vector<int32_t> sizes_;
  int32_t cellSize_;
  RowLayout layout_;
  bool sizesFromData_;
  int roleCount_;            // coordinates and the measure
  std::vector<int> roleOf_;  // per field: the role, or -1 when unused
  int fieldsNeeded_;         // the least count of fields that holds every role
  int64_t measureLow_;
  int64_t measureHigh_;
  // For parseRows: the kind of each byte, and the range of each role.
  bool quick_ = false;
  std::array<uint8_t, 256> kindOf_{};
  struct Range {
    int64_t low;
    uint64_t span;  // high - low
    bool holds(int64_t value) const { return static_cast<uint64_t>(value - low) <= span; }
  };
  std::vector<Range> rangeOf_;
};

/* The fields of a header line, trimmed, split as RowParser splits rows. */
std::vector<std::string> splitHeaderFields(const char* line, size_t length, char delimiter);

/* `text` in single quotes, at most 80 characters of it, escaped as
 * escapeForMessage escapes names. */
std::string quoteToken(const char* text, size_t length);

/* What "a cell of N bytes" holds, such as "0 to 255". */
std::string cellRange(int32_t cellSize);
std::string cellWord(int32_t cellSize);  // "1 byte", "2 bytes"

}  // namespace holap

#endif
