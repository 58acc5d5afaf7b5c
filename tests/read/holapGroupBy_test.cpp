// The group-by gives, per group, the figures of the model's non-zero cells
// with those coordinates, whatever the chunk shape (rows along a grouped
// fastest dimension, chunks flat along some dimensions), the encoding, the
// cell size, the grouped dimensions and their order, the box and the
// thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "read/holapBox.h"
#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"

using cube_fixture::CubeFileBuilder;
using fast_read_cubes::Layout;
using fast_read_cubes::ModelCube;

namespace {

// Checks the group-by query of a cube file against a slow count over an in-memory model. Each test
// fills a model, writes it to a temporary file, opens that file and compares every group with what
// bruteForce finds for the same box and grouping. boxesOf and everyGrouping supply the boxes and
// the dimension lists, and the tests vary shape, encoding and cell size around them. Both bounds
// of a box are inclusive, with one entry per dimension. The model, the layout and the random boxes
// draw from one generator in turn, so an added draw changes all the data after it.
struct Box {
  std::vector<int32_t> low, high;
};

// The figures of each group counted cell by cell from the model, groups
// numbered with the first grouped dimension slowest.
std::vector<HolapBoxAggregate> bruteForce(const ModelCube& model, const Box& box,
                                          const std::vector<int32_t>& dimensions) {
  int64_t groups = 1;
  // Bounds are inclusive, hence the + 1: a box from {1, 1} to {3, 4} grouped by both dimensions
  // gives 3 * 4 = 12 groups.
  for (int32_t d : dimensions) groups *= box.high[d] - box.low[d] + 1;
  // Groups without a non-zero cell keep these zeros, so the query is held to return zeros for them
  // too.
  std::vector<HolapBoxAggregate> figures(static_cast<size_t>(groups), HolapBoxAggregate{0, 0, 0, 0});
  for (int64_t i = 0; i < model.cellCount(); i++) {
    const int64_t value = model.values[i];
    if (value == 0) continue;
    std::vector<int32_t> at = model.coordinatesOf(i);
    bool inside = true;
    // The box limits every dimension, including those not grouped by, whose cells are merged into
    // the group.
    for (int d = 0; d < model.numDimensions(); d++) inside = inside && at[d] >= box.low[d] && at[d] <= box.high[d];
    if (!inside) continue;
    int64_t group = 0;
    // Mixed-radix number built from offsets inside the box. With the box {1, 1} to {3, 4}, cell
    // (2, 3) has offsets 1 and 2: dimensions {0, 1} give 1 * 4 + 2 = 6, and {1, 0} give 2 * 3 + 1
    // = 7. The order of the list therefore decides where a group lands.
    for (int32_t d : dimensions) group = group * (box.high[d] - box.low[d] + 1) + at[d] - box.low[d];
    HolapBoxAggregate& f = figures[static_cast<size_t>(group)];
    // The test on count lets the first value replace the initial 0; without it a group of positive
    // values would report a minimum of 0, and one of negative values a maximum of 0. For the same
    // reason count is raised only after both comparisons.
    if (f.count == 0 || value < f.minimum) f.minimum = value;
    if (f.count == 0 || value > f.maximum) f.maximum = value;
    f.sum += value;
    f.count++;
  }
  return figures;
}

// Every non-empty set of dimensions, each in ascending and in reversed order.
std::vector<std::vector<int32_t>> everyGrouping(int n) {
  std::vector<std::vector<int32_t>> groupings;
  // Each number from 1 to 2^n - 1 is a bit mask of dimensions; 0, the empty grouping, is left out.
  // For n = 3 there are 7 sets, 4 of them with more than one dimension, so 11 groupings come back.
  for (int set = 1; set < (1 << n); set++) {
    std::vector<int32_t> dimensions;
    for (int d = 0; d < n; d++)
      if (set & (1 << d)) dimensions.push_back(d);
    groupings.push_back(dimensions);
    // A single dimension reads the same reversed, so it is not added twice.
    if (dimensions.size() > 1) groupings.emplace_back(dimensions.rbegin(), dimensions.rend());
  }
  return groupings;
}

// The whole cube, and boxes that cut chunks on both sides in every dimension
// (or a single coordinate), reaching the edge chunks too.
std::vector<Box> boxesOf(const ModelCube& model, std::mt19937& rng) {
  Box whole, inner, thin;
  for (int d = 0; d < model.numDimensions(); d++) {
    const int32_t size = model.dimensionSizes[d];
    whole.low.push_back(0);
    whole.high.push_back(size - 1);
    // Leaves out the first and last coordinate where the size allows: 5 gives 1 to 3. The min and
    // max keep small sizes valid: 2 gives 1 to 1, and 1 gives 0 to 0, never a low above its high.
    inner.low.push_back(std::min(1, size - 1));
    inner.high.push_back(std::max(size - 2, std::min(1, size - 1)));
    const int32_t at = std::uniform_int_distribution<int32_t>(0, size - 1)(rng);
    // The first dimension is pinned to one coordinate. The others start at or below the drawn one
    // and run to the last: size 11 with 6 drawn starts somewhere in 0 to 6 and ends at 10.
    thin.low.push_back(d == 0 ? at : std::uniform_int_distribution<int32_t>(0, at)(rng));
    thin.high.push_back(d == 0 ? at : size - 1);
  }
  return {whole, inner, thin};
}

// Both vectors need one entry per dimension, in the same order. A chunk size of 1 makes the chunks
// flat along that dimension.
struct Shape {
  const char* name;
  std::vector<int32_t> sizes, chunks;
};

TEST(HolapGroupByTest, EveryGroupingOfEveryChunkShapeAndEncodingGivesTheCellsFigures) {
  holap::CellsPerThreadForTesting threaded(1);
  testing_support::TempDir dir;
  // Sizes are mostly no multiple of the chunk size, so edge chunks are partly filled: 13 in chunks
  // of 4 leaves a last chunk one coordinate wide.
  const Shape shapes[] = {
      {"rows along the last dimension", {13, 11, 19}, {4, 3, 8}},
      {"flat along the last dimension", {21, 9, 5}, {8, 4, 1}},
      {"flat along the middle dimension", {10, 7, 18}, {3, 1, 8}},
      {"one row per chunk", {33, 6}, {16, 1}},
      {"flat along the first dimension", {5, 20, 9}, {1, 8, 4}},
      {"four dimensions", {5, 6, 4, 7}, {2, 3, 1, 4}},
      {"chunks across pages", {70, 40, 9}, {32, 16, 4}},
  };
  const Layout layouts[] = {Layout::kDense, Layout::kSparse, Layout::kMixed, Layout::kRandom};
  uint32_t seed = 0;
  for (const Shape& shape : shapes) {
    for (Layout layout : layouts) {
      seed++;
      // Cycles with the seed through 2, 3, 4 and 1 bytes. As there are four layouts per shape,
      // each layout meets the same cell size in every shape; adding or removing a layout shifts
      // that pairing.
      const int32_t cellSize = 1 + static_cast<int32_t>(seed % 4);
      SCOPED_TRACE(std::string(shape.name) + ", layout " + std::to_string(static_cast<int>(layout)) + ", cells of " +
                   std::to_string(cellSize) + " bytes");
      std::mt19937 rng(seed + 24000);
      ModelCube model;
      model.dimensionSizes = shape.sizes;
      model.chunkSizes = shape.chunks;
      model.cellSize = cellSize;
      // Odd seeds pass 0.7 and even ones 0.15, so the fill alternates from layout to layout.
      fast_read_cubes::fillRandom(model, rng, seed % 2 ? 0.7 : 0.15);
      CubeFileBuilder builder;
      fast_read_cubes::layOut(model, builder, rng, layout);
      const std::string path = dir.file("grouped" + std::to_string(seed) + ".holap");
      builder.writeTo(path);
      HolapCube* cube = nullptr;
      ASSERT_EQ(holapCubeOpen(path.c_str(), &cube), STATUS_OK);
      for (const Box& box : boxesOf(model, rng)) {
        SCOPED_TRACE("box " + ::testing::PrintToString(box.low) + " to " + ::testing::PrintToString(box.high));
        for (const std::vector<int32_t>& dimensions : everyGrouping(model.numDimensions())) {
          SCOPED_TRACE("grouped by " + ::testing::PrintToString(dimensions));
          // Counted once per grouping, outside the thread loop, because the thread count must not
          // change the figures.
          const std::vector<HolapBoxAggregate> expected = bruteForce(model, box, dimensions);
          for (int threads : {1, 2, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // One element more than the query is told of, all set to -7. No count can be -7, so a
            // group the query leaves unwritten fails the comparison even where zeros are expected,
            // and the extra last element shows a write past the end.
            std::vector<HolapBoxAggregate> groups(expected.size() + 1, HolapBoxAggregate{-7, -7, -7, -7});
            ASSERT_EQ(holapBoxGroupBy(cube, box.low.data(), box.high.data(), static_cast<int>(dimensions.size()),
                                      dimensions.data(), threads, static_cast<int64_t>(expected.size()), groups.data()),
                      STATUS_OK);
            for (size_t g = 0; g < expected.size(); g++) {
              const HolapBoxAggregate& a = groups[g];
              const HolapBoxAggregate& e = expected[g];
              // Stops the test at the first wrong group; the traces above name the cube, box,
              // grouping and thread count it belongs to.
              ASSERT_TRUE(a.count == e.count && a.sum == e.sum && a.minimum == e.minimum && a.maximum == e.maximum)
                  << "group " << g << ": count " << a.count << " sum " << a.sum << " min " << a.minimum << " max "
                  << a.maximum << ", where the cells give count " << e.count << " sum " << e.sum << " min " << e.minimum
                  << " max " << e.maximum;
            }
            EXPECT_EQ(groups.back().count, -7);  // nothing past the groups is written
          }
        }
      }
      holapCubeClose(cube);
    }
  }
}

// Mixed chunks whose core holds every value, most, or few (rows of the core
// with absent values between its present ones), with entries hidden under
// the core that no group may take: the core's rows and the entries beside it
// give the cells' figures, for every cell size, box and grouping.
TEST(HolapGroupByTest, MixedChunksGiveTheFiguresOfTheirCoreAndEntries) {
  holap::CellsPerThreadForTesting threaded(1);
  testing_support::TempDir dir;
  const Shape shapes[] = {
      {"rows along the last dimension", {13, 11, 19}, {4, 3, 8}},
      {"flat along the last dimension", {21, 9, 5}, {8, 4, 1}},
      {"one row per chunk", {33, 6}, {16, 1}},
      {"long rows", {9, 70}, {3, 32}},
      {"chunks across pages", {70, 40, 9}, {32, 16, 4}},
  };
  uint32_t seed = 0;
  for (const Shape& shape : shapes) {
    for (double presentShare : {1.0, 0.6, 0.25}) {
      for (int32_t cellSize : {1, 2, 3, 4, 8}) {
        // Counts on across all three loops, giving each combination its own random data and file
        // name.
        seed++;
        SCOPED_TRACE(std::string(shape.name) + ", values present " + std::to_string(presentShare) + ", cells of " +
                     std::to_string(cellSize) + " bytes");
        std::mt19937 rng(seed + 2400);
        ModelCube model;
        model.dimensionSizes = shape.sizes;
        model.chunkSizes = shape.chunks;
        model.cellSize = cellSize;
        fast_read_cubes::fillRandom(model, rng, 0.3);
        CubeFileBuilder builder;
        builder.setHeader(model.dimensionSizes, model.chunkSizes, model.cellSize);
        // Chunks are appended one by one instead of through layOut, so that every chunk of the
        // cube is mixed and uses the chosen share of present values.
        for (int64_t chunk = 0; chunk < model.chunkCount(); chunk++) {
          const uint32_t number = static_cast<uint32_t>(chunk);
          builder.appendEntry(number, CHUNK_MIXED,
                              fast_read_cubes::mixedPayload(model, number, rng, presentShare, true));
        }
        const std::string path = dir.file("mixed" + std::to_string(seed) + ".holap");
        builder.writeTo(path);
        HolapCube* cube = nullptr;
        ASSERT_EQ(holapCubeOpen(path.c_str(), &cube), STATUS_OK);
        for (const Box& box : boxesOf(model, rng)) {
          SCOPED_TRACE("box " + ::testing::PrintToString(box.low) + " to " + ::testing::PrintToString(box.high));
          for (const std::vector<int32_t>& dimensions : everyGrouping(model.numDimensions())) {
            SCOPED_TRACE("grouped by " + ::testing::PrintToString(dimensions));
            const std::vector<HolapBoxAggregate> expected = bruteForce(model, box, dimensions);
            for (int threads : {1, 2, 8}) {
              SCOPED_TRACE("threads " + std::to_string(threads));
              std::vector<HolapBoxAggregate> groups(expected.size());
              ASSERT_EQ(
                  holapBoxGroupBy(cube, box.low.data(), box.high.data(), static_cast<int>(dimensions.size()),
                                  dimensions.data(), threads, static_cast<int64_t>(expected.size()), groups.data()),
                  STATUS_OK);
              for (size_t g = 0; g < expected.size(); g++) {
                const HolapBoxAggregate& a = groups[g];
                const HolapBoxAggregate& e = expected[g];
                ASSERT_TRUE(a.count == e.count && a.sum == e.sum && a.minimum == e.minimum && a.maximum == e.maximum)
                    << "group " << g << ": count " << a.count << " sum " << a.sum << " min " << a.minimum << " max "
                    << a.maximum << ", where the cells give count " << e.count << " sum " << e.sum << " min "
                    << e.minimum << " max " << e.maximum;
              }
            }
          }
        }
        holapCubeClose(cube);
      }
    }
  }
}

// The extremes of each cell size land in the least and greatest of their
// groups, and a group that sums past 32 bits keeps every bit.
TEST(HolapGroupByTest, ExtremeCellsKeepTheirFigures) {
  testing_support::TempDir dir;
  for (int32_t cellSize = 1; cellSize <= 4; cellSize++) {
    SCOPED_TRACE("cells of " + std::to_string(cellSize) + " bytes");
    std::mt19937 rng(static_cast<uint32_t>(cellSize));
    ModelCube model;
    model.dimensionSizes = {6, 40};
    model.chunkSizes = {2, 16};
    model.cellSize = cellSize;
    // Below 4 bytes the highest value is the unsigned one: 255, 65535 and 16777215 for 1, 2 and 3
    // bytes. Cells of 4 bytes are signed, which is why only they get a negative lowest value.
    const int64_t highest = cellSize == 4 ? INT32_MAX : (int64_t{1} << (8 * cellSize)) - 1;
    // The narrower cells take 1 and not 0, since a zero cell counts as empty and would not enter
    // the minimum.
    const int64_t lowest = cellSize == 4 ? INT32_MIN : 1;
    model.values.assign(static_cast<size_t>(model.cellCount()), 0);
    // Repeats lowest, highest, empty. The first 40 cells hold 14 lowest and 13 highest, which at 4
    // bytes sum to -2147483661, just below what 32 bits can hold.
    for (int64_t i = 0; i < model.cellCount(); i++) model.values[i] = i % 3 == 0 ? lowest : i % 3 == 1 ? highest : 0;
    for (Layout layout : {Layout::kDense, Layout::kSparse, Layout::kMixed}) {
      CubeFileBuilder builder;
      fast_read_cubes::layOut(model, builder, rng, layout);
      // The name carries only the cell size, so the three layouts write the same path in turn; the
      // cube is closed at the end of each round before the next one writes it.
      const std::string path = dir.file("extremes" + std::to_string(cellSize) + ".holap");
      builder.writeTo(path);
      HolapCube* cube = nullptr;
      ASSERT_EQ(holapCubeOpen(path.c_str(), &cube), STATUS_OK);
      const Box whole{{0, 0}, {5, 39}};
      for (const std::vector<int32_t>& dimensions : everyGrouping(2)) {
        const std::vector<HolapBoxAggregate> expected = bruteForce(model, whole, dimensions);
        std::vector<HolapBoxAggregate> groups(expected.size());
        ASSERT_EQ(holapBoxGroupBy(cube, whole.low.data(), whole.high.data(), static_cast<int>(dimensions.size()),
                                  dimensions.data(), 1, static_cast<int64_t>(groups.size()), groups.data()),
                  STATUS_OK);
        for (size_t g = 0; g < expected.size(); g++) {
          // These checks do not stop the test, so one run lists every group that differs.
          EXPECT_EQ(groups[g].sum, expected[g].sum) << "group " << g;
          EXPECT_EQ(groups[g].minimum, expected[g].minimum) << "group " << g;
          EXPECT_EQ(groups[g].maximum, expected[g].maximum) << "group " << g;
        }
      }
      holapCubeClose(cube);
    }
  }
}

}  // namespace
