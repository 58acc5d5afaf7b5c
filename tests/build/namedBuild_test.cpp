// The build by name through its library API: small CSVs of every kind and
// measure type to their schemas and cells (read back by the independent
// file oracle), the faults that name their line, column and token, the
// duplicate policies measure by measure, and a spilled build against the
// one held in memory.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "build/holapBuild.h"
#include "build/namedBuild.h"
#include "build/namedRows.h"
#include "format/cubeSchema.h"
#include "format/holapFormat.h"
#include "read/cubeNames.h"
#include "support/cubeFileCheck.h"
#include "support/testSupport.h"

namespace {

using holap::BuildOptions;
using holap::BuildOutcome;
using holap::DuplicatePolicy;
using holap::MeasureType;
using holap::Schema;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// This is the tail of the rejection for a repeated cell. One test compares it as part of the exact
// message, another searches for it to tell a duplicate's rejection from other faults.
const std::string kDuplicateHint =
    " (use --on-duplicate sum to add the measures, or --on-duplicate last to keep the last row)";

// Without a precision, to_chars writes the fewest digits that read back as the same double, so
// 1e300 comes out as "1e+300". It writes no terminating null, hence the string is built from the
// end pointer it returns.
std::string shortest(double value) {
  char text[64];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// A measure's value in `cell` as text: integers and decimals exactly,
// floats in their shortest form.
std::string measureText(const holap::SchemaMeasure& measure, const unsigned char* at) {
  // The bytes are put together lowest first, so the result does not depend on the host's byte
  // order or on how `at` is aligned.
  const int32_t width = holap::measureWidth(measure.type);
  uint64_t bits = 0;
  for (int32_t b = 0; b < width; b++) bits |= static_cast<uint64_t>(at[b]) << (8 * b);
  // The comparison relies on the order of the enum: the signed integer types must lie at or before
  // kInt64 and the unsigned and float types after it. Decimals are signed too and are named on
  // their own.
  const bool isSigned = measure.type <= MeasureType::kInt64 || measure.type == MeasureType::kDecimal;
  int64_t value = static_cast<int64_t>(bits);
  // This extends the sign of narrow values: an int8 of -128 is the byte 0x80, whose bit 7 is set,
  // so the 56 bits above it are filled with ones. Eight-byte values are left out because they need
  // no filling and a shift by 64 is undefined.
  if (isSigned && width < 8 && ((bits >> (8 * width - 1)) & 1))
    value = static_cast<int64_t>(bits | (~0ull << (8 * width)));
  switch (measure.type) {
    case MeasureType::kFloat32: {
      float f;
      memcpy(&f, at, 4);
      // The float is widened to a double first, so the text is the shortest for that double: a
      // stored 0.1 would print as 0.10000000149011612. The float32 values used in the cases, -2.25
      // and 0.5, are exact in binary and print as written.
      return shortest(f);
    }
    case MeasureType::kFloat64: {
      double d;
      memcpy(&d, at, 8);
      return shortest(d);
    }
    case MeasureType::kDecimal:
      return holap::formatDecimal(value, measure.scale);
    default:
      // Unsigned types print from the raw bits, since 18446744073709551615 would become -1 as an
      // int64.
      return isSigned ? std::to_string(value) : std::to_string(bits);
  }
}

// "region:label[East,North] month:month 2024-01+3 | units:int32 ...": the
// dimensions with their kinds, labels or first coordinate and size, and
// the measures with their types.
std::string schemaText(const Schema& schema, const std::vector<int32_t>& sizes) {
  // `sizes` runs parallel to the schema's dimensions, one entry for each, because it is indexed
  // with the same d below.
  std::string text;
  for (size_t d = 0; d < schema.dimensions.size(); d++) {
    const holap::SchemaDimension& dimension = schema.dimensions[d];
    text += dimension.name + ":";
    switch (dimension.kind) {
      case holap::DimensionKind::kLabels: {
        text += "label[";
        // Labels are joined as they are, without quotes, so a label that holds a comma reads like
        // two: "North, upper" and "plain" give [North, upper,plain]. The expected texts are
        // written the same way.
        for (size_t i = 0; i < dimension.labels.size(); i++) text += (i ? "," : "") + dimension.labels[i];
        text += "]";
        break;
      }
      case holap::DimensionKind::kIndex:
        // Coordinate 0 is the first value of a dimension, so its name is the start of the range
        // for this kind and the ranges below.
        text += "index " + holap::nameOf(dimension, 0);
        break;
      case holap::DimensionKind::kIntegerRange:
        text += "int " + holap::nameOf(dimension, 0);
        break;
      case holap::DimensionKind::kDates:
        text += std::string(dimension.unit == holap::DateUnit::kDay     ? "day "
                            : dimension.unit == holap::DateUnit::kMonth ? "month "
                                                                        : "year ") +
                holap::nameOf(dimension, 0);
        break;
    }
    // The size follows the first value: integers from -3 to 2 give "-3+6". Label dimensions show
    // every label, so their size needs no text of its own.
    if (dimension.kind != holap::DimensionKind::kLabels) text += "+" + std::to_string(sizes[d]);
    text += " ";
  }
  text += "|";
  for (const holap::SchemaMeasure& measure : schema.measures)
    text += " " + measure.name + ":" + holap::measureTypeName(measure.type, measure.scale);
  return text;
}

// What one build leaves behind for the tests to compare. The result and the rejections are filled
// whatever the outcome; bytes, schema and cells stay empty unless the outcome is kBuilt, so two
// builds that both failed compare equal in those three.
struct Named {
  holap::BuildResult result;
  std::vector<std::string> rejections;
  std::string bytes;
  std::string schema;
  // Only cells with at least one byte that is not zero are entered, so a cell missing from the map
  // is either never given or given as zeros.
  std::map<std::string, std::string> cells;  // "North|2024-05" -> "5 12.34"
};

// The tests fill this by position, as in {"r", "v", DuplicatePolicy::kError, ',', true}, so a new
// field belongs at the end, with a default.
struct Columns {
  std::string dims;
  std::string measures;  // "": every other column
  DuplicatePolicy policy = DuplicatePolicy::kError;
  // A delimiter of 0 stands for fields separated by runs of blanks and tabs, as the cases with
  // blank-separated rows use it.
  char delimiter = ',';
  bool skipBadRows = false;
};

// Writes the text to in.csv, builds it by name and reads the cube back in two ways: through the
// library's own reader for the schema and through the independent oracle for the cells. The
// caller's options matter for threads, block size and memory; the fields set below are overwritten
// from `columns`. `name` keeps the outputs of builds under comparison apart, while in.csv is
// written over by each call.
Named buildNamed(const TempDir& dir, const std::string& csv, const Columns& columns, BuildOptions options = {},
                 const std::string& name = "out") {
  writeFile(dir.file("in.csv"), csv);
  options.byName = true;
  options.header = true;
  options.delimiter = columns.delimiter;
  options.policy = columns.policy;
  options.skipBadRows = columns.skipBadRows;
  // An empty text is not parsed: it leaves the list empty, which asks the build to take the
  // dimensions from the columns that the measures leave.
  if (!columns.dims.empty()) {
    EXPECT_TRUE(holap::parseDimensionColumns(columns.dims, &options.dimensionColumns).ok());
  }
  // Likewise an empty text leaves the measures to the build, which takes the columns that are not
  // dimensions.
  if (!columns.measures.empty()) {
    EXPECT_TRUE(holap::parseMeasureColumns(columns.measures, &options.measureColumns).ok());
  }
  Named built;
  // Rejections are kept in the order in which they are reported, and the tests compare the whole
  // list, so a change of order fails as a change of text does.
  options.onRejected = [&](const std::string& reason) { built.rejections.push_back(reason); };
  const std::string output = dir.file(name + ".holap");
  built.result = holap::buildCubeFromRows(dir.file("in.csv"), output, options);
  // A build that did not succeed has no cube to open, and the schema dereferenced below is counted
  // on only after kBuilt.
  if (built.result.outcome != BuildOutcome::kBuilt) return built;
  built.bytes = readFile(output);
  const Schema& schema = *built.result.schema;
  built.schema = schemaText(schema, built.result.shape.dimensionSizes);
  // The schema the cube carries is the one the build found.
  HolapCube* opened = nullptr;
  // The cube is opened from the file just written, so the comparison below covers what was stored
  // and not only what the build holds in memory.
  EXPECT_EQ(holapCubeOpen(output.c_str(), &opened), 0);
  const Schema* stored = nullptr;
  bool found = false;
  EXPECT_TRUE(holap::cubeSchema(opened, &stored, &found).ok());
  EXPECT_TRUE(found);
  if (stored != nullptr) {
    // Both texts use the sizes from the build's result, so this compares names, kinds, labels,
    // first values and measure types. The sizes in the file are checked against the result further
    // down. The stored schema was obtained through the open cube, so it is used before the close.
    EXPECT_EQ(schemaText(*stored, built.result.shape.dimensionSizes), built.schema);
  }
  holapCubeClose(opened);
  // The oracle reads the pages; the trailer after them is the schema's.
  std::vector<std::string> faults;
  // The length is rounded down to whole pages: a file of three pages and 100 bytes keeps the three
  // pages. This takes the trailer to be the part after the last whole page.
  const std::string pages = built.bytes.substr(0, built.bytes.size() - built.bytes.size() % HOLAP_PAGE_SIZE);
  cube_check::CubeFile cube = cube_check::parseCubeFile(pages, &faults);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(cube.dimensionSizes, built.result.shape.dimensionSizes);
  cube_check::forEachCell(cube.dimensionSizes, [&](const std::vector<int32_t>& at) {
    std::string cell = cube_check::cellAt(cube, at);
    // A cell whose bytes are all zero counts as absent, which is how a row of zero measures comes
    // to have no entry in the map.
    if (cell.find_first_not_of('\0') == std::string::npos) return;
    std::string key, value;
    // Coordinates are turned back into names through the schema, so the keys read as the input
    // did: "South|2024-05".
    for (size_t d = 0; d < at.size(); d++) key += (d ? "|" : "") + holap::nameOf(schema.dimensions[d], at[d]);
    // Each measure is read at its own offset within the cell, in schema order, and the texts are
    // joined with single blanks.
    for (size_t m = 0; m < schema.measures.size(); m++)
      value += (m ? " " : "") + measureText(schema.measures[m], reinterpret_cast<const unsigned char*>(cell.data()) +
                                                                    holap::measureOffset(schema, m));
    built.cells[key] = value;
  });
  return built;
}

// Each case gives a small CSV and the schema and cells expected of it. Ranges run from the least
// to the greatest value present: days 2024-02-28 and 2024-03-01 give three coordinates, as 2024 is
// a leap year, while an index starts at 0 even where its least value is higher. In the case of
// sums, North has units 1 + 2 - 4 = -1, decimals 1.25 + 2.50 - 0.05 = 3.70 and floats 0.5 + 0.25 +
// 2 = 2.75.
TEST(NamedBuildTest, EveryKindAndMeasureTypeGivesItsSchemaAndCells) {
  struct Case {
    const char* what;
    std::string csv;
    Columns columns;
    std::string schema;
    std::map<std::string, std::string> cells;
  } cases[] = {
      {"every kind given",
       "lab,int,day,month,year,idx,v\nb,-3,2024-02-28,2024-01,2019,2,7\na,2,2024-03-01,2024-03,2021,0,-1\n",
       {"lab:label,int:int,day:day,month:month,year:year,idx:index", "v:int32"},
       "lab:label[a,b] int:int -3+6 day:day 2024-02-28+3 month:month 2024-01+3 year:year 2019+3 idx:index 0+3 | "
       "v:int32",
       {{"b|-3|2024-02-28|2024-01|2019|2", "7"}, {"a|2|2024-03-01|2024-03|2021|0", "-1"}}},
      {"kinds taken from the data, and the measure from the columns left",
       "r,n,d,m,v\nSouth,5,2024-05-17,2024-05,1\nNorth,7,2024-05-19,2024-07,2\n",
       {"r,n,d,m", ""},
       "r:label[North,South] n:int 5+3 d:day 2024-05-17+3 m:month 2024-05+3 | v:int64",
       {{"South|5|2024-05-17|2024-05", "1"}, {"North|7|2024-05-19|2024-07", "2"}}},
      {"the dimensions from the columns that the measures leave",
       "r,v,m\nSouth,1,2024-05\nNorth,2,2024-06\n",
       {"", "v:int32"},
       "r:label[North,South] m:month 2024-05+2 | v:int32",
       {{"South|2024-05", "1"}, {"North|2024-06", "2"}}},
      {"a year column is taken for integers, and positions name columns",
       "y,v\n2019,1\n2021,2\n",
       {"1", "2:int16"},
       "y:int 2019+3 | v:int16",
       {{"2019", "1"}, {"2021", "2"}}},
      {"every measure type at its limits",
       "k,a,b,c,d,e,f,g,h,i,j,x\n"
       "lo,-128,-32768,-2147483648,-9223372036854775808,0,0,0,0,-2.25,-1e300,-9223372036854775.808\n"
       "hi,127,32767,2147483647,9223372036854775807,255,65535,4294967295,18446744073709551615,0.5,1e300,"
       "9223372036854775.807\n",
       {"k", "a:int8,b:int16,c:int32,d:int64,e:uint8,f:uint16,g:uint32,h:uint64,i:float32,j:float64,x:decimal(3)"},
       "k:label[hi,lo] | a:int8 b:int16 c:int32 d:int64 e:uint8 f:uint16 g:uint32 h:uint64 i:float32 j:float64 "
       "x:decimal(3)",
       {{"lo", "-128 -32768 -2147483648 -9223372036854775808 0 0 0 0 -2.25 -1e+300 -9223372036854775.808"},
        {"hi",
         "127 32767 2147483647 9223372036854775807 255 65535 4294967295 18446744073709551615 0.5 1e+300 "
         "9223372036854775.807"}}},
      {"decimals with fewer places than the scale, and signs",
       "k,x\na,1\nb,-0.5\nc,+2.25\n",
       {"k", "x:decimal(2)"},
       "k:label[a,b,c] | x:decimal(2)",
       {{"a", "1.00"}, {"b", "-0.50"}, {"c", "2.25"}}},
      {"quoted labels with delimiters, quotes and line ends, sorted bytewise",
       "region,units\n\"North, upper\",1\n\"say \"\"hi\"\"\",2\n\"two\nlines\",3\nplain,4\n",
       {"region", "units:int32"},
       "region:label[North, upper,plain,say \"hi\",two\nlines] | units:int32",
       {{"North, upper", "1"}, {"say \"hi\"", "2"}, {"two\nlines", "3"}, {"plain", "4"}}},
      {"fields separated by blanks",
       "r u\nNorth 1\n  South\t2\n",
       {"r", "u:uint8", DuplicatePolicy::kError, 0},
       "r:label[North,South] | u:uint8",
       {{"North", "1"}, {"South", "2"}}},
      {"a row of zero measures is no cell",
       "r,u,x\na,0,0.00\nb,0,0.01\n",
       {"r", "u:int32,x:decimal(2)"},
       "r:label[a,b] | u:int32 x:decimal(2)",
       {{"b", "0 0.01"}}},
      {"sum adds each measure in its type",
       "r,u,x,f\nNorth,1,1.25,0.5\nSouth,5,0.01,1\nNorth,2,2.50,0.25\nNorth,-4,-0.05,2\n",
       {"r", "u:int8,x:decimal(2),f:float64", DuplicatePolicy::kSum},
       "r:label[North,South] | u:int8 x:decimal(2) f:float64",
       {{"North", "-1 3.70 2.75"}, {"South", "5 0.01 1"}}},
      {"last keeps the last row's measures",
       "r,u,x\nNorth,1,1.25\nSouth,5,0.01\nNorth,2,2.50\n",
       {"r", "u:int32,x:decimal(2)", DuplicatePolicy::kLast},
       "r:label[North,South] | u:int32 x:decimal(2)",
       {{"North", "2 2.50"}, {"South", "5 0.01"}}},
  };
  // One folder serves all cases, and each build writes over the input and the cube of the one
  // before.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Named built = buildNamed(dir, c.csv, c.columns);
    // ASSERT leaves the whole test at the first case that is not built. The first rejection is
    // added to the message because it usually says more than the outcome.
    ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt)
        << built.result.message << (built.rejections.empty() ? "" : built.rejections[0]);
    EXPECT_EQ(built.schema, c.schema);
    EXPECT_EQ(built.cells, c.cells);
  }
}

TEST(NamedBuildTest, RejectedRowsNameTheirLineColumnAndToken) {
  struct Case {
    const char* what;
    std::string csv;
    Columns columns;
    // The full list in order: a rejection too many fails the case as one too few does.
    std::vector<std::string> rejections;
  } cases[] = {
      {"a decimal with more places than its scale",
       "r,rev\na,1.234\n",
       {"r", "rev:decimal(2)"},
       {"line 2, position 3 (column 2): rev '1.234' has 3 decimal places, more than decimal(2) holds (values are "
        "never rounded)"}},
      {"a decimal that is not one",
       "r,rev\na,1.\nb,1e3\n",
       {"r", "rev:decimal(2)"},
       {"line 2, position 3 (column 2): rev '1.' is not a decimal number",
        "line 3, position 3 (column 2): rev '1e3' is not a decimal number"}},
      {"a month that does not exist",
       "m,v\n2024-12,1\n2024-13,1\n",
       {"m:month", "v"},
       {"line 3, position 1 (column 1): m '2024-13' is not a month (YYYY-MM)"}},
      {"a day that does not exist",
       "d,v\n2023-02-29,1\n",
       {"d:day", "v"},
       {"line 2, position 1 (column 1): d '2023-02-29' is not a day (YYYY-MM-DD)"}},
      {"a label in a column taken for integers",
       "n,v\n5,1\n6,1\nNorth,1\n",
       {"n", "v"},
       {"line 4, position 1 (column 1): n 'North' is not an integer (the column holds integers from line 2 on; give "
        "n:label in --dims for labels)"}},
      {"a label in a column taken for months",
       "m,v\n2024-05,1\nMay,1\n",
       {"m", "v"},
       {"line 3, position 1 (column 1): m 'May' is not a month (YYYY-MM) (the column holds months from line 2 on; "
        "give m:label in --dims for labels)"}},
      {"an integer outside its type",
       "r,v\na,128\nb,-1\n",
       {"r", "v:int8"},
       {"line 2, position 3 (column 2): v '128' is outside int8 (-128 to 127)"}},
      {"a negative unsigned integer",
       "r,v\na,-1\n",
       {"r", "v:uint16"},
       {"line 2, position 3 (column 2): v '-1' is outside uint16 (0 to 65535)"}},
      {"an integer past 64 bits",
       "r,v\na,18446744073709551616\n",
       {"r", "v:uint64"},
       {"line 2, position 3 (column 2): v '18446744073709551616' is outside uint64 (0 to 18446744073709551615)"}},
      {"a fraction in a measure given no type",
       "r,v\na,1.5\n",
       {"r", ""},
       {"line 2, position 3 (column 2): v '1.5' is not an integer; give the measure its type, such as --measures "
        "v:decimal(2) or v:float64"}},
      {"a float that is not a number",
       "r,f\na,nan\nb,1e999\nc,x1\n",
       {"r", "f:float64"},
       {"line 2, position 3 (column 2): f 'nan' is not a finite number",
        "line 3, position 3 (column 2): f '1e999' is not a finite number",
        "line 4, position 3 (column 2): f 'x1' is not a finite number"}},
      {"a float outside float32",
       "r,f\na,1e39\n",
       {"r", "f:float32"},
       {"line 2, position 3 (column 2): f '1e39' is outside float32"}},
      {"an index below 0",
       "i,v\n-1,1\n",
       {"i:index", "v"},
       {"line 2, position 1 (column 1): i '-1' is not an index (0 to 2147483646)"}},
      {"empty fields",
       "r,v\n,1\na,\n",
       {"r", "v"},
       {"line 2, position 1 (column 1): r is empty", "line 3, position 3 (column 2): v is empty"}},
      {"rows of another count of fields than the header",
       "r,v\na,1,2\nb\n",
       {"r", "v"},
       {"line 2: the row has 3 fields, not 2", "line 3: the row has 1 field, not 2"}},
      {"a quote inside an unquoted field, after a quoted one",
       "r,v\n\"a\",1\nb\"c,2\n",
       {"r", "v"},
       {"line 3, position 2 (column 1): a quote inside a field that is not quoted (quote the whole field, and "
        "double the quotes inside it)"}},
      {"a cell given twice names both lines",
       "r,v\na,1\nb,1\na,2\n",
       {"r", "v"},
       {"line 4: cell (a) is already given at line 2" + kDuplicateHint}},
      {"a sum outside its type names the cell",
       "r,m,v\na,2024-01,100\nb,2024-01,1\na,2024-01,100\n",
       {"r,m", "v:int8", DuplicatePolicy::kSum},
       {"line 4: cell (a, 2024-01): the sum of v reaches 200, which int8 does not hold"}},
      {"a decimal sum outside int64",
       "r,v\na,92233720368547758.07\na,0.01\n",
       {"r", "v:decimal(2)", DuplicatePolicy::kSum},
       {"line 3: cell (a): the sum of v reaches 92233720368547758.08, which decimal(2) does not hold"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Named built = buildNamed(dir, c.csv, c.columns);
    // Without skipBadRows a single rejected row withholds the cube, yet reading goes on, so the
    // cases with two or three bad rows expect each of them to be reported.
    EXPECT_EQ(built.result.outcome, BuildOutcome::kRowsRejected) << built.result.message;
    EXPECT_EQ(built.rejections, c.rejections);
    EXPECT_EQ(built.result.rowsRejected, c.rejections.size());
    // No case of this test is expected to leave a cube, so the shared folder holds none from an
    // earlier case that could confuse this check.
    EXPECT_FALSE(testing_support::fileExists(dir.file("out.holap")));
  }
}

// South's only row has a measure that is no integer, so South must not become a label with an
// empty coordinate. The second North row is a duplicate, which the error policy rejects even while
// bad rows are skipped; the first row stands with its 1. These are the two rejections counted.
TEST(NamedBuildTest, SkippedRowsLeaveTheirLabelsOut) {
  TempDir dir;
  Named built =
      buildNamed(dir, "r,v\nNorth,1\nSouth,x\nEast,2\nNorth,3\n", {"r", "v", DuplicatePolicy::kError, ',', true});
  ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt) << built.result.message;
  EXPECT_EQ(built.schema, "r:label[East,North] | v:int64");
  EXPECT_EQ(built.cells, (std::map<std::string, std::string>{{"East", "2"}, {"North", "1"}}));
  EXPECT_EQ(built.result.rowsRejected, 2u);
  EXPECT_EQ(built.rejections.size(), 2u);
}

// These faults come with a single message and no cube. Options that do not fit the columns are
// kRefused; an input without rows, or with values too far apart, is kInputUnusable. From
// -2000000000 to 2000000000 there are 4000000001 values, more than the 2147483647 coordinates of a
// dimension.
TEST(NamedBuildTest, ColumnsThatCannotBeFoundAreRefusedBeforeTheCube) {
  struct Case {
    const char* what;
    std::string csv;
    std::string dims, measures;
    // Some cases have no header, which buildNamed would always switch on, so this test fills the
    // options itself.
    bool header;
    BuildOutcome outcome;
    std::string message;
  } cases[] = {
      {"a name without a header", "a,1\n", "r", "", false, BuildOutcome::kRefused,
       "--dims: 'r' names a column, which needs --header (or give its position from 1)"},
      {"a name that the header lacks", "r,v\na,1\n", "q", "", true, BuildOutcome::kRefused,
       "--dims: no column is named 'q'; the header has 'r', 'v'"},
      {"a column named twice", "r,v\na,1\n", "r", "r", true, BuildOutcome::kRefused,
       "--measures: column 'r' is named twice"},
      {"a position past the fields", "a,1\n", "1", "3", false, BuildOutcome::kRefused,
       "--measures: column 3 is past the 2 fields of the first record"},
      {"no column left for a measure", "r\na\n", "r", "", true, BuildOutcome::kRefused,
       "--measures: no column is left for a measure"},
      {"no rows", "r,v\n", "r", "", true, BuildOutcome::kInputUnusable, "no rows to build from"},
      {"an empty input", "", "r", "", true, BuildOutcome::kInputUnusable, "no header and no rows"},
      {"a range wider than a dimension", "n,v\n-2000000000,1\n2000000000,1\n", "n", "", true,
       BuildOutcome::kInputUnusable, "n spans -2000000000 to 2000000000, more than a dimension holds (2147483647)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.file("in.csv"), c.csv);
    BuildOptions options;
    options.byName = true;
    options.header = c.header;
    options.delimiter = ',';
    // The text parses well in every case: whether its columns exist is known only once the build
    // has read the first record.
    ASSERT_TRUE(holap::parseDimensionColumns(c.dims, &options.dimensionColumns).ok());
    if (!c.measures.empty()) {
      ASSERT_TRUE(holap::parseMeasureColumns(c.measures, &options.measureColumns).ok());
    }
    holap::BuildResult result = holap::buildCubeFromRows(dir.file("in.csv"), dir.file("out.holap"), options);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    // A refusal must come before the output is created, so that no partial or empty cube is left
    // at its path.
    EXPECT_FALSE(testing_support::fileExists(dir.file("out.holap")));
  }
  // --chunks of another count than the dimensions.
  writeFile(dir.file("in.csv"), "r,m,v\na,2024-01,1\n");
  BuildOptions options;
  options.byName = true;
  options.header = true;
  options.delimiter = ',';
  // One extent is given for the two dimensions named below, and the build must refuse it rather
  // than fill in the second.
  options.shape.chunkSizes = {4};
  ASSERT_TRUE(holap::parseDimensionColumns("r,m", &options.dimensionColumns).ok());
  holap::BuildResult result = holap::buildCubeFromRows(dir.file("in.csv"), dir.file("out.holap"), options);
  EXPECT_EQ(result.outcome, BuildOutcome::kRefused);
  EXPECT_EQ(result.message, "--chunks gives 1 extents; --dims names 2 dimensions");
}

// The parsers look only at the texts and know no header. Blanks around a name are dropped, a kind
// or type must be one of the known words, and an empty entry between commas is a fault.
TEST(NamedBuildTest, OptionTextsAreReadStrictly) {
  std::vector<holap::DimensionColumn> dimensions;
  ASSERT_TRUE(holap::parseDimensionColumns("region, product ,month:month,2:label", &dimensions).ok());
  ASSERT_EQ(dimensions.size(), 4u);
  EXPECT_EQ(dimensions[1].column, "product");
  EXPECT_EQ(dimensions[2].kind, holap::ColumnKind::kMonth);
  // A position stays text at this stage, so "2" is still a column name here; it is matched to the
  // second column when the input is read.
  EXPECT_EQ(dimensions[3].column, "2");
  EXPECT_EQ(dimensions[3].kind, holap::ColumnKind::kLabels);
  EXPECT_EQ(holap::parseDimensionColumns("region:week", &dimensions).message,
            "'region:week': 'week' is not a kind (index, int, label, day, month or year)");
  EXPECT_EQ(holap::parseDimensionColumns("a,,b", &dimensions).message, "'' names no column");
  std::vector<holap::MeasureColumn> measures;
  ASSERT_TRUE(holap::parseMeasureColumns("units:int32,revenue:decimal(2),n", &measures).ok());
  ASSERT_EQ(measures.size(), 3u);
  EXPECT_EQ(measures[1].type, MeasureType::kDecimal);
  EXPECT_EQ(measures[1].scale, 2);
  // A measure without a type is marked as such instead of being given a default here. The build
  // needs the difference: its message for '1.5' in such a column suggests naming a type.
  EXPECT_FALSE(measures[2].typed);
  EXPECT_EQ(holap::parseMeasureColumns("units:int128", &measures).message,
            "'units:int128': 'int128' is not a type (int8 to int64, uint8 to uint64, float32, float64 or "
            "decimal(S))");
  // The cases tell a list of sizes from a list of columns. Texts that begin like a number, or with
  // nothing at all, count as sizes even when they are malformed, such as "1e3" or ",8". A name, or
  // a kind after a colon as in "1,2,3:month", makes the text a list of columns.
  struct {
    const char* text;
    bool sizes;
  } lists[] = {{"8,500,60", true}, {"0x10,8", true},    {"1e3", true},          {",8", true},
               {"-1,2", true},     {"region,8", false}, {"1,2,3:month", false}, {"x", false}};
  for (const auto& list : lists) EXPECT_EQ(holap::isSizeList(list.text), list.sizes) << list.text;
}

// The passes split among threads in pieces of a few bytes, each read on
// the guess that a record begins at the line it begins at: where quoted
// line ends, comments, blank lines, faults and a quote left open fall
// across pieces, the build is the one read in one piece, byte for byte and
// rejection for rejection.
TEST(NamedBuildTest, PiecesReadOnThreadsBuildWhatOneReaderBuilds) {
  struct Case {
    const char* what;
    std::string csv;
    Columns columns;
  } cases[] = {
      {"line ends inside quotes",
       "r,v,m\n\"a\nb\",1,2024-01\n\"c\n\n\nd\",2,2024-02\nplain,3,2024-03\n\"e,\n\"\"f\"\"\",4,2024-01\n"
       "\"x\ny\",5,2024-02\n",
       {"r,m", "v:int32"}},
      {"comments and blank lines with quotes in them, CRLF line ends",
       "r,v\r\n# \"not\r\n\r\n  \r\na,1\r\n#\"\"\r\n\"b\r\nc\",2\r\n\r\nd,3\r\n",
       {"r", "v:int8"}},
      {"faults in and around quotes, rows skipped",
       "r,v\nab\"c,1\n\"ok\",2\n\"bad\"x,3\n\"multi\nline\",4\nz\",5\n\"q\",6\n",
       {"r", "v", DuplicatePolicy::kError, ',', true}},
      {"rejected rows before and after the kinds are known",
       "n,v\nx,1.5\n,2\n7,3\nNorth,4\n8,5\n\"9\",6\n",
       {"n", "v", DuplicatePolicy::kError, ',', true}},
      {"duplicates across pieces", "r,v\na,1\nb,2\na,3\n\"b\",4\nc,5\na,6\n", {"r", "v:int16"}},
      {"duplicates summed across pieces",
       "r,v\na,1\nb,2\na,3\n\"b\",4\nc,5\na,6\n",
       {"r", "v:int16", DuplicatePolicy::kSum}},
      {"a quote left open", "r,v\na,1\nb,2\n\"c,3\nd,4\ne,5\n", {"r", "v"}},
      {"blank-separated fields", "r v\na 1\n\n  b 2\n# c 3\nc 3\n", {"r", "v", DuplicatePolicy::kError, 0}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reference is read by one thread with the default block size; the pieces below must agree
    // with it in everything compared.
    BuildOptions alone;
    alone.threads = 1;
    Named one = buildNamed(dir, c.csv, c.columns, alone, "one");
    // Sizes from 1 to 12 bytes are shorter than most of the records, so the cuts fall at many
    // different places: inside quotes, between CR and LF, and in comments.
    for (size_t bytes = 1; bytes <= 12; bytes++) {
      SCOPED_TRACE(bytes);
      BuildOptions split;
      split.threads = 3;
      split.blockBytes = bytes;
      Named pieces = buildNamed(dir, c.csv, c.columns, split, "pieces");
      // Outcomes are compared with each other and not with kBuilt, because some cases are meant to
      // fail: under the error policy the repeated a in "duplicates across pieces" is rejected.
      // Both byte strings are then empty.
      EXPECT_EQ(pieces.result.outcome, one.result.outcome);
      EXPECT_EQ(pieces.result.message, one.result.message);
      EXPECT_EQ(pieces.rejections, one.rejections);
      EXPECT_EQ(pieces.result.rowsRead, one.result.rowsRead);
      EXPECT_EQ(pieces.result.rowsRejected, one.result.rowsRejected);
      // The line count is compared as well, since a piece that starts on a wrong guess and is read
      // again could count its lines twice without changing the cube.
      EXPECT_EQ(pieces.result.linesRead, one.result.linesRead);
      EXPECT_EQ(pieces.schema, one.schema);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files into the log.
      EXPECT_TRUE(pieces.bytes == one.bytes);
    }
  }
}

// Rows enough that a budget of 1 MiB spills dozens of runs, more than one
// merge reads at once, with repeated cells for every policy: the cube is
// the one built in memory, byte for byte.
TEST(NamedBuildTest, ASpilledBuildWritesTheCubeBuiltInMemory) {
  // The fixed seed gives the same sequence of random numbers in each run, so a failure can be
  // repeated.
  std::mt19937 random(21);
  std::string csv = "region,product,month,units,revenue\n";
  // Cells already used, from which later rows repeat one. The list stops growing at 50000 entries,
  // so the repeated cells come from the early rows and turn up again far apart in the input.
  std::vector<std::string> given;
  for (int i = 0; i < 300000; i++) {
    std::string cell;
    // The check for an empty list comes first, as the draw in the branch divides by the list's
    // size.
    if (!given.empty() && random() % 8 == 0) {
      cell = given[random() % given.size()];
    } else {
      char text[64];
      // The order in which the arguments are evaluated is unspecified, so the rows may differ
      // between compilers. The test is not affected, since both builds read the same text.
      snprintf(text, sizeof text, "\"R %u\",SKU-%03u,%04u-%02u", static_cast<unsigned>(random() % 12),
               static_cast<unsigned>(random() % 300), static_cast<unsigned>(2020 + random() % 5),
               static_cast<unsigned>(1 + random() % 12));
      cell = text;
      if (given.size() < 50000) given.push_back(cell);
    }
    // Adding 10 to a number below 90 always gives two digits, so each revenue fits decimal(2)
    // without padding.
    csv += cell + "," + std::to_string(random() % 50) + "," + std::to_string(random() % 10000) + "." +
           std::to_string(10 + random() % 90) + "\n";
  }
  TempDir dir;
  // The error policy is left out because repeated cells would be rejected and no cube would be
  // built.
  for (DuplicatePolicy policy : {DuplicatePolicy::kSum, DuplicatePolicy::kLast}) {
    SCOPED_TRACE(static_cast<int>(policy));
    Columns columns{"region,product,month:month", "units:int32,revenue:decimal(2)", policy};
    Named memory = buildNamed(dir, csv, columns, {}, "memory");
    // This object lasts to the end of the loop body, so it is in force for the build with the 1
    // MiB budget, while the reference above was built before it.
    holap::LeastBuildMemoryForTesting small(1 << 20);
    BuildOptions spilling;
    spilling.memoryBytes = 1 << 20;
    Named spilled = buildNamed(dir, csv, columns, spilling, "spilled");
    ASSERT_EQ(memory.result.outcome, BuildOutcome::kBuilt) << memory.result.message;
    ASSERT_EQ(spilled.result.outcome, BuildOutcome::kBuilt) << spilled.result.message;
    // The reference must not have spilled, or the comparison would be between two spilled builds.
    EXPECT_EQ(memory.result.runsSpilled, 0u);
    EXPECT_GT(spilled.result.runsSpilled, 16u);  // more than a merge of 1 MiB reads at once
    EXPECT_TRUE(memory.bytes == spilled.bytes);
    EXPECT_EQ(memory.result.duplicatesResolved, spilled.result.duplicatesResolved);
    // About one row in eight is drawn from the list, some 37500 of 300000, and fresh draws repeat
    // cells by chance too, so 30000 is a bound that the rows clear easily.
    EXPECT_GT(memory.result.duplicatesResolved, 30000u);
    EXPECT_EQ(memory.schema, spilled.schema);
  }
}

// The records' sort and merge on their own: many runs merged in rounds of
// two give every record, in (key, tag) order, its cell with it.
TEST(NamedBuildTest, WideRunsMergeInRoundsInOrder) {
  TempDir dir;
  // The folder is declared before the runs, so it is destroyed after them; the runs hold a pointer
  // to it.
  holap::SpillFolder folder(dir.path());
  // Cells are 5 bytes here, and the memory is 4096 bytes. Each record carries a key and a tag of 8
  // bytes each as well, so 5000 records bring about 105000 bytes and must spill many times.
  holap::WideRuns runs(5, 1 << 12, &folder);
  runs.setFanInForTesting(2);
  std::mt19937 random(7);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> expected;
  for (uint64_t tag = 0; tag < 5000; tag++) {
    // With 700 keys for 5000 records, a key comes about seven times, in different runs, so the
    // order of tags within a key is tested and not only the order of keys.
    uint64_t key = random() % 700;
    std::string cell(5, '\0');
    // The bytes may include zeros, so cells are always turned into strings with an explicit
    // length.
    for (char& c : cell) c = static_cast<char>(random());
    expected.emplace_back(key, tag, cell);
    ASSERT_TRUE(runs.add(key, tag, reinterpret_cast<const unsigned char*>(cell.data())).ok());
  }
  // Tuples sort by key and then by tag. Each tag is used once, so the cell never decides the
  // order.
  std::sort(expected.begin(), expected.end());
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> merged;
  ASSERT_TRUE(runs.merge([&](uint64_t key, uint64_t tag, const unsigned char* cell) {
                    merged.emplace_back(key, tag, std::string(reinterpret_cast<const char*>(cell), 5));
                    return true;
                  })
                  .ok());
  // More than 8 runs cannot be merged two at a time in a single round, so this proves that the
  // rounds took place.
  EXPECT_GT(runs.runsSpilled(), 8u);
  EXPECT_TRUE(merged == expected);
}

// Records spilled by several parts, cut into ranges of keys and merged
// range by range as threads merge them: the ranges, one after another,
// give every record in (key, tag) order, and no key's records fall in two
// ranges, though a key's records lie in runs of every part, and whole
// ranges of keys lie in the runs of one part only (the others have no
// records there). Runs merged in rounds are cut as the first runs are.
TEST(NamedBuildTest, SpilledRecordsMergedByRangesOfKeysComeInOrder) {
  TempDir dir;
  holap::SpillFolder folder(dir.path());
  std::mt19937_64 random(13);
  struct Case {
    const char* what;
    size_t parts;
    size_t records;  // each
    uint64_t keys;   // of a part: a block of its own, and a few keys every part shares
    size_t fanIn;    // the runs one merge reads at once
  } cases[] = {
      {"parts in blocks of keys of their own", 3, 6000, 900, 1000},
      {"one key in every run", 2, 5000, 1, 1000},
      {"runs merged in rounds first", 3, 4000, 5000, 2},
      {"one part", 1, 9000, 1 << 20, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `parts` owns the runs, while `others` only points to those after the first, the form in
    // which the first part takes them when it spills for the ranges.
    std::vector<std::unique_ptr<holap::WideRuns>> parts;
    std::vector<holap::WideRuns*> others;
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> expected;
    // The tag runs on across the parts and is never reset, so it is unique among all records and
    // gives one definite order within a key.
    uint64_t tag = 0;
    for (size_t p = 0; p < c.parts; p++) {
      // Runs of a few hundred records each, which note every record's key;
      // runs merged in rounds note fewer, and a key's place is searched
      // between two noted keys.
      parts.push_back(std::make_unique<holap::WideRuns>(3, 1 << 16, &folder));
      parts.back()->setFanInForTesting(c.fanIn);
      if (p > 0) others.push_back(parts.back().get());
      for (size_t i = 0; i < c.records; i++, tag++) {
        // Keys 7 and 1 << 40 are every part's; the rest its own block.
        const uint64_t pick = random() % 10;
        // One record in ten has key 7 and one in ten 1 << 40, below and above all blocks. The rest
        // lie in the part's own block: with 900 keys, the second part has 2000000 to 2000899.
        const uint64_t key = pick == 0 ? 7 : pick == 1 ? uint64_t{1} << 40 : (p + 1) * 1000000 + random() % c.keys;
        std::string cell(3, '\0');
        for (char& b : cell) b = static_cast<char>(random());
        expected.emplace_back(key, tag, cell);
        ASSERT_TRUE(parts.back()->add(key, tag, reinterpret_cast<const unsigned char*>(cell.data())).ok());
      }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<holap::WideRuns*> all{parts[0].get()};
    all.insert(all.end(), others.begin(), others.end());
    // The records must have left memory, or the merge below would not be reading runs from files.
    ASSERT_FALSE(holap::WideRuns::allHeld(all));
    std::vector<uint64_t> cuts;
    // The first part is handed the others, and from here on it alone answers for the records of
    // all parts. 64 is the number of ranges asked for, an upper bound on the cuts returned.
    ASSERT_TRUE(parts[0]->spillForRanges(others, 64, &cuts).ok());
    EXPECT_LE(parts[0]->runsToMerge(), c.fanIn);
    // With a fan-in of 2 the rounds must end at exactly 2 runs, as both bounds are then 2. With a
    // fan-in of 1000 no round is needed, and at least 10 runs show that there was something to
    // merge.
    EXPECT_GE(parts[0]->runsToMerge(), std::min<size_t>(c.fanIn, 10));
    EXPECT_LE(cuts.size(), 64u);
    // With one key to a block, the two parts have four different keys between them: 7, 1000000,
    // 2000000 and 1 << 40. As a key is never split, few ranges are possible there, so that case
    // asks only for more than one.
    EXPECT_GT(cuts.size(), c.keys > 1 ? 8u : 1u);
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> merged;
    size_t emptyRanges = 0;
    for (size_t r = 0; r < cuts.size(); r++) {
      // The size before the merge is also the index of this range's first record, which the checks
      // below rely on.
      const size_t before = merged.size();
      ASSERT_TRUE(parts[0]
                      ->mergeSpilledRange(cuts, r, 1 << 12,
                                          [&](uint64_t key, uint64_t t, const unsigned char* cell) {
                                            merged.emplace_back(key, t,
                                                                std::string(reinterpret_cast<const char*>(cell), 3));
                                            return true;
                                          })
                      .ok());
      if (merged.size() == before) emptyRanges++;
      // The last record before this range is compared with its first. If the two keys were equal,
      // two threads would each see only some of a key's records and could not resolve its
      // duplicates. The checks on the sizes keep both indices valid.
      if (r > 0 && before > 0 && merged.size() > before) {
        EXPECT_LT(std::get<0>(merged[before - 1]), std::get<0>(merged[before])) << "a key in two ranges";
      }
      if (merged.size() > before) {
        // Range r holds the keys from cuts[r] up to but not including cuts[r + 1]; the last range
        // has no upper end.
        EXPECT_GE(std::get<0>(merged[before]), cuts[r]);
        if (r + 1 < cuts.size()) {
          EXPECT_LT(std::get<0>(merged.back()), cuts[r + 1]);
        }
      }
    }
    // Cuts are taken from keys that exist, so each range has work to do.
    EXPECT_EQ(emptyRanges, 0u);
    // Equality with the sorted records shows at once that none is lost, repeated, out of place or
    // joined to another's cell.
    EXPECT_TRUE(merged == expected);
  }
}

// Rows that repeat a cell, spilled with a budget that leaves room for the
// runs to be merged by ranges on threads, against the build in memory on
// one thread: the same cube for sum and last, and for error the same
// rejections, the first naming the same lines, whether the duplicate lies
// in the same run as its first row or in another.
TEST(NamedBuildTest, SpilledRangesResolveDuplicatesAsOneMergeDoes) {
  std::mt19937 random(29);
  std::string csv = "shop,day,units\n";
  for (int i = 0; i < 120000; i++) {
    // Few cells at first, so that their rows repeat within and across runs.
    const unsigned spread = i < 2000 ? 20 : 4000;
    const unsigned cell = static_cast<unsigned>(random() % spread);
    char row[64];
    // Remainder and quotient by 97 turn each cell number into a pair of its own: 200 gives shop s6
    // and day 2.
    snprintf(row, sizeof row, "s%u,%u,%u\n", cell % 97, cell / 97, static_cast<unsigned>(random() % 100));
    csv += row;
  }
  TempDir dir;
  // Skipping bad rows is tried with the error policy alone, where it decides between no cube and a
  // cube of the first rows.
  struct Case {
    DuplicatePolicy policy;
    bool skipBadRows;
  } cases[] = {{DuplicatePolicy::kError, false},
               {DuplicatePolicy::kError, true},
               {DuplicatePolicy::kSum, false},
               {DuplicatePolicy::kLast, false}};
  for (const Case& c : cases) {
    // Doubling the policy leaves room for the flag, so each of the four cases has a number of its
    // own in the trace.
    SCOPED_TRACE(static_cast<int>(c.policy) * 2 + c.skipBadRows);
    Columns columns{"shop,day:int", "units:int32", c.policy, ',', c.skipBadRows};
    BuildOptions one;
    one.threads = 1;
    Named memory = buildNamed(dir, csv, columns, one, "memory");
    EXPECT_EQ(memory.result.runsSpilled, 0u);
    // Declared after the reference build and inside the loop, this covers the three spilled builds
    // and ends before the next case builds its reference.
    holap::LeastBuildMemoryForTesting small(1 << 20);
    // One thread merges without sharing the work, and 3 and 8 divide it differently; the result
    // must not depend on the number.
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      BuildOptions spilling;
      spilling.memoryBytes = 2 << 20;
      spilling.threads = threads;
      Named spilled = buildNamed(dir, csv, columns, spilling, "spilled");
      EXPECT_EQ(spilled.result.outcome, memory.result.outcome) << spilled.result.message;
      EXPECT_GT(spilled.result.runsSpilled, 4u);
      // The lists must agree in order too, although ranges of keys are merged at the same time and
      // can finish in any order.
      EXPECT_EQ(spilled.rejections, memory.rejections);
      EXPECT_EQ(spilled.result.rowsRejected, memory.result.rowsRejected);
      EXPECT_EQ(spilled.result.duplicatesResolved, memory.result.duplicatesResolved);
      // Under the error policy without skipping there is no cube, and the rejections are what is
      // compared.
      if (memory.result.outcome == BuildOutcome::kBuilt) {
        EXPECT_TRUE(spilled.bytes == memory.bytes);
      }
    }
    if (c.policy == DuplicatePolicy::kError) {
      EXPECT_EQ(memory.result.outcome, c.skipBadRows ? BuildOutcome::kBuilt : BuildOutcome::kRowsRejected);
      ASSERT_FALSE(memory.rejections.empty());
      // The input has no faults but its repeated cells, so the first rejection must be one for a
      // duplicate.
      EXPECT_NE(memory.rejections[0].find(kDuplicateHint), std::string::npos) << memory.rejections[0];
    } else {
      ASSERT_EQ(memory.result.outcome, BuildOutcome::kBuilt) << memory.result.message;
      EXPECT_GT(memory.result.duplicatesResolved, 1000u);
    }
  }
}

}  // namespace

// The records of several parts held in memory, cut into ranges of keys and
// merged range by range: the ranges, one after another, give every record
// in (key, tag) order, and no key's records fall in two ranges. Parts of
// thousands of records are sorted a byte of the key at a time, so keys
// here differ in low, middle and high bytes, and share some.
TEST(NamedBuildTest, HeldRecordsMergedByRangesOfKeysComeInOrder) {
  TempDir dir;
  holap::SpillFolder folder(dir.path());
  std::mt19937_64 random(11);
  struct Case {
    const char* what;
    // The sizes mix thousands with 3, 1 and 0 records, so short parts and an empty one take part
    // in the same merge as long ones.
    std::vector<size_t> partRecords;
    // The mask decides which bits of a random key survive: 0x7 leaves eight keys, 0xfffff leaves
    // 20 bits across three bytes, and 0xff0000ff00000000 leaves only the highest byte and the
    // lowest byte of the upper half.
    uint64_t keyMask;
  } cases[] = {
      {"few keys, many repeats", {9000, 5000, 1}, 0x7},
      {"keys over three bytes", {20000, 3, 7000, 0}, 0xfffff},
      {"keys in high bytes only", {6000, 6000}, 0xff0000ff00000000ull},
      {"one part", {12000}, 0xffffffffffull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<holap::WideRuns>> parts;
    std::vector<holap::WideRuns*> pointers;
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> expected;
    uint64_t tag = 0;
    for (size_t records : c.partRecords) {
      // A budget of 256 MiB is far above what the records need, so nothing spills; allHeld
      // confirms it before the merges.
      parts.push_back(std::make_unique<holap::WideRuns>(3, uint64_t{1} << 28, &folder));
      pointers.push_back(parts.back().get());
      for (size_t i = 0; i < records; i++, tag++) {
        const uint64_t key = random() & c.keyMask;
        std::string cell(3, '\0');
        for (char& b : cell) b = static_cast<char>(random());
        expected.emplace_back(key, tag, cell);
        ASSERT_TRUE(parts.back()->add(key, tag, reinterpret_cast<const unsigned char*>(cell.data())).ok());
      }
      // Among the sizes, 9000 and 5000 are arranged and 1 is not; 0 is even, so the empty part is
      // arranged too.
      if (records % 2 == 0) parts.back()->arrange();  // arranged parts and parts only sorted alike
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_TRUE(holap::WideRuns::allHeld(pointers));
    // The same parts are cut and merged four times, so a merge must leave the records it reads in
    // place for the next.
    for (size_t ranges : {1, 2, 7, 64}) {
      SCOPED_TRACE(ranges);
      const std::vector<uint64_t> cuts = holap::WideRuns::cutKeys(pointers, ranges);
      // Fewer cuts than asked for are allowed: with eight keys and no key split, 64 ranges cannot
      // all have records.
      EXPECT_LE(cuts.size(), ranges);
      std::vector<std::tuple<uint64_t, uint64_t, std::string>> merged;
      for (size_t r = 0; r < cuts.size(); r++) {
        const size_t before = merged.size();
        holap::WideRuns::mergeHeldRange(pointers, cuts, r, [&](uint64_t key, uint64_t t, const unsigned char* cell) {
          merged.emplace_back(key, t, std::string(reinterpret_cast<const char*>(cell), 3));
          return true;
        });
        // As keys must not be split between ranges, each range that has records starts above the
        // last key merged so far.
        if (r > 0 && before > 0 && merged.size() > before) {
          EXPECT_LT(std::get<0>(merged[before - 1]), std::get<0>(merged[before])) << "a key in two ranges";
        }
      }
      EXPECT_TRUE(merged == expected);
    }
  }
}

// The rows that the first pass holds for the second, and rows read again
// where they do not fit their share of a small budget: the same cube, the
// same rejections with their lines, whatever part of the rows was held.
// The labels come in a different order in every piece, so that each
// piece's own ids must be mapped to the labels' ranks.
TEST(NamedBuildTest, RowsHeldOrReadAgainBuildTheSameCube) {
  std::mt19937 random(5);
  std::string csv = "shop,day,n,price\n";
  for (int i = 0; i < 20000; i++) {
    // Blocks of 1000 rows draw in turn from shops 0 to 39 and from 1 to 40, so shop 0 never occurs
    // in the odd blocks and shop 40 never in the even ones. Ranks are known only when the labels
    // of all pieces are brought together.
    const int shop = (i / 1000) % 2 ? 40 - static_cast<int>(random() % 40) : static_cast<int>(random() % 40);
    char row[96];
    // Days stop at 28, so each date exists in every month, and the only bad rows are those added
    // below.
    snprintf(row, sizeof row, "\"shop %02d\",2024-%02u-%02u,%u,%u.%02u\n", shop,
             1 + static_cast<unsigned>(random() % 12), 1 + static_cast<unsigned>(random() % 28),
             static_cast<unsigned>(random() % 10), static_cast<unsigned>(random() % 100),
             static_cast<unsigned>(random() % 100));
    csv += row;
    // Among 20000 rows this adds three lines, after rows 100, 8019 and 15938. The next line adds
    // two, after rows 50 and 10057, which makes the five rejections that every policy must at
    // least report.
    if (i % 7919 == 100) csv += "shop 01,2024-02-30,1,1.00\n";  // no such day
    if (i % 10007 == 50) csv += "shop 02,2024-02-03,x,1.00\n";
  }
  TempDir dir;
  for (DuplicatePolicy policy : {DuplicatePolicy::kError, DuplicatePolicy::kSum, DuplicatePolicy::kLast}) {
    SCOPED_TRACE(static_cast<int>(policy));
    // Three columns are dimensions, n among them, and the price is the only measure. Rows are
    // skipped so that a cube is built despite the bad lines.
    Columns columns{"shop,day,n:int", "price:decimal(2)", policy, ',', true};
    BuildOptions held;
    held.threads = 4;
    // Pieces of 16 KiB cut the text, of more than half a million bytes, into dozens of parts, each
    // meeting the labels in an order of its own.
    held.blockBytes = 16 << 10;
    Named all = buildNamed(dir, csv, columns, held, "held");
    ASSERT_EQ(all.result.outcome, BuildOutcome::kBuilt) << all.result.message;
    holap::LeastBuildMemoryForTesting small(1 << 20);
    // Copying the options keeps the threads and the pieces the same, so the budget is the only
    // thing that differs.
    BuildOptions tight = held;
    tight.memoryBytes = 1 << 20;  // a quarter of it holds about 6000 of the rows
    Named some = buildNamed(dir, csv, columns, tight, "tight");
    ASSERT_EQ(some.result.outcome, BuildOutcome::kBuilt) << some.result.message;
    EXPECT_TRUE(some.bytes == all.bytes);
    // Rows read again must report the same lines as rows held, with no rejection given twice for
    // being seen in both passes.
    EXPECT_EQ(some.rejections, all.rejections);
    EXPECT_EQ(some.result.rowsRejected, all.result.rowsRejected);
    EXPECT_EQ(some.result.duplicatesResolved, all.result.duplicatesResolved);
    EXPECT_EQ(some.schema, all.schema);
    EXPECT_GE(all.result.rowsRejected, 5u);
    if (policy == DuplicatePolicy::kError) {
      // Under the error policy a repeated cell is a rejected row, so the duplicates show up in
      // this count; under the other two they are counted as resolved.
      EXPECT_GT(all.result.rowsRejected, 100u);  // duplicates, each naming the line of the first
    } else {
      EXPECT_GT(all.result.duplicatesResolved, 100u);
    }
    // One reader over the whole text finds the same.
    BuildOptions alone;
    // With one thread and the default block size this shows that neither the pieces nor the
    // threads shaped the result that the two builds above share.
    alone.threads = 1;
    Named one = buildNamed(dir, csv, columns, alone, "one");
    EXPECT_TRUE(one.bytes == all.bytes);
    EXPECT_EQ(one.rejections, all.rejections);
  }
}
