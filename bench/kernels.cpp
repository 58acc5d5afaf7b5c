// holap-kernels: the box kernels on the shapes they used to fall behind on,
// each beside its peer in the same run: a whole-cube sum and count over
// randomly filled cubes (every chunk mixed) against the same query over the
// full cube of that shape (the dense kernel's time per cell), default
// threads against one thread, and edge chunks against chunks that fit.
// Answers are checked against the cells written, or the run aborts.
//
//   holap-kernels [--repetitions 7] [--seed 42] [--large 8192] [--cube 256]
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "holap/box.h"
#include "holap/cube.h"
#include "holap/status.h"
#include "holap/writer.h"

using namespace bench;

namespace {

struct Written {
  std::string path;
  int64_t count = 0, sum = 0;
};

// Writes a cube of `sizes` in the default chunks (or `chunks`), each cell
// stored with probability `fill`, values 1 .. 200 (cells of 1 byte) or
// 1 .. 10^6.
Written writeCube(const TempDir& dir, const std::string& name, const std::vector<int32_t>& sizes, int cellSize,
                  double fill, uint64_t seed, std::vector<int32_t> chunks = {}) {
  const int n = static_cast<int>(sizes.size());
  if (chunks.empty()) {
    chunks.resize(sizes.size());
    if (holapDefaultChunks(n, sizes.data(), cellSize, chunks.data()) != HOLAP_STATUS_OK) fail("default chunks");
  }
  int64_t cells = 1;
  for (int32_t size : sizes) cells *= size;
  Rng rng(seed);
  const uint64_t threshold = static_cast<uint64_t>(fill * 18446744073709551615.0);
  std::vector<int32_t> coordinates;
  std::vector<unsigned char> values;
  Written written;
  int32_t at[16] = {};
  for (int64_t cell = 0; cell < cells; cell++) {
    if (fill >= 1 || rng.next() < threshold) {
      uint32_t value =
          cellSize == 1 ? 1 + static_cast<uint32_t>(rng.below(200)) : 1 + static_cast<uint32_t>(rng.below(1000000));
      coordinates.insert(coordinates.end(), at, at + n);
      for (int b = 0; b < cellSize; b++) values.push_back(static_cast<unsigned char>(value >> (8 * b)));
      written.count++;
      written.sum += value;
    }
    for (int d = n - 1; d >= 0 && ++at[d] == sizes[d]; d--) at[d] = 0;
  }
  written.path = dir.file(name + ".holap");
  if (holapWriteCube(written.path.c_str(), n, sizes.data(), chunks.data(), cellSize, coordinates.data(), values.data(),
                     written.count) != HOLAP_STATUS_OK)
    fail("cannot write " + written.path);
  return written;
}

std::string duration(double seconds) {
  if (seconds < 1e-3) return formatFixed(seconds * 1e6, 1) + " us";
  return formatFixed(seconds * 1e3, 2) + " ms";
}

struct Opened {
  HolapCube* cube = nullptr;
  Written written;
  std::vector<int32_t> low, high;
  explicit Opened(const Written& w, const std::vector<int32_t>& sizes) : written(w) {
    if (holapCubeOpen(w.path.c_str(), &cube) != HOLAP_STATUS_OK) fail("cannot open " + w.path);
    low.assign(sizes.size(), 0);
    for (int32_t size : sizes) high.push_back(size - 1);
  }
  ~Opened() { holapCubeClose(cube); }
  // Median seconds of the whole-cube sum (or count alone) on `threads`;
  // the answer checked.
  double wholeCube(int repetitions, int threads, bool countOnly, const std::vector<int32_t>* boxLow = nullptr,
                   const std::vector<int32_t>* boxHigh = nullptr) {
    const int32_t* from = boxLow ? boxLow->data() : low.data();
    const int32_t* to = boxHigh ? boxHigh->data() : high.data();
    HolapBoxAggregate result{};
    double seconds = timeMedian(repetitions, [&] {
      int status = countOnly ? holapBoxCount(cube, from, to, threads, &result.count)
                             : holapBoxAggregateThreaded(cube, from, to, threads, &result);
      if (status != HOLAP_STATUS_OK) fail("box query failed on " + written.path);
    });
    if (!boxLow && (result.count != written.count || (!countOnly && result.sum != written.sum)))
      fail("wrong answer on " + written.path);
    return seconds;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags(argc, argv);
  const int repetitions = static_cast<int>(flags.integer("repetitions", 7));
  const uint64_t seed = static_cast<uint64_t>(flags.integer("seed", 42));
  const int32_t large = static_cast<int32_t>(flags.integer("large", 8192));
  const int32_t side = static_cast<int32_t>(flags.integer("cube", 256));
  TempDir dir;

  // 1. Mixed chunks against the dense kernel, per cell of the same shape.
  Table mixed({"cube", "query", "30% (mixed)", "100% (dense)", "ratio"});
  struct Shape {
    std::string name;
    std::vector<int32_t> sizes;
    int cellSize;
  };
  for (const Shape& shape : {Shape{std::to_string(large) + "^2 1-byte", {large, large}, 1},
                             Shape{std::to_string(large) + "^2 int32", {large, large}, 4},
                             Shape{std::to_string(side) + "^3 int32", {side, side, side}, 4}}) {
    Opened sparse(writeCube(dir, "mixed", shape.sizes, shape.cellSize, 0.3, seed), shape.sizes);
    Opened dense(writeCube(dir, "dense", shape.sizes, shape.cellSize, 1.0, seed), shape.sizes);
    for (bool countOnly : {false, true}) {
      double m = sparse.wholeCube(repetitions, 1, countOnly);
      double d = dense.wholeCube(repetitions, 1, countOnly);
      mixed.add(
          {shape.name, countOnly ? "count, 1 thread" : "sum, 1 thread", duration(m), duration(d), formatRatio(m / d)});
    }
  }
  printf("Mixed chunks: whole-cube query, time against the full cube of the same shape\n");
  mixed.print();

  // 2. Default threads against one thread.
  Table threads({"query", "default threads", "1 thread", "ratio"});
  {
    std::vector<int32_t> sizes{512, 512, 64};
    Opened cube(writeCube(dir, "sparse", sizes, 4, 0.05, seed, {16, 16, 16}), sizes);
    double many = cube.wholeCube(repetitions * 3, 0, false);
    double one = cube.wholeCube(repetitions * 3, 1, false);
    threads.add({"5% 512x512x64 whole-cube sum", duration(many), duration(one), formatRatio(many / one)});
  }
  {
    std::vector<int32_t> sizes{side, side, side};
    Opened cube(writeCube(dir, "dense", sizes, 4, 1.0, seed, {16, 16, 16}), sizes);
    std::vector<int32_t> low{0, 0, 0}, high{side - 1, side / 2 - 1, side / 2 - 1};
    double many = cube.wholeCube(repetitions * 3, 0, false, &low, &high);
    double one = cube.wholeCube(repetitions * 3, 1, false, &low, &high);
    threads.add({"quarter box of dense " + std::to_string(side) + "^3", duration(many), duration(one),
                 formatRatio(many / one)});
  }
  printf("\nThreads: the same query at the default thread count and on one\n");
  threads.print();

  // 3. Edge chunks: 32^5 in its default chunks against chunks that fit.
  Table edges({"cube", "default chunks", "chunks 4^5 (fit)", "ratio"});
  {
    std::vector<int32_t> sizes(5, 32);
    Opened odd(writeCube(dir, "edge", sizes, 4, 1.0, seed), sizes);
    Opened fit(writeCube(dir, "fit", sizes, 4, 1.0, seed, std::vector<int32_t>(5, 4)), sizes);
    double o = odd.wholeCube(repetitions, 1, false);
    double f = fit.wholeCube(repetitions, 1, false);
    edges.add({"32^5 int32, whole-cube sum, 1 thread", duration(o), duration(f), formatRatio(o / f)});
  }
  printf("\nEdge chunks\n");
  edges.print();
  return 0;
}
