// The build engine through its library API: spilled runs against the
// in-memory path, duplicate policies, line numbers across parallel blocks,
// early failures and a full disk.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "build/buildInput.h"
#include "build/holapBuild.h"
#include "format/defaultChunks.h"
#include "support/testSupport.h"
#include "util/faultInjection.h"
#include "write/holapWriter.h"

namespace {

using holap::BuildOptions;
using holap::BuildOutcome;
using holap::BuildResult;
using holap::DuplicatePolicy;
using testing_support::fileExists;
using testing_support::listDirectory;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// What the first duplicate described says beyond the rows it names.
const std::string kDuplicateHint =
    " (use --on-duplicate sum to add the measures, or --on-duplicate last to keep the last row)";

std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names = listDirectory(folder);
  std::sort(names.begin(), names.end());
  return names;
}

struct Built {
  BuildResult result;
  std::string bytes;  // the cube file, when built
  std::vector<std::string> rejections;
};

Built buildText(const TempDir& dir, const std::string& rows, BuildOptions options, const std::string& name = "out") {
  writeFile(dir.file("rows.txt"), rows);
  Built built;
  options.onRejected = [&](const std::string& reason) { built.rejections.push_back(reason); };
  std::string output = dir.file(name + ".holap");
  holap::LeastBuildMemoryForTesting fewRecords(1);  // runs of a few records
  built.result = holap::buildCubeFromRows(dir.file("rows.txt"), output, options);
  if (built.result.outcome == BuildOutcome::kBuilt) built.bytes = readFile(output);
  return built;
}

// The in-memory build and the spilling one of the same rows agree on
// everything they report and write.
void expectSameBuild(const Built& memory, const Built& spilled) {
  EXPECT_EQ(memory.result.runsSpilled, 0u);
  EXPECT_GT(spilled.result.runsSpilled, 0u);
  ASSERT_EQ(memory.result.outcome, spilled.result.outcome) << memory.result.message << spilled.result.message;
  EXPECT_TRUE(memory.bytes == spilled.bytes);
  EXPECT_EQ(memory.rejections, spilled.rejections);
  EXPECT_EQ(memory.result.rowsRejected, spilled.result.rowsRejected);
  EXPECT_EQ(memory.result.firstUndescribedLine, spilled.result.firstUndescribedLine);
  EXPECT_EQ(memory.result.duplicatesResolved, spilled.result.duplicatesResolved);
  EXPECT_EQ(memory.result.cube.storedCells, spilled.result.cube.storedCells);
}

// Options that force many small runs to disk: a budget of a few records
// (below the least the tool's builds accept; the helpers here lower it),
// several threads and blocks of a few bytes.
BuildOptions spilling(BuildOptions options, int threads = 3, size_t blockBytes = 61) {
  options.memoryBytes = 16 * sizeof(uint64_t) * 3;
  options.threads = threads;
  options.blockBytes = blockBytes;
  return options;
}

BuildOptions inMemory(BuildOptions options) {
  options.threads = 1;
  return options;
}

struct Row {
  std::vector<int32_t> coordinates;
  int32_t measure;
};

std::string rowsText(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& row : rows) {
    for (int32_t x : row.coordinates) text += std::to_string(x) + " ";
    text += std::to_string(row.measure) + "\n";
  }
  return text;
}

// The cube the rows make under `policy` (kError: the first row of a cell),
// written by the in-memory cube writer.
std::string modelCube(const TempDir& dir, const holap::CubeShape& shape, const std::vector<Row>& rows,
                      DuplicatePolicy policy) {
  // A sum that does not fit the cell leaves the cell out, as the build does with --skip-bad-rows.
  const int64_t low = shape.cellSize == 4 ? INT32_MIN : 0;
  const int64_t high = shape.cellSize == 4 ? INT32_MAX : (int64_t{1} << (8 * shape.cellSize)) - 1;
  std::map<std::vector<int32_t>, int64_t> cells;
  for (const Row& row : rows) {
    auto found = cells.find(row.coordinates);
    if (found == cells.end())
      cells[row.coordinates] = row.measure;
    else if (policy == DuplicatePolicy::kSum)
      found->second += row.measure;
    else if (policy == DuplicatePolicy::kLast)
      found->second = row.measure;
  }
  holap::CubeWriter writer(shape);
  for (const auto& [coordinates, value] : cells)
    if (value >= low && value <= high) {
      EXPECT_TRUE(writer.addCell(coordinates, static_cast<int32_t>(value)).ok());
    }
  std::string path = dir.file("model.holap");
  EXPECT_TRUE(writer.write(path).ok());
  return readFile(path);
}

// Rows of a random cube, many cells given more than once, some measures 0.
std::vector<Row> randomRows(std::mt19937& random, holap::CubeShape* shape) {
  int dimensions = 1 + static_cast<int>(random() % 3);
  shape->dimensionSizes.clear();
  shape->chunkSizes.clear();
  for (int d = 0; d < dimensions; d++) {
    shape->dimensionSizes.push_back(1 + static_cast<int32_t>(random() % 40));
    shape->chunkSizes.push_back(1 + static_cast<int32_t>(random() % 9));
  }
  shape->cellSize = 1 + static_cast<int32_t>(random() % 4);
  int32_t most = shape->cellSize == 4 ? 1000000 : (1 << (8 * shape->cellSize)) - 1;
  int pool = 1 + static_cast<int>(random() % 300);
  std::vector<std::vector<int32_t>> cells;
  for (int c = 0; c < pool; c++) {
    std::vector<int32_t> cell;
    for (int32_t size : shape->dimensionSizes) cell.push_back(static_cast<int32_t>(random() % size));
    cells.push_back(cell);
  }
  std::vector<Row> rows;
  size_t count = 1 + random() % 900;
  for (size_t r = 0; r < count; r++) {
    int32_t measure = random() % 8 == 0 ? 0 : static_cast<int32_t>(random() % (most / 8 + 1));
    if (shape->cellSize == 4 && random() % 2) measure = -measure;
    rows.push_back({cells[random() % cells.size()], measure});
  }
  return rows;
}

TEST(HolapBuildTest, SpilledRunsGiveTheSameCubeAsMemory) {
  TempDir dir;
  std::mt19937 random(20261222);
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    BuildOptions options;
    std::vector<Row> rows = randomRows(random, &options.shape);
    std::string text = rowsText(rows);
    for (DuplicatePolicy policy : {DuplicatePolicy::kLast, DuplicatePolicy::kSum, DuplicatePolicy::kError}) {
      SCOPED_TRACE(static_cast<int>(policy));
      options.policy = policy;
      options.skipBadRows = true;  // duplicates skipped, the first kept; sums that do not fit left out
      Built memory = buildText(dir, text, inMemory(options), "memory");
      Built spilled = buildText(dir, text, spilling(options), "spilled");
      ASSERT_EQ(memory.result.outcome, BuildOutcome::kBuilt) << memory.result.message;
      ASSERT_EQ(spilled.result.outcome, BuildOutcome::kBuilt) << spilled.result.message;
      EXPECT_EQ(memory.result.runsSpilled, 0u);
      if (rows.size() > 3 * 16) {
        EXPECT_GT(spilled.result.runsSpilled, 0u);
      }
      EXPECT_TRUE(memory.bytes == spilled.bytes);
      EXPECT_EQ(memory.rejections, spilled.rejections);
      EXPECT_EQ(memory.result.rowsRejected, spilled.result.rowsRejected);
      EXPECT_EQ(memory.result.duplicatesResolved, spilled.result.duplicatesResolved);
      EXPECT_TRUE(memory.bytes == modelCube(dir, options.shape, rows, policy));
      EXPECT_EQ(memory.result.rowsRead, rows.size());
      EXPECT_EQ(memory.result.zeroRows, static_cast<uint64_t>(std::count_if(
                                            rows.begin(), rows.end(), [](const Row& r) { return r.measure == 0; })));
    }
  }
  EXPECT_EQ(sortedNames(dir.path()),
            (std::vector<std::string>{"memory.holap", "model.holap", "rows.txt", "spilled.holap"}));
}

// Cubes whose keys pack a record in 12 bytes with little room for the tag
// (a table entry per 2^16 lines), and cubes whose keys are too wide for
// that: in memory or spilled, the same cube and the same rejections, with
// the lines of rows on either side of 70000 blank lines.
TEST(HolapBuildTest, EveryRecordCodingGivesTheSameCubeAndLines) {
  struct Case {
    const char* name;
    holap::CubeShape shape;
  } cases[] = {
      {"40-bit keys", holap::CubeShape{{1 << 20, 1 << 20}, {1024, 1024}, 4}},
      {"41-bit keys", holap::CubeShape{{1 << 21, 1 << 20}, {1024, 1024}, 2}},
      {"60-bit keys", holap::CubeShape{{1 << 30, 1 << 30}, {1 << 15, 1 << 15}, 4}},
  };
  TempDir dir;
  std::mt19937 random(41);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<int32_t>> cells;
    for (int i = 0; i < 60; i++)
      cells.push_back({static_cast<int32_t>(random() % static_cast<uint32_t>(c.shape.dimensionSizes[0])),
                       static_cast<int32_t>(random() % static_cast<uint32_t>(c.shape.dimensionSizes[1]))});
    std::vector<Row> rows;
    for (int i = 0; i < 500; i++)
      rows.push_back({cells[random() % cells.size()], static_cast<int32_t>(random() % 300)});
    // Five rows, 70000 blank lines, the other rows; the lines of the duplicates they make.
    std::string text;
    std::map<std::vector<int32_t>, uint64_t> firstLine;
    std::vector<std::string> duplicates;
    uint64_t line = 0;
    for (size_t r = 0; r < rows.size(); r++) {
      if (r == 5) {
        text += std::string(70000, '\n');
        line += 70000;
      }
      text += rowsText({rows[r]});
      line++;
      auto [found, first] = firstLine.emplace(rows[r].coordinates, line);
      if (!first)
        duplicates.push_back("line " + std::to_string(line) + ": cell (" + std::to_string(rows[r].coordinates[0]) +
                             ", " + std::to_string(rows[r].coordinates[1]) + ") is already given at line " +
                             std::to_string(found->second));
    }
    duplicates.resize(holap::kMaxDescribedRejections);
    duplicates[0] += kDuplicateHint;  // with the first only
    for (DuplicatePolicy policy : {DuplicatePolicy::kLast, DuplicatePolicy::kSum, DuplicatePolicy::kError}) {
      for (bool skip : {true, false}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(policy)) + (skip ? " skipping" : ""));
        BuildOptions options;
        options.shape = c.shape;
        options.policy = policy;
        options.skipBadRows = skip;
        Built memory = buildText(dir, text, inMemory(options), "memory");
        Built spilled = buildText(dir, text, spilling(options, 3, 997), "spilled");
        expectSameBuild(memory, spilled);
        if (policy == DuplicatePolicy::kError) {
          EXPECT_EQ(memory.rejections, duplicates);
        }
        if (skip) {
          EXPECT_TRUE(memory.bytes == modelCube(dir, options.shape, rows, policy));
        }
      }
    }
  }
}

// Enough rows for the in-memory merge to cut the cube into many ranges of
// chunks, merged by several threads: the same cube, rejections and counts
// as one merge of spilled runs, under every policy.
TEST(HolapBuildTest, RangesMergedInParallelGiveTheCubeOfOneMerge) {
  TempDir dir;
  std::mt19937 random(12);
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    BuildOptions options;
    options.shape = holap::CubeShape{{60, 50, 40}, {7, 5, 6}, round % 2 ? 1 : 4};
    const int32_t most = options.shape.cellSize == 4 ? 100000 : 200;
    std::vector<Row> rows;
    for (int i = 0; i < 40000; i++) {
      // Some cells in a small corner, given many times; a sum there may overflow a 1-byte cell.
      int32_t extent = i % 5 == 0 ? 3 : 60;
      rows.push_back({{static_cast<int32_t>(random() % extent), static_cast<int32_t>(random() % std::min(extent, 50)),
                       static_cast<int32_t>(random() % std::min(extent, 40))},
                      random() % 10 == 0 ? 0 : static_cast<int32_t>(random() % most)});
    }
    std::string text = rowsText(rows);
    for (DuplicatePolicy policy : {DuplicatePolicy::kLast, DuplicatePolicy::kSum, DuplicatePolicy::kError}) {
      for (bool skip : {true, false}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(policy)) + (skip ? " skipping" : ""));
        options.policy = policy;
        options.skipBadRows = skip;
        BuildOptions parallel = options;
        parallel.threads = 1 + round * 2;
        parallel.blockBytes = 4096;
        Built memory = buildText(dir, text, parallel, "memory");
        Built spilled = buildText(dir, text, spilling(options, 3, 5000), "spilled");
        expectSameBuild(memory, spilled);
        if (skip) {
          ASSERT_EQ(memory.result.outcome, BuildOutcome::kBuilt);
          EXPECT_TRUE(memory.bytes == modelCube(dir, options.shape, rows, policy));
        } else if (policy == DuplicatePolicy::kError) {
          EXPECT_EQ(memory.result.outcome, BuildOutcome::kRowsRejected);
        }
      }
    }
  }
}

// Ranges whose cells are each given once are gathered straight into their
// chunks, the others merged: a cube of dense, mixed and sparse parts, with
// cells given twice in a few chunks only, rows in shuffled order, gives the
// cube, rejections and counts of one merge of spilled runs. One thread's
// single run and several threads' runs are gathered differently, and so are
// rows that make the chunks dense on average (runs grouped by chunk) and
// rows a twentieth as many (runs sorted).
TEST(HolapBuildTest, RangesOfCellsGivenOnceGiveTheCubeOfOneMerge) {
  TempDir dir;
  std::mt19937 random(31);
  for (auto [cellSize, threads, scale] : {std::tuple{4, 5, 100u}, {2, 5, 100u}, {4, 1, 100u}, {4, 1, 5u}, {2, 5, 5u}}) {
    SCOPED_TRACE("cells of " + std::to_string(cellSize) + ", " + std::to_string(threads) + " threads, rows at " +
                 std::to_string(scale) + "%");
    BuildOptions options;
    options.shape = holap::CubeShape{{64, 48, 30}, {8, 6, 5}, cellSize};
    std::vector<Row> rows;
    for (int32_t x = 0; x < 64; x++)
      for (int32_t y = 0; y < 48; y++)
        for (int32_t z = 0; z < 30; z++) {
          // Dense, then ever sparser slabs along x.
          unsigned percent = x < 16 ? 100 : x < 32 ? 70 : x < 48 ? 10 : 1;
          if (random() % 10000 >= percent * scale) continue;
          int32_t measure = random() % 10 == 0 ? 0 : 1 + static_cast<int32_t>(random() % 30000);
          rows.push_back({{x, y, z}, measure});
          if (x >= 40 && x < 42 && random() % 3 == 0) rows.push_back({{x, y, z}, measure + 1});
        }
    std::shuffle(rows.begin(), rows.end(), random);
    std::string text = rowsText(rows);
    for (DuplicatePolicy policy : {DuplicatePolicy::kLast, DuplicatePolicy::kSum, DuplicatePolicy::kError}) {
      SCOPED_TRACE(static_cast<int>(policy));
      options.policy = policy;
      options.skipBadRows = true;
      BuildOptions parallel = options;
      parallel.threads = threads;
      parallel.blockBytes = 8192;
      Built memory = buildText(dir, text, parallel, "memory");
      Built spilled = buildText(dir, text, spilling(options, 3, 20000), "spilled");
      EXPECT_EQ(memory.result.runsSpilled, 0u);
      EXPECT_GT(spilled.result.runsSpilled, 0u);
      ASSERT_EQ(memory.result.outcome, BuildOutcome::kBuilt) << memory.result.message;
      ASSERT_EQ(spilled.result.outcome, BuildOutcome::kBuilt) << spilled.result.message;
      EXPECT_TRUE(memory.bytes == spilled.bytes);
      EXPECT_TRUE(memory.bytes == modelCube(dir, options.shape, rows, policy));
      EXPECT_EQ(memory.rejections, spilled.rejections);
      EXPECT_EQ(memory.result.rowsRejected, spilled.result.rowsRejected);
      EXPECT_EQ(memory.result.duplicatesResolved, spilled.result.duplicatesResolved);
      EXPECT_EQ(memory.result.cube.storedCells, spilled.result.cube.storedCells);
      EXPECT_EQ(memory.result.cube.denseChunks, spilled.result.cube.denseChunks);
      EXPECT_EQ(memory.result.cube.mixedChunks, spilled.result.cube.mixedChunks);
      EXPECT_EQ(memory.result.cube.sparseChunks, spilled.result.cube.sparseChunks);
      if (scale == 100) {
        EXPECT_GT(memory.result.cube.denseChunks, 0u);
      }
      EXPECT_GT(memory.result.cube.sparseChunks, 0u);
      EXPECT_GT(memory.result.duplicatesResolved + memory.result.rowsRejected, 0u);
    }
  }
}

TEST(HolapBuildTest, ManyRunsAreMergedInRounds) {
  TempDir dir;
  BuildOptions options;
  options.shape = holap::CubeShape{{30, 20, 10}, {4, 8, 3}, 4};
  options.policy = DuplicatePolicy::kSum;
  std::mt19937 random(7);
  std::vector<Row> rows;
  for (int i = 0; i < 6000; i++)
    rows.push_back({{static_cast<int32_t>(random() % 30), static_cast<int32_t>(random() % 20),
                     static_cast<int32_t>(random() % 10)},
                    static_cast<int32_t>(random() % 2001) - 1000});
  Built built = buildText(dir, rowsText(rows), spilling(options, 2, 300));
  ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt);
  EXPECT_GT(built.result.runsSpilled, 300u);  // several rounds of merging
  EXPECT_TRUE(built.bytes == modelCube(dir, options.shape, rows, DuplicatePolicy::kSum));
}

TEST(HolapBuildTest, DuplicatesRejectedAlikeInMemoryAndSpilled) {
  TempDir dir;
  BuildOptions options;
  options.shape = holap::CubeShape{{4, 5}, {2, 2}, 2};
  std::string rows;
  for (int i = 0; i < 60; i++)
    rows += std::to_string(i % 4) + " " + std::to_string(i % 3) + " " + std::to_string(i) + "\n";
  Built memory = buildText(dir, rows, inMemory(options));
  Built spilled = buildText(dir, rows, spilling(options, 4, 7));
  EXPECT_EQ(memory.result.outcome, BuildOutcome::kRowsRejected);
  EXPECT_EQ(spilled.result.outcome, BuildOutcome::kRowsRejected);
  EXPECT_EQ(memory.result.rowsRejected, 48u);  // 12 cells, 60 rows
  ASSERT_EQ(memory.rejections.size(), holap::kMaxDescribedRejections);
  EXPECT_EQ(memory.rejections[0], "line 13: cell (0, 0) is already given at line 1" + kDuplicateHint);
  EXPECT_EQ(memory.rejections[19], "line 32: cell (3, 1) is already given at line 8");
  EXPECT_EQ(memory.result.firstUndescribedLine, 33u);
  EXPECT_EQ(memory.rejections, spilled.rejections);
  EXPECT_EQ(spilled.result.firstUndescribedLine, 33u);
  EXPECT_FALSE(fileExists(dir.file("out.holap")));
}

TEST(HolapBuildTest, EveryOrderOfTheRowsGivesTheSameSumAndTheLastRow) {
  TempDir dir;
  holap::CubeShape shape{{3, 4}, {2, 3}, 4};
  // The partial sums of cell (1, 2) leave 32 bits in some orders; the total
  // fits in every order.
  const std::vector<Row> base = {{{1, 2}, 2147483647}, {{1, 2}, 1},  {{1, 2}, -5},
                                 {{0, 0}, 7},          {{0, 0}, -7}, {{2, 3}, 9}};
  std::vector<int> order(base.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(i);
  std::string sumCube;
  int permutations = 0;
  do {
    std::vector<Row> rows;
    for (int i : order) rows.push_back(base[static_cast<size_t>(i)]);
    SCOPED_TRACE(rowsText(rows));
    std::string text = rowsText(rows);
    BuildOptions options;
    options.shape = shape;
    options.policy = DuplicatePolicy::kSum;
    Built sum = buildText(dir, text, spilling(options, 2, 5));
    ASSERT_EQ(sum.result.outcome, BuildOutcome::kBuilt) << (sum.rejections.empty() ? "" : sum.rejections[0]);
    if (sumCube.empty()) sumCube = sum.bytes;
    EXPECT_TRUE(sum.bytes == sumCube);
    options.policy = DuplicatePolicy::kLast;
    Built last = buildText(dir, text, spilling(options, 2, 5));
    ASSERT_EQ(last.result.outcome, BuildOutcome::kBuilt);
    EXPECT_TRUE(last.bytes == modelCube(dir, shape, rows, DuplicatePolicy::kLast));
    EXPECT_EQ(last.result.duplicatesResolved, 3u);
    permutations++;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 720);
  EXPECT_TRUE(sumCube == modelCube(dir, shape, base, DuplicatePolicy::kSum));
}

TEST(HolapBuildTest, ASumThatDoesNotFitIsRejectedAtTheCellsLastRow) {
  TempDir dir;
  BuildOptions options;
  options.shape = holap::CubeShape{{3, 3}, {2, 2}, 1};
  options.policy = DuplicatePolicy::kSum;
  Built built = buildText(dir, "0 0 200\n1 1 1\n0 0 100\n0 0 -50\n", options);
  EXPECT_EQ(built.result.outcome, BuildOutcome::kRowsRejected);
  // A measure that does not fit is rejected on its own, and the cell's sum without it.
  EXPECT_EQ(built.rejections,
            (std::vector<std::string>{
                "line 3: the sum for cell (0, 0) reaches 300, which does not fit a cell of 1 byte (0 to 255)",
                "line 4, position 5 (column 3): measure '-50' does not fit a cell of 1 byte (0 to 255)"}));
  built = buildText(dir, "0 0 200\n1 1 1\n0 0 100\n2 2 5\n", options);
  EXPECT_EQ(built.rejections,
            std::vector<std::string>{
                "line 3: the sum for cell (0, 0) reaches 300, which does not fit a cell of 1 byte (0 to 255)"});
  options.skipBadRows = true;
  built = buildText(dir, "0 0 200\n1 1 1\n0 0 100\n2 2 5\n", options);
  ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt);
  EXPECT_EQ(built.result.cube.storedCells, 2u);  // the cell that does not fit is left out
  EXPECT_EQ(built.result.rowsRejected, 1u);
}

// Rows with faults of every kind, blank lines, comments and CRLF ends, the
// last line without a newline.
std::string faultyRows() {
  std::string rows;
  for (int i = 0; i < 40; i++) {
    switch (i % 10) {
      case 2:
        rows += "1 2 x" + std::to_string(i) + "\n";
        break;
      case 4:
        rows += "\n";
        break;
      case 5:
        rows += "# comment " + std::to_string(i) + "\n";
        break;
      case 6:
        rows += std::to_string(i % 5) + " 3 " + std::to_string(i) + "\r\n";
        break;
      case 7:
        rows += "1 -" + std::to_string(i) + " 5\n";
        break;
      case 8:
        rows += "1 2 3 4\n";
        break;
      default:
        rows += std::to_string(i % 5) + " " + std::to_string(i % 4) + " " + std::to_string(i + 1) + "\n";
    }
  }
  return rows + "4 3 1.5";
}

// The cube of faultyRows, the bad rows skipped.
BuildOptions faultyRowsOptions() {
  BuildOptions options;
  options.shape = holap::CubeShape{{5, 4}, {2, 2}, 4};
  options.policy = DuplicatePolicy::kLast;
  options.skipBadRows = true;
  return options;
}

TEST(HolapBuildTest, LineNumbersStayExactWhateverTheBlocksAndThreads) {
  TempDir dir;
  BuildOptions options = faultyRowsOptions();
  std::string rows = faultyRows();
  Built reference = buildText(dir, rows, inMemory(options));
  ASSERT_EQ(reference.result.outcome, BuildOutcome::kBuilt);
  ASSERT_EQ(reference.result.rowsRejected, 13u);
  EXPECT_EQ(reference.result.linesRead, 41u);
  EXPECT_EQ(reference.rejections[0], "line 3, position 5 (column 3): measure 'x2' is not an integer");
  EXPECT_EQ(reference.rejections[1], "line 8, position 3 (column 2): coordinate '-7' is negative");
  EXPECT_EQ(reference.rejections[2], "line 9: 4 columns where 3 are expected (2 coordinates and a measure)");
  EXPECT_EQ(reference.result.firstUndescribedLine, 0u);
  EXPECT_EQ(reference.rejections.back(), "line 41, position 6 (column 3): measure '1.5' is not an integer");
  for (int threads : {1, 2, 5}) {
    for (size_t blockBytes = 1; blockBytes < 48; blockBytes++) {
      SCOPED_TRACE(std::to_string(threads) + " threads, blocks of " + std::to_string(blockBytes));
      options.threads = threads;
      options.blockBytes = blockBytes;
      Built built = buildText(dir, rows, options);
      ASSERT_EQ(built.rejections, reference.rejections);
      EXPECT_EQ(built.result.linesRead, 41u);
      EXPECT_EQ(built.result.rowsRead, reference.result.rowsRead);
      EXPECT_TRUE(built.bytes == reference.bytes);
    }
  }
}

// Builds from `rows` on standard input, which a thread writes into a pipe.
Built buildFromStdin(const TempDir& dir, const std::string& rows, BuildOptions options) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < rows.size();) {
      // Small writes, so that reads end in the middle of lines.
      ssize_t written = write(ends[1], rows.data() + at, std::min<size_t>(rows.size() - at, 7));
      if (written <= 0) break;
      at += static_cast<size_t>(written);
    }
    close(ends[1]);
  });
  int savedStdin = dup(STDIN_FILENO);
  dup2(ends[0], STDIN_FILENO);
  close(ends[0]);
  Built built;
  options.onRejected = [&](const std::string& reason) { built.rejections.push_back(reason); };
  holap::LeastBuildMemoryForTesting fewRecords(1);  // runs of a few records
  built.result = holap::buildCubeFromRows("-", dir.file("stdin.holap"), options);
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  writer.join();
  if (built.result.outcome == BuildOutcome::kBuilt) built.bytes = readFile(dir.file("stdin.holap"));
  return built;
}

TEST(HolapBuildTest, LineNumbersStayExactFromAStream) {
  TempDir dir;
  BuildOptions options = faultyRowsOptions();
  std::string rows = faultyRows();
  Built reference = buildText(dir, rows, inMemory(options));
  for (size_t blockBytes : {size_t{1}, size_t{9}, size_t{30}, size_t{0}}) {
    SCOPED_TRACE("blocks of " + std::to_string(blockBytes));
    options.threads = 4;
    options.blockBytes = blockBytes;
    Built built = buildFromStdin(dir, rows, options);
    ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt);
    EXPECT_EQ(built.rejections, reference.rejections);
    EXPECT_EQ(built.result.linesRead, 41u);
    EXPECT_TRUE(built.bytes == reference.bytes);
  }
  // A header line read from the stream, then rows.
  options.header = true;
  options.columns = {"b", "a", "m"};
  Built built = buildFromStdin(dir, "a b m\n1 2 3\n2 x 1\n", options);
  EXPECT_EQ(built.rejections,
            std::vector<std::string>{"line 3, position 3 (column 1): coordinate 'x' is not an integer"});
  EXPECT_EQ(built.result.cube.storedCells, 1u);
}

TEST(HolapBuildTest, OverlongLinesAreRejectedAndCounted) {
  TempDir dir;
  BuildOptions options;
  options.shape = holap::CubeShape{{5}, {2}, 4};
  options.skipBadRows = true;
  std::string rows = "1 1\n" + std::string(holap::kMaxLineBytes + 10, '7') + "\n2 2\n" +
                     std::string(3 * holap::kMaxLineBytes, ' ') + "x\n3 3\n" +
                     std::string(holap::kMaxLineBytes + 1, '1');
  for (int run = 0; run < 6; run++) {
    SCOPED_TRACE(run);
    options.blockBytes = std::vector<size_t>{0, 1000, 70000}[run % 3];
    options.threads = 3;
    Built built = run < 3 ? buildText(dir, rows, options) : buildFromStdin(dir, rows, options);
    ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt);
    EXPECT_EQ(built.rejections, (std::vector<std::string>{"line 2: the line is longer than 65536 bytes",
                                                          "line 4: the line is longer than 65536 bytes",
                                                          "line 6: the line is longer than 65536 bytes"}));
    EXPECT_EQ(built.result.cube.storedCells, 3u);
    EXPECT_EQ(built.result.linesRead, 6u);
  }
}

// Valid rows padded with blanks beyond the limit are too long all the same,
// wherever the blocks cut them.
TEST(HolapBuildTest, ValidRowsPaddedBeyondTheLimitAreTooLong) {
  TempDir dir;
  BuildOptions options;
  options.shape = holap::CubeShape{{5}, {2}, 4};
  options.skipBadRows = true;
  std::string rows = "1 1\n2" + std::string(holap::kMaxLineBytes, ' ') + "2\n3 3\n4 " +
                     std::string(holap::kMaxLineBytes - 4, '\t') + "4\n";
  for (size_t blockBytes : {size_t{0}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(blockBytes);
    options.blockBytes = blockBytes;
    options.threads = 2;
    Built built = buildText(dir, rows, options);
    ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt);
    EXPECT_EQ(built.rejections, std::vector<std::string>{"line 2: the line is longer than 65536 bytes"});
    EXPECT_EQ(built.result.cube.storedCells, 3u);
  }
}

TEST(HolapBuildTest, CommaSeparatedRowsWithAHeader) {
  TempDir dir;
  BuildOptions options;
  options.shape = holap::CubeShape{{10, 10}, {4, 4}, 4};
  options.delimiter = ',';
  options.header = true;
  options.columns = {"y", "x", "sales"};
  std::string rows = "x,y,note,sales\r\n1,2,a,10\r\n3,4,,-20\r\n1,2,b,30";
  Built built = buildText(dir, rows, options);
  ASSERT_EQ(built.result.outcome, BuildOutcome::kRowsRejected);
  EXPECT_EQ(built.rejections,
            std::vector<std::string>{"line 4: cell (2, 1) is already given at line 2" + kDuplicateHint});
  options.policy = DuplicatePolicy::kSum;
  built = buildText(dir, rows, options);
  ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt);
  holap::CubeShape shape = options.shape;
  EXPECT_TRUE(built.bytes == modelCube(dir, shape, {{{2, 1}, 40}, {{4, 3}, -20}}, DuplicatePolicy::kSum));
  EXPECT_EQ(built.result.rowsRead, 3u);

  options.columns = {"2", "1", "4"};
  EXPECT_TRUE(buildText(dir, rows, options).bytes == built.bytes);

  // Names that the header does not have, and names without a header.
  options.columns = {"y", "x", "total"};
  built = buildText(dir, rows, options);
  EXPECT_EQ(built.result.outcome, BuildOutcome::kRefused);
  EXPECT_EQ(built.result.message, "--columns: no column is named 'total'; the header has 'x', 'y', 'note', 'sales'");
  options.header = false;
  options.columns = {"y", "x", "sales"};
  EXPECT_EQ(buildText(dir, rows, options).result.message, "--columns: 'y' names a column, which needs --header");
  options.columns = {"1", "1", "4"};
  EXPECT_EQ(buildText(dir, rows, options).result.message, "--columns: column '1' is given twice");

  // Without --header the header line is rejected, with a hint.
  options.columns.clear();
  options.delimiter = 0;
  built = buildText(dir, "x y sales\n1 2 3\n", options);
  ASSERT_EQ(built.rejections.size(), 1u);
  EXPECT_EQ(built.rejections[0],
            "line 1, position 1 (column 1): coordinate 'x' is not an integer; if the first line is a header, use "
            "--header");
  built = buildText(dir, "1,2,3\n", options);
  EXPECT_EQ(built.rejections[0],
            "line 1: 1 column where 3 are expected (2 coordinates and a measure); if the fields are separated by ',', "
            "use --delimiter ','");
}

// One more than the largest coordinate of each dimension of `rows`.
std::vector<int32_t> sizesOfRows(const std::vector<Row>& rows) {
  std::vector<int32_t> sizes(rows[0].coordinates.size(), 0);
  for (const Row& row : rows)
    for (size_t d = 0; d < sizes.size(); d++) sizes[d] = std::max(sizes[d], row.coordinates[d] + 1);
  return sizes;
}

// A build left to find its sizes writes the cube of the same build given
// them, whatever the threads and blocks of its first pass, from a file or
// from a stream (whose copy is gone with the build).
TEST(HolapBuildTest, SizesLeftOutAreOneMoreThanTheLargestCoordinates) {
  TempDir dir;
  std::mt19937 random(20270103);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    BuildOptions given;
    std::vector<Row> rows = randomRows(random, &given.shape);
    given.shape.dimensionSizes = sizesOfRows(rows);
    given.policy = DuplicatePolicy::kLast;
    given.skipBadRows = true;
    // Rejected rows, beyond every size, count for nothing.
    std::string beyond;
    for (size_t d = 0; d < rows[0].coordinates.size(); d++) beyond += "1000 ";
    std::string text = rowsText(rows) + beyond + "1.5\n# 5000 5000 5000 1\n" + beyond + "x\n";
    Built expected = buildText(dir, text, inMemory(given), "given");
    ASSERT_EQ(expected.result.outcome, BuildOutcome::kBuilt) << expected.result.message;
    ASSERT_EQ(expected.result.rowsRejected, 2u);
    EXPECT_FALSE(expected.result.dimensionsFromData);
    for (auto [threads, blockBytes] : {std::pair<int, size_t>{1, 0}, {3, 61}, {4, 7}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, blocks of " + std::to_string(blockBytes));
      BuildOptions left = given;
      left.shape.dimensionSizes.clear();
      left.threads = threads;
      left.blockBytes = blockBytes;
      Built found = buildText(dir, text, left, "found");
      ASSERT_EQ(found.result.outcome, BuildOutcome::kBuilt) << found.result.message;
      EXPECT_TRUE(found.result.dimensionsFromData);
      EXPECT_EQ(found.result.shape.dimensionSizes, given.shape.dimensionSizes);
      EXPECT_EQ(found.result.shape.chunkSizes, given.shape.chunkSizes);
      EXPECT_TRUE(found.bytes == expected.bytes);
      EXPECT_EQ(found.rejections, expected.rejections);
      EXPECT_EQ(found.result.rowsRead, expected.result.rowsRead);
      Built piped = buildFromStdin(dir, text, left);
      ASSERT_EQ(piped.result.outcome, BuildOutcome::kBuilt) << piped.result.message;
      EXPECT_EQ(piped.result.shape.dimensionSizes, given.shape.dimensionSizes);
      EXPECT_TRUE(piped.bytes == expected.bytes);
      EXPECT_EQ(piped.rejections, expected.rejections);
    }
  }
  EXPECT_EQ(sortedNames(dir.path()),
            (std::vector<std::string>{"found.holap", "given.holap", "rows.txt", "stdin.holap"}));
}

// Extents left out are the library's default for the sizes, given or found.
TEST(HolapBuildTest, ExtentsLeftOutAreTheDefaultChunks) {
  TempDir dir;
  std::string rows;
  for (int i = 0; i < 3000; i++)
    rows += std::to_string(i % 97) + " " + std::to_string(i % 50) + " " + std::to_string(i % 7) + " " +
            std::to_string(i) + "\n";
  BuildOptions options;
  options.policy = DuplicatePolicy::kSum;
  options.shape.cellSize = 2;
  Built found = buildText(dir, rows, options, "found");
  ASSERT_EQ(found.result.outcome, BuildOutcome::kBuilt) << found.result.message;
  EXPECT_TRUE(found.result.defaultChunks);
  EXPECT_EQ(found.result.shape.dimensionSizes, (std::vector<int32_t>{97, 50, 7}));
  const std::vector<int32_t> chunks = holap::defaultChunks({97, 50, 7}, 2);
  EXPECT_EQ(found.result.shape.chunkSizes, chunks);

  options.shape.dimensionSizes = {97, 50, 7};
  Built sized = buildText(dir, rows, options, "sized");
  ASSERT_EQ(sized.result.outcome, BuildOutcome::kBuilt) << sized.result.message;
  EXPECT_FALSE(sized.result.dimensionsFromData);
  EXPECT_EQ(sized.result.shape.chunkSizes, chunks);

  options.shape.chunkSizes = chunks;
  Built given = buildText(dir, rows, options, "given");
  ASSERT_EQ(given.result.outcome, BuildOutcome::kBuilt) << given.result.message;
  EXPECT_FALSE(given.result.defaultChunks);
  EXPECT_TRUE(found.bytes == given.bytes);
  EXPECT_TRUE(sized.bytes == given.bytes);
}

// Inputs that give no sizes: the input is unusable, named for why, and
// nothing is written.
TEST(HolapBuildTest, AnInputWithoutSizesIsUnusable) {
  std::string manyFields;
  for (int f = 0; f < 130; f++) manyFields += "1 ";
  struct Case {
    const char* name;
    std::string rows;
    bool header;
    std::string message;
  } cases[] = {
      {"empty", "", false, "no rows to take the dimensions from"},
      {"comments and blanks", "# x y m\n\n  \t\n#1 2 3\n", false, "no rows to take the dimensions from"},
      {"a header alone", "x y m\n", true, "no rows to take the dimensions from"},
      {"one field", "\n5\n1 2\n", false,
       "line 2: 1 column, where a row holds one or more coordinates and then a measure"},
      {"one field, comma separated", "1,2,5\n", false,
       "line 1: 1 column, where a row holds one or more coordinates and then a measure; if the fields are "
       "separated by ',', use --delimiter ','"},
      {"too many fields", manyFields + "\n1 1\n", false,
       "line 1: 130 columns, 129 coordinates where a cube has at most 128 dimensions"},
      {"every row rejected", "x y m\n1 x 3\n\n2 2 1.5\n", true,
       "no row to take the dimensions from: 2 rows are rejected, the first at line 2, position 3 (column 2): "
       "coordinate 'x' is not an integer"},
      {"beyond every cube", "# far\n1 2147483647 4\n", false,
       "no row to take the dimensions from: 1 row is rejected, the first at line 2, position 3 (column 2): "
       "coordinate '2147483647' is outside 0 to 2147483646, the coordinates a cube can have"},
  };
  for (const Case& c : cases) {
    for (auto [threads, blockBytes] : {std::pair<int, size_t>{1, 0}, {3, 5}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      TempDir dir;
      BuildOptions options;
      options.shape.cellSize = 4;
      options.header = c.header;
      options.threads = threads;
      options.blockBytes = blockBytes;
      Built built = buildText(dir, c.rows, options);
      EXPECT_EQ(built.result.outcome, BuildOutcome::kInputUnusable);
      EXPECT_EQ(built.result.message, c.message);
      EXPECT_EQ(sortedNames(dir.path()), std::vector<std::string>{"rows.txt"});
      Built piped = buildFromStdin(dir, c.rows, options);
      EXPECT_EQ(piped.result.outcome, BuildOutcome::kInputUnusable);
      EXPECT_EQ(piped.result.message, c.message);
      EXPECT_EQ(sortedNames(dir.path()), std::vector<std::string>{"rows.txt"});
    }
  }
}

// The first row sets the count of coordinates, or --columns does; a row of
// another count is rejected as with sizes given, and so is a coordinate
// beyond every cube, while the largest coordinate a cube has is taken.
TEST(HolapBuildTest, SizesFromTheRowsThatAreAccepted) {
  TempDir dir;
  BuildOptions options;
  options.shape.cellSize = 4;
  options.skipBadRows = true;
  Built built = buildText(dir, "1 2 3\n4 5\n2147483647 0 1\n0 0 0 0\n3 1 2\n", options);
  ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt) << built.result.message;
  EXPECT_EQ(built.result.shape.dimensionSizes, (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(built.rejections, (std::vector<std::string>{
                                  "line 2: 2 columns where 3 are expected (2 coordinates and a measure)",
                                  "line 3, position 1 (column 1): coordinate '2147483647' is outside 0 to 2147483646, "
                                  "the coordinates a cube can have",
                                  "line 4: 4 columns where 3 are expected (2 coordinates and a measure)",
                              }));
  EXPECT_EQ(built.result.cube.storedCells, 2u);

  built = buildText(dir, "0 2147483646 9\n", options);
  ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt) << built.result.message;
  EXPECT_EQ(built.result.shape.dimensionSizes, (std::vector<int32_t>{1, 2147483647}));
  // Sizes the format cannot hold with the default extents: the rows are at fault.
  built = buildText(dir, "0 2147483646 9\n2147483646 0 1\n", options);
  EXPECT_EQ(built.result.outcome, BuildOutcome::kInputUnusable);
  EXPECT_EQ(built.result.message,
            "invalid cube shape (dimensions 2147483647,2147483647 from the data): the cube has more than 2147483647 "
            "chunks (the chunk numbers must fit 32 bits)");

  // Named columns of a header; fields that no column names are not counted.
  options.skipBadRows = false;
  options.delimiter = ',';
  options.header = true;
  options.columns = {"x", "y", "m"};
  built = buildText(dir, "m,note,x,y\n5,a,1,2\n6,,3,0\n", options);
  ASSERT_EQ(built.result.outcome, BuildOutcome::kBuilt) << built.result.message;
  EXPECT_EQ(built.result.shape.dimensionSizes, (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(built.result.cube.storedCells, 2u);

  // Options that cannot fit the rows are refused before a row is read.
  options.columns = {"m"};
  built = buildText(dir, "m,note,x,y\n5,a,1,2\n", options);
  EXPECT_EQ(built.result.outcome, BuildOutcome::kRefused);
  EXPECT_EQ(built.result.message, "--columns gives 1 column; a row needs 1 to 128 coordinates and a measure");
  options.columns = {"x", "y", "m"};
  options.shape.chunkSizes = {2, 2, 2};
  built = buildText(dir, "m,note,x,y\n5,a,1,2\n", options);
  EXPECT_EQ(built.result.outcome, BuildOutcome::kRefused);
  EXPECT_EQ(built.result.message,
            "--columns gives 3 columns, --chunks 3 extents; the cube needs one extent per coordinate");
  // Without --columns, extents for another count are known once the rows are.
  options.columns.clear();
  options.header = false;
  built = buildText(dir, "1,2,3\n", options);
  EXPECT_EQ(built.result.outcome, BuildOutcome::kRefused);
  EXPECT_EQ(built.result.message, "--chunks gives 3 extents; the rows have 2 coordinates");
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"out.holap", "rows.txt"}));
}

// Also when the sizes are left to the rows: the output and the folder for
// temporary files are tried before the first pass.
TEST(HolapBuildTest, AnOutputThatCannotBeMadeFailsBeforeAnyRowIsRead) {
  for (bool sizesGiven : {true, false}) {
    SCOPED_TRACE(sizesGiven ? "sizes given" : "sizes left out");
    TempDir dir;
    BuildOptions options;
    options.shape = sizesGiven ? holap::CubeShape{{5}, {2}, 4} : holap::CubeShape{{}, {}, 4};
    Built built = buildText(dir, "1 1\n2 2\n", options, "no/such/folder/out");
    EXPECT_EQ(built.result.outcome, BuildOutcome::kWriteFailed);
    EXPECT_NE(built.result.message.find("no/such/folder"), std::string::npos) << built.result.message;
    EXPECT_EQ(built.result.rowsRead, 0u);
    EXPECT_EQ(built.result.linesRead, 0u);

    // From standard input: not a byte of it is taken.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const std::string rows = "1 1\n2 2\n3 3\n";
    ASSERT_EQ(write(pipeEnds[1], rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
    close(pipeEnds[1]);
    int savedStdin = dup(STDIN_FILENO);
    dup2(pipeEnds[0], STDIN_FILENO);
    close(pipeEnds[0]);
    holap::LeastBuildMemoryForTesting fewRecords(1);  // runs of a few records
    BuildResult result = holap::buildCubeFromRows("-", dir.file("missing/out.holap"), options);
    char left[64];
    ssize_t unread = read(STDIN_FILENO, left, sizeof left);
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    EXPECT_EQ(result.outcome, BuildOutcome::kWriteFailed);
    EXPECT_EQ(std::string(left, static_cast<size_t>(std::max<ssize_t>(unread, 0))), rows);

    options.tmpDir = dir.file("no-such-tmp");
    built = buildText(dir, "1 1\n", options);
    EXPECT_EQ(built.result.outcome, BuildOutcome::kWriteFailed);
    EXPECT_NE(built.result.message.find("no-such-tmp"), std::string::npos);
    EXPECT_EQ(built.result.rowsRead, 0u);
    EXPECT_EQ(sortedNames(dir.path()), std::vector<std::string>{"rows.txt"});
  }
}

TEST(HolapBuildTest, AnOutputThatIsTheInputIsRefused) {
  TempDir dir;
  BuildOptions options;
  options.shape = holap::CubeShape{{5}, {2}, 4};
  const std::string rows = "1 1\n2 2\n";
  writeFile(dir.file("rows.txt"), rows);
  ASSERT_EQ(symlink("rows.txt", dir.file("link.holap").c_str()), 0);
  ASSERT_EQ(link(dir.file("rows.txt").c_str(), dir.file("hard.holap").c_str()), 0);
  for (const std::string& output :
       {dir.file("rows.txt"), dir.file("link.holap"), dir.file("hard.holap"), dir.path() + "/./rows.txt"}) {
    SCOPED_TRACE(output);
    holap::LeastBuildMemoryForTesting fewRecords(1);  // runs of a few records
    BuildResult result = holap::buildCubeFromRows(dir.file("rows.txt"), output, options);
    EXPECT_EQ(result.outcome, BuildOutcome::kRefused);
    EXPECT_EQ(result.message, "the output is the input file; it is not overwritten");
    EXPECT_EQ(readFile(dir.file("rows.txt")), rows);
  }
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"hard.holap", "link.holap", "rows.txt"}));
}

// A budget below the least is refused before anything is read, in the
// size's own unit; the least itself builds.
TEST(HolapBuildTest, ABudgetBelowTheLeastIsRefusedNamingIt) {
  TempDir dir;
  writeFile(dir.file("rows.txt"), "1 2 3\n");
  BuildOptions options;
  options.shape = holap::CubeShape{{4, 4}, {2, 2}, 4};
  const std::pair<uint64_t, const char*> cases[] = {
      {1, "--memory 1 is below the least the build can work in, 16M"},
      {1024, "--memory 1K is below the least the build can work in, 16M"},
      {(uint64_t{16} << 20) - 1, "--memory 16777215 is below the least the build can work in, 16M"},
      {uint64_t{15} << 20, "--memory 15M is below the least the build can work in, 16M"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(message);
    options.memoryBytes = bytes;
    BuildResult result = holap::buildCubeFromRows(dir.file("rows.txt"), dir.file("out.holap"), options);
    EXPECT_EQ(result.outcome, BuildOutcome::kRefused);
    EXPECT_EQ(result.message, message);
    EXPECT_EQ(result.rowsRead, 0u);
    EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"rows.txt"}));
  }
  options.memoryBytes = holap::kLeastBuildMemory;
  EXPECT_EQ(holap::buildCubeFromRows(dir.file("rows.txt"), dir.file("out.holap"), options).outcome,
            BuildOutcome::kBuilt);
}

int openDescriptors() { return static_cast<int>(listDirectory("/proc/self/fd").size()); }

// A budget of a few records cuts the rows into over a thousand runs that
// merge two at a time, in many passes: the build holds a few files open
// whatever the count of runs (here under a limit of 24 more than it has
// open), and writes what the build in memory writes.
TEST(HolapBuildTest, ManyRunsMergeInPassesWithinAFewOpenFiles) {
  TempDir dir;
  BuildOptions options;
  options.shape = holap::CubeShape{{200, 100}, {16, 16}, 4};
  std::string rows;
  for (int i = 0; i < 20000; i++)
    rows += std::to_string(i * 7919 % 200) + " " + std::to_string(i / 200) + " " + std::to_string(i % 89 + 1) + "\n";
  Built memory = buildText(dir, rows, inMemory(options), "memory");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(openDescriptors() + 24);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Built spilled = buildText(dir, rows, spilling(options, 1, 4096), "spilled");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(spilled.result.runsSpilled, 1000u);
  expectSameBuild(memory, spilled);
}

// Fails the nth write of the build with ENOSPC, for every n until the build
// goes through: each failure is reported, and leaves the old cube as it was
// and no file besides.
TEST(HolapBuildTest, ADiskThatFillsUpLeavesTheOldCube) {
  TempDir dir;
  BuildOptions options;
  options.shape = holap::CubeShape{{40, 30}, {8, 8}, 4};
  options.policy = DuplicatePolicy::kSum;
  std::string rows;
  for (int i = 0; i < 3000; i++)
    rows += std::to_string(i * 7 % 40) + " " + std::to_string(i % 30) + " " + std::to_string(i) + "\n";
  options = spilling(options, 1, 4096);
  options.memoryBytes = 200 * 24;
  const std::string old = "the old cube";
  bool built = false;
  for (long n = 1; n < 500 && !built; n++) {
    SCOPED_TRACE("write " + std::to_string(n));
    writeFile(dir.file("out.holap"), old);
    faultReset();
    faultArm(FAULT_WRITE, n, ENOSPC);
    Built result = buildText(dir, rows, options);
    bool fired = faultFired(FAULT_WRITE);
    faultReset();
    if (!fired) {
      ASSERT_EQ(result.result.outcome, BuildOutcome::kBuilt);
      EXPECT_GT(result.result.runsSpilled, 1u);
      built = true;
      break;
    }
    EXPECT_EQ(result.result.outcome, BuildOutcome::kWriteFailed);
    EXPECT_NE(result.result.message.find("No space left on device"), std::string::npos) << result.result.message;
    EXPECT_EQ(readFile(dir.file("out.holap")), old);
    EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"out.holap", "rows.txt"}));
  }
  EXPECT_TRUE(built);
}

}  // namespace
