// holap-bench: Google Benchmark programs for the library's own operations.
//
//   point queries, fast and through getHOLAPValue, per encoding (dense, mixed, sparse cubes)
//   batch queries per encoding
//   the page search (findPageNumber) over page indexes of growing size
//   loading the catalog of a folder with one cube of many data pages
//   the writer's cells per second
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "benchCubeFile.h"
#include "benchSupport.h"
#include "console/holapCatalog.h"
#include "console/holapDataAccess.h"
#include "read/holapFastRead.h"

using namespace bench;

namespace {

constexpr uint64_t kSeed = 42;
constexpr size_t kQueries = 1 << 16;  // a power of two: the loops wrap with a mask

// Every file of this program lives in one folder, removed at exit.
TempDir& folder() {
  static TempDir dir;
  return dir;
}

enum class Kind { kDense, kMixed, kSparse };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kDense:
      return "dense";
    case Kind::kMixed:
      return "mixed";
    case Kind::kSparse:
      return "sparse";
  }
  return "?";
}

// A generated cube written once, opened both ways, with seeded queries.
struct Cube {
  Dataset data;
  std::string path;
  HolapCube* fast = nullptr;
  HolapFileHeader* header = nullptr;
  QuerySet queries;
  std::string encodings;  // what the writer chose, as shares of the stored chunks
};

CubeShape benchShape() {
  CubeShape shape;
  shape.sizes = {128, 128, 128};
  shape.chunks = {16, 16, 16};
  shape.cellSize = 4;
  return shape;
}

// Counts the encodings of the stored chunks, so that a benchmark shows what
// it measured.
std::string describeEncodings(const HolapCube* cube) {
  const holap::CubeGrid& shape = holap::cubeGrid(cube);
  int64_t chunks = 1;
  for (int d = 0; d < shape.numDimensions; d++) chunks *= shape.chunksAlong[d];
  int64_t counts[4] = {0, 0, 0, 0};
  int64_t stored = 0;
  for (int64_t c = 0; c < chunks; c++) {
    holap::ChunkLocation location = holap::findChunk(cube, static_cast<uint32_t>(c));
    if (location.state != holap::ChunkState::kStored) continue;
    stored++;
    if (location.encoding >= 1 && location.encoding <= 3) counts[location.encoding]++;
  }
  const char* names[] = {"", "dense", "mixed", "sparse"};
  std::string text;
  for (int e = 1; e <= 3; e++) {
    if (!counts[e]) continue;
    if (!text.empty()) text += " ";
    text += names[e] + std::string(" ") + formatFixed(100.0 * counts[e] / stored, 0) + "%";
  }
  return text;
}

Cube& cubeOf(Kind kind) {
  static std::map<Kind, std::unique_ptr<Cube>> cubes;
  std::unique_ptr<Cube>& slot = cubes[kind];
  if (slot) return *slot;
  slot = std::make_unique<Cube>();
  Cube& cube = *slot;
  CubeShape shape = benchShape();
  switch (kind) {
    case Kind::kDense:
      cube.data = makeDenseDataset("dense", shape, kSeed);
      break;
    // Three quarters of each extent form a dense core; a few cells outside it.
    case Kind::kMixed:
      cube.data = makeMixedDataset("mixed", shape, 0.75, 0.02, kSeed);
      break;
    case Kind::kSparse:
      cube.data = makeSparseDataset("sparse", shape, 0.01, kSeed);
      break;
  }
  cube.path = folder().file(std::string(kindName(kind)) + ".holap");
  buildHolapCube(cube.data, cube.path);
  if (holapCubeOpen(cube.path.c_str(), &cube.fast) != STATUS_OK) fail("holapCubeOpen failed");
  if (holapFileOpenReadOnly(cube.path.c_str(), &cube.header) != STATUS_OK) fail("holapFileOpenReadOnly failed");
  cube.queries = makeQueries(cube.data, kQueries, kind == Kind::kDense ? 0.0 : 0.5, kSeed);
  cube.encodings = describeEncodings(cube.fast);
  return cube;
}

void labelWith(benchmark::State& state, const Cube& cube) {
  state.SetLabel(cube.data.shape.describe() + ", chunks stored " + cube.encodings);
}

// ---- Point queries ----

void BM_FastPointQuery(benchmark::State& state, Kind kind) {
  Cube& cube = cubeOf(kind);
  size_t i = 0;
  unsigned char cell[4];
  for (auto _ : state) {
    if (holapCubeGetCell(cube.fast, cube.queries.at(i), cell) != STATUS_OK) fail("holapCubeGetCell failed");
    benchmark::DoNotOptimize(cell);
    i = (i + 1) & (kQueries - 1);
  }
  state.SetItemsProcessed(state.iterations());
  labelWith(state, cube);
}

void BM_ValueQuery(benchmark::State& state, Kind kind) {
  Cube& cube = cubeOf(kind);
  size_t i = 0;
  unsigned char cell[4];
  for (auto _ : state) {
    if (getHOLAPValue(cube.header, cube.queries.at(i), cell) != STATUS_OK) fail("getHOLAPValue failed");
    benchmark::DoNotOptimize(cell);
    i = (i + 1) & (kQueries - 1);
  }
  state.SetItemsProcessed(state.iterations());
  labelWith(state, cube);
}

// One iteration is one call of state.range(0) queries; items are queries.
void BM_BatchQuery(benchmark::State& state, Kind kind) {
  Cube& cube = cubeOf(kind);
  const size_t batch = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> cells(batch * 4);
  std::vector<int> statuses(batch);
  size_t first = 0;
  for (auto _ : state) {
    if (holapCubeGetCells(cube.fast, static_cast<int64_t>(batch), cube.queries.at(first), cells.data(),
                          statuses.data()) != STATUS_OK)
      fail("holapCubeGetCells failed");
    benchmark::DoNotOptimize(cells.data());
    first = (first + batch) & (kQueries - 1);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
  // Seconds per query, shown with an SI prefix ("35n" is 35 ns).
  state.counters["time/query"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  labelWith(state, cube);
}

// ---- Page search ----

// A header whose page index has state.range(0) entries shaped as a dense
// cube's (a chunk every four pages or so, runs of equal entries between).
void BM_FindPageNumber(benchmark::State& state) {
  const int32_t pages = static_cast<int32_t>(state.range(0));
  std::vector<int32_t> index(static_cast<size_t>(pages));
  for (int32_t k = 0; k < pages; k++) index[k] = static_cast<int32_t>(static_cast<int64_t>(k) * 4088 / 16393);
  HolapFileHeader header{};
  header.numDimensions = 1;
  header.numDataPages = pages;
  header.pageIndex = index.data();
  const uint32_t chunks = static_cast<uint32_t>(index.back()) + 1;
  std::vector<uint32_t> wanted(kQueries);
  Rng rng(kSeed);
  for (uint32_t& chunk : wanted) chunk = static_cast<uint32_t>(rng.below(chunks));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(findPageNumber(&header, wanted[i]));
    i = (i + 1) & (kQueries - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Catalog load ----

// A cube file of `pages` data pages whose header page and page index are
// real and whose data pages are a hole in the file: loading reads only the
// header and the index, so this measures the load of a cube of that size
// without writing gigabytes.
std::string indexOnlyCube(int32_t pages) {
  std::string dir = folder().file("catalog-" + std::to_string(pages));
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/cube.holap";
  std::vector<unsigned char> header(HOLAP_PAGE_SIZE, 0);
  encodeFixed32(&header[HEADER_NUM_DIMENSIONS_OFFSET], 1);
  // One chunk of 1024 cells a page.
  encodeFixed32(&header[HEADER_DIMENSION_SIZES_OFFSET], static_cast<uint32_t>(pages) * 1024);
  encodeFixed32(&header[HEADER_CHUNK_SIZES_OFFSET], 1024);
  encodeFixed32(&header[HEADER_CELL_SIZE_OFFSET], 4);
  encodeFixed32(&header[HEADER_NUM_DATA_PAGES_OFFSET], static_cast<uint32_t>(pages));
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("cannot create " + path);
  int64_t indexEnd = pageIndexEntryOffset(pages, pages - 1) + 4;
  std::vector<unsigned char> rest(static_cast<size_t>(indexEnd - (static_cast<int64_t>(pages) + 1) * HOLAP_PAGE_SIZE));
  for (int64_t k = 0; k < pages; k++) {
    int64_t offset = pageIndexEntryOffset(pages, k);
    unsigned char* at = offset < HOLAP_PAGE_SIZE ? &header[offset]
                                                 : &rest[offset - (static_cast<int64_t>(pages) + 1) * HOLAP_PAGE_SIZE];
    encodeFixed32(at, static_cast<uint32_t>(k));
  }
  if (pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
      pwrite(fd, rest.data(), rest.size(), (static_cast<int64_t>(pages) + 1) * HOLAP_PAGE_SIZE) !=
          static_cast<ssize_t>(rest.size()))
    fail("cannot write " + path);
  close(fd);
  return dir;
}

void loadCatalog(benchmark::State& state, const std::string& dir, int32_t pages) {
  for (auto _ : state) {
    if (holapCatalogModuleInitDir(dir.c_str()) != STATUS_OK) fail("holapCatalogModuleInitDir failed");
    const HolapFileHeader* header = getHolapFileHeader("cube.holap");
    if (!header || header->numDataPages != pages) fail("the catalog did not load the cube");
    holapCatalogModuleExit();
  }
  state.counters["data pages"] = pages;
  state.counters["index pages/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * pages / INDEX_ENTRIES_PER_PAGE, benchmark::Counter::kIsRate);
}

void BM_CatalogLoadIndexOnly(benchmark::State& state) {
  const int32_t pages = static_cast<int32_t>(state.range(0));
  static std::map<int32_t, std::string> dirs;
  if (!dirs.count(pages)) dirs[pages] = indexOnlyCube(pages);
  loadCatalog(state, dirs[pages], pages);
}

// A real cube written by the writer: 256^3 dense cells, some 16 thousand pages.
void BM_CatalogLoadWrittenCube(benchmark::State& state) {
  static std::string dir;
  static int32_t pages = 0;
  if (dir.empty()) {
    dir = folder().file("catalog-written");
    mkdir(dir.c_str(), 0755);
    CubeShape shape;
    shape.sizes = {256, 256, 256};
    shape.chunks = {16, 16, 16};
    Dataset data = makeDenseDataset("dense", shape, kSeed);
    buildHolapCube(data, dir + "/cube.holap");
    HolapFileHeader* header = nullptr;
    if (holapFileOpenReadOnly((dir + "/cube.holap").c_str(), &header) != STATUS_OK) fail("open failed");
    pages = header->numDataPages;
    holapFileClose(header);
  }
  loadCatalog(state, dir, pages);
}

// ---- Writer ----

void BM_Writer(benchmark::State& state, Kind kind) {
  CubeShape shape;
  const int32_t size = static_cast<int32_t>(state.range(0));
  shape.sizes = {size, size, size};
  shape.chunks = {16, 16, 16};
  Dataset data =
      kind == Kind::kDense ? makeDenseDataset("dense", shape, kSeed) : makeSparseDataset("sparse", shape, 0.01, kSeed);
  const std::string path = folder().file("writer.holap");
  for (auto _ : state) {
    state.SetIterationTime(buildHolapCube(data, path));
    unlink(path.c_str());
  }
  state.SetItemsProcessed(state.iterations() * data.stored);
  state.counters["stored cells"] = static_cast<double>(data.stored);
}

}  // namespace

BENCHMARK_CAPTURE(BM_FastPointQuery, dense, Kind::kDense);
BENCHMARK_CAPTURE(BM_FastPointQuery, mixed, Kind::kMixed);
BENCHMARK_CAPTURE(BM_FastPointQuery, sparse, Kind::kSparse);
BENCHMARK_CAPTURE(BM_ValueQuery, dense, Kind::kDense);
BENCHMARK_CAPTURE(BM_ValueQuery, mixed, Kind::kMixed);
BENCHMARK_CAPTURE(BM_ValueQuery, sparse, Kind::kSparse);
BENCHMARK_CAPTURE(BM_BatchQuery, dense, Kind::kDense)->Arg(256)->Arg(16384);
BENCHMARK_CAPTURE(BM_BatchQuery, mixed, Kind::kMixed)->Arg(256)->Arg(16384);
BENCHMARK_CAPTURE(BM_BatchQuery, sparse, Kind::kSparse)->Arg(256)->Arg(16384);
BENCHMARK(BM_FindPageNumber)->RangeMultiplier(32)->Range(1 << 10, 1 << 25);
BENCHMARK(BM_CatalogLoadIndexOnly)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogLoadWrittenCube)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writer, dense, Kind::kDense)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Writer, sparse, Kind::kSparse)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
