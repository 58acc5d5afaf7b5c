// The holap tool on a cube with names, driven as a process: sum, count,
// min, max, mean and stats by name (--measure, --by names, --where sets and
// ranges of labels, dates and integers) against a brute-force reference
// over the cells written; get by labels, dump and info as a person reads
// them; the faults of a query by name, each named with its exit status; a
// damaged schema, which fails every read by name while the cells still
// read by coordinates; and the new options on a cube without names, which
// keeps printing as it always has.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/cubeSchema.h"
#include "support/testSupport.h"
#include "write/holapWriter.h"

using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The first argument is the command (sum, get, info and so on). `input` goes to the process as its
// standard input, which get reads, a tuple a line, when no tuple is on the command line.
ProcessResult holap(const std::vector<std::string>& arguments, const std::string& input = "") {
  return testing_support::runTool(arguments, input);
}

// ---- the cube ----

// region: 4 labels; month: 6 months from 2024-01; store: integers 100 to
// 102. Cells of units (int32), revenue (decimal(2)) and ratio (float32).
const std::vector<std::string> kRegions = {"East", "North", "South", "West"};
// Position is the coordinate, as in kRegions: coordinateName() and the tests index these lists
// with raw cell coordinates. The schema stores just the first month, so the list must start at
// 2024-01 and have no gaps to match what the tool prints.
const std::vector<std::string> kMonths = {"2024-01", "2024-02", "2024-03", "2024-04", "2024-05", "2024-06"};
// The sizes of region, month and store in that order. The first two must stay equal to the lengths
// of kRegions and kMonths, and keepAll() repeats the three numbers.
const std::vector<int32_t> kSizes = {4, 6, 3};

// Describes the cube that writeCube() fills from kSizes. The order of dimensions here is the order
// of coordinates in a Cells key, and of kDimensionNames.
std::shared_ptr<holap::Schema> salesSchema() {
  auto schema = std::make_shared<holap::Schema>();
  holap::SchemaDimension region;
  region.name = "region";
  region.kind = holap::DimensionKind::kLabels;
  region.labels = kRegions;
  holap::SchemaDimension month;
  month.name = "month";
  month.kind = holap::DimensionKind::kDates;
  month.unit = holap::DateUnit::kMonth;
  // Months counted from January 1970: 54 years make 648, so coordinate 0 is 2024-01 and coordinate
  // 5, month 653, is 2024-06.
  month.first = (2024 - 1970) * 12;
  holap::SchemaDimension store;
  store.name = "store";
  store.kind = holap::DimensionKind::kIntegerRange;
  // Coordinate c is named 100 + c, so the three stores are 100, 101 and 102.
  store.first = 100;
  schema->dimensions = {region, month, store};
  // The order and widths fix the layout of a cell's bytes: 4 for units, 8 for revenue, 4 for
  // ratio, 16 in all. writeCube() packs them at the matching offsets, so a change here needs one
  // there. The 2 is the number of decimal places, which makes the stored integer a count of cents.
  schema->measures = {{"units", holap::MeasureType::kInt32, 0},
                      {"revenue", holap::MeasureType::kDecimal, 2},
                      {"ratio", holap::MeasureType::kFloat32, 0}};
  // The comma in the title is part of the value; the info test expects it back unchanged in both
  // the text and the JSON.
  schema->attributes = {{"title", "Sales, first half"}, {"source", "shops"}};
  return schema;
}

// The reference's copy of one cell. The zero defaults agree with what get prints for a coordinate
// where nothing is stored.
struct Cell {
  int32_t units = 0;
  int64_t revenue = 0;  // cents
  float ratio = 0;      // a multiple of 0.25, so that sums are exact in any order
};

using Cells = std::map<std::vector<int32_t>, Cell>;

// About two cells in three, some with units 0 (a stored cell still: its
// other measures are not), negative values among them.
Cells randomCells(uint32_t seed) {
  // The C++ standard fixes the sequence mt19937 gives for a seed, and plain remainders are used
  // instead of the library's distributions, whose results may differ between implementations. The
  // same seed therefore gives the same cube everywhere.
  std::mt19937 rng(seed);
  Cells cells;
  for (int32_t r = 0; r < kSizes[0]; r++)
    for (int32_t m = 0; m < kSizes[1]; m++)
      for (int32_t s = 0; s < kSizes[2]; s++) {
        // A skipped coordinate uses up one draw and a kept one four, so changing any draw below
        // changes the cells that follow it too.
        if (rng() % 3 == 0) continue;
        Cell cell;
        // From -10 to 30, so sums can cancel and a minimum can lie below zero.
        cell.units = static_cast<int32_t>(rng() % 41) - 10;
        // Cents, from -500.00 to 1500.00.
        cell.revenue = static_cast<int64_t>(rng() % 200001) - 50000;
        // From 0 to 8 in steps of a quarter, each of which a float holds exactly.
        cell.ratio = static_cast<float>(rng() % 33) * 0.25f;
        // The reference counts each entry of the map as a stored cell, while a cell of zeros in
        // all measures reads like an absent one. One cent of revenue keeps such an entry from
        // arising.
        if (cell.units == 0 && cell.revenue == 0 && cell.ratio == 0) cell.revenue = 1;
        cells[{r, m, s}] = cell;
      }
  return cells;
}

// Writes `cells` as a cube file and returns `path`, so that the call can be used as a value.
// Failures are reported with EXPECT, because GoogleTest's ASSERT macros need a function returning
// void; a failed write therefore still returns the path and the test goes on.
std::string writeCube(const std::string& path, const Cells& cells, std::shared_ptr<const holap::Schema> schema) {
  holap::CubeShape shape{kSizes, {3, 4, 2}, 16};
  shape.schema = std::move(schema);
  holap::CubeWriter writer(shape);
  for (const auto& [at, cell] : cells) {
    // The measures are copied one at a time to offsets 0, 4 and 12. Copying the struct whole would
    // not do: a compiler usually pads between units and revenue to align the 64-bit value, and the
    // file's cell has no such gap.
    unsigned char bytes[16];
    memcpy(bytes, &cell.units, 4);
    memcpy(bytes + 4, &cell.revenue, 8);
    memcpy(bytes + 12, &cell.ratio, 4);
    EXPECT_TRUE(writer.addCell(at.data(), bytes).ok());
  }
  holap::Status written = writer.write(path);
  EXPECT_TRUE(written.ok()) << written.message;
  return path;
}

// ---- the reference ----

std::string cents(int64_t value) {
  // Zeros are put in front until there are three digits, so that one stands before the point. For
  // -5 the steps are "5", "005", "0.05" and then "-0.05". The sign is set aside first, or it would
  // be counted as a digit.
  std::string digits = std::to_string(value < 0 ? -value : value);
  while (digits.size() < 3) digits.insert(0, "0");
  digits.insert(digits.size() - 2, ".");
  return value < 0 ? "-" + digits : digits;
}

std::string shortest(double value) {
  // Without a precision, to_chars writes the shortest text that reads back as the same double:
  // 0.25 gives "0.25" and 8 gives "8". It adds no terminator, so the string is built up to the end
  // pointer it returns.
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Running figures of one group, for all three measures at once. A minimum or maximum means
// something once count is above 0; until then its zero is a placeholder, and figure() prints none
// for it.
struct Figures {
  int64_t count = 0;
  int64_t units = 0, unitsMin = 0, unitsMax = 0;
  int64_t revenue = 0, revenueMin = 0, revenueMax = 0;
  double ratio = 0, ratioMin = 0, ratioMax = 0;
};

void add(Figures& f, const Cell& cell) {
  // The first cell of a group sets both bounds whatever its value. Without the test on count, a
  // group holding just 5 would keep the initial 0 as its minimum, and a group holding just -4
  // would keep 0 as its maximum.
  auto bound = [&](auto value, auto& low, auto& high) {
    if (f.count == 0 || value < low) low = value;
    if (f.count == 0 || value > high) high = value;
  };
  // The braces widen units to int64_t and ratio to double, the types of the fields they are
  // compared with and stored in.
  bound(int64_t{cell.units}, f.unitsMin, f.unitsMax);
  bound(cell.revenue, f.revenueMin, f.revenueMax);
  bound(double{cell.ratio}, f.ratioMin, f.ratioMax);
  f.units += cell.units;
  f.revenue += cell.revenue;
  f.ratio += cell.ratio;
  // The count goes up last, since bound() reads it above to tell whether this is the group's first
  // cell.
  f.count++;
}

// The text of figure `what` ("sum", "min", ...) of measure `m` (0 units, 1
// revenue, 2 ratio), JSON's null for none.
std::string figure(const Figures& f, const std::string& what, int m, bool json) {
  // Text output marks a missing figure with a dash and JSON with null.
  const std::string none = json ? "null" : "-";
  // These two checks settle empty groups: a count of nothing is 0 and a sum of nothing falls
  // through to print as 0 or 0.00, while min, max and mean have no value.
  if (what == "count") return std::to_string(f.count);
  if (what != "sum" && f.count == 0) return none;
  if (what == "mean") {
    // Revenue is summed in cents, so its scale of 100 brings the mean back to whole units: 250
    // cents over 2 cells is 250 / 200, or 1.25.
    const double sums[] = {static_cast<double>(f.units), static_cast<double>(f.revenue), f.ratio};
    const double scale[] = {1, 100, 1};
    // A single division rounds once. Dividing by the count and then by 100 could round twice and
    // alter the last digit, which matters because the outputs are compared as text.
    return shortest(sums[m] / (static_cast<double>(f.count) * scale[m]));
  }
  // Position in the three arrays below. Count and mean have returned by now, so whatever is
  // neither sum nor min is max.
  const int pick = what == "sum" ? 0 : what == "min" ? 1 : 2;
  const int64_t units[] = {f.units, f.unitsMin, f.unitsMax};
  const int64_t revenue[] = {f.revenue, f.revenueMin, f.revenueMax};
  const double ratio[] = {f.ratio, f.ratioMin, f.ratioMax};
  if (m == 0) return std::to_string(units[pick]);
  if (m == 1) return cents(revenue[pick]);
  return shortest(ratio[pick]);
}

// Indexed by the measure numbers used in Query::measures and in figure(), in the order of the
// schema's measures.
const char* const kMeasureNames[] = {"units", "revenue", "ratio"};
const char* const kDimensionNames[] = {"region", "month", "store"};

// The name of coordinate c along dimension d. In JSON, labels and dates are quoted strings and
// stores stay bare numbers. Nothing is escaped here, as no region or month holds a character that
// JSON would require it for.
std::string coordinateName(int d, int32_t c, bool json) {
  if (d == 0) return json ? "\"" + kRegions[c] + "\"" : kRegions[c];
  if (d == 1) return json ? "\"" + kMonths[c] + "\"" : kMonths[c];
  return std::to_string(100 + c);
}

// What a command line means once its names are resolved by hand to numbers. The order of `by` is
// the order of the output's leading columns and need not follow the cube: {1, 0} groups by month,
// then region. `kept` must have one mask for each of the three dimensions, as long as that
// dimension.
struct Query {
  std::string command;                  // sum, count, min, max, mean, stats
  std::vector<int> measures;            // those printed: one, or every one
  std::vector<int> by;                  // grouped dimensions
  std::vector<std::vector<bool>> kept;  // per dimension, the coordinates kept
  bool json = false;
  bool allGroups = false;
};

// The output that `query` should print on `cells`, by brute force.
std::string expected(const Cells& cells, const Query& query) {
  // stats stands for four figures, in the order they are printed; any other command is its own
  // single figure.
  std::vector<std::string> figures = query.command == "stats" ? std::vector<std::string>{"count", "sum", "min", "max"}
                                                              : std::vector<std::string>{query.command};
  std::vector<std::pair<std::string, std::pair<std::string, int>>> columns;  // name, (figure, measure)
  // With more than one measure a column is headed "sum(units)", with one measure plain "sum".
  const bool several = query.measures.size() > 1;
  // The count belongs to the cell and not to a measure, so it gets one column in front however
  // many measures are shown. stats over three measures has 1 + 3 * 3 = 10 columns. The measure
  // number 0 beside it is ignored by figure().
  if (figures[0] == "count") columns.push_back({"count", {"count", 0}});
  // Columns run measure by measure, with the figures of each together: sum(units), min(units),
  // max(units), then sum(revenue).
  for (int m : query.measures)
    for (const std::string& what : figures)
      if (what != "count") columns.push_back({several ? what + "(" + kMeasureNames[m] + ")" : what, {what, m}});
  // Keyed by the coordinates of the grouped dimensions in the order of `by`. An ungrouped query
  // has the empty key, so all its cells fall into one group.
  std::map<std::vector<int32_t>, Figures> groups;
  for (const auto& [at, cell] : cells) {
    bool inside = true;
    for (int d = 0; d < 3; d++) inside = inside && query.kept[d][at[d]];
    if (!inside) continue;
    std::vector<int32_t> key;
    for (int d : query.by) key.push_back(at[d]);
    // Indexing creates a group with zero figures the first time its key is met, which is the state
    // add() expects.
    add(groups[key], cell);
  }
  std::string out;
  if (!query.json) {
    for (int d : query.by) out += (out.empty() ? "" : " ") + std::string(kDimensionNames[d]);
    for (const auto& column : columns) out += (out.empty() ? "" : " ") + column.first;
    out += "\n";
  }
  std::vector<std::string> lines;
  // Every combination of kept coordinates of the grouped dimensions, in order.
  std::vector<std::vector<int32_t>> keys = {{}};
  // Each pass extends the keys so far by each kept coordinate of one more dimension. Grouping by
  // month and region with three months kept gives 1, then 3, then 12 keys, the last dimension
  // varying fastest. An ungrouped query skips the loop and keeps the single empty key, which
  // yields its total.
  for (int d : query.by) {
    std::vector<std::vector<int32_t>> longer;
    for (const auto& key : keys)
      for (int32_t c = 0; c < kSizes[d]; c++)
        if (query.kept[d][c]) {
          longer.push_back(key);
          longer.back().push_back(c);
        }
    keys = longer;
  }
  for (const auto& key : keys) {
    // A key with no cells gets zero figures, without an entry being added to the map.
    const Figures f = groups.count(key) ? groups[key] : Figures{};
    // Empty groups are dropped unless --all-groups asks for them. The total of an ungrouped query
    // is printed even when no cell was selected, as in a count of 0.
    if (f.count == 0 && !query.allGroups && !query.by.empty()) continue;
    std::string line;
    for (size_t g = 0; g < key.size(); g++) {
      const std::string name = coordinateName(query.by[g], key[g], query.json);
      line += query.json ? (g ? ", \"" : "\"") + std::string(kDimensionNames[query.by[g]]) + "\": " + name
                         : (g ? " " : "") + name;
    }
    // The separator depends on whether the line is still empty, not on c, because the first figure
    // follows the group's names in a grouped query and opens the line in an ungrouped one.
    for (size_t c = 0; c < columns.size(); c++) {
      const std::string value = figure(f, columns[c].second.first, columns[c].second.second, query.json);
      line += query.json ? (line.empty() ? "\"" : ", \"") + columns[c].first + "\": " + value
                         : (line.empty() ? "" : " ") + value;
    }
    lines.push_back(query.json ? "  {" + line + "}" : line);
  }
  if (!query.json) {
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
  // A grouped JSON query whose groups are all dropped still prints a valid array, on one line.
  if (lines.empty()) return "[]\n";
  // The separator is put before each object: an opening bracket before the first and a comma
  // before the others, so none trails after the last.
  for (size_t i = 0; i < lines.size(); i++) out += (i ? ",\n" : "[\n") + lines[i];
  return out + "\n]\n";
}

std::vector<std::vector<bool>> keepAll() {
  return {std::vector<bool>(4, true), std::vector<bool>(6, true), std::vector<bool>(3, true)};
}

// `all` with only the coordinates of `kept` kept along dimension d.
std::vector<std::vector<bool>> keepOnly(std::vector<std::vector<bool>> all, int d, const std::vector<int32_t>& kept) {
  // Replaces the mask of dimension d; it does not intersect with what was there. `all` is a copy,
  // so the caller's masks stay whole and calls can be nested to filter several dimensions. Two
  // filters on the same dimension must be combined by the caller into one list.
  all[d].assign(all[d].size(), false);
  for (int32_t c : kept) all[d][c] = true;
  return all;
}

// GoogleTest builds a new fixture object for each test, so the sales cube is written afresh each
// time. `cells` is the content of the file at `cube` and serves as the reference; it should not be
// changed after SetUp().
class NamedQueryTest : public testing_support::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    cells = randomCells(2024);
    cube = writeCube(dir.file("sales.holap"), cells, salesSchema());
  }
  TempDir dir;
  Cells cells;
  std::string cube;
};

TEST_F(NamedQueryTest, AggregatesByNameAreThoseOfTheCellsSelected) {
  const auto all = keepAll();
  struct Case {
    std::vector<std::string> options;
    Query query;
  };
  // All three measures, which is what a command shows when --measure is left out.
  const std::vector<int> every = {0, 1, 2};
  // Each entry pairs a command line with its meaning in coordinates, worked out by hand. Ranges
  // include both ends, so month=2024-02..2024-04 is coordinates 1, 2 and 3. In the entry with
  // --box, 1:2 keeps North and South and the filter keeps North and West, which leaves region 1
  // alone.
  const std::vector<Case> cases = {
      {{"sum"}, {"sum", every, {}, all}},
      {{"count"}, {"count", {0}, {}, all}},
      {{"stats", "--measure", "revenue"}, {"stats", {1}, {}, all}},
      {{"sum", "--measure", "revenue", "--by", "region"}, {"sum", {1}, {0}, all}},
      {{"sum", "--by", "region,month"}, {"sum", every, {0, 1}, all}},
      {{"stats", "--measure", "units", "--by", "month,region", "--where", "month=2024-02..2024-04"},
       {"stats", {0}, {1, 0}, keepOnly(all, 1, {1, 2, 3})}},
      {{"count", "--by", "month", "--where", "region=North,South"}, {"count", {0}, {1}, keepOnly(all, 0, {1, 2})}},
      {{"min", "--measure", "ratio", "--by", "store", "--where", "store=101..102"},
       {"min", {2}, {2}, keepOnly(all, 2, {1, 2})}},
      {{"max", "--by", "region", "--where", "month=2024-01,2024-03..2024-04,2024-06", "--where", "region=East..North"},
       {"max", every, {0}, keepOnly(keepOnly(all, 1, {0, 2, 3, 5}), 0, {0, 1})}},
      {{"mean", "--by", "2"}, {"mean", every, {2}, all}},
      {{"mean", "--measure", "revenue", "--by", "region", "--where", "store=100"},
       {"mean", {1}, {0}, keepOnly(all, 2, {0})}},
      // --box and --where together keep what both keep.
      {{"sum", "--measure", "units", "--by", "month", "--box", "1:2,*,*", "--where", "month=2024-03..2024-06",
        "--where", "region=North,West"},
       {"sum", {0}, {1}, keepOnly(keepOnly(all, 1, {2, 3, 4, 5}), 0, {1})}},
      {{"stats", "--by", "region,store", "--all-groups", "--where", "month=2024-05"},
       {"stats", every, {0, 2}, keepOnly(all, 1, {4}), false, true}},
      {{"sum", "--measure", "units", "--by", "store", "--json"}, {"sum", {0}, {2}, all, true}},
      {{"stats", "--by", "region,month", "--json", "--where", "store=102"},
       {"stats", every, {0, 1}, keepOnly(all, 2, {2}), true}},
      {{"mean", "--json"}, {"mean", every, {}, all, true}},
      {{"max", "--measure", "ratio", "--by", "region", "--json", "--all-groups", "--where", "region=West", "--where",
        "month=2024-01"},
       {"max", {2}, {0}, keepOnly(keepOnly(all, 0, {3}), 1, {0}), true, true}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.options;
    // The options begin with the command, and the cube's path goes right after it.
    arguments.insert(arguments.begin() + 1, cube);
    std::string line;
    for (const std::string& word : arguments) line += word + " ";
    SCOPED_TRACE(line);
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The whole output is compared, so headers, separators, the order of groups and the final
    // newline count as much as the figures.
    EXPECT_EQ(result.out, expected(cells, c.query));
  }
}

TEST_F(NamedQueryTest, AQueryByNameThatCannotBeAnsweredSaysWhyAndExitsTwo) {
  struct Case {
    std::vector<std::string> options;  // after the command and the cube
    std::string fault;                 // after "holap sum: CUBE: "
  };
  // The list offered when a name resembles none of the dimensions; a near miss such as 'regoin'
  // gets a single suggestion instead.
  const std::string dims = "(the dimensions are 'region', 'month' and 'store', or 0 to 2)";
  // A number names a dimension as well as its name does, which is why region,0 and region=North
  // with 0=South are duplicates. Text that is no date at all, such as 2024-13, has a different
  // fault from a real date beyond the cube, such as 2023-12, and an outside end of a range is
  // named alone.
  const std::vector<Case> cases = {
      {{"--by", "regoin"}, "--by: 'regoin' is not a dimension (did you mean 'region'?)"},
      {{"--by", "place"}, "--by: 'place' is not a dimension " + dims},
      {{"--by", "3"}, "--by: '3' is not a dimension " + dims},
      {{"--by", "region,0"}, "--by: dimension 'region' is given twice"},
      {{"--measure", "revnue"}, "--measure: 'revnue' is not a measure (did you mean 'revenue'?)"},
      {{"--measure", "price"}, "--measure: 'price' is not a measure (the measures are 'units', 'revenue' and 'ratio')"},
      {{"--where", "regoin=North"}, "--where: 'regoin' is not a dimension (did you mean 'region'?)"},
      {{"--where", "region=Nowhere"}, "--where: 'Nowhere' is not a label of 'region'"},
      {{"--where", "region=North,Nowhere"}, "--where: 'Nowhere' is not a label of 'region'"},
      {{"--where", "region"},
       "--where: 'region' is not DIM=VALUES (such as region=North,South or "
       "month=2024-01..2024-06)"},
      {{"--where", "month=2024-13"}, "--where: '2024-13' is not a date of 'month' (YYYY-MM)"},
      {{"--where", "month=2024-06..2024-01"}, "--where: '2024-06..2024-01' has its low end above its high end"},
      {{"--where", "month=..2024-02"}, "--where: '..2024-02' is not a range lo..hi: an end is missing"},
      {{"--where", "month=2024-01.."}, "--where: '2024-01..' is not a range lo..hi: an end is missing"},
      {{"--where", "month=2023-12..2024-02"}, "--where: '2023-12' is outside 'month' (2024-01 to 2024-06)"},
      {{"--where", "store=1o1"}, "--where: '1o1' is not an integer coordinate of 'store'"},
      {{"--where", "store=99..101"}, "--where: '99' is outside 'store' (100 to 102)"},
      {{"--where", "region=North", "--where", "0=South"},
       "--where: dimension 'region' is given twice (one --where a dimension, its values a set a,b,c)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"sum", cube};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.fault);
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    // The fault must be the one line on standard error, and nothing may reach standard output, so
    // a partial answer fails the test too.
    EXPECT_EQ(result.err, "holap sum: " + cube + ": " + c.fault + "\n");
  }
}

// The measures of a cell as get and dump print them.
std::string measuresText(const Cell& cell) {
  // The ratio is widened to double before it is printed. For quarters this changes nothing, but a
  // float such as 0.1 would come out with the extra digits of its double value.
  return std::to_string(cell.units) + " " + cents(cell.revenue) + " " + shortest(cell.ratio);
}

TEST_F(NamedQueryTest, GetTakesNamesOrCoordinatesAndPrintsEveryMeasure) {
  // The map's first entry, the stored cell lowest in region, month, store order. Both references
  // stay valid because the test does not change the map.
  const Cell& stored = cells.begin()->second;
  const std::vector<int32_t>& at = cells.begin()->first;
  // Looks through the 24 cells of store 101 for one that was not written. Both loops test
  // absent.empty(), so the first find ends the two together.
  std::vector<int32_t> absent;
  for (int32_t r = 0; r < 4 && absent.empty(); r++)
    for (int32_t m = 0; m < 6 && absent.empty(); m++)
      if (!cells.count({r, m, 1})) absent = {r, m, 1};
  ASSERT_FALSE(absent.empty());
  // Builds a tuple by name. The shuffled form puts the store first, to show that a named tuple may
  // give its dimensions in any order.
  auto named = [](const std::vector<int32_t>& c, bool shuffled) {
    const std::string region = "region=" + kRegions[c[0]], month = "month=" + kMonths[c[1]],
                      store = "store=" + std::to_string(100 + c[2]);
    return shuffled ? store + "," + region + "," + month : region + "," + month + "," + store;
  };
  // The same cell by raw coordinates, where the store is 0 to 2 and not 100 to 102.
  auto integers = [](const std::vector<int32_t>& c) {
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
  };
  // One line for each tuple, in the order asked: the stored cell three times, then the absent one,
  // which reads as zeros and is no error.
  const std::string expectedOut =
      measuresText(stored) + "\n" + measuresText(stored) + "\n" + measuresText(stored) + "\n0 0.00 0\n";
  ProcessResult arguments = holap({"get", cube, named(at, false), named(at, true), integers(at), named(absent, true)});
  EXPECT_EQ(arguments.exitStatus, 0) << arguments.err;
  EXPECT_EQ(arguments.out, expectedOut);
  // The same four tuples through standard input must give the same output as on the command line.
  ProcessResult lines = holap({"get", cube}, named(at, false) + "\n" + named(at, true) + "\n" + integers(at) + "\n" +
                                                 named(absent, true) + "\n");
  EXPECT_EQ(lines.exitStatus, 0) << lines.err;
  EXPECT_EQ(lines.out, expectedOut);
  EXPECT_EQ(lines.err, "");

  // Each bad tuple is a line of its own and a report naming it; the others
  // are answered.
  struct Case {
    std::string tuple, line, fault;
  };
  // A well-formed name that the dimension does not hold is out of range, like region=Nowhere or
  // month 2024-07. Text that cannot be read as a complete tuple is malformed: a date short of a
  // digit, an unknown, missing or repeated dimension, or a part without an equals sign.
  const std::vector<Case> cases = {
      {"region=Nowhere,month=2024-01,store=100", "error: out of range", "'Nowhere' is not a label of 'region'"},
      {"region=North,month=2024-07,store=100", "error: out of range",
       "'2024-07' is outside 'month' (2024-01 to 2024-06)"},
      {"region=North,month=2024-1,store=100", "error: malformed tuple", "'2024-1' is not a date of 'month' (YYYY-MM)"},
      {"region=North,month=2024-01,stor=100", "error: malformed tuple",
       "'stor' is not a dimension (did you mean 'store'?)"},
      {"region=North", "error: malformed tuple", "no name is given for dimensions 'month' and 'store'"},
      {"region=North,month=2024-01,store=100,region=East", "error: malformed tuple",
       "dimension 'region' is given twice"},
      {"North,month=2024-01,store=100", "error: malformed tuple", "'North' is not DIM=NAME (such as region=North)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tuple);
    // The bad tuple stands between two good ones, so its error line must keep its place in the
    // output and the tuple after it must still be answered. The exit status is 1, where a faulty
    // aggregate query exits with 2.
    ProcessResult result = holap({"get", cube, integers(at), c.tuple, integers(at)});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, measuresText(stored) + "\n" + c.line + "\n" + measuresText(stored) + "\n");
    EXPECT_EQ(result.err, "holap get: " + cube + ": tuple '" + c.tuple + "': " + c.fault + "\n");
    ProcessResult input = holap({"get", cube}, c.tuple + "\n");
    EXPECT_EQ(input.exitStatus, 1);
    EXPECT_EQ(input.out, c.line + "\n");
    // The report is the same whether the tuple came as an argument or as a line of input.
    EXPECT_EQ(input.err, result.err);
  }
}

TEST_F(NamedQueryTest, DumpPrintsANamedHeaderThenNamesAndEveryMeasure) {
  ProcessResult dump = holap({"dump", cube});
  EXPECT_EQ(dump.exitStatus, 0) << dump.err;
  std::vector<std::string> lines = testing_support::splitLines(dump.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "region month store units revenue ratio");
  std::vector<std::string> rows(lines.begin() + 1, lines.end()), expectedRows;
  for (const auto& [at, cell] : cells)
    expectedRows.push_back(kRegions[at[0]] + " " + kMonths[at[1]] + " " + std::to_string(100 + at[2]) + " " +
                           measuresText(cell));
  // Both sides are sorted, so the order of a full dump is left open. Comparing the sorted lists
  // still catches a missing, extra or repeated row.
  std::sort(rows.begin(), rows.end());
  std::sort(expectedRows.begin(), expectedRows.end());
  EXPECT_EQ(rows, expectedRows);
  // --box still takes coordinates.
  ProcessResult boxed = holap({"dump", cube, "--box", "1,*,2"});
  EXPECT_EQ(boxed.exitStatus, 0) << boxed.err;
  std::string expectedBoxed = "region month store units revenue ratio\n";
  for (const auto& [at, cell] : cells)
    if (at[0] == 1 && at[2] == 2) expectedBoxed += "North " + kMonths[at[1]] + " 102 " + measuresText(cell) + "\n";
  // Here the rows are not sorted first: they must come in order of month, the one dimension the
  // box leaves free.
  EXPECT_EQ(boxed.out, expectedBoxed);
}

TEST_F(NamedQueryTest, InfoShowsTheSchema) {
  ProcessResult info = holap({"info", cube});
  EXPECT_EQ(info.exitStatus, 0) << info.err;
  // One search for the whole block fixes the order of these lines and that nothing stands between
  // them. It ends at the parenthesis after the number of cells, so what follows there is not
  // checked.
  EXPECT_NE(info.out.find("cell size:      16 bytes\n"
                          "dimension 0:    region: labels, 4, East to West\n"
                          "dimension 1:    month: dates (month), 6, 2024-01 to 2024-06\n"
                          "dimension 2:    store: integers, 3, 100 to 102\n"
                          "measure 0:      units: int32\n"
                          "measure 1:      revenue: decimal(2)\n"
                          "measure 2:      ratio: float32\n"
                          "attribute:      title: Sales, first half\n"
                          "attribute:      source: shops\n"
                          "cells stored:   " +
                          std::to_string(cells.size()) + " ("),
            std::string::npos)
      << info.out;
  ProcessResult json = holap({"info", "--json", cube});
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  // The expected end of the JSON, from the last line before the schema to the closing brace, so
  // the schema must be the final member. The stores' first and last are numbers, those of labels
  // and dates strings.
  const std::string schema =
      "    \"notes\": 0\n"
      "  },\n"
      "  \"schema\": {\n"
      "    \"dimensions\": [\n"
      "      {\"name\": \"region\", \"kind\": \"labels\", \"size\": 4, \"first\": \"East\", \"last\": \"West\"},\n"
      "      {\"name\": \"month\", \"kind\": \"dates\", \"unit\": \"month\", \"size\": 6, \"first\": \"2024-01\", "
      "\"last\": \"2024-06\"},\n"
      "      {\"name\": \"store\", \"kind\": \"integer range\", \"size\": 3, \"first\": 100, \"last\": 102}\n"
      "    ],\n"
      "    \"measures\": [\n"
      "      {\"name\": \"units\", \"type\": \"int32\"},\n"
      "      {\"name\": \"revenue\", \"type\": \"decimal(2)\"},\n"
      "      {\"name\": \"ratio\", \"type\": \"float32\"}\n"
      "    ],\n"
      "    \"attributes\": {\"title\": \"Sales, first half\", \"source\": \"shops\"}\n"
      "  }\n"
      "}\n";
  // The sizes are unsigned: with a shorter output the subtraction below would wrap to a huge
  // position and substr would throw. The assertion ends the test with a plain failure instead.
  ASSERT_GE(json.out.size(), schema.size());
  EXPECT_EQ(json.out.substr(json.out.size() - schema.size()), schema);
  ProcessResult pages = holap({"info", "--pages", cube});
  EXPECT_EQ(pages.exitStatus, 0) << pages.err;
  EXPECT_NE(pages.out.find("notes: 0\ndimension 0: region: labels, 4, East to West\n"), std::string::npos) << pages.out;
}

// Labels that hold a comma, "..", a quote: a filter finds each as itself,
// and JSON escapes it.
TEST_F(NamedQueryTest, LabelsThatLookLikeSyntaxAreFoundAsThemselves) {
  auto schema = std::make_shared<holap::Schema>();
  holap::SchemaDimension name;
  name.name = "name";
  name.kind = holap::DimensionKind::kLabels;
  // In ascending byte order, where capitals come before small letters, so the range from c to
  // q"uote covers coordinates 2 and 3.
  name.labels = {"A..B", "a,b", "c", "q\"uote"};
  schema->dimensions = {name};
  schema->measures = {{"n", holap::MeasureType::kUInt8, 0}};
  holap::CubeShape shape{{4}, {4}, 1};
  shape.schema = schema;
  holap::CubeWriter writer(shape);
  // Cell c holds c + 1, so each sum tells which label the filter found: 1 for A..B, 2 for a,b, 3
  // for c and 4 for q"uote.
  for (int32_t c = 0; c < 4; c++) ASSERT_TRUE(writer.addCell({c}, uint32_t(c + 1)).ok());
  const std::string path = dir.file("odd.holap");
  ASSERT_TRUE(writer.write(path).ok());
  struct Case {
    std::string where, out;
  };
  // A whole label wins over the syntax it resembles: a,b is one label and not a set of two, and
  // A..B is no range. The last entry mixes such a label with a true range and must leave out a,b.
  // Groups come out in the order of the labels, whatever order the filter gives.
  const std::vector<Case> cases = {
      {"name=A..B", "name sum\nA..B 1\n"},
      {"name=a,b", "name sum\na,b 2\n"},
      {"name=c,A..B", "name sum\nA..B 1\nc 3\n"},
      {"name=A..B,c..q\"uote", "name sum\nA..B 1\nc 3\nq\"uote 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ProcessResult result = holap({"sum", path, "--by", "name", "--where", c.where});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
  ProcessResult json = holap({"sum", path, "--by", "0", "--json", "--where", "name=q\"uote"});
  EXPECT_EQ(json.out, "[\n  {\"name\": \"q\\\"uote\", \"sum\": 4}\n]\n");
}

// A cube of int32 cells, 3 x 12, with `schema` (region, month; units) or
// without one.
std::string writeSmallCube(const std::string& path, bool named) {
  // Cells and shape are the same with or without names, so two files written here can be compared
  // answer by answer.
  holap::CubeShape shape{{3, 12}, {2, 4}, 4};
  if (named) {
    auto schema = std::make_shared<holap::Schema>();
    holap::SchemaDimension region;
    region.name = "region";
    region.kind = holap::DimensionKind::kLabels;
    region.labels = {"East", "North", "South"};
    holap::SchemaDimension month;
    month.name = "month";
    month.kind = holap::DimensionKind::kDates;
    month.unit = holap::DateUnit::kMonth;
    month.first = (2024 - 1970) * 12;
    schema->dimensions = {region, month};
    schema->measures = {{"units", holap::MeasureType::kInt32, 0}};
    shape.schema = schema;
  }
  holap::CubeWriter writer(shape);
  // Later expectations are worked out from these six cells. The rows add up to 7, -1 and 8, the
  // total is 14, and the mean is 14 / 6. Coordinate 1 of the second dimension is 2024-02 and 11 is
  // 2024-12.
  const std::vector<std::pair<std::vector<int32_t>, int32_t>> cells = {{{0, 1}, 5}, {{0, 3}, 2},  {{1, 1}, -4},
                                                                       {{2, 0}, 7}, {{2, 11}, 1}, {{1, 6}, 3}};
  for (const auto& [at, value] : cells) EXPECT_TRUE(writer.addCell(at, value).ok());
  EXPECT_TRUE(writer.write(path).ok());
  return path;
}

// A damaged schema fails every read by name, in its own words, while the
// cells still read by their coordinates as a cube without names does.
TEST_F(NamedQueryTest, ADamagedSchemaFailsReadsByNameAndLeavesReadsByCoordinates) {
  const std::string plain = writeSmallCube(dir.file("plain.holap"), false);
  const std::string path = writeSmallCube(dir.file("damaged.holap"), true);
  std::string bytes = readFile(path);
  // Flipping a bit changes the byte whatever its value, so the damage is certain.
  bytes[bytes.size() - 1] ^= 0x20;  // the checksum
  writeFile(path, bytes);
  ProcessResult check = holap({"check", path});
  ASSERT_EQ(check.exitStatus, 1);
  const std::string prefix = path + ": error: ";
  ASSERT_EQ(check.out.rfind(prefix, 0), 0u) << check.out;
  // The wording of the damage is taken from check's own report, less the prefix and the final
  // newline. The test thus demands that other commands say the same thing, without fixing the
  // words. The assertion on the prefix comes first because the cut relies on it.
  const std::string damage = check.out.substr(prefix.size(), check.out.size() - prefix.size() - 1);
  // A filter needs the schema even when it gives the dimension by number, as in 0=1, and so does
  // --measure. All four commands must stop with status 2 before printing anything.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"sum", path, "--by", "region"},
           {"count", path, "--where", "region=East"},
           {"mean", path, "--where", "0=1"},
           {"max", path, "--measure", "units"},
       }) {
    SCOPED_TRACE(arguments[0] + " " + arguments[2]);
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "holap " + arguments[0] + ": " + path + ": " + damage + "\n");
  }
  // The tuple of coordinates is answered, 5 being the cell at (0, 1). The named one counts as
  // malformed, since its names cannot be looked up, and makes the status 1.
  ProcessResult named = holap({"get", path, "0,1", "region=East,month=2024-02"});
  EXPECT_EQ(named.exitStatus, 1);
  EXPECT_EQ(named.out, "5\nerror: malformed tuple\n");
  EXPECT_EQ(named.err, "holap get: " + path + ": tuple 'region=East,month=2024-02': " + damage + "\n");
  // By coordinates, it answers as the same cube without names.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"sum"},
                                             {"stats", "--by", "1", "--box", "0:1,*"},
                                             {"mean", "--by", "0"},
                                             {"get", "0,1", "2,11", "1,2"},
                                             {"dump"}}) {
    std::vector<std::string> onDamaged = arguments, onPlain = arguments;
    onDamaged.insert(onDamaged.begin() + 1, path);
    onPlain.insert(onPlain.begin() + 1, plain);
    SCOPED_TRACE(arguments[0]);
    // This local `expected` hides the function of that name; the reference here is the tool's own
    // answer on the plain cube.
    ProcessResult damaged = holap(onDamaged), expected = holap(onPlain);
    EXPECT_EQ(damaged.exitStatus, 0) << damaged.err;
    EXPECT_EQ(damaged.out, expected.out);
    // Reads by coordinates do not mention the damage at all.
    EXPECT_EQ(damaged.err, "");
  }
  // info shows the rest of the cube and says what is wrong with its names.
  ProcessResult info = holap({"info", path});
  EXPECT_EQ(info.exitStatus, 1);
  EXPECT_EQ(info.err, "holap info: " + path + ": " + damage + "\n");
  EXPECT_EQ(info.out.find("dimension 0:"), std::string::npos) << info.out;
}

// Cells wider than a number are read only through their measures: with the
// schema damaged, every aggregate names the damage, not the cells' width.
TEST_F(NamedQueryTest, ADamagedSchemaOfWideCellsIsTheFaultEveryAggregateNames) {
  // A cell of 12 bytes holds three int32 measures, too wide to be read as one number.
  holap::CubeShape shape{{3, 4}, {2, 2}, 12};
  auto schema = std::make_shared<holap::Schema>();
  schema->dimensions = {{"store", holap::DimensionKind::kIndex, 0, holap::DateUnit::kDay, {}},
                        {"week", holap::DimensionKind::kIndex, 0, holap::DateUnit::kDay, {}}};
  schema->measures = {{"units", holap::MeasureType::kInt32, 0},
                      {"returns", holap::MeasureType::kInt32, 0},
                      {"visits", holap::MeasureType::kInt32, 0}};
  shape.schema = schema;
  holap::CubeWriter writer(shape);
  const int32_t at[2] = {1, 2};
  // An array of int32_t has no padding, so its bytes are already the cell's layout, in the order
  // of the measures.
  const int32_t cell[3] = {9, 1, 4};
  ASSERT_TRUE(writer.addCell(at, cell).ok());
  const std::string path = dir.file("wide.holap");
  ASSERT_TRUE(writer.write(path).ok());
  std::string bytes = readFile(path);
  bytes[bytes.size() - 1] ^= 0x20;  // the checksum
  writeFile(path, bytes);
  ProcessResult check = holap({"check", path});
  const std::string prefix = path + ": error: ";
  ASSERT_EQ(check.out.rfind(prefix, 0), 0u) << check.out;
  const std::string damage = check.out.substr(prefix.size(), check.out.size() - prefix.size() - 1);
  // The first two commands use no name, and on the damaged cube of 4-byte cells their like still
  // gets an answer. Here they must fail with the same damage as the one that groups by store.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"sum", path}, {"stats", path, "--by", "0"}, {"sum", path, "--by", "store"}}) {
    SCOPED_TRACE(arguments[0] + " " + std::to_string(arguments.size()));
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "holap " + arguments[0] + ": " + path + ": " + damage + "\n");
  }
}

// A cube without names prints as it always has; --where, --measure and
// mean read it as d0, d1, ... and its one measure "value".
TEST_F(NamedQueryTest, ACubeWithoutNamesTakesTheNewOptionsAndPrintsAsBefore) {
  const std::string plain = writeSmallCube(dir.file("plain.holap"), false);
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  // Without names, an ungrouped figure has no header, ungrouped stats are lines such as "count: 2"
  // or one JSON object, and JSON groups are arrays of coordinates. For example, d1=1..3 selects 5,
  // 2 and -4, which add up to 3. A minimum over no cells prints a dash and is still a success.
  const std::vector<Case> cases = {
      {{"sum", "--where", "d1=1..3"}, "3\n"},
      {{"sum", "--where", "1=1..3", "--by", "d0"}, "d0 sum\n0 7\n1 -4\n"},
      {{"stats", "--where", "d0=0,2", "--where", "d1=0..6", "--by", "0", "--all-groups"},
       "d0 count sum min max\n0 2 7 2 5\n2 1 7 7 7\n"},
      {{"stats", "--where", "d0=1", "--measure", "value"}, "count: 2\nsum: -1\nmin: -4\nmax: 3\n"},
      {{"stats", "--where", "d0=1", "--json"}, "{\n  \"count\": 2,\n  \"sum\": -1,\n  \"min\": -4,\n  \"max\": 3\n}\n"},
      {{"mean"}, "2.3333333333333335\n"},
      {{"mean", "--by", "1", "--where", "d1=1,6"}, "d1 mean\n1 0.5\n6 3\n"},
      {{"mean", "--by", "0", "--json", "--all-groups", "--where", "d1=11"},
       "[\n  {\"group\": [0], \"mean\": null},\n  {\"group\": [1], \"mean\": null},\n  {\"group\": [2], \"mean\": "
       "1}\n]\n"},
      {{"min", "--where", "d1=4..5"}, "-\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin() + 1, plain);
    SCOPED_TRACE(c.out);
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  // Either form of a dimension, d1 or 1, works in a tuple and in any order. The two cells are (0,
  // 1), which holds 5, and (2, 11), which holds 1.
  ProcessResult get = holap({"get", plain, "d1=1,d0=0", "1=11,0=2"});
  EXPECT_EQ(get.exitStatus, 0) << get.err;
  EXPECT_EQ(get.out, "5\n1\n");
  ProcessResult unknown = holap({"sum", plain, "--where", "region=East"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.err, "holap sum: " + plain +
                             ": --where: 'region' is not a dimension (the dimensions are 'd0' and 'd1', or 0 to 1)\n");
  // Without --where or --measure, a bad --by gets a fault that speaks of numbers alone, unlike the
  // one above, which also offers d0 and d1.
  ProcessResult byName = holap({"sum", plain, "--by", "x"});
  EXPECT_EQ(byName.err, "holap sum: " + plain + ": --by: 'x' is not a decimal number (the dimensions are 0 to 1)\n");
  // On a cube without names, an ungrouped mean refuses --json, although ungrouped stats accept it.
  ProcessResult json = holap({"mean", plain, "--json"});
  EXPECT_EQ(json.exitStatus, 2);
  EXPECT_EQ(json.err, "holap mean: " + plain + ": --json needs --by (it prints the groups as a JSON array)\n");
}

// The same cube with names prints its header, labels and dates.
TEST_F(NamedQueryTest, TheSameCubeWithNamesPrintsThem) {
  const std::string named = writeSmallCube(dir.file("named.holap"), true);
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  // With names, a header is printed even above a single total, and an ungrouped JSON answer is an
  // array of one object. South is missing from the sum by region because it has no cell in
  // February to April. Its row in the mean is (7 + 1) / 2 = 4, and North's is (-4 + 3) / 2 = -0.5.
  const std::vector<Case> cases = {
      {{"sum"}, "sum\n14\n"},
      {{"sum", "--json"}, "[\n  {\"sum\": 14}\n]\n"},
      {{"count", "--where", "month=2024-10"}, "count\n0\n"},
      {{"min", "--where", "month=2024-05..2024-06"}, "min\n-\n"},
      {{"sum", "--where", "month=2024-02..2024-04", "--by", "region"}, "region sum\nEast 7\nNorth -4\n"},
      {{"stats", "--by", "month", "--where", "region=South"},
       "month count sum min max\n2024-01 1 7 7 7\n2024-12 1 1 1 1\n"},
      {{"max", "--by", "region,month", "--where", "month=2024-02", "--all-groups", "--json"},
       "[\n  {\"region\": \"East\", \"month\": \"2024-02\", \"max\": 5},\n"
       "  {\"region\": \"North\", \"month\": \"2024-02\", \"max\": -4},\n"
       "  {\"region\": \"South\", \"month\": \"2024-02\", \"max\": null}\n]\n"},
      {{"mean", "--by", "region", "--box", "1:2,*"}, "region mean\nNorth -0.5\nSouth 4\n"},
      // A box and a filter that keep nothing in common: no group.
      {{"sum", "--by", "region", "--box", "0,*", "--where", "region=North"}, "region sum\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin() + 1, named);
    SCOPED_TRACE(c.out);
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// The sales sample built by name, answered by name as its rows add up.
TEST_F(NamedQueryTest, TheSalesSampleBuiltByNameAnswersAsItsRowsAddUp) {
  const std::string csv = readFile(std::string(HOLAP_SOURCE_DIR) + "/data/sales_named.csv");
  const std::string path = dir.file("sales_named.holap");
  // Rows that fall on the same region, product and month are added together, so the reference
  // below must merge them in the same way before it counts cells or takes a minimum.
  ProcessResult build = holap({"build", std::string(HOLAP_SOURCE_DIR) + "/data/sales_named.csv", path, "--header",
                               "--delimiter", ",", "--dims", "region,product,month:month", "--measures",
                               "units:int32,revenue:decimal(2)", "--on-duplicate", "sum"});
  ASSERT_EQ(build.exitStatus, 0) << build.err;
  // The cells as the build sums them: (region, product, month) -> units, cents.
  std::map<std::vector<std::string>, std::pair<int64_t, int64_t>> cellsByName;
  std::vector<std::string> lines = testing_support::splitLines(csv);
  // The parsing below picks fields by position, so the order of the columns is pinned here first.
  ASSERT_EQ(lines[0], "region,product,month,units,revenue");
  for (size_t i = 1; i < lines.size(); i++) {
    std::vector<std::string> fields;
    size_t begin = 0;
    // The condition finds the next comma and the step moves past it. The text after the last comma
    // is left over and added below. Quotes have no meaning here, so a field must not hold a comma
    // of its own.
    for (size_t comma; (comma = lines[i].find(',', begin)) != std::string::npos; begin = comma + 1)
      fields.push_back(lines[i].substr(begin, comma - begin));
    fields.push_back(lines[i].substr(begin));
    // Checked before fields[4] is read.
    ASSERT_EQ(fields.size(), 5u) << lines[i];
    const size_t point = fields[4].find('.');
    std::string places = point == std::string::npos ? "" : fields[4].substr(point + 1);
    // Pads or cuts to two decimals: "12.5" gives "50", and an amount without a point gives "00".
    places.resize(2, '0');
    const std::string whole = fields[4].substr(0, point);
    // Cents are put together from integers, with no rounding through floating point. The sign
    // comes from the text because "-0" converts to plain 0: -0.75 is 0 * 100 - 75. This local
    // `cents` hides the function of the same name inside the loop.
    const int64_t cents = std::stoll(whole) * 100 + (whole[0] == '-' ? -1 : 1) * std::stoll(places);
    // A new key starts at zero for both measures, and rows that repeat a key add to it, as
    // --on-duplicate sum does in the build.
    auto& cell = cellsByName[{fields[0], fields[1], fields[2]}];
    cell.first += std::stoll(fields[3]);
    cell.second += cents;
  }
  // stats of revenue by region over 2022 and the products SKU-001 to SKU-100.
  std::map<std::string, std::vector<int64_t>> byRegion;  // count, sum, min, max
  for (const auto& [key, cell] : cellsByName) {
    // Comparing as text gives the right order because the months and product codes in these bounds
    // have fixed width and leading zeros. Both ends are kept, as in the tool's ranges.
    if (key[2] < "2022-01" || key[2] > "2022-12" || key[1] < "SKU-001" || key[1] > "SKU-100") continue;
    std::vector<int64_t>& f = byRegion[key[0]];
    // A region's first cell sets its minimum and maximum. Count and sum start at 0, since the
    // lines below add that cell as well.
    if (f.empty()) f = {0, 0, cell.second, cell.second};
    f[0]++;
    f[1] += cell.second;
    f[2] = std::min(f[2], cell.second);
    f[3] = std::max(f[3], cell.second);
  }
  std::string expectedStats = "region count sum min max\n";
  // The map yields the regions in ascending order, which is the order the output must have.
  for (const auto& [region, f] : byRegion)
    expectedStats +=
        region + " " + std::to_string(f[0]) + " " + cents(f[1]) + " " + cents(f[2]) + " " + cents(f[3]) + "\n";
  ProcessResult stats = holap({"stats", path, "--measure", "revenue", "--by", "region", "--where",
                               "month=2022-01..2022-12", "--where", "product=SKU-001..SKU-100"});
  EXPECT_EQ(stats.exitStatus, 0) << stats.err;
  EXPECT_EQ(stats.out, expectedStats);
  // Both measures by month for two regions.
  std::map<std::string, std::pair<int64_t, int64_t>> byMonth;
  for (const auto& [key, cell] : cellsByName) {
    if (key[0] != "North" && key[0] != "West") continue;
    byMonth[key[2]].first += cell.first;
    byMonth[key[2]].second += cell.second;
  }
  // No --measure is given, so both measures appear and each heading carries its measure's name.
  std::string expectedSums = "month sum(units) sum(revenue)\n";
  for (const auto& [month, sums] : byMonth)
    expectedSums += month + " " + std::to_string(sums.first) + " " + cents(sums.second) + "\n";
  ProcessResult sums = holap({"sum", path, "--by", "month", "--where", "region=North,West"});
  EXPECT_EQ(sums.exitStatus, 0) << sums.err;
  EXPECT_EQ(sums.out, expectedSums);
}

}  // namespace
