// holap-group-by: group-by beside the plain sum of the same box, on one
// thread, for every single dimension and every pair of dimensions, on the
// dense and the sparse cube of the box comparison; and a group-by of many
// groups over few stored cells at the default threads beside one thread.
// Every group's figures are checked against the dataset, or the run aborts.
//
//   holap-group-by [--repetitions 7] [--seed 42] [--dense 256] [--sparse 512]
//                  [--sparse-depth 64] [--fill 0.05] [--chunk 16]
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "benchCubeFile.h"
#include "benchSupport.h"
#include "holap/box.h"
#include "holap/cube.h"
#include "util/utils.h"

using namespace bench;

namespace {

std::string milliseconds(double seconds) { return formatFixed(seconds * 1e3, 2) + " ms"; }

// The sums and counts per group of the whole cube, from the dataset.
void expectedGroups(const Dataset& data, const std::vector<int32_t>& by, std::vector<int64_t>* sums,
                    std::vector<int64_t>* counts) {
  int64_t groups = 1;
  for (int32_t d : by) groups *= data.shape.sizes[d];
  sums->assign(static_cast<size_t>(groups), 0);
  counts->assign(static_cast<size_t>(groups), 0);
  int32_t at[8];
  for (int64_t i = 0; i < static_cast<int64_t>(data.cells.size()); i++) {
    if (data.cells[i] == 0) continue;
    data.coordinatesOf(i, at);
    int64_t group = 0;
    for (int32_t d : by) group = group * data.shape.sizes[d] + at[d];
    (*sums)[group] += data.cells[i];
    (*counts)[group]++;
  }
}

HolapCube* openCube(const Dataset& data, const std::string& path) {
  buildHolapCube(data, path);
  HolapCube* cube = nullptr;
  if (holapCubeOpen(path.c_str(), &cube) != STATUS_OK) fail("cannot open " + path);
  warmPageCache(path);
  return cube;
}

// Group-by the whole cube on `by` at `threads`, checked; its median seconds.
double timeGroupBy(HolapCube* cube, const Dataset& data, const std::vector<int32_t>& by, int threads, int repetitions) {
  const int n = data.shape.numDimensions();
  std::vector<int32_t> low(n, 0), high(n);
  for (int d = 0; d < n; d++) high[d] = data.shape.sizes[d] - 1;
  std::vector<int64_t> sums, counts;
  expectedGroups(data, by, &sums, &counts);
  std::vector<HolapBoxAggregate> groups(sums.size());
  double seconds = timeMedian(repetitions, [&] {
    if (holapBoxGroupBy(cube, low.data(), high.data(), static_cast<int>(by.size()), by.data(), threads,
                        static_cast<int64_t>(groups.size()), groups.data()) != STATUS_OK)
      fail("holapBoxGroupBy failed");
  });
  for (size_t g = 0; g < groups.size(); g++)
    if (groups[g].sum != sums[g] || groups[g].count != counts[g]) fail("wrong group " + std::to_string(g));
  return seconds;
}

double timeSum(HolapCube* cube, const Dataset& data, int threads, int repetitions) {
  const int n = data.shape.numDimensions();
  std::vector<int32_t> low(n, 0), high(n);
  for (int d = 0; d < n; d++) high[d] = data.shape.sizes[d] - 1;
  HolapBoxAggregate total{};
  return timeMedian(repetitions, [&] {
    if (holapBoxAggregateThreaded(cube, low.data(), high.data(), threads, &total) != STATUS_OK)
      fail("holapBoxAggregateThreaded failed");
  });
}

std::string describe(const std::vector<int32_t>& by) {
  std::string text;
  for (int32_t d : by) text += (text.empty() ? "d" : ",d") + std::to_string(d);
  return text;
}

// Every single dimension and every pair against the plain sum, one thread.
double runAgainstSum(const Dataset& data, const std::string& path, int repetitions) {
  HolapCube* cube = openCube(data, path);
  const double sum = timeSum(cube, data, 1, repetitions);
  printf("\n%s (%s): plain sum, 1 thread %s\n", data.name.c_str(), data.shape.describe().c_str(),
         milliseconds(sum).c_str());
  double worst = 0;
  const int n = data.shape.numDimensions();
  std::vector<std::vector<int32_t>> groupings;
  for (int a = 0; a < n; a++) groupings.push_back({a});
  for (int a = 0; a < n; a++)
    for (int b = a + 1; b < n; b++) groupings.push_back({a, b});
  for (const std::vector<int32_t>& by : groupings) {
    const double seconds = timeGroupBy(cube, data, by, 1, repetitions);
    worst = std::max(worst, seconds / sum);
    printf("  group-by %-6s 1 thread %10s  %s of the plain sum\n", describe(by).c_str(), milliseconds(seconds).c_str(),
           formatRatio(seconds / sum).c_str());
  }
  holapCubeClose(cube);
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags(argc, argv);
  const int repetitions = static_cast<int>(flags.integer("repetitions", 7));
  const ComparisonCubes cubes = comparisonCubes(flags);
  printf("holap-group-by: group-by against the plain sum of the same box, median of %d runs\n", repetitions);
  const double dense =
      runAgainstSum(makeDenseDataset("dense", cubes.dense, cubes.seed), "group-dense.holap", repetitions);
  const double sparse = runAgainstSum(makeSparseDataset("sparse", cubes.sparse, cubes.fill, cubes.seed),
                                      "group-sparse.holap", repetitions);
  // 65,536 groups over a cube of 0.1% stored cells.
  CubeShape thin = cubes.dense;
  const Dataset few = makeSparseDataset("0.1% sparse", thin, 0.001, cubes.seed);
  HolapCube* cube = openCube(few, "group-thin.holap");
  const std::vector<int32_t> pair{0, 1};
  const double one = timeGroupBy(cube, few, pair, 1, repetitions);
  const double all = timeGroupBy(cube, few, pair, 0, repetitions);
  holapCubeClose(cube);
  printf("\n%s (%s), group-by d0,d1: 1 thread %s, default threads %s (%s of 1 thread)\n", few.name.c_str(),
         few.shape.describe().c_str(), milliseconds(one).c_str(), milliseconds(all).c_str(),
         formatRatio(all / one).c_str());
  printf(
      "\nworst group-by of one or two dimensions: dense %s, sparse %s of the plain sum (target <= 1.5x); "
      "default threads %s of one (target <= 1x)\n",
      formatRatio(dense).c_str(), formatRatio(sparse).c_str(), formatRatio(all / one).c_str());
  return 0;
}
