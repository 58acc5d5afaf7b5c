// holap-measure-bench: Google Benchmark programs for the typed measure reads,
// beside the box query that reads the same cells.
//
//   a 4-byte int32 measure grouped by the first dimension, against
//   boxGroupBy of the same cube (the same figures, checked), dense and
//   sparse, at one thread and at four
//   `sum by region` on a cube of 8 x 500 x 60 cells of 12 bytes (int32 and
//   decimal), as a sales cube built from a million rows holds them
#include <benchmark/benchmark.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "format/defaultChunks.h"
#include "read/holapBox.h"
#include "read/holapFastRead.h"
#include "read/measureQuery.h"
#include "write/holapWriter.h"

using namespace bench;

namespace {

bench::TempDir& folder() {
  static bench::TempDir dir;
  return dir;
}

struct Cube {
  HolapCube* cube = nullptr;
  std::vector<int32_t> sizes;
  int64_t cells = 0;
};

// A cube of `sizes` in the default chunks with cells of `cellSize` bytes,
// each stored with probability `fill`: measure 0 an int32 from 1 to 1000,
// the bytes after it a decimal.
Cube makeCube(const std::string& name, const std::vector<int32_t>& sizes, int32_t cellSize, double fill) {
  holap::CubeShape shape{sizes, holap::defaultChunks(sizes, cellSize), cellSize};
  holap::CubeWriter writer(shape);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> coin(0, 1);
  int64_t cells = 1;
  for (int32_t size : sizes) cells *= size;
  std::vector<int32_t> at(sizes.size());
  std::vector<unsigned char> cell(static_cast<size_t>(cellSize));
  for (int64_t i = 0; i < cells; i++) {
    int64_t left = i;
    for (size_t d = sizes.size(); d-- > 0;) {
      at[d] = static_cast<int32_t>(left % sizes[d]);
      left /= sizes[d];
    }
    if (coin(rng) >= fill) continue;
    int32_t units = static_cast<int32_t>(rng() % 1000) + 1;
    memcpy(cell.data(), &units, 4);
    if (cellSize >= 12) {
      int64_t revenue = static_cast<int64_t>(rng() % 10000000);
      memcpy(cell.data() + 4, &revenue, 8);
    }
    if (!writer.addCell(at.data(), cell.data()).ok()) abort();
  }
  std::string path = folder().file(name + ".holap");
  if (!writer.write(path).ok()) abort();
  Cube cube;
  if (!holap::openCube(path.c_str(), &cube.cube).ok()) abort();
  cube.sizes = sizes;
  cube.cells = cells;
  return cube;
}

const Cube& cubeNamed(const std::string& name) {
  static std::map<std::string, Cube> cubes;
  auto found = cubes.find(name);
  if (found != cubes.end()) return found->second;
  Cube cube = name == "sales"   ? makeCube(name, {8, 500, 60}, 12, 0.98)
              : name == "dense" ? makeCube(name, {100, 500, 500}, 4, 0.9)
                                : makeCube(name, {100, 500, 500}, 4, 0.05);
  return cubes.emplace(name, cube).first->second;
}

// The int32 measure by the first dimension, checked against boxGroupBy.
void measureByFirst(benchmark::State& state, const std::string& name, bool box) {
  const Cube& cube = cubeNamed(name);
  const int threads = static_cast<int>(state.range(0));
  std::vector<int32_t> low(cube.sizes.size(), 0), high;
  for (int32_t size : cube.sizes) high.push_back(size - 1);
  const int32_t first = 0;
  const int64_t groups = cube.sizes[0];
  std::vector<HolapBoxAggregate> boxGroups(static_cast<size_t>(groups));
  std::vector<holap::MeasureFigures> figures;
  holap::MeasureField field{holap::MeasureType::kInt32, 0, 0};
  if (!holap::boxGroupBy(cube.cube, low.data(), high.data(), 1, &first, threads, groups, boxGroups.data()).ok() ||
      !holap::aggregateMeasure(cube.cube, {}, {0}, field, threads, &figures).ok())
    abort();
  for (int64_t g = 0; g < groups; g++)
    if (figures[g].sum != boxGroups[g].sum || static_cast<int64_t>(figures[g].count) != boxGroups[g].count) abort();
  for (auto _ : state) {
    if (box)
      benchmark::DoNotOptimize(
          holap::boxGroupBy(cube.cube, low.data(), high.data(), 1, &first, threads, groups, boxGroups.data()));
    else
      benchmark::DoNotOptimize(holap::aggregateMeasure(cube.cube, {}, {0}, field, threads, &figures));
  }
  state.SetBytesProcessed(state.iterations() * cube.cells * 4);
}

void salesByRegion(benchmark::State& state, int measure) {
  const Cube& cube = cubeNamed("sales");
  const int threads = static_cast<int>(state.range(0));
  holap::MeasureField field{measure == 0 ? holap::MeasureType::kInt32 : holap::MeasureType::kDecimal,
                            measure == 0 ? 0 : 4, measure == 0 ? 0 : 2};
  std::vector<holap::MeasureFigures> figures;
  for (auto _ : state) benchmark::DoNotOptimize(holap::aggregateMeasure(cube.cube, {}, {0}, field, threads, &figures));
  state.SetItemsProcessed(state.iterations() * cube.cells);
}

}  // namespace

BENCHMARK_CAPTURE(measureByFirst, dense_measure, std::string("dense"), false)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(measureByFirst, dense_box, std::string("dense"), true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(measureByFirst, sparse_measure, std::string("sparse"), false)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(measureByFirst, sparse_box, std::string("sparse"), true)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(salesByRegion, units, 0)->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK_CAPTURE(salesByRegion, revenue, 1)->Arg(1)->Arg(0)->UseRealTime();

BENCHMARK_MAIN();
