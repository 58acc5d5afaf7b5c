/* A cube's schema: the names of its dimensions and their coordinates, the
 * measures packed in its cells, and a few free-form attributes.
 *
 * The schema travels in the cube file, in a trailer after the pages that
 * the header accounts for (header page, data pages, index pages), so that
 * a reader that does not look for it never sees it, and copying the file
 * copies its names. The trailer is tagged, versioned and checksummed: a
 * file whose bytes after its pages do not start with the tag has no schema
 * (a foreign writer may leave anything there), while one that starts with
 * the tag and then breaks any rule is damaged, an error for every reader
 * that answers by name (names that lie would give wrong answers).
 *
 * A cube without a schema reads as dimensions d0, d1, ... of kind kIndex
 * and one measure "value": the cell as the box queries read it.
 *
 * Encoder and decoder sit side by side here, with the rules that a schema
 * must keep to fit a cube's header (fitsShape). */
#ifndef HOLAP_FORMAT_CUBE_SCHEMA_H
#define HOLAP_FORMAT_CUBE_SCHEMA_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "util/holapStatus.h"

namespace holap {

/* How a dimension's coordinates are named. The numbers are stored. */
enum class DimensionKind : uint8_t {
  kIndex = 0,         // 0 to size - 1
  kIntegerRange = 1,  // first, first + 1, ..., first + size - 1
  kLabels = 2,        // strings, sorted (bytewise) and distinct: a coordinate is a label's rank
  kDates = 3,         // days, months or years from a first date, ISO 8601 in and out
};

/* The step of a dimension of kind kDates. The numbers are stored. */
enum class DateUnit : uint8_t {
  kDay = 0,    // "2024-05-17"; `first` counts days from 1970-01-01
  kMonth = 1,  // "2024-05"; `first` counts months from 1970-01
  kYear = 2,   // "2024"; `first` is the year
};

struct SchemaDimension {
  std::string name;  // not empty, distinct among the dimensions
  DimensionKind kind = DimensionKind::kIndex;
  int64_t first = 0;                // kIntegerRange: the first value; kDates: the first date, as DateUnit says
  DateUnit unit = DateUnit::kDay;   // kDates only
  std::vector<std::string> labels;  // kLabels only: exactly the dimension's size of them
};

/* The type of one measure. The numbers are stored. */
enum class MeasureType : uint8_t {
  kInt8 = 0,
  kInt16 = 1,
  kInt32 = 2,
  kInt64 = 3,
  kUInt8 = 4,
  kUInt16 = 5,
  kUInt32 = 6,
  kUInt64 = 7,
  kFloat32 = 8,
  kFloat64 = 9,
  kDecimal = 10,  // a signed 64-bit integer scaled by 10^scale, so that sums stay exact
};

struct SchemaMeasure {
  std::string name;  // not empty, distinct among the measures
  MeasureType type = MeasureType::kInt32;
  int32_t scale = 0;  // kDecimal only: 0 to 18
};

/* Bytes of one value of `type`, least significant byte first in the cell. */
int32_t measureWidth(MeasureType type);
/* "int32", "float64", "decimal(2)", ... as the tool and Python spell them;
 * parseMeasureType reads them back (kFail naming the text otherwise). */
std::string measureTypeName(MeasureType type, int32_t scale);
Status parseMeasureType(const std::string& text, MeasureType* type, int32_t* scale);

struct Schema {
  std::vector<SchemaDimension> dimensions;  // one per dimension of the cube, in order
  /* Packed in this order at offsets 0, w0, w0 + w1, ...; their widths add
   * up to the cube's cell size. */
  std::vector<SchemaMeasure> measures;
  std::vector<std::pair<std::string, std::string>> attributes;  // such as title, source, units; keys distinct
};

/* Where measure `index` lies in a cell: the sum of the widths before it. */
int32_t measureOffset(const Schema& schema, size_t index);

/* The schema that a cube without one reads as: d0, d1, ... of kind kIndex,
 * and one measure "value" of the cell's integer type (uint8 for 1 byte,
 * uint16 for 2, int32 for 4; other cell sizes have no measure type and give
 * a schema with no measures). */
Schema defaultSchema(int32_t numDimensions, int32_t cellSize);

/* Whether `schema` fits a cube of `numDimensions` dimensions of
 * `dimensionSizes` and cells of `cellSize` bytes: one dimension each, label
 * counts equal to sizes, labels sorted and distinct, dates and ranges whose
 * last coordinate is representable, measure widths adding up to cellSize,
 * names distinct and not empty. kFail says which rule broke. */
Status fitsShape(const Schema& schema, int32_t numDimensions, const int32_t* dimensionSizes, int32_t cellSize);

/* The trailer's bytes for `schema` (its tag, version, length, body and
 * checksum), to be written right after the cube's last page. */
std::string encodeSchemaTrailer(const Schema& schema);

/* The schema of a file whose bytes after its pages are `bytes` (`size` of
 * them, possibly 0). *found is false, and the status ok, when they do not
 * start with the trailer's tag: the file has no schema. A trailer that
 * starts with the tag but is cut short, fails its checksum, has a version
 * this reader does not know or breaks a rule of the body is kFail, naming
 * the fault and the byte offset within the trailer. */
Status decodeSchemaTrailer(const unsigned char* bytes, size_t size, Schema* schema, bool* found);
/* The bytes of the trailer's fixed fields (tag, version, length), and the
 * length of the whole trailer that they give: 0 when they do not start with
 * the tag. A reader through a file descriptor reads these first, then at
 * most one byte more than the length, so that what it holds follows what
 * the trailer claims and the file holds, never the rest of a foreign file. */
constexpr size_t kSchemaTrailerHead = 16;
uint64_t schemaTrailerLength(const unsigned char* head);

/* Where the trailer of a cube of `numDataPages` data pages starts: right
 * after its header page, data pages and index pages. */
int64_t schemaTrailerOffset(int32_t numDataPages);

/* decodeSchemaTrailerAt, then fitsShape against the cube's header: the one
 * verdict of every reader on the bytes after a cube's pages. A trailer that
 * does not fit is kFail, "schema trailer at byte OFFSET: it does not fit the
 * cube's header: WHY". */
Status decodeCubeSchema(const unsigned char* bytes, size_t size, int64_t fileOffset, int32_t numDimensions,
                        const int32_t* dimensionSizes, int32_t cellSize, Schema* schema, bool* found);

/* The same, for a trailer that starts at byte `fileOffset` of its file: the
 * faults name the byte offset within the file ("schema trailer at byte N:
 * checksum does not match"). */
Status decodeSchemaTrailerAt(const unsigned char* bytes, size_t size, int64_t fileOffset, Schema* schema, bool* found);

/* Coordinates and their names. coordinateOf maps a name (a label, an
 * integer, an ISO date of the dimension's unit) to its coordinate, kDimRange
 * when it is well formed but outside the dimension, kFail when it is not a
 * name of this kind; nameOf gives a coordinate's name as the tool prints it
 * (an index or integer in decimal, a label as stored, a date in ISO 8601). */
Status coordinateOf(const SchemaDimension& dimension, int32_t size, const std::string& name, int32_t* coordinate);
std::string nameOf(const SchemaDimension& dimension, int32_t coordinate);

/* ISO 8601 dates of one unit and their counts ("2024-05-17" as days from
 * 1970-01-01, "2024-05" as months from 1970-01, "2024" as the year); false
 * for text that is not such a date (a day that does not exist included). */
bool parseIsoDate(const std::string& text, DateUnit unit, int64_t* count);
std::string formatIsoDate(int64_t count, DateUnit unit);

/* "12.34" to 1234 at scale 2; exact: more places than the scale, or a value
 * outside int64 once scaled, is kFail naming the text (never rounded). */
Status parseDecimal(const std::string& text, int32_t scale, int64_t* scaled);
/* 1234 at scale 2 to "12.34"; a sum held in 128 bits prints as exactly. */
std::string formatDecimal(__int128 scaled, int32_t scale);

}  // namespace holap

#endif
