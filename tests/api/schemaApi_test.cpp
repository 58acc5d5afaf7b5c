// holap/schema.h: a cube's names through the C interface, the default ones
// of a cube without a schema and the stored ones of a cube written with
// one; names into the caller's buffer as snprintf writes; every argument
// checked; a damaged schema failing every call by name and nothing else.
#include "holap/schema.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "api/smallCubeTest.h"
#include "holap/holap.h"
#include "support/testSupport.h"

namespace {

using api_testing::Report;

// A name given by one of the calls that write into a buffer, read whole:
// the length asked first with no buffer, then the text.
std::string nameBy(const std::function<int64_t(char*, int64_t)>& call) {
  // The null buffer with size 0 is the length query: nothing is written and the length comes back
  // without the terminating NUL.
  const int64_t length = call(nullptr, 0);
  // A failed call becomes text such as "<status -1>", so the caller's comparison fails and shows
  // the code. Without this return, a negative length would be cast to size_t below and ask for a
  // huge string.
  if (length < 0) return "<status " + std::to_string(length) + ">";
  // One byte more than the text, for the NUL. The '#' filling makes a NUL that was never written
  // show up in the check below.
  std::string text(static_cast<size_t>(length) + 1, '#');
  // The buffer is exactly large enough, so the whole text must fit, and the second call must
  // return the length the first one gave.
  EXPECT_EQ(call(&text[0], length + 1), length);
  EXPECT_EQ(text[static_cast<size_t>(length)], '\0');
  // Cuts off only the final NUL. A NUL inside the name stays, so "No\0rth" comes back with all its
  // 6 bytes.
  text.resize(static_cast<size_t>(length));
  return text;
}

// Adds a valid schema to the inherited fixture, whose `cube` is already open and was written
// without one. A test that needs a named cube writes and opens its own file and must close it
// itself, since TearDown closes only `cube`. Tests that need a faulty schema change copies and
// leave these members as they are.
class SchemaApiTest : public api_testing::SmallCubeTest {
 protected:
  // The small cube's cells written again, with a schema: region (labels,
  // one holding a NUL byte), month (months from 2024-01); three measures
  // in the 4-byte cell, and two attributes.
  int writeNamed(const std::string& file, const HolapSchema* schema) {
    // Coordinates in pairs, one pair for each value: (0,0) holds 7, (5,4) holds -3 and (3,1) holds
    // 11. Later tests read the last two back to show that the schema left the cells alone.
    const int32_t coordinates[] = {0, 0, 5, 4, 3, 1};
    const int32_t values[] = {7, -3, 11};
    // The dimension count, 2, is passed here because the schema holds only a pointer to its
    // dimensions. The sizes, 6 and 5, come from the base fixture and must agree with the six
    // labels.
    return holapWriteCubeWithSchema(file.c_str(), 2, sizes, chunks, 4, coordinates, values, 3, schema);
  }

  // Sorted bytewise: the NUL sorts before every other byte.
  const char* labels[6] = {"East", "No\0rth", "North", "South", "West", "\xc3\xa9"};
  // Byte counts, not characters: the last label is one character in two UTF-8 bytes. They are
  // needed because a length found by looking for the NUL would cut "No\0rth" down to 2 bytes.
  const int64_t labelLengths[6] = {4, 6, 5, 5, 4, 2};
  // The first month is counted from 1970-01: (2024 - 1970) * 12 = 648. With a size of 5 the
  // dimension runs from 2024-01 to 2024-05.
  HolapDimensionSchema dimensions[2] = {
      {"region", HOLAP_DIMENSION_LABELS, 0, 0, labels, labelLengths},
      {"month", HOLAP_DIMENSION_DATES, HOLAP_DATE_MONTH, 648, nullptr, nullptr},
  };
  // The widths 2, 1 and 1 fill the 4-byte cell exactly and put the measures at offsets 0, 2 and 3,
  // which the read-back test expects.
  HolapMeasureSchema measures[3] = {
      {"units", HOLAP_MEASURE_INT16, 0}, {"flag", HOLAP_MEASURE_UINT8, 0}, {"code", HOLAP_MEASURE_INT8, 0}};
  // The empty value checks that an attribute may be present with a text of length 0.
  HolapAttribute attributes[2] = {{"title", "Sales"}, {"source", ""}};
  // Holds pointers into the member arrays above, so a copy of it still shares them. The counts 3
  // and 2 must match the measures and attributes arrays.
  HolapSchema schema{dimensions, measures, 3, attributes, 2};
};

// Uses the inherited cube, written by holapWriteCube, so each name and type expected here is one
// the library supplies by itself.
TEST_F(SchemaApiTest, ACubeWithoutASchemaReadsAsTheDefaultOne) {
  // Starts at a value that is neither answer, so a call that succeeds without writing its result
  // fails the check for 0.
  int stored = -1;
  ASSERT_EQ(holapCubeSchemaStored(cube, &stored), HOLAP_STATUS_OK);
  EXPECT_EQ(stored, 0);
  for (int32_t d = 0; d < 2; d++) {
    HolapDimensionInfo info{};
    ASSERT_EQ(holapCubeDimensionInfo(cube, d, &info), HOLAP_STATUS_OK);
    EXPECT_EQ(info.kind, HOLAP_DIMENSION_INDEX);
    EXPECT_EQ(info.size, sizes[d]);
    EXPECT_EQ(info.labelCount, 0);
    EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeDimensionName(cube, d, b, n); }),
              "d" + std::to_string(d));
  }
  // The whole 4-byte cell reads as a single 32-bit integer measure.
  ASSERT_EQ(holapCubeMeasureCount(cube), 1);
  HolapMeasureInfo measure{};
  ASSERT_EQ(holapCubeMeasureInfo(cube, 0, &measure), HOLAP_STATUS_OK);
  EXPECT_EQ(measure.type, HOLAP_MEASURE_INT32);
  EXPECT_EQ(measure.offset, 0);
  EXPECT_EQ(measure.width, 4);
  EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeMeasureName(cube, 0, b, n); }), "value");
  EXPECT_EQ(holapCubeAttributeCount(cube), 0);
  int32_t coordinate = -1;
  // Without labels or dates a coordinate's name is its decimal number, checked in both directions:
  // "4" gives 4 here and 5 gives "5" below.
  EXPECT_EQ(holapCubeCoordinateOf(cube, 1, "4", 1, &coordinate), HOLAP_STATUS_OK);
  EXPECT_EQ(coordinate, 4);
  EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeCoordinateName(cube, 0, 5, b, n); }), "5");
  // Successful calls must make no report. The message after << is evaluated only when the check
  // fails, so reports[0] is not touched while the list is empty.
  EXPECT_TRUE(reports.empty()) << reports[0].message;
}

// Writes the fixture's schema, opens the file afresh and compares each part with what was given,
// so the values have gone through the file.
TEST_F(SchemaApiTest, AStoredSchemaReadsBackWhole) {
  const std::string file = dir.file("named.holap");
  ASSERT_EQ(writeNamed(file, &schema), HOLAP_STATUS_OK) << holapLastError();
  HolapCube* named = nullptr;
  ASSERT_EQ(holapCubeOpen(file.c_str(), &named), HOLAP_STATUS_OK);
  int stored = -1;
  ASSERT_EQ(holapCubeSchemaStored(named, &stored), HOLAP_STATUS_OK);
  EXPECT_EQ(stored, 1);

  HolapDimensionInfo region{}, month{};
  ASSERT_EQ(holapCubeDimensionInfo(named, 0, &region), HOLAP_STATUS_OK);
  EXPECT_EQ(region.kind, HOLAP_DIMENSION_LABELS);
  EXPECT_EQ(region.labelCount, 6);
  ASSERT_EQ(holapCubeDimensionInfo(named, 1, &month), HOLAP_STATUS_OK);
  EXPECT_EQ(month.kind, HOLAP_DIMENSION_DATES);
  EXPECT_EQ(month.unit, HOLAP_DATE_MONTH);
  EXPECT_EQ(month.first, 648);
  EXPECT_EQ(month.size, 5);
  // Only a dimension of labels counts labels; the months are worked out from the unit and the
  // first one.
  EXPECT_EQ(month.labelCount, 0);
  EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeDimensionName(named, 1, b, n); }), "month");
  // Takes each label round trip: by label index, by coordinate and back from text to coordinate.
  // All three agree because label i names coordinate i.
  for (int32_t i = 0; i < 6; i++) {
    const std::string label(labels[i], static_cast<size_t>(labelLengths[i]));
    EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeDimensionLabel(named, 0, i, b, n); }), label);
    EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeCoordinateName(named, 0, i, b, n); }), label);
    int32_t coordinate = -1;
    // The length goes with the text, so the label with a NUL inside is looked up whole.
    EXPECT_EQ(holapCubeCoordinateOf(named, 0, label.data(), static_cast<int64_t>(label.size()), &coordinate),
              HOLAP_STATUS_OK);
    EXPECT_EQ(coordinate, i);
  }
  // Coordinate 4 is month 648 + 4 = 652, which is 54 years and 4 months after 1970-01, hence
  // 2024-05.
  EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeCoordinateName(named, 1, 4, b, n); }), "2024-05");

  // The schema gives no offsets or widths that could be copied back; each offset is the sum of the
  // widths before it: 0, then 2, then 2 + 1 = 3.
  const struct {
    const char* name;
    int32_t type, offset, width;
  } expected[] = {
      {"units", HOLAP_MEASURE_INT16, 0, 2}, {"flag", HOLAP_MEASURE_UINT8, 2, 1}, {"code", HOLAP_MEASURE_INT8, 3, 1}};
  ASSERT_EQ(holapCubeMeasureCount(named), 3);
  for (int32_t m = 0; m < 3; m++) {
    HolapMeasureInfo info{};
    ASSERT_EQ(holapCubeMeasureInfo(named, m, &info), HOLAP_STATUS_OK);
    EXPECT_EQ(info.type, expected[m].type);
    EXPECT_EQ(info.offset, expected[m].offset);
    EXPECT_EQ(info.width, expected[m].width);
    EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeMeasureName(named, m, b, n); }), expected[m].name);
  }
  ASSERT_EQ(holapCubeAttributeCount(named), 2);
  EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeAttributeKey(named, 1, b, n); }), "source");
  EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeAttributeValue(named, 0, b, n); }), "Sales");
  // An empty value is a success of length 0. A failure would come back from nameBy as "<status
  // ...>" and not match.
  EXPECT_EQ(nameBy([&](char* b, int64_t n) { return holapCubeAttributeValue(named, 1, b, n); }), "");
  // The cells are those written.
  const int32_t at[] = {3, 1};
  int32_t cell = 0;
  EXPECT_EQ(holapCubeGetCell(named, at, &cell), HOLAP_STATUS_OK);
  EXPECT_EQ(cell, 11);
  EXPECT_EQ(holapCubeClose(named), HOLAP_STATUS_OK);
  EXPECT_TRUE(reports.empty()) << reports[0].message;
}

// Uses the default measure name "value", 5 bytes long, against buffers too small, just large
// enough and larger than needed.
TEST_F(SchemaApiTest, NamesGoIntoTheBufferAsSnprintfWrites) {
  struct Case {
    // The size the call is told, which may be less than the 8 bytes really there, so that writing
    // past it can be seen.
    int64_t size;
    // The full length of the name whatever the size, so a caller can tell that the text was cut
    // when the result is not below the size.
    int64_t returned;
    std::string buffer;  // its 8 bytes after the call
  };
  // Size 0 writes nothing; size 3 gives two letters and the NUL; size 5 still loses the last
  // letter; size 6 is the first to hold all of "value". The strings holding a NUL are built with
  // an explicit length of 8, or they would end at it.
  const Case cases[] = {
      {0, 5, std::string("########")},     {1, 5, std::string("\0#######", 8)}, {3, 5, std::string("va\0#####", 8)},
      {5, 5, std::string("valu\0###", 8)}, {6, 5, std::string("value\0##", 8)}, {8, 5, std::string("value\0##", 8)},
  };
  for (const Case& c : cases) {
    char buffer[8];
    // Each case starts from a fresh filling, so the bytes past the NUL prove that the call left
    // them alone.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(holapCubeMeasureName(cube, 0, buffer, c.size), c.returned) << c.size;
    EXPECT_EQ(std::string(buffer, 8), c.buffer) << c.size;
  }
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  // The cube has only measure 0, so this index is one past the end.
  EXPECT_EQ(holapCubeMeasureName(cube, 1, buffer, 8), HOLAP_ERR_DIM_RANGE);
  EXPECT_EQ(std::string(buffer, 8), "########");  // untouched on failure
}

// Looks names up on the cube with a schema and tells apart two failures: a name that is well
// formed but not on the dimension, and a text that is no month.
TEST_F(SchemaApiTest, NamesAndCoordinatesMapBothWaysOrSayWhyNot) {
  const std::string file = dir.file("named.holap");
  ASSERT_EQ(writeNamed(file, &schema), HOLAP_STATUS_OK);
  HolapCube* named = nullptr;
  ASSERT_EQ(holapCubeOpen(file.c_str(), &named), HOLAP_STATUS_OK);
  struct Case {
    int32_t dimension;
    std::string name;
    int status;
    int32_t coordinate;
  };
  // "2024-06" is a real month, but would be coordinate 5 of a dimension that ends at 4, so it is
  // out of range. "2024-13" and "May" cannot be read as months and give HOLAP_ERR_FAIL.
  const Case cases[] = {
      {0, "South", HOLAP_STATUS_OK, 3},       {0, "Nowhere", HOLAP_ERR_DIM_RANGE, 0},
      {0, "No", HOLAP_ERR_DIM_RANGE, 0},  // a label's bytes before its NUL are no label
      {1, "2024-01", HOLAP_STATUS_OK, 0},     {1, "2024-05", HOLAP_STATUS_OK, 4},
      {1, "2024-06", HOLAP_ERR_DIM_RANGE, 0}, {1, "2024-13", HOLAP_ERR_FAIL, 0},
      {1, "May", HOLAP_ERR_FAIL, 0},          {2, "x", HOLAP_ERR_DIM_RANGE, 0},  // no such dimension
  };
  for (const Case& c : cases) {
    // No coordinate is negative, so finding -7 afterwards shows that a failed lookup left the
    // caller's variable unchanged.
    int32_t coordinate = -7;
    EXPECT_EQ(
        holapCubeCoordinateOf(named, c.dimension, c.name.data(), static_cast<int64_t>(c.name.size()), &coordinate),
        c.status)
        << c.name;
    EXPECT_EQ(coordinate, c.status == HOLAP_STATUS_OK ? c.coordinate : -7) << c.name;
  }
  char buffer[16];
  // The first coordinate past the five months. A coordinate of -1 is out of range in the same way,
  // whereas a dimension, label, measure or attribute index below 0 gives HOLAP_ERR_FAIL.
  EXPECT_EQ(holapCubeCoordinateName(named, 1, 5, buffer, sizeof buffer), HOLAP_ERR_DIM_RANGE);
  EXPECT_EQ(holapCubeCoordinateName(named, 1, -1, buffer, sizeof buffer), HOLAP_ERR_DIM_RANGE);
  EXPECT_EQ(holapCubeDimensionLabel(named, 1, 0, buffer, sizeof buffer), HOLAP_ERR_DIM_RANGE);  // months have no labels
  // Labels 0 to 5 exist, so 6 is the first that does not.
  EXPECT_EQ(holapCubeDimensionLabel(named, 0, 6, buffer, sizeof buffer), HOLAP_ERR_DIM_RANGE);
  EXPECT_EQ(holapCubeClose(named), HOLAP_STATUS_OK);
}

// Makes one bad call at a time and checks its status, its single report and the last error. The
// schemas below each carry one fault, and each expected message names the very field or element at
// fault.
TEST_F(SchemaApiTest, EveryArgumentIsChecked) {
  char buffer[8];
  int stored = 0;
  int32_t coordinate = 0;
  HolapDimensionInfo dimensionInfo{};
  HolapMeasureInfo measureInfo{};
  // The path for the writes that must be refused; the end of the test checks that no file appeared
  // there.
  const std::string written = dir.file("w.holap");
  const char* out = written.c_str();
  const int32_t at[] = {3, 1};
  const int32_t value = 1;
  HolapSchema noDimensions{nullptr, measures, 1, nullptr, 0};
  HolapSchema negativeMeasures{dimensions, measures, -1, nullptr, 0};
  HolapSchema nullMeasures{dimensions, nullptr, 1, nullptr, 0};
  // A null array is refused here because the count is 1. The schemas below pass null with a count
  // of 0, and their expected messages name other faults.
  HolapSchema nullAttributes{dimensions, measures, 3, nullptr, 1};
  // The arrays are copied before a field is spoiled, so the fixture's own schema stays valid for
  // the other cases.
  HolapDimensionSchema unnamed[2] = {dimensions[0], dimensions[1]};
  unnamed[1].name = nullptr;
  HolapSchema unnamedDimension{unnamed, measures, 3, nullptr, 0};
  HolapDimensionSchema unlabelled[2] = {dimensions[0], dimensions[1]};
  unlabelled[0].labels = nullptr;
  HolapSchema noLabels{unlabelled, measures, 3, nullptr, 0};
  HolapDimensionSchema oddKind[2] = {dimensions[0], dimensions[1]};
  oddKind[1].kind = 300;
  HolapSchema badKind{oddKind, measures, 3, nullptr, 0};
  // Only the third length is negative, so the message must name labelLengths[2].
  const int64_t negativeLength[6] = {4, 6, -5, 5, 4, 2};
  HolapDimensionSchema badLengths[2] = {dimensions[0], dimensions[1]};
  badLengths[0].labelLengths = negativeLength;
  HolapSchema negativeLabel{badLengths, measures, 3, nullptr, 0};

  struct Case {
    const char* function;
    // Returns int64_t so that calls returning a status, a count or a length all fit one table. The
    // lambdas capture by reference and run later, in the loop, while the locals they use still
    // exist.
    std::function<int64_t()> call;
    int status;
    std::string text;  // what the report says after "FUNCTION: "
  } cases[] = {
      {"holapCubeSchemaStored", [&] { return holapCubeSchemaStored(nullptr, &stored); }, HOLAP_ERR_FAIL,
       "cube is null"},
      {"holapCubeSchemaStored", [&] { return holapCubeSchemaStored(cube, nullptr); }, HOLAP_ERR_FAIL, "stored is null"},
      {"holapCubeDimensionInfo", [&] { return holapCubeDimensionInfo(cube, 0, nullptr); }, HOLAP_ERR_FAIL,
       "info is null"},
      {"holapCubeDimensionInfo", [&] { return holapCubeDimensionInfo(cube, -1, &dimensionInfo); }, HOLAP_ERR_FAIL,
       "dimension is -1; it must be 0 or more"},
      {"holapCubeDimensionInfo", [&] { return holapCubeDimensionInfo(cube, 2, &dimensionInfo); }, HOLAP_ERR_DIM_RANGE,
       "dimension 2 is not there: the cube has 2 dimensions"},
      {"holapCubeDimensionName", [&] { return holapCubeDimensionName(nullptr, 0, buffer, 8); }, HOLAP_ERR_FAIL,
       "cube is null"},
      {"holapCubeDimensionName", [&] { return holapCubeDimensionName(cube, 0, nullptr, 8); }, HOLAP_ERR_FAIL,
       "buffer is null"},
      {"holapCubeDimensionName", [&] { return holapCubeDimensionName(cube, 0, buffer, -1); }, HOLAP_ERR_FAIL,
       "size is -1; it must be 0 or more"},
      {"holapCubeDimensionLabel", [&] { return holapCubeDimensionLabel(cube, 0, -2, buffer, 8); }, HOLAP_ERR_FAIL,
       "label is -2; it must be 0 or more"},
      {"holapCubeDimensionLabel", [&] { return holapCubeDimensionLabel(cube, 0, 0, buffer, 8); }, HOLAP_ERR_DIM_RANGE,
       "label 0 is not there: the cube has 0 labels along that dimension"},
      {"holapCubeMeasureCount", [&] { return holapCubeMeasureCount(nullptr); }, HOLAP_ERR_FAIL, "cube is null"},
      {"holapCubeMeasureInfo", [&] { return holapCubeMeasureInfo(cube, 0, nullptr); }, HOLAP_ERR_FAIL, "info is null"},
      {"holapCubeMeasureInfo", [&] { return holapCubeMeasureInfo(cube, -1, &measureInfo); }, HOLAP_ERR_FAIL,
       "measure is -1; it must be 0 or more"},
      {"holapCubeMeasureInfo", [&] { return holapCubeMeasureInfo(cube, 1, &measureInfo); }, HOLAP_ERR_DIM_RANGE,
       "measure 1 is not there: the cube has 1 measures"},
      {"holapCubeMeasureName", [&] { return holapCubeMeasureName(cube, 0, buffer, -8); }, HOLAP_ERR_FAIL,
       "size is -8; it must be 0 or more"},
      {"holapCubeAttributeCount", [&] { return holapCubeAttributeCount(nullptr); }, HOLAP_ERR_FAIL, "cube is null"},
      {"holapCubeAttributeKey", [&] { return holapCubeAttributeKey(cube, 0, buffer, 8); }, HOLAP_ERR_DIM_RANGE,
       "attribute 0 is not there: the cube has 0 attributes"},
      {"holapCubeAttributeValue", [&] { return holapCubeAttributeValue(cube, -1, buffer, 8); }, HOLAP_ERR_FAIL,
       "attribute is -1; it must be 0 or more"},
      {"holapCubeCoordinateOf", [&] { return holapCubeCoordinateOf(cube, 0, nullptr, 1, &coordinate); }, HOLAP_ERR_FAIL,
       "name is null"},
      {"holapCubeCoordinateOf", [&] { return holapCubeCoordinateOf(cube, 0, "1", -1, &coordinate); }, HOLAP_ERR_FAIL,
       "nameLength is -1; it must be 0 or more"},
      {"holapCubeCoordinateOf", [&] { return holapCubeCoordinateOf(cube, 0, "1", 1, nullptr); }, HOLAP_ERR_FAIL,
       "coordinate is null"},
      {"holapCubeCoordinateOf", [&] { return holapCubeCoordinateOf(cube, 0, "9", 1, &coordinate); },
       HOLAP_ERR_DIM_RANGE, "'9' is outside 'd0' (0 to 5)"},
      {"holapCubeCoordinateName", [&] { return holapCubeCoordinateName(cube, 1, 5, buffer, 8); }, HOLAP_ERR_DIM_RANGE,
       "coordinate 5 of dimension 1 is outside 0 to 4"},
      {"holapWriteCubeWithSchema",
       [&] { return holapWriteCubeWithSchema(nullptr, 2, sizes, chunks, 4, at, &value, 1, &schema); }, HOLAP_ERR_FAIL,
       "path is null"},
      {"holapWriteCubeWithSchema",
       [&] { return holapWriteCubeWithSchema(out, 2, sizes, chunks, 4, at, &value, -1, &schema); }, HOLAP_ERR_FAIL,
       "count is -1; it must be 0 or more"},
      {"holapWriteCubeWithSchema",
       [&] { return holapWriteCubeWithSchema(out, 2, sizes, chunks, 4, at, &value, 1, nullptr); }, HOLAP_ERR_FAIL,
       "schema is null"},
      {"holapWriteCubeWithSchema", [&] { return writeNamed(written, &noDimensions); }, HOLAP_ERR_FAIL,
       "schema->dimensions is null"},
      {"holapWriteCubeWithSchema", [&] { return writeNamed(written, &negativeMeasures); }, HOLAP_ERR_FAIL,
       "schema->measureCount is -1; it must be 0 or more"},
      {"holapWriteCubeWithSchema", [&] { return writeNamed(written, &nullMeasures); }, HOLAP_ERR_FAIL,
       "schema->measures is null"},
      {"holapWriteCubeWithSchema", [&] { return writeNamed(written, &nullAttributes); }, HOLAP_ERR_FAIL,
       "schema->attributes is null"},
      {"holapWriteCubeWithSchema", [&] { return writeNamed(written, &unnamedDimension); }, HOLAP_ERR_FAIL,
       "schema->dimensions[1].name is null"},
      {"holapWriteCubeWithSchema", [&] { return writeNamed(written, &noLabels); }, HOLAP_ERR_FAIL,
       "schema->dimensions[0].labels is null"},
      {"holapWriteCubeWithSchema", [&] { return writeNamed(written, &badKind); }, HOLAP_ERR_FAIL,
       "schema->dimensions[1].kind is 300; it must be 0 to 3"},
      {"holapWriteCubeWithSchema", [&] { return writeNamed(written, &negativeLabel); }, HOLAP_ERR_FAIL,
       "schema->dimensions[0].labelLengths[2] is -5; it must be 0 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + ": " + c.text);
    // Leaves only the reports of this one call to be counted.
    reports.clear();
    EXPECT_EQ(c.call(), c.status);
    // Joins all the messages, so that a wrong number of reports shows what they said.
    std::string all;
    for (const Report& report : reports) all += report.message + "\n";
    // Must stop the test on failure, because the next check reads reports[0].
    ASSERT_EQ(reports.size(), 1u) << all;
    EXPECT_EQ(reports[0].message, std::string(c.function) + ": " + c.text);
    // The last error is the same text as the report without the function's name in front.
    EXPECT_EQ(holapLastError(), c.text);
  }
  EXPECT_FALSE(testing_support::fileExists(written));
}

// The arguments here are well formed one by one; what is wrong is how the schema's parts fit the
// cell, the label order or the calendar.
TEST_F(SchemaApiTest, ASchemaThatDoesNotFitIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* what;
    // Changes a fresh copy of the valid schema, so each case has just its own fault.
    std::function<void(HolapSchema*)> breakIt;
    const char* words;
  };
  // A 64-bit measure takes 8 bytes, twice the cell's 4.
  HolapMeasureSchema wide[1] = {{"units", HOLAP_MEASURE_INT64, 0}};
  // "East" at index 1 sorts before "North" at index 0, and this is the only pair out of order.
  const char* unsorted[6] = {"North", "East", "South", "West", "X", "Y"};
  HolapDimensionSchema unsortedDimensions[2] = {dimensions[0], dimensions[1]};
  unsortedDimensions[0].labels = unsorted;
  // The fixture's lengths belong to other labels: its second length, 6, would read past the end of
  // "East". With null lengths these plain strings are taken up to their NUL.
  unsortedDimensions[0].labelLengths = nullptr;
  HolapDimensionSchema late[2] = {dimensions[0], dimensions[1]};
  // 9999-11 and 9999-12 still fit, but coordinate 2 would already be 10000-01.
  late[1].first = (9999 - 1970) * 12 + 10;  // 9999-11: five months pass the last year
  const Case cases[] = {
      {"measures wider than the cell", [&](HolapSchema* s) { s->measures = wide, s->measureCount = 1; },
       "the measures take 8 bytes of a cell of 4"},
      {"labels out of order", [&](HolapSchema* s) { s->dimensions = unsortedDimensions; }, "label 1 sorts before"},
      {"months past 9999", [&](HolapSchema* s) { s->dimensions = late; }, "pass the years 0000 to 9999"},
  };
  const std::string file = dir.file("refused.holap");
  for (const Case& c : cases) {
    // Copies the pointers and counts only, which is enough because breakIt replaces pointers and
    // does not write through them.
    HolapSchema broken = schema;
    c.breakIt(&broken);
    EXPECT_EQ(writeNamed(file, &broken), HOLAP_ERR_FAIL) << c.what;
    // Looks for the telling words only, so the rest of the message may change without breaking the
    // test.
    EXPECT_NE(std::string(holapLastError()).find(c.words), std::string::npos) << holapLastError();
    EXPECT_FALSE(testing_support::fileExists(file)) << c.what;
  }
}

// Damages the schema of a good file and checks that the harm stays there: opening, reading cells
// and closing still succeed.
TEST_F(SchemaApiTest, ADamagedSchemaFailsEveryCallByName) {
  const std::string file = dir.file("named.holap");
  ASSERT_EQ(writeNamed(file, &schema), HOLAP_STATUS_OK);
  std::string bytes = testing_support::readFile(file);
  // Flips a single bit and keeps the file's length, so the stored checksum is what gives the
  // damage away.
  bytes[bytes.size() - 30] ^= 1;  // inside the attributes
  testing_support::writeFile(file, bytes);
  HolapCube* damaged = nullptr;
  // Opening succeeds although the schema is damaged; the error comes only from the calls that need
  // the schema.
  ASSERT_EQ(holapCubeOpen(file.c_str(), &damaged), HOLAP_STATUS_OK);
  reports.clear();
  char buffer[8];
  int stored = 0;
  int32_t coordinate = 0;
  HolapDimensionInfo dimensionInfo{};
  HolapMeasureInfo measureInfo{};
  // The arguments would all be valid on the undamaged file, so the damage is the only reason for
  // these calls to fail.
  const std::vector<std::function<int64_t()>> calls = {
      [&] { return holapCubeSchemaStored(damaged, &stored); },
      [&] { return holapCubeDimensionInfo(damaged, 0, &dimensionInfo); },
      [&] { return holapCubeDimensionName(damaged, 0, buffer, 8); },
      [&] { return holapCubeDimensionLabel(damaged, 0, 0, buffer, 8); },
      [&] { return holapCubeMeasureCount(damaged); },
      [&] { return holapCubeMeasureInfo(damaged, 0, &measureInfo); },
      [&] { return holapCubeMeasureName(damaged, 0, buffer, 8); },
      [&] { return holapCubeAttributeCount(damaged); },
      [&] { return holapCubeAttributeKey(damaged, 0, buffer, 8); },
      [&] { return holapCubeAttributeValue(damaged, 0, buffer, 8); },
      [&] { return holapCubeCoordinateOf(damaged, 0, "East", 4, &coordinate); },
      [&] { return holapCubeCoordinateName(damaged, 0, 0, buffer, 8); },
  };
  // The position named is that of the file's last 4 bytes, not that of the flipped bit: a checksum
  // tells that something changed, not where.
  const std::string expected =
      "schema trailer at byte " + std::to_string(bytes.size() - 4) + ": checksum does not match";
  // Goes on after the first failure to show that the error is not given just once: each later call
  // fails with the same text and makes a report of its own.
  for (size_t i = 0; i < calls.size(); i++) {
    reports.clear();
    EXPECT_EQ(calls[i](), HOLAP_ERR_FAIL) << i;
    EXPECT_EQ(holapLastError(), expected) << i;
    EXPECT_EQ(reports.size(), 1u) << i;
  }
  // The cells read by their coordinates as before.
  const int32_t at[] = {5, 4};
  // Starts at 0, which differs from the stored -3, so a read that wrote nothing would be noticed.
  int32_t cell = 0;
  EXPECT_EQ(holapCubeGetCell(damaged, at, &cell), HOLAP_STATUS_OK);
  EXPECT_EQ(cell, -3);
  EXPECT_EQ(holapCubeClose(damaged), HOLAP_STATUS_OK);
}

}  // namespace
