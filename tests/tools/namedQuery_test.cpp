// The holap tool on a cube with names, driven as a process: sum, count,
// min, max, mean and stats by name (--measure, --by names, --where sets and
// ranges of labels, dates and integers) against a brute-force reference
// over the cells written; get by labels, dump and info as a person reads
// them; the faults of a query by name, each named with its exit status; a
// damaged schema, which fails every read by name while the cells still
// read by coordinates; and the new options on a cube without names, which
// keeps printing as it always has.
#include <gtest/gtest.h>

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

ProcessResult holap(const std::vector<std::string>& arguments, const std::string& input = "") {
  return testing_support::runTool(arguments, input);
}

// ---- the cube ----

// region: 4 labels; month: 6 months from 2024-01; store: integers 100 to
// 102. Cells of units (int32), revenue (decimal(2)) and ratio (float32).
const std::vector<std::string> kRegions = {"East", "North", "South", "West"};
const std::vector<std::string> kMonths = {"2024-01", "2024-02", "2024-03", "2024-04", "2024-05", "2024-06"};
const std::vector<int32_t> kSizes = {4, 6, 3};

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
  month.first = (2024 - 1970) * 12;
  holap::SchemaDimension store;
  store.name = "store";
  store.kind = holap::DimensionKind::kIntegerRange;
  store.first = 100;
  schema->dimensions = {region, month, store};
  schema->measures = {{"units", holap::MeasureType::kInt32, 0},
                      {"revenue", holap::MeasureType::kDecimal, 2},
                      {"ratio", holap::MeasureType::kFloat32, 0}};
  schema->attributes = {{"title", "Sales, first half"}, {"source", "shops"}};
  return schema;
}

struct Cell {
  int32_t units = 0;
  int64_t revenue = 0;  // cents
  float ratio = 0;      // a multiple of 0.25, so that sums are exact in any order
};

using Cells = std::map<std::vector<int32_t>, Cell>;

// About two cells in three, some with units 0 (a stored cell still: its
// other measures are not), negative values among them.
Cells randomCells(uint32_t seed) {
  std::mt19937 rng(seed);
  Cells cells;
  for (int32_t r = 0; r < kSizes[0]; r++)
    for (int32_t m = 0; m < kSizes[1]; m++)
      for (int32_t s = 0; s < kSizes[2]; s++) {
        if (rng() % 3 == 0) continue;
        Cell cell;
        cell.units = static_cast<int32_t>(rng() % 41) - 10;
        cell.revenue = static_cast<int64_t>(rng() % 200001) - 50000;
        cell.ratio = static_cast<float>(rng() % 33) * 0.25f;
        if (cell.units == 0 && cell.revenue == 0 && cell.ratio == 0) cell.revenue = 1;
        cells[{r, m, s}] = cell;
      }
  return cells;
}

std::string writeCube(const std::string& path, const Cells& cells, std::shared_ptr<const holap::Schema> schema) {
  holap::CubeShape shape{kSizes, {3, 4, 2}, 16};
  shape.schema = std::move(schema);
  holap::CubeWriter writer(shape);
  for (const auto& [at, cell] : cells) {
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
  std::string digits = std::to_string(value < 0 ? -value : value);
  while (digits.size() < 3) digits.insert(0, "0");
  digits.insert(digits.size() - 2, ".");
  return value < 0 ? "-" + digits : digits;
}

std::string shortest(double value) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

struct Figures {
  int64_t count = 0;
  int64_t units = 0, unitsMin = 0, unitsMax = 0;
  int64_t revenue = 0, revenueMin = 0, revenueMax = 0;
  double ratio = 0, ratioMin = 0, ratioMax = 0;
};

void add(Figures& f, const Cell& cell) {
  auto bound = [&](auto value, auto& low, auto& high) {
    if (f.count == 0 || value < low) low = value;
    if (f.count == 0 || value > high) high = value;
  };
  bound(int64_t{cell.units}, f.unitsMin, f.unitsMax);
  bound(cell.revenue, f.revenueMin, f.revenueMax);
  bound(double{cell.ratio}, f.ratioMin, f.ratioMax);
  f.units += cell.units;
  f.revenue += cell.revenue;
  f.ratio += cell.ratio;
  f.count++;
}

// The text of figure `what` ("sum", "min", ...) of measure `m` (0 units, 1
// revenue, 2 ratio), JSON's null for none.
std::string figure(const Figures& f, const std::string& what, int m, bool json) {
  const std::string none = json ? "null" : "-";
  if (what == "count") return std::to_string(f.count);
  if (what != "sum" && f.count == 0) return none;
  if (what == "mean") {
    const double sums[] = {static_cast<double>(f.units), static_cast<double>(f.revenue), f.ratio};
    const double scale[] = {1, 100, 1};
    return shortest(sums[m] / (static_cast<double>(f.count) * scale[m]));
  }
  const int pick = what == "sum" ? 0 : what == "min" ? 1 : 2;
  const int64_t units[] = {f.units, f.unitsMin, f.unitsMax};
  const int64_t revenue[] = {f.revenue, f.revenueMin, f.revenueMax};
  const double ratio[] = {f.ratio, f.ratioMin, f.ratioMax};
  if (m == 0) return std::to_string(units[pick]);
  if (m == 1) return cents(revenue[pick]);
  return shortest(ratio[pick]);
}

const char* const kMeasureNames[] = {"units", "revenue", "ratio"};
const char* const kDimensionNames[] = {"region", "month", "store"};

std::string coordinateName(int d, int32_t c, bool json) {
  if (d == 0) return json ? "\"" + kRegions[c] + "\"" : kRegions[c];
  if (d == 1) return json ? "\"" + kMonths[c] + "\"" : kMonths[c];
  return std::to_string(100 + c);
}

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
  std::vector<std::string> figures = query.command == "stats" ? std::vector<std::string>{"count", "sum", "min", "max"}
                                                              : std::vector<std::string>{query.command};
  std::vector<std::pair<std::string, std::pair<std::string, int>>> columns;  // name, (figure, measure)
  const bool several = query.measures.size() > 1;
  if (figures[0] == "count") columns.push_back({"count", {"count", 0}});
  for (int m : query.measures)
    for (const std::string& what : figures)
      if (what != "count") columns.push_back({several ? what + "(" + kMeasureNames[m] + ")" : what, {what, m}});
  std::map<std::vector<int32_t>, Figures> groups;
  for (const auto& [at, cell] : cells) {
    bool inside = true;
    for (int d = 0; d < 3; d++) inside = inside && query.kept[d][at[d]];
    if (!inside) continue;
    std::vector<int32_t> key;
    for (int d : query.by) key.push_back(at[d]);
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
    const Figures f = groups.count(key) ? groups[key] : Figures{};
    if (f.count == 0 && !query.allGroups && !query.by.empty()) continue;
    std::string line;
    for (size_t g = 0; g < key.size(); g++) {
      const std::string name = coordinateName(query.by[g], key[g], query.json);
      line += query.json ? (g ? ", \"" : "\"") + std::string(kDimensionNames[query.by[g]]) + "\": " + name
                         : (g ? " " : "") + name;
    }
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
  if (lines.empty()) return "[]\n";
  for (size_t i = 0; i < lines.size(); i++) out += (i ? ",\n" : "[\n") + lines[i];
  return out + "\n]\n";
}

std::vector<std::vector<bool>> keepAll() {
  return {std::vector<bool>(4, true), std::vector<bool>(6, true), std::vector<bool>(3, true)};
}

// `all` with only the coordinates of `kept` kept along dimension d.
std::vector<std::vector<bool>> keepOnly(std::vector<std::vector<bool>> all, int d, const std::vector<int32_t>& kept) {
  all[d].assign(all[d].size(), false);
  for (int32_t c : kept) all[d][c] = true;
  return all;
}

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
  const std::vector<int> every = {0, 1, 2};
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
    arguments.insert(arguments.begin() + 1, cube);
    std::string line;
    for (const std::string& word : arguments) line += word + " ";
    SCOPED_TRACE(line);
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected(cells, c.query));
  }
}

}  // namespace
