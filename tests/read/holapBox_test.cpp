// Box aggregates and slices equal what the cells of the cube give, and each
// box reads exactly the stored chunks that meet it.
#include "read/holapBox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "holap/writer.h"
#include "read/boxWalk.h"
#include "read/holapBoxKernels.h"
#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"

using cube_fixture::cell32;
using cube_fixture::CubeFileBuilder;
using fast_read_cubes::ModelCube;

using testing_support::CapturedReports;

namespace {

// The tests of threads on small cubes start a worker for as little as a
// cell, where a user's box takes one per 2^17 cells.
constexpr int64_t kOneCellAThread = 1;

class FastCube {
 public:
  explicit FastCube(const std::string& path) { EXPECT_EQ(holapCubeOpen(path.c_str(), &cube_), STATUS_OK); }
  ~FastCube() { holapCubeClose(cube_); }
  FastCube(const FastCube&) = delete;
  FastCube& operator=(const FastCube&) = delete;
  HolapCube* get() const { return cube_; }

 private:
  HolapCube* cube_ = nullptr;
};

struct Box {
  std::vector<int32_t> low;
  std::vector<int32_t> high;
};

struct SliceCell {
  std::vector<int32_t> coordinates;
  int64_t value;
  bool operator==(const SliceCell& other) const { return coordinates == other.coordinates && value == other.value; }
};

std::ostream& operator<<(std::ostream& out, const SliceCell& cell) {
  return out << ::testing::PrintToString(cell.coordinates) << "=" << cell.value;
}

bool inBox(const Box& box, const std::vector<int32_t>& coordinates) {
  for (size_t d = 0; d < coordinates.size(); d++)
    if (coordinates[d] < box.low[d] || coordinates[d] > box.high[d]) return false;
  return true;
}

// The non-zero cells of the model in the box, in chunk order.
std::vector<SliceCell> expectedSlice(const ModelCube& model, const Box& box) {
  std::vector<std::tuple<uint32_t, int64_t, SliceCell>> cells;
  for (int64_t i = 0; i < model.cellCount(); i++) {
    std::vector<int32_t> coordinates = model.coordinatesOf(i);
    if (model.values[i] == 0 || !inBox(box, coordinates)) continue;
    cells.emplace_back(model.chunkNumber(coordinates), model.inChunkOffset(coordinates),
                       SliceCell{coordinates, model.values[i]});
  }
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<SliceCell> slice;
  for (auto& cell : cells) slice.push_back(std::get<2>(cell));
  return slice;
}

HolapBoxAggregate aggregateOf(const std::vector<SliceCell>& cells) {
  HolapBoxAggregate total = {0, 0, 0, 0};
  for (const SliceCell& cell : cells) {
    if (total.count == 0 || cell.value < total.minimum) total.minimum = cell.value;
    if (total.count == 0 || cell.value > total.maximum) total.maximum = cell.value;
    total.sum += cell.value;
    total.count++;
  }
  return total;
}

void expectSameAggregate(const HolapBoxAggregate& actual, const HolapBoxAggregate& expected) {
  EXPECT_EQ(actual.count, expected.count);
  EXPECT_EQ(actual.sum, expected.sum);
  EXPECT_EQ(actual.minimum, expected.minimum);
  EXPECT_EQ(actual.maximum, expected.maximum);
}

int collect(void* userData, const int32_t* coordinates, int64_t value) {
  auto* cells = static_cast<std::pair<int, std::vector<SliceCell>>*>(userData);
  cells->second.push_back({std::vector<int32_t>(coordinates, coordinates + cells->first), value});
  return 0;
}

std::vector<SliceCell> sliceOf(const HolapCube* cube, const Box& box, int* status) {
  std::pair<int, std::vector<SliceCell>> cells{static_cast<int>(box.low.size()), {}};
  *status = holapBoxSlice(cube, box.low.data(), box.high.data(), collect, &cells);
  return cells.second;
}

// The chunks of the grid that meet the box, and how many of them are stored
// with a payload to read.
std::pair<int64_t, int64_t> chunksMeeting(const HolapCube* cube, const ModelCube& model, const Box& box) {
  int64_t meeting = 0;
  int64_t stored = 0;
  for (int64_t chunk = 0; chunk < model.chunkCount(); chunk++) {
    int32_t first[MAX_DIMENSIONS], extent[MAX_DIMENSIONS];
    holap::chunkBounds(holap::cubeGrid(cube), static_cast<uint32_t>(chunk), first, extent);
    bool meets = true;
    for (int d = 0; d < model.numDimensions(); d++)
      meets = meets && first[d] <= box.high[d] && first[d] + extent[d] - 1 >= box.low[d];
    if (!meets) continue;
    meeting++;
    holap::ChunkLocation location = holap::findChunk(cube, static_cast<uint32_t>(chunk));
    if (location.state == holap::ChunkState::kStored && location.payloadSize > 0) stored++;
  }
  return {meeting, stored};
}

Box randomBox(const ModelCube& model, std::mt19937& rng) {
  Box box;
  for (int d = 0; d < model.numDimensions(); d++) {
    std::uniform_int_distribution<int32_t> pick(0, model.dimensionSizes[d] - 1);
    int32_t a = pick(rng), b = pick(rng);
    box.low.push_back(std::min(a, b));
    box.high.push_back(std::max(a, b));
  }
  return box;
}

// Boxes that matter: the whole cube, one cell, the first chunk, the corner
// (edge) chunk's part inside the cube, and random ones.
std::vector<Box> boxesFor(const ModelCube& model, std::mt19937& rng) {
  int n = model.numDimensions();
  Box whole, cell, firstChunk, corner;
  std::vector<int32_t> someCell =
      model.coordinatesOf(std::uniform_int_distribution<int64_t>(0, model.cellCount() - 1)(rng));
  for (int d = 0; d < n; d++) {
    int32_t size = model.dimensionSizes[d], extent = model.chunkSizes[d];
    whole.low.push_back(0);
    whole.high.push_back(size - 1);
    cell.low.push_back(someCell[d]);
    cell.high.push_back(someCell[d]);
    firstChunk.low.push_back(0);
    firstChunk.high.push_back(std::min(extent, size) - 1);
    corner.low.push_back((size - 1) / extent * extent);
    corner.high.push_back(size - 1);
  }
  std::vector<Box> boxes = {whole, cell, firstChunk, corner};
  for (int i = 0; i < 12; i++) boxes.push_back(randomBox(model, rng));
  return boxes;
}

void checkBoxes(const ModelCube& model, const std::string& path, std::mt19937& rng) {
  FastCube cube(path);
  ASSERT_NE(cube.get(), nullptr);
  for (const Box& box : boxesFor(model, rng)) {
    SCOPED_TRACE("box " + ::testing::PrintToString(box.low) + " to " + ::testing::PrintToString(box.high));
    std::vector<SliceCell> expected = expectedSlice(model, box);
    std::pair<int64_t, int64_t> chunks = chunksMeeting(cube.get(), model, box);

    holapChunkCountersReset();
    holapBoxChunkReadsReset();
    HolapBoxAggregate aggregate = {-1, -1, -1, -1};
    ASSERT_EQ(holapBoxAggregate(cube.get(), box.low.data(), box.high.data(), &aggregate), STATUS_OK);
    expectSameAggregate(aggregate, aggregateOf(expected));
    // The stored chunks come from the walk over the map of entry starts,
    // not from a search per chunk of the grid.
    EXPECT_EQ(holapChunkLookupCount(), 0) << chunks.first << " chunks meet the box";
    EXPECT_EQ(holapBoxChunkReadCount(), chunks.second);

    int status = ERR_FAIL;
    std::vector<SliceCell> slice = sliceOf(cube.get(), box, &status);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(slice, expected);

    // Into arrays that hold only part of the slice.
    int64_t capacity = static_cast<int64_t>(expected.size() / 2);
    std::vector<int32_t> coordinates(capacity * model.numDimensions() + 1, -7);
    std::vector<int64_t> values(capacity + 1, -7);
    int64_t found = -1;
    ASSERT_EQ(holapBoxSliceToArray(cube.get(), box.low.data(), box.high.data(), capacity, coordinates.data(),
                                   values.data(), &found),
              STATUS_OK);
    EXPECT_EQ(found, static_cast<int64_t>(expected.size()));
    for (int64_t i = 0; i < capacity; i++) {
      std::vector<int32_t> row(coordinates.begin() + i * model.numDimensions(),
                               coordinates.begin() + (i + 1) * model.numDimensions());
      EXPECT_EQ((SliceCell{row, values[i]}), expected[i]);
    }
    EXPECT_EQ(values[capacity], -7);
    EXPECT_EQ(coordinates.back(), -7);
  }
}

TEST(HolapBoxTest, RandomBoxesOverRandomCubesGiveTheCellsAggregates) {
  testing_support::TempDir dir;
  const double densities[] = {0.0, 0.03, 0.4, 1.0};
  for (uint32_t seed = 0; seed < 32; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 500);
    ModelCube model = fast_read_cubes::randomShape(rng, 5, 3000, 1 + seed % 4);
    fast_read_cubes::fillRandom(model, rng, densities[seed / 4 % 4]);
    CubeFileBuilder builder;
    fast_read_cubes::layOut(model, builder, rng);
    std::string path = dir.file("box" + std::to_string(seed) + ".holap");
    builder.writeTo(path);
    checkBoxes(model, path, rng);
  }
}

TEST(HolapBoxTest, RandomBoxesOverWrittenCubesGiveTheAggregatesOfTheCellsWritten) {
  testing_support::TempDir dir;
  const double densities[] = {0.0, 0.02, 0.2, 0.7, 1.0};
  for (uint32_t seed = 0; seed < 40; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 2000);
    ModelCube model = fast_read_cubes::randomShape(rng, 6, seed % 8 == 7 ? 50000 : 4000, 1 + seed % 4);
    fast_read_cubes::fillRandom(model, rng, densities[seed / 4 % 5]);
    std::string path = dir.file("written" + std::to_string(seed) + ".holap");
    ASSERT_EQ(fast_read_cubes::writeWithWriter(model, path), "");
    checkBoxes(model, path, rng);
  }
}

// A cube of 10 × 7 cells in chunks of 4 × 3 (3 × 3 chunks), 4-byte cells;
// only chunks 0 (dense), 4 (sparse) and 8 (the corner, mixed) are stored.
struct SmallCube {
  ModelCube model;
  std::string path;
};

SmallCube smallCube(const testing_support::TempDir& dir) {
  SmallCube small;
  ModelCube& model = small.model;
  model.dimensionSizes = {10, 7};
  model.chunkSizes = {4, 3};
  model.cellSize = 4;
  model.values.assign(70, 0);
  auto set = [&](int32_t x, int32_t y, int64_t value) { model.values[model.cellIndex({x, y})] = value; };
  set(0, 0, 5);
  set(3, 2, -9);
  set(1, 1, 100);
  set(5, 4, 7);   // chunk 4
  set(6, 5, -3);  // chunk 4
  set(9, 6, 12);  // chunk 8
  set(8, 6, 4);   // chunk 8
  std::mt19937 rng(3);
  CubeFileBuilder builder;
  builder.setHeader(model.dimensionSizes, model.chunkSizes, model.cellSize);
  builder.appendEntry(0, CHUNK_DENSE, fast_read_cubes::densePayload(model, 0, rng));
  builder.appendEntry(4, CHUNK_SPARSE, fast_read_cubes::sparsePayload(model, 4));
  builder.appendEntry(8, CHUNK_MIXED, fast_read_cubes::mixedPayload(model, 8, rng));
  small.path = dir.file("small.holap");
  builder.writeTo(small.path);
  return small;
}

TEST(HolapBoxTest, ChunksOutsideTheBoxAreNeverRead) {
  testing_support::TempDir dir;
  SmallCube small = smallCube(dir);
  FastCube cube(small.path);
  struct Case {
    Box box;
    int64_t reads, count, sum;
  };
  const Case cases[] = {
      {{{0, 0}, {9, 6}}, 3, 7, 116},  // the whole cube
      {{{0, 0}, {3, 2}}, 1, 3, 96},   // exactly chunk 0
      {{{4, 3}, {7, 5}}, 1, 2, 4},    // exactly chunk 4
      {{{8, 6}, {9, 6}}, 1, 2, 16},   // the corner chunk's cells in the cube
      {{{4, 0}, {7, 2}}, 0, 0, 0},    // a chunk that is not stored
      {{{1, 1}, {1, 1}}, 1, 1, 100},  // one cell
      {{{2, 2}, {5, 4}}, 2, 2, -2},   // four chunks, two stored
      {{{0, 3}, {9, 6}}, 2, 4, 20},   // the rows of chunks 3..5 and 6..8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("box " + ::testing::PrintToString(c.box.low) + " to " + ::testing::PrintToString(c.box.high));
    holapChunkCountersReset();
    holapBoxChunkReadsReset();
    HolapBoxAggregate aggregate;
    ASSERT_EQ(holapBoxAggregate(cube.get(), c.box.low.data(), c.box.high.data(), &aggregate), STATUS_OK);
    EXPECT_EQ(holapChunkLookupCount(), 0);
    EXPECT_EQ(holapBoxChunkReadCount(), c.reads);
    EXPECT_EQ(aggregate.count, c.count);
    EXPECT_EQ(aggregate.sum, c.sum);
    expectSameAggregate(aggregate, aggregateOf(expectedSlice(small.model, c.box)));
  }
}

TEST(HolapBoxTest, AnEmptyAnswerHasZeroMinimumAndMaximum) {
  testing_support::TempDir dir;
  SmallCube small = smallCube(dir);
  FastCube cube(small.path);
  Box box{{4, 0}, {7, 2}};
  HolapBoxAggregate aggregate = {9, 9, 9, 9};
  ASSERT_EQ(holapBoxAggregate(cube.get(), box.low.data(), box.high.data(), &aggregate), STATUS_OK);
  expectSameAggregate(aggregate, HolapBoxAggregate{0, 0, 0, 0});
}

TEST(HolapBoxTest, BadBoxesAreErrorsThatNameTheDimension) {
  testing_support::TempDir dir;
  SmallCube small = smallCube(dir);
  FastCube cube(small.path);
  CapturedReports reports;
  struct Case {
    Box box;
    const char* message;
  };
  const Case cases[] = {
      {{{0, 3}, {9, 2}}, "holapBoxAggregate: in dimension 1 the low coordinate 3 is above the high one 2"},
      {{{-1, 0}, {9, 6}}, "holapBoxAggregate: in dimension 0 the box -1 to 9 leaves the cube (0 to 9)"},
      {{{0, 0}, {9, 7}}, "holapBoxAggregate: in dimension 1 the box 0 to 7 leaves the cube (0 to 6)"},
      {{{10, 0}, {10, 0}}, "holapBoxAggregate: in dimension 0 the box 10 to 10 leaves the cube (0 to 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    HolapBoxAggregate aggregate = {9, 9, 9, 9};
    EXPECT_EQ(holapBoxAggregate(cube.get(), c.box.low.data(), c.box.high.data(), &aggregate), ERR_DIM_RANGE);
    expectSameAggregate(aggregate, HolapBoxAggregate{9, 9, 9, 9});
    EXPECT_NE(reports.text().find(c.message), std::string::npos) << reports.text();
  }
  int status = STATUS_OK;
  EXPECT_TRUE(sliceOf(cube.get(), cases[0].box, &status).empty());
  EXPECT_EQ(status, ERR_DIM_RANGE);
  int64_t found = -1;
  EXPECT_EQ(
      holapBoxSliceToArray(cube.get(), cases[1].box.low.data(), cases[1].box.high.data(), 0, nullptr, nullptr, &found),
      ERR_DIM_RANGE);
  EXPECT_EQ(found, -1);
  EXPECT_NE(reports.text().find("holapBoxSlice: in dimension 1"), std::string::npos);
  EXPECT_NE(reports.text().find("holapBoxSliceToArray: in dimension 0"), std::string::npos);
}

TEST(HolapBoxTest, CellsWiderThanFourBytesAreRefused) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({4}, {2}, 5);
  builder.appendEntry(0, CHUNK_DENSE, std::string(10, '\x01'));
  builder.writeTo(dir.file("wide.holap"));
  FastCube cube(dir.file("wide.holap"));
  CapturedReports reports;
  int32_t low[] = {0}, high[] = {3};
  HolapBoxAggregate aggregate;
  EXPECT_EQ(holapBoxAggregate(cube.get(), low, high, &aggregate), ERR_FAIL);
  EXPECT_NE(reports.text().find("holapBoxAggregate: cells of 5 bytes cannot be read as numbers (1 to 4 or 8 bytes)"),
            std::string::npos)
      << reports.text();
}

TEST(HolapBoxTest, ABrokenChunkFailsOnlyTheBoxesThatMeetIt) {
  testing_support::TempDir dir;
  CubeFileBuilder builder;
  builder.setHeader({8}, {2}, 4);
  builder.appendEntry(0, CHUNK_DENSE, cube_fixture::denseCells({1, 2}));
  builder.appendEntry(2, CHUNK_DENSE, cube_fixture::denseCells({3}));  // one cell short
  builder.appendEntry(3, CHUNK_SPARSE, cube_fixture::sparseEntries(1, {{1, cell32(4)}, {0, cell32(5)}}));
  builder.writeTo(dir.file("broken.holap"));
  FastCube cube(dir.file("broken.holap"));
  CapturedReports reports;
  HolapBoxAggregate aggregate;
  int32_t low[] = {0}, high[] = {3};
  ASSERT_EQ(holapBoxAggregate(cube.get(), low, high, &aggregate), STATUS_OK);
  EXPECT_EQ(aggregate.sum, 3);
  int32_t shortLow[] = {4}, shortHigh[] = {5};
  EXPECT_EQ(holapBoxAggregate(cube.get(), shortLow, shortHigh, &aggregate), ERR_FAIL);
  EXPECT_NE(reports.text().find("holapBoxAggregate: chunk 2 is unreadable (data page 0, position 17): the dense "
                                "payload does not reach every cell of the chunk"),
            std::string::npos)
      << reports.text();
  // The covered cell alone is readable, as a point query reads it.
  int32_t cellLow[] = {4};
  ASSERT_EQ(holapBoxAggregate(cube.get(), cellLow, cellLow, &aggregate), STATUS_OK);
  EXPECT_EQ(aggregate.sum, 3);
  // Keys out of order: the box gives what the point queries' binary search
  // finds (key 0 at cell 6; key 1 is missed, so cell 7 reads as zero).
  int32_t sparseLow[] = {6}, sparseHigh[] = {7};
  ASSERT_EQ(holapBoxAggregate(cube.get(), sparseLow, sparseHigh, &aggregate), STATUS_OK);
  EXPECT_EQ(aggregate.sum, 5);
  EXPECT_EQ(aggregate.count, 1);
}

// Entries that no point query reads (a sparse key beyond the cube's end in
// an edge chunk, a mixed chunk's sparse entry for a cell of its dense core)
// are left out, so that a box agrees with the point queries of its cells.
TEST(HolapBoxTest, EntriesThatNoPointQueryReadsAreLeftOut) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::vector<int32_t> sizes, extents;
    uint8_t encoding;
    std::string payload;
    std::vector<SliceCell> cells;
  };
  const Case cases[] = {
      {"edge chunk",
       {6},
       {4},
       CHUNK_SPARSE,
       cube_fixture::sparseEntries(1, {{1, cell32(10)}, {3, cell32(99)}}),
       {{{5}, 10}}},
      {"mixed core",
       {4, 3},
       {4, 3},
       CHUNK_MIXED,
       cube_fixture::mixedPayload({4, 3}, {{0, 2}, {1}}, cell32(5) + cell32(6),
                                  cube_fixture::sparseEntries(1, {{1, cell32(77)}, {4, cell32(8)}})),
       {{{0, 1}, 5}, {{1, 1}, 8}, {{2, 1}, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CubeFileBuilder builder;
    builder.setHeader(c.sizes, c.extents, 4);
    builder.appendEntry(c.sizes.size() == 1 ? 1 : 0, c.encoding, c.payload);
    std::string path = dir.file(std::string(c.name) + ".holap");
    builder.writeTo(path);
    FastCube cube(path);
    Box whole;
    for (int32_t size : c.sizes) {
      whole.low.push_back(0);
      whole.high.push_back(size - 1);
    }
    int status = ERR_FAIL;
    EXPECT_EQ(sliceOf(cube.get(), whole, &status), c.cells);
    EXPECT_EQ(status, STATUS_OK);
    for (const SliceCell& cell : c.cells) {
      int32_t value = 0;
      ASSERT_EQ(holapCubeGetCell(cube.get(), cell.coordinates.data(), &value), STATUS_OK);
      EXPECT_EQ(value, cell.value);
    }
  }
}

// The figures of the box from point queries, one per cell: what every box
// must give, whatever the file holds.
HolapBoxAggregate pointQueryAggregate(const HolapCube* cube, const Box& box, int cellSize) {
  std::vector<SliceCell> cells;
  std::vector<int32_t> at = box.low;
  for (;;) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    EXPECT_EQ(holapCubeGetCell(cube, at.data(), bytes), STATUS_OK);
    int64_t value = holap::boxCellValue(bytes, cellSize);
    if (value != 0) cells.push_back({at, value});
    size_t d = at.size();
    while (d-- > 0 && ++at[d] > box.high[d]) at[d] = box.low[d];
    if (d == static_cast<size_t>(-1)) return aggregateOf(cells);
  }
}

// The runs of forEachStoredRun in any order (the Python reads' copy) of
// every chunk meeting the box give each cell of the box at most once, in
// the range, and exactly the cells the point queries read (zeros for the
// others).
void expectRunsGivePointQueryCells(const HolapCube* cube, const Box& box, int cellSize) {
  const holap::CubeGrid& grid = holap::cubeGrid(cube);
  const int n = grid.numDimensions;
  struct Collect : holap::CellRuns {
    int32_t cellSize = 0;
    std::map<int64_t, std::string> cells;
    bool twice = false;
    bool denseRun(int64_t first, const unsigned char* bytes, int64_t count) override {
      for (int64_t i = 0; i < count; i++) take(first + i, bytes + i * cellSize);
      return true;
    }
    bool sparseCell(int64_t offset, const unsigned char* bytes) override {
      take(offset, bytes);
      return true;
    }
    void take(int64_t offset, const unsigned char* bytes) {
      twice |= !cells.emplace(offset, std::string(reinterpret_cast<const char*>(bytes), cellSize)).second;
    }
  };
  std::vector<int32_t> chunk(static_cast<size_t>(n));
  for (int d = 0; d < n; d++) chunk[d] = box.low[d] / grid.chunkSizes[d];
  for (;;) {
    int64_t chunkNum = 0;
    int32_t rangeLow[MAX_DIMENSIONS], rangeHigh[MAX_DIMENSIONS];
    for (int d = 0; d < n; d++) {
      chunkNum += chunk[d] * grid.chunkStride[d];
      const int32_t first = chunk[d] * grid.chunkSizes[d];
      rangeLow[d] = std::max(box.low[d] - first, 0);
      rangeHigh[d] = std::min(box.high[d] - first, grid.chunkSizes[d] - 1);
    }
    holap::ChunkLocation location = holap::findChunk(cube, static_cast<uint32_t>(chunkNum));
    Collect runs;
    runs.cellSize = cellSize;
    ASSERT_TRUE(holap::forEachStoredRun(location, rangeLow, rangeHigh, runs, true).ok());
    EXPECT_FALSE(runs.twice) << "chunk " << chunkNum;
    std::vector<int32_t> at(rangeLow, rangeLow + n);
    size_t inRange = 0;
    for (;;) {
      int64_t offset = 0;
      std::vector<int32_t> coordinates(static_cast<size_t>(n));
      for (int d = 0; d < n; d++) {
        offset += at[d] * grid.offsetStride[d];
        coordinates[d] = chunk[d] * grid.chunkSizes[d] + at[d];
      }
      unsigned char bytes[4] = {0, 0, 0, 0};
      EXPECT_EQ(holapCubeGetCell(cube, coordinates.data(), bytes), STATUS_OK);
      auto found = runs.cells.find(offset);
      std::string given = found == runs.cells.end() ? std::string(static_cast<size_t>(cellSize), '\0') : found->second;
      inRange += found != runs.cells.end();
      EXPECT_EQ(given, std::string(reinterpret_cast<const char*>(bytes), cellSize))
          << "chunk " << chunkNum << ", cell " << ::testing::PrintToString(coordinates);
      int d = n - 1;
      while (d >= 0 && ++at[d] > rangeHigh[d]) at[d] = rangeLow[d], d--;
      if (d < 0) break;
    }
    EXPECT_EQ(inRange, runs.cells.size()) << "chunk " << chunkNum << ": cells given outside the range";
    int d = n - 1;
    while (d >= 0 && ++chunk[d] > box.high[d] / grid.chunkSizes[d]) chunk[d] = box.low[d] / grid.chunkSizes[d], d--;
    if (d < 0) return;
  }
}

// Sparse chunks of 16 x 16 x 16 cells (2-byte keys) with as many entries as
// the vectors take in groups of eight and around that, their keys in order
// or with one out of order (a repeat, a fall, a key past the chunk) at the
// first, a group's edge or the last entry; a sparse filler chunk before them
// moves their payloads across page ends. Every box, whole chunks or cut,
// gives what the point queries of its cells give, at every cell size, read
// in runs in any order too.
TEST(HolapBoxTest, SparseChunksGiveWhatThePointQueriesGiveWhateverTheirKeys) {
  holap::CellsPerThreadForTesting threaded(kOneCellAThread);
  testing_support::TempDir dir;
  std::mt19937 rng(71);
  const std::vector<Box> boxes = {
      {{0, 0, 0}, {15, 15, 47}},   // every chunk
      {{0, 0, 16}, {15, 15, 31}},  // the chunk under test
      {{0, 8, 16}, {7, 15, 31}},   // a cut on powers of two
      {{3, 1, 5}, {12, 14, 40}},   // faces through the chunks
  };
  int files = 0;
  for (int cellSize = 1; cellSize <= 4; cellSize++) {
    for (int64_t count : {9, 16, 17, 40, 205}) {
      for (int fault = 0; fault < 4; fault++) {
        for (int64_t at : {int64_t{0}, int64_t{7}, int64_t{8}, count - 1}) {
          if (fault == 0 && at > 0) continue;  // keys in order: one file is enough
          SCOPED_TRACE("cell size " + std::to_string(cellSize) + ", entries " + std::to_string(count) + ", fault " +
                       std::to_string(fault) + " at " + std::to_string(at));
          std::vector<uint32_t> keys;
          std::vector<bool> taken(4096, false);
          while (static_cast<int64_t>(keys.size()) < count) {
            uint32_t key = rng() % 4096;
            if (!taken[key]) keys.push_back(key), taken[key] = true;
          }
          std::sort(keys.begin(), keys.end());
          uint32_t& broken = keys[static_cast<size_t>(at)];
          if (fault == 1) broken = at > 0 ? keys[at - 1] : keys[1];            // a repeat
          if (fault == 2) broken = at > 0 ? keys[at - 1] / 2 : keys.back();    // a fall
          if (fault == 3) broken = 4096 + static_cast<uint32_t>(rng() % 100);  // past the chunk
          auto entriesOf = [&](const std::vector<uint32_t>& of) {
            std::vector<std::pair<uint32_t, std::string>> entries;
            for (uint32_t key : of) {
              std::string cell;
              for (int b = 0; b < cellSize; b++) cell += static_cast<char>(rng() % 4 == 0 ? 0 : rng());
              entries.emplace_back(key, cell);
            }
            return cube_fixture::sparseEntries(2, entries);
          };
          std::vector<uint32_t> fillerKeys;
          for (uint32_t k = 0; k < 300 + rng() % 400; k++) fillerKeys.push_back(k * 5);
          CubeFileBuilder builder;
          builder.setHeader({16, 16, 48}, {16, 16, 16}, cellSize);
          builder.appendEntry(0, CHUNK_SPARSE, entriesOf(fillerKeys));
          builder.appendEntry(1, CHUNK_SPARSE, entriesOf(keys));
          builder.appendEntry(2, CHUNK_SPARSE, entriesOf({0, 1, 4095}));
          std::string path = dir.file("keys" + std::to_string(files++) + ".holap");
          builder.writeTo(path);
          FastCube cube(path);
          ASSERT_NE(cube.get(), nullptr);
          for (const Box& box : boxes) {
            SCOPED_TRACE("box " + ::testing::PrintToString(box.low) + " to " + ::testing::PrintToString(box.high));
            HolapBoxAggregate expected = pointQueryAggregate(cube.get(), box, cellSize);
            for (int threads : {1, 3}) {
              HolapBoxAggregate actual = {-1, -1, -1, -1};
              ASSERT_EQ(holapBoxAggregateThreaded(cube.get(), box.low.data(), box.high.data(), threads, &actual),
                        STATUS_OK);
              expectSameAggregate(actual, expected);
            }
            int status = ERR_FAIL;
            expectSameAggregate(aggregateOf(sliceOf(cube.get(), box, &status)), expected);
            EXPECT_EQ(status, STATUS_OK);
            expectRunsGivePointQueryCells(cube.get(), box, cellSize);
          }
        }
      }
    }
  }
}

// Mixed chunks with random present values (none, some, all of a
// dimension), core cells (zeros among them) and sparse entries anywhere:
// under the core (no point query reads them), in rows with a value absent,
// past the cube in the edge chunks; their keys in order or with one out of
// order (a repeat, a fall, a key past the chunk). A sparse filler chunk
// before them moves their payloads across page ends. Every box, whole
// chunks or cut, gives what the point queries of its cells give, at every
// cell size, on extents that are powers of two and on ones that are not,
// counted alone too, and read in runs in any order as the Python reads do.
TEST(HolapBoxTest, MixedChunksGiveWhatThePointQueriesGiveWhateverTheirCoreAndKeys) {
  holap::CellsPerThreadForTesting threaded(kOneCellAThread);
  testing_support::TempDir dir;
  std::mt19937 rng(93);
  struct Shape {
    std::vector<int32_t> sizes, extents;
    std::vector<Box> boxes;
  };
  const Shape shapes[] = {
      {{16, 16, 40},
       {16, 16, 16},
       {{{0, 0, 0}, {15, 15, 39}},    // every chunk, the last one sticking out
        {{0, 0, 16}, {15, 15, 31}},   // the chunk under test
        {{0, 8, 16}, {7, 15, 31}},    // a cut on powers of two
        {{3, 1, 5}, {12, 14, 38}},    // faces through the chunks
        {{5, 0, 16}, {5, 15, 31}}}},  // one row of the first dimension
      {{7, 13, 25},
       {6, 5, 12},
       {{{0, 0, 0}, {6, 12, 24}},  // every chunk, edges included
        {{0, 5, 12}, {5, 9, 23}},  // the chunk under test
        {{1, 4, 3}, {6, 12, 20}},  // faces through the chunks
        {{2, 6, 0}, {4, 8, 24}}}},
  };
  int files = 0;
  for (const Shape& shape : shapes) {
    const int n = static_cast<int>(shape.sizes.size());
    int64_t cellsPerChunk = 1;
    for (int32_t extent : shape.extents) cellsPerChunk *= extent;
    const int keyWidth = cube_fixture::keyWidthFor(shape.extents);
    for (int cellSize = 1; cellSize <= 4; cellSize++) {
      for (int variant = 0; variant < 12; variant++) {
        const int fault = variant < 8 ? 0 : variant - 8;  // 0: keys in order
        SCOPED_TRACE("extents " + ::testing::PrintToString(shape.extents) + ", cell size " + std::to_string(cellSize) +
                     ", variant " + std::to_string(variant));
        auto cellOf = [&] {
          std::string cell;
          for (int b = 0; b < cellSize; b++) cell += static_cast<char>(rng() % 4 == 0 ? 0 : rng());
          return cell;
        };
        // Present values: variant 1 leaves a dimension without any, variant 2 takes all.
        std::vector<std::vector<int32_t>> present(static_cast<size_t>(n));
        int64_t coreCells = 1;
        for (int d = 0; d < n; d++) {
          for (int32_t v = 0; v < shape.extents[d]; v++)
            if (variant == 2 || ((variant != 1 || d != 1) && rng() % 3 == 0)) present[d].push_back(v);
          coreCells *= static_cast<int64_t>(present[d].size());
        }
        std::string core;
        for (int64_t c = 0; c < coreCells; c++) core += cellOf();
        std::vector<uint32_t> keys;
        const int64_t wanted = variant == 3 ? 0 : variant == 4 ? cellsPerChunk : 1 + rng() % (cellsPerChunk / 2);
        for (int64_t key = 0; key < cellsPerChunk; key++)
          if (variant == 4 || static_cast<int64_t>(rng() % cellsPerChunk) < wanted)
            keys.push_back(static_cast<uint32_t>(key));
        if (fault > 0 && keys.size() > 2) {
          const size_t at = rng() % keys.size();
          uint32_t& broken = keys[at];
          if (fault == 1) broken = at > 0 ? keys[at - 1] : keys[1];                     // a repeat
          if (fault == 2) broken = at > 0 ? keys[at - 1] / 2 : keys.back();             // a fall
          if (fault == 3) broken = static_cast<uint32_t>(cellsPerChunk + rng() % 100);  // past the chunk
        }
        std::vector<std::pair<uint32_t, std::string>> entries;
        for (uint32_t key : keys) entries.emplace_back(key, cellOf());
        std::vector<std::pair<uint32_t, std::string>> filler;
        for (uint32_t k = 0; k < 100 + rng() % 300; k++)
          filler.emplace_back(static_cast<uint32_t>(k * 3 % cellsPerChunk), cellOf());
        std::sort(filler.begin(), filler.end());
        filler.erase(
            std::unique(filler.begin(), filler.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            filler.end());
        // The chunk under test is the second along the last dimension; the
        // last chunk of that row sticks out of the cube, mixed too.
        const std::string mixed =
            cube_fixture::mixedPayload(shape.extents, present, core, cube_fixture::sparseEntries(keyWidth, entries));
        CubeFileBuilder builder;
        builder.setHeader(shape.sizes, shape.extents, cellSize);
        builder.appendEntry(0, CHUNK_SPARSE, cube_fixture::sparseEntries(keyWidth, filler));
        builder.appendEntry(1, CHUNK_MIXED, mixed);
        const uint32_t along =
            static_cast<uint32_t>((shape.sizes[n - 1] + shape.extents[n - 1] - 1) / shape.extents[n - 1]);
        builder.appendEntry(along - 1, CHUNK_MIXED, mixed);
        std::string path = dir.file("mixed" + std::to_string(files++) + ".holap");
        builder.writeTo(path);
        FastCube cube(path);
        ASSERT_NE(cube.get(), nullptr);
        for (const Box& box : shape.boxes) {
          SCOPED_TRACE("box " + ::testing::PrintToString(box.low) + " to " + ::testing::PrintToString(box.high));
          HolapBoxAggregate expected = pointQueryAggregate(cube.get(), box, cellSize);
          for (int threads : {1, 3}) {
            HolapBoxAggregate actual = {-1, -1, -1, -1};
            ASSERT_EQ(holapBoxAggregateThreaded(cube.get(), box.low.data(), box.high.data(), threads, &actual),
                      STATUS_OK);
            expectSameAggregate(actual, expected);
            int64_t count = -1;
            ASSERT_EQ(holapBoxCount(cube.get(), box.low.data(), box.high.data(), threads, &count), STATUS_OK);
            EXPECT_EQ(count, expected.count);
          }
          expectRunsGivePointQueryCells(cube.get(), box, cellSize);
          int status = ERR_FAIL;
          expectSameAggregate(aggregateOf(sliceOf(cube.get(), box, &status)), expected);
          EXPECT_EQ(status, STATUS_OK);
        }
      }
    }
  }
}

// Dense chunks full of random bytes, the cells past the cube's end in the
// edge chunks too (no point query reads them): whole cubes, boxes that cut
// the chunks into short spans and single cells give what the point queries
// give, at every cell size, counted alone too, on two shapes in turn (the
// same in-chunk ranges on other extents).
TEST(HolapBoxTest, DenseChunksCutIntoShortSpansGiveWhatThePointQueriesGive) {
  holap::CellsPerThreadForTesting threaded(kOneCellAThread);
  testing_support::TempDir dir;
  std::mt19937 rng(57);
  struct Shape {
    std::vector<int32_t> sizes, extents;
  };
  const Shape shapes[] = {{{7, 9, 11}, {4, 4, 4}}, {{6, 9, 10}, {4, 4, 6}}, {{10, 13}, {4, 6}}};
  int files = 0;
  for (int cellSize = 1; cellSize <= 4; cellSize++) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE("extents " + ::testing::PrintToString(shape.extents) + ", cell size " + std::to_string(cellSize));
      const int n = static_cast<int>(shape.sizes.size());
      int64_t cellsPerChunk = 1, chunks = 1;
      for (int d = 0; d < n; d++) {
        cellsPerChunk *= shape.extents[d];
        chunks *= (shape.sizes[d] + shape.extents[d] - 1) / shape.extents[d];
      }
      CubeFileBuilder builder;
      builder.setHeader(shape.sizes, shape.extents, cellSize);
      for (int64_t chunk = 0; chunk < chunks; chunk++) {
        std::string payload;
        for (int64_t b = 0; b < cellsPerChunk * cellSize; b++) payload += static_cast<char>(rng() % 3 == 0 ? 0 : rng());
        builder.appendEntry(static_cast<uint32_t>(chunk), CHUNK_DENSE, payload);
      }
      std::string path = dir.file("dense" + std::to_string(files++) + ".holap");
      builder.writeTo(path);
      FastCube cube(path);
      ASSERT_NE(cube.get(), nullptr);
      // The corner box comes first and last: the next shape begins with
      // the same in-chunk range on other extents.
      Box corner, whole, cell;
      for (int d = 0; d < n; d++) {
        corner.low.push_back(0);
        corner.high.push_back(1);
        whole.low.push_back(0);
        whole.high.push_back(shape.sizes[d] - 1);
        cell.low.push_back(shape.sizes[d] / 2);
        cell.high.push_back(shape.sizes[d] / 2);
      }
      std::vector<Box> boxes = {corner, whole, cell};
      for (int b = 0; b < 6; b++) {
        Box box;
        for (int d = 0; d < n; d++) {
          int32_t a = static_cast<int32_t>(rng() % shape.sizes[d]), z = static_cast<int32_t>(rng() % shape.sizes[d]);
          box.low.push_back(std::min(a, z));
          box.high.push_back(std::max(a, z));
        }
        boxes.push_back(box);
      }
      boxes.push_back(corner);
      for (const Box& box : boxes) {
        SCOPED_TRACE("box " + ::testing::PrintToString(box.low) + " to " + ::testing::PrintToString(box.high));
        HolapBoxAggregate expected = pointQueryAggregate(cube.get(), box, cellSize);
        for (int threads : {1, 3}) {
          HolapBoxAggregate actual = {-1, -1, -1, -1};
          ASSERT_EQ(holapBoxAggregateThreaded(cube.get(), box.low.data(), box.high.data(), threads, &actual),
                    STATUS_OK);
          expectSameAggregate(actual, expected);
          int64_t count = -1;
          ASSERT_EQ(holapBoxCount(cube.get(), box.low.data(), box.high.data(), threads, &count), STATUS_OK);
          EXPECT_EQ(count, expected.count);
        }
      }
    }
  }
}

int stopAfterTwo(void* userData, const int32_t*, int64_t) {
  int* calls = static_cast<int*>(userData);
  return ++*calls >= 2;
}

TEST(HolapBoxTest, ASliceStopsWhenTheCallbackAsks) {
  testing_support::TempDir dir;
  SmallCube small = smallCube(dir);
  FastCube cube(small.path);
  int calls = 0;
  int32_t low[] = {0, 0}, high[] = {9, 6};
  EXPECT_EQ(holapBoxSlice(cube.get(), low, high, stopAfterTwo, &calls), STATUS_OK);
  EXPECT_EQ(calls, 2);
}

// ---- Threads and group-by ----

// The figures of every group of `dimensions` over the box, each from a box
// query over that group's cells alone.
std::vector<HolapBoxAggregate> groupsBySingleBoxes(const HolapCube* cube, const Box& box,
                                                   const std::vector<int32_t>& dimensions) {
  std::vector<HolapBoxAggregate> groups;
  std::vector<int32_t> at(dimensions.size());
  for (size_t g = 0; g < dimensions.size(); g++) at[g] = box.low[dimensions[g]];
  for (;;) {
    Box one = box;
    for (size_t g = 0; g < dimensions.size(); g++) one.low[dimensions[g]] = one.high[dimensions[g]] = at[g];
    HolapBoxAggregate figures = {-1, -1, -1, -1};
    EXPECT_EQ(holapBoxAggregate(cube, one.low.data(), one.high.data(), &figures), STATUS_OK);
    groups.push_back(figures);
    int g = static_cast<int>(dimensions.size()) - 1;
    while (g >= 0 && ++at[g] > box.high[dimensions[g]]) {
      at[g] = box.low[dimensions[g]];
      g--;
    }
    if (g < 0) return groups;
  }
}

// Random group dimensions: one to three distinct ones, in any order.
std::vector<int32_t> randomGroupDimensions(int n, std::mt19937& rng) {
  std::vector<int32_t> all(n);
  for (int d = 0; d < n; d++) all[d] = d;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(std::uniform_int_distribution<size_t>(1, std::min<size_t>(3, n))(rng));
  return all;
}

void checkThreadsAndGroups(const ModelCube& model, const std::string& path, std::mt19937& rng) {
  FastCube cube(path);
  ASSERT_NE(cube.get(), nullptr);
  for (const Box& box : boxesFor(model, rng)) {
    SCOPED_TRACE("box " + ::testing::PrintToString(box.low) + " to " + ::testing::PrintToString(box.high));
    HolapBoxAggregate expected = aggregateOf(expectedSlice(model, box));
    for (int threads : {1, 2, 3, 8, 0}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      HolapBoxAggregate figures = {-1, -1, -1, -1};
      ASSERT_EQ(holapBoxAggregateThreaded(cube.get(), box.low.data(), box.high.data(), threads, &figures), STATUS_OK);
      expectSameAggregate(figures, expected);
    }
    std::vector<int32_t> dimensions = randomGroupDimensions(model.numDimensions(), rng);
    SCOPED_TRACE("grouped by " + ::testing::PrintToString(dimensions));
    std::vector<HolapBoxAggregate> expectedGroups = groupsBySingleBoxes(cube.get(), box, dimensions);
    for (int threads : {1, 3, 8}) {
      std::vector<HolapBoxAggregate> groups(expectedGroups.size() + 1, HolapBoxAggregate{-7, -7, -7, -7});
      ASSERT_EQ(holapBoxGroupBy(cube.get(), box.low.data(), box.high.data(), static_cast<int>(dimensions.size()),
                                dimensions.data(), threads, static_cast<int64_t>(expectedGroups.size()), groups.data()),
                STATUS_OK);
      for (size_t g = 0; g < expectedGroups.size(); g++) {
        SCOPED_TRACE("group " + std::to_string(g) + ", threads " + std::to_string(threads));
        expectSameAggregate(groups[g], expectedGroups[g]);
      }
      EXPECT_EQ(groups.back().count, -7);  // nothing past the groups is written
    }
  }
}

// Cubes of many small chunks, so that every thread count gets work, in
// every encoding, every cell size, with edge chunks in every dimension.
TEST(HolapBoxTest, EveryThreadCountAndEveryGroupingGiveTheSameFigures) {
  holap::CellsPerThreadForTesting threaded(kOneCellAThread);
  testing_support::TempDir dir;
  const fast_read_cubes::Layout layouts[] = {fast_read_cubes::Layout::kDense, fast_read_cubes::Layout::kSparse,
                                             fast_read_cubes::Layout::kMixed, fast_read_cubes::Layout::kRandom};
  for (uint32_t seed = 0; seed < 16; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 7000);
    ModelCube model;
    model.dimensionSizes = {23, 17, 11};
    model.chunkSizes = {4, 3, 5};
    if (seed % 4 == 3) {  // chunks whose payloads span pages
      model.dimensionSizes = {70, 40, 9};
      model.chunkSizes = {32, 16, 4};
    }
    model.cellSize = 1 + seed % 4;
    fast_read_cubes::fillRandom(model, rng, seed % 8 < 4 ? 0.9 : 0.1);
    CubeFileBuilder builder;
    fast_read_cubes::layOut(model, builder, rng, layouts[seed / 4]);
    std::string path = dir.file("threads" + std::to_string(seed) + ".holap");
    builder.writeTo(path);
    checkBoxes(model, path, rng);
    checkThreadsAndGroups(model, path, rng);
  }
}

TEST(HolapBoxTest, RandomCubesGiveTheSameFiguresThreadedAndGrouped) {
  holap::CellsPerThreadForTesting threaded(kOneCellAThread);
  testing_support::TempDir dir;
  for (uint32_t seed = 0; seed < 16; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 9100);
    ModelCube model = fast_read_cubes::randomShape(rng, 4, 6000, 1 + seed % 4);
    fast_read_cubes::fillRandom(model, rng, seed % 2 ? 0.05 : 0.8);
    CubeFileBuilder builder;
    fast_read_cubes::layOut(model, builder, rng);
    std::string path = dir.file("grouped" + std::to_string(seed) + ".holap");
    builder.writeTo(path);
    checkThreadsAndGroups(model, path, rng);
  }
}

// 8-byte cells are signed 64-bit numbers: every box, thread count and
// grouping in every encoding gives the figures of the cells, and a sum past
// 64 bits, in either direction, fails the box rather than wrap.
TEST(HolapBoxTest, EightByteCellsGiveTheirFiguresAndNeverWrap) {
  holap::CellsPerThreadForTesting threaded(kOneCellAThread);
  testing_support::TempDir dir;
  const fast_read_cubes::Layout layouts[] = {fast_read_cubes::Layout::kDense, fast_read_cubes::Layout::kSparse,
                                             fast_read_cubes::Layout::kMixed, fast_read_cubes::Layout::kRandom};
  for (uint32_t seed = 0; seed < 8; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 8800);
    ModelCube model;
    model.dimensionSizes = {23, 17, 11};
    model.chunkSizes = {4, 3, 5};
    if (seed % 2 == 1) {  // chunks whose payloads span pages
      model.dimensionSizes = {70, 40, 9};
      model.chunkSizes = {32, 16, 4};
    }
    model.cellSize = 8;
    fast_read_cubes::fillRandom(model, rng, seed % 4 < 2 ? 0.9 : 0.1);
    CubeFileBuilder builder;
    fast_read_cubes::layOut(model, builder, rng, layouts[seed / 2]);
    std::string path = dir.file("wide" + std::to_string(seed) + ".holap");
    builder.writeTo(path);
    checkBoxes(model, path, rng);
    checkThreadsAndGroups(model, path, rng);
  }

  // Sums past 64 bits: three cells of the greatest (or least) value, in a
  // dense chunk and in a sparse one; one such cell alone is fine.
  for (int64_t extreme : {INT64_MAX, INT64_MIN}) {
    for (int encoding : {CHUNK_DENSE, CHUNK_SPARSE}) {
      SCOPED_TRACE(std::to_string(extreme) + (encoding == CHUNK_DENSE ? " dense" : " sparse"));
      CubeFileBuilder builder;
      builder.setHeader({8}, {4}, 8);
      const std::string cell = cube_fixture::cellBytes(static_cast<uint64_t>(extreme), 8);
      if (encoding == CHUNK_DENSE)
        builder.appendEntry(0, CHUNK_DENSE, cell + cell + cell + cube_fixture::cellBytes(0, 8));
      else
        builder.appendEntry(0, CHUNK_SPARSE, cube_fixture::sparseEntries(1, {{0, cell}, {1, cell}, {3, cell}}));
      const int64_t back = extreme > 0 ? -5 : 5;  // back toward zero: the pair's sum fits
      builder.appendEntry(
          1, CHUNK_DENSE,
          cell + cube_fixture::cellBytes(static_cast<uint64_t>(back), 8) + cube_fixture::cellBytes(0, 8) + cell);
      builder.writeTo(dir.file("extreme.holap"));
      FastCube cube(dir.file("extreme.holap"));
      CapturedReports reports;
      int32_t low[] = {0}, high[] = {7}, one[] = {4}, two[] = {5};
      for (int threads : {1, 2, 0}) {
        HolapBoxAggregate figures = {-1, -1, -1, -1};
        EXPECT_EQ(holapBoxAggregateThreaded(cube.get(), low, high, threads, &figures), ERR_FAIL);
        EXPECT_EQ(figures.count, -1);  // untouched
      }
      HolapBoxAggregate groups[2] = {};
      int dimension = 0;
      EXPECT_EQ(holapBoxGroupBy(cube.get(), low, high, 1, &dimension, 1, 1, groups), ERR_FAIL);
      EXPECT_NE(reports.text().find("64 bits"), std::string::npos) << reports.text();
      HolapBoxAggregate figures = {-1, -1, -1, -1};
      ASSERT_EQ(holapBoxAggregate(cube.get(), one, two, &figures), STATUS_OK);
      expectSameAggregate(figures, {2, extreme + back, std::min(extreme, back), std::max(extreme, back)});
    }
  }
}

// Queries on several threads at once, each with threads of its own: one
// has the kept workers, the others start their own; every answer is right.
TEST(HolapBoxTest, ThreadedQueriesFromSeveralThreadsAtOnceAgree) {
  holap::CellsPerThreadForTesting threaded(kOneCellAThread);
  testing_support::TempDir dir;
  std::mt19937 rng(4242);
  ModelCube model;
  model.dimensionSizes = {40, 30, 20};
  model.chunkSizes = {8, 4, 16};
  fast_read_cubes::fillRandom(model, rng, 0.5);
  CubeFileBuilder builder;
  fast_read_cubes::layOut(model, builder, rng);
  std::string path = dir.file("shared.holap");
  builder.writeTo(path);
  FastCube cube(path);
  std::vector<Box> boxes;
  for (int i = 0; i < 8; i++) boxes.push_back(randomBox(model, rng));
  std::vector<HolapBoxAggregate> expected;
  for (const Box& box : boxes) expected.push_back(aggregateOf(expectedSlice(model, box)));
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; t++)
    callers.emplace_back([&, t] {
      for (int round = 0; round < 20; round++)
        for (size_t b = 0; b < boxes.size(); b++) {
          HolapBoxAggregate figures;
          int status = holapBoxAggregateThreaded(cube.get(), boxes[b].low.data(), boxes[b].high.data(), 3, &figures);
          if (status != STATUS_OK || figures.count != expected[b].count || figures.sum != expected[b].sum ||
              figures.minimum != expected[b].minimum || figures.maximum != expected[b].maximum)
            wrong[t]++;
        }
    });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The tests run the threshold that users run, save those that lower it,
// and for their own time only.
TEST(HolapBoxTest, TestsRunTheUsersThreadThresholdUnlessTheyLowerIt) {
  constexpr int64_t kUsers = int64_t{1} << 17;
  {
    holap::CellsPerThreadForTesting threaded(kOneCellAThread);
    EXPECT_EQ(holap::setCellsPerThreadForTesting(kOneCellAThread), kOneCellAThread);
  }
  EXPECT_EQ(holap::setCellsPerThreadForTesting(7), kUsers);
  EXPECT_EQ(holap::setCellsPerThreadForTesting(0), 7);
  EXPECT_EQ(holap::setCellsPerThreadForTesting(0), kUsers);  // 0 is the users' threshold again
}

// At the users' threshold a box takes one thread per 2^20 stored bytes of
// the chunks it meets, at most the threads asked for and one per chunk: a
// sparse box of many cells and a small one stay on the calling thread.
TEST(HolapBoxTest, TheThreadsOfABoxFollowItsStoredBytes) {
  testing_support::TempDir dir;
  struct Cube {
    const char* name;
    int32_t side;
    int32_t chunk;
    int every;  // one cell in `every` stored
  };
  // 1024^2 int32 cells in chunks of 64^2: 4 MiB dense, 80 KiB at 1 in 64.
  const Cube cubes[] = {{"dense", 1024, 64, 1}, {"sparse", 1024, 64, 64}, {"small", 64, 16, 1}};
  struct Case {
    const char* cube;
    int threads;
    std::vector<int32_t> low, high;
    int workers;
  };
  const Case cases[] = {
      {"dense", 8, {0, 0}, {1023, 1023}, 4},                                         // 4 MiB: four threads
      {"dense", 3, {0, 0}, {1023, 1023}, 3},                                         // no more than asked for
      {"dense", 1, {0, 0}, {1023, 1023}, 1},  {"dense", 8, {0, 0}, {511, 1023}, 2},  // half the chunks
      {"dense", 8, {0, 0}, {63, 63}, 1},                                             // one chunk
      {"sparse", 8, {0, 0}, {1023, 1023}, 1},                                        // 2^20 cells, few bytes
      {"small", 0, {0, 0}, {63, 63}, 1},
  };
  std::map<std::string, std::string> paths;
  for (const Cube& cube : cubes) {
    std::vector<int32_t> coordinates;
    std::vector<int32_t> values;
    for (int32_t x = 0; x < cube.side; x++)
      for (int32_t y = 0; y < cube.side; y++)
        if ((x * cube.side + y) % cube.every == 0) {
          coordinates.insert(coordinates.end(), {x, y});
          values.push_back(1 + x + y);
        }
    const int32_t sizes[] = {cube.side, cube.side}, extents[] = {cube.chunk, cube.chunk};
    paths[cube.name] = dir.file(std::string(cube.name) + ".holap");
    ASSERT_EQ(holapWriteCube(paths[cube.name].c_str(), 2, sizes, extents, 4, coordinates.data(), values.data(),
                             static_cast<int64_t>(values.size())),
              STATUS_OK);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cube) + ", " + std::to_string(c.threads) + " threads, box to " +
                 ::testing::PrintToString(c.high));
    FastCube cube(paths[c.cube]);
    ASSERT_NE(cube.get(), nullptr);
    holap::BoxChunks chunks(holap::cubeGrid(cube.get()), c.low.data(), c.high.data());
    EXPECT_EQ(holap::workersFor(c.threads, cube.get(), chunks), c.workers);
  }
}

TEST(HolapBoxTest, BadThreadCountsAndGroupingsAreRefused) {
  holap::CellsPerThreadForTesting threaded(kOneCellAThread);
  testing_support::TempDir dir;
  SmallCube small = smallCube(dir);
  FastCube cube(small.path);
  const int32_t low[] = {0, 0}, high[] = {9, 6};
  HolapBoxAggregate figures = {9, 9, 9, 9};
  {
    CapturedReports reports;
    EXPECT_EQ(holapBoxAggregateThreaded(cube.get(), low, high, -1, &figures), ERR_FAIL);
    EXPECT_NE(reports.text().find("thread count -1 is negative"), std::string::npos) << reports.text();
  }
  expectSameAggregate(figures, HolapBoxAggregate{9, 9, 9, 9});
  struct Case {
    std::vector<int32_t> dimensions;
    int64_t groupCount;
    const char* message;
  };
  const Case cases[] = {
      {{}, 1, "0 group dimensions"},
      {{2}, 10, "group dimension 2 is not a dimension of the cube"},
      {{-1}, 10, "group dimension -1 is not a dimension of the cube"},
      {{1, 1}, 49, "group dimension 1 is given twice"},
      {{0}, 9, "the box has 10 groups, not 9"},
      {{1, 0}, 69, "the box has 70 groups, not 69"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<HolapBoxAggregate> groups(80, HolapBoxAggregate{9, 9, 9, 9});
    CapturedReports reports;
    EXPECT_EQ(holapBoxGroupBy(cube.get(), low, high, static_cast<int>(c.dimensions.size()), c.dimensions.data(), 1,
                              c.groupCount, groups.data()),
              ERR_FAIL);
    EXPECT_NE(reports.text().find(c.message), std::string::npos) << reports.text();
    EXPECT_EQ(groups[0].count, 9);
  }
  // Grouped by dimension 1, then 0: group (y, x) at y * 10 + x.
  std::vector<HolapBoxAggregate> groups(70);
  const int32_t yThenX[] = {1, 0};
  ASSERT_EQ(holapBoxGroupBy(cube.get(), low, high, 2, yThenX, 2, 70, groups.data()), STATUS_OK);
  expectSameAggregate(groups[2 * 10 + 3], HolapBoxAggregate{1, -9, -9, -9});
  expectSameAggregate(groups[6 * 10 + 9], HolapBoxAggregate{1, 12, 12, 12});
  expectSameAggregate(groups[6 * 10 + 7], HolapBoxAggregate{0, 0, 0, 0});
}

TEST(HolapBoxTest, AGroupingPastTheGroupLimitIsRefusedBeforeAnythingIsTouched) {
  testing_support::TempDir dir;
  // 4097 * 4096 groups, one row past HOLAP_MAX_GROUPS, of a cube storing
  // nothing: the count the caller gives is right, the grouping too large.
  CubeFileBuilder builder;
  builder.setHeader({4097, 4096}, {64, 64}, 4);
  std::string path = dir.file("wide.holap");
  builder.writeTo(path);
  FastCube cube(path);
  const int32_t low[] = {0, 0}, high[] = {4096, 4095};
  const int32_t both[] = {0, 1};
  HolapBoxAggregate untouched = {9, 9, 9, 9};
  CapturedReports reports;
  EXPECT_EQ(holapBoxGroupBy(cube.get(), low, high, 2, both, 1, int64_t{4097} * 4096, &untouched), ERR_FAIL);
  EXPECT_NE(reports.text().find("the box has more than 16777216 groups"), std::string::npos) << reports.text();
  expectSameAggregate(untouched, HolapBoxAggregate{9, 9, 9, 9});
  EXPECT_EQ(HOLAP_MAX_GROUPS, int64_t{1} << 24);
  // Grouped by one dimension it is within the limit.
  std::vector<HolapBoxAggregate> rows(4097);
  EXPECT_EQ(holapBoxGroupBy(cube.get(), low, high, 1, both, 1, 4097, rows.data()), STATUS_OK);
}

TEST(HolapBoxTest, AnUnreadableChunkFailsTheBoxAtEveryThreadCount) {
  holap::CellsPerThreadForTesting threaded(kOneCellAThread);
  testing_support::TempDir dir;
  // 16 chunks of one dense cell each; chunk 11's payload is too short.
  CubeFileBuilder builder;
  builder.setHeader({4, 4}, {1, 1}, 4);
  for (uint32_t chunk = 0; chunk < 16; chunk++)
    builder.appendEntry(chunk, CHUNK_DENSE,
                        chunk == 11 ? std::string("\x01", 1) : cell32(static_cast<int32_t>(chunk + 1)));
  std::string path = dir.file("broken.holap");
  builder.writeTo(path);
  FastCube cube(path);
  const int32_t low[] = {0, 0}, high[] = {3, 3};
  for (int threads : {1, 2, 8}) {
    CapturedReports reports;
    HolapBoxAggregate figures = {9, 9, 9, 9};
    EXPECT_EQ(holapBoxAggregateThreaded(cube.get(), low, high, threads, &figures), ERR_FAIL);
    EXPECT_NE(reports.text().find("chunk 11 is unreadable"), std::string::npos) << reports.text();
    expectSameAggregate(figures, HolapBoxAggregate{9, 9, 9, 9});
    const int32_t byRow[] = {0};
    std::vector<HolapBoxAggregate> groups(4, figures);
    EXPECT_EQ(holapBoxGroupBy(cube.get(), low, high, 1, byRow, threads, 4, groups.data()), ERR_FAIL);
    EXPECT_EQ(groups[0].count, 9);
  }
}

}  // namespace
