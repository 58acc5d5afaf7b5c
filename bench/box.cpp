// holap-box: box queries (holapBoxAggregate) of growing size on a dense and
// a sparse cube, beside the same totals computed by point queries and by
// SQLite (SELECT SUM(v), COUNT(*) ... WHERE d0 BETWEEN ...), in one run on
// the same data. Every way must give the same totals, or the run aborts.
//
//   holap-box [--size 256] [--chunk 16] [--fill 0.01] [--repetitions 5] [--seed 42]
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "holapBox.h"
#include "benchCubeFile.h"
#include "holapFastRead.h"
#include "duckdbPeer.h"
#include "peers.h"

using namespace bench;

namespace {

struct Box {
  std::string name;
  std::vector<int32_t> low, high;  // inclusive
  int64_t cells() const {
    int64_t product = 1;
    for (size_t d = 0; d < low.size(); d++) product *= high[d] - low[d] + 1;
    return product;
  }
};

struct Totals {
  int64_t sum = 0;
  int64_t count = 0;
  bool operator==(const Totals& other) const { return sum == other.sum && count == other.count; }
};

std::string describe(const Totals& totals) {
  return "sum " + std::to_string(totals.sum) + ", count " + std::to_string(totals.count);
}

// Median seconds of `run`; fewer repetitions for a run longer than a second.
double timeMedian(int repetitions, const std::function<void()>& run) {
  int64_t start = nowNs();
  run();
  double first = (nowNs() - start) / 1e9;
  if (first > 1.0) repetitions = std::min(repetitions, 3);
  std::vector<double> times{first};
  for (int r = 1; r < repetitions; r++) {
    start = nowNs();
    run();
    times.push_back((nowNs() - start) / 1e9);
  }
  return median(times);
}

std::string duration(double seconds) {
  if (seconds < 1e-3) return formatFixed(seconds * 1e6, 1) + " us";
  if (seconds < 1) return formatFixed(seconds * 1e3, 2) + " ms";
  return formatFixed(seconds, 2) + " s";
}

// The boxes: one chunk, a row of chunks, a quarter of the cube, all of it,
// and one whose faces cut through chunks.
std::vector<Box> boxesFor(const CubeShape& shape) {
  const int32_t n = shape.sizes[0], c = shape.chunks[0];
  return {
      {"one chunk", {c, c, c}, {2 * c - 1, 2 * c - 1, 2 * c - 1}},
      {"a row of chunks", {c, c, 0}, {2 * c - 1, 2 * c - 1, n - 1}},
      {"a quarter of the cube", {0, 0, 0}, {n / 2 - 1, n / 2 - 1, n - 1}},
      {"all of it", {0, 0, 0}, {n - 1, n - 1, n - 1}},
      {"unaligned (cuts chunks)", {c / 3, c / 2 + 1, 3}, {n / 3 + 5, n / 2 + 7, n - 4}},
  };
}

Totals expectedTotals(const Dataset& data, const Box& box) {
  Totals totals;
  int32_t at[3];
  for (at[0] = box.low[0]; at[0] <= box.high[0]; at[0]++)
    for (at[1] = box.low[1]; at[1] <= box.high[1]; at[1]++)
      for (at[2] = box.low[2]; at[2] <= box.high[2]; at[2]++)
        if (uint32_t value = data.at(at)) {
          totals.sum += value;
          totals.count++;
        }
  return totals;
}

void runDataset(const Dataset& data, int repetitions) {
  printf("\n== %s cube: %s, %s cells stored (%.2f%%)\n\n", data.name.c_str(), data.shape.describe().c_str(),
         formatCount(static_cast<double>(data.stored)).c_str(), 100.0 * data.stored / data.shape.cells());
  fflush(stdout);
  TempDir folder;
  const std::string path = folder.file(data.name + ".holap");
  buildHolapCube(data, path);
  SqliteStore sqlite(folder.file(data.name + ".sqlite"));
  sqlite.build(data);
  warmPageCache(path);
  sqlite.openWarm();
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) fail("holapCubeOpen failed");
  std::string whyNoDuckdb;
  std::unique_ptr<DuckdbStore> duckdb;
  if (duckdbAvailable(&whyNoDuckdb)) {
    duckdb = std::make_unique<DuckdbStore>();
    duckdb->load(data);
  } else {
    printf("DuckDB left out: %s\n\n", whyNoDuckdb.c_str());
  }

  Table table({"box", "cells", "stored", "holapBoxAggregate", "point queries", "SQLite", "DuckDB",
               "DuckDB 1 thread", "points vs box", "SQLite vs box"});
  for (const Box& box : boxesFor(data.shape)) {
    const Totals expected = expectedTotals(data, box);
    Totals byBox, byPoints, bySqlite;
    double boxSeconds = timeMedian(repetitions, [&] {
      HolapBoxAggregate aggregate;
      if (holapBoxAggregate(cube, box.low.data(), box.high.data(), &aggregate) != STATUS_OK)
        fail("holapBoxAggregate failed on " + box.name);
      byBox = {aggregate.sum, aggregate.count};
    });
    double pointSeconds = timeMedian(repetitions, [&] {
      Totals totals;
      int32_t at[3];
      unsigned char cell[4];
      for (at[0] = box.low[0]; at[0] <= box.high[0]; at[0]++)
        for (at[1] = box.low[1]; at[1] <= box.high[1]; at[1]++)
          for (at[2] = box.low[2]; at[2] <= box.high[2]; at[2]++) {
            if (holapCubeGetCell(cube, at, cell) != STATUS_OK) fail("holapCubeGetCell failed");
            int32_t value = decodeInt32(cell);
            totals.sum += value;
            totals.count += value != 0;
          }
      byPoints = totals;
    });
    double sqliteSeconds = timeMedian(repetitions, [&] {
      sqlite.boxTotals(box.low.data(), box.high.data(), &bySqlite.sum, &bySqlite.count);
    });
    Totals byDuckdb = expected, byDuckdbSingle = expected;
    double duckdbSeconds = 0, duckdbSingleSeconds = 0;
    if (duckdb) {
      for (int threads : {0, 1}) {
        duckdb->setThreads(threads);
        Totals& totals = threads ? byDuckdbSingle : byDuckdb;
        (threads ? duckdbSingleSeconds : duckdbSeconds) = timeMedian(repetitions, [&] {
          DuckdbAggregate aggregate = duckdb->boxAggregate(box.low.data(), box.high.data());
          totals = {aggregate.sum, aggregate.count};
        });
      }
    }
    for (const auto& [way, totals] : {std::make_pair("holapBoxAggregate", byBox),
                                      std::make_pair("point queries", byPoints),
                                      std::make_pair("SQLite", bySqlite),
                                      std::make_pair("DuckDB", byDuckdb),
                                      std::make_pair("DuckDB, 1 thread", byDuckdbSingle)})
      if (!(totals == expected))
        fail(std::string(way) + " gives " + describe(totals) + " for the box \"" + box.name + "\" of the " +
             data.name + " cube, where the data holds " + describe(expected));
    table.add({box.name, formatCount(static_cast<double>(box.cells())), formatCount(static_cast<double>(expected.count)),
               duration(boxSeconds), duration(pointSeconds), duration(sqliteSeconds),
               duckdb ? duration(duckdbSeconds) : "-", duckdb ? duration(duckdbSingleSeconds) : "-",
               formatRatio(pointSeconds / boxSeconds), formatRatio(sqliteSeconds / boxSeconds)});
  }
  table.print();
  holapCubeClose(cube);
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags(argc, argv);
  const int32_t size = static_cast<int32_t>(flags.integer("size", 256));
  const int32_t chunk = static_cast<int32_t>(flags.integer("chunk", 16));
  const double fill = flags.real("fill", 0.01);
  const int repetitions = static_cast<int>(flags.integer("repetitions", 5));
  const uint64_t seed = static_cast<uint64_t>(flags.integer("seed", 42));

  CubeShape shape;
  shape.sizes = {size, size, size};
  shape.chunks = {chunk, chunk, chunk};
  printf("holap-box: box totals (sum and count of the stored cells) three ways, median of up to %d runs\n",
         repetitions);
  runDataset(makeDenseDataset("dense", shape, seed), repetitions);
  runDataset(makeSparseDataset("sparse", shape, fill, seed), repetitions);
  return 0;
}
