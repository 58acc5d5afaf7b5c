// holap-sweep: holap's queries over cubes of many kinds beside DuckDB
// in-process, in one run on the same cells: shapes of 1, 2, 3, 5 and 6
// dimensions, cells of 1, 2, 4 and 8 bytes, densities from 0.1% to 100%,
// default, thin and odd chunks; the whole-cube sum, the count, boxes that
// meet one chunk, a quarter and cut through chunks, and the group-by on every
// dimension and on two, each on one thread and on the machine's cores; a
// cube whose chunks are all mixed against the same shape dense. Every answer is
// checked against the generated cells, or the run aborts. The rows are
// printed worst first: each ratio over its target.
//
//   holap-sweep [--quick] [--repetitions 5] [--seed 42] [--only NAME]
//               [--python-rows FILE]
//
// --quick runs smaller cubes and fewer repetitions; --only runs the cubes
// whose name holds NAME; --python-rows merges the rows that
// bench/python/bench_sweep.py wrote (tab-separated) into the one table.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchSupport.h"
#include "duckdbPeer.h"
#include "format/defaultChunks.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "write/holapWriter.h"

using namespace bench;

namespace {

// ---- The cubes ----

enum class Chunking { kDefault, kGiven };

struct CubeCase {
  std::string name;
  std::vector<int32_t> sizes, quickSizes;
  int32_t cellSize;
  double density;  // 1 = every cell stored
  Chunking chunking;
  std::vector<int32_t> chunks, quickChunks;  // kGiven only
};

// Thin chunks are one cell thick along some dimension; odd ones have
// extents that divide nothing, so that chunks stick out at every edge.
std::vector<CubeCase> cubeCases() {
  using C = Chunking;
  return {
      {"2-D 1-byte 30%", {8192, 8192}, {2048, 2048}, 1, 0.30, C::kDefault, {}, {}},
      {"2-D int32 30%", {4096, 4096}, {1024, 1024}, 4, 0.30, C::kDefault, {}, {}},
      {"2-D int32 dense, thin chunks", {4096, 4096}, {1024, 1024}, 4, 1.0, C::kGiven, {4096, 1}, {1024, 1}},
      {"2-D 2-byte 1%", {4096, 4096}, {1024, 1024}, 2, 0.01, C::kDefault, {}, {}},
      {"1-D int32 10%", {1 << 24}, {1 << 20}, 4, 0.10, C::kDefault, {}, {}},
      {"1-D 1-byte dense", {1 << 25}, {1 << 21}, 1, 1.0, C::kDefault, {}, {}},
      {"3-D int32 dense", {256, 256, 256}, {96, 96, 96}, 4, 1.0, C::kDefault, {}, {}},
      {"3-D int32 30%", {256, 256, 256}, {96, 96, 96}, 4, 0.30, C::kDefault, {}, {}},
      {"3-D int32 5%", {512, 512, 64}, {192, 192, 32}, 4, 0.05, C::kDefault, {}, {}},
      {"3-D int32 0.1%", {256, 256, 256}, {128, 128, 128}, 4, 0.001, C::kDefault, {}, {}},
      {"3-D 2-byte dense, odd chunks", {256, 256, 256}, {96, 96, 96}, 2, 1.0, C::kGiven, {7, 13, 29}, {7, 13, 29}},
      {"3-D 1-byte 1%, thin chunks", {256, 256, 256}, {96, 96, 96}, 1, 0.01, C::kGiven, {1, 256, 64}, {1, 96, 96}},
      {"3-D 8-byte dense", {128, 128, 128}, {64, 64, 64}, 8, 1.0, C::kDefault, {}, {}},
      {"5-D int32 dense", {32, 32, 32, 32, 32}, {16, 16, 16, 16, 16}, 4, 1.0, C::kDefault, {}, {}},
      {"5-D int32 dense, odd chunks",
       {32, 32, 32, 32, 32},
       {16, 16, 16, 16, 16},
       4,
       1.0,
       C::kGiven,
       {5, 5, 5, 6, 5},
       {5, 5, 5, 6, 5}},
      {"6-D int32 5%", {16, 16, 16, 16, 16, 16}, {10, 10, 10, 10, 10, 10}, 4, 0.05, C::kDefault, {}, {}},
  };
}

// The largest value a cell of `cellSize` bytes holds as a positive number
// in every reading of it (8-byte cells hold the same values as 4-byte ones).
uint32_t largestValue(int32_t cellSize) {
  if (cellSize == 1) return 255;
  if (cellSize == 2) return 65535;
  return 999999;
}

Dataset makeCase(const CubeCase& c, bool quick, uint64_t seed) {
  CubeShape shape;
  shape.sizes = quick ? c.quickSizes : c.sizes;
  shape.cellSize = c.cellSize;
  shape.chunks = c.chunking == Chunking::kDefault ? holap::defaultChunks(shape.sizes, c.cellSize)
                                                  : (quick ? c.quickChunks : c.chunks);
  Dataset data =
      c.density >= 1 ? makeDenseDataset(c.name, shape, seed) : makeSparseDataset(c.name, shape, c.density, seed);
  const uint32_t top = largestValue(c.cellSize);
  if (top < 999999)
    for (uint32_t& v : data.cells)
      if (v) v = v % top + 1;
  return data;
}

// Writes the stored cells, `cellSize` bytes each, least significant first.
void writeCase(const Dataset& data, const std::string& path) {
  const int dimensions = data.shape.numDimensions();
  const size_t width = static_cast<size_t>(data.shape.cellSize);
  std::vector<int32_t> coordinates;
  std::vector<unsigned char> values;
  coordinates.reserve(static_cast<size_t>(data.stored) * dimensions);
  values.reserve(static_cast<size_t>(data.stored) * width);
  std::vector<int32_t> cell(dimensions);
  for (size_t i = 0; i < data.cells.size(); i++) {
    uint32_t v = data.cells[i];
    if (!v) continue;
    data.coordinatesOf(static_cast<int64_t>(i), cell.data());
    coordinates.insert(coordinates.end(), cell.begin(), cell.end());
    for (size_t b = 0; b < width; b++) values.push_back(b < 4 ? static_cast<unsigned char>(v >> (8 * b)) : 0);
  }
  holap::CubeShape shape{data.shape.sizes, data.shape.chunks, data.shape.cellSize};
  holap::CellRows rows;
  rows.coordinates = coordinates.data();
  rows.values = values.data();
  rows.count = static_cast<size_t>(data.stored);
  holap::Status status = holap::writeCube(path, shape, rows);
  if (!status.ok()) fail("the writer failed on " + path + ": " + status.message);
}

// ---- Answers ----

struct Figures {
  int64_t count = 0, sum = 0, minimum = 0, maximum = 0;
  void add(int64_t v) {
    if (count == 0 || v < minimum) minimum = v;
    if (count == 0 || v > maximum) maximum = v;
    sum += v;
    count++;
  }
  void add(const Figures& o) {
    if (o.count == 0) return;
    if (count == 0 || o.minimum < minimum) minimum = o.minimum;
    if (count == 0 || o.maximum > maximum) maximum = o.maximum;
    sum += o.sum;
    count += o.count;
  }
  bool operator==(const Figures& o) const {
    return count == o.count && sum == o.sum && minimum == o.minimum && maximum == o.maximum;
  }
};

std::string describe(const Figures& f) {
  return "count " + std::to_string(f.count) + ", sum " + std::to_string(f.sum) + ", min " + std::to_string(f.minimum) +
         ", max " + std::to_string(f.maximum);
}

Figures fromHolap(const HolapBoxAggregate& a) { return {a.count, a.sum, a.minimum, a.maximum}; }
Figures fromDuckdb(const DuckdbAggregate& a) { return {a.count, a.sum, a.minimum, a.maximum}; }

struct Box {
  std::string name;
  std::vector<int32_t> low, high;  // inclusive
};

// What the generated cells hold in a box: the figures of the whole box and
// of each group along every dimension.
struct PairGroups {
  int first, second;            // first < second
  std::vector<Figures> groups;  // row-major over the two, the second fastest
};

struct Expected {
  Figures total;
  std::vector<std::vector<Figures>> groups;  // [dimension][coordinate - low]
  std::vector<PairGroups> pairs;
};

// The most groups of a group-by that the sweep runs: enough for a long
// dimension, few enough that the answers stay small.
constexpr int64_t kMostGroups = 1 << 16;

// The figures of the box, of its groups along each dimension that has at
// most kMostGroups of them (no groups along the others), and of the groups
// of each pair of dimensions in `pairs`.
Expected expectedIn(const Dataset& data, const Box& box, const std::vector<std::pair<int, int>>& pairs = {}) {
  const int n = data.shape.numDimensions();
  Expected e;
  e.groups.resize(n);
  std::vector<bool> grouped(n);
  for (int d = 0; d < n; d++) {
    const int64_t extent = box.high[d] - box.low[d] + 1;
    grouped[d] = extent <= kMostGroups;
    if (grouped[d]) e.groups[d].resize(static_cast<size_t>(extent));
  }
  auto extent = [&](int d) { return static_cast<size_t>(box.high[d] - box.low[d] + 1); };
  for (const auto& [a, b] : pairs) e.pairs.push_back({a, b, std::vector<Figures>(extent(a) * extent(b))});
  std::vector<int32_t> at = box.low;
  const int last = n - 1;
  std::vector<Figures>& alongLast = e.groups[last];
  while (true) {
    // One row along the last dimension.
    at[last] = box.low[last];
    const uint32_t* row = data.cells.data() + data.linear(at.data());
    Figures rowFigures;
    for (int32_t i = 0; i <= box.high[last] - box.low[last]; i++)
      if (uint32_t v = row[i]) {
        rowFigures.add(v);
        if (grouped[last]) alongLast[static_cast<size_t>(i)].add(v);
        for (PairGroups& pair : e.pairs)
          if (pair.second == last)
            pair.groups[static_cast<size_t>(at[pair.first] - box.low[pair.first]) * extent(last) + i].add(v);
      }
    e.total.add(rowFigures);
    for (int d = 0; d < last; d++)
      if (grouped[d]) e.groups[d][static_cast<size_t>(at[d] - box.low[d])].add(rowFigures);
    for (PairGroups& pair : e.pairs)
      if (pair.second != last)
        pair.groups[static_cast<size_t>(at[pair.first] - box.low[pair.first]) * extent(pair.second) +
                    static_cast<size_t>(at[pair.second] - box.low[pair.second])]
            .add(rowFigures);
    int d = last - 1;
    while (d >= 0 && at[d] == box.high[d]) {
      at[d] = box.low[d];
      d--;
    }
    if (d < 0) break;
    at[d]++;
  }
  return e;
}

void check(const Figures& got, const Figures& expected, const std::string& who, const std::string& what) {
  if (!(got == expected))
    fail(who + " gives " + describe(got) + " for " + what + ", where the cells hold " + describe(expected));
}

// The boxes of a cube: all of it, the chunk at the middle of the grid, a
// quarter (the lower half of the first two dimensions, or of the only
// one), and one whose faces cut through chunks.
std::vector<Box> boxesFor(const CubeShape& shape) {
  const int n = shape.numDimensions();
  Box whole{"whole cube", std::vector<int32_t>(n, 0), {}};
  Box chunk{"one chunk", {}, {}}, quarter{"a quarter", {}, {}}, cut{"a box cutting chunks", {}, {}};
  for (int d = 0; d < n; d++) {
    const int32_t size = shape.sizes[d], extent = shape.chunks[d];
    whole.high.push_back(size - 1);
    const int32_t middle = (size / 2) / extent * extent;
    chunk.low.push_back(middle);
    chunk.high.push_back(std::min(size, middle + extent) - 1);
    quarter.low.push_back(0);
    quarter.high.push_back(d < 2 ? std::max(1, size / 2) - 1 : size - 1);
    const int32_t inset = std::min(size / 4, std::max(1, extent / 3));
    cut.low.push_back(inset);
    cut.high.push_back(std::max(inset, size - 1 - std::min(size / 4, std::max(1, extent / 2))));
  }
  return {whole, chunk, quarter, cut};
}

// ---- Timing ----

int gRepetitions = 5;

// Median seconds of `run`; three runs only for one longer than a second.
double timeMedian(const std::function<void()>& run) { return bench::timeMedian(gRepetitions, run); }

std::string duration(double seconds) {
  if (seconds < 1e-3) return formatFixed(seconds * 1e6, 1) + " us";
  if (seconds < 1) return formatFixed(seconds * 1e3, 2) + " ms";
  return formatFixed(seconds, 2) + " s";
}

// ---- Rows ----

struct Row {
  std::string cube, work, threads;
  double ours = 0;  // seconds
  std::string peer;
  double theirs = 0;  // seconds
  double target = 0;  // the ratio ours / theirs may reach
  std::string targetText;
  double ratio() const { return ours / theirs; }
  double overTarget() const { return ratio() / target; }
};

const double kThirdOfDuckdb = 1.0 / 3;

std::string whereOf(const Box& box) {
  std::string where;
  for (size_t d = 0; d < box.low.size(); d++) {
    where += d == 0 ? " WHERE " : " AND ";
    where += "d" + std::to_string(d) + " BETWEEN " + std::to_string(box.low[d]) + " AND " + std::to_string(box.high[d]);
  }
  return where;
}

// A random cube of a quarter or more of its cells stores its chunks mixed
// (the 30% cubes: every chunk), the dense core spanning about the whole
// chunk: its whole-cube sum against the same shape fully dense (the dense
// kernels' time per cell), both holap, no DuckDB.
void denseReference(const CubeCase& c, const Dataset& mixed, int cores, std::vector<Row>* rows) {
  Dataset dense = makeDenseDataset(c.name + " dense", mixed.shape, 7);
  const uint32_t top = largestValue(c.cellSize);
  if (top < 999999)
    for (uint32_t& v : dense.cells) v = v % top + 1;
  TempDir folder;
  const std::string densePath = folder.file("dense.holap"), mixedPath = folder.file("mixed.holap");
  writeCase(dense, densePath);
  writeCase(mixed, mixedPath);
  HolapCube* denseCube = nullptr;
  HolapCube* mixedCube = nullptr;
  for (const std::string& path : {densePath, mixedPath}) warmPageCache(path);
  if (holapCubeOpen(densePath.c_str(), &denseCube) != STATUS_OK ||
      holapCubeOpen(mixedPath.c_str(), &mixedCube) != STATUS_OK)
    fail("holapCubeOpen failed on " + c.name);
  const Box whole = boxesFor(mixed.shape)[0];
  for (int threads : {1, cores}) {
    HolapBoxAggregate a;
    const double ours =
        timeMedian([&] { holapBoxAggregateThreaded(mixedCube, whole.low.data(), whole.high.data(), threads, &a); });
    const double theirs =
        timeMedian([&] { holapBoxAggregateThreaded(denseCube, whole.low.data(), whole.high.data(), threads, &a); });
    rows->push_back({c.name, "whole-cube sum, mixed chunks", std::to_string(threads), ours, "holap, the shape dense",
                     theirs, 1.5, "<= 1.5"});
  }
  holapCubeClose(denseCube);
  holapCubeClose(mixedCube);
}

void runCase(const CubeCase& c, bool quick, uint64_t seed, int cores, std::vector<Row>* rows,
             std::vector<std::string>* notes) {
  Dataset data = makeCase(c, quick, seed);
  printf("== %s: %s, %d-byte cells, %s of %s cells stored\n", c.name.c_str(), data.shape.describe().c_str(),
         data.shape.cellSize, formatCount(static_cast<double>(data.stored)).c_str(),
         formatCount(static_cast<double>(data.shape.cells())).c_str());
  fflush(stdout);
  TempDir folder;
  const std::string path = folder.file("cube.holap");
  writeCase(data, path);
  warmPageCache(path);
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) fail("holapCubeOpen failed on " + c.name);

  const std::vector<Box> boxes = boxesFor(data.shape);
  const Box& whole = boxes[0];
  HolapBoxAggregate probe;
  if (holapBoxAggregate(cube, whole.low.data(), whole.high.data(), &probe) != STATUS_OK) {
    notes->push_back(c.name + ": holap's aggregates refuse " + std::to_string(data.shape.cellSize) +
                     "-byte cells; no row");
    holapCubeClose(cube);
    return;
  }
  DuckdbStore duckdb;
  duckdb.load(data);
  const int n = data.shape.numDimensions();
  // Group-by on two dimensions: the first two and the last two, where their
  // groups are few enough.
  std::vector<std::pair<int, int>> pairs;
  for (const auto& [a, b] : {std::pair<int, int>{0, 1}, std::pair<int, int>{n - 2, n - 1}})
    if (n >= 3 && int64_t{data.shape.sizes[a]} * data.shape.sizes[b] <= kMostGroups &&
        std::find(pairs.begin(), pairs.end(), std::pair<int, int>{a, b}) == pairs.end())
      pairs.push_back({a, b});
  std::vector<Expected> expectedPerBox;
  for (const Box& box : boxes)
    expectedPerBox.push_back(
        expectedIn(data, box, box.name == "whole cube" ? pairs : std::vector<std::pair<int, int>>{}));
  for (int threads : {1, cores}) {
    const std::string t = std::to_string(threads);
    duckdb.setThreads(threads);
    double wholeSum = 0;
    for (size_t b = 0; b < boxes.size(); b++) {
      const Box& box = boxes[b];
      const Expected& expected = expectedPerBox[b];
      HolapBoxAggregate a;
      auto holapRun = [&] {
        if (holapBoxAggregateThreaded(cube, box.low.data(), box.high.data(), threads, &a) != STATUS_OK)
          fail("holapBoxAggregateThreaded failed on " + c.name + ", " + box.name);
      };
      const double ours = timeMedian(holapRun);
      check(fromHolap(a), expected.total, "holap at " + t + " threads", c.name + ", " + box.name);
      const std::string where = whereOf(box);
      if (box.name == "whole cube") {
        wholeSum = ours;
        // The sum against DuckDB's sum, the count against its count(v):
        // a whole table's count(*) is answered from its metadata.
        std::vector<std::vector<int64_t>> answer;
        double theirs = timeMedian([&] { answer = duckdb.query("SELECT SUM(v) FROM cells" + where); });
        if (answer[0][0] != expected.total.sum) fail("DuckDB's sum differs on " + c.name);
        rows->push_back({c.name, "whole-cube sum", t, ours, "DuckDB sum(v)", theirs, kThirdOfDuckdb, "<= 1/3"});
        theirs = timeMedian([&] { answer = duckdb.query("SELECT COUNT(v) FROM cells" + where); });
        if (answer[0][0] != expected.total.count) fail("DuckDB's count differs on " + c.name);
        rows->push_back({c.name, "whole-cube count", t, ours, "DuckDB count(v)", theirs, kThirdOfDuckdb, "<= 1/3"});
      } else {
        DuckdbAggregate answer;
        double theirs = timeMedian([&] { answer = duckdb.boxAggregate(box.low.data(), box.high.data()); });
        check(fromDuckdb(answer), expected.total, "DuckDB", c.name + ", " + box.name);
        rows->push_back(
            {c.name, box.name + " (count, sum, min, max)", t, ours, "DuckDB", theirs, kThirdOfDuckdb, "<= 1/3"});
      }
    }
    const Expected& expected = expectedPerBox[0];
    for (int d = 0; d < n; d++) {
      const int64_t groupCount = whole.high[d] - whole.low[d] + 1;
      if (groupCount > kMostGroups) continue;
      std::vector<HolapBoxAggregate> groups(static_cast<size_t>(groupCount));
      const int32_t by[] = {d};
      const double ours = timeMedian([&] {
        if (holapBoxGroupBy(cube, whole.low.data(), whole.high.data(), 1, by, threads, groupCount, groups.data()) !=
            STATUS_OK)
          fail("holapBoxGroupBy failed on " + c.name);
      });
      std::vector<DuckdbAggregate> answer;
      const double theirs = timeMedian([&] { answer = duckdb.groupBy(d, whole.low.data(), whole.high.data()); });
      for (int64_t g = 0; g < groupCount; g++) {
        const std::string what = c.name + ", group d" + std::to_string(d) + " = " + std::to_string(g);
        check(fromHolap(groups[g]), expected.groups[d][g], "holap group-by at " + t + " threads", what);
        check(fromDuckdb(answer[g]), expected.groups[d][g], "DuckDB GROUP BY", what);
      }
      const std::string work = "group-by d" + std::to_string(d) + " (" + std::to_string(groupCount) + " groups)";
      rows->push_back({c.name, work, t, ours, "DuckDB", theirs, kThirdOfDuckdb, "<= 1/3"});
      rows->push_back({c.name, work, t, ours, "holap plain sum", wholeSum, 1.5, "<= 1.5"});
    }
    for (const PairGroups& pair : expected.pairs) {
      const int64_t groupCount = static_cast<int64_t>(pair.groups.size());
      const int64_t secondExtent = whole.high[pair.second] - whole.low[pair.second] + 1;
      std::vector<HolapBoxAggregate> groups(static_cast<size_t>(groupCount));
      const int32_t by[] = {pair.first, pair.second};
      const double ours = timeMedian([&] {
        if (holapBoxGroupBy(cube, whole.low.data(), whole.high.data(), 2, by, threads, groupCount, groups.data()) !=
            STATUS_OK)
          fail("holapBoxGroupBy failed on " + c.name);
      });
      const std::string a = "d" + std::to_string(pair.first), b = "d" + std::to_string(pair.second);
      std::vector<std::vector<int64_t>> answer;
      const double theirs = timeMedian([&] {
        answer = duckdb.query("SELECT " + a + ", " + b + ", COUNT(*), SUM(v), MIN(v), MAX(v) FROM cells" +
                              whereOf(whole) + " GROUP BY " + a + ", " + b);
      });
      std::vector<Figures> byDuckdb(static_cast<size_t>(groupCount));
      for (const auto& r : answer) byDuckdb[static_cast<size_t>(r[0] * secondExtent + r[1])] = {r[2], r[3], r[4], r[5]};
      for (int64_t g = 0; g < groupCount; g++) {
        const std::string what = c.name + ", group (" + a + ", " + b + ") number " + std::to_string(g);
        check(fromHolap(groups[g]), pair.groups[g], "holap group-by at " + t + " threads", what);
        check(byDuckdb[g], pair.groups[g], "DuckDB GROUP BY", what);
      }
      const std::string work = "group-by " + a + "," + b + " (" + std::to_string(groupCount) + " groups)";
      rows->push_back({c.name, work, t, ours, "DuckDB", theirs, kThirdOfDuckdb, "<= 1/3"});
      rows->push_back({c.name, work, t, ours, "holap plain sum", wholeSum, 1.5, "<= 1.5"});
    }
  }
  // The default thread count (0: one a core) never slower than one thread,
  // on the whole cube and on the quarter.
  if (cores > 1) {
    for (const Box* box : {&boxes[0], &boxes[2]}) {
      HolapBoxAggregate a;
      const double one = timeMedian([&] { holapBoxAggregateThreaded(cube, box->low.data(), box->high.data(), 1, &a); });
      const double many =
          timeMedian([&] { holapBoxAggregateThreaded(cube, box->low.data(), box->high.data(), 0, &a); });
      rows->push_back({c.name, box->name + ", default threads", "0", many, "holap 1 thread", one, 1.0, "<= 1"});
    }
  }
  holapCubeClose(cube);
  if (c.density >= 0.25 && c.density < 1) denseReference(c, data, cores, rows);
}

// Rows from the Python part: cube, work, threads, seconds, peer, seconds,
// target ratio, the target as text; tab-separated, one a line.
void readPythonRows(const std::string& file, std::vector<Row>* rows) {
  std::ifstream in(file);
  if (!in) fail("cannot read " + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, '\t')) fields.push_back(field);
    if (fields.size() != 8) fail(file + ": not a row of 8 fields: " + line);
    rows->push_back({fields[0], fields[1], fields[2], std::stod(fields[3]), fields[4], std::stod(fields[5]),
                     std::stod(fields[6]), fields[7]});
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags(argc, argv);
  if (flags.has("help")) {
    printf("usage: holap-sweep [--quick] [--repetitions 5] [--seed 42] [--only NAME] [--python-rows FILE]\n");
    return 0;
  }
  const bool quick = flags.has("quick");
  gRepetitions = static_cast<int>(flags.integer("repetitions", quick ? 3 : 5));
  const uint64_t seed = static_cast<uint64_t>(flags.integer("seed", 42));
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::string only;
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  std::string pythonRows;
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "--python-rows") == 0) pythonRows = argv[i + 1];

  std::string why;
  if (!duckdbAvailable(&why)) fail("the sweep needs DuckDB: " + why);
  printf("holap-sweep: holap beside DuckDB in-process, median of %d runs, 1 thread and %d (the cores)%s\n\n",
         gRepetitions, cores, quick ? ", quick sizes" : "");
  const int64_t start = nowNs();
  std::vector<Row> rows;
  std::vector<std::string> notes;
  for (const CubeCase& c : cubeCases())
    if (only.empty() || c.name.find(only) != std::string::npos) runCase(c, quick, seed, cores, &rows, &notes);
  if (!pythonRows.empty()) readPythonRows(pythonRows, &rows);

  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.overTarget() > b.overTarget(); });
  printf("\n== Every row, the worst against its target first (ratio = holap / peer)\n\n");
  Table table({"cube", "work", "threads", "holap", "peer", "peer time", "ratio", "target", "met"});
  int missed = 0;
  for (const Row& r : rows) {
    const bool met = r.ratio() <= r.target;
    missed += !met;
    table.add({r.cube, r.work, r.threads, duration(r.ours), r.peer, duration(r.theirs), formatFixed(r.ratio(), 3),
               r.targetText, met ? "yes" : "NO"});
  }
  table.print();
  for (const std::string& note : notes) printf("note: %s\n", note.c_str());
  printf("\n%zu rows, %d past their target; %.0f s\n", rows.size(), missed, (nowNs() - start) / 1e9);
  return 0;
}
