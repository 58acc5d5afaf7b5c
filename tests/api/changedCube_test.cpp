// A cube whose file is cut short while it is open, as a program on the C
// library meets it: its own queries fail with HOLAP_ERR_READ, never a
// signal, and the queries of another cube read at the same moment, by other
// threads, keep giving their right answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "holap/holap.h"
#include "support/testSupport.h"

namespace {

using testing_support::TempDir;

constexpr int32_t kCells = 1 << 16;  // dense, in 64 chunks: 64 data pages and more

// Writes a one-dimensional cube whose cell i holds i + 1 + offset; the sum of its cells.
int64_t writeRamp(const std::string& path, int32_t offset) {
  std::vector<int32_t> coordinates(kCells), values(kCells);
  int64_t sum = 0;
  for (int32_t i = 0; i < kCells; i++) {
    coordinates[i] = i;
    values[i] = i + 1 + offset;
    sum += values[i];
  }
  const int32_t size = kCells, chunk = 1024;
  EXPECT_EQ(holapWriteCube(path.c_str(), 1, &size, &chunk, 4, coordinates.data(), values.data(), kCells),
            HOLAP_STATUS_OK);
  return sum;
}

void ignoreReport(void*, int, int, const char*) {}

struct HeldSlice {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  int64_t sum = 0;
};

// Sums the slice, holding its first cell until told to go on.
int holdThenSum(void* userData, const int32_t*, int64_t value) {
  auto* held = static_cast<HeldSlice*>(userData);
  if (!held->started.exchange(true))
    while (!held->release) std::this_thread::yield();
  held->sum += value;
  return 0;
}

TEST(ChangedCubeTest, ACubeCutShortFailsItsOwnQueriesAndNoOtherCubes) {
  holapSetReportHandler(ignoreReport, nullptr);
  TempDir dir;
  const std::string cutPath = dir.file("cut.holap"), keptPath = dir.file("kept.holap");
  writeRamp(cutPath, 0);
  const int64_t keptSum = writeRamp(keptPath, 5);
  HolapCube* cut = nullptr;
  HolapCube* kept = nullptr;
  ASSERT_EQ(holapCubeOpen(cutPath.c_str(), &cut), HOLAP_STATUS_OK);
  ASSERT_EQ(holapCubeOpen(keptPath.c_str(), &kept), HOLAP_STATUS_OK);
  const int32_t low = 0, high = kCells - 1;

  // Readers of the kept cube, one of them in the middle of a slice for the
  // whole time that the other cube's pages are lost.
  HeldSlice held;
  int heldStatus = -1;
  std::thread slicer([&] { heldStatus = holapBoxSlice(kept, &low, &high, holdThenSum, &held); });
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++)
    readers.emplace_back([&, r] {
      while (!stop) {
        HolapBoxAggregate total{};
        int32_t at = (r * 9973) % kCells, cell = -1;
        if (holapBoxAggregate(kept, &low, &high, &total) != HOLAP_STATUS_OK || total.sum != keptSum ||
            holapCubeGetCell(kept, &at, &cell) != HOLAP_STATUS_OK || cell != at + 6)
          wrong++;
        answered++;
      }
    });
  while (!held.started || answered < 8) std::this_thread::yield();

  ASSERT_EQ(truncate(cutPath.c_str(), 4096), 0);  // the header page alone is left
  HolapBoxAggregate total{};
  EXPECT_EQ(holapBoxAggregate(cut, &low, &high, &total), HOLAP_ERR_READ);
  EXPECT_EQ(std::string(holapLastError()), cutPath + " changed while it was being read");
  // Every later query of the cut cube says so too, one of a page never read included.
  int32_t at = 3, cell = -1;
  EXPECT_EQ(holapCubeGetCell(cut, &at, &cell), HOLAP_ERR_READ);
  EXPECT_EQ(cell, -1);
  int statuses[1];
  EXPECT_EQ(holapCubeGetCells(cut, 1, &at, &cell, statuses), HOLAP_ERR_READ);

  held.release = true;
  slicer.join();
  int settled = answered;
  while (answered < settled + 8) std::this_thread::yield();
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(heldStatus, HOLAP_STATUS_OK);
  EXPECT_EQ(held.sum, keptSum);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(holapBoxAggregate(kept, &low, &high, &total), HOLAP_STATUS_OK);
  EXPECT_EQ(total.sum, keptSum);

  EXPECT_EQ(holapCubeClose(cut), HOLAP_STATUS_OK);
  EXPECT_EQ(holapCubeClose(kept), HOLAP_STATUS_OK);
  holapSetReportHandler(nullptr, nullptr);
}

// A threaded batch meets the lost pages on its worker threads: the batch,
// and every query of it, fails with HOLAP_ERR_READ, and no signal ends the
// process.
TEST(ChangedCubeTest, AThreadedBatchOverACutCubeFailsEveryQuery) {
  holapSetReportHandler(ignoreReport, nullptr);
  TempDir dir;
  const std::string path = dir.file("cut.holap");
  writeRamp(path, 0);
  HolapCube* cube = nullptr;
  ASSERT_EQ(holapCubeOpen(path.c_str(), &cube), HOLAP_STATUS_OK);
  std::vector<int32_t> queries(4 * kCells);
  for (size_t i = 0; i < queries.size(); i++) queries[i] = static_cast<int32_t>(i * 7919 % kCells);
  std::vector<int32_t> cells(queries.size());
  std::vector<int> statuses(queries.size(), -1);
  const int64_t count = static_cast<int64_t>(queries.size());
  ASSERT_EQ(holapCubeGetCellsThreaded(cube, count, queries.data(), cells.data(), statuses.data(), 4), HOLAP_STATUS_OK);
  EXPECT_EQ(cells[1], 7919 + 1);

  ASSERT_EQ(truncate(path.c_str(), 4096), 0);  // the header page alone is left
  EXPECT_EQ(holapCubeGetCellsThreaded(cube, count, queries.data(), cells.data(), statuses.data(), 4), HOLAP_ERR_READ);
  EXPECT_EQ(std::string(holapLastError()), path + " changed while it was being read");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), HOLAP_ERR_READ), count);
  EXPECT_EQ(holapCubeClose(cube), HOLAP_STATUS_OK);
  holapSetReportHandler(nullptr, nullptr);
}

}  // namespace
