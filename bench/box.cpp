// holap-box: box aggregates (count, sum, min, max) of holap beside DuckDB,
// both in-process, on a dense and a sparse cube, at one thread and at the
// machine's cores, in one run on the same rows; also the memory floor, the
// thread scaling, group-by along the first dimension and the batch point
// query. Every answer is checked against the dataset, or the run aborts.
//
//   holap-box [--repetitions 7] [--seed 42] [--dense 256] [--sparse 512]
//             [--sparse-depth 64] [--fill 0.05] [--chunk 16] [--queries 1048576]
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchCubeFile.h"
#include "benchSupport.h"
#include "duckdbPeer.h"
#include "peers.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "read/holapWorkers.h"

using namespace bench;

namespace {

struct Box {
  std::string name;
  std::vector<int32_t> low, high;  // inclusive
  int64_t cells() const {
    int64_t product = 1;
    // Both ends belong to the box, hence the added one: 16 to 31 along three dimensions is 16 * 16
    // * 16 = 4096 cells.
    for (size_t d = 0; d < low.size(); d++) product *= high[d] - low[d] + 1;
    return product;
  }
};

// The common form in which answers from holap, DuckDB and the dataset are compared. Equality is
// exact on all four fields, and a box without stored cells keeps them at 0, so an engine has to
// report zeros there too, minimum and maximum included, to pass check().
struct Figures {
  int64_t count = 0, sum = 0, minimum = 0, maximum = 0;
  bool operator==(const Figures& other) const {
    return count == other.count && sum == other.sum && minimum == other.minimum && maximum == other.maximum;
  }
};

std::string describe(const Figures& f) {
  return "count " + std::to_string(f.count) + ", sum " + std::to_string(f.sum) + ", min " + std::to_string(f.minimum) +
         ", max " + std::to_string(f.maximum);
}

Figures fromHolap(const HolapBoxAggregate& a) { return {a.count, a.sum, a.minimum, a.maximum}; }
Figures fromDuckdb(const DuckdbAggregate& a) { return {a.count, a.sum, a.minimum, a.maximum}; }

// Picks the unit by size: 0.00042 gives "420.0 us", and exactly 0.001 is already "1.00 ms".
std::string duration(double seconds) {
  if (seconds < 1e-3) return formatFixed(seconds * 1e6, 1) + " us";
  if (seconds < 1) return formatFixed(seconds * 1e3, 2) + " ms";
  return formatFixed(seconds, 2) + " s";
}

// The boxes: one chunk, a row of chunks along the first and along the last
// dimension, a quarter of the cube, all of it, and one whose faces cut
// through chunks.
std::vector<Box> boxesFor(const CubeShape& shape) {
  // Needs three dimensions, one chunk extent for all of them, and at least two chunks along each,
  // because several boxes start at the second chunk.
  const std::vector<int32_t>& n = shape.sizes;
  const int32_t c = shape.chunks[0];
  // For 256x256x256 with chunk 16, "one chunk" covers 16 to 31 each way and "unaligned" covers 5
  // to 90, 9 to 135 and 3 to 252. runDataset finds the whole cube both by position 4 and by its
  // name, so reordering or renaming the entries must be matched there.
  return {
      {"one chunk", {c, c, c}, {2 * c - 1, 2 * c - 1, 2 * c - 1}},
      {"row along d0", {0, c, c}, {n[0] - 1, 2 * c - 1, 2 * c - 1}},
      {"row along d2", {c, c, 0}, {2 * c - 1, 2 * c - 1, n[2] - 1}},
      {"a quarter", {0, 0, 0}, {n[0] / 2 - 1, n[1] / 2 - 1, n[2] - 1}},
      {"whole cube", {0, 0, 0}, {n[0] - 1, n[1] - 1, n[2] - 1}},
      {"unaligned", {c / 3, c / 2 + 1, 3}, {n[0] / 3 + 5, n[1] / 2 + 7, n[2] - 4}},
  };
}

// Works out the answer by visiting every cell of the box in the dataset, independent of the file
// and both engines. A value of 0 fails the condition and is left out as not stored.
Figures expectedFigures(const Dataset& data, const Box& box) {
  Figures f;
  int32_t at[3];
  for (at[0] = box.low[0]; at[0] <= box.high[0]; at[0]++)
    for (at[1] = box.low[1]; at[1] <= box.high[1]; at[1]++)
      for (at[2] = box.low[2]; at[2] <= box.high[2]; at[2]++)
        if (int64_t value = data.at(at)) {
          // The first stored cell sets both bounds, since a starting minimum of 0 would never be
          // beaten. The count is raised last, so both tests still see 0 for that cell.
          if (f.count == 0 || value < f.minimum) f.minimum = value;
          if (f.count == 0 || value > f.maximum) f.maximum = value;
          f.sum += value;
          f.count++;
        }
  return f;
}

// Ends the run on the first mismatch, so no timing of a wrong answer reaches the tables.
void check(const Figures& got, const Figures& expected, const std::string& way, const std::string& what) {
  if (!(got == expected))
    fail(way + " gives " + describe(got) + " for " + what + ", where the data holds " + describe(expected));
}

// A plain sum of the 32-bit words of the file's data pages, mapped and in
// the page cache: what reading the bytes costs, with no format at all.
class MemoryFloor {
 public:
  explicit MemoryFloor(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot open " + path);
    length_ = static_cast<size_t>(fileSize(path));
    map_ = static_cast<const int32_t*>(mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd, 0));
    // A mapping stays valid after its descriptor is closed, so only the munmap in the destructor
    // is left to do.
    close(fd);
    if (map_ == MAP_FAILED) fail("cannot map " + path);
  }
  ~MemoryFloor() { munmap(const_cast<int32_t*>(map_), length_); }
  // Whole words only: up to three bytes at the end of the file are not summed.
  int64_t words() const { return static_cast<int64_t>(length_ / 4); }
  // Built, as the box kernels are, for the widest vectors of the machine.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  __attribute__((noinline, target_clones("avx2", "default")))
#endif
  int64_t
  sum(int64_t begin, int64_t end) const {
    int64_t total = 0;
    for (int64_t i = begin; i < end; i++) total += map_[i];
    return total;
  }
  int64_t sum() const { return sum(0, words()); }
  // The same on `threads` threads (the library's kept workers), each a share.
  int64_t sum(int threads) const {
    std::vector<int64_t> shares(static_cast<size_t>(threads));
    // Each share ends where the next begins, so no word is missed or counted twice: 10 words on 4
    // threads split at 0, 2, 5, 7 and 10. Every task writes its own slot and needs no lock, but
    // the addition below requires that all tasks have finished when runOnWorkers returns.
    holap::runOnWorkers(threads, [&](int t) { shares[t] = sum(words() * t / threads, words() * (t + 1) / threads); });
    int64_t total = 0;
    for (int64_t share : shares) total += share;
    return total;
  }

 private:
  const int32_t* map_ = nullptr;
  size_t length_ = 0;
};

// Carries the measurements of one cube from runDataset to printTargets. Times are median seconds
// except batchNs, and the DuckDB times and ratios stay 0 when duckdb is false, so test that flag
// before dividing by them.
struct Summary {
  std::string name;
  int64_t cells = 0, stored = 0;
  double wholeOne = 0, wholeCores = 0, wholeEight = 0, floorSeconds = 0, floorEight = 0;
  int64_t floorWords = 0;
  double groupOne = 0, groupCores = 0, duckGroupOne = 0, duckGroupCores = 0;
  double worstRatioOne = 0, worstRatioCores = 0;  // holap / DuckDB, the worst box
  double batchNs = 0;
  bool duckdb = false;
};

struct Options {
  int repetitions;
  uint64_t seed;
  int cores;
  size_t queries;
};

// Runs every measurement for one cube. The dataset is written to a temporary file, and one open
// handle on it then serves the boxes, the group-by and the batch queries. Box and group answers
// are checked after their timing, so checking costs nothing in the figures; what gets checked is
// the answer of the last repetition.
Summary runDataset(const Dataset& data, double storedShare, const Options& options) {
  Summary summary;
  summary.name = data.name;
  summary.cells = data.shape.cells();
  summary.stored = data.stored;
  printf("\n== %s cube: %s, %s cells stored (%.2f%%)\n\n", data.name.c_str(), data.shape.describe().c_str(),
         formatCount(static_cast<double>(data.stored)).c_str(), 100.0 * data.stored / data.shape.cells());
  fflush(stdout);
  // Declared before everything that uses the file, so it is destroyed after them and the folder
  // outlives the open cube.
  TempDir folder;
  const std::string path = folder.file(data.name + ".holap");
  buildHolapCube(data, path);
  // Loads the file into memory first, so that the timings measure the engines and not the disk.
  warmPageCache(path);
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) fail("holapCubeOpen failed");
  std::string whyNoDuckdb;
  // Stays null when DuckDB is unavailable; the later steps test this pointer to leave out its runs
  // and print "-" in its columns.
  std::unique_ptr<DuckdbStore> duckdb;
  if (duckdbAvailable(&whyNoDuckdb)) {
    duckdb = std::make_unique<DuckdbStore>();
    duckdb->load(data);
    summary.duckdb = true;
  } else {
    printf("DuckDB left out: %s\n\n", whyNoDuckdb.c_str());
  }
  const int cores = options.cores;
  auto holapBox = [&](const Box& box, int threads, Figures* out) {
    HolapBoxAggregate a;
    if (holapBoxAggregateThreaded(cube, box.low.data(), box.high.data(), threads, &a) != STATUS_OK)
      fail("holapBoxAggregateThreaded failed on " + box.name);
    *out = fromHolap(a);
  };

  Table table({"box", "cells", "stored", "holap 1t", "DuckDB 1t", "holap/DuckDB 1t",
               "holap " + std::to_string(cores) + "t", "DuckDB " + std::to_string(cores) + "t",
               "holap/DuckDB " + std::to_string(cores) + "t"});
  for (const Box& box : boxesFor(data.shape)) {
    const Figures expected = expectedFigures(data, box);
    std::vector<std::string> row = {box.name, formatCount(static_cast<double>(box.cells())),
                                    formatCount(static_cast<double>(expected.count))};
    std::vector<std::string> tail;
    for (int threads : {1, cores}) {
      Figures byHolap, byDuckdb = expected;
      double holapSeconds = timeMedian(options.repetitions, [&] { holapBox(box, threads, &byHolap); });
      check(byHolap, expected, "holap at " + std::to_string(threads) + " threads", "the box \"" + box.name + "\"");
      double duckdbSeconds = 0;
      if (duckdb) {
        duckdb->setThreads(threads);
        duckdbSeconds = timeMedian(
            options.repetitions, [&] { byDuckdb = fromDuckdb(duckdb->boxAggregate(box.low.data(), box.high.data())); });
        check(byDuckdb, expected, "DuckDB at " + std::to_string(threads) + " threads", "the box \"" + box.name + "\"");
      }
      // Below 1 means that holap is faster: 2 ms against 8 ms gives 0.25. The largest ratio over
      // the boxes is therefore the worst one, and without DuckDB it remains 0.
      double ratio = duckdb ? holapSeconds / duckdbSeconds : 0;
      double& worst = threads == 1 ? summary.worstRatioOne : summary.worstRatioCores;
      worst = std::max(worst, ratio);
      // Kept for the later tables, where the one-thread time is the base for the scaling and
      // group-by ratios.
      if (box.name == "whole cube") (threads == 1 ? summary.wholeOne : summary.wholeCores) = holapSeconds;
      std::vector<std::string> cells = {duration(holapSeconds), duckdb ? duration(duckdbSeconds) : "-",
                                        duckdb ? formatFixed(ratio, 3) : "-"};
      (threads == 1 ? row : tail).insert((threads == 1 ? row : tail).end(), cells.begin(), cells.end());
    }
    row.insert(row.end(), tail.begin(), tail.end());
    table.add(row);
  }
  table.print();

  // The floor, the scaling and the group-by, over the whole cube.
  const Box whole = boxesFor(data.shape)[4];
  const Figures wholeExpected = expectedFigures(data, whole);
  {
    MemoryFloor floor(path);
    // The volatile target keeps the compiler from dropping sums whose result nobody reads.
    volatile int64_t sink = 0;
    summary.floorWords = floor.words();
    summary.floorSeconds = timeMedian(options.repetitions, [&] { sink = floor.sum(); });
    summary.floorEight = timeMedian(options.repetitions, [&] { sink = floor.sum(8); });
    (void)sink;
    Figures byHolap;
    // Eight threads whatever the core count, to match the floor's eight-thread run and the scaling
    // target.
    summary.wholeEight = timeMedian(options.repetitions, [&] { holapBox(whole, 8, &byHolap); });
    check(byHolap, wholeExpected, "holap at 8 threads", "the whole cube");
  }
  // The box starts at 0, so a group's number is its coordinate along the first dimension.
  const int32_t groups = whole.high[0] + 1;
  std::vector<Figures> expectedGroups(static_cast<size_t>(groups));
  for (int32_t g = 0; g < groups; g++) {
    Box slab = whole;
    // One layer of the cube, a single coordinate thick, gives the expected answer of one group.
    slab.low[0] = slab.high[0] = g;
    expectedGroups[g] = expectedFigures(data, slab);
  }
  const int32_t byFirst[] = {0};
  for (int threads : {1, cores}) {
    // Allocated outside the timed function, so the holap time does not include setting up the
    // result array.
    std::vector<HolapBoxAggregate> result(static_cast<size_t>(groups));
    double seconds = timeMedian(options.repetitions, [&] {
      if (holapBoxGroupBy(cube, whole.low.data(), whole.high.data(), 1, byFirst, threads, groups, result.data()) !=
          STATUS_OK)
        fail("holapBoxGroupBy failed");
    });
    for (int32_t g = 0; g < groups; g++)
      check(fromHolap(result[g]), expectedGroups[g], "holap group-by", "group d0 = " + std::to_string(g));
    (threads == 1 ? summary.groupOne : summary.groupCores) = seconds;
    if (duckdb) {
      duckdb->setThreads(threads);
      std::vector<DuckdbAggregate> rows;
      double duckSeconds =
          timeMedian(options.repetitions, [&] { rows = duckdb->groupBy(0, whole.low.data(), whole.high.data()); });
      // Rows are looked up by group number, so groupBy has to return one row for each coordinate
      // along the first dimension, in ascending order.
      for (int32_t g = 0; g < groups; g++)
        check(fromDuckdb(rows[g]), expectedGroups[g], "DuckDB GROUP BY d0", "group d0 = " + std::to_string(g));
      (threads == 1 ? summary.duckGroupOne : summary.duckGroupCores) = duckSeconds;
    }
  }
  if (duckdb) duckdb->setThreads(0);

  // In-process batch point queries.
  QuerySet queries = makeQueries(data, options.queries, storedShare, options.seed);
  BatchPeer batch(cube, 16384);
  summary.batchNs = measure(batch, queries, options.repetitions, 0.25).nsPerQuery;

  Table more({"whole cube", "seconds", "ns per cell", "ns per stored cell", "vs 1 thread"});
  // Relates a whole-cube time to all cells and to the stored ones, with at least 1 as divisor for
  // an empty cube. For example, 8 ms over 16777216 cells is 0.477 ns a cell. The last column
  // divides the one-thread holap sum by this time, so above 1 is faster than that sum, for the
  // DuckDB rows too.
  auto line = [&](const std::string& what, double seconds) {
    more.add({what, duration(seconds), formatFixed(seconds * 1e9 / summary.cells, 3),
              formatFixed(seconds * 1e9 / std::max<int64_t>(1, summary.stored), 3),
              formatRatio(summary.wholeOne / seconds)});
  };
  // Counted per word of the file, not per cell, because the file's size does not follow the cell
  // count directly.
  more.add({"memory floor (sum of the mapped file's words)", duration(summary.floorSeconds),
            formatFixed(summary.floorSeconds * 1e9 / summary.floorWords, 3) + " a word", "", ""});
  more.add({"memory floor, 8 threads", duration(summary.floorEight),
            formatFixed(summary.floorEight * 1e9 / summary.floorWords, 3) + " a word", "",
            formatRatio(summary.floorSeconds / summary.floorEight) + " the floor's"});
  line("holap sum, 1 thread", summary.wholeOne);
  line("holap sum, 8 threads", summary.wholeEight);
  line("holap sum, " + std::to_string(cores) + " threads", summary.wholeCores);
  line("holap group-by d0, 1 thread", summary.groupOne);
  line("holap group-by d0, " + std::to_string(cores) + " threads", summary.groupCores);
  if (duckdb) {
    line("DuckDB GROUP BY d0, 1 thread", summary.duckGroupOne);
    line("DuckDB GROUP BY d0, " + std::to_string(cores) + " threads", summary.duckGroupCores);
  }
  printf("\n");
  more.print();
  printf("\nbatch point queries (holapCubeGetCells, %zu queries): %.1f ns a query\n", queries.size(), summary.batchNs);
  holapCubeClose(cube);
  return summary;
}

// Compares the two summaries with fixed limits. A missed target only prints "NO"; the program's
// exit code stays 0.
void printTargets(const Summary& dense, const Summary& sparse, int cores) {
  printf("\n== Targets\n\n");
  Table table({"target", "dense", "sparse", "met"});
  auto verdict = [](bool met) { return std::string(met ? "yes" : "NO"); };
  if (dense.duckdb) {
    // The verdict needs both cubes to meet the limit, and 1.0 keeps the division from being an
    // integer one that yields 0.
    table.add({"every box: holap <= 1/3 of DuckDB, 1 thread (worst box)", formatFixed(dense.worstRatioOne, 3),
               formatFixed(sparse.worstRatioOne, 3),
               verdict(dense.worstRatioOne <= 1.0 / 3 && sparse.worstRatioOne <= 1.0 / 3)});
    table.add({"every box: holap <= 1/3 of DuckDB, " + std::to_string(cores) + " threads (worst box)",
               formatFixed(dense.worstRatioCores, 3), formatFixed(sparse.worstRatioCores, 3),
               verdict(dense.worstRatioCores <= 1.0 / 3 && sparse.worstRatioCores <= 1.0 / 3)});
  }
  // At 8 ms for the sum and 5 ms for the floor this is 1.60x, which meets the limit of 2.
  double floorRatio = dense.wholeOne / dense.floorSeconds;
  double nsPerCell = dense.wholeOne * 1e9 / dense.cells;
  table.add({"dense whole sum, 1 thread, <= 2x the memory floor", formatFixed(floorRatio, 2) + "x", "",
             verdict(floorRatio <= 2)});
  table.add({"dense whole sum, 1 thread, <= 0.75 ns a cell", formatFixed(nsPerCell, 3) + " ns", "",
             verdict(nsPerCell <= 0.75)});
  // One-thread time over eight-thread time, so here larger is better: 40 ms against 8 ms is 5.00x
  // and just passes.
  double scaling = dense.wholeOne / dense.wholeEight;
  table.add({"dense whole sum, 8 threads >= 5x 1 thread", formatFixed(scaling, 2) + "x", "", verdict(scaling >= 5)});
  // Has no verdict of its own; it shows how far plain reading scales on this machine, as context
  // for the row above.
  double floorScaling = dense.floorSeconds / dense.floorEight;
  table.add({"  (the memory floor itself, 8 threads vs 1)", formatFixed(floorScaling, 2) + "x", "", ""});
  // Divided by stored cells, not all cells. The default sparse cube has 16777216 cells at a fill
  // of 0.05, about 839 thousand stored, so 2 ns each allows roughly 1.7 ms.
  double perEntry = sparse.wholeOne * 1e9 / sparse.stored;
  table.add({"sparse whole sum, 1 thread, <= 2 ns a stored entry", "", formatFixed(perEntry, 2) + " ns",
             verdict(perEntry <= 2)});
  double groupRatio = dense.groupOne / dense.wholeOne;
  table.add({"group-by d0, whole dense cube, <= 1.5x the plain sum (1 thread)", formatFixed(groupRatio, 2) + "x", "",
             verdict(groupRatio <= 1.5)});
  if (dense.duckdb) {
    double one = dense.groupOne / dense.duckGroupOne, many = dense.groupCores / dense.duckGroupCores;
    table.add({"group-by d0 <= 1/3 of DuckDB GROUP BY d0, 1 thread", formatFixed(one, 3), "", verdict(one <= 1.0 / 3)});
    table.add({"group-by d0 <= 1/3 of DuckDB GROUP BY d0, " + std::to_string(cores) + " threads", formatFixed(many, 3),
               "", verdict(many <= 1.0 / 3)});
  }
  // Each cube has its own limit, and both must hold for a "yes".
  table.add({"in-process batch <= 25 ns (dense), 50 ns (sparse) a query", formatFixed(dense.batchNs, 1) + " ns",
             formatFixed(sparse.batchNs, 1) + " ns", verdict(dense.batchNs <= 25 && sparse.batchNs <= 50)});
  table.print();
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags(argc, argv);
  Options options;
  options.repetitions = static_cast<int>(flags.integer("repetitions", 7));
  // hardware_concurrency() may return 0 when the count is unknown, so at least one thread is used.
  options.cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.queries = static_cast<size_t>(flags.integer("queries", 1 << 20));
  const ComparisonCubes cubes = comparisonCubes(flags);
  // One seed drives both the cubes and the query coordinates, so a run can be repeated from its
  // flags.
  options.seed = cubes.seed;

  printf(
      "holap-box: box aggregates (count, sum, min, max), holap and DuckDB in-process, median of up to %d runs, "
      "%d cores\n",
      options.repetitions, options.cores);
  // A share of 0 is enough here, as every cell is stored. The dataset is a temporary that is freed
  // when this statement ends, so the two cubes are not held in memory together.
  Summary dense = runDataset(makeDenseDataset("dense", cubes.dense, cubes.seed), 0.0, options);
  // Half of the queries are drawn from stored cells and half from the whole cube; at a fill of
  // 0.05 about 0.5 + 0.5 * 0.05 = 52.5% of them hit a stored cell.
  Summary sparse = runDataset(makeSparseDataset("sparse", cubes.sparse, cubes.fill, cubes.seed), 0.5, options);
  printTargets(dense, sparse, options.cores);
  return 0;
}
