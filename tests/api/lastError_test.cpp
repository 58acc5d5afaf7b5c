// holapLastError: every exported function that fails makes one report and
// leaves its text, as a person reads it, as the thread's last error; a
// success leaves it alone, and threads never see each other's.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/smallCubeTest.h"
#include "holap/holap.h"
#include "support/testSupport.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

using api_testing::Report;

// The small cube, with the reports collected.
class LastErrorTest : public api_testing::SmallCubeTest {};

// The slice given this callback is expected to be refused because of its box, so the callback only
// fills the argument.
int stopAtOnce(void*, const int32_t*, int64_t) { return 1; }

// Runs a table of failing calls through one set of checks: the status, exactly one report, its
// kind and function name, and then holapLastError rebuilt from that same report.
TEST_F(LastErrorTest, EachEntryPointsFailureIsOneReportAndTheLastError) {
  const std::string missing = dir.file("missing.holap");
  const std::string notACube = dir.file("rows.csv");
  // The file exists and isn't empty, so the open has to fail on the content; that makes it a user
  // error, where the missing file gives a system error.
  writeFile(notACube, std::string(5000, 'x'));
  // twoQueries holds two coordinate pairs, (0, 0) and (0, 9). The first is good, so the batch
  // report must name query 1 and count one out of range.
  const int32_t inside[] = {1, 1}, outside[] = {6, 0}, high[] = {5, 4}, twoQueries[] = {0, 0, 0, 9};
  const int32_t sameDimensionTwice[] = {0, 0};
  const int32_t value = 1;
  int32_t cell = 0;
  int32_t cells[2] = {};
  int statuses[2] = {};
  int32_t coordinatesOut[2] = {};
  int64_t valuesOut[1] = {};
  int64_t found = 0;
  HolapBoxAggregate figures{};
  HolapBoxAggregate groups[6] = {};
  HolapCheckVerdict verdict{};
  int32_t chunksOut[1] = {};
  HolapCube* opened = nullptr;

  // The calls are lambdas so that they run inside the loop, after reports is cleared, and not
  // while the table is built. They capture the locals by reference, which outlive the table's use.
  struct Case {
    const char* name;
    std::function<int()> call;
    int status;
    int kind;              // of the one report
    std::string function;  // the library function named in the report
    std::string text;      // what holapLastError gives
  } cases[] = {
      {"open a missing file", [&] { return holapCubeOpen(missing.c_str(), &opened); }, HOLAP_ERR_FAIL,
       HOLAP_REPORT_SYSTEM_ERROR, "holapFileOpenReadOnly", missing + ": cannot open: " + strerror(ENOENT)},
      {"open what is not a cube", [&] { return holapCubeOpen(notACube.c_str(), &opened); }, HOLAP_ERR_FAIL,
       HOLAP_REPORT_USER_ERROR, "holapFileOpenReadOnly", notACube + " is not a holap cube file"},
      {"a cell outside", [&] { return holapCubeGetCell(cube, outside, &cell); }, HOLAP_ERR_DIM_RANGE,
       HOLAP_REPORT_USER_ERROR, "holapCubeGetCell", "coordinate"},
      {"a batch with a query outside", [&] { return holapCubeGetCells(cube, 2, twoQueries, cells, statuses); },
       HOLAP_ERR_DIM_RANGE, HOLAP_REPORT_USER_ERROR, "holapCubeGetCells", "query 1 (one of 1 out of range)"},
      {"a box outside", [&] { return holapBoxAggregate(cube, inside, outside, &figures); }, HOLAP_ERR_DIM_RANGE,
       HOLAP_REPORT_USER_ERROR, "holapBoxAggregate", ""},
      {"a negative thread count", [&] { return holapBoxAggregateThreaded(cube, inside, high, -1, &figures); },
       HOLAP_ERR_FAIL, HOLAP_REPORT_USER_ERROR, "holapBoxAggregateThreaded", "-1"},
      {"a group dimension twice",
       [&] { return holapBoxGroupBy(cube, inside, high, 2, sameDimensionTwice, 1, 6, groups); }, HOLAP_ERR_FAIL,
       HOLAP_REPORT_USER_ERROR, "holapBoxGroupBy", "group dimension 0 is given twice"},
      {"a slice outside", [&] { return holapBoxSlice(cube, inside, outside, stopAtOnce, nullptr); },
       HOLAP_ERR_DIM_RANGE, HOLAP_REPORT_USER_ERROR, "holapBoxSlice", ""},
      {"a slice to arrays outside",
       [&] { return holapBoxSliceToArray(cube, outside, high, 1, coordinatesOut, valuesOut, &found); },
       HOLAP_ERR_DIM_RANGE, HOLAP_REPORT_USER_ERROR, "holapBoxSliceToArray", ""},
      {"a cube of no dimensions",
       [&] { return holapWriteCube(dir.file("w.holap").c_str(), 0, sizes, chunks, 4, inside, &value, 1); },
       HOLAP_ERR_FAIL, HOLAP_REPORT_USER_ERROR, "holapWriteCube", "0 dimensions given; a cube has 1 to 128"},
      {"default chunks of no cell size", [&] { return holapDefaultChunks(1, sizes, 0, chunksOut); }, HOLAP_ERR_FAIL,
       HOLAP_REPORT_USER_ERROR, "holapDefaultChunks", "cellSize is 0; it must be 1 to 67108864"},
      {"check without a path", [&] { return holapCheckFile(nullptr, nullptr, nullptr, &verdict); }, HOLAP_ERR_FAIL,
       HOLAP_REPORT_USER_ERROR, "holapCheckFile", "path is null"},
      {"check a missing file", [&] { return holapCheckFile(missing.c_str(), nullptr, nullptr, &verdict); },
       HOLAP_ERR_OPEN, HOLAP_REPORT_SYSTEM_ERROR, "holapFileOpenReadOnly",
       missing + ": cannot open: " + strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the reports of earlier cases would count towards this one.
    reports.clear();
    EXPECT_EQ(c.call(), c.status);
    std::string all;
    for (const Report& report : reports) all += report.message + "\n";
    // An ASSERT, since reports[0] is read next; the joined messages show what came instead of the
    // one report.
    ASSERT_EQ(reports.size(), 1u) << all;
    const Report& report = reports[0];
    EXPECT_EQ(report.kind, c.kind);
    const std::string prefix = c.function + ": ";
    // rfind from position 0 can match only at the start, so this tests for a prefix. It must hold
    // before substr cuts that many characters off.
    ASSERT_EQ(report.message.rfind(prefix, 0), 0u) << report.message;
    // The report as a person reads it, a system error's with its errno's words.
    std::string readable = report.message.substr(prefix.size());
    // The report carries the errno apart from its message, while the last error has both in one
    // text: "<path>: cannot open" with ENOENT becomes "<path>: cannot open: " and the words of
    // strerror(ENOENT). The number comes from the report because errno itself may have changed
    // since.
    if (report.kind == HOLAP_REPORT_SYSTEM_ERROR) readable += std::string(": ") + strerror(report.errorNumber);
    EXPECT_STREQ(holapLastError(), readable.c_str());
    // An empty text is found in any string, so for those cases the exact comparison above is the
    // real check.
    EXPECT_NE(readable.find(c.text), std::string::npos) << readable;
  }
  // Neither failed open may have stored a handle.
  EXPECT_EQ(opened, nullptr);
}

TEST_F(LastErrorTest, ASuccessLeavesTheLastErrorAsItWas) {
  const int32_t outside[] = {0, 5}, at[] = {3, 1};
  int32_t cell = 0;
  ASSERT_EQ(holapCubeGetCell(cube, outside, &cell), HOLAP_ERR_DIM_RANGE);
  // Copied into a string, so the later comparison doesn't depend on what the library's pointer
  // shows by then.
  const std::string failure = holapLastError();
  // If the text were empty here, the comparison at the end would prove nothing.
  ASSERT_FALSE(failure.empty());
  EXPECT_EQ(holapCubeGetCell(cube, at, &cell), HOLAP_STATUS_OK);
  EXPECT_EQ(cell, 11);
  HolapCube* other = nullptr;
  ASSERT_EQ(holapCubeOpen(path.c_str(), &other), HOLAP_STATUS_OK);
  EXPECT_EQ(holapCubeClose(other), HOLAP_STATUS_OK);
  EXPECT_EQ(holapLastError(), failure);
  // The failed read made the one report; the read, open and close that succeeded added none.
  EXPECT_TRUE(reports.size() == 1u);
}

// Two threads fail at once, over and over, each its own way: each reads its
// own message, never the other's; a thread that never failed reads "".
TEST_F(LastErrorTest, EachThreadHasItsOwnLastError) {
  // A starting value other than "" shows that the thread really stored what it read.
  std::string fresh = "not read";
  std::thread([&] { fresh = holapLastError(); }).join();
  EXPECT_EQ(fresh, "");

  // One pair is out of range in the first dimension, the other in the second, so that the two
  // messages differ.
  const int32_t outsideX[] = {6, 0}, outsideY[] = {0, 5};
  // Each thread writes only its own element, and the test reads them after the joins, so they need
  // no lock.
  std::string first[2], mixed[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++)
    threads.emplace_back([&, t] {
      const int32_t* outside = t == 0 ? outsideX : outsideY;
      int32_t cell = 0;
      for (int round = 0; round < 2000; round++) {
        if (holapCubeGetCell(cube, outside, &cell) != HOLAP_ERR_DIM_RANGE) return;
        std::string seen = holapLastError();
        // Round 0 sets the text that every later round must repeat; mixed[t] stays empty unless
        // one differs.
        if (round == 0) first[t] = seen;
        if (seen != first[t]) mixed[t] = seen;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(first[0].empty());
  EXPECT_FALSE(first[1].empty());
  // With equal messages, a mix-up between the threads couldn't be seen.
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(mixed[0], "");
  EXPECT_EQ(mixed[1], "");
}

// A slice's callback that calls the library: the inner call's failure is
// the thread's last error, and the slice, which succeeds, passes its one
// report on unchanged.
TEST_F(LastErrorTest, ACallInsideASliceCallbackKeepsItsOwnReport) {
  const int32_t low[] = {0, 0}, high[] = {5, 4};
  // Carries the cube into the callback and the inner call's status back out through userData.
  struct Inner {
    const HolapCube* cube;
    int status = 0;
  } inner{cube};
  // Captures nothing, so it converts to the plain function pointer that the slice takes.
  auto readOutside = [](void* userData, const int32_t*, int64_t) {
    Inner* in = static_cast<Inner*>(userData);
    const int32_t outside[] = {9, 9};
    int32_t cell = 0;
    in->status = holapCubeGetCell(in->cube, outside, &cell);
    // Stops the slice at its first cell, so the inner call fails once and leaves one report.
    return 1;
  };
  EXPECT_EQ(holapBoxSlice(cube, low, high, readOutside, &inner), HOLAP_STATUS_OK);
  EXPECT_EQ(inner.status, HOLAP_ERR_DIM_RANGE);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message.rfind("holapCubeGetCell: ", 0), 0u) << reports[0].message;
  // A user error has no errno words to add, so the report is just the function name followed by
  // the last error.
  EXPECT_EQ("holapCubeGetCell: " + std::string(holapLastError()), reports[0].message);
}

}  // namespace
