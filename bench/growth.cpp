// holap-growth: how the cost of a point query, of loading the catalog and of
// writing a cube grows with the cube, from 10^5 to 10^8 stored cells (dense
// cubes of n x n x n cells, chunks 16 x 16 x 16, 4-byte cells).
//
//   holap-growth [--max-cells 100000000] [--budget 600] [--queries 262144]
//                [--repetitions 5] [--seconds 0.2] [--seed 42]
//
// --max-cells caps the largest cube; --budget (seconds) skips a step whose
// expected run time, ten times the step before, would exceed it.
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "benchCubeFile.h"
#include "benchSupport.h"
#include "console/holapCatalog.h"
#include "peers.h"
#include "read/holapFastRead.h"

using namespace bench;

namespace {

// Median time of loading the catalog of `dir` (one cube), in milliseconds.
double catalogLoadMs(const std::string& dir, int repetitions) {
  std::vector<double> times;
  for (int r = 0; r < repetitions + 1; r++) {
    int64_t start = nowNs();
    if (holapCatalogModuleInitDir(dir.c_str()) != STATUS_OK) fail("holapCatalogModuleInitDir failed");
    double elapsed = (nowNs() - start) / 1e6;
    if (holapFileVector.length != 1) fail("the catalog did not load the cube");
    holapCatalogModuleExit();
    if (r > 0) times.push_back(elapsed);  // the first run warms the page cache
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags(argc, argv);
  const int64_t maxCells = flags.integer("max-cells", 100000000);
  const double budget = flags.real("budget", 600);
  const size_t queryCount = static_cast<size_t>(flags.integer("queries", 262144));
  const int repetitions = static_cast<int>(flags.integer("repetitions", 5));
  const double seconds = flags.real("seconds", 0.2);
  const uint64_t seed = static_cast<uint64_t>(flags.integer("seed", 42));

  printf("holap-growth: dense cubes of growing size, chunks 16x16x16, cell size 4, seed %llu\n",
         static_cast<unsigned long long>(seed));
  printf("point queries at %zu random cells, median of %d repetitions; catalog load median of %d\n\n", queryCount,
         repetitions, repetitions);
  fflush(stdout);

  Table table({"stored cells", "cube", "file", "data pages", "build", "writer cells/s", "catalog load", "fast point",
               "batch", "value query", "floor"});
  std::vector<std::string> skipped;
  double previousSeconds = 0;
  for (int64_t target : {int64_t{100000}, int64_t{1000000}, int64_t{10000000}, int64_t{100000000}}) {
    if (target > maxCells) {
      skipped.push_back(formatCount(target) + " (above --max-cells)");
      continue;
    }
    if (previousSeconds * 10 > budget) {
      skipped.push_back(formatCount(target) + " (expected " + formatFixed(previousSeconds * 10, 0) +
                        " s, above --budget)");
      continue;
    }
    int64_t stepStart = nowNs();
    const int32_t side = static_cast<int32_t>(llround(cbrt(static_cast<double>(target))));
    CubeShape shape;
    shape.sizes = {side, side, side};
    shape.chunks = {16, 16, 16};
    Dataset data = makeDenseDataset("growth", shape, seed);

    TempDir dir;
    const std::string path = dir.file("cube.holap");
    double buildSeconds = buildHolapCube(data, path);
    warmPageCache(path);
    double loadMs = catalogLoadMs(dir.path(), repetitions);

    HolapFileHeader* header = nullptr;
    if (holapFileOpenReadOnly(path.c_str(), &header) != STATUS_OK) fail("holapFileOpenReadOnly failed");
    HolapCube* cube = nullptr;
    if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) fail("holapCubeOpen failed");
    QuerySet queries = makeQueries(data, queryCount, 0.0, seed);
    FastPointPeer fast(cube);
    BatchPeer batch(cube, 16384);
    ValueQueryPeer valueQuery(header);
    PageReadFloor floor(path, header);
    double fastNs = measure(fast, queries, repetitions, seconds).nsPerQuery;
    double batchNs = measure(batch, queries, repetitions, seconds).nsPerQuery;
    double valueQueryNs = measure(valueQuery, queries, repetitions, seconds).nsPerQuery;
    double floorNs = measure(floor, queries, repetitions, seconds).nsPerQuery;

    table.add({formatCount(static_cast<double>(data.stored)), shape.describe(), formatBytes(fileSize(path)),
               std::to_string(header->numDataPages), formatFixed(buildSeconds, 2) + " s",
               formatCount(data.stored / buildSeconds), formatFixed(loadMs, 3) + " ms", formatFixed(fastNs, 1) + " ns",
               formatFixed(batchNs, 1) + " ns", formatFixed(valueQueryNs, 1) + " ns", formatFixed(floorNs, 1) + " ns"});
    holapCubeClose(cube);
    holapFileClose(header);
    previousSeconds = (nowNs() - stepStart) / 1e9;
    printf("  %s cells done in %.1f s\n", formatCount(static_cast<double>(data.stored)).c_str(), previousSeconds);
    fflush(stdout);
  }
  printf("\n");
  table.print();
  for (const std::string& step : skipped) printf("skipped: %s\n", step.c_str());
  return 0;
}
