// Cubes written by the cube writer and read back through the value query,
// every cell of every cube.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "console/holapCatalog.h"
#include "console/holapDataAccess.h"
#include "support/cubeFileCheck.h"
#include "support/testSupport.h"
#include "write/holapWriter.h"

namespace {

using holap::CubeShape;
using holap::CubeWriter;
using holap::Status;
using testing_support::TempDir;

using Cells = std::map<std::vector<int32_t>, std::string>;

struct RandomCube {
  CubeShape shape;
  Cells cells;                         // the non-zero cells, as given to the writer
  std::unique_ptr<CubeWriter> writer;  // holding every cell given
};

// A cube of 1 to 6 dimensions with at most `maxCells` cells, chunk extents
// that often leave edge chunks (and are sometimes wider than the cube), and
// the given density of non-zero cells. Some cells are given twice, or given
// as zeros, to exercise what the writer leaves out.
RandomCube randomCube(std::mt19937& random, double density, int64_t maxCells) {
  RandomCube cube;
  int dimensions = 1 + static_cast<int>(random() % 6);
  int64_t cells = 1;
  for (int d = 0; d < dimensions; d++) {
    int32_t size = 1 + static_cast<int32_t>(random() % (d == 0 ? 300 : 10));
    while (size > 1 && cells * size > maxCells) size /= 2;
    cells *= size;
    cube.shape.dimensionSizes.push_back(size);
    cube.shape.chunkSizes.push_back(1 + static_cast<int32_t>(random() % (size + 3)));
  }
  cube.shape.cellSize = 1 + static_cast<int32_t>(random() % 4);
  cube.writer = std::make_unique<CubeWriter>(cube.shape);
  CubeWriter& writer = *cube.writer;
  std::uniform_real_distribution<double> uniform(0, 1);
  cube_check::forEachCell(cube.shape.dimensionSizes, [&](const std::vector<int32_t>& c) {
    double draw = uniform(random);
    if (draw >= density) {
      if (draw > 0.98) {
        EXPECT_TRUE(writer.addCell(c, uint32_t{0}).ok());  // a zero cell is not stored
      }
      return;
    }
    std::string value(static_cast<size_t>(cube.shape.cellSize), '\0');
    for (char& byte : value) byte = static_cast<char>(random());
    if (random() % 8 == 0) {
      std::string earlier(value.size(), '\x5A');
      EXPECT_TRUE(writer.addCell(c.data(), earlier.data()).ok());  // replaced below
    }
    EXPECT_TRUE(writer.addCell(c.data(), value.data()).ok());
    if (value != std::string(value.size(), '\0')) cube.cells[c] = value;
  });
  return cube;
}

// Reads every cell of the cube at `path` with getHOLAPValue and compares it
// with `cells`; returns the number of wrong cells.
int readBackEveryCell(const std::string& path, const CubeShape& shape, const Cells& cells) {
  HolapFileHeader* header = nullptr;
  EXPECT_EQ(holapFileOpenReadOnly(path.c_str(), &header), STATUS_OK);
  if (!header) return -1;
  int wrong = 0;
  std::vector<unsigned char> cell(static_cast<size_t>(shape.cellSize));
  cube_check::forEachCell(shape.dimensionSizes, [&](const std::vector<int32_t>& c) {
    std::fill(cell.begin(), cell.end(), 0xEE);
    int status = getHOLAPValue(header, c.data(), cell.data());
    auto found = cells.find(c);
    std::string expected = found == cells.end() ? std::string(cell.size(), '\0') : found->second;
    std::string got(cell.begin(), cell.end());
    if ((status != STATUS_OK || got != expected) && wrong++ < 5)
      ADD_FAILURE() << "cell " << testing::PrintToString(c) << ": status " << status;
  });
  holapFileClose(header);
  return wrong;
}

TEST(RoundTripTest, RandomCubesReadBackCellByCell) {
  TempDir dir;
  std::mt19937 random(424242);
  const double densities[] = {0.0, 0.01, 0.1, 0.3, 0.6, 0.9, 1.0};
  for (int round = 0; round < 70; round++) {
    double density = densities[round % 7];
    SCOPED_TRACE("round " + std::to_string(round) + ", density " + std::to_string(density));
    RandomCube cube = randomCube(random, density, 6000);
    std::string path = dir.file("cube" + std::to_string(round) + ".holap");
    Status status = cube.writer->write(path);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(readBackEveryCell(path, cube.shape, cube.cells), 0);
  }
}

// Cubes whose entries fill many data pages, so that the search starts on
// pages other than 0 and payloads cross page ends.
TEST(RoundTripTest, CubesOverManyPages) {
  TempDir dir;
  std::mt19937 random(99);
  struct Case {
    CubeShape shape;
    double density;
  };
  const std::vector<Case> cases = {
      {{{40000}, {37}, 4}, 0.5},          // small chunks, several on a page
      {{{300, 200}, {128, 64}, 3}, 0.7},  // large chunks spanning pages, edge chunks
      {{{60, 50, 40}, {7, 9, 11}, 2}, 0.15},
      {{{300, 1000}, {30, 1000}, 1}, 0.02},  // sparse chunks on wide rows
  };
  for (size_t n = 0; n < cases.size(); n++) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    CubeWriter writer(c.shape);
    Cells cells;
    std::uniform_real_distribution<double> uniform(0, 1);
    cube_check::forEachCell(c.shape.dimensionSizes, [&](const std::vector<int32_t>& coordinates) {
      if (uniform(random) >= c.density) return;
      std::string value(static_cast<size_t>(c.shape.cellSize), '\0');
      for (char& byte : value) byte = static_cast<char>(1 + random() % 255);
      ASSERT_TRUE(writer.addCell(coordinates.data(), value.data()).ok());
      cells[coordinates] = value;
    });
    std::string path = dir.file("big" + std::to_string(n) + ".holap");
    Status status = writer.write(path);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_GT(testing_support::readFile(path).size(), 5u * HOLAP_PAGE_SIZE);
    EXPECT_EQ(readBackEveryCell(path, c.shape, cells), 0);
  }
}

// A written cube is catalogued from its folder like any cube file.
TEST(RoundTripTest, CatalogueListsAWrittenCube) {
  TempDir dir;
  CubeShape shape{{10, 20}, {5, 5}, 4};
  CubeWriter writer(shape);
  ASSERT_TRUE(writer.addCell({3, 4}, int32_t{17}).ok());
  ASSERT_TRUE(writer.addCell({9, 19}, int32_t{-5}).ok());
  ASSERT_TRUE(writer.write(dir.file("experiment.holap")).ok());

  testing::internal::CaptureStdout();
  ASSERT_EQ(holapCatalogModuleInitDir(dir.path().c_str()), STATUS_OK);
  HolapFileHeader* header = getHolapFileHeader("experiment.holap");
  ASSERT_NE(header, nullptr);
  int32_t value = 0;
  std::vector<int32_t> at{3, 4};
  EXPECT_EQ(getHOLAPValue(header, at.data(), &value), STATUS_OK);
  EXPECT_EQ(value, 17);
  at = {9, 19};
  EXPECT_EQ(getHOLAPValue(header, at.data(), &value), STATUS_OK);
  EXPECT_EQ(value, -5);
  at = {0, 0};
  EXPECT_EQ(getHOLAPValue(header, at.data(), &value), STATUS_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(holapCatalogModuleExit(), STATUS_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
