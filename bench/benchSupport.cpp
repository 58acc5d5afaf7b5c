/*
 * Supplies the benchmarks with reproducible cubes, queries, timings, scratch files and text
 * output. The dataset makers derive each cell from its linear index and a seed, so its content
 * does not depend on the cells made before it; makeQueries then samples a finished dataset and
 * records the value expected at every tuple. A cell value of 0 means "not stored", which the
 * makers, the stored count and the query sampler rely on. Errors that end a run go through fail().
 */
#include "benchSupport.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace bench {

// One step of Rng::next() without the kept state. Each operation is reversible, so distinct inputs
// give distinct outputs.
uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A probability as a threshold for a uniform 64-bit number: values below it
// are drawn with that probability (1 and above: always).
static uint64_t probabilityThreshold(double probability) {
  // 2^64 does not fit the type, so certainty is capped at the largest value. A draw equal to it is
  // not below it, which is why makeSparseDataset also tests for this value.
  if (probability >= 1) return UINT64_MAX;
  if (probability <= 0) return 0;
  // The factor is 2^64: a probability of 0.25 becomes 2^62.
  return static_cast<uint64_t>(probability * 18446744073709551616.0);
}

// ---- Cubes ----

int64_t CubeShape::cells() const {
  // The 64-bit start keeps the product out of 32-bit arithmetic: 2048x2048x2048 is 8589934592
  // cells.
  int64_t product = 1;
  for (int32_t size : sizes) product *= size;
  return product;
}

int64_t CubeShape::cellsPerChunk() const {
  int64_t product = 1;
  for (int32_t extent : chunks) product *= extent;
  return product;
}

int64_t CubeShape::chunkCount() const {
  int64_t product = 1;
  // Rounds up, so a partial chunk at the edge counts: size 20 with chunk 16 gives 35 / 16 = 2.
  for (size_t d = 0; d < sizes.size(); d++) product *= (sizes[d] + chunks[d] - 1) / chunks[d];
  return product;
}

static std::string joinExtents(const std::vector<int32_t>& extents) {
  std::string text;
  for (size_t d = 0; d < extents.size(); d++) {
    if (d) text += "x";
    text += std::to_string(extents[d]);
  }
  return text;
}

std::string CubeShape::describe() const { return joinExtents(sizes) + ", chunks " + joinExtents(chunks); }

int64_t Dataset::linear(const int32_t* coordinates) const {
  // In a 4x5x6 cube, (1, 2, 3) goes 1, then 1 * 5 + 2 = 7, then 7 * 6 + 3 = 45.
  int64_t index = 0;
  for (int d = 0; d < shape.numDimensions(); d++) index = index * shape.sizes[d] + coordinates[d];
  return index;
}

void Dataset::coordinatesOf(int64_t linear, int32_t* coordinates) const {
  // Undoes linear() from the fastest dimension back: with 4x5x6, 45 gives 45 % 6 = 3, then 7 % 5 =
  // 2, then 1.
  for (int d = shape.numDimensions() - 1; d >= 0; d--) {
    coordinates[d] = static_cast<int32_t>(linear % shape.sizes[d]);
    linear /= shape.sizes[d];
  }
}

uint32_t cellValue(int64_t linear, uint64_t seed) {
  // The remainder is 0 to 999998, so adding one keeps a stored value away from 0. Shifting the
  // seed to bit 40 keeps it clear of the index bits in cubes below 2^40 cells.
  return static_cast<uint32_t>(mix64(static_cast<uint64_t>(linear) ^ (seed << 40)) % 999999) + 1;
}

static Dataset emptyDataset(const std::string& name, const CubeShape& shape) {
  Dataset data;
  data.name = name;
  data.shape = shape;
  data.cells.assign(static_cast<size_t>(shape.cells()), 0);
  return data;
}

Dataset makeDenseDataset(const std::string& name, const CubeShape& shape, uint64_t seed) {
  Dataset data = emptyDataset(name, shape);
  for (size_t i = 0; i < data.cells.size(); i++) data.cells[i] = cellValue(static_cast<int64_t>(i), seed);
  data.stored = static_cast<int64_t>(data.cells.size());
  return data;
}

Dataset makeSparseDataset(const std::string& name, const CubeShape& shape, double fill, uint64_t seed) {
  Dataset data = emptyDataset(name, shape);
  const uint64_t threshold = probabilityThreshold(fill);
  for (size_t i = 0; i < data.cells.size(); i++) {
    // The index is scaled here, unlike in cellValue, to keep the choice of stored cells apart from
    // their values.
    if (mix64(i * 0x2545F4914F6CDD1Dull + seed) < threshold || threshold == UINT64_MAX) {
      data.cells[i] = cellValue(static_cast<int64_t>(i), seed);
      data.stored++;
    }
  }
  return data;
}

Dataset makeMixedDataset(const std::string& name, const CubeShape& shape, double coreFraction, double outlierFill,
                         uint64_t seed) {
  Dataset data = emptyDataset(name, shape);
  const uint64_t threshold = probabilityThreshold(outlierFill);
  std::vector<int32_t> coreExtent(shape.numDimensions());
  // With chunk 16 and a fraction of 0.5 the core is 8 cells wide; the floor of 1 keeps a core in
  // every chunk even for tiny fractions.
  for (int d = 0; d < shape.numDimensions(); d++)
    coreExtent[d] = std::max(1, static_cast<int32_t>(shape.chunks[d] * coreFraction));
  std::vector<int32_t> coordinates(shape.numDimensions());
  for (size_t i = 0; i < data.cells.size(); i++) {
    data.coordinatesOf(static_cast<int64_t>(i), coordinates.data());
    bool inCore = true;
    // The remainder is the position inside the chunk: coordinate 20 with chunk 16 is at 4, inside
    // a core of 8. One dimension outside the core settles the answer.
    for (int d = 0; d < shape.numDimensions() && inCore; d++) inCore = coordinates[d] % shape.chunks[d] < coreExtent[d];
    if (inCore || mix64(i * 0x2545F4914F6CDD1Dull + seed) < threshold) {
      data.cells[i] = cellValue(static_cast<int64_t>(i), seed);
      data.stored++;
    }
  }
  return data;
}

// ---- Query coordinates ----

QuerySet makeQueries(const Dataset& data, size_t count, double storedShare, uint64_t seed) {
  QuerySet queries;
  const int dimensions = data.shape.numDimensions();
  queries.numDimensions = dimensions;
  queries.coordinates.resize(count * dimensions);
  queries.expected.resize(count);
  std::vector<int64_t> storedCells;
  // The list is skipped where it would change nothing: with a share of 0, or when every cell is
  // stored and a uniform draw hits a stored cell anyway.
  if (storedShare > 0 && data.stored < static_cast<int64_t>(data.cells.size())) {
    storedCells.reserve(static_cast<size_t>(data.stored));
    for (size_t i = 0; i < data.cells.size(); i++)
      if (data.cells[i]) storedCells.push_back(static_cast<int64_t>(i));
  }
  Rng rng(seed);
  const uint64_t storedThreshold = probabilityThreshold(storedShare);
  for (size_t q = 0; q < count; q++) {
    int64_t linear;
    // An empty list short-circuits before a random number is drawn, so such a query uses one draw
    // and the others two. Changing that order changes the queries that a seed produces.
    if (!storedCells.empty() && rng.next() < storedThreshold)
      linear = storedCells[rng.below(storedCells.size())];
    else
      linear = static_cast<int64_t>(rng.below(data.cells.size()));
    int32_t* coordinates = queries.coordinates.data() + q * dimensions;
    data.coordinatesOf(linear, coordinates);
    queries.expected[q] = data.cells[linear];
  }
  return queries;
}

// ---- Time ----

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  // For 1, 2, 3, 4 the middle is 2 and the result (2 + 3) / 2 = 2.5.
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double timeMedian(int repetitions, const std::function<void()>& run) {
  int64_t start = nowNs();
  run();
  double first = static_cast<double>(nowNs() - start) / 1e9;
  // The first run counts as a sample and also sets the limit. The minimum never raises a smaller
  // request, and even a request of 0 has run once.
  if (first > 1.0) repetitions = std::min(repetitions, 3);
  std::vector<double> times{first};
  for (int r = 1; r < repetitions; r++) {
    start = nowNs();
    run();
    times.push_back(static_cast<double>(nowNs() - start) / 1e9);
  }
  return median(times);
}

// ---- Files ----

TempDir::TempDir() {
  const char* base = getenv("HOLAP_BENCH_DIR");
  // An empty variable counts as unset. mkdtemp replaces the X characters in place, so the pattern
  // holds the real path only after the call.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/holap-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) fail("cannot create a temporary folder under " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::string command = "rm -rf '" + path_ + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
}

int64_t fileSize(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return -1;
  return static_cast<int64_t>(status.st_size);
}

void forgetFromPageCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  // Dirty pages cannot be dropped, so they are written out first; a length of 0 then means up to
  // the end of the file.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

void warmPageCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  std::vector<char> buffer(1 << 20);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

// ---- Output ----

void fail(const std::string& message) {
  // abort() need not flush stdio and runs no destructors, so earlier output is flushed here and a
  // live TempDir leaves its folder behind.
  fflush(stdout);
  fprintf(stderr, "holap bench: %s\n", message.c_str());
  abort();
}

void Table::print() const {
  std::vector<size_t> widths;
  for (const auto& row : rows_)
    for (size_t c = 0; c < row.size(); c++) {
      // Rows may differ in length; the list grows to the longest.
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], row[c].size());
    }
  for (size_t r = 0; r < rows_.size(); r++) {
    std::string line;
    for (size_t c = 0; c < rows_[r].size(); c++) {
      const std::string& cell = rows_[r][c];
      std::string padding(widths[c] - cell.size(), ' ');
      // The first column is a name: left-aligned; the others are figures.
      line += c == 0 ? cell + padding : "  " + padding + cell;
    }
    printf("%s\n", line.c_str());
    if (r == 0) {
      size_t total = 0;
      for (size_t width : widths) total += width + 2;
      // Columns are joined by two spaces, one gap fewer than columns: widths 5 and 3 total 12, and
      // the rule is 10 long.
      printf("%s\n", std::string(total - 2, '-').c_str());
    }
  }
  fflush(stdout);
}

std::string formatFixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string formatBytes(int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Stops at GiB, so larger sizes stay in that unit: 1536 gives "1.5 KiB", 2 TiB gives "2048.0
  // GiB".
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    unit++;
  }
  return formatFixed(value, unit ? 1 : 0) + " " + units[unit];
}

std::string formatCount(double count) {
  if (count >= 1e9) return formatFixed(count / 1e9, 2) + "G";
  if (count >= 1e6) return formatFixed(count / 1e6, 2) + "M";
  if (count >= 1e3) return formatFixed(count / 1e3, 1) + "k";
  return formatFixed(count, 0);
}

std::string formatRatio(double ratio) { return formatFixed(ratio, ratio < 10 ? 2 : (ratio < 100 ? 1 : 0)) + "x"; }

// ---- Flags ----

Flags::Flags(int argc, char** argv) : arguments_(argv + 1, argv + argc) {}

const std::string* Flags::find(const std::string& name) const {
  // The first match wins, and a flag at the very end has no value and yields null, so the caller
  // uses its fallback. The pointer refers into arguments_ and lives no longer than this object.
  for (size_t i = 0; i < arguments_.size(); i++)
    if (arguments_[i] == "--" + name) return i + 1 < arguments_.size() ? &arguments_[i + 1] : nullptr;
  return nullptr;
}

bool Flags::has(const std::string& name) const {
  return std::find(arguments_.begin(), arguments_.end(), "--" + name) != arguments_.end();
}

int64_t Flags::integer(const std::string& name, int64_t fallback) const {
  const std::string* value = find(name);
  // std::stoll throws on text that does not start with a number, so a mistyped value ends in an
  // exception, not in the fallback.
  return value ? std::stoll(*value) : fallback;
}

double Flags::real(const std::string& name, double fallback) const {
  const std::string* value = find(name);
  return value ? std::stod(*value) : fallback;
}

ComparisonCubes comparisonCubes(const Flags& flags) {
  const int32_t denseSize = static_cast<int32_t>(flags.integer("dense", 256));
  const int32_t sparseSize = static_cast<int32_t>(flags.integer("sparse", 512));
  const int32_t sparseDepth = static_cast<int32_t>(flags.integer("sparse-depth", 64));
  const int32_t chunk = static_cast<int32_t>(flags.integer("chunk", 16));
  ComparisonCubes cubes;
  cubes.dense.sizes = {denseSize, denseSize, denseSize};
  cubes.dense.chunks = {chunk, chunk, chunk};
  cubes.sparse.sizes = {sparseSize, sparseSize, sparseDepth};
  cubes.sparse.chunks = {chunk, chunk, chunk};
  cubes.fill = flags.real("fill", 0.05);
  cubes.seed = static_cast<uint64_t>(flags.integer("seed", 42));
  return cubes;
}

}  // namespace bench
