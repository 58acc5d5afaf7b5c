// A 6 x 5 cube of 4-byte cells in 4 x 2 chunks with three stored cells,
// opened through the public API, with every report the library makes
// collected (from any thread) for the test to judge.
#ifndef HOLAP_TEST_SMALL_CUBE_TEST_H
#define HOLAP_TEST_SMALL_CUBE_TEST_H

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "holap/holap.h"
#include "support/testSupport.h"

namespace api_testing {

struct Report {
  int kind;
  int errorNumber;
  std::string message;
};

inline std::mutex reportsMutex;

inline void collectReport(void* userData, int kind, int errorNumber, const char* message) {
  std::lock_guard<std::mutex> lock(reportsMutex);
  static_cast<std::vector<Report>*>(userData)->push_back({kind, errorNumber, message});
}

class SmallCubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holapSetReportHandler(collectReport, &reports);
    path = dir.file("small.holap");
    const int32_t coordinates[] = {0, 0, 5, 4, 3, 1};
    const int32_t values[] = {7, -3, 11};
    ASSERT_EQ(holapWriteCube(path.c_str(), 2, sizes, chunks, 4, coordinates, values, 3), HOLAP_STATUS_OK);
    ASSERT_EQ(holapCubeOpen(path.c_str(), &cube), HOLAP_STATUS_OK);
    reports.clear();
  }
  void TearDown() override {
    EXPECT_EQ(holapCubeClose(cube), HOLAP_STATUS_OK);
    holapSetReportHandler(nullptr, nullptr);
  }

  const int32_t sizes[2] = {6, 5};
  const int32_t chunks[2] = {4, 2};
  testing_support::TempDir dir;
  std::string path;
  HolapCube* cube = nullptr;
  std::vector<Report> reports;
};

}  // namespace api_testing

#endif
