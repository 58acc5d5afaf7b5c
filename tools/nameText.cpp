/*
 * Turns the dimension, measure and coordinate names a user types into a cube's indices, and the
 * bytes of a stored cell into text. parseWhere and parseNamedTuple cut their input at commas and
 * at '=', resolve the left side through dimensionByName and look the right side up among that
 * dimension's coordinates. Failures come back as a holap::Status whose message quotes the input
 * and, for a dimension or measure, suggests names. The ranges parseWhere yields are sorted and
 * disjoint, the form intersectRanges needs of both its inputs. No state is kept between calls.
 */
#include "nameText.h"

#include <string.h>

#include <algorithm>
#include <charconv>

#include "toolText.h"

namespace holap_tool {

namespace {

std::string quoted(std::string_view text) { return "'" + quoteInput(text) + "'"; }

std::vector<std::string> dimensionNames(const holap::Schema& schema) {
  std::vector<std::string> names;
  for (const holap::SchemaDimension& dimension : schema.dimensions) names.push_back(dimension.name);
  return names;
}

// " (did you mean 'x'?)" when `given` is a likely slip for one of `names`,
// else " (the WHAT are ...)" naming them all, `extra` after them.
std::string suggestion(std::string_view given, const std::vector<std::string>& names, const char* what,
                       const std::string& extra = "") {
  std::string closest = closestName(given, names);
  if (!closest.empty()) return " (did you mean '" + quoteInput(closest) + "'?)";
  // With no names to list, the sentence below would break off after "are".
  if (names.empty()) return std::string(" (the cube has no ") + what + ")";
  return std::string(" (the ") + what + " are " + quotedList(names) + extra + ")";
}

// The coordinate that `name` names in dimension `d`, in the schema's words
// when it names none.
holap::Status coordinateOfName(const holap::Schema& schema, const int32_t* dimensionSizes, int32_t d,
                               std::string_view name, int32_t* coordinate) {
  // `d` is not checked here: it must already be a valid index into both the schema and
  // `dimensionSizes`, as dimensionByName gives it.
  return holap::coordinateOf(schema.dimensions[static_cast<size_t>(d)], dimensionSizes[d], std::string(name),
                             coordinate);
}

// One item of a --where set: a name, or "lo..hi".
holap::Status parseWhereItem(const holap::Schema& schema, const int32_t* dimensionSizes, int32_t d,
                             std::string_view item, CoordinateRanges* ranges) {
  int32_t low = 0, high = 0;
  // The whole item is tried as one name before it is split, so a label that itself contains ".."
  // still matches.
  holap::Status single = coordinateOfName(schema, dimensionSizes, d, item, &low);
  if (single.ok()) {
    ranges->emplace_back(low, low);
    return single;
  }
  const size_t dots = item.find("..");
  // Without dots the item can only have been a name, so the failure of that lookup is the one to
  // report.
  if (dots == std::string_view::npos) return single;
  // "..5" has its dots at 0, and "5.." has them at 1 with 1 + 2 equal to its size of 3.
  if (dots == 0 || dots + 2 == item.size())
    return holap::Status::failure(quoted(item) + " is not a range lo..hi: an end is missing");
  holap::Status parsed = coordinateOfName(schema, dimensionSizes, d, item.substr(0, dots), &low);
  if (parsed.ok()) parsed = coordinateOfName(schema, dimensionSizes, d, item.substr(dots + 2), &high);
  if (!parsed.ok()) return parsed;
  // The order compared is that of the coordinates, not of the text of the two names.
  if (low > high) return holap::Status::failure(quoted(item) + " has its low end above its high end");
  ranges->emplace_back(low, high);
  return parsed;
}

// Sorts and merges ranges that overlap or touch.
void mergeRanges(CoordinateRanges* ranges) {
  // Sorted by low end, a range can only meet the last merged one, so a single pass is enough.
  std::sort(ranges->begin(), ranges->end());
  CoordinateRanges merged;
  for (const auto& range : *ranges) {
    // Touching counts as overlap: 1..3 and 4..6 become 1..6, since 4 <= 3 + 1. The sum is taken in
    // 64 bits because a high end of INT32_MAX would overflow in 32. The larger high end is kept,
    // as a range may lie wholly inside the one before it: 1..9 and 2..3 stay 1..9.
    if (!merged.empty() && int64_t{range.first} <= int64_t{merged.back().second} + 1)
      merged.back().second = std::max(merged.back().second, range.second);
    else
      merged.push_back(range);
  }
  *ranges = std::move(merged);
}

}  // namespace

// Three names give "'a', 'b' and 'c'", one stands alone, and none gives an empty string.
std::string quotedList(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); i++)
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + quoted(names[i]);
  return list;
}

// Names go before numbers: a dimension named "1" is found by "1" even when it stands at index 0.
// `dimension` is written only on success.
holap::Status dimensionByName(const holap::Schema& schema, std::string_view token, int32_t* dimension) {
  const int32_t count = static_cast<int32_t>(schema.dimensions.size());
  for (int32_t d = 0; d < count; d++) {
    if (schema.dimensions[static_cast<size_t>(d)].name == token) {
      *dimension = d;
      return holap::Status{};
    }
  }
  int64_t number = 0;
  if (parseDecimalOption(token, 0, count - 1, &number).ok()) {
    *dimension = static_cast<int32_t>(number);
    return holap::Status{};
  }
  return holap::Status::failure(
      quoted(token) + " is not a dimension" +
      suggestion(token, dimensionNames(schema), "dimensions", ", or 0 to " + std::to_string(count - 1)));
}

// Unlike a dimension, a measure cannot be given by its index. The names gathered on the way are
// complete once the loop ends without a match, ready for the suggestion.
holap::Status measureByName(const holap::Schema& schema, std::string_view token, size_t* measure) {
  std::vector<std::string> names;
  for (size_t m = 0; m < schema.measures.size(); m++) {
    if (schema.measures[m].name == token) {
      *measure = m;
      return holap::Status{};
    }
    names.push_back(schema.measures[m].name);
  }
  return holap::Status::failure(quoted(token) + " is not a measure" + suggestion(token, names, "measures"));
}

// `filter` is filled in as the text is parsed, so after a failure it may hold a new dimension and
// only some of the ranges; use it only when the status is ok.
holap::Status parseWhere(const holap::Schema& schema, const int32_t* dimensionSizes, std::string_view text,
                         WhereFilter* filter) {
  // Only the first '=' separates, so "region=a=b" looks up the value "a=b".
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos)
    return holap::Status::failure(quoted(text) + " is not DIM=VALUES (such as region=North,South or " +
                                  "month=2024-01..2024-06)");
  holap::Status named = dimensionByName(schema, text.substr(0, equals), &filter->dimension);
  if (!named.ok()) return named;
  const std::string_view values = text.substr(equals + 1);
  filter->ranges.clear();
  // The whole as one name first: a label may hold a comma.
  int32_t whole = 0;
  if (coordinateOfName(schema, dimensionSizes, filter->dimension, values, &whole).ok()) {
    filter->ranges.emplace_back(whole, whole);
    return holap::Status{};
  }
  size_t begin = 0;
  for (;;) {
    // For "North,South" the comma at 5 ends the first item and the second starts at 6. A trailing
    // comma leaves an empty last item, which is looked up like the others.
    const size_t comma = values.find(',', begin);
    const std::string_view item =
        values.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    holap::Status parsed = parseWhereItem(schema, dimensionSizes, filter->dimension, item, &filter->ranges);
    if (!parsed.ok()) return parsed;
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  // Repeated or overlapping values such as "3,1..5" collapse here, so no coordinate is covered
  // twice.
  mergeRanges(&filter->ranges);
  return holap::Status{};
}

// Both inputs must be sorted and disjoint; the result then is too. {0..5, 8..9} with {3..8} gives
// {3..5, 8..8}.
CoordinateRanges intersectRanges(const CoordinateRanges& a, const CoordinateRanges& b) {
  CoordinateRanges both;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    const int32_t low = std::max(a[i].first, b[j].first);
    const int32_t high = std::min(a[i].second, b[j].second);
    if (low <= high) both.emplace_back(low, high);
    // The range that ends first cannot meet anything later in the other list, so it is the one to
    // leave behind. On equal ends either may go.
    if (a[i].second < b[j].second)
      i++;
    else
      j++;
  }
  return both;
}

// `coordinates` needs room for one entry per dimension and is written as the parts are read, so a
// failure can leave it partly filled. Parts may come in any order. `outOfRange` becomes true only
// when a value's lookup fails with ERR_DIM_RANGE, which sets that case apart from a malformed
// tuple.
holap::Status parseNamedTuple(const holap::Schema& schema, const int32_t* dimensionSizes, std::string_view tuple,
                              int32_t* coordinates, bool* outOfRange) {
  *outOfRange = false;
  const size_t count = schema.dimensions.size();
  std::vector<bool> given(count, false);
  size_t begin = 0;
  for (;;) {
    const size_t comma = tuple.find(',', begin);
    const std::string_view part =
        tuple.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos)
      return holap::Status::failure(quoted(part) + " is not DIM=NAME (such as region=North)");
    int32_t d = 0;
    holap::Status named = dimensionByName(schema, part.substr(0, equals), &d);
    if (!named.ok()) return named;
    // Tested on the resolved index, so "region=North,0=South" is caught as well when region is
    // dimension 0.
    if (given[static_cast<size_t>(d)])
      return holap::Status::failure("dimension '" + quoteInput(schema.dimensions[static_cast<size_t>(d)].name) +
                                    "' is given twice");
    given[static_cast<size_t>(d)] = true;
    holap::Status found = coordinateOfName(schema, dimensionSizes, d, part.substr(equals + 1), &coordinates[d]);
    if (!found.ok()) {
      *outOfRange = found.code == ERR_DIM_RANGE;
      return found;
    }
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  // Each dimension must be given, or its entry in `coordinates` would stay unset; all the absent
  // ones are named at once.
  std::vector<std::string> missing;
  for (size_t d = 0; d < count; d++)
    if (!given[d]) missing.push_back(schema.dimensions[d].name);
  if (!missing.empty())
    return holap::Status::failure("no name is given for " +
                                  std::string(missing.size() == 1 ? "dimension " : "dimensions ") +
                                  quotedList(missing));
  return holap::Status{};
}

std::string shortestReal(double value) {
  char text[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // value. It adds no terminating zero, so the length comes from `ptr`.
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// Kept apart from shortestReal because widening changes the digits: 0.1f prints as 0.1 here, but
// as 0.10000000149011612 once made a double.
std::string shortestFloat(float value) {
  char text[64];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

namespace {

// The `width` bytes at `at`, least significant first.
uint64_t littleEndian(const unsigned char* at, int32_t width) {
  uint64_t value = 0;
  // Starts at the highest byte, so 0x34 0x12 gives 0x1234 whatever the byte order of the machine.
  for (int32_t i = width - 1; i >= 0; i--) value = value << 8 | at[i];
  return value;
}

// The signed value of `width` bytes in two's complement.
int64_t signExtended(uint64_t value, int32_t width) {
  if (width >= 8) return static_cast<int64_t>(value);
  const uint64_t sign = uint64_t{1} << (8 * width - 1);
  // Flipping the sign bit and subtracting it again extends it: for one byte, 0xFF becomes 0x7F,
  // less 0x80 is -1, while 0x7F becomes 0xFF, less 0x80 is 127 again.
  return static_cast<int64_t>((value ^ sign) - sign);
}

char* copyText(char* at, const std::string& text) {
  memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

// Writes at `at` without a terminating zero and returns the end of the text, so calls can be
// chained. There is no bounds check: the caller provides the room, kMeasureValueWidth bytes in
// appendMeasureValue.
char* writeMeasureValue(char* at, const holap::MeasureField& field, const unsigned char* cell) {
  using holap::MeasureType;
  const int32_t width = holap::measureWidth(field.type);
  const uint64_t bits = littleEndian(cell + field.offset, width);
  switch (field.type) {
    case MeasureType::kInt8:
    case MeasureType::kInt16:
    case MeasureType::kInt32:
    case MeasureType::kInt64:
      return copyText(at, std::to_string(signExtended(bits, width)));
    case MeasureType::kUInt8:
    case MeasureType::kUInt16:
    case MeasureType::kUInt32:
    case MeasureType::kUInt64:
      return copyText(at, std::to_string(bits));
    case MeasureType::kFloat32: {
      // The pattern is narrowed to four bytes first, so that memcpy copies exactly the float's
      // bits on any byte order.
      const uint32_t word = static_cast<uint32_t>(bits);
      float value;
      memcpy(&value, &word, sizeof value);
      return copyText(at, shortestFloat(value));
    }
    case MeasureType::kFloat64: {
      double value;
      memcpy(&value, &bits, sizeof value);
      return copyText(at, shortestReal(value));
    }
    case MeasureType::kDecimal:
      return copyText(at, holap::formatDecimal(static_cast<int64_t>(bits), field.scale));
  }
  // A type outside the cases writes nothing, and the unchanged pointer reads as empty text.
  return at;
}

void appendMeasureValue(std::string& out, const holap::MeasureField& field, const unsigned char* cell) {
  char text[kMeasureValueWidth];
  out.append(text, static_cast<size_t>(writeMeasureValue(text, field, cell) - text));
}

}  // namespace holap_tool
