// The text the holap tool reads and writes, shared by its commands: tuples,
// boxes, decimal options, cell values, JSON, and names and inputs quoted in
// reports. Pure functions over memory, without I/O, so the unit tests drive
// them directly.
#ifndef HOLAP_TOOL_TEXT_H
#define HOLAP_TOOL_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/utilApi.h"

namespace holap_tool {

// ---- names and inputs in reports ----

// `name` as the library's reports write a name (escapeForMessage): every
// control character as an escape (\n, \t, \r, else \xHH) and a backslash as
// two, so that a file name can neither break a report line nor steer a
// terminal.
std::string escapeName(std::string_view name);

// At most the first kQuotedInputLimit characters of a bad input, escaped as
// a name is, with "..." when there was more.
constexpr size_t kQuotedInputLimit = 80;
std::string quoteInput(std::string_view input);

// ---- numbers ----

// Reads an optionally signed decimal integer at text[at...], skipping blanks
// (spaces and tabs) around it. A value beyond 32 bits is kept (saturating
// far below INT64_MAX) so that it reads as out of range. False when no digit
// is there.
bool parseInteger(std::string_view text, size_t& at, int64_t& value);

// A numeric option's value: decimal digits only ("010" is ten), blanks
// around it ignored, from `least` to `most`. Succeeds with *value set, or
// gives ERR_FAIL with the fault, worded to follow the option's name
// ("'0x10' is not a decimal number").
holap::Status parseDecimalOption(std::string_view text, int64_t least, int64_t most, int64_t* value);
// The same for a comma-separated list such as "100,200,50".
holap::Status parseDecimalListOption(std::string_view text, int64_t least, int64_t most, std::vector<int32_t>* values);

// ---- tuples ----

// Reads "3,4,0" or "3 4 0" (integers separated by a comma with blanks
// around it, or by blanks alone) into coordinates[0..numDimensions-1]. A
// value beyond 32 bits is kept (saturating far below INT64_MAX) so that it
// reads as out of range. False when the text is not `numDimensions`
// integers so separated. `readablePast`: at least 8 bytes may be read from
// any position of the text, past its end included, which lets the digits
// be read a word at a time.
bool parseTuple(std::string_view text, int numDimensions, int64_t* coordinates, bool readablePast = false);

// The common line of a tuple file, "3,4,0\n" or "3,4,0\r\n", read at
// `line`: `numDimensions` numbers of 1 to 7 digits separated by single
// commas, each below dimensionSizes[d]. Returns the position after the
// newline with coordinates[0..numDimensions-1] set, or null when the line
// is anything else (parseTuple then reads it; coordinates may have been
// written). At least 8 bytes must be readable from every position of the
// line, its newline included.
const char* parsePlainTupleLine(const char* line, int numDimensions, const int32_t* dimensionSizes,
                                int32_t* coordinates);

// ---- boxes ----

// An inclusive box, one range per dimension.
struct Box {
  std::vector<int32_t> low;
  std::vector<int32_t> high;
};

Box wholeCube(int numDimensions, const int32_t* dimensionSizes);

// Reads a box, one comma-separated range per dimension ("lo:hi", "n" or
// "*"); succeeds with the box filled, or gives ERR_FAIL with the fault.
holap::Status parseBox(std::string_view boxText, int numDimensions, const int32_t* dimensionSizes, Box& box);

bool insideBox(const Box& box, const int32_t* coordinates);

// ---- values ----

// Writes a cell as the console prints it, least significant byte first: a
// plain decimal for 1 to 4 bytes (non-negative below 4 bytes, signed for
// 4), hex bytes in file order for wider cells. `at` has room for
// cellValueWidth(cellSize) bytes; returns the end of what was written.
char* writeCellValue(char* at, const unsigned char* cell, int cellSize);
constexpr size_t cellValueWidth(int cellSize) { return cellSize <= 4 ? 11 : 3 * static_cast<size_t>(cellSize); }
// Writes the decimal of `value` (at most kIntegerWidth bytes). `at` has
// room for kIntegerWidth bytes, or for 11 when the value fits in 32 bits:
// a value of up to eight digits is written with one store of eight bytes.
constexpr size_t kIntegerWidth = 20;
char* writeInteger(char* at, int64_t value);

// The same, appended to a string.
void appendCellValue(std::string& out, const unsigned char* cell, int cellSize);
void appendInteger(std::string& out, int64_t value);

// `part` of `whole` as a percentage for people: one decimal ("6.7%"),
// "<0.1%" for a share too small to show, "0%" and "100%" only for none and
// all of it.
std::string sharePercent(uint64_t part, uint64_t whole);

// ---- JSON ----

std::string jsonString(std::string_view text);
std::string jsonArray(const int32_t* values, int32_t count);

// ---- commands ----

// The closest of `names` to `given` by edit distance, a swap of two
// neighbouring letters counted as one edit, or "" when none is near enough
// to be a likely slip: one edit to a name of up to four letters, two to a
// longer one. Of names as close, the first.
std::string closestName(std::string_view given, const std::vector<std::string>& names);

}  // namespace holap_tool

#endif
