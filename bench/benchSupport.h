// What the benchmark programs share: generated cubes, seeded query
// coordinates, timing, temporary folders and plain-text tables.
#ifndef HOLAP_BENCH_SUPPORT_H
#define HOLAP_BENCH_SUPPORT_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// ---- Random numbers: splitmix64, the same sequence on every platform ----

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number in 0 .. bound-1 (bound > 0).
  uint64_t below(uint64_t bound) { return next() % bound; }

 private:
  uint64_t state_;
};

uint64_t mix64(uint64_t x);

// ---- Cubes ----

struct CubeShape {
  std::vector<int32_t> sizes;   // cells along each dimension
  std::vector<int32_t> chunks;  // chunk extent along each dimension
  int32_t cellSize = 4;

  int numDimensions() const { return static_cast<int>(sizes.size()); }
  int64_t cells() const;
  int64_t cellsPerChunk() const;
  int64_t chunkCount() const;
  std::string describe() const;  // "256x256x256, chunks 16x16x16"
};

// A cube held in memory as every cell in row-major order (last dimension
// fastest), four bytes each; 0 means "not stored" (stored cells are never 0).
struct Dataset {
  std::string name;
  CubeShape shape;
  std::vector<uint32_t> cells;
  int64_t stored = 0;

  int64_t linear(const int32_t* coordinates) const;
  void coordinatesOf(int64_t linear, int32_t* coordinates) const;
  uint32_t at(const int32_t* coordinates) const { return cells[linear(coordinates)]; }
  // Raw cell bytes of the stored cells, the lower bound of any file.
  int64_t rawBytes() const { return stored * shape.cellSize; }
};

// The value of a stored cell: never 0, below 10^6.
uint32_t cellValue(int64_t linear, uint64_t seed);

// Every cell stored.
Dataset makeDenseDataset(const std::string& name, const CubeShape& shape, uint64_t seed);
// Each cell stored with probability `fill`, independently.
Dataset makeSparseDataset(const std::string& name, const CubeShape& shape, double fill, uint64_t seed);
// Inside each chunk, the cells whose in-chunk positions along every dimension
// lie in the lower `coreFraction` of the extent are stored (a dense core),
// and a few scattered cells outside it (`outlierFill` of the rest): the shape
// that the mixed encoding is made for.
Dataset makeMixedDataset(const std::string& name, const CubeShape& shape, double coreFraction, double outlierFill,
                         uint64_t seed);

// ---- Query coordinates ----

// `count` coordinate tuples, flat (numDimensions per query), with the values
// that the dataset holds there. A share `storedShare` of them is drawn from
// the stored cells, the rest uniformly over the cube.
struct QuerySet {
  int numDimensions = 0;
  std::vector<int32_t> coordinates;
  std::vector<uint32_t> expected;
  size_t size() const { return expected.size(); }
  const int32_t* at(size_t i) const { return coordinates.data() + i * numDimensions; }
};

QuerySet makeQueries(const Dataset& data, size_t count, double storedShare, uint64_t seed);

// ---- Time ----

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> values);
// The median seconds of `repetitions` runs of `run`; three at most when the
// first takes longer than a second.
double timeMedian(int repetitions, const std::function<void()>& run);

// ---- Files ----

// A fresh folder (under $HOLAP_BENCH_DIR, or /tmp), removed with everything
// in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

int64_t fileSize(const std::string& path);
// Drops a file from the page cache where the kernel allows it, so that a
// later read comes from the disk (best effort).
void forgetFromPageCache(const std::string& path);
// Reads the whole file once so that it sits in the page cache.
void warmPageCache(const std::string& path);

// ---- Output ----

[[noreturn]] void fail(const std::string& message);

// A plain-text table, columns padded to their widest cell.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : rows_{std::move(header)} {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void print() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

std::string formatFixed(double value, int decimals);
std::string formatBytes(int64_t bytes);  // "64.0 MiB"
std::string formatCount(double count);   // "16.8M", "167.8k"
std::string formatRatio(double ratio);   // "2.31x"

// Command-line flags of the form --name value.
class Flags {
 public:
  Flags(int argc, char** argv);
  int64_t integer(const std::string& name, int64_t fallback) const;
  double real(const std::string& name, double fallback) const;
  bool has(const std::string& name) const;

 private:
  std::vector<std::string> arguments_;
  const std::string* find(const std::string& name) const;
};

// The dense and the sparse cube of the box and lookup comparisons, from the
// flags --dense 256 (cells along each dimension), --sparse 512 and
// --sparse-depth 64 (the sparse cube's first two and its last dimension),
// --fill 0.05 (its share of stored cells), --chunk 16 and --seed 42.
struct ComparisonCubes {
  CubeShape dense, sparse;
  double fill;
  uint64_t seed;
};
ComparisonCubes comparisonCubes(const Flags& flags);

}  // namespace bench

#endif
