/*
 * Turns rows of text fields into cube coordinates and packed measure cells, over two passes.
 * resolve() ties the named columns to fields and lays out the cell; observe() then judges rows and
 * settles the kinds not given, after which threads may fill Extents of their own through the const
 * observe() or observeRow(). absorb() joins those into extents_, and finish() makes the sizes, the
 * schema and the label ranks from them. Only then do coordinatesOfRow(), for rows held as values,
 * convert(), for rows read again as text, and describeCell() have what they need. Sum adds up
 * cells in the layout resolve() set.
 */
#include "build/namedRows.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "build/rowParser.h"
#include "format/holapFormat.h"
#include "util/utils.h"

namespace holap {

namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(std::string_view text) { return quoteToken(text.data(), text.size()); }

// Faults start with a comma or a colon because they are made to follow words of the caller's, such
// as the line. `column` counts from 0 here and from 1 in the message, as positions do in the
// options.
std::string where(const CsvField& field, int column) {
  return ", position " + std::to_string(field.position) + " (column " + std::to_string(column + 1) + "): ";
}

// An optional sign and digits: the magnitude, saturated past 2^64 (which no
// type holds), and the sign; false for any other text.
bool readWhole(std::string_view text, bool* negative, unsigned __int128* magnitude) {
  size_t i = 0;
  *negative = false;
  // At most one sign is taken: in "--5" the second one meets the digit test below and fails it.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) *negative = text[i++] == '-';
  // Refuses both an empty text and a sign with nothing after it.
  if (i == text.size()) return false;
  unsigned __int128 value = 0;
  for (; i < text.size(); i++) {
    if (!isDigit(text[i])) return false;
    // Once past 2^66 the value stops growing but the remaining digits are still checked, so a text
    // of any length cannot overflow, and "999...9x" is still told apart from a whole number. What
    // is returned then is wrong as a value but larger than any limit it is compared with.
    if (value <= (static_cast<unsigned __int128>(1) << 66)) value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *magnitude = value;
  return true;
}

// A decimal integer that fits int64; false for any other text (`*integer`
// says whether it was an integer at all).
bool readInt64(std::string_view text, int64_t* value, bool* integer) {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  *integer = readWhole(text, &negative, &magnitude);
  if (!*integer) return false;
  // The negative side reaches one further: 9223372036854775808 is refused, while
  // -9223372036854775808 is accepted. `*integer` stays true for both, which lets callers say
  // "outside the range" rather than "not an integer".
  const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 63) : INT64_MAX;
  if (magnitude > limit) return false;
  *value = negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude)) : static_cast<int64_t>(magnitude);
  return true;
}

bool isFloat(MeasureType type) { return type == MeasureType::kFloat32 || type == MeasureType::kFloat64; }

// The range of an integer type, as a sum or a value must keep to it.
void integerRange(MeasureType type, __int128* low, __int128* high) {
  switch (type) {
    case MeasureType::kInt8:
      *low = INT8_MIN, *high = INT8_MAX;
      return;
    case MeasureType::kInt16:
      *low = INT16_MIN, *high = INT16_MAX;
      return;
    case MeasureType::kInt32:
      *low = INT32_MIN, *high = INT32_MAX;
      return;
    case MeasureType::kUInt8:
      *low = 0, *high = UINT8_MAX;
      return;
    case MeasureType::kUInt16:
      *low = 0, *high = UINT16_MAX;
      return;
    case MeasureType::kUInt32:
      *low = 0, *high = UINT32_MAX;
      return;
    case MeasureType::kUInt64:
      *low = 0, *high = UINT64_MAX;
      return;
    // A decimal is held as its scaled int64, so its range here is that of the scaled number: with
    // scale 2, 12.34 is compared as 1234.
    default:
      *low = INT64_MIN, *high = INT64_MAX;
      return;  // int64 and decimals
  }
}

std::string int128Text(__int128 value) {
  // The negation is done unsigned, since the least __int128 has no positive counterpart. The loop
  // below runs at least once, so that 0 gives "0".
  unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : value;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude > 0);
  return (value < 0 ? "-" : "") + digits;
}

// Writes the low `width` bytes, least significant first on any machine: 258 in two bytes is 02 01,
// and -2 is FE FF. Higher bits are dropped without notice, so the caller checks integerRange()
// first.
void putInteger(unsigned char* at, int32_t width, __int128 value) {
  const unsigned __int128 bits = static_cast<unsigned __int128>(value);
  for (int32_t b = 0; b < width; b++) at[b] = static_cast<unsigned char>(bits >> (8 * b));
}

__int128 getInteger(const unsigned char* at, int32_t width, bool isSigned) {
  uint64_t bits = 0;
  for (int32_t b = 0; b < width; b++) bits |= static_cast<uint64_t>(at[b]) << (8 * b);
  if (!isSigned) return bits;
  // Copies the sign bit into the bytes above a narrow value: FE FF reads as 0xFFFE, bit 15 is set,
  // and filling from bit 16 up gives -2. Width 8 is kept out because a shift by 64 bits is
  // undefined.
  if (width < 8 && (bits >> (8 * width - 1)) & 1) bits |= ~uint64_t{0} << (8 * width);
  return static_cast<int64_t>(bits);
}

bool isSignedType(MeasureType type) {
  return !(type == MeasureType::kUInt8 || type == MeasureType::kUInt16 || type == MeasureType::kUInt32 ||
           type == MeasureType::kUInt64);
}

// Measures follow each other in the cell without padding, so `at` may be unaligned for its type;
// memcpy allows that where a cast pointer would not. getReal() does the same in reverse.
void putReal(unsigned char* at, MeasureType type, double value) {
  if (type == MeasureType::kFloat32) {
    const float narrow = static_cast<float>(value);
    memcpy(at, &narrow, sizeof narrow);
  } else {
    memcpy(at, &value, sizeof value);
  }
}

double getReal(const unsigned char* at, MeasureType type) {
  if (type == MeasureType::kFloat32) {
    float narrow;
    memcpy(&narrow, at, sizeof narrow);
    return narrow;
  }
  double value;
  memcpy(&value, at, sizeof value);
  return value;
}

// Meant for the three date kinds only: any other kind comes out as a year.
DateUnit unitOf(ColumnKind kind) {
  return kind == ColumnKind::kDay ? DateUnit::kDay : kind == ColumnKind::kMonth ? DateUnit::kMonth : DateUnit::kYear;
}

const char* kindWords(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kIndex:
      return "an index (0 to 2147483646)";
    case ColumnKind::kInteger:
      return "an integer";
    case ColumnKind::kDay:
      return "a day (YYYY-MM-DD)";
    case ColumnKind::kMonth:
      return "a month (YYYY-MM)";
    case ColumnKind::kYear:
      return "a year (YYYY)";
    default:
      return "a label";
  }
}

// Words for kinds that observe() infers. It settles on integers, days, months or labels, never on
// an index or a year, so those two need no case here.
const char* kindPlural(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kInteger:
      return "integers";
    case ColumnKind::kDay:
      return "days";
    case ColumnKind::kMonth:
      return "months";
    default:
      return "labels";
  }
}

// Splits on commas, each item trimmed of blanks.
std::vector<std::string> items(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    // Empty items are kept, and an empty text gives one empty item, so the callers decide what an
    // empty item means. As every comma splits, a column whose name holds a comma can be given only
    // by its position.
    parts.push_back(part);
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// Digits alone make a position, so a header column called "2024" cannot be asked for by name: the
// text is taken as position 2024.
bool isPosition(const std::string& column) {
  return !column.empty() && std::all_of(column.begin(), column.end(), isDigit);
}

}  // namespace

const char* columnKindName(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kIndex:
      return "index";
    case ColumnKind::kInteger:
      return "int";
    case ColumnKind::kLabels:
      return "label";
    case ColumnKind::kDay:
      return "day";
    case ColumnKind::kMonth:
      return "month";
    case ColumnKind::kYear:
      return "year";
    default:
      return "";
  }
}

// Looks only for a colon and at the first character of each item: "10,20" is a size list,
// "region,20" and "1:label,2" are not. Bare positions such as "1,2" therefore count as sizes, and
// an empty item does not count against it.
bool isSizeList(const std::string& text) {
  if (text.find(':') != std::string::npos) return false;
  for (const std::string& item : items(text))
    if (!item.empty() && !isDigit(item[0]) && item[0] != '+' && item[0] != '-') return false;
  return true;
}

Status parseDimensionColumns(const std::string& text, std::vector<DimensionColumn>* dimensions) {
  dimensions->clear();
  for (const std::string& item : items(text)) {
    DimensionColumn dimension;
    dimension.column = item;
    // The last colon splits, so a column name may itself hold colons as long as a kind follows:
    // "a:b:label" is column "a:b" of labels, whereas "a:b" alone is refused, b being no kind.
    const size_t colon = item.rfind(':');
    if (colon != std::string::npos) {
      dimension.column = item.substr(0, colon);
      const std::string kind = item.substr(colon + 1);
      const ColumnKind kinds[] = {ColumnKind::kIndex, ColumnKind::kInteger, ColumnKind::kLabels,
                                  ColumnKind::kDay,   ColumnKind::kMonth,   ColumnKind::kYear};
      for (ColumnKind known : kinds)
        if (kind == columnKindName(known)) dimension.kind = known;
      // kInfer is not in the list above, so it still stands here only when nothing matched. That
      // covers "region:" too, whose kind is empty.
      if (dimension.kind == ColumnKind::kInfer)
        return Status::failure(quoteToken(item.data(), item.size()) + ": " + quoteToken(kind.data(), kind.size()) +
                               " is not a kind (index, int, label, day, month or year)");
    }
    while (!dimension.column.empty() && dimension.column.back() == ' ') dimension.column.pop_back();
    if (dimension.column.empty()) return Status::failure(quoteToken(item.data(), item.size()) + " names no column");
    dimensions->push_back(std::move(dimension));
  }
  return Status{};
}

Status parseMeasureColumns(const std::string& text, std::vector<MeasureColumn>* measures) {
  measures->clear();
  for (const std::string& item : items(text)) {
    MeasureColumn measure;
    measure.column = item;
    const size_t colon = item.rfind(':');
    if (colon != std::string::npos) {
      measure.column = item.substr(0, colon);
      const std::string type = item.substr(colon + 1);
      // The scale is set along with the type, and matters only to decimals.
      Status parsed = parseMeasureType(type, &measure.type, &measure.scale);
      if (!parsed.ok())
        return Status::failure(quoteToken(item.data(), item.size()) + ": " + quoteToken(type.data(), type.size()) +
                               " is not a type (int8 to int64, uint8 to uint64, float32, float64 or decimal(S))");
      // Tells a type that was given from the int64 that resolve() falls back on; readMeasure()
      // offers advice about types only in the latter case.
      measure.typed = true;
    }
    while (!measure.column.empty() && measure.column.back() == ' ') measure.column.pop_back();
    if (measure.column.empty()) return Status::failure(quoteToken(item.data(), item.size()) + " names no column");
    measures->push_back(std::move(measure));
  }
  return Status{};
}

// `fieldCount` 0 means the count is not known: positions are then not checked against it, and no
// columns can be filled in for an empty list. A failure may leave the lists partly filled, so the
// object needs a resolve() that succeeds before any other use.
Status NamedRows::resolve(const std::vector<DimensionColumn>& dimensions, const std::vector<MeasureColumn>& measures,
                          const std::vector<std::string>& header, bool hasHeader, size_t fieldCount) {
  dimensions_.clear();
  measures_.clear();
  fieldCount_ = fieldCount;
  // Shared by dimensions and measures, so one field cannot serve as both, nor twice as either.
  std::vector<int> used;
  auto fieldOf = [&](const std::string& column, const char* option, int* field) {
    if (isPosition(column)) {
      // The length test comes first, since std::stoi throws on a number too large for int; at six
      // digits it cannot.
      if (column.size() > 6 || std::stoi(column) < 1)
        return Status::failure(std::string(option) + ": column " + quoteToken(column.data(), column.size()) +
                               " is not a position from 1 on");
      *field = std::stoi(column) - 1;
      if (fieldCount != 0 && static_cast<size_t>(*field) >= fieldCount)
        return Status::failure(std::string(option) + ": column " + column + " is past the " +
                               std::to_string(fieldCount) + " fields of the " +
                               (hasHeader ? "header" : "first record"));
    } else {
      if (!hasHeader)
        return Status::failure(std::string(option) + ": " + quoteToken(column.data(), column.size()) +
                               " names a column, which needs --header (or give its position from 1)");
      // When the header repeats a name the first column of that name is taken; a later one can be
      // reached by its position.
      auto found = std::find(header.begin(), header.end(), column);
      if (found == header.end()) {
        std::string names;
        for (const std::string& name : header)
          names += (names.empty() ? "" : ", ") + quoteToken(name.data(), name.size());
        return Status::failure(std::string(option) + ": no column is named " +
                               quoteToken(column.data(), column.size()) + "; the header has " + names);
      }
      *field = static_cast<int>(found - header.begin());
    }
    if (std::find(used.begin(), used.end(), *field) != used.end())
      return Status::failure(std::string(option) + ": column " + quoteToken(column.data(), column.size()) +
                             " is named twice");
    used.push_back(*field);
    return Status{};
  };
  // The cube's name for a column: the header's, or a made one where there is no header or its name
  // is empty. Made names count the places in the list, not the fields: --dims 3,1 without a header
  // gives d0 for field 3 and d1 for field 1.
  auto nameOfField = [&](int field, const char* fallback, size_t index) {
    if (hasHeader && static_cast<size_t>(field) < header.size() && !header[static_cast<size_t>(field)].empty())
      return header[static_cast<size_t>(field)];
    return fallback + std::to_string(index);
  };
  std::vector<DimensionColumn> taken = dimensions;
  if (taken.empty()) {
    // Every column that no measure takes, in order, its kind from the data.
    for (size_t f = 0; f < fieldCount; f++) {
      const std::string position = std::to_string(f + 1);
      bool measure = false;
      for (const MeasureColumn& given : measures) {
        // Stays -1, matching no field, when the measure's column cannot be found. Nothing is
        // reported here; fieldOf() does that when it reaches the measures.
        int field = -1;
        if (isPosition(given.column) && given.column.size() <= 6) field = std::stoi(given.column) - 1;
        if (!isPosition(given.column) && hasHeader) {
          auto found = std::find(header.begin(), header.end(), given.column);
          if (found != header.end()) field = static_cast<int>(found - header.begin());
        }
        measure = measure || field == static_cast<int>(f);
      }
      // Passed on as a position, so that it goes through the same checks as a column the caller
      // gave, and works for header names that are empty or repeated.
      if (!measure) taken.push_back({position});
    }
  }
  for (const DimensionColumn& given : taken) {
    Dimension dimension;
    if (Status found = fieldOf(given.column, "--dims", &dimension.field); !found.ok()) return found;
    dimension.kind = given.kind;
    dimension.name = nameOfField(dimension.field, "d", dimensions_.size());
    dimensions_.push_back(std::move(dimension));
  }
  std::vector<MeasureColumn> named = measures;
  if (named.empty()) {
    // Every column that no dimension takes, in order.
    for (size_t f = 0; f < fieldCount; f++)
      if (std::find(used.begin(), used.end(), static_cast<int>(f)) == used.end())
        named.push_back({std::to_string(f + 1)});
    // Also reached when neither list is given, since the dimensions have then taken all the
    // fields.
    if (named.empty()) return Status::failure("--measures: no column is left for a measure");
  }
  int32_t offset = 0;
  for (const MeasureColumn& given : named) {
    Measure measure;
    if (Status found = fieldOf(given.column, "--measures", &measure.field); !found.ok()) return found;
    measure.name = nameOfField(measure.field, "m", measures_.size());
    measure.typed = given.typed;
    measure.type = given.typed ? given.type : MeasureType::kInt64;
    measure.scale = given.typed ? given.scale : 0;
    // Cells are packed in the order of the measures: an int8 followed by a float64 lies at offsets
    // 0 and 1, and the cell is 9 bytes. Every reader and writer of a cell goes by these offsets.
    measure.offset = offset;
    measure.width = measureWidth(measure.type);
    offset += measure.width;
    measures_.push_back(std::move(measure));
  }
  if (dimensions_.empty()) return Status::failure("--dims: no dimension is named");
  if (dimensions_.size() > MAX_DIMENSIONS)
    return Status::failure("--dims names " + std::to_string(dimensions_.size()) + " dimensions; a cube has 1 to " +
                           std::to_string(MAX_DIMENSIONS));
  // Names are the cube's names: two columns of one name cannot both be kept.
  std::vector<std::string> names;
  for (const Dimension& d : dimensions_) names.push_back(d.name);
  for (const Measure& m : measures_) names.push_back(m.name);
  for (size_t i = 0; i < names.size(); i++)
    for (size_t j = i + 1; j < names.size(); j++)
      if (names[i] == names[j])
        return Status::failure("two of the columns named are called " + quoteToken(names[i].data(), names[i].size()));
  // The shortest row that holds all the named columns: with fields 0 and 4 in use, 5. `used` is
  // not empty here, since at least one dimension was found.
  fieldsNeeded_ = *std::max_element(used.begin(), used.end()) + 1;
  cellSize_ = offset;
  // Must follow cellSize_, which gives the size of the scratch cell.
  extents_ = newExtents();
  finished_ = false;
  return Status{};
}

// With a known count a row must match it exactly, and a longer row is refused too; without one,
// extra fields are let through and only missing ones count.
bool NamedRows::checkFields(const std::vector<CsvField>& fields, std::string* fault) const {
  if (fieldCount_ != 0 ? fields.size() == fieldCount_ : fields.size() >= static_cast<size_t>(fieldsNeeded_))
    return true;
  *fault = ": the row has " + std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") + ", " +
           (fieldCount_ != 0 ? "not " + std::to_string(fieldCount_)
                             : "fewer than the " + std::to_string(fieldsNeeded_) + " the columns need");
  return false;
}

// Reads one field as `kind`, which is passed apart from the dimension because observe() tries a
// kind before it is settled. For a label `*value` is left unset, as an id exists only once take()
// has looked the text up.
bool NamedRows::readCoordinate(const Dimension& dimension, ColumnKind kind, const CsvField& field, int64_t* value,
                               std::string* fault) const {
  const std::string_view text = field.text;
  // The fault's words are made only for a fault.
  auto prefix = [&] { return where(field, dimension.field) + escapeForMessage(dimension.name) + " "; };
  if (text.empty()) {
    *fault = prefix() + "is empty";
    return false;
  }
  bool ok = false;
  bool integer = false;
  switch (kind) {
    case ColumnKind::kIndex:
      ok = readInt64(text, value, &integer) && *value >= 0 && *value <= kMaxCoordinate;
      break;
    case ColumnKind::kInteger:
      ok = readInt64(text, value, &integer);
      // An integer too large for 64 bits is a different mistake from a text that is no integer,
      // and gets its own words.
      if (!ok && integer) {
        *fault = prefix() + quoted(text) + " is outside the 64-bit integers";
        return false;
      }
      break;
    case ColumnKind::kDay:
    case ColumnKind::kMonth:
    case ColumnKind::kYear:
      ok = parseIsoDate(std::string(text), unitOf(kind), value);
      break;
    default:
      return true;
  }
  if (ok) return true;
  *fault = prefix() + quoted(text) + " is not " + kindWords(kind);
  // The kind came from the first accepted row, which may have misled: a code column that starts
  // with "12" and later holds "A7" was taken for integers. The hint names that line and the way to
  // ask for labels.
  if (dimension.inferred)
    *fault += " (the column holds " + std::string(kindPlural(kind)) + " from line " +
              std::to_string(dimension.inferredLine) + " on; give " + escapeForMessage(dimension.name) +
              ":label in --dims for labels)";
  return false;
}

bool NamedRows::readMeasure(const Measure& measure, const CsvField& field, unsigned char* cell,
                            std::string* fault) const {
  const std::string_view text = field.text;
  auto prefix = [&] { return where(field, measure.field) + escapeForMessage(measure.name) + " "; };
  unsigned char* at = cell + measure.offset;
  if (text.empty()) {
    *fault = prefix() + "is empty";
    return false;
  }
  if (isFloat(measure.type)) {
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character it cannot use, so "1.5x" is caught by where it
    // ended. It also reads "inf" and "nan", which the last test refuses.
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
      *fault = prefix() + quoted(text) + " is not a finite number";
      return false;
    }
    // A value such as 1e39 is finite as a double but has no finite float32.
    if (measure.type == MeasureType::kFloat32 && !std::isfinite(static_cast<float>(value))) {
      *fault = prefix() + quoted(text) + " is outside float32";
      return false;
    }
    putReal(at, measure.type, value);
    return true;
  }
  if (measure.type == MeasureType::kDecimal) {
    // Checked here first so that the fault names what is wrong with it.
    size_t i = text.front() == '-' || text.front() == '+' ? 1 : 0;
    size_t whole = 0, places = 0;
    bool point = false;
    for (; i < text.size(); i++) {
      if (text[i] == '.' && !point) {
        point = true;
      } else if (isDigit(text[i])) {
        (point ? places : whole)++;
      } else {
        // Any character out of place, a second point included, clears the count so that the test
        // below reports it.
        whole = 0;
        break;
      }
    }
    // Digits are needed before the point, and after it if there is one: "0.5" passes, ".5" and
    // "5." do not.
    if (whole == 0 || (point && places == 0)) {
      *fault = prefix() + quoted(text) + " is not a decimal number";
      return false;
    }
    // Counts the places as written, so "1.500" is refused for decimal(2) although its last digit
    // is a zero.
    if (places > static_cast<size_t>(measure.scale)) {
      *fault = prefix() + quoted(text) + " has " + std::to_string(places) + " decimal places, more than " +
               measureTypeName(measure.type, measure.scale) + " holds (values are never rounded)";
      return false;
    }
    int64_t scaled = 0;
    // The form and the number of places have been checked, so a failure at this point is reported
    // as a value out of range.
    if (!parseDecimal(std::string(text), measure.scale, &scaled).ok()) {
      *fault = prefix() + quoted(text) + " is outside " + measureTypeName(measure.type, measure.scale);
      return false;
    }
    putInteger(at, measure.width, scaled);
    return true;
  }
  bool negative = false;
  unsigned __int128 magnitude = 0;
  if (!readWhole(text, &negative, &magnitude)) {
    *fault = prefix() + quoted(text) + " is not an integer";
    if (!measure.typed)
      *fault += "; give the measure its type, such as --measures " + escapeForMessage(measure.name) +
                ":decimal(2) or " + escapeForMessage(measure.name) + ":float64";
    return false;
  }
  __int128 low = 0, high = 0;
  integerRange(measure.type, &low, &high);
  const __int128 value = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  if (value < low || value > high || magnitude > (static_cast<unsigned __int128>(1) << 65)) {
    *fault = prefix() + quoted(text) + " is outside " + measureTypeName(measure.type, measure.scale) + " (" +
             int128Text(low) + " to " + int128Text(high) + ")";
    return false;
  }
  putInteger(at, measure.width, value);
  return true;
}

// The one test behind all the ways of observing a row. It stops at the first fault, dimensions
// before measures, and may leave `scratch` partly written. It touches no extents, so a refused row
// adds no label and widens no range.
bool NamedRows::judge(const std::vector<CsvField>& fields, const ColumnKind* kinds, int64_t* values,
                      unsigned char* scratch, std::string* fault) const {
  if (!checkFields(fields, fault)) return false;
  for (size_t d = 0; d < dimensions_.size(); d++)
    if (!readCoordinate(dimensions_[d], kinds[d], fields[static_cast<size_t>(dimensions_[d].field)], &values[d], fault))
      return false;
  for (const Measure& measure : measures_)
    if (!readMeasure(measure, fields[static_cast<size_t>(measure.field)], scratch, fault)) return false;
  return true;
}

// Counts a row that judge() accepted. A label's value becomes its id in these extents, numbered
// from 0 in order of first sight; the other kinds already have their value and only widen the
// range.
void NamedRows::take(const std::vector<CsvField>& fields, int64_t* values, Extents* extents) const {
  for (size_t d = 0; d < dimensions_.size(); d++) {
    Extents::Extent& extent = extents->dimensions[d];
    if (dimensions_[d].kind == ColumnKind::kLabels) {
      const std::string_view text = fields[static_cast<size_t>(dimensions_[d].field)].text;
      auto found = extent.seen.find(text);
      if (found == extent.seen.end()) {
        extent.labels.emplace_back(text);
        // The key must view the stored copy, not the field's text, which does not outlive the row.
        // The labels are in a deque, so adding more does not move those already viewed.
        found = extent.seen.emplace(extent.labels.back(), static_cast<int32_t>(extent.labels.size() - 1)).first;
      }
      values[d] = found->second;
    } else {
      extent.least = std::min(extent.least, values[d]);
      extent.greatest = std::max(extent.greatest, values[d]);
    }
  }
}

// For the rows read before all kinds are known; it writes to the object, so one thread calls it.
// Once kindsKnown() holds, the const forms do the same work into extents of the caller's.
bool NamedRows::observe(const std::vector<CsvField>& fields, std::string* fault) {
  if (extents_.dimensions.size() != dimensions_.size()) extents_ = newExtents();
  int64_t values[MAX_DIMENSIONS];
  ColumnKind kinds[MAX_DIMENSIONS];
  for (size_t d = 0; d < dimensions_.size(); d++) {
    const Dimension& dimension = dimensions_[d];
    ColumnKind kind = dimension.kind;
    // The field count is checked only in judge(), so a short row has to be allowed for here.
    const std::string_view text =
        static_cast<size_t>(dimension.field) < fields.size() ? fields[static_cast<size_t>(dimension.field)].text : "";
    // An empty field says nothing of the kind, which stays kInfer; judge() then refuses the row
    // for it.
    if (kind == ColumnKind::kInfer && !text.empty()) {
      bool integer = false;
      int64_t unused = 0;
      // Integers are tried first, so a column of years such as 2019 becomes integers unless its
      // kind is given. An integer too large for int64 settles on integers as well, and judge()
      // then refuses it as out of range instead of the column turning into labels.
      if (readInt64(text, &unused, &integer) || integer)
        kind = ColumnKind::kInteger;
      else if (parseIsoDate(std::string(text), DateUnit::kDay, &unused))
        kind = ColumnKind::kDay;
      else if (parseIsoDate(std::string(text), DateUnit::kMonth, &unused))
        kind = ColumnKind::kMonth;
      else
        kind = ColumnKind::kLabels;
    }
    kinds[d] = kind;
  }
  if (!judge(fields, kinds, values, extents_.scratch.data(), fault)) return false;
  // The row is accepted: its kinds hold from now on, and its values count.
  for (size_t d = 0; d < dimensions_.size(); d++) {
    Dimension& dimension = dimensions_[d];
    if (dimension.kind == ColumnKind::kInfer) {
      dimension.kind = kinds[d];
      dimension.inferred = true;
      dimension.inferredLine = fields[static_cast<size_t>(dimension.field)].line;
    }
  }
  take(fields, values, &extents_);
  return true;
}

// True straight after resolve() when every dimension was given its kind.
bool NamedRows::kindsKnown() const {
  return std::all_of(dimensions_.begin(), dimensions_.end(),
                     [](const Dimension& dimension) { return dimension.kind != ColumnKind::kInfer; });
}

// An empty set of extents for one reader. Each thread needs its own, since judge() writes its
// trial cell into `scratch`.
NamedRows::Extents NamedRows::newExtents() const {
  Extents extents;
  extents.dimensions.resize(dimensions_.size());
  extents.scratch.assign(static_cast<size_t>(cellSize_), 0);
  return extents;
}

// Needs kindsKnown(): a kind still to be inferred would pass readCoordinate() unread, and take()
// would then use a value that was never set.
bool NamedRows::observe(const std::vector<CsvField>& fields, std::string* fault, Extents* extents) const {
  int64_t values[MAX_DIMENSIONS];
  ColumnKind kinds[MAX_DIMENSIONS];
  for (size_t d = 0; d < dimensions_.size(); d++) kinds[d] = dimensions_[d].kind;
  if (!judge(fields, kinds, values, extents->scratch.data(), fault)) return false;
  take(fields, values, extents);
  return true;
}

// As observe(), but the row is kept: `cell` receives the measures and `values` the coordinates as
// read, with a label as its id in `extents`. Those ids mean nothing outside these extents until
// absorb() translates them.
bool NamedRows::observeRow(const std::vector<CsvField>& fields, std::string* fault, Extents* extents, int64_t* values,
                           unsigned char* cell) const {
  ColumnKind kinds[MAX_DIMENSIONS];
  for (size_t d = 0; d < dimensions_.size(); d++) kinds[d] = dimensions_[d].kind;
  memset(cell, 0, static_cast<size_t>(cellSize_));
  if (!judge(fields, kinds, values, cell, fault)) return false;
  take(fields, values, extents);
  return true;
}

// Joins one reader's extents into the object's and empties them; newExtents() is needed before
// they are used again. `ids`, if given, receives for each dimension the object's id of each of the
// reader's labels. The order of the calls changes the ids but not the cube, since finish() ranks
// the labels by their text.
void NamedRows::absorb(Extents& extents, std::vector<std::vector<int32_t>>* ids) {
  if (extents_.dimensions.size() != dimensions_.size()) extents_ = newExtents();
  if (ids) ids->assign(dimensions_.size(), {});
  for (size_t d = 0; d < dimensions_.size(); d++) {
    Extents::Extent& into = extents_.dimensions[d];
    Extents::Extent& from = extents.dimensions[d];
    // Dimensions of labels never move these bounds, so the step has no effect for them.
    into.least = std::min(into.least, from.least);
    into.greatest = std::max(into.greatest, from.greatest);
    if (ids) (*ids)[d].reserve(from.labels.size());
    for (const std::string& label : from.labels) {
      auto found = into.seen.find(label);
      if (found == into.seen.end()) {
        into.labels.push_back(label);
        found = into.seen.emplace(into.labels.back(), static_cast<int32_t>(into.labels.size() - 1)).first;
      }
      // Added for known and new labels alike, so that the place in the list is the reader's id.
      if (ids) (*ids)[d].push_back(found->second);
    }
  }
  extents = Extents{};
}

// For rows kept by observeRow(), after finish(). A label goes through two tables: the reader's id
// 1 might be the object's id 0 by ids[d][1], whose rank by rankOfId[0] is 2, the coordinate. An
// integer or a date is counted from the least one: 1995 with least 1990 gives 5. finish() has
// refused wider spans, so the difference fits int32.
void NamedRows::coordinatesOfRow(const int64_t* values, const std::vector<std::vector<int32_t>>& ids,
                                 int32_t* coordinates) const {
  for (size_t d = 0; d < dimensions_.size(); d++) {
    const Dimension& dimension = dimensions_[d];
    if (dimension.kind == ColumnKind::kLabels)
      coordinates[d] = dimension.rankOfId[static_cast<size_t>(ids[d][static_cast<size_t>(values[d])])];
    else
      coordinates[d] =
          static_cast<int32_t>(dimension.kind == ColumnKind::kIndex ? values[d] : values[d] - dimension.least);
  }
}

// Closes the first pass; call it after the last absorb(). It moves the labels out of the extents,
// so no row can be observed after it without a new resolve().
Status NamedRows::finish(Schema* schema, std::vector<int32_t>* sizes) {
  schema->dimensions.clear();
  schema->measures.clear();
  sizes->clear();
  if (extents_.dimensions.size() != dimensions_.size()) extents_ = newExtents();
  for (size_t d = 0; d < dimensions_.size(); d++) {
    Dimension& dimension = dimensions_[d];
    Extents::Extent& extent = extents_.dimensions[d];
    SchemaDimension stored;
    stored.name = dimension.name;
    int64_t size = 0;
    // With no row accepted the least is still above the greatest, or there are no labels, or a
    // kind was never settled.
    if (dimension.kind == ColumnKind::kInfer ||
        (dimension.kind != ColumnKind::kLabels && extent.least > extent.greatest) ||
        (dimension.kind == ColumnKind::kLabels && extent.labels.empty()))
      return Status::failure("no row is accepted");
    dimension.least = extent.least;
    dimension.greatest = extent.greatest;
    if (dimension.kind == ColumnKind::kLabels) {
      // Dropped first, because its keys view the strings that are moved away below.
      std::unordered_map<std::string_view, int32_t>().swap(extent.seen);
      // The ids in the labels' order (they are distinct), and each id's
      // rank.
      std::vector<int32_t> byLabel(extent.labels.size());
      for (size_t i = 0; i < byLabel.size(); i++) byLabel[i] = static_cast<int32_t>(i);
      // Compares bytes, not words of a language: "Zoo" comes before "apple".
      std::sort(byLabel.begin(), byLabel.end(), [&](int32_t a, int32_t b) {
        return extent.labels[static_cast<size_t>(a)] < extent.labels[static_cast<size_t>(b)];
      });
      // With west, east and north seen in that order as ids 0, 1 and 2, byLabel is 1, 2, 0 and
      // rankOfId is 2, 0, 1: west is last in the order, so its coordinate is 2.
      dimension.rankOfId.assign(byLabel.size(), 0);
      dimension.labels.clear();
      dimension.labels.reserve(byLabel.size());
      for (size_t r = 0; r < byLabel.size(); r++) {
        dimension.rankOfId[static_cast<size_t>(byLabel[r])] = static_cast<int32_t>(r);
        dimension.labels.push_back(std::move(extent.labels[static_cast<size_t>(byLabel[r])]));
      }
      std::deque<std::string>().swap(extent.labels);
      size = static_cast<int64_t>(dimension.labels.size());
      dimension.rank.clear();
      dimension.rank.reserve(dimension.labels.size());
      // The keys view the strings in dimension.labels, so this waits until the list is complete;
      // changing the list afterwards would leave them dangling.
      for (size_t i = 0; i < dimension.labels.size(); i++)
        dimension.rank.emplace(std::string_view(dimension.labels[i]), static_cast<int32_t>(i));
      stored.kind = DimensionKind::kLabels;
      // A copy, since the object goes on using its own labels in convert() and describeCell().
      stored.labels = dimension.labels;
    } else if (dimension.kind == ColumnKind::kIndex) {
      size = dimension.greatest + 1;
      stored.kind = DimensionKind::kIndex;
    } else {
      // In 128 bits, because the greatest less the least may not fit int64 when the values lie at
      // both ends of its range. A span that is too wide becomes INT64_MAX, which the size test
      // below refuses.
      const __int128 span = static_cast<__int128>(dimension.greatest) - dimension.least + 1;
      size = span > INT32_MAX ? INT64_MAX : static_cast<int64_t>(span);
      // The schema keeps the value of coordinate 0, from which the others follow.
      stored.first = dimension.least;
      if (dimension.kind == ColumnKind::kInteger) {
        stored.kind = DimensionKind::kIntegerRange;
      } else {
        stored.kind = DimensionKind::kDates;
        stored.unit = unitOf(dimension.kind);
      }
    }
    if (size > INT32_MAX) {
      const std::string from = dimension.kind == ColumnKind::kInteger
                                   ? std::to_string(dimension.least)
                                   : formatIsoDate(dimension.least, unitOf(dimension.kind));
      const std::string to = dimension.kind == ColumnKind::kInteger
                                 ? std::to_string(dimension.greatest)
                                 : formatIsoDate(dimension.greatest, unitOf(dimension.kind));
      return Status::failure(dimension.kind == ColumnKind::kLabels
                                 ? escapeForMessage(dimension.name) + " has more labels than a dimension holds"
                                 : escapeForMessage(dimension.name) + " spans " + from + " to " + to +
                                       ", more than a dimension holds (2147483647)");
    }
    sizes->push_back(static_cast<int32_t>(size));
    schema->dimensions.push_back(std::move(stored));
  }
  for (const Measure& measure : measures_) schema->measures.push_back({measure.name, measure.type, measure.scale});
  finished_ = true;
  return Status{};
}

// For rows whose text is read a second time, after finish(). It reaches the same coordinates as
// coordinatesOfRow(), but from the text, and it only reads the object, so threads may share it.
bool NamedRows::convert(const std::vector<CsvField>& fields, int32_t* coordinates, unsigned char* cell,
                        std::string* fault) const {
  if (!checkFields(fields, fault)) return false;
  for (size_t d = 0; d < dimensions_.size(); d++) {
    const Dimension& dimension = dimensions_[d];
    const CsvField& field = fields[static_cast<size_t>(dimension.field)];
    if (dimension.kind == ColumnKind::kLabels) {
      auto found = dimension.rank.find(field.text);
      // An empty label needs no test of its own: the first pass refuses one, so it is never among
      // the ranks.
      if (found == dimension.rank.end()) {
        *fault = where(field, dimension.field) + escapeForMessage(dimension.name) + " " + quoted(field.text) +
                 " is not among the labels of the first pass";
        return false;
      }
      coordinates[d] = found->second;
      continue;
    }
    int64_t value = 0;
    if (!readCoordinate(dimension, dimension.kind, field, &value, fault)) return false;
    // Without this test, text that differs from what the first pass read would give a coordinate
    // outside the cube.
    if (value < dimension.least || value > dimension.greatest) {
      *fault = where(field, dimension.field) + escapeForMessage(dimension.name) + " " + quoted(field.text) +
               " is outside the extent of the first pass";
      return false;
    }
    coordinates[d] = static_cast<int32_t>(dimension.kind == ColumnKind::kIndex ? value : value - dimension.least);
  }
  memset(cell, 0, static_cast<size_t>(cellSize_));
  for (const Measure& measure : measures_)
    if (!readMeasure(measure, fields[static_cast<size_t>(measure.field)], cell, fault)) return false;
  return true;
}

// The reverse of the coordinates, for messages: with labels east, north, west and integers from
// 1990 on, (2, 5) reads "(west, 1995)". It needs the labels and least values that finish() stores.
std::string NamedRows::describeCell(const int32_t* coordinates) const {
  std::string text = "(";
  for (size_t d = 0; d < dimensions_.size(); d++) {
    const Dimension& dimension = dimensions_[d];
    const int64_t x = coordinates[d];
    std::string name;
    switch (dimension.kind) {
      case ColumnKind::kLabels:
        name = dimension.labels[static_cast<size_t>(x)];
        break;
      case ColumnKind::kIndex:
        name = std::to_string(x);
        break;
      case ColumnKind::kInteger:
        name = std::to_string(dimension.least + x);
        break;
      default:
        name = formatIsoDate(dimension.least + x, unitOf(dimension.kind));
        break;
    }
    text += (d > 0 ? ", " : "") + escapeForMessage(name);
  }
  return text + ")";
}

// Clears the totals before adding the first row, so one Sum can serve one cell after another.
void NamedRows::Sum::start(const unsigned char* cell) {
  std::fill(exact_.begin(), exact_.end(), 0);
  std::fill(real_.begin(), real_.end(), 0.0);
  add(cell);
}

// Each measure has a slot in both totals and uses the one for its type; the other stays 0.
// Integers and decimals are added exactly, while a sum of floats can depend in its last digits on
// the order of the rows.
void NamedRows::Sum::add(const unsigned char* cell) {
  for (size_t m = 0; m < rows_->measures_.size(); m++) {
    const Measure& measure = rows_->measures_[m];
    const unsigned char* at = cell + measure.offset;
    if (isFloat(measure.type))
      real_[m] += getReal(at, measure.type);
    else
      exact_[m] += getInteger(at, measure.width, isSignedType(measure.type));
  }
}

bool NamedRows::Sum::result(unsigned char* cell, std::string* fault) const {
  for (size_t m = 0; m < rows_->measures_.size(); m++) {
    const Measure& measure = rows_->measures_[m];
    unsigned char* at = cell + measure.offset;
    if (isFloat(measure.type)) {
      putReal(at, measure.type, real_[m]);
      continue;
    }
    __int128 low = 0, high = 0;
    integerRange(measure.type, &low, &high);
    // The range is tested on the finished total only, so a partial sum may leave it: for int8, 120
    // + 20 - 30 passes through 140 and is accepted as 110. On a fault the measures before this one
    // have already been written to `cell`.
    if (exact_[m] < low || exact_[m] > high) {
      *fault =
          "the sum of " + escapeForMessage(measure.name) + " reaches " +
          (measure.type == MeasureType::kDecimal ? formatDecimal(exact_[m], measure.scale) : int128Text(exact_[m])) +
          ", which " + measureTypeName(measure.type, measure.scale) + " does not hold";
      return false;
    }
    putInteger(at, measure.width, exact_[m]);
  }
  return true;
}

}  // namespace holap
