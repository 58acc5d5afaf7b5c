/*
 * Writes, reads and checks the schema trailer that names a cube's dimensions, measures and
 * attributes, and converts between those names and stored numbers: coordinates, dates and scaled
 * decimals. On writing, a schema should pass fitsShape() before encodeSchemaTrailer(), which
 * narrows lengths to 32 bits without checking. On reading, decodeSchemaTrailerAt() checks the
 * frame and the checksum, then decodeBody() walks the fields through a BodyReader that keeps the
 * first fault, and decodeCubeSchema() adds the check against the cube's shape. Coordinate lookups
 * rely on the label order that both paths enforce.
 */
#include "format/cubeSchema.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "format/headerPage.h"
#include "format/holapFormat.h"

namespace holap {

namespace {

/* The trailer's fixed fields (see docs/format.md, "Schema trailer"): the
 * tag, the version and the body's length, then the body, then the CRC-32
 * of everything before it. The tag's first byte is not ASCII and its
 * CR LF and ^Z catch a copy that rewrote line ends, as PNG's does. */
constexpr unsigned char kTrailerTag[8] = {0x89, 'H', 'S', 'C', 'H', '\r', '\n', 0x1A};
// The decoder refuses any other version, so a change to the body's layout needs a new number here
// and a decoder that knows it.
constexpr uint32_t kTrailerVersion = 1;
// The tag takes bytes 0 to 7, the version 8 to 11 and the body's length 12 to 15, so the body
// starts at 16. encodeSchemaTrailer() appends the fields in this order without using the offsets,
// so the two must be kept in step.
constexpr size_t kTagBytes = 8;
constexpr size_t kVersionOffset = 8;
constexpr size_t kLengthOffset = 12;
constexpr size_t kBodyOffset = 16;
constexpr size_t kChecksumBytes = 4;
/* The least bytes each element of the body takes, so that a count is
 * checked against the bytes there before anything is allocated for it. */
constexpr size_t kStringLeast = 4;                                // its length
// 18 bytes in all. bodyLength() adds these sums as the exact fixed cost of an element, so a field
// added to the format must be added here as well.
constexpr size_t kDimensionLeast = kStringLeast + 1 + 8 + 1 + 4;  // name, kind, first, unit, label count
constexpr size_t kMeasureLeast = kStringLeast + 1 + 1;            // name, type, scale
constexpr size_t kAttributeLeast = 2 * kStringLeast;              // key, value
// 10^18 is the greatest power of ten that an int64 holds, so at scale 18 the value 1 can still be
// stored.
constexpr int32_t kMaxDecimalScale = 18;
/* Dates are of years 0000 to 9999, the four digits of ISO 8601's basic form. */
constexpr int64_t kFirstYear = 0;
constexpr int64_t kLastYear = 9999;

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Days from 1970-01-01 of a date of the proleptic Gregorian calendar,
  // counted by eras of 400 years (146097 days) from 0000-03-01.
  y -= m <= 2;
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. For 1970-01-01 that gives year 1969, era 4 and year 369 of the era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since March 1. The fraction 153 / 5 reproduces the month lengths from March on: April
  // starts at day 31, May at 61, and January 1 is day 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. In the example 4 * 146097 + 135080
  // - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil(), with the same eras and the same years starting in March.
void civilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  // Division truncates towards zero, so negative numbers are shifted first to round down: day -1
  // belongs to era -1, not to era 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, so the last day of a leap year is not counted
  // into the next year and the result stays within 0 to 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March, 0 to 11. Day 306 gives 1532 / 153 = 10, which is January of the
  // next civil year.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// 2000 and year 0 are leap years, 1900 is not.
bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; parseIsoDate() tests the month before it calls
// this.
int64_t daysInMonth(int64_t y, int64_t m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

/* The least and greatest count of a date of `unit` that ISO 8601 text of
 * four-digit years can name. */
int64_t firstDateCount(DateUnit unit) {
  // Days and months count from 1970, while a year's count is the year itself. The least counts are
  // -719528 days, -23640 months and 0 years.
  switch (unit) {
    case DateUnit::kDay:
      return daysFromCivil(kFirstYear, 1, 1);
    case DateUnit::kMonth:
      return (kFirstYear - 1970) * 12;
    case DateUnit::kYear:
      return kFirstYear;
  }
  return 0;
}
// The greatest counts are 2932896 days, 96359 months and 9999 years.
int64_t lastDateCount(DateUnit unit) {
  switch (unit) {
    case DateUnit::kDay:
      return daysFromCivil(kLastYear, 12, 31);
    case DateUnit::kMonth:
      return (kLastYear - 1970) * 12 + 11;
    case DateUnit::kYear:
      return kLastYear;
  }
  return 0;
}

// This test and the two below compare with the last enumerator, so they hold only while the values
// run from 0 without gaps and that one stays last. Raw bytes are cast to the enums on their word.
bool knownKind(uint8_t kind) { return kind <= static_cast<uint8_t>(DimensionKind::kDates); }
bool knownUnit(uint8_t unit) { return unit <= static_cast<uint8_t>(DateUnit::kYear); }
bool knownType(uint8_t type) { return type <= static_cast<uint8_t>(MeasureType::kDecimal); }

const char* kindName(DimensionKind kind) {
  switch (kind) {
    case DimensionKind::kIndex:
      return "index";
    case DimensionKind::kIntegerRange:
      return "integer range";
    case DimensionKind::kLabels:
      return "labels";
    case DimensionKind::kDates:
      return "dates";
  }
  return "unknown";
}

/* A non-negative decimal number of digits alone, as int64; false for
 * anything else or a value past INT64_MAX. */
bool parseDigits(std::string_view text, int64_t* value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never passes INT64_MAX. After 922337203685477580 the digit 7
    // is accepted and gives INT64_MAX, while 8 is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = static_cast<int64_t>(v);
  return true;
}

/* An integer in decimal, an optional '-' then digits, as the tool prints it. */
bool parseInteger(const std::string& text, __int128* value) {
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  // 19 digits are enough for the magnitude of INT64_MIN. The result may still lie outside int64,
  // up to 10^19 - 1, so the caller has to check the range; leading zeros count towards the 19.
  if (digits.empty() || digits.size() > 19) return false;
  unsigned __int128 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *value = negative ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  return true;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string dimensionText(size_t d, const std::string& name) {
  return "dimension " + std::to_string(d) + " (" + quoted(name) + ")";
}

/* The rules of a schema's names that hold whatever the cube: names not
 * empty and distinct within their list. The fault's text, empty when none. */
template <typename Name>
std::string nameListFault(size_t count, const char* what, const char* noun, const Name& nameOf) {
  // The set holds views into the names, so `nameOf` must return a reference to a string that lives
  // on in the schema. That is why the lambdas passed in spell out their return type; returning a
  // copy would leave the views dangling.
  std::unordered_set<std::string_view> seen;
  seen.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const std::string& name = nameOf(i);
    const std::string which = std::string(what) + " " + std::to_string(i);
    if (name.empty()) return which + " has an empty " + noun;
    if (!seen.insert(name).second) return which + " repeats the " + noun + " " + quoted(name);
  }
  return std::string();
}

/* Labels sorted bytewise and distinct: the first label out of order, or -1. */
int64_t labelOutOfOrder(const std::vector<std::string>& labels) {
  for (size_t i = 1; i < labels.size(); i++) {
    // The strict comparison catches repeats as well as labels in the wrong order. std::string
    // compares bytes as unsigned, the same order that the binary search in coordinateOf() uses.
    if (!(labels[i - 1] < labels[i])) return static_cast<int64_t>(i);
  }
  return -1;
}

// `i` must be at least 1, because the label before it is compared too.
std::string labelOrderFault(size_t d, const SchemaDimension& dimension, int64_t i) {
  const bool repeated = dimension.labels[i - 1] == dimension.labels[i];
  return dimensionText(d, dimension.name) + ": label " + std::to_string(i) +
         (repeated ? " repeats the label before it" : " sorts before the label before it") +
         "; labels must be sorted bytewise and distinct";
}

/* The trailer's body length for `schema`, in 64 bits so that a schema too
 * large for the 32-bit length field is seen as such. */
uint64_t bodyLength(const Schema& schema) {
  // Must agree byte for byte with what encodeSchemaTrailer() appends. One dimension "x" without
  // labels, one measure "v" and no attributes take 4 + 19 + 4 + 7 + 4 = 38 bytes.
  uint64_t length = 4;
  for (const SchemaDimension& dimension : schema.dimensions) {
    length += kDimensionLeast + dimension.name.size();
    // Labels are counted whatever the kind, though the encoder writes them only for kLabels. The
    // two agree for a schema that passed fitsShape(), which refuses labels on the other kinds.
    for (const std::string& label : dimension.labels) length += kStringLeast + label.size();
  }
  length += 4;
  for (const SchemaMeasure& measure : schema.measures) length += kMeasureLeast + measure.name.size();
  length += 4;
  for (const auto& attribute : schema.attributes) {
    length += kAttributeLeast + attribute.first.size() + attribute.second.size();
  }
  return length;
}

void putByte(std::string* out, uint8_t value) { out->push_back(static_cast<char>(value)); }
void put32(std::string* out, uint32_t value) {
  unsigned char bytes[4];
  encodeFixed32(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), 4);
}
// The low half goes first, as BodyReader::i64() expects.
void put64(std::string* out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value));
  put32(out, static_cast<uint32_t>(value >> 32));
}
void putString(std::string* out, const std::string& text) {
  put32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

uint32_t checksum(const unsigned char* bytes, size_t size) {
  // zlib's crc32 takes a uInt length: large inputs go in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    // Passing the running value back in makes the pieces give the same sum as a single call over
    // all the bytes.
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    size -= piece;
  }
  return static_cast<uint32_t>(crc);
}

/* The body's reader: every read checked against the bytes there, every
 * fault named with the file offset of the field that holds it. */
class BodyReader {
 public:
  // `begin` and `end` are indexes into `bytes`, while `base` is the file offset of bytes[0] and
  // serves only the messages.
  BodyReader(const unsigned char* bytes, size_t begin, size_t end, int64_t base)
      : bytes_(bytes), at_(begin), end_(end), base_(base) {}

  size_t at() const { return at_; }
  // Can't wrap below zero, as at_ moves only after a read has been checked against this.
  size_t left() const { return end_ - at_; }
  bool failed() const { return !status_.ok(); }
  const Status& status() const { return status_; }

  void fail(size_t at, const std::string& what) {
    // Only the first fault is kept. Later ones would merely follow from it and hide the field that
    // caused them.
    if (failed()) return;
    status_ =
        Status::failure("schema trailer at byte " + std::to_string(base_ + static_cast<int64_t>(at)) + ": " + what);
  }

  // After a fault all reads return 0 or an empty string and stay where they are. A caller can
  // therefore read several fields in a row and ask failed() once, before it uses any of them.
  bool need(size_t bytes, const char* what) {
    if (failed()) return false;
    if (bytes <= left()) return true;
    fail(at_, std::string(what) + " runs past the end of the body");
    return false;
  }
  uint8_t byte(const char* what) {
    if (!need(1, what)) return 0;
    return bytes_[at_++];
  }
  uint32_t u32(const char* what) {
    if (!need(4, what)) return 0;
    const uint32_t value = decodeFixed32(bytes_ + at_);
    at_ += 4;
    return value;
  }
  int64_t i64(const char* what) {
    if (!need(8, what)) return 0;
    const uint64_t value = decodeFixed32(bytes_ + at_) | static_cast<uint64_t>(decodeFixed32(bytes_ + at_ + 4)) << 32;
    at_ += 8;
    return static_cast<int64_t>(value);
  }
  std::string text(const char* what) {
    // Remembers where the length field starts, because at_ has passed it by the time the length
    // proves too large.
    const size_t start = at_;
    const uint32_t length = u32(what);
    if (failed()) return std::string();
    if (length > left()) {
      fail(start, std::string(what) + " of " + std::to_string(length) + " bytes runs past the end of the body");
      return std::string();
    }
    std::string value(reinterpret_cast<const char*>(bytes_ + at_), length);
    at_ += length;
    return value;
  }
  /* A count of elements of at least `least` bytes each, refused when the
   * bytes left cannot hold them, before anything is allocated. */
  uint32_t count(const char* what, size_t least) {
    const size_t start = at_;
    const uint32_t value = u32(what);
    if (failed()) return 0;
    // The product is taken in 64 bits and can't wrap: a label count of 4294967295 at 4 bytes each
    // needs 17179869180 bytes and is refused.
    if (static_cast<uint64_t>(value) * least > left()) {
      fail(start, std::string(what) + " " + std::to_string(value) + " needs at least " +
                      std::to_string(static_cast<uint64_t>(value) * least) + " bytes; " + std::to_string(left()) +
                      " are left in the body");
      return 0;
    }
    return value;
  }

 private:
  const unsigned char* bytes_;
  size_t at_;
  size_t end_;
  int64_t base_;
  Status status_;
};

// Same wording as BodyReader::fail(), for faults in the frame around the body, where no reader
// exists yet.
Status trailerFault(int64_t base, size_t at, const std::string& what) {
  return Status::failure("schema trailer at byte " + std::to_string(base + static_cast<int64_t>(at)) + ": " + what);
}

// Reads the fields in the order in which encodeSchemaTrailer() writes them. On a fault it returns
// at once and leaves the schema partly filled; decodeSchemaTrailerAt() then clears it.
void decodeBody(BodyReader* in, Schema* schema) {
  const uint32_t numDimensions = in->count("the dimension count", kDimensionLeast);
  if (in->failed()) return;
  if (numDimensions < 1 || numDimensions > MAX_DIMENSIONS) {
    // The reader has already passed the count, so the 4 bytes are taken back to name the offset of
    // the field itself.
    in->fail(in->at() - 4, "a dimension count of " + std::to_string(numDimensions) + "; a cube has 1 to " +
                               std::to_string(MAX_DIMENSIONS));
    return;
  }
  schema->dimensions.resize(numDimensions);
  std::unordered_set<std::string> dimensionNames;
  for (uint32_t d = 0; d < numDimensions && !in->failed(); d++) {
    SchemaDimension& dimension = schema->dimensions[d];
    // The offsets are noted before each read, because the checks come only after all of the
    // dimension's fixed fields are read, and a fault must point at its own field.
    const size_t nameAt = in->at();
    dimension.name = in->text("a dimension's name");
    const size_t kindAt = in->at();
    const uint8_t kind = in->byte("a dimension's kind");
    const size_t firstAt = in->at();
    dimension.first = in->i64("a dimension's first coordinate");
    const size_t unitAt = in->at();
    const uint8_t unit = in->byte("a dimension's date unit");
    const size_t countAt = in->at();
    const uint32_t numLabels = in->count("a label count of", kStringLeast);
    if (in->failed()) return;
    if (dimension.name.empty()) return in->fail(nameAt, "dimension " + std::to_string(d) + " has an empty name");
    if (!dimensionNames.insert(dimension.name).second) {
      return in->fail(nameAt, "dimension " + std::to_string(d) + " repeats the name " + quoted(dimension.name));
    }
    const std::string which = dimensionText(d, dimension.name);
    if (!knownKind(kind)) return in->fail(kindAt, which + ": unknown kind " + std::to_string(kind));
    dimension.kind = static_cast<DimensionKind>(kind);
    // Fields a kind does not use are stored as 0, so that a file says one
    // thing only.
    const bool usesFirst = dimension.kind == DimensionKind::kIntegerRange || dimension.kind == DimensionKind::kDates;
    if (!usesFirst && dimension.first != 0) {
      return in->fail(firstAt, which + ": a first coordinate of " + std::to_string(dimension.first) +
                                   " on a dimension of " + kindName(dimension.kind) + ", which has none");
    }
    if (dimension.kind == DimensionKind::kDates) {
      // The byte is cast to the enum only once it is known to name a unit; the kind above is
      // treated the same way.
      if (!knownUnit(unit)) return in->fail(unitAt, which + ": unknown date unit " + std::to_string(unit));
      dimension.unit = static_cast<DateUnit>(unit);
    } else if (unit != 0) {
      return in->fail(unitAt, which + ": a date unit on a dimension of " + std::string(kindName(dimension.kind)));
    }
    if (dimension.kind != DimensionKind::kLabels && numLabels != 0) {
      return in->fail(countAt, which + ": labels on a dimension of " + std::string(kindName(dimension.kind)));
    }
    // count() has made sure that the body has at least 4 bytes left for each of these labels, so a
    // damaged count can't cause a huge allocation.
    dimension.labels.resize(numLabels);
    for (uint32_t i = 0; i < numLabels; i++) {
      const size_t labelAt = in->at();
      dimension.labels[i] = in->text("a label");
      if (in->failed()) return;
      // Checked while reading, so that the fault gives the offset of the very label that breaks
      // the order.
      if (i > 0 && !(dimension.labels[i - 1] < dimension.labels[i])) {
        return in->fail(labelAt, labelOrderFault(d, dimension, i));
      }
    }
  }

  const uint32_t numMeasures = in->count("the measure count", kMeasureLeast);
  if (in->failed()) return;
  schema->measures.resize(numMeasures);
  std::unordered_set<std::string> measureNames;
  for (uint32_t m = 0; m < numMeasures; m++) {
    SchemaMeasure& measure = schema->measures[m];
    const size_t nameAt = in->at();
    measure.name = in->text("a measure's name");
    const size_t typeAt = in->at();
    const uint8_t type = in->byte("a measure's type");
    const size_t scaleAt = in->at();
    const uint8_t scale = in->byte("a measure's scale");
    if (in->failed()) return;
    if (measure.name.empty()) return in->fail(nameAt, "measure " + std::to_string(m) + " has an empty name");
    if (!measureNames.insert(measure.name).second) {
      return in->fail(nameAt, "measure " + std::to_string(m) + " repeats the name " + quoted(measure.name));
    }
    const std::string which = "measure " + std::to_string(m) + " (" + quoted(measure.name) + ")";
    if (!knownType(type)) return in->fail(typeAt, which + ": unknown type " + std::to_string(type));
    measure.type = static_cast<MeasureType>(type);
    // The condition depends on the type: a decimal may have a scale up to 18, any other type must
    // store 0.
    if (measure.type == MeasureType::kDecimal ? scale > kMaxDecimalScale : scale != 0) {
      return in->fail(scaleAt, which + ": a scale of " + std::to_string(scale) +
                                   (measure.type == MeasureType::kDecimal ? "; a decimal has 0 to 18"
                                                                          : " on a type that has none"));
    }
    measure.scale = scale;
  }

  const uint32_t numAttributes = in->count("the attribute count", kAttributeLeast);
  if (in->failed()) return;
  schema->attributes.resize(numAttributes);
  std::unordered_set<std::string> keys;
  for (uint32_t a = 0; a < numAttributes; a++) {
    const size_t keyAt = in->at();
    schema->attributes[a].first = in->text("an attribute's key");
    schema->attributes[a].second = in->text("an attribute's value");
    if (in->failed()) return;
    // Only the key must be present and distinct; an attribute's value may be empty.
    if (schema->attributes[a].first.empty()) {
      return in->fail(keyAt, "attribute " + std::to_string(a) + " has an empty key");
    }
    if (!keys.insert(schema->attributes[a].first).second) {
      return in->fail(keyAt,
                      "attribute " + std::to_string(a) + " repeats the key " + quoted(schema->attributes[a].first));
    }
  }
  // The length field and the fields themselves must agree exactly, so leftover bytes are a fault
  // rather than padding.
  if (in->left() != 0) in->fail(in->at(), std::to_string(in->left()) + " bytes of the body follow its attributes");
}

}  // namespace

// Gives 0 for a value outside the enum, so fitsShape() refuses unknown types before it adds up
// widths.
int32_t measureWidth(MeasureType type) {
  switch (type) {
    case MeasureType::kInt8:
    case MeasureType::kUInt8:
      return 1;
    case MeasureType::kInt16:
    case MeasureType::kUInt16:
      return 2;
    case MeasureType::kInt32:
    case MeasureType::kUInt32:
    case MeasureType::kFloat32:
      return 4;
    case MeasureType::kInt64:
    case MeasureType::kUInt64:
    case MeasureType::kFloat64:
    case MeasureType::kDecimal:
      return 8;
  }
  return 0;
}

std::string measureTypeName(MeasureType type, int32_t scale) {
  switch (type) {
    case MeasureType::kInt8:
      return "int8";
    case MeasureType::kInt16:
      return "int16";
    case MeasureType::kInt32:
      return "int32";
    case MeasureType::kInt64:
      return "int64";
    case MeasureType::kUInt8:
      return "uint8";
    case MeasureType::kUInt16:
      return "uint16";
    case MeasureType::kUInt32:
      return "uint32";
    case MeasureType::kUInt64:
      return "uint64";
    case MeasureType::kFloat32:
      return "float32";
    case MeasureType::kFloat64:
      return "float64";
    case MeasureType::kDecimal:
      return "decimal(" + std::to_string(scale) + ")";
  }
  return "unknown";
}

Status parseMeasureType(const std::string& text, MeasureType* type, int32_t* scale) {
  // Tries the names of all types numbered below kDecimal, which must therefore stay the last one.
  // Comparing with measureTypeName() keeps parsing and printing in step.
  for (uint8_t t = 0; t < static_cast<uint8_t>(MeasureType::kDecimal); t++) {
    if (text == measureTypeName(static_cast<MeasureType>(t), 0)) {
      *type = static_cast<MeasureType>(t);
      *scale = 0;
      return Status{};
    }
  }
  const std::string open = "decimal(";
  // Requires at least one character between the brackets: "decimal()" has 9 characters and fails
  // the length test, "decimal(2)" has 10 and passes.
  if (text.size() > open.size() + 1 && text.compare(0, open.size(), open) == 0 && text.back() == ')') {
    const std::string_view digits(text.data() + open.size(), text.size() - open.size() - 1);
    int64_t value = 0;
    // One way to write each scale: "decimal(2)", not "decimal(02)".
    if (parseDigits(digits, &value) && value <= kMaxDecimalScale && (digits.size() == 1 || digits[0] != '0')) {
      *type = MeasureType::kDecimal;
      *scale = static_cast<int32_t>(value);
      return Status{};
    }
  }
  return Status::failure(quoted(text) +
                         " is not a measure type: int8, int16, int32, int64, uint8, uint16, uint32, uint64, "
                         "float32, float64 or decimal(S) with S from 0 to 18");
}

// Measures lie in the cell one after another without padding. After an int8 and an int32 the third
// measure starts at 5, and an index past the end gives the width of them all.
int32_t measureOffset(const Schema& schema, size_t index) {
  int32_t offset = 0;
  for (size_t m = 0; m < index && m < schema.measures.size(); m++) offset += measureWidth(schema.measures[m].type);
  return offset;
}

Schema defaultSchema(int32_t numDimensions, int32_t cellSize) {
  Schema schema;
  for (int32_t d = 0; d < numDimensions; d++) {
    SchemaDimension dimension;
    dimension.name = "d" + std::to_string(d);
    schema.dimensions.push_back(std::move(dimension));
  }
  SchemaMeasure value;
  value.name = "value";
  switch (cellSize) {
    case 1:
      value.type = MeasureType::kUInt8;
      break;
    case 2:
      value.type = MeasureType::kUInt16;
      break;
    case 4:
      value.type = MeasureType::kInt32;
      break;
    case 8:
      value.type = MeasureType::kInt64;
      break;
    // No integer type has this width, so the schema is returned with its dimensions named and no
    // measure.
    default:
      return schema;
  }
  schema.measures.push_back(std::move(value));
  return schema;
}

Status fitsShape(const Schema& schema, int32_t numDimensions, const int32_t* dimensionSizes, int32_t cellSize) {
  // Has to come first, since dimensionSizes is indexed below by the schema's own dimension
  // numbers. A negative count is compared as 0.
  if (schema.dimensions.size() != static_cast<size_t>(numDimensions < 0 ? 0 : numDimensions)) {
    return Status::failure("the schema names " + std::to_string(schema.dimensions.size()) +
                           " dimensions; the cube has " + std::to_string(numDimensions));
  }
  std::string fault = nameListFault(schema.dimensions.size(), "dimension", "name",
                                    [&](size_t d) -> const std::string& { return schema.dimensions[d].name; });
  if (!fault.empty()) return Status::failure(fault);
  for (size_t d = 0; d < schema.dimensions.size(); d++) {
    const SchemaDimension& dimension = schema.dimensions[d];
    const int64_t size = dimensionSizes[d];
    const std::string which = dimensionText(d, dimension.name);
    // decodeBody() makes this check too, but a schema built in memory can also arrive here with
    // any number in its enum fields.
    if (!knownKind(static_cast<uint8_t>(dimension.kind))) {
      return Status::failure(which + ": unknown kind " + std::to_string(static_cast<int>(dimension.kind)));
    }
    if (dimension.kind == DimensionKind::kLabels) {
      // A label names one coordinate by its position, so there must be exactly as many as the
      // dimension's size.
      if (static_cast<int64_t>(dimension.labels.size()) != size) {
        return Status::failure(which + ": " + std::to_string(dimension.labels.size()) + " labels for a size of " +
                               std::to_string(size));
      }
      const int64_t i = labelOutOfOrder(dimension.labels);
      if (i >= 0) return Status::failure(labelOrderFault(d, dimension, i));
    } else if (!dimension.labels.empty()) {
      return Status::failure(which + ": labels on a dimension of " + std::string(kindName(dimension.kind)));
    }
    if (dimension.kind == DimensionKind::kIntegerRange) {
      // The last value is first + size - 1. The size is moved to the other side so that the test
      // itself can't overflow: with a size of 10, `first` may be at most INT64_MAX - 9.
      if (size > 0 && dimension.first > INT64_MAX - (size - 1)) {
        return Status::failure(which + ": the range from " + std::to_string(dimension.first) + " of " +
                               std::to_string(size) + " values passes the greatest 64-bit integer");
      }
    }
    if (dimension.kind == DimensionKind::kDates) {
      if (!knownUnit(static_cast<uint8_t>(dimension.unit))) {
        return Status::failure(which + ": unknown date unit " + std::to_string(static_cast<int>(dimension.unit)));
      }
      const int64_t least = firstDateCount(dimension.unit);
      const int64_t greatest = lastDateCount(dimension.unit);
      // `first` is known to lie within the limits before it is subtracted, so the difference can't
      // overflow. Years from 9990 with a size of 10 end at 9999 and pass; a size of 11 is refused.
      if (dimension.first < least || dimension.first > greatest || size - 1 > greatest - dimension.first) {
        return Status::failure(which + ": dates from " + std::to_string(dimension.first) + " of " +
                               std::to_string(size) + " steps pass the years 0000 to 9999");
      }
    }
  }
  fault = nameListFault(schema.measures.size(), "measure", "name",
                        [&](size_t m) -> const std::string& { return schema.measures[m].name; });
  if (!fault.empty()) return Status::failure(fault);
  int64_t width = 0;
  for (size_t m = 0; m < schema.measures.size(); m++) {
    const SchemaMeasure& measure = schema.measures[m];
    const std::string which = "measure " + std::to_string(m) + " (" + quoted(measure.name) + ")";
    if (!knownType(static_cast<uint8_t>(measure.type))) {
      return Status::failure(which + ": unknown type " + std::to_string(static_cast<int>(measure.type)));
    }
    if (measure.type == MeasureType::kDecimal && (measure.scale < 0 || measure.scale > kMaxDecimalScale)) {
      return Status::failure(which + ": a scale of " + std::to_string(measure.scale) + "; a decimal has 0 to 18");
    }
    width += measureWidth(measure.type);
  }
  // The widths must fill the cell exactly, so there is no room for unnamed bytes. This also
  // refuses a schema without measures for any cell size but 0.
  if (width != cellSize) {
    return Status::failure("the measures take " + std::to_string(width) + " bytes of a cell of " +
                           std::to_string(cellSize));
  }
  fault = nameListFault(schema.attributes.size(), "attribute", "key",
                        [&](size_t a) -> const std::string& { return schema.attributes[a].first; });
  if (!fault.empty()) return Status::failure(fault);
  // Leaves room for the 16 bytes before the body and the 4 after it, so that the whole trailer's
  // length stays within 32 bits, not just the body's.
  if (bodyLength(schema) > UINT32_MAX - kBodyOffset - kChecksumBytes) {
    return Status::failure("the schema's names take more than 4 GiB");
  }
  return Status{};
}

std::string encodeSchemaTrailer(const Schema& schema) {
  std::string out;
  const uint64_t length = bodyLength(schema);
  out.reserve(kBodyOffset + length + kChecksumBytes);
  out.append(reinterpret_cast<const char*>(kTrailerTag), kTagBytes);
  put32(&out, kTrailerVersion);
  // The length is written before the body exists, so it rests entirely on bodyLength() being
  // right; the decoder looks for the checksum where this number says.
  put32(&out, static_cast<uint32_t>(length));
  put32(&out, static_cast<uint32_t>(schema.dimensions.size()));
  for (const SchemaDimension& dimension : schema.dimensions) {
    putString(&out, dimension.name);
    putByte(&out, static_cast<uint8_t>(dimension.kind));
    // Fields a kind does not use are stored as 0 (the decoder holds to it).
    const bool usesFirst = dimension.kind == DimensionKind::kIntegerRange || dimension.kind == DimensionKind::kDates;
    // A value left over in a field that the kind doesn't use is dropped here, because decodeBody()
    // would refuse the trailer for it.
    put64(&out, usesFirst ? static_cast<uint64_t>(dimension.first) : 0);
    putByte(&out, dimension.kind == DimensionKind::kDates ? static_cast<uint8_t>(dimension.unit) : 0);
    const bool labels = dimension.kind == DimensionKind::kLabels;
    put32(&out, labels ? static_cast<uint32_t>(dimension.labels.size()) : 0);
    if (labels) {
      for (const std::string& label : dimension.labels) putString(&out, label);
    }
  }
  put32(&out, static_cast<uint32_t>(schema.measures.size()));
  for (const SchemaMeasure& measure : schema.measures) {
    putString(&out, measure.name);
    putByte(&out, static_cast<uint8_t>(measure.type));
    putByte(&out, measure.type == MeasureType::kDecimal ? static_cast<uint8_t>(measure.scale) : 0);
  }
  put32(&out, static_cast<uint32_t>(schema.attributes.size()));
  for (const auto& attribute : schema.attributes) {
    putString(&out, attribute.first);
    putString(&out, attribute.second);
  }
  // Covers the tag, the version, the length and the body. The sum is computed before put32()
  // appends anything, so it doesn't include itself.
  put32(&out, checksum(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
  return out;
}

Status decodeSchemaTrailerAt(const unsigned char* bytes, size_t size, int64_t fileOffset, Schema* schema, bool* found) {
  *found = false;
  *schema = Schema{};
  // Without the tag there is no trailer, which is not an error: the status is good, `*found` is
  // false and the schema is empty. Once the tag matches, `*found` stays true even when a later
  // check fails, so a caller can tell a damaged trailer from none.
  if (size < kTagBytes || memcmp(bytes, kTrailerTag, kTagBytes) != 0) return Status{};
  *found = true;
  // The version and the length lie in the first 16 bytes, so neither may be read before this
  // check.
  if (size < kBodyOffset) {
    return trailerFault(
        fileOffset, kTagBytes,
        "cut short: " + std::to_string(size) + " bytes, of at least " + std::to_string(kBodyOffset + kChecksumBytes));
  }
  const uint32_t version = decodeFixed32(bytes + kVersionOffset);
  if (version != kTrailerVersion) {
    return trailerFault(fileOffset, kVersionOffset,
                        "version " + std::to_string(version) + " is not known; this reader knows version 1");
  }
  const uint64_t length = decodeFixed32(bytes + kLengthOffset);
  // Computed in 64 bits, where the greatest 32-bit length plus 20 doesn't wrap. The comparison
  // with `size` below must come before the checksum, which reads up to that length.
  const uint64_t whole = kBodyOffset + length + kChecksumBytes;
  if (whole > size) {
    return trailerFault(fileOffset, kLengthOffset,
                        "cut short: a body of " + std::to_string(length) + " bytes needs " + std::to_string(whole) +
                            " bytes of trailer; the file has " + std::to_string(size) + " after its pages");
  }
  const size_t checksumAt = kBodyOffset + length;
  // Compared before the body is decoded, so that accidental damage is reported as such and not as
  // some odd field value.
  if (checksum(bytes, checksumAt) != decodeFixed32(bytes + checksumAt)) {
    return trailerFault(fileOffset, checksumAt, "checksum does not match");
  }
  // `size` must count all the bytes up to the end of the file, since anything after the checksum
  // is refused.
  if (whole < size) {
    return trailerFault(fileOffset, whole, "the file goes on after the trailer's checksum, which must end it");
  }
  // The reader ends where the checksum begins, so no field can run into it.
  BodyReader in(bytes, kBodyOffset, checksumAt, fileOffset);
  decodeBody(&in, schema);
  if (in.failed()) {
    *schema = Schema{};
    return in.status();
  }
  return Status{};
}

Status decodeSchemaTrailer(const unsigned char* bytes, size_t size, Schema* schema, bool* found) {
  // With an offset of 0, the byte positions in messages count from the start of the trailer.
  return decodeSchemaTrailerAt(bytes, size, 0, schema, found);
}

// `head` must hold at least the first 16 bytes, as no size is passed to check. The result is 0
// when the tag is absent, else the whole trailer: a body of 38 bytes gives 58. The version and the
// checksum are not looked at.
uint64_t schemaTrailerLength(const unsigned char* head) {
  if (memcmp(head, kTrailerTag, kTagBytes) != 0) return 0;
  return kBodyOffset + static_cast<uint64_t>(decodeFixed32(head + kLengthOffset)) + kChecksumBytes;
}

int64_t schemaTrailerOffset(int32_t numDataPages) {
  // The trailer starts right after the last index page. The page size is widened so that the
  // product is taken in 64 bits.
  return (firstIndexPage(numDataPages) + indexPageCount(numDataPages)) * int64_t{HOLAP_PAGE_SIZE};
}

Status decodeCubeSchema(const unsigned char* bytes, size_t size, int64_t fileOffset, int32_t numDimensions,
                        const int32_t* dimensionSizes, int32_t cellSize, Schema* schema, bool* found) {
  Status decoded = decodeSchemaTrailerAt(bytes, size, fileOffset, schema, found);
  // A missing trailer ends here with a good status and an empty schema, as there is nothing to
  // compare with the shape.
  if (!decoded.ok() || !*found) return decoded;
  Status fits = fitsShape(*schema, numDimensions, dimensionSizes, cellSize);
  if (fits.ok()) return fits;
  *schema = Schema{};
  return Status::failure("schema trailer at byte " + std::to_string(fileOffset) +
                         ": it does not fit the cube's header: " + fits.message);
}

bool parseIsoDate(const std::string& text, DateUnit unit, int64_t* count) {
  // Indexed by the unit's number: 10 characters for a day, 7 for a month and 4 for a year. Testing
  // the length first keeps the positions read below inside the text.
  static const size_t kLengths[3] = {10, 7, 4};
  const size_t unitIndex = static_cast<size_t>(unit);
  if (unitIndex > 2 || text.size() != kLengths[unitIndex]) return false;
  // Fields that the unit doesn't name keep the value 1, so a month or a year passes the day check
  // below as the first of its month.
  int64_t fields[3] = {0, 1, 1};
  for (size_t f = 0; f < 3 - unitIndex; f++) {
    // The year starts at 0, the month at 5 and the day at 8, with a '-' just before the latter
    // two.
    const size_t start = f == 0 ? 0 : 5 + 3 * (f - 1);
    const size_t width = f == 0 ? 4 : 2;
    if (f > 0 && text[start - 1] != '-') return false;
    if (!parseDigits(std::string_view(text).substr(start, width), &fields[f])) return false;
  }
  const int64_t y = fields[0], m = fields[1], d = fields[2];
  // The month is tested before daysInMonth() uses it as an index. 2023-02-29 is refused here,
  // 2024-02-29 passes.
  if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return false;
  switch (unit) {
    case DateUnit::kDay:
      *count = daysFromCivil(y, m, d);
      break;
    case DateUnit::kMonth:
      *count = (y - 1970) * 12 + (m - 1);
      break;
    case DateUnit::kYear:
      *count = y;
      break;
  }
  return true;
}

std::string formatIsoDate(int64_t count, DateUnit unit) {
  // Far past any year that four digits hold, no date is named (and the
  // calendar's arithmetic would overflow): the count itself is printed.
  constexpr int64_t kFarthest = int64_t{1} << 40;
  if (count < -kFarthest || count > kFarthest) return std::to_string(count);
  int64_t y = 0, m = 1, d = 1;
  switch (unit) {
    case DateUnit::kDay:
      civilFromDays(count, &y, &m, &d);
      break;
    case DateUnit::kMonth: {
      // Months from 1970-01, floored, so that counts before 1970 name
      // their year right.
      const int64_t months = count + 1970 * 12;
      // Rounds down for negative totals as well. A count of -1 gives 23639 months, so the year is
      // 1969 and the month 23639 - 23628 + 1 = 12.
      y = months >= 0 ? months / 12 : (months - 11) / 12;
      m = months - y * 12 + 1;
      break;
    }
    case DateUnit::kYear:
      y = count;
      break;
  }
  // Ample, since the limit above keeps a year to at most 13 digits, plus a sign and 6 characters
  // for month and day.
  char text[64];
  // A year outside 0000 to 9999 names no date of the four-digit form; it is
  // printed whole still, with its sign, so that nothing is hidden.
  const char* yearFormat = y < 0 ? "-%04lld" : "%04lld";
  int n = snprintf(text, sizeof text, yearFormat, static_cast<long long>(y < 0 ? -y : y));
  if (unit != DateUnit::kYear) n += snprintf(text + n, sizeof text - n, "-%02lld", static_cast<long long>(m));
  if (unit == DateUnit::kDay) snprintf(text + n, sizeof text - n, "-%02lld", static_cast<long long>(d));
  return text;
}

// The inverse of nameOf(). `*coordinate` is written only on success.
Status coordinateOf(const SchemaDimension& dimension, int32_t size, const std::string& name, int32_t* coordinate) {
  __int128 value = 0;  // the coordinate, before it is checked against the size
  switch (dimension.kind) {
    case DimensionKind::kIndex:
    case DimensionKind::kIntegerRange: {
      __int128 number = 0;
      // parseInteger() accepts up to 19 digits, some of them past int64, so the range is checked
      // here.
      if (!parseInteger(name, &number) || number < INT64_MIN || number > INT64_MAX) {
        return Status::failure(quoted(name) + " is not an integer coordinate of " + quoted(dimension.name));
      }
      // In a range that starts at 2000, "2005" becomes 5. The subtraction is done in 128 bits
      // because two int64 values far apart would overflow 64.
      value = number - (dimension.kind == DimensionKind::kIntegerRange ? dimension.first : 0);
      break;
    }
    case DimensionKind::kLabels: {
      // Only labels that stand for a coordinate are searched, should the list and the size differ
      // in length.
      const int64_t known = std::min<int64_t>(size < 0 ? 0 : size, static_cast<int64_t>(dimension.labels.size()));
      const auto end = dimension.labels.begin() + known;
      // A binary search, correct only because the labels are sorted bytewise. lower_bound() gives
      // the first label not less than the name, so equality still has to be tested.
      const auto it = std::lower_bound(dimension.labels.begin(), end, name);
      if (it == end || *it != name) {
        return Status::failure(ERR_DIM_RANGE, quoted(name) + " is not a label of " + quoted(dimension.name));
      }
      value = it - dimension.labels.begin();
      break;
    }
    case DimensionKind::kDates: {
      int64_t count = 0;
      if (!parseIsoDate(name, dimension.unit, &count)) {
        static const char* kForms[3] = {"YYYY-MM-DD", "YYYY-MM", "YYYY"};
        const size_t unitIndex = static_cast<size_t>(dimension.unit);
        return Status::failure(quoted(name) + " is not a date of " + quoted(dimension.name) + " (" +
                               (unitIndex < 3 ? kForms[unitIndex] : "?") + ")");
      }
      value = static_cast<__int128>(count) - dimension.first;
      break;
    }
    default:
      return Status::failure(quoted(dimension.name) + " has an unknown kind");
  }
  // Compared while still 128 bits wide; after this check the value is below `size` and fits the
  // int32 result.
  if (value < 0 || value >= size) {
    return Status::failure(ERR_DIM_RANGE, quoted(name) + " is outside " + quoted(dimension.name) + " (" +
                                              nameOf(dimension, 0) + " to " + nameOf(dimension, size - 1) + ")");
  }
  *coordinate = static_cast<int32_t>(value);
  return Status{};
}

std::string nameOf(const SchemaDimension& dimension, int32_t coordinate) {
  switch (dimension.kind) {
    case DimensionKind::kIndex:
      return std::to_string(coordinate);
    case DimensionKind::kIntegerRange:
      // The sum is taken in 128 bits; for a schema that fits its cube and a coordinate inside it,
      // the result is back within int64.
      return std::to_string(static_cast<long long>(static_cast<__int128>(dimension.first) + coordinate));
    case DimensionKind::kLabels:
      if (coordinate >= 0 && static_cast<size_t>(coordinate) < dimension.labels.size())
        return dimension.labels[coordinate];
      // A coordinate without a label gives an empty string, which can't be mistaken for a label in
      // a schema whose labels are all non-empty.
      return std::string();
    case DimensionKind::kDates: {
      // A schema that fits its cube names only dates of four-digit years;
      // any other is printed without overflowing on the way.
      const __int128 count = static_cast<__int128>(dimension.first) + coordinate;
      // Clamps instead of wrapping. A clamped count lies far beyond the limit in formatIsoDate(),
      // so it is printed as a plain number.
      return formatIsoDate(count > INT64_MAX   ? INT64_MAX
                           : count < INT64_MIN ? INT64_MIN
                                               : static_cast<int64_t>(count),
                           dimension.unit);
    }
  }
  return std::to_string(coordinate);
}

// Works on whole numbers throughout, so nothing is rounded. "-1.5" at scale 2 collects the
// magnitude 15 with one place, is padded to 150 and stored as -150.
Status parseDecimal(const std::string& text, int32_t scale, int64_t* scaled) {
  const auto refuse = [&](const std::string& why) {
    return Status::failure(quoted(text) + " is not a decimal(" + std::to_string(scale) + "): " + why);
  };
  if (scale < 0 || scale > kMaxDecimalScale) return refuse("a scale of 0 to 18 is needed");
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  unsigned __int128 magnitude = 0;
  int digits = 0;
  int places = 0;
  bool point = false;
  // INT64_MIN's magnitude, the most a value may reach once scaled.
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + 1;
  for (; i < text.size(); i++) {
    const char c = text[i];
    // A second point fails this test and is refused just below as a character that is not a digit.
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return refuse("it holds " + quoted(std::string(1, c)));
    // Places are counted as written, trailing zeros included, so "1.50" is refused at scale 1.
    if (point && ++places > scale) {
      return refuse("more than " + std::to_string(scale) + " decimal places");
    }
    digits++;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the magnitude never exceeds ten times the limit plus 9, well
    // within 128 bits however long the text is.
    if (magnitude > limit) return refuse("outside the 64-bit range once scaled");
  }
  // Refuses an empty text, a sign alone and a point alone, but ".5" and "5." both pass.
  if (digits == 0) return refuse("no digits");
  for (int p = places; p < scale; p++) {
    magnitude *= 10;
    if (magnitude > limit) return refuse("outside the 64-bit range once scaled");
  }
  // The limit is one more than INT64_MAX, so only a negative number may reach it.
  if (!negative && magnitude == limit) return refuse("outside the 64-bit range once scaled");
  *scaled = negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude)) : static_cast<int64_t>(magnitude);
  return Status{};
}

std::string formatDecimal(__int128 scaled, int32_t scale) {
  const bool negative = scaled < 0;
  // Negated as an unsigned number, because the least __int128 has no positive counterpart in the
  // signed type.
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(scaled)
                                         : static_cast<unsigned __int128>(scaled);
  std::string digits;
  // Runs at least once so that zero still yields a digit. Digits come out lowest first and are
  // reversed below.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude > 0);
  if (scale < 0) scale = 0;
  while (digits.size() <= static_cast<size_t>(scale)) digits.push_back('0');  // at least one digit before the point
  std::reverse(digits.begin(), digits.end());
  // With -5 at scale 2 the digits are padded to "005" and the point goes in two from the end,
  // which gives "-0.05".
  if (scale > 0) digits.insert(digits.end() - scale, '.');
  return negative ? "-" + digits : digits;
}

}  // namespace holap
