// holap-sales-bench: a cube with names, from a sales CSV to answers by
// label, against DuckDB on the same file.
//
//   holap-sales-bench [--rows 1000000] [--repetitions 5]
//
// The CSV has columns region (8 labels), product (500 labels), month
// (2020-01 to 2024-12), units (an integer) and revenue (a decimal of 2
// places), its (region, product, month) repeating so that the build sums
// duplicates.
// 1. The build: `holap build sales.csv sales.holap --header --delimiter ,
//    --dims region,product,month:month --measures
//    units:int32,revenue:decimal(2) --on-duplicate sum`, run as a process,
//    against DuckDB's CREATE TABLE AS SELECT * FROM read_csv(...) of the same
//    file with its columns typed, both at the default threads.
// 2. Three queries, in-process, at the default threads and at one: units by
//    region; units by month where region = 'North'; units by region and
//    month. holap answers through its typed measure reads on the labels'
//    coordinates, DuckDB through GROUP BY on its table. Every answer is
//    checked against the sums kept while the CSV was written, or the run
//    aborts.
// Medians of N runs; files go to $HOLAP_BENCH_DIR, or /tmp.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <holap/holap.h>

#include "benchSupport.h"
#include "duckdbPeer.h"
#include "read/cubeNames.h"
#include "read/measureQuery.h"

using namespace bench;

namespace {

constexpr int kRegions = 8;
constexpr int kProducts = 500;
constexpr int kMonths = 60;
const char* const kRegionNames[kRegions] = {"Central",   "East",  "North",     "NorthEast",
                                            "NorthWest", "South", "SouthWest", "West"};
constexpr int kNorth = 2;  // rank of "North" among the sorted names above

// What the CSV adds up to, kept while it is written: units per (region, month).
struct SalesTotals {
  std::vector<int64_t> units = std::vector<int64_t>(kRegions * kMonths, 0);
  __int128 revenueCents = 0;
  int64_t unitsOfRegion(int region) const {
    int64_t sum = 0;
    for (int m = 0; m < kMonths; m++) sum += units[region * kMonths + m];
    return sum;
  }
};

SalesTotals writeSalesCsv(const std::string& path, uint64_t rows) {
  FILE* out = fopen(path.c_str(), "w");
  if (!out) fail("cannot write " + path);
  setvbuf(out, nullptr, _IOFBF, 1 << 20);
  fputs("region,product,month,units,revenue\n", out);
  SalesTotals totals;
  Rng random(7);
  // About a quarter of the (region, product, month) cells, each given a few
  // rows, so that duplicates are summed and the cube is sparse.
  for (uint64_t r = 0; r < rows; r++) {
    uint64_t draw = random.next();
    int region = static_cast<int>(draw % kRegions);
    int product = static_cast<int>((draw >> 8) % (kProducts / 4)) * 4 + region % 4;
    int month = static_cast<int>((draw >> 24) % kMonths);
    int units = static_cast<int>((draw >> 40) % 100) + 1;
    int cents = units * (199 + product * 7 % 5000);
    fprintf(out, "%s,SKU-%03d,%04d-%02d,%d,%d.%02d\n", kRegionNames[region], product + 1, 2020 + month / 12,
            month % 12 + 1, units, cents / 100, cents % 100);
    totals.units[region * kMonths + month] += units;
    totals.revenueCents += cents;
  }
  if (fclose(out) != 0) fail("cannot write " + path);
  return totals;
}

double runProcess(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  int64_t start = nowNs();
  pid_t child = -1;
  int spawned = posix_spawn(&child, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) fail("cannot start " + arguments[0] + ": " + strerror(spawned));
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(arguments[0] + " " + arguments[1] + " failed");
  return static_cast<double>(nowNs() - start) / 1e9;
}

struct NamedCube {
  HolapCube* cube = nullptr;
  int region = -1, month = -1;
  holap::MeasureField units;
  int32_t north = -1;
};

NamedCube openNamed(const std::string& path) {
  NamedCube named;
  if (holapCubeOpen(path.c_str(), &named.cube) != HOLAP_STATUS_OK) fail("cannot open " + path);
  const holap::Schema* schema = nullptr;
  if (!holap::cubeSchema(named.cube, &schema, nullptr).ok() || !schema) fail(path + " has no schema");
  for (size_t d = 0; d < schema->dimensions.size(); d++) {
    if (schema->dimensions[d].name == "region") named.region = static_cast<int>(d);
    if (schema->dimensions[d].name == "month") named.month = static_cast<int>(d);
  }
  for (size_t m = 0; m < schema->measures.size(); m++)
    if (schema->measures[m].name == "units") named.units = holap::measureField(*schema, m);
  if (named.region < 0 || named.month < 0) fail(path + ": no region or month");
  holap::Status found = holap::coordinateOf(schema->dimensions[named.region],
                                            holapCubeDimensionSize(named.cube, named.region), "North", &named.north);
  if (!found.ok()) fail(path + ": North is not a region");
  return named;
}

// The groups' unit sums with a stored cell, in group order.
std::vector<int64_t> holapUnits(const NamedCube& named, const holap::CoordinateSelection& selection,
                                const std::vector<int32_t>& by, int threads) {
  std::vector<holap::MeasureFigures> groups;
  holap::Status status = holap::aggregateMeasure(named.cube, selection, by, named.units, threads, &groups);
  if (!status.ok()) fail("aggregateMeasure: " + status.message);
  std::vector<int64_t> sums;
  for (const holap::MeasureFigures& g : groups)
    if (g.count > 0) sums.push_back(static_cast<int64_t>(g.sum));
  return sums;
}

std::vector<int64_t> duckdbUnits(DuckdbStore& store, const std::string& sql) {
  std::vector<int64_t> sums;
  for (const std::vector<int64_t>& row : store.query(sql)) sums.push_back(row.at(0));
  return sums;
}

struct Query {
  std::string name;
  std::string sql;
  std::function<std::vector<int64_t>(int threads)> holap;
  std::vector<int64_t> expected;
};

void check(const std::string& who, const Query& query, const std::vector<int64_t>& got) {
  if (got != query.expected) fail(who + " gives a wrong answer to " + query.name);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 1000000;
  int repetitions = 5;
  for (int i = 1; i < argc; i++) {
    std::string argument = argv[i];
    if (argument == "--rows" && i + 1 < argc) {
      rows = strtoull(argv[++i], nullptr, 10);
    } else if (argument == "--repetitions" && i + 1 < argc) {
      repetitions = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: holap-sales-bench [--rows N] [--repetitions N]\n");
      return 2;
    }
  }
  std::string why;
  if (!duckdbAvailable(&why)) {
    printf("holap-sales-bench: DuckDB left out (%s); nothing to compare\n", why.c_str());
    return 0;
  }
  TempDir folder;
  std::string csv = folder.file("sales.csv"), cube = folder.file("sales.holap");
  SalesTotals totals = writeSalesCsv(csv, rows);
  printf("sales CSV: %s rows, %s\n", formatCount(static_cast<double>(rows)).c_str(),
         formatBytes(fileSize(csv)).c_str());

  DuckdbStore store;
  std::vector<double> ours, theirs;
  for (int r = 0; r < repetitions; r++) {
    unlink(cube.c_str());
    ours.push_back(runProcess({HOLAP_TOOL_PATH, "build", csv, cube, "--header", "--delimiter", ",", "--dims",
                               "region,product,month:month", "--measures", "units:int32,revenue:decimal(2)",
                               "--on-duplicate", "sum"}));
    store.exec("DROP TABLE IF EXISTS sales");
    int64_t start = nowNs();
    store.exec("CREATE TABLE sales AS SELECT * FROM read_csv('" + csv +
               "', header = true, columns = {'region': 'VARCHAR', 'product': 'VARCHAR', 'month': 'VARCHAR', "
               "'units': 'INTEGER', 'revenue': 'DECIMAL(18,2)'})");
    theirs.push_back(static_cast<double>(nowNs() - start) / 1e9);
  }
  printf("build: holap %.3f s, DuckDB read_csv %.3f s, ratio %.2f (target at most 0.50)\n", median(ours),
         median(theirs), median(ours) / median(theirs));

  NamedCube named = openNamed(cube);
  std::vector<Query> queries;
  {
    Query q{"units by region", "SELECT SUM(units)::BIGINT FROM sales GROUP BY region ORDER BY region", nullptr, {}};
    for (int region = 0; region < kRegions; region++) q.expected.push_back(totals.unitsOfRegion(region));
    q.holap = [&named](int threads) { return holapUnits(named, {}, {named.region}, threads); };
    queries.push_back(q);
  }
  {
    Query q{"units by month where region = North",
            "SELECT SUM(units)::BIGINT FROM sales WHERE region = 'North' GROUP BY month ORDER BY month",
            nullptr,
            {}};
    for (int m = 0; m < kMonths; m++)
      if (totals.units[kNorth * kMonths + m]) q.expected.push_back(totals.units[kNorth * kMonths + m]);
    q.holap = [&named](int threads) {
      holap::CoordinateSelection selection;
      selection.ranges.resize(static_cast<size_t>(named.region) + 1);
      selection.ranges[named.region] = {{named.north, named.north}};
      return holapUnits(named, selection, {named.month}, threads);
    };
    queries.push_back(q);
  }
  {
    Query q{"units by region, month",
            "SELECT SUM(units)::BIGINT FROM sales GROUP BY region, month ORDER BY region, month",
            nullptr,
            {}};
    for (int64_t units : totals.units)
      if (units) q.expected.push_back(units);
    q.holap = [&named](int threads) { return holapUnits(named, {}, {named.region, named.month}, threads); };
    queries.push_back(q);
  }
  for (int threads : {0, 1}) {
    store.setThreads(threads);
    int shown = threads ? threads : store.defaultThreads();
    for (const Query& query : queries) {
      std::vector<double> holapTimes, duckdbTimes;
      for (int r = 0; r < repetitions; r++) {
        int64_t start = nowNs();
        std::vector<int64_t> got = query.holap(threads);
        holapTimes.push_back(static_cast<double>(nowNs() - start) / 1e6);
        check("holap", query, got);
        start = nowNs();
        got = duckdbUnits(store, query.sql);
        duckdbTimes.push_back(static_cast<double>(nowNs() - start) / 1e6);
        check("DuckDB", query, got);
      }
      printf("%2d threads, %s: holap %.3f ms, DuckDB %.3f ms, ratio %.3f (target at most 0.33)\n", shown,
             query.name.c_str(), median(holapTimes), median(duckdbTimes), median(holapTimes) / median(duckdbTimes));
    }
  }
  holapCubeClose(named.cube);
  return 0;
}
