// A cube's schema: the names of its coordinates (dates, integers, labels),
// decimals, measure types, the rules a schema keeps to fit a cube, and the
// trailer that carries it, encoded, decoded and damaged.
#include "format/cubeSchema.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <zlib.h>

#include <algorithm>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace holap;

// ---- dates ----

struct DateCase {
  const char* text;
  // The count depends on the unit: days or months since the start of 1970, but for years the year
  // itself. The month 2024-05 is (2024 - 1970) * 12 + 4 = 652, while the year 2024 is 2024.
  DateUnit unit;
  bool valid;
  int64_t count;  // when valid
};

TEST(CubeSchemaDates, ParseEachUnitAndRefuseWhatIsNoDate) {
  // The refused rows fix the form as well as the calendar: each field has its full width, the
  // separator is a hyphen, and a sign or a trailing space is refused. The text must also match the
  // unit, so 2024-05 is a month but no day, and 2024-05-01 is a day but no month.
  const DateCase cases[] = {
      {"1970-01-01", DateUnit::kDay, true, 0},
      {"1970-01-02", DateUnit::kDay, true, 1},
      {"1969-12-31", DateUnit::kDay, true, -1},
      {"2000-03-01", DateUnit::kDay, true, 11017},
      {"2024-02-29", DateUnit::kDay, true, 19782},  // a leap day
      {"2000-02-29", DateUnit::kDay, true, 11016},  // divisible by 400: leap
      {"2024-05-17", DateUnit::kDay, true, 19860},
      {"0000-01-01", DateUnit::kDay, true, -719528},
      {"9999-12-31", DateUnit::kDay, true, 2932896},
      {"2023-02-29", DateUnit::kDay, false, 0},  // not a leap year
      {"1900-02-29", DateUnit::kDay, false, 0},  // divisible by 100, not 400
      {"2024-04-31", DateUnit::kDay, false, 0},
      {"2024-13-01", DateUnit::kDay, false, 0},
      {"2024-00-10", DateUnit::kDay, false, 0},
      {"2024-01-00", DateUnit::kDay, false, 0},
      {"2024-1-01", DateUnit::kDay, false, 0},
      {"2024/01/01", DateUnit::kDay, false, 0},
      {"2024-01-01 ", DateUnit::kDay, false, 0},
      {"+024-01-01", DateUnit::kDay, false, 0},
      {"2024-05", DateUnit::kDay, false, 0},  // a month is no day
      {"1970-01", DateUnit::kMonth, true, 0},
      {"2024-05", DateUnit::kMonth, true, 652},
      {"1969-12", DateUnit::kMonth, true, -1},
      {"0000-01", DateUnit::kMonth, true, -23640},
      {"2024-13", DateUnit::kMonth, false, 0},
      {"2024-00", DateUnit::kMonth, false, 0},
      {"2024-05-01", DateUnit::kMonth, false, 0},
      {"2024", DateUnit::kYear, true, 2024},
      {"0000", DateUnit::kYear, true, 0},
      {"9999", DateUnit::kYear, true, 9999},
      {"202", DateUnit::kYear, false, 0},
      {"20245", DateUnit::kYear, false, 0},
      {"-202", DateUnit::kYear, false, 0},
      {"", DateUnit::kYear, false, 0},
  };
  for (const DateCase& c : cases) {
    // No row expects 12345, so a parser that returned true without writing the count would be
    // caught.
    int64_t count = 12345;
    EXPECT_EQ(parseIsoDate(c.text, c.unit, &count), c.valid) << c.text;
    // A refused text has no count to compare, and what the parser leaves in count is not checked.
    if (!c.valid) continue;
    EXPECT_EQ(count, c.count) << c.text;
    // The way back must give the same text, so years are padded to four digits: day -719528 prints
    // as 0000-01-01.
    EXPECT_EQ(formatIsoDate(c.count, c.unit), c.text) << c.text;
  }
}

TEST(CubeSchemaDates, EveryDayOfFourHundredYearsRoundTrips) {
  // Four centuries hold every rule of the calendar; each day names the next
  // count after the day before it.
  const int64_t first = -11323;  // 1939-01-01
  // One before the first day, so that the first pass through the loop compares like the rest.
  int64_t previous = first - 1;
  // 400 years of 365 days are 146000, and 97 of them have a leap day, which makes 146097. The
  // range runs from 1939 to the end of 2338 and so takes in 2000, which is a leap year, and 2100,
  // 2200 and 2300, which are not.
  for (int64_t count = first; count < first + 146097; count++) {
    const std::string text = formatIsoDate(count, DateUnit::kDay);
    int64_t back = 0;
    // An assertion that stops the test: one slip in the calendar would otherwise print a failure
    // for a great many days.
    ASSERT_TRUE(parseIsoDate(text, DateUnit::kDay, &back)) << text;
    ASSERT_EQ(back, previous + 1) << text;
    previous = back;
  }
  // 7 shares no factor with 12, so the steps land on all twelve months in turn. January of year 0
  // is -1970 * 12 = -23640.
  for (int64_t count = -23640; count <= 96359; count += 7) {  // 0000-01 to 9999-12
    int64_t back = 0;
    const std::string text = formatIsoDate(count, DateUnit::kMonth);
    ASSERT_TRUE(parseIsoDate(text, DateUnit::kMonth, &back)) << text;
    ASSERT_EQ(back, count) << text;
  }
}

// ---- decimals ----

struct DecimalCase {
  const char* text;
  int32_t scale;
  bool valid;
  // The value times ten to the power of the scale: 12.3 at scale 2 is 1230.
  int64_t scaled;
};

TEST(CubeSchemaDecimals, ParseExactlyOrRefuse) {
  // The limit applies to the scaled integer and not to the text: 1 at scale 18 is 10^18 and fits,
  // while 10 would be 10^19, past INT64_MAX. At scale 1 the last digit alone decides, 7 fitting
  // and 8 not. Digits may be missing on one side of the point but not on both.
  const DecimalCase cases[] = {
      {"12.34", 2, true, 1234},
      {"12.3", 2, true, 1230},
      {"12", 2, true, 1200},
      {"-0.5", 1, true, -5},
      {"-0.5", 2, true, -50},
      {"-0.5", 0, false, 0},  // more places than the scale: never rounded
      {"0.05", 1, false, 0},
      {"12.345", 2, false, 0},
      {"+7", 0, true, 7},
      {"-0", 0, true, 0},
      {".5", 1, true, 5},
      {"5.", 1, true, 50},
      {"007.10", 2, true, 710},
      {"0", 18, true, 0},
      {"1", 18, true, 1000000000000000000},
      {"9.223372036854775807", 18, true, INT64_MAX},
      {"-9.223372036854775808", 18, true, INT64_MIN},
      {"9.223372036854775808", 18, false, 0},  // one past INT64_MAX once scaled
      {"10", 18, false, 0},
      {"0.123456789012345678", 18, true, 123456789012345678},
      {"0.1234567890123456789", 18, false, 0},
      {"9223372036854775807", 0, true, INT64_MAX},
      {"-9223372036854775808", 0, true, INT64_MIN},
      {"9223372036854775808", 0, false, 0},
      {"99999999999999999999999999", 0, false, 0},
      {"922337203685477580.7", 1, true, INT64_MAX},
      {"922337203685477580.8", 1, false, 0},
      {"", 2, false, 0},
      {"-", 2, false, 0},
      {".", 2, false, 0},
      {"1.2.3", 2, false, 0},
      {"1e3", 2, false, 0},
      {" 1", 2, false, 0},
      {"1,5", 2, false, 0},
      {"--1", 2, false, 0},
      {"1", 19, false, 0},  // no such scale
      {"1", -1, false, 0},
  };
  for (const DecimalCase& c : cases) {
    // No valid row expects 99, so a success that did not write the result would show.
    int64_t scaled = 99;
    Status status = parseDecimal(c.text, c.scale, &scaled);
    EXPECT_EQ(status.ok(), c.valid) << c.text << " at scale " << c.scale << ": " << status.message;
    if (c.valid) {
      EXPECT_EQ(scaled, c.scaled) << c.text << " at scale " << c.scale;
    } else {
      // A refusal has to quote the text it refused in single quotes; for an empty text that is a
      // bare pair of quotes.
      EXPECT_NE(status.message.find(std::string("'") + c.text + "'"), std::string::npos) << status.message;
    }
  }
}

TEST(CubeSchemaDecimals, FormatAtEveryScaleAndReadBack) {
  struct Case {
    // 128 bits wide because a sum of int64_t values can pass 64 bits. parseDecimal, by contrast,
    // reads back into an int64_t.
    __int128 scaled;
    int32_t scale;
    const char* text;
  };
  // The cast comes before the multiplication; INT64_MAX * 1000 worked out in int64_t would
  // overflow, which is undefined.
  const __int128 big = static_cast<__int128>(INT64_MAX) * 1000;  // a sum past 64 bits
  // Where there are fewer digits than the scale, zeros fill the gap, so 5 at scale 3 gives 0.005.
  // The sign stays even when the whole part is zero, so -5 at scale 1 gives -0.5.
  const Case cases[] = {
      {1234, 2, "12.34"},
      {-5, 1, "-0.5"},
      {5, 3, "0.005"},
      {0, 0, "0"},
      {0, 2, "0.00"},
      {-1234, 0, "-1234"},
      {100, 2, "1.00"},
      {INT64_MIN, 18, "-9.223372036854775808"},
      {big, 2, "92233720368547758070.00"},
      {-big, 0, "-9223372036854775807000"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDecimal(c.scaled, c.scale), c.text) << c.text;
  // Every scale: a value printed reads back as itself.
  const int64_t values[] = {0, 1, -1, 7, -123456789, INT64_MAX, INT64_MIN, 1000000000000000000};
  // Nineteen scales with eight values each. INT64_MIN is the hard one: without its sign it is
  // 2^63, one more than INT64_MAX, so neither direction can go through a positive int64_t.
  for (int32_t scale = 0; scale <= 18; scale++) {
    for (int64_t value : values) {
      const std::string text = formatDecimal(value, scale);
      int64_t back = 0;
      ASSERT_TRUE(parseDecimal(text, scale, &back).ok()) << text << " at scale " << scale;
      EXPECT_EQ(back, value) << text << " at scale " << scale;
    }
  }
}

// ---- measure types ----

TEST(CubeSchemaTypes, NamesAndWidthsRoundTrip) {
  struct Case {
    MeasureType type;
    int32_t scale;
    const char* name;
    // Bytes in a cell. A decimal takes 8 at each scale listed, since the scale belongs to the
    // schema and not to the cell.
    int32_t width;
  };
  const Case cases[] = {
      {MeasureType::kInt8, 0, "int8", 1},
      {MeasureType::kInt16, 0, "int16", 2},
      {MeasureType::kInt32, 0, "int32", 4},
      {MeasureType::kInt64, 0, "int64", 8},
      {MeasureType::kUInt8, 0, "uint8", 1},
      {MeasureType::kUInt16, 0, "uint16", 2},
      {MeasureType::kUInt32, 0, "uint32", 4},
      {MeasureType::kUInt64, 0, "uint64", 8},
      {MeasureType::kFloat32, 0, "float32", 4},
      {MeasureType::kFloat64, 0, "float64", 8},
      {MeasureType::kDecimal, 0, "decimal(0)", 8},
      {MeasureType::kDecimal, 2, "decimal(2)", 8},
      {MeasureType::kDecimal, 18, "decimal(18)", 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(measureTypeName(c.type, c.scale), c.name);
    EXPECT_EQ(measureWidth(c.type), c.width) << c.name;
    MeasureType type = MeasureType::kInt8;
    // No type has a scale of -1, so the parser has to write the scale for integers and floats too,
    // as 0.
    int32_t scale = -1;
    ASSERT_TRUE(parseMeasureType(c.name, &type, &scale).ok()) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(scale, c.scale) << c.name;
  }
  // Names are matched exactly: case, spaces and the closing bracket count, and a decimal's scale
  // has no leading zero and lies from 0 to 18. The C names float and double are not accepted for
  // float32 and float64.
  for (const char* text : {"", "int", "Int32", "int32 ", "decimal", "decimal()", "decimal(19)", "decimal(-1)",
                           "decimal(02)", "decimal(2", "decimal(2)x", "float", "double", "uint128"}) {
    // Both stay unset, since the status alone is read after a refusal.
    MeasureType type;
    int32_t scale;
    Status status = parseMeasureType(text, &type, &scale);
    EXPECT_FALSE(status.ok()) << text;
    EXPECT_NE(status.message.find(std::string("'") + text + "'"), std::string::npos) << status.message;
  }
}

// ---- the schema of a cube without one ----

TEST(CubeSchemaDefault, NamesEachDimensionAndTheCellsIntegerType) {
  struct Case {
    int32_t cellSize;
    // False for a width that no integer type has, here 3 bytes.
    bool hasMeasure;
    // Not read when hasMeasure is false; the row for 3 bytes just fills the field.
    MeasureType type;
  };
  // Cells of one and two bytes come out unsigned, cells of four and eight bytes signed.
  const Case cases[] = {{1, true, MeasureType::kUInt8},
                        {2, true, MeasureType::kUInt16},
                        {4, true, MeasureType::kInt32},
                        {3, false, MeasureType::kInt8},
                        {8, true, MeasureType::kInt64}};
  for (const Case& c : cases) {
    Schema schema = defaultSchema(3, c.cellSize);
    ASSERT_EQ(schema.dimensions.size(), 3u);
    for (int d = 0; d < 3; d++) {
      EXPECT_EQ(schema.dimensions[d].name, "d" + std::to_string(d));
      EXPECT_EQ(schema.dimensions[d].kind, DimensionKind::kIndex);
    }
    EXPECT_TRUE(schema.attributes.empty());
    ASSERT_EQ(schema.measures.size(), c.hasMeasure ? 1u : 0u) << c.cellSize;
    // Without a measure the schema takes 0 bytes of the cell, so it is not asked to fit below.
    if (!c.hasMeasure) continue;
    EXPECT_EQ(schema.measures[0].name, "value");
    EXPECT_EQ(schema.measures[0].type, c.type);
    // Index dimensions carry no labels that a size must agree with, so these sizes are free.
    const int32_t sizes[3] = {2, 3, 4};
    EXPECT_TRUE(fitsShape(schema, 3, sizes, c.cellSize).ok()) << c.cellSize;
  }
}

// ---- a schema of every kind, and the rules it must keep ----

Schema salesSchema() {
  // One dimension of each kind, so a test can break a rule of one kind and leave the others sound.
  // The two constants after this function are tied to it: when a dimension or a measure changes,
  // kSalesSizes or kSalesCell must follow.
  Schema schema;
  SchemaDimension region;
  region.name = "region";
  region.kind = DimensionKind::kLabels;
  // A label's coordinate is its place in this list, which must be in ascending byte order without
  // repeats.
  region.labels = {"East", "North", "South"};
  SchemaDimension month;
  month.name = "month";
  month.kind = DimensionKind::kDates;
  month.unit = DateUnit::kMonth;
  // (2024 - 1970) * 12 = 648. Twelve coordinates end at 659, which is 2024-12.
  month.first = 648;  // 2024-01
  SchemaDimension year;
  year.name = "year";
  year.kind = DimensionKind::kIntegerRange;
  year.first = 2019;
  SchemaDimension slot;
  // The kind stays at its default, index, so the names of this dimension are the plain numbers 0
  // to 4.
  slot.name = "slot";
  schema.dimensions = {region, month, year, slot};
  // The order matters: measures are packed into the cell in this order, without padding.
  schema.measures = {{"units", MeasureType::kInt32, 0},
                     {"revenue", MeasureType::kDecimal, 2},
                     {"flag", MeasureType::kUInt8, 0},
                     {"ratio", MeasureType::kFloat64, 0}};
  // An attribute's value may be empty; its key may not.
  schema.attributes = {{"title", "Sales"}, {"source", ""}};
  return schema;
}
// Three labels, the twelve months of 2024, the years 2019 to 2024 and five slots.
const int32_t kSalesSizes[4] = {3, 12, 6, 5};
// The sum of the measures' widths, 21, which must equal the cell's size exactly.
const int32_t kSalesCell = 4 + 8 + 1 + 8;

TEST(CubeSchemaFits, EachRuleBreaksOnItsOwn) {
  struct Case {
    const char* what;
    // Changes the schema, the sizes or the cell size in place. It is a plain function pointer, so
    // the lambdas below cannot capture anything.
    void (*breakIt)(Schema*, std::vector<int32_t>*, int32_t*);
    // Null marks the row that must fit.
    const char* words;  // in the fault's text
  };
  // Limits are passed by one. Years from INT64_MAX - 4 with a size of 6 would end at INT64_MAX +
  // 1. Months from 96349 with a size of 12 end at 96360, one after 9999-12, and -23641 is one
  // before 0000-01. By bytes a capital B (0x42) comes before a small a (0x61), so the labels a, B,
  // c are out of order.
  const Case cases[] = {
      {"fits", [](Schema*, std::vector<int32_t>*, int32_t*) {}, nullptr},
      {"one dimension too few", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->dimensions.pop_back(); },
       "names 3 dimensions; the cube has 4"},
      {"an empty name", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->dimensions[2].name.clear(); },
       "dimension 2 has an empty name"},
      {"a repeated dimension name",
       [](Schema* s, std::vector<int32_t>*, int32_t*) { s->dimensions[3].name = "region"; },
       "dimension 3 repeats the name 'region'"},
      {"a label too few", [](Schema*, std::vector<int32_t>* z, int32_t*) { (*z)[0] = 4; }, "3 labels for a size of 4"},
      {"labels out of order",
       [](Schema* s, std::vector<int32_t>*, int32_t*) {
         s->dimensions[0].labels = {"b", "a", "c"};
       },
       "label 1 sorts before"},
      {"a label twice",
       [](Schema* s, std::vector<int32_t>*, int32_t*) {
         s->dimensions[0].labels = {"a", "b", "b"};
       },
       "label 2 repeats"},
      {"labels sort bytewise, not by case",
       [](Schema* s, std::vector<int32_t>*, int32_t*) {
         s->dimensions[0].labels = {"a", "B", "c"};
       },
       "label 1 sorts before"},
      {"labels on an index dimension",
       [](Schema* s, std::vector<int32_t>*, int32_t*) {
         s->dimensions[3].labels = {"a", "b", "c", "d", "e"};
       },
       "labels on a dimension of index"},
      {"a range past int64", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->dimensions[2].first = INT64_MAX - 4; },
       "passes the greatest 64-bit integer"},
      {"months past 9999",
       [](Schema* s, std::vector<int32_t>*, int32_t*) { s->dimensions[1].first = (9999 - 1970) * 12 + 1; },
       "pass the years 0000 to 9999"},
      {"months before 0000", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->dimensions[1].first = -23641; },
       "pass the years 0000 to 9999"},
      {"an unknown date unit",
       [](Schema* s, std::vector<int32_t>*, int32_t*) { s->dimensions[1].unit = static_cast<DateUnit>(3); },
       "unknown date unit 3"},
      {"an unknown kind",
       [](Schema* s, std::vector<int32_t>*, int32_t*) { s->dimensions[3].kind = static_cast<DimensionKind>(4); },
       "unknown kind 4"},
      {"an empty measure name", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->measures[1].name.clear(); },
       "measure 1 has an empty name"},
      {"a repeated measure name", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->measures[3].name = "units"; },
       "measure 3 repeats the name 'units'"},
      {"a decimal scale of 19", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->measures[1].scale = 19; },
       "a scale of 19"},
      {"an unknown type",
       [](Schema* s, std::vector<int32_t>*, int32_t*) { s->measures[0].type = static_cast<MeasureType>(11); },
       "unknown type 11"},
      {"measures short of the cell", [](Schema*, std::vector<int32_t>*, int32_t* c) { *c += 1; },
       "take 21 bytes of a cell of 22"},
      {"measures past the cell",
       [](Schema* s, std::vector<int32_t>*, int32_t*) { s->measures[2].type = MeasureType::kInt16; },
       "take 22 bytes of a cell of 21"},
      {"no measures", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->measures.clear(); },
       "take 0 bytes of a cell of 21"},
      {"an empty attribute key", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->attributes[1].first.clear(); },
       "attribute 1 has an empty key"},
      {"a repeated attribute key", [](Schema* s, std::vector<int32_t>*, int32_t*) { s->attributes[1].first = "title"; },
       "attribute 1 repeats the key 'title'"},
  };
  for (const Case& c : cases) {
    // Each row breaks a new schema, sizes and cell size, so the breaks do not pile up.
    Schema schema = salesSchema();
    std::vector<int32_t> sizes(kSalesSizes, kSalesSizes + 4);
    int32_t cellSize = kSalesCell;
    c.breakIt(&schema, &sizes, &cellSize);
    Status status = fitsShape(schema, 4, sizes.data(), cellSize);
    if (c.words == nullptr) {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.message;
      continue;
    }
    EXPECT_FALSE(status.ok()) << c.what;
    // A fragment is searched for, so the wording around it may change but the numbers and names in
    // it may not.
    EXPECT_NE(status.message.find(c.words), std::string::npos) << c.what << ": " << status.message;
  }
}

TEST(CubeSchemaFits, TheLastDateAndIntegerAreTheEdges) {
  Schema schema;
  // One byte of measure for a cell of 1, so nothing but the dimension can be refused.
  schema.measures = {{"v", MeasureType::kUInt8, 0}};
  SchemaDimension dimension;
  dimension.name = "t";
  struct Case {
    DimensionKind kind;
    DateUnit unit;
    int64_t first;
    int32_t size;
    bool fits;
  };
  // The last coordinate, first + size - 1, is what counts: years from 9990 end at 9999 with a size
  // of 10 and at 10000 with 11. From INT64_MAX - 9 a size of 10 ends exactly on INT64_MAX and must
  // fit, although first + size would already overflow an int64_t.
  const Case cases[] = {
      {DimensionKind::kDates, DateUnit::kDay, 2932896, 1, true},  // 9999-12-31
      {DimensionKind::kDates, DateUnit::kDay, 2932896, 2, false},
      {DimensionKind::kDates, DateUnit::kDay, -719528, 1, true},  // 0000-01-01
      {DimensionKind::kDates, DateUnit::kDay, -719529, 1, false},
      {DimensionKind::kDates, DateUnit::kYear, 9990, 10, true},
      {DimensionKind::kDates, DateUnit::kYear, 9990, 11, false},
      {DimensionKind::kDates, DateUnit::kYear, -1, 1, false},
      {DimensionKind::kIntegerRange, DateUnit::kDay, INT64_MAX - 9, 10, true},
      {DimensionKind::kIntegerRange, DateUnit::kDay, INT64_MAX - 9, 11, false},
      {DimensionKind::kIntegerRange, DateUnit::kDay, INT64_MIN, INT32_MAX, true},
  };
  for (const Case& c : cases) {
    dimension.kind = c.kind;
    dimension.unit = c.unit;
    dimension.first = c.first;
    // The dimension is copied into the schema, so this has to come after its three fields are set.
    schema.dimensions = {dimension};
    // With one dimension, the address of a single size serves as the array of sizes.
    EXPECT_EQ(fitsShape(schema, 1, &c.size, 1).ok(), c.fits) << c.first << " + " << c.size;
  }
}

// ---- coordinates and their names ----

TEST(CubeSchemaCoordinates, EachKindMapsNamesBothWays) {
  const Schema schema = salesSchema();
  struct Case {
    size_t dimension;
    const char* name;
    // kDimRange is for a well-formed name that the dimension does not hold, kFail for a text that
    // is no name of its kind.
    StatusKind kind;
    int32_t coordinate;
  };
  // A label may be any bytes, so an unknown one, even an empty one, is out of range and not
  // malformed. For integers 2018 is out of range, while 9223372036854775808 does not fit an
  // int64_t and fails. The least int64_t is well formed, but taking 2019 from it would overflow,
  // so it must be refused without wrapping round to a coordinate. "-0" is 0, yet "+1" fails,
  // though parseDecimal takes "+7".
  const Case cases[] = {
      {0, "East", StatusKind::kOk, 0},
      {0, "South", StatusKind::kOk, 2},
      {0, "West", StatusKind::kDimRange, 0},  // well formed, not there
      {0, "north", StatusKind::kDimRange, 0},
      {0, "", StatusKind::kDimRange, 0},
      {1, "2024-01", StatusKind::kOk, 0},
      {1, "2024-12", StatusKind::kOk, 11},
      {1, "2025-01", StatusKind::kDimRange, 0},
      {1, "2023-12", StatusKind::kDimRange, 0},
      {1, "2024-13", StatusKind::kFail, 0},
      {1, "2024-01-01", StatusKind::kFail, 0},  // a day, on a dimension of months
      {1, "May", StatusKind::kFail, 0},
      {2, "2019", StatusKind::kOk, 0},
      {2, "2024", StatusKind::kOk, 5},
      {2, "2025", StatusKind::kDimRange, 0},
      {2, "2018", StatusKind::kDimRange, 0},
      {2, "-9223372036854775808", StatusKind::kDimRange, 0},
      {2, "9223372036854775808", StatusKind::kFail, 0},
      {2, "20x", StatusKind::kFail, 0},
      {2, "", StatusKind::kFail, 0},
      {3, "0", StatusKind::kOk, 0},
      {3, "4", StatusKind::kOk, 4},
      {3, "-0", StatusKind::kOk, 0},
      {3, "5", StatusKind::kDimRange, 0},
      {3, "-1", StatusKind::kDimRange, 0},
      {3, "1.0", StatusKind::kFail, 0},
      {3, "+1", StatusKind::kFail, 0},
  };
  for (const Case& c : cases) {
    // No coordinate is negative, so finding -7 again after a refusal proves that the output was
    // left alone.
    int32_t coordinate = -7;
    Status status = coordinateOf(schema.dimensions[c.dimension], kSalesSizes[c.dimension], c.name, &coordinate);
    EXPECT_EQ(status.kind(), c.kind) << c.name << ": " << status.message;
    if (c.kind == StatusKind::kOk) {
      EXPECT_EQ(coordinate, c.coordinate) << c.name;
    } else {
      EXPECT_EQ(coordinate, -7) << c.name;
      // A refusal has to name the dimension, whichever of the two kinds it is.
      EXPECT_NE(status.message.find(schema.dimensions[c.dimension].name), std::string::npos) << status.message;
    }
  }
  // Every coordinate's name maps back to it.
  for (size_t d = 0; d < schema.dimensions.size(); d++) {
    // Takes in all 3 + 12 + 6 + 5 = 26 coordinates and holds nameOf and coordinateOf to be
    // inverses of each other.
    for (int32_t i = 0; i < kSalesSizes[d]; i++) {
      const std::string name = nameOf(schema.dimensions[d], i);
      int32_t coordinate = -1;
      ASSERT_TRUE(coordinateOf(schema.dimensions[d], kSalesSizes[d], name, &coordinate).ok()) << name;
      EXPECT_EQ(coordinate, i) << name;
    }
  }
  // Fixed names, since the round trip above would also pass if both directions were wrong in the
  // same way. Month 4 is 648 + 4 = 652, or 2024-05, and year 3 is 2019 + 3.
  EXPECT_EQ(nameOf(schema.dimensions[0], 1), "North");
  EXPECT_EQ(nameOf(schema.dimensions[1], 4), "2024-05");
  EXPECT_EQ(nameOf(schema.dimensions[2], 3), "2022");
  EXPECT_EQ(nameOf(schema.dimensions[3], 3), "3");
  // The unit is left at its default, which the names expected below show to be days.
  SchemaDimension days;
  days.name = "day";
  days.kind = DimensionKind::kDates;
  days.first = 19781;  // 2024-02-28
  EXPECT_EQ(nameOf(days, 1), "2024-02-29");
  EXPECT_EQ(nameOf(days, 2), "2024-03-01");
  int32_t coordinate = 0;
  EXPECT_TRUE(coordinateOf(days, 3, "2024-03-01", &coordinate).ok());
  EXPECT_EQ(coordinate, 2);
  // 2023 is not a leap year, so this text is no date and fails as such, and is not reported as out
  // of range.
  EXPECT_EQ(coordinateOf(days, 3, "2023-02-29", &coordinate).kind(), StatusKind::kFail);
}

TEST(CubeSchemaCoordinates, LabelsAreAnyBytes) {
  SchemaDimension dimension;
  dimension.name = "k";
  dimension.kind = DimensionKind::kLabels;
  // The label with a zero byte is given its length, because a plain literal would end at that
  // byte. The others are empty, or hold a comma, quotes or a byte past ASCII.
  dimension.labels = {std::string(), std::string("\0a", 2), "\xff", "a,b", "\"q\""};
  // std::string compares its characters as unsigned bytes, so 0xff sorts last, which is the order
  // the schema's rule asks for.
  std::sort(dimension.labels.begin(), dimension.labels.end());
  for (int32_t i = 0; i < 5; i++) {
    int32_t coordinate = -1;
    ASSERT_TRUE(coordinateOf(dimension, 5, dimension.labels[i], &coordinate).ok()) << i;
    EXPECT_EQ(coordinate, i);
    EXPECT_EQ(nameOf(dimension, i), dimension.labels[i]);
  }
}

// ---- the trailer ----

std::vector<unsigned char> bytesOf(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

void expectSameSchema(const Schema& a, const Schema& b) {
  // The sizes are asserted before the loop indexes b. A failed assertion leaves this helper alone,
  // so the caller goes on to its next schema.
  ASSERT_EQ(a.dimensions.size(), b.dimensions.size());
  for (size_t d = 0; d < a.dimensions.size(); d++) {
    EXPECT_EQ(a.dimensions[d].name, b.dimensions[d].name);
    EXPECT_EQ(a.dimensions[d].kind, b.dimensions[d].kind);
    EXPECT_EQ(a.dimensions[d].first, b.dimensions[d].first);
    EXPECT_EQ(a.dimensions[d].unit, b.dimensions[d].unit);
    EXPECT_EQ(a.dimensions[d].labels, b.dimensions[d].labels);
  }
  ASSERT_EQ(a.measures.size(), b.measures.size());
  for (size_t m = 0; m < a.measures.size(); m++) {
    EXPECT_EQ(a.measures[m].name, b.measures[m].name);
    EXPECT_EQ(a.measures[m].type, b.measures[m].type);
    EXPECT_EQ(a.measures[m].scale, b.measures[m].scale);
  }
  // Attributes must come back in the same order, too.
  EXPECT_EQ(a.attributes, b.attributes);
}

TEST(CubeSchemaTrailer, RoundTripsEveryKindAndType) {
  std::vector<Schema> schemas;
  schemas.push_back(salesSchema());
  Schema everyType;
  SchemaDimension only;
  only.name = "d";
  everyType.dimensions = {only};
  // Runs over the type numbers from 0 to kDecimal, which is 10 and the one type given a scale
  // here. A type numbered after it would need a new bound.
  for (uint8_t t = 0; t <= static_cast<uint8_t>(MeasureType::kDecimal); t++) {
    everyType.measures.push_back({"m" + std::to_string(t), static_cast<MeasureType>(t), t == 10 ? 18 : 0});
  }
  schemas.push_back(everyType);
  Schema days = defaultSchema(2, 4);
  days.dimensions[1].kind = DimensionKind::kDates;
  days.dimensions[1].unit = DateUnit::kDay;
  // 0000-01-01 is a negative count, so the sign of first has to survive the trip.
  days.dimensions[1].first = -719528;
  // The value holds a zero byte, so strings must be carried by length and not by a terminator.
  days.attributes = {{"units", std::string("k\0g", 3)}};
  schemas.push_back(days);
  for (const Schema& schema : schemas) {
    const std::vector<unsigned char> bytes = bytesOf(encodeSchemaTrailer(schema));
    Schema back;
    // Starts false, so the decoder has to set it.
    bool found = false;
    Status status = decodeSchemaTrailer(bytes.data(), bytes.size(), &back, &found);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_TRUE(found);
    expectSameSchema(back, schema);
  }
  // Each offset is the sum of the widths before it: 4, then 4 + 8 = 12, then 12 + 1 = 13. The last
  // measure is eight bytes wide at an odd offset, so code that reads cells cannot count on
  // alignment.
  EXPECT_EQ(measureOffset(salesSchema(), 0), 0);
  EXPECT_EQ(measureOffset(salesSchema(), 1), 4);
  EXPECT_EQ(measureOffset(salesSchema(), 2), 12);
  EXPECT_EQ(measureOffset(salesSchema(), 3), 13);
}

TEST(CubeSchemaTrailer, TheLayoutIsAsDocumented) {
  // Byte for byte as docs/format.md states it: a small schema, written out.
  Schema schema;
  SchemaDimension dimension;
  dimension.name = "y";
  dimension.kind = DimensionKind::kIntegerRange;
  // A negative first shows the eight bytes as two's complement with the low byte first: fe, then
  // seven times ff.
  dimension.first = -2;
  schema.dimensions = {dimension};
  schema.measures = {{"v", MeasureType::kDecimal, 3}};
  schema.attributes = {{"k", "vv"}};
  const std::string bytes = encodeSchemaTrailer(schema);
  // The lengths are passed because the literals hold zero bytes. In order come the dimension
  // count, then name, kind, first, unit and label count; the measure count, then name, type 0x0a
  // and scale 3; the attribute count, then key and value. Counts and string lengths take four
  // bytes, low byte first.
  const std::string body = std::string("\x01\0\0\0", 4) + std::string("\x01\0\0\0y", 5) + std::string("\x01", 1) +
                           std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8) + std::string("\0", 1) +
                           std::string("\0\0\0\0", 4) + std::string("\x01\0\0\0", 4) + std::string("\x01\0\0\0v", 5) +
                           std::string("\x0a\x03", 2) + std::string("\x01\0\0\0", 4) + std::string("\x01\0\0\0k", 5) +
                           std::string("\x02\0\0\0vv", 6);
  // The tag, the version and the body's length. One character can hold the length's low byte with
  // zeros after it while the body is under 256 bytes; here it is 49.
  const std::string head = std::string("\x89HSCH\r\n\x1a", 8) + std::string("\x01\0\0\0", 4) +
                           std::string(1, static_cast<char>(body.size())) + std::string("\0\0\0", 3);
  // The last 4 bytes are the checksum. They are counted here, but their value is not compared in
  // this test.
  ASSERT_EQ(bytes.size(), head.size() + body.size() + 4);
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  EXPECT_EQ(bytes.substr(head.size(), body.size()), body);
}

TEST(CubeSchemaTrailer, EveryDamagedByteIsAFault) {
  const std::string good = encodeSchemaTrailer(salesSchema());
  for (size_t at = 0; at < good.size(); at++) {
    // Flips the low bit, the high bit and then all eight bits of the byte.
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::vector<unsigned char> bytes = bytesOf(good);
      bytes[at] ^= flip;
      Schema schema;
      // Starts true, so for a damaged tag the decoder has to clear it.
      bool found = true;
      Status status = decodeSchemaTrailer(bytes.data(), bytes.size(), &schema, &found);
      // A broken tag is not a fault, because bytes that do not begin with the tag mean that there
      // is no schema.
      if (at < 8) {
        // The tag itself: the bytes are no trailer at all.
        EXPECT_TRUE(status.ok()) << at;
        EXPECT_FALSE(found) << at;
        continue;
      }
      EXPECT_TRUE(found) << at;
      ASSERT_EQ(status.kind(), StatusKind::kFail) << "byte " << at << " ^ " << int(flip);
      // rfind from position 0 tests for a prefix: the fault must begin with these words.
      EXPECT_EQ(status.message.rfind("schema trailer at byte ", 0), 0u) << status.message;
      // After a fault the caller must not be left with the dimensions of a half-read body.
      EXPECT_TRUE(schema.dimensions.empty()) << at;
    }
  }
}

TEST(CubeSchemaTrailer, CutShortOrFollowedIsAFault) {
  const std::string good = encodeSchemaTrailer(salesSchema());
  // The cuts begin at 8 bytes, where the tag is whole and so a trailer is found, and go on to one
  // byte short of the full length.
  for (size_t size = 8; size < good.size(); size++) {
    Schema schema;
    bool found = false;
    Status status = decodeSchemaTrailer(reinterpret_cast<const unsigned char*>(good.data()), size, &schema, &found);
    EXPECT_TRUE(found) << size;
    EXPECT_EQ(status.kind(), StatusKind::kFail) << size;
  }
  const std::string followed = good + std::string(1, '\0');
  Schema schema;
  bool found = false;
  Status status =
      decodeSchemaTrailer(reinterpret_cast<const unsigned char*>(followed.data()), followed.size(), &schema, &found);
  EXPECT_EQ(status.kind(), StatusKind::kFail);
  // The offset named is good.size(), that of the first byte too many.
  EXPECT_EQ(status.message, "schema trailer at byte " + std::to_string(good.size()) +
                                ": the file goes on after the trailer's checksum, which must end it");
}

TEST(CubeSchemaTrailer, RandomBytesAreNoTrailer) {
  // A fixed seed, so each run sees the same bytes.
  std::mt19937 random(21);
  for (int round = 0; round < 2000; round++) {
    // Lengths from 0 to 199, so buffers shorter than the tag can come up as well.
    std::vector<unsigned char> bytes(random() % 200);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
    Schema schema;
    bool found = true;
    Status status = decodeSchemaTrailer(bytes.data(), bytes.size(), &schema, &found);
    EXPECT_TRUE(status.ok());
    EXPECT_FALSE(found);
  }
  // Nothing after the pages, zeros (a foreign writer's padding) and text.
  for (const std::string& text : {std::string(), std::string(4096, '\0'), std::string("HSCH trailer\n")}) {
    // None of the three begins with the whole tag; the last one has its letters but not the byte
    // 0x89 before them.
    Schema schema;
    bool found = true;
    EXPECT_TRUE(
        decodeSchemaTrailer(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &schema, &found).ok());
    EXPECT_FALSE(found);
  }
}

// A trailer around a body of our making, with a right checksum (zlib's, as
// the trailer's), so that each rule of the body is met on its own.
std::string sealed(const std::string& body) {
  // The first 12 bytes are borrowed, 8 of tag and 4 of version; the default schema's own body is
  // thrown away.
  std::string trailer = encodeSchemaTrailer(defaultSchema(1, 1)).substr(0, 12);  // tag and version
  for (int i = 0; i < 4; i++) trailer.push_back(static_cast<char>(body.size() >> (8 * i)));
  trailer += body;
  // The checksum covers the tag, the version, the length and the body, so it must be worked out
  // after the last of them is appended and before its own bytes are.
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(trailer.data()), static_cast<uInt>(trailer.size())));
  for (int i = 0; i < 4; i++) trailer.push_back(static_cast<char>(crc >> (8 * i)));
  return trailer;
}
std::string u32(uint32_t value) {
  std::string bytes;
  // Shifting the value puts the low byte first whatever the byte order of the machine.
  for (int i = 0; i < 4; i++) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}
// A string of the body: four bytes of length, then its bytes without a terminator.
std::string text(const std::string& value) { return u32(static_cast<uint32_t>(value.size())) + value; }
std::string i64(int64_t value) {
  // The low half comes first. The shift is made on the unsigned value, so the bits of a negative
  // number are moved as they are.
  return u32(static_cast<uint32_t>(value)) + u32(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
}
// One dimension: name, kind, first, unit, then the label count and labels.
std::string dimension(const std::string& name, uint8_t kind, int64_t first, uint8_t unit,
                      const std::vector<std::string>& labels) {
  // With a one-letter name and no labels this is 5 + 1 + 8 + 1 + 4 = 19 bytes, the last 4 being
  // the label count. Cutting it to 15 lets a case put a false count of its own there.
  std::string bytes = text(name) + std::string(1, static_cast<char>(kind)) + i64(first) +
                      std::string(1, static_cast<char>(unit)) + u32(static_cast<uint32_t>(labels.size()));
  for (const std::string& label : labels) bytes += text(label);
  return bytes;
}
std::string measure(const std::string& name, uint8_t type, uint8_t scale) {
  return text(name) + std::string(1, static_cast<char>(type)) + std::string(1, static_cast<char>(scale));
}
// The tail of a sound body: one measure, then an attribute count of 0. Cases that break a
// dimension append it so that the rest of the body is in order.
const std::string kOneMeasure = u32(1) + measure("v", 4, 0) + u32(0);

TEST(CubeSchemaTrailer, EachRuleOfTheBodyIsAFaultAtItsByte) {
  struct Case {
    const char* what;
    std::string body;
    const char* words;  // in the fault's text; null when the body is sound
    // Counted from the first byte of the tag, so the body begins at 8 + 4 + 4 = 16.
    int64_t at;         // the fault's offset, -1 to leave it unchecked
  };
  // With a first dimension named a, its name is at 20, the kind at 25, first at 26, the unit at
  // 34, the label count at 35 and its labels, or the next dimension, at 39. The label b takes 5
  // bytes, so label 1 is at 44. Counts are held against the bytes left: 2^31 labels need at least
  // 4 bytes each, 8589934592 in all. The 129 dimensions do get 18 bytes each, room enough, so the
  // count itself is refused.
  const Case cases[] = {
      {"sound", u32(1) + dimension("a", 2, 0, 0, {"x", "y"}) + kOneMeasure, nullptr, 0},
      {"no dimensions", u32(0) + kOneMeasure, "a dimension count of 0", 16},
      {"129 dimensions", u32(129) + std::string(129 * 18, '\0') + kOneMeasure, "a dimension count of 129", 16},
      {"2^31 labels in a few bytes", u32(1) + dimension("a", 2, 0, 0, {}).substr(0, 15) + u32(1u << 31) + kOneMeasure,
       "a label count of 2147483648 needs at least 8589934592 bytes", 16 + 4 + 5 + 1 + 8 + 1},
      {"a label longer than the body", u32(1) + dimension("a", 2, 0, 0, {}).substr(0, 15) + u32(1) + u32(1000) + "xy",
       "a label of 1000 bytes runs past the end of the body", -1},
      {"2^32 - 1 measures", u32(1) + dimension("a", 0, 0, 0, {}) + u32(UINT32_MAX) + "......",
       "the measure count 4294967295 needs at least", -1},
      {"attributes claimed, none there", u32(1) + dimension("a", 0, 0, 0, {}) + u32(1) + measure("v", 4, 0) + u32(5),
       "the attribute count 5 needs at least 40 bytes", -1},
      {"a body cut inside its last count", u32(1) + dimension("a", 0, 0, 0, {}) + u32(1) + measure("v", 4, 0) + "\0\0",
       "runs past the end of the body", -1},
      {"bytes after the attributes", u32(1) + dimension("a", 0, 0, 0, {}) + kOneMeasure + "zz",
       "2 bytes of the body follow its attributes", -1},
      {"an empty dimension name", u32(1) + dimension("", 0, 0, 0, {}) + kOneMeasure, "dimension 0 has an empty name",
       20},
      {"a dimension name twice", u32(2) + dimension("a", 0, 0, 0, {}) + dimension("a", 0, 0, 0, {}) + kOneMeasure,
       "dimension 1 repeats the name 'a'", 39},
      {"kind 4", u32(1) + dimension("a", 4, 0, 0, {}) + kOneMeasure, "unknown kind 4", 25},
      {"unit 3", u32(1) + dimension("a", 3, 0, 3, {}) + kOneMeasure, "unknown date unit 3", 34},
      {"a unit on labels", u32(1) + dimension("a", 2, 0, 1, {}) + kOneMeasure, "a date unit on a dimension of labels",
       34},
      {"a first on an index", u32(1) + dimension("a", 0, 5, 0, {}) + kOneMeasure,
       "a first coordinate of 5 on a dimension of index", 26},
      {"labels on a range", u32(1) + dimension("a", 1, 5, 0, {"x"}) + kOneMeasure,
       "labels on a dimension of integer range", 35},
      {"labels out of order", u32(1) + dimension("a", 2, 0, 0, {"b", "a"}) + kOneMeasure, "label 1 sorts before", 44},
      {"a label twice", u32(1) + dimension("a", 2, 0, 0, {"", ""}) + kOneMeasure, "label 1 repeats", 43},
      {"an empty measure name", u32(1) + dimension("a", 0, 0, 0, {}) + u32(1) + measure("", 4, 0) + u32(0),
       "measure 0 has an empty name", -1},
      {"a measure name twice",
       u32(1) + dimension("a", 0, 0, 0, {}) + u32(2) + measure("v", 4, 0) + measure("v", 4, 0) + u32(0),
       "measure 1 repeats the name 'v'", -1},
      {"type 11", u32(1) + dimension("a", 0, 0, 0, {}) + u32(1) + measure("v", 11, 0) + u32(0), "unknown type 11", -1},
      {"decimal(19)", u32(1) + dimension("a", 0, 0, 0, {}) + u32(1) + measure("v", 10, 19) + u32(0), "a scale of 19",
       -1},
      {"a scale on an integer", u32(1) + dimension("a", 0, 0, 0, {}) + u32(1) + measure("v", 2, 1) + u32(0),
       "a scale of 1 on a type that has none", -1},
      {"an empty attribute key",
       u32(1) + dimension("a", 0, 0, 0, {}) + u32(1) + measure("v", 4, 0) + u32(1) + text("") + text("x"),
       "attribute 0 has an empty key", -1},
      {"an attribute key twice",
       u32(1) + dimension("a", 0, 0, 0, {}) + u32(1) + measure("v", 4, 0) + u32(2) + text("k") + text("") + text("k") +
           text(""),
       "attribute 1 repeats the key 'k'", -1},
  };
  for (const Case& c : cases) {
    const std::vector<unsigned char> bytes = bytesOf(sealed(c.body));
    Schema schema;
    bool found = false;
    // The decoder is told that the trailer starts at byte 1000, so a fault 16 bytes into it must
    // be reported at byte 1016.
    Status status = decodeSchemaTrailerAt(bytes.data(), bytes.size(), 1000, &schema, &found);
    EXPECT_TRUE(found) << c.what;
    if (c.words == nullptr) {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.message;
      continue;
    }
    ASSERT_EQ(status.kind(), StatusKind::kFail) << c.what;
    EXPECT_NE(status.message.find(c.words), std::string::npos) << c.what << ": " << status.message;
    if (c.at >= 0) {
      EXPECT_EQ(status.message.rfind("schema trailer at byte " + std::to_string(1000 + c.at) + ": ", 0), 0u)
          << c.what << ": " << status.message;
    }
  }
}

TEST(CubeSchemaTrailer, TheFixedFieldsNameTheirFaults) {
  const std::string good = encodeSchemaTrailer(salesSchema());
  struct Case {
    const char* what;
    std::string bytes;
    // Null where the text holds an offset known at run time; the loop builds it then.
    const char* message;
  };
  std::string version2 = good;
  // Byte 8 is the low byte of the version. The checksum is not made to match again, so the message
  // expected shows that the version is checked first.
  version2[8] = 2;
  std::string longer = good;
  // The third byte of the length field, which lies at 12 to 15, so it counts in steps of 1 << 16.
  // The length has to be held against the bytes there are before a checksum is looked for behind
  // the body.
  longer[14] = 1;  // a body 65536 bytes longer than there are
  std::string checksum = good;
  checksum[good.size() - 1] ^= 1;
  // The checksum is the last four bytes, and the fault names the first of them.
  const std::string checksumAt = std::to_string(good.size() - 4);
  const Case cases[] = {
      {"the tag alone", good.substr(0, 8), "schema trailer at byte 8: cut short: 8 bytes, of at least 20"},
      {"version 2", version2, "schema trailer at byte 8: version 2 is not known; this reader knows version 1"},
      {"a body longer than the bytes", longer, "schema trailer at byte 12: cut short: a body of "},
      {"the checksum", checksum, nullptr},
  };
  for (const Case& c : cases) {
    Schema schema;
    bool found = false;
    Status status =
        decodeSchemaTrailer(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), &schema, &found);
    EXPECT_TRUE(found);
    const std::string expected =
        c.message ? c.message : "schema trailer at byte " + checksumAt + ": checksum does not match";
    // Compared up to the length of the expected text, since a message may go on, as the one that
    // ends in "a body of " does.
    EXPECT_EQ(status.message.substr(0, expected.size()), expected) << c.what;
  }
}

}  // namespace
