// holap sum|count|min|max|stats with --by and --threads, driven as a
// process: a line naming the columns, then one line (or JSON object) per
// group that holds a stored cell (per group with --all-groups), the figures
// of each group those of the model's cells.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/cubeFixture.h"
#include "support/fastReadCubes.h"
#include "support/testSupport.h"

using fast_read_cubes::ModelCube;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::TempDir;

namespace {

// Takes the arguments by value, so putting the tool's path in front changes only this copy and a
// caller can go on using its own list. The process gets empty standard input.
ProcessResult holap(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), HOLAP_TOOL_PATH);
  return runProcess(arguments, "");
}

// The zeros are what an empty group prints as its count and sum. The minimum and maximum mean
// nothing while count is 0, so whoever reads them must test count first.
struct Figures {
  int64_t count = 0, sum = 0, minimum = 0, maximum = 0;
};

// The expected output of `stats --by dims --box low..high`, text or JSON:
// the groups that hold a stored cell, or every group with `allGroups`.
std::string expectedGroups(const ModelCube& model, const std::vector<int32_t>& low, const std::vector<int32_t>& high,
                           const std::vector<int32_t>& dims, bool json, bool allGroups) {
  // Keys hold the coordinates in the order of `dims`, which need not be ascending: for dims {2,
  // 0}, the cell at (3, 4, 1) goes to the key {1, 3}.
  std::map<std::vector<int32_t>, Figures> groups;
  for (int64_t i = 0; i < model.cellCount(); i++) {
    std::vector<int32_t> at = model.coordinatesOf(i);
    bool inside = true;
    // Both corners of the box belong to it.
    for (int d = 0; d < model.numDimensions(); d++) inside = inside && at[d] >= low[d] && at[d] <= high[d];
    // A zero in the model stands for a cell that is not stored, so it must neither create a group
    // nor enter its minimum or maximum.
    if (!inside || model.values[i] == 0) continue;
    std::vector<int32_t> key;
    for (int32_t d : dims) key.push_back(at[d]);
    Figures& f = groups[key];
    int64_t v = model.values[i];
    // The first cell sets both extremes whatever its sign; without the test on count, a group of 5
    // and 7 would keep the initial 0 as its minimum. This is why count is raised only after both
    // comparisons.
    if (f.count == 0 || v < f.minimum) f.minimum = v;
    if (f.count == 0 || v > f.maximum) f.maximum = v;
    f.sum += v;
    f.count++;
  }
  std::vector<std::string> lines;
  std::vector<int32_t> key;
  for (int32_t d : dims) key.push_back(low[d]);
  // Walks every key of the box like an odometer, the last dimension in `dims` turning fastest,
  // which fixes the order of the lines. For the box 1:7,2:6,0:4 by {2, 0} the keys run 0 1, 0 2,
  // up to 0 7, then 1 1: 35 in all.
  for (bool more = true; more;) {
    Figures f = groups.count(key) ? groups[key] : Figures{};
    std::string coordinates;
    for (size_t g = 0; g < key.size(); g++) coordinates += (g ? (json ? ", " : " ") : "") + std::to_string(key[g]);
    std::string none = json ? "null" : "-";
    // An empty group has no extremes, so a dash or a JSON null stands in their place, while its
    // count and sum print as 0.
    std::string minimum = f.count ? std::to_string(f.minimum) : none,
                maximum = f.count ? std::to_string(f.maximum) : none;
    // The empty statement lets a group left out still reach the step to the next key below. A
    // `continue` here would test the same key forever, as the loop header advances nothing.
    if (!allGroups && f.count == 0)
      ;
    else if (json)
      lines.push_back("  {\"group\": [" + coordinates + "], \"count\": " + std::to_string(f.count) +
                      ", \"sum\": " + std::to_string(f.sum) + ", \"min\": " + minimum + ", \"max\": " + maximum + "}");
    else
      lines.push_back(coordinates + " " + std::to_string(f.count) + " " + std::to_string(f.sum) + " " + minimum + " " +
                      maximum);
    int g = static_cast<int>(dims.size()) - 1;
    // A coordinate that passes its upper bound goes back to its lower one and carries into the
    // dimension before it. When the first one overflows too, g ends at -1 and the walk is over.
    while (g >= 0 && ++key[g] > high[dims[g]]) {
      key[g] = low[dims[g]];
      g--;
    }
    more = g >= 0;
  }
  std::string out;
  if (json) {
    // With no group to print, JSON is a bare empty array, while the text form below still has its
    // header line.
    if (lines.empty()) return "[]\n";
    for (size_t i = 0; i < lines.size(); i++) out += (i ? ",\n" : "[\n") + lines[i];
    return out + "\n]\n";
  }
  // The header names the dimensions in the order given, so {2, 0} yields "d2 d0 count sum min
  // max".
  for (int32_t d : dims) out += (out.empty() ? "d" : " d") + std::to_string(d);
  out += " count sum min max\n";
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Writes inclusive bounds for each dimension, as in "1:7,2:6,0:4".
std::string boxText(const std::vector<int32_t>& low, const std::vector<int32_t>& high) {
  std::string text;
  for (size_t d = 0; d < low.size(); d++)
    text += (d ? "," : "") + std::to_string(low[d]) + ":" + std::to_string(high[d]);
  return text;
}

class HolapAggregateByTest : public testing_support::ToolTest {};

TEST_F(HolapAggregateByTest, EveryGroupWithAStoredCellIsOneLineWithTheFiguresOfItsCells) {
  TempDir dir;
  // The seed is fixed, and the same generator serves the fill and then the layout, so swapping
  // those calls would change the cube under test.
  std::mt19937 rng(77);
  ModelCube model;
  // No size is a multiple of its chunk size, so the last chunk along each dimension reaches past
  // the cube's edge.
  model.dimensionSizes = {9, 7, 6};
  model.chunkSizes = {4, 3, 4};
  fast_read_cubes::fillRandom(model, rng, 0.3);
  cube_fixture::CubeFileBuilder builder;
  fast_read_cubes::layOut(model, builder, rng);
  std::string path = dir.file("cube.holap");
  builder.writeTo(path);
  struct Case {
    std::vector<int32_t> low, high, dims;
  };
  // In turn: one dimension over the whole cube, an inner box with the dimensions out of order, all
  // dimensions so that each of the 378 groups is a single cell, and a box of one cell.
  const Case cases[] = {
      {{0, 0, 0}, {8, 6, 5}, {0}},
      {{1, 2, 0}, {7, 6, 4}, {2, 0}},
      {{0, 0, 0}, {8, 6, 5}, {0, 1, 2}},
      {{3, 3, 3}, {3, 3, 3}, {1}},
  };
  for (const Case& c : cases) {
    std::string dims;
    for (size_t g = 0; g < c.dims.size(); g++) dims += (g ? "," : "") + std::to_string(c.dims[g]);
    SCOPED_TRACE("--by " + dims + " --box " + boxText(c.low, c.high));
    for (bool all : {false, true}) {
      SCOPED_TRACE(all ? "--all-groups" : "groups with a stored cell");
      std::vector<std::string> arguments{"stats", path, "--box", boxText(c.low, c.high), "--by", dims};
      if (all) arguments.push_back("--all-groups");
      for (const char* threads : {"1", "3", "0"}) {
        // The thread count goes on a copy, so the JSON run below is made without --threads. Every
        // count must give the same text, line order included.
        std::vector<std::string> threaded = arguments;
        threaded.insert(threaded.end(), {"--threads", threads});
        ProcessResult text = holap(threaded);
        EXPECT_EQ(text.exitStatus, 0) << text.err;
        EXPECT_EQ(text.out, expectedGroups(model, c.low, c.high, c.dims, false, all));
      }
      arguments.push_back("--json");
      ProcessResult json = holap(arguments);
      EXPECT_EQ(json.exitStatus, 0) << json.err;
      EXPECT_EQ(json.out, expectedGroups(model, c.low, c.high, c.dims, true, all));
    }
  }
}

TEST_F(HolapAggregateByTest, EachCommandNamesItsColumnsThenPrintsItsFiguresAfterTheCoordinates) {
  TempDir dir;
  ModelCube model;
  model.dimensionSizes = {3, 2};
  model.chunkSizes = {2, 2};
  // The last dimension varies fastest: row 0 is (5, -1) and row 2 is (7, 2), which gives the sums
  // 4 and 9 below.
  model.values = {5, -1, 0, 0, 7, 2};  // row 1 holds nothing
  std::mt19937 rng(1);
  cube_fixture::CubeFileBuilder builder;
  fast_read_cubes::layOut(model, builder, rng);
  std::string path = dir.file("small.holap");
  builder.writeTo(path);
  // Row 1 holds no stored cell: only --all-groups prints it, as a sum and a
  // count of 0 and no least or greatest value.
  const struct {
    const char* command;
    const char* text;
    const char* allGroups;
    const char* json;
  } cases[] = {
      {"sum", "d0 sum\n0 4\n2 9\n", "d0 sum\n0 4\n1 0\n2 9\n",
       "[\n  {\"group\": [0], \"sum\": 4},\n  {\"group\": [2], \"sum\": 9}\n]\n"},
      {"count", "d0 count\n0 2\n2 2\n", "d0 count\n0 2\n1 0\n2 2\n",
       "[\n  {\"group\": [0], \"count\": 2},\n  {\"group\": [2], \"count\": 2}\n]\n"},
      {"min", "d0 min\n0 -1\n2 2\n", "d0 min\n0 -1\n1 -\n2 2\n",
       "[\n  {\"group\": [0], \"min\": -1},\n  {\"group\": [2], \"min\": 2}\n]\n"},
      {"max", "d0 max\n0 5\n2 7\n", "d0 max\n0 5\n1 -\n2 7\n",
       "[\n  {\"group\": [0], \"max\": 5},\n  {\"group\": [2], \"max\": 7}\n]\n"},
      {"stats", "d0 count sum min max\n0 2 4 -1 5\n2 2 9 2 7\n",
       "d0 count sum min max\n0 2 4 -1 5\n1 0 0 - -\n2 2 9 2 7\n",
       "[\n  {\"group\": [0], \"count\": 2, \"sum\": 4, \"min\": -1, \"max\": 5},\n"
       "  {\"group\": [2], \"count\": 2, \"sum\": 9, \"min\": 2, \"max\": 7}\n]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ProcessResult text = holap({c.command, path, "--by", "0"});
    EXPECT_EQ(text.exitStatus, 0) << text.err;
    EXPECT_EQ(text.out, c.text);
    EXPECT_EQ(holap({c.command, path, "--by", "0", "--all-groups"}).out, c.allGroups);
    EXPECT_EQ(holap({c.command, path, "--by", "0", "--json"}).out, c.json);
    // A box of empty groups prints the names of the columns alone, or an empty array.
    const std::string header = std::string(c.text).substr(0, std::string(c.text).find('\n') + 1);
    // The box "1,*" is row 1 with every column, the row without stored cells.
    EXPECT_EQ(holap({c.command, path, "--by", "0", "--box", "1,*"}).out, header);
    EXPECT_EQ(holap({c.command, path, "--by", "0", "--box", "1,*", "--json"}).out, "[]\n");
  }
  // Each column takes cells from rows 0 and 2, which lie in different chunks, so partial minimums
  // must be combined: 5 from 5 and 7, -1 from -1 and 2.
  ProcessResult json = holap({"min", path, "--by", "1", "--json", "--all-groups"});
  EXPECT_EQ(json.out, "[\n  {\"group\": [0], \"min\": 5},\n  {\"group\": [1], \"min\": -1}\n]\n");
  ProcessResult empty = holap({"max", path, "--by", "0", "--json", "--all-groups", "--box", "1,*"});
  EXPECT_EQ(empty.out, "[\n  {\"group\": [1], \"max\": null}\n]\n");
  // Without --by, a thread count is still accepted and the bare total is printed: 5 - 1 + 7 + 2 =
  // 13.
  ProcessResult plain = holap({"sum", path, "--threads", "4"});
  EXPECT_EQ(plain.out, "13\n");
}

TEST_F(HolapAggregateByTest, BadGroupsAndThreadCountsExitTwo) {
  TempDir dir;
  ModelCube model;
  model.dimensionSizes = {3, 2};
  model.chunkSizes = {2, 2};
  model.values = {5, -1, 0, 0, 7, 2};
  std::mt19937 rng(1);
  cube_fixture::CubeFileBuilder builder;
  fast_read_cubes::layOut(model, builder, rng);
  std::string path = dir.file("small.holap");
  builder.writeTo(path);
  // One row past the library's group limit, with nothing stored.
  cube_fixture::CubeFileBuilder wideBuilder;
  // 4097 x 4096 is 16781312 groups, 4096 above the limit of 16777216. No entry is appended, so the
  // refusal has to come from the size of the box and not from stored cells.
  wideBuilder.setHeader({4097, 4096}, {64, 64}, 4);
  std::string wide = dir.file("wide.holap");
  wideBuilder.writeTo(wide);
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"sum", path, "--by", "2"}, "--by: '2' is outside 0 to 1"},
      {{"sum", path, "--by", "1,1"}, "--by: dimension 1 is given twice"},
      {{"sum", path, "--by", "x"}, "--by: 'x' is not a decimal number"},
      {{"sum", path, "--threads", "-2"}, "--threads: '-2' is outside 0 to 1024"},
      {{"count", path, "--json"}, "--json needs --by"},
      {{"sum", path, "--all-groups"}, "--all-groups needs --by"},
      {{"sum", wide, "--by", "0,1"}, "--by: the box has more than 16777216 groups"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    ProcessResult result = holap(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    // A refused command must not have printed even the line of column names.
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
}

}  // namespace
