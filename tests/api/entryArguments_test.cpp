// Every exported function checks the pointers and counts it is given: a
// null where the header wants an argument, or a count below zero, is
// HOLAP_ERR_FAIL and one report naming the argument, never a crash. Nothing
// the C++ beneath throws crosses the C boundary: it becomes a status.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/smallCubeTest.h"
#include "holap/holap.h"
#include "support/testSupport.h"

using testing_support::TempDir;

namespace {

using api_testing::Report;

// `userData` must point to an int the caller set to zero, because the function adds to it and
// never resets it. The zero it returns lets the slice go on: with three cells in the box, the
// counter ends at 3.
int countCell(void* userData, const int32_t*, int64_t) {
  ++*static_cast<int*>(userData);
  return 0;
}

// Never touches `userData`, so it can be passed with a null one, which `countCell` would
// dereference.
int ignoreCell(void*, const int32_t*, int64_t) { return 0; }

// The small cube, with the reports collected.
class EntryArgumentsTest : public api_testing::SmallCubeTest {
 protected:
  // The call made exactly one report, "FUNCTION: TEXT" of `kind`, and
  // holapLastError gives TEXT (a system error's followed by its errno's words).
  void expectOneReport(const std::string& function, int kind, const std::string& text) {
    // Every message is gathered first, so that a wrong number of reports shows what was reported
    // and not just how many there were.
    std::string all;
    for (const Report& report : reports) all += report.message + "\n";
    // The index 0 used below is valid only once this holds. A fatal failure returns from this
    // helper alone, so the calling test still goes on to its next case.
    ASSERT_EQ(reports.size(), 1u) << all;
    EXPECT_EQ(reports[0].kind, kind);
    EXPECT_EQ(reports[0].message, function + ": " + text);
    // `text` is what follows "FUNCTION: " in the report. The last error leaves that prefix out, so
    // for "holapCubeOpen: path is null" it must read "path is null".
    std::string readable = text;
    // The words come from the number stored in the report, not from the current errno, which later
    // calls may have changed. This also means that a wrong number would pass here, so a test that
    // cares about the number must compare it itself.
    if (kind == HOLAP_REPORT_SYSTEM_ERROR) readable += std::string(": ") + strerror(reports[0].errorNumber);
    EXPECT_EQ(holapLastError(), readable);
  }
};

// Each row of the table spoils one argument and keeps the others usable, so the report can only be
// about that one. A new entry point needs a row for each pointer and count it refuses; the loop
// after the table does the checking.
TEST_F(EntryArgumentsTest, ANullPointerOrANegativeCountIsNamedInOneReport) {
  // The bounds are inclusive and span 6 by 5 positions, enough to take in the three cells of the
  // small cube.
  const int32_t low[] = {0, 0}, high[] = {5, 4}, at[] = {3, 1}, groupDimensions[] = {0};
  const int32_t value = 1;
  // A cell of this cube has two coordinates, so `coordinatesOut` has room for exactly the one cell
  // that the slice rows give as their capacity.
  int32_t cell = 0, cells[1] = {}, coordinatesOut[2] = {}, chunksOut[2] = {};
  int statuses[1] = {};
  int64_t valuesOut[1] = {}, found = 0;
  // Grouping by dimension 0 over positions 0 to 5 gives 5 - 0 + 1 = 6 groups, the group count that
  // the valid rows pass.
  HolapBoxAggregate figures{}, groups[6] = {};
  int64_t counted = 0;
  HolapCheckVerdict verdict{};
  // Starting from a handle that is not null is what gives the null check after the loop its
  // meaning. It is a copy, so clearing it leaves the fixture's `cube` usable for the rows that
  // follow.
  HolapCube* opened = cube;  // the failed open, the first case, sets it to null
  const char* file = path.c_str();
  // A named string, because `out` points into it and is still read when the calls run in the loop.
  const std::string written = dir.file("w.holap");
  const char* out = written.c_str();

  struct Case {
    const char* function;
    // The calls capture the locals above by reference and run only in the loop, after the whole
    // table is built. Those locals must therefore outlive the table, and a row sees what earlier
    // rows did to them.
    std::function<int()> call;
    std::string text;  // what the report says after "FUNCTION: "
  } cases[] = {
      {"holapCubeOpen", [&] { return holapCubeOpen(nullptr, &opened); }, "path is null"},
      {"holapCubeOpen", [&] { return holapCubeOpen(file, nullptr); }, "cube is null"},
      {"holapCubeNumDimensions", [&] { return holapCubeNumDimensions(nullptr); }, "cube is null"},
      {"holapCubeDimensionSize", [&] { return holapCubeDimensionSize(nullptr, 0); }, "cube is null"},
      {"holapCubeChunkSize", [&] { return holapCubeChunkSize(nullptr, 0); }, "cube is null"},
      {"holapCubeCellSize", [&] { return holapCubeCellSize(nullptr); }, "cube is null"},
      {"holapCubeGetCell", [&] { return holapCubeGetCell(nullptr, at, &cell); }, "cube is null"},
      {"holapCubeGetCell", [&] { return holapCubeGetCell(cube, nullptr, &cell); }, "coordinates is null"},
      {"holapCubeGetCell", [&] { return holapCubeGetCell(cube, at, nullptr); }, "cellOut is null"},
      {"holapCubeGetCells", [&] { return holapCubeGetCells(nullptr, 1, at, cells, statuses); }, "cube is null"},
      {"holapCubeGetCells", [&] { return holapCubeGetCells(cube, -1, at, cells, statuses); },
       "count is -1; it must be 0 or more"},
      {"holapCubeGetCells", [&] { return holapCubeGetCells(cube, INT64_MIN, at, cells, statuses); },
       "count is -9223372036854775808; it must be 0 or more"},
      {"holapCubeGetCells", [&] { return holapCubeGetCells(cube, 1, nullptr, cells, statuses); },
       "coordinates is null"},
      {"holapCubeGetCells", [&] { return holapCubeGetCells(cube, 1, at, nullptr, statuses); }, "cellsOut is null"},
      {"holapCubeGetCells", [&] { return holapCubeGetCells(cube, 1, at, cells, nullptr); }, "statusesOut is null"},
      {"holapCubeGetCellsThreaded", [&] { return holapCubeGetCellsThreaded(nullptr, 1, at, cells, statuses, 0); },
       "cube is null"},
      {"holapCubeGetCellsThreaded", [&] { return holapCubeGetCellsThreaded(cube, -1, at, cells, statuses, 0); },
       "count is -1; it must be 0 or more"},
      {"holapCubeGetCellsThreaded", [&] { return holapCubeGetCellsThreaded(cube, 1, at, cells, statuses, -3); },
       "threads is -3; it must be 0 or more"},
      {"holapCubeGetCellsThreaded", [&] { return holapCubeGetCellsThreaded(cube, 1, at, nullptr, statuses, 0); },
       "cellsOut is null"},
      {"holapBoxAggregate", [&] { return holapBoxAggregate(nullptr, low, high, &figures); }, "cube is null"},
      {"holapBoxAggregate", [&] { return holapBoxAggregate(cube, nullptr, high, &figures); }, "low is null"},
      {"holapBoxAggregate", [&] { return holapBoxAggregate(cube, low, nullptr, &figures); }, "high is null"},
      {"holapBoxAggregate", [&] { return holapBoxAggregate(cube, low, high, nullptr); }, "result is null"},
      {"holapBoxAggregateThreaded", [&] { return holapBoxAggregateThreaded(nullptr, low, high, 1, &figures); },
       "cube is null"},
      {"holapBoxAggregateThreaded", [&] { return holapBoxAggregateThreaded(cube, nullptr, high, 1, &figures); },
       "low is null"},
      {"holapBoxAggregateThreaded", [&] { return holapBoxAggregateThreaded(cube, low, nullptr, 1, &figures); },
       "high is null"},
      {"holapBoxAggregateThreaded", [&] { return holapBoxAggregateThreaded(cube, low, high, 1, nullptr); },
       "result is null"},
      {"holapBoxAggregateThreaded", [&] { return holapBoxAggregateThreaded(cube, low, high, -1, &figures); },
       "the thread count -1 is negative (0 takes one per core)"},
      {"holapBoxCount", [&] { return holapBoxCount(nullptr, low, high, 1, &counted); }, "cube is null"},
      {"holapBoxCount", [&] { return holapBoxCount(cube, nullptr, high, 1, &counted); }, "low is null"},
      {"holapBoxCount", [&] { return holapBoxCount(cube, low, nullptr, 1, &counted); }, "high is null"},
      {"holapBoxCount", [&] { return holapBoxCount(cube, low, high, 1, nullptr); }, "count is null"},
      {"holapBoxCount", [&] { return holapBoxCount(cube, low, high, -1, &counted); },
       "the thread count -1 is negative (0 takes one per core)"},
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(nullptr, low, high, 1, groupDimensions, 1, 6, groups); },
       "cube is null"},
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(cube, nullptr, high, 1, groupDimensions, 1, 6, groups); },
       "low is null"},
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(cube, low, nullptr, 1, groupDimensions, 1, 6, groups); },
       "high is null"},
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(cube, low, high, -1, groupDimensions, 1, 6, groups); },
       "groupDimensionCount is -1; it must be 0 or more"},
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(cube, low, high, 1, nullptr, 1, 6, groups); },
       "groupDimensions is null"},
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(cube, low, high, 1, groupDimensions, -1, 6, groups); },
       "the thread count -1 is negative (0 takes one per core)"},
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(cube, low, high, 1, groupDimensions, 1, -6, groups); },
       "groupCount is -6; it must be 0 or more"},
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(cube, low, high, 1, groupDimensions, 1, 6, nullptr); },
       "groups is null"},
      // Zero group dimensions, with or without an array, passes the argument
      // check and is refused against the cube.
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(cube, low, high, 0, groupDimensions, 1, 6, groups); },
       "0 group dimensions, where the cube has 2 dimensions"},
      {"holapBoxGroupBy", [&] { return holapBoxGroupBy(cube, low, high, 0, nullptr, 1, 6, groups); },
       "0 group dimensions, where the cube has 2 dimensions"},
      {"holapBoxSlice", [&] { return holapBoxSlice(nullptr, low, high, ignoreCell, nullptr); }, "cube is null"},
      {"holapBoxSlice", [&] { return holapBoxSlice(cube, nullptr, high, ignoreCell, nullptr); }, "low is null"},
      {"holapBoxSlice", [&] { return holapBoxSlice(cube, low, nullptr, ignoreCell, nullptr); }, "high is null"},
      {"holapBoxSlice", [&] { return holapBoxSlice(cube, low, high, nullptr, nullptr); }, "callback is null"},
      {"holapBoxSliceToArray",
       [&] { return holapBoxSliceToArray(nullptr, low, high, 1, coordinatesOut, valuesOut, &found); }, "cube is null"},
      {"holapBoxSliceToArray",
       [&] { return holapBoxSliceToArray(cube, nullptr, high, 1, coordinatesOut, valuesOut, &found); }, "low is null"},
      {"holapBoxSliceToArray",
       [&] { return holapBoxSliceToArray(cube, low, nullptr, 1, coordinatesOut, valuesOut, &found); }, "high is null"},
      {"holapBoxSliceToArray",
       [&] { return holapBoxSliceToArray(cube, low, high, -1, coordinatesOut, valuesOut, &found); },
       "capacity is -1; it must be 0 or more"},
      {"holapBoxSliceToArray", [&] { return holapBoxSliceToArray(cube, low, high, 1, nullptr, valuesOut, &found); },
       "coordinatesOut is null"},
      {"holapBoxSliceToArray",
       [&] { return holapBoxSliceToArray(cube, low, high, 1, coordinatesOut, nullptr, &found); }, "valuesOut is null"},
      {"holapBoxSliceToArray",
       [&] { return holapBoxSliceToArray(cube, low, high, 1, coordinatesOut, valuesOut, nullptr); }, "found is null"},
      {"holapWriteCube", [&] { return holapWriteCube(nullptr, 2, sizes, chunks, 4, at, &value, 1); }, "path is null"},
      {"holapWriteCube", [&] { return holapWriteCube(out, 2, nullptr, chunks, 4, at, &value, 1); },
       "dimensionSizes is null"},
      {"holapWriteCube", [&] { return holapWriteCube(out, 2, sizes, nullptr, 4, at, &value, 1); },
       "chunkSizes is null"},
      {"holapWriteCube", [&] { return holapWriteCube(out, 2, sizes, chunks, 4, nullptr, &value, 1); },
       "coordinates is null"},
      {"holapWriteCube", [&] { return holapWriteCube(out, 2, sizes, chunks, 4, at, nullptr, 1); }, "values is null"},
      {"holapWriteCube", [&] { return holapWriteCube(out, 2, sizes, chunks, 4, at, &value, -1); },
       "count is -1; it must be 0 or more"},
      {"holapDefaultChunks", [&] { return holapDefaultChunks(2, nullptr, 4, chunksOut); }, "dimensionSizes is null"},
      {"holapDefaultChunks", [&] { return holapDefaultChunks(2, sizes, 4, nullptr); }, "chunksOut is null"},
      {"holapCheckFile", [&] { return holapCheckFile(nullptr, nullptr, nullptr, &verdict); }, "path is null"},
      {"holapCheckFile", [&] { return holapCheckFile(file, nullptr, nullptr, nullptr); }, "verdict is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + ": " + c.text);
    // Without this the reports of earlier rows would pile up, and the demand for exactly one
    // report would fail from the second row on.
    reports.clear();
    // This holds even for functions that normally return a size or a number of dimensions: given a
    // null cube they return the failure status in its place.
    EXPECT_EQ(c.call(), HOLAP_ERR_FAIL);
    expectOneReport(c.function, HOLAP_REPORT_USER_ERROR, c.text);
  }
  // Set by the first row, whose path is null: a failed open clears the caller's handle. The second
  // row passes no handle at all and cannot affect this.
  EXPECT_EQ(opened, nullptr);
  // All the refused `holapWriteCube` rows with a path share this one, so a single look afterwards
  // shows that none of them left a file there.
  EXPECT_FALSE(testing_support::fileExists(written));
  EXPECT_EQ(chunksOut[0], 0);  // untouched on failure
}

// Where the header lets an argument be null, or a count be zero, the call
// works and reports nothing.
TEST_F(EntryArgumentsTest, TheNullsAndZerosTheHeadersAllowAreAccepted) {
  const int32_t low[] = {0, 0}, high[] = {5, 4}, groupDimensions[] = {0};
  HolapBoxAggregate groups[6] = {};
  // The counts start at 9 so that the zero errors expected below must have been written by the
  // check.
  HolapCheckVerdict verdict{9, 9};
  int64_t found = -1;
  int cells = 0;
  EXPECT_EQ(holapCubeClose(nullptr), HOLAP_STATUS_OK);
  // With a count of 0 no array is read or written, so all three may be null. The same nulls with a
  // count of 1 are refused in the test above.
  EXPECT_EQ(holapCubeGetCells(cube, 0, nullptr, nullptr, nullptr), HOLAP_STATUS_OK);
  // A capacity of 0 asks only for the number of cells: the call succeeds although none of the
  // three fit, and `found` still receives 3. A caller can size its arrays this way before a second
  // call.
  EXPECT_EQ(holapBoxSliceToArray(cube, low, high, 0, nullptr, nullptr, &found), HOLAP_STATUS_OK);
  EXPECT_EQ(found, 3);
  EXPECT_EQ(holapBoxSlice(cube, low, high, countCell, &cells), HOLAP_STATUS_OK);
  EXPECT_EQ(cells, 3);
  EXPECT_EQ(holapBoxSlice(cube, low, high, ignoreCell, nullptr), HOLAP_STATUS_OK);
  // The 0 after the group dimensions is the thread count, which takes one thread per core; a
  // negative one is refused.
  EXPECT_EQ(holapBoxGroupBy(cube, low, high, 1, groupDimensions, 0, 6, groups), HOLAP_STATUS_OK);
  // The box starts at 0, so a group's index is the first coordinate itself. Groups 0, 3 and 5
  // together hold 3 cells, as many as the slice above found in the whole box.
  EXPECT_EQ(groups[0].count + groups[3].count + groups[5].count, 3);
  const std::string empty = dir.file("empty.holap");
  // Writing no cells is a valid cube, so both arrays may be null when the count is 0; with a count
  // of 1 each null is an error.
  EXPECT_EQ(holapWriteCube(empty.c_str(), 2, sizes, chunks, 4, nullptr, nullptr, 0), HOLAP_STATUS_OK);
  EXPECT_EQ(holapCheckFile(path.c_str(), nullptr, nullptr, &verdict), HOLAP_STATUS_OK);
  EXPECT_EQ(verdict.errors, 0u);
  // A dimension the cube lacks is 0, as it always was, and no failure.
  EXPECT_EQ(holapCubeDimensionSize(cube, -1), 0);
  // Dimension 2 is one past the last of this two-dimensional cube, the upper counterpart of the -1
  // above. Only a null cube makes these functions fail.
  EXPECT_EQ(holapCubeChunkSize(cube, 2), 0);
  // Nothing clears the reports in this test, so this one check covers every call above. The
  // message is streamed only on failure, when there is a first report to index.
  EXPECT_TRUE(reports.empty()) << reports[0].message;
}

// An exception thrown beneath an entry point, here by the caller's own
// slice callback, comes out as a status and one report; the next call
// reports as always.
TEST_F(EntryArgumentsTest, AnExceptionBecomesAStatusAndOneReport) {
  // The first coordinate of `outside`, 6, is one past the last position, 5. It serves the ordinary
  // failing query made after each exception.
  const int32_t low[] = {0, 0}, high[] = {5, 4}, outside[] = {6, 0};
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to this plain callback type. They spell out `->
    // int` because a body that only throws would otherwise be deduced to return void and would not
    // convert.
    HolapBoxCellCallback callback;
    int status;
    int kind;
    // A standard exception adds its what() after "unexpected failure: ". A thrown int carries no
    // words, so its text stops before the colon.
    std::string text;
  } cases[] = {
      {"memory ran out", [](void*, const int32_t*, int64_t) -> int { throw std::bad_alloc(); }, HOLAP_ERR_NOMEM,
       HOLAP_REPORT_SYSTEM_ERROR, "out of memory"},
      {"a standard exception",
       [](void*, const int32_t*, int64_t) -> int { throw std::runtime_error("the callback gave up"); }, HOLAP_ERR_FAIL,
       HOLAP_REPORT_USER_ERROR, "unexpected failure: the callback gave up"},
      {"something else thrown", [](void*, const int32_t*, int64_t) -> int { throw 42; }, HOLAP_ERR_FAIL,
       HOLAP_REPORT_USER_ERROR, "unexpected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    EXPECT_EQ(holapBoxSlice(cube, low, high, c.callback, nullptr), c.status);
    expectOneReport("holapBoxSlice", c.kind, c.text);
    if (c.kind == HOLAP_REPORT_SYSTEM_ERROR) {
      // `expectOneReport` takes its expected words from whatever number the report holds, so the
      // number is compared here on its own. Throwing std::bad_alloc by hand sets no errno; ENOMEM
      // has to come from the library.
      EXPECT_EQ(reports[0].errorNumber, ENOMEM);
    }
    // The second call is judged separately: one report of its own, under its own function's name,
    // shows that the exception left nothing behind that silences or mislabels later reports.
    reports.clear();
    int32_t cell = 0;
    EXPECT_EQ(holapCubeGetCell(cube, outside, &cell), HOLAP_ERR_DIM_RANGE);
    ASSERT_EQ(reports.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(reports[0].message.rfind("holapCubeGetCell: ", 0), 0u) << reports[0].message;
  }
}

// A check whose finding callback throws is a failure with the verdict zeroed.
TEST_F(EntryArgumentsTest, ACheckCutShortByAnExceptionLeavesNoCount) {
  const std::string broken = dir.file("broken.holap");
  // A header without dimensions: one error finding.
  std::string bytes = testing_support::readFile(path);
  // Four bytes replace four, so the file keeps its length and only the start of the header
  // changes. The string is built by count because a literal of zero bytes, read as a C string,
  // would be empty.
  bytes.replace(0, 4, std::string(4, '\0'));
  testing_support::writeFile(broken, bytes);
  HolapCheckVerdict verdict{};
  // Findings are counted in the verdict and are not a failure of the call, so a broken file still
  // gives an OK status here.
  ASSERT_EQ(holapCheckFile(broken.c_str(), nullptr, nullptr, &verdict), HOLAP_STATUS_OK);
  // The cases below need at least one finding: without it the callback would never run and nothing
  // would be thrown.
  ASSERT_GT(verdict.errors, 0u);
  struct Case {
    const char* name;
    // These callbacks return nothing, so the lambdas need no explicit return type, unlike those of
    // the slice.
    HolapCheckFindingCallback onFinding;
    int status;
    int kind;
    const char* text;
  } cases[] = {
      {"memory ran out", [](void*, int, const char*) { throw std::bad_alloc(); }, HOLAP_ERR_NOMEM,
       HOLAP_REPORT_SYSTEM_ERROR, "out of memory"},
      {"a standard exception", [](void*, int, const char*) { throw std::runtime_error("no more findings"); },
       HOLAP_ERR_FAIL, HOLAP_REPORT_USER_ERROR, "unexpected failure: no more findings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    // Values other than zero, set again for each case, so that the zeros expected below must come
    // from the failed call and not from the case before.
    verdict = HolapCheckVerdict{5, 5};
    EXPECT_EQ(holapCheckFile(broken.c_str(), c.onFinding, nullptr, &verdict), c.status);
    expectOneReport("holapCheckFile", c.kind, c.text);
    // The callback threw on a finding, yet that finding is not counted: a check that fails gives
    // no partial verdict.
    EXPECT_EQ(verdict.errors, 0u);
    EXPECT_EQ(verdict.notes, 0u);
  }
}

}  // namespace
