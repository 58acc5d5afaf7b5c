// Inputs that the fuzz targets found faults with, kept as tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/holapCatalog.h"
#include "console/holapDataAccess.h"
#include "scan/holapScan.h"
#include "support/testSupport.h"
#include "write/holapWriter.h"

namespace {

// fuzz_writer_roundtrip: the writer stops the dense payload of an edge chunk
// at the chunk's last cell inside the cube; the scan took that for a payload
// too short for a full chunk and called the file broken.
TEST(FuzzRegressionTest, WrittenEdgeChunksWithShortDensePayloadsAreSound) {
  testing_support::TempDir dir;
  const std::string path = dir.file("edge.holap");
  // Along the first dimension 11 = 5 + 5 + 1: the last chunk reaches only
  // x = 10, offsets 0 to 3 of its 20.
  holap::CubeWriter writer(holap::CubeShape{{11, 8, 5}, {5, 4, 1}, 1});
  auto valueAt = [](int32_t x, int32_t y, int32_t z) { return static_cast<uint32_t>(1 + (x * 40 + y * 5 + z) % 250); };
  for (int32_t x = 0; x < 11; x++)
    for (int32_t y = 0; y < 8; y++)
      for (int32_t z = 0; z < 5; z++) ASSERT_TRUE(writer.addCell({x, y, z}, valueAt(x, y, z)).ok());
  ASSERT_TRUE(writer.write(path).ok());

  HolapFileHeader* header = nullptr;
  ASSERT_EQ(holapFileOpenReadOnly(path.c_str(), &header), STATUS_OK);
  holap::FilePageSource pages(header->fd);
  std::vector<std::string> violations;
  HolapScanSummary summary{};
  ASSERT_EQ(holap::scanCube(
                *header, pages,
                [&](const holap::ScanViolation& v) { violations.push_back(holap::formatViolation(path, v)); }, &summary)
                .code,
            STATUS_OK);
  EXPECT_EQ(violations, std::vector<std::string>{});
  EXPECT_EQ(summary.storedCells, 11u * 8 * 5);
  for (int32_t x = 0; x < 11; x++)
    for (int32_t y = 0; y < 8; y++)
      for (int32_t z = 0; z < 5; z++) {
        int32_t coordinates[] = {x, y, z};
        unsigned char cell = 0;
        ASSERT_EQ(getHOLAPValue(header, coordinates, &cell), STATUS_OK);
        ASSERT_EQ(cell, valueAt(x, y, z)) << x << " " << y << " " << z;
      }
  holapFileClose(header);
}

}  // namespace
