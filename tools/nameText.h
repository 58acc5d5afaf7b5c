// The text of a cube's names, as the holap tool reads and writes it: a
// dimension named by its name or its number, the filters of --where, tuples
// given by name, and measure values as the commands print them. Pure
// functions over a schema and memory, without I/O, as toolText is.
//
// Faults are worded to follow the option that gave the text ("--where: ")
// or the tuple; a name that is not a coordinate of its dimension says so in
// the schema's own words (coordinateOf).
#ifndef HOLAP_TOOL_NAME_TEXT_H
#define HOLAP_TOOL_NAME_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/formatApi.h"
#include "read/readApi.h"
#include "util/utilApi.h"

namespace holap_tool {

// ---- dimensions and measures by name ----

// The dimension that `token` names: a dimension's name, else its number (0
// to the count less one). The fault names the token, and the dimension it
// is likely a slip for or else every dimension.
holap::Status dimensionByName(const holap::Schema& schema, std::string_view token, int32_t* dimension);

// The measure that `token` names, by its name.
holap::Status measureByName(const holap::Schema& schema, std::string_view token, size_t* measure);

// "a, b and c", each name quoted.
std::string quotedList(const std::vector<std::string>& names);

// ---- filters ----

// Inclusive ranges of coordinates, ascending and disjoint.
using CoordinateRanges = std::vector<std::pair<int32_t, int32_t>>;

// One --where: "DIM=VALUES", where DIM is as dimensionByName reads it and
// VALUES a comma-separated set of items, each one name of the dimension's
// kind (a label, an integer, an ISO date) or an inclusive range "lo..hi" of
// them. The whole text after '=' is first tried as one name, and so is
// each item, so that a label holding a comma or ".." is found as itself.
struct WhereFilter {
  int32_t dimension = 0;
  CoordinateRanges ranges;  // the coordinates kept, merged
};
holap::Status parseWhere(const holap::Schema& schema, const int32_t* dimensionSizes, std::string_view text,
                         WhereFilter* filter);

// The coordinates that both keep.
CoordinateRanges intersectRanges(const CoordinateRanges& a, const CoordinateRanges& b);

// ---- tuples by name ----

// Whether a tuple of holap get names its coordinates ("region=North,..."):
// one that holds '='; any other is a tuple of integers.
inline bool isNamedTuple(std::string_view tuple) { return tuple.find('=') != std::string_view::npos; }

// A tuple by name: "DIM=NAME" for every dimension, comma-separated, in any
// order. *outOfRange tells a well-formed name that is no coordinate of its
// dimension (a label it does not have, a date outside it) from a tuple
// that is malformed.
holap::Status parseNamedTuple(const holap::Schema& schema, const int32_t* dimensionSizes, std::string_view tuple,
                              int32_t* coordinates, bool* outOfRange);

// ---- values ----

// The shortest text that reads back as the same double (or float): "0.1",
// "1e+30", "nan", "inf", "-inf".
std::string shortestReal(double value);
std::string shortestFloat(float value);

// A measure of a cell, as get and dump print it: an integer in decimal, a
// decimal with its scale's places ("12.30"), a float in its shortest form.
// At most kMeasureValueWidth bytes at `at`; returns the end.
constexpr size_t kMeasureValueWidth = 32;
char* writeMeasureValue(char* at, const holap::MeasureField& field, const unsigned char* cell);
void appendMeasureValue(std::string& out, const holap::MeasureField& field, const unsigned char* cell);

}  // namespace holap_tool

#endif
