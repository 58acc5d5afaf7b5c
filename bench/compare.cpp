// holap-compare: holap's queries beside SQLite 3, HDF5 and the cost of one
// page read, on the same generated cubes and the same seeded coordinates, in
// one run. Every store must return the same cells, or the run aborts.
//
//   holap-compare [--size 256] [--chunk 16] [--fill 0.01] [--queries 262144]
//                 [--repetitions 7] [--seconds 0.25] [--batch 16384] [--seed 42]
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "benchCubeFile.h"
#include "benchSupport.h"
#include "console/holapCatalog.h"
#include "peers.h"
#include "read/holapFastRead.h"

using namespace bench;

namespace {

// Has no default values: main assigns each field from the command line before passing it on, so a
// field added here must be assigned there too.
struct Options {
  int32_t size;
  int32_t chunk;
  double fill;
  size_t queries;
  int repetitions;
  double seconds;
  size_t batch;
  uint64_t seed;
};

// The cost of loading one store: the time its build reported and the size of the file afterwards.
struct Build {
  std::string store;
  double seconds;
  int64_t bytes;
};

// One cube's measurements, kept so that the closing tables can set the dense and the sparse run
// side by side.
struct DatasetResult {
  std::string name;
  int64_t stored = 0;
  int64_t rawBytes = 0;
  Build holap, sqlite, hdf5;
  // Nanoseconds per query, written by runDataset through the pointers in its rows. The floor is
  // the page read the value query is held against.
  double fastNs = 0, batchNs = 0, valueQueryNs = 0, floorNs = 0, sqliteNs = 0, hdf5DefaultNs = 0, hdf5CachedNs = 0;
};

std::string seconds(double value) { return formatFixed(value, value < 10 ? 2 : 1) + " s"; }

// Builds the same data in all three stores, then times the same query set against each way of
// reading them. `storedShare` is the share of queries aimed at stored cells; the rest fall where
// makeQueries puts them.
DatasetResult runDataset(const Dataset& data, double storedShare, const Options& options) {
  DatasetResult result;
  result.name = data.name;
  result.stored = data.stored;
  result.rawBytes = data.rawBytes();
  printf("\n== %s cube: %s, cell size %d, %s cells stored (%.2f%%)\n", data.name.c_str(), data.shape.describe().c_str(),
         data.shape.cellSize, formatCount(data.stored).c_str(), 100.0 * data.stored / data.shape.cells());
  // Puts the heading out before the builds start, even when stdout is a pipe or a file.
  fflush(stdout);

  // Declared before the stores, so it is destroyed after them and their files' folder outlasts
  // them.
  TempDir folder;
  const std::string holapPath = folder.file(data.name + ".holap");
  SqliteStore sqlite(folder.file(data.name + ".sqlite"));
  Hdf5Store hdf5(folder.file(data.name + ".h5"));

  // Braced initialisers are evaluated left to right, so the build has finished by the time the
  // file size is read. The next two lines rely on the same order.
  result.holap = {"holap", buildHolapCube(data, holapPath), fileSize(holapPath)};
  result.sqlite = {"SQLite", sqlite.build(data), sqlite.fileBytes()};
  result.hdf5 = {"HDF5", hdf5.build(data), hdf5.fileBytes()};
  // Every store answers from memory: the files sit in the page cache.
  for (const std::string& path : {holapPath, sqlite.path(), hdf5.path()}) warmPageCache(path);

  QuerySet queries = makeQueries(data, options.queries, storedShare, options.seed);
  size_t atStored = 0;
  // A stored cell holds a non-zero value, so a non-zero expected answer marks a query that hits
  // one.
  for (uint32_t value : queries.expected) atStored += value != 0;
  printf("%zu queries, %.1f%% of them at stored cells; median of %d repetitions\n\n", queries.size(),
         100.0 * atStored / queries.size(), options.repetitions);

  // The cube file is opened twice: the value query and the page read floor work on this header,
  // the fast point and batch peers on the HolapCube below.
  HolapFileHeader* header = nullptr;
  if (holapFileOpenReadOnly(holapPath.c_str(), &header) != STATUS_OK) fail("holapFileOpenReadOnly failed");
  HolapCube* cube = nullptr;
  if (holapCubeOpen(holapPath.c_str(), &cube) != STATUS_OK) fail("holapCubeOpen failed");
  sqlite.openWarm();

  // Each peer exists only while it is measured: HDF5 shares one open
  // dataset between handles of the same file, and with it the chunk cache of
  // whichever handle opened it first.
  struct Row {
    // Called only when the row's turn comes, so the list can name every peer without any of them
    // existing yet.
    std::function<std::unique_ptr<PointPeer>()> make;
    // Points into `result`, which must stay in place until the loop has run.
    double* ns;
    const Build* build;
    // Filled in from the peer during the loop, because the peer is gone when the table is printed.
    std::string name;
  };
  // The size of the whole HDF5 file plus 64 MiB of headroom: a 70 MiB file asks for a 134 MiB
  // cache.
  const int64_t cacheHoldingAll = result.hdf5.bytes + (64 << 20);
  // The order here is the order of measuring and of the printed table. The lambdas capture by
  // reference, so the stores and both holap handles must stay open until the loop ends.
  std::vector<Row> rows = {
      {[&] { return std::make_unique<FastPointPeer>(cube); }, &result.fastNs, &result.holap, ""},
      {[&] { return std::make_unique<BatchPeer>(cube, options.batch); }, &result.batchNs, &result.holap, ""},
      {[&] { return std::make_unique<ValueQueryPeer>(header); }, &result.valueQueryNs, &result.holap, ""},
      {[&] { return std::make_unique<PageReadFloor>(holapPath, header); }, &result.floorNs, &result.holap, ""},
      {[&] { return std::make_unique<SqlitePeer>(sqlite); }, &result.sqliteNs, &result.sqlite, ""},
      {[&] { return std::make_unique<Hdf5Peer>(hdf5, data, cacheHoldingAll); }, &result.hdf5CachedNs, &result.hdf5, ""},
      {[&] { return std::make_unique<Hdf5Peer>(hdf5, data, 0); }, &result.hdf5DefaultNs, &result.hdf5, ""},
  };
  for (Row& row : rows) {
    // Destroyed at the end of each pass, before the next row makes its own.
    std::unique_ptr<PointPeer> peer = row.make();
    row.name = peer->name();
    *row.ns = measure(*peer, queries, options.repetitions, options.seconds).nsPerQuery;
  }

  Table table({"query", "ns/query", "vs floor", "vs fast point", "build", "file"});
  // A second loop, because the ratios need the fast point and floor times, and the floor is
  // measured only fourth. A row at 300 ns with a floor of 150 and a fast point of 100 shows ratios
  // of 2 and 3.
  for (const Row& row : rows)
    table.add({row.name, formatFixed(*row.ns, 1), formatRatio(*row.ns / result.floorNs),
               formatRatio(*row.ns / result.fastNs), seconds(row.build->seconds), formatBytes(row.build->bytes)});
  table.print();

  // Closed only now that the peers using these handles are gone.
  holapCubeClose(cube);
  holapFileClose(header);
  return result;
}

void printLoading(const std::vector<DatasetResult>& results) {
  printf("\n== Loading: cells stored per second\n\n");
  Table table({"cube", "holap writer", "SQLite load", "HDF5 write", "holap vs SQLite"});
  for (const DatasetResult& r : results) {
    // All three rates divide the same cell count, so the last column is in effect SQLite's seconds
    // over holap's: 2 s against 10 s is a ratio of 5.
    double holap = r.stored / r.holap.seconds, sqlite = r.stored / r.sqlite.seconds, hdf5 = r.stored / r.hdf5.seconds;
    table.add({r.name, formatCount(holap) + "/s", formatCount(sqlite) + "/s", formatCount(hdf5) + "/s",
               formatRatio(holap / sqlite)});
  }
  table.print();
}

// A ratio below 1 means that the holap file is the smaller one.
void printSizes(const std::vector<DatasetResult>& results) {
  printf("\n== File sizes\n\n");
  Table table({"cube", "raw cell bytes", "holap", "HDF5", "SQLite", "holap vs raw", "holap vs SQLite"});
  for (const DatasetResult& r : results)
    table.add({r.name, formatBytes(r.rawBytes), formatBytes(r.holap.bytes), formatBytes(r.hdf5.bytes),
               formatBytes(r.sqlite.bytes), formatRatio(double(r.holap.bytes) / r.rawBytes),
               formatRatio(double(r.holap.bytes) / r.sqlite.bytes)});
  table.print();
}

void printTargets(const DatasetResult& dense, const DatasetResult& sparse) {
  printf("\n== Targets\n\n");
  Table table({"target", "dense", "sparse", "met"});
  // Adds one row judged on both cubes: "yes" when both meet the target, "partly" for one, "NO" for
  // neither. The verdicts come from unrounded values, so 150.04 ns prints as 150.0 and still
  // misses a limit of 150.
  auto check = [&](const std::string& target, double denseValue, double sparseValue, bool denseMet, bool sparseMet,
                   int decimals, const std::string& unit) {
    table.add({target, formatFixed(denseValue, decimals) + unit, formatFixed(sparseValue, decimals) + unit,
               denseMet && sparseMet ? "yes" : (denseMet || sparseMet ? "partly" : "NO")});
  };
  // Takes the fastest of the three peer timings, the hardest to beat: 3000, 900 and 1200 ns
  // against a fast point of 75 give 12.
  auto peerRatio = [](const DatasetResult& r) {
    return std::min(r.sqliteNs, std::min(r.hdf5CachedNs, r.hdf5DefaultNs)) / r.fastNs;
  };
  // Millions of cells per second, the unit of the 5M limit below.
  auto loadRate = [](const DatasetResult& r) { return r.stored / r.holap.seconds / 1e6; };
  auto loadRatio = [](const DatasetResult& r) { return r.sqlite.seconds / r.holap.seconds; };
  check("fast point query <= 150 ns", dense.fastNs, sparse.fastNs, dense.fastNs <= 150, sparse.fastNs <= 150, 1, " ns");
  check("fast point >= 10x faster than SQLite and HDF5 (the faster of them)", peerRatio(dense), peerRatio(sparse),
        peerRatio(dense) >= 10, peerRatio(sparse) >= 10, 1, "x");
  check("batch >= 2x faster per query than fast point", dense.fastNs / dense.batchNs, sparse.fastNs / sparse.batchNs,
        dense.fastNs / dense.batchNs >= 2, sparse.fastNs / sparse.batchNs >= 2, 2, "x");
  check("value query within 2.5x the floor", dense.valueQueryNs / dense.floorNs, sparse.valueQueryNs / sparse.floorNs,
        dense.valueQueryNs / dense.floorNs <= 2.5, sparse.valueQueryNs / sparse.floorNs <= 2.5, 2, "x");
  check("writer >= 5M cells/s", loadRate(dense), loadRate(sparse), loadRate(dense) >= 5, loadRate(sparse) >= 5, 2,
        "M/s");
  check("writer >= 5x faster than SQLite load", loadRatio(dense), loadRatio(sparse), loadRatio(dense) >= 5,
        loadRatio(sparse) >= 5, 1, "x");
  // 1.015 here prints as "1.50% over"; a file smaller than its raw cells would print a negative
  // figure.
  double denseOverRaw = double(dense.holap.bytes) / dense.rawBytes;
  double sparseOverSqlite = double(sparse.holap.bytes) / sparse.sqlite.bytes;
  // The two file size targets concern one cube each, so they bypass `check` and leave the other
  // column blank.
  table.add({"dense file within 2% of raw cell bytes", formatFixed(100 * (denseOverRaw - 1), 2) + "% over", "",
             denseOverRaw <= 1.02 ? "yes" : "NO"});
  table.add({"sparse file <= 1/3 of SQLite's", "", formatFixed(sparseOverSqlite, 3) + " of it",
             sparseOverSqlite <= 1.0 / 3 ? "yes" : "NO"});
  table.print();
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags(argc, argv);
  Options options;
  options.size = static_cast<int32_t>(flags.integer("size", 256));
  options.chunk = static_cast<int32_t>(flags.integer("chunk", 16));
  options.fill = flags.real("fill", 0.01);
  options.queries = static_cast<size_t>(flags.integer("queries", 262144));
  options.repetitions = static_cast<int>(flags.integer("repetitions", 7));
  options.seconds = flags.real("seconds", 0.25);
  options.batch = static_cast<size_t>(flags.integer("batch", 16384));
  options.seed = static_cast<uint64_t>(flags.integer("seed", 42));

  CubeShape shape;
  // With the defaults, 256^3 is 16,777,216 cells, and chunks of 16 cut each side into 16: 4096
  // chunks of 4096 cells, or 16 KiB of cell data each.
  shape.sizes = {options.size, options.size, options.size};
  shape.chunks = {options.chunk, options.chunk, options.chunk};
  shape.cellSize = 4;

  printf("holap-compare: point queries on a dense and a sparse cube, seed %llu\n",
         static_cast<unsigned long long>(options.seed));
  std::vector<DatasetResult> results;
  {
    // The block frees the dense data before the sparse cube is generated, so the two are not held
    // in memory together.
    Dataset dense = makeDenseDataset("dense", shape, options.seed);
    results.push_back(runDataset(dense, 0.0, options));
  }
  {
    Dataset sparse = makeSparseDataset("sparse", shape, options.fill, options.seed);
    // Half the queries hit stored cells, half fall anywhere (mostly on
    // empty cells), so that both paths of a lookup are timed.
    results.push_back(runDataset(sparse, 0.5, options));
  }
  printLoading(results);
  printSizes(results);
  // Relies on the order of the pushes above: dense first, then sparse.
  printTargets(results[0], results[1]);
  return 0;
}
